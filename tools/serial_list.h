// The serial devices that can hold an adapter, found in sysfs and
// /dev/serial/by-id without opening any of them.
//
// The rules (tavro-info(1) describes them for other users, such as the
// Python interface):
//   - ROOT is $TAVRO_DEVICE_ROOT, or empty; it stands in for / everywhere.
//   - Candidates are the entries of ROOT/sys/class/tty named ttyUSB<n> or
//     ttyACM<n>, and every tty that a link in ROOT/dev/serial/by-id points
//     to (by the last part of the link's target).
//   - A candidate's USB details come from the first directory, going up
//     from the real path of ROOT/sys/class/tty/<name>/device, that holds an
//     idVendor file: idVendor, idProduct, manufacturer, product, serial.
//   - The device is ROOT/dev/<name>; the names are sorted by their text with
//     numbers in numeric order (ttyUSB2 before ttyUSB10).
#pragma once

#include <string>
#include <vector>

namespace tools {

struct SerialPort {
    std::string name;                 // ttyUSB0
    std::string device;               // ROOT/dev/ttyUSB0
    std::vector<std::string> byId;    // ROOT/dev/serial/by-id/... links to it
    std::string vendorId, productId;  // "0403", "6001"; empty when not USB
    std::string manufacturer, product, serial;
};

// $TAVRO_DEVICE_ROOT, or "".
std::string DeviceRoot();

std::vector<SerialPort> ListSerialPorts(const std::string &root);

}  // namespace tools
