// tavro-info - shows what an adapter says about itself, without changing
// its configuration.
#include <getopt.h>

#include <cstdio>
#include <string>

#include "serial_list.h"
#include "tavro_api.h"
#include "tool_common.h"

namespace {

// Asks adapters for their identity and status and prints the answers, or lists the serial devices
// that could hold one. main settles all options before it touches a device, then either hands over
// to List or opens the single DEVICE itself. Both paths use Query for the requests that need an
// open handle, and both give the handle back with TAVRO_Close whether or not Query succeeded. main
// prints its report only after every request has worked, so standard output never carries half of
// one.
constexpr char kProgram[] = "tavro-info";
constexpr char kUsage[] =
    "Usage: tavro-info [options] DEVICE\n"
    "       tavro-info --list [--probe]\n"
    "\n"
    "Opens the adapter DEVICE and shows its serial number, hardware and\n"
    "software version, the kind of link, the library's interface version and\n"
    "the adapter's status word, in words.  Changes nothing in the adapter's\n"
    "configuration.\n"
    "\n"
    "Options:\n"
    "  --list       list the serial devices that can hold an adapter\n"
    "               (ttyUSB*, ttyACM*, /dev/serial/by-id) with their USB\n"
    "               vendor, product and serial from sysfs; sends nothing\n"
    "  --probe      with --list: open each one and ask it for its serial\n"
    "               number and versions (this writes to the devices)\n"
    "  -v, --trace  the library's trace on standard error\n"
    "  -h, --help   this text\n"
    "  --version    the version\n"
    "\n" TOOLS_DEVICE_HELP
    "TAVRO_DEVICE_ROOT: a directory that stands in for / for --list.\n";

int Usage(const char *problem = nullptr) {
    return tools::UsageError(kProgram, kUsage, problem);
}

// A link type without a case still gets a word; main prints the number beside it, so an unexpected
// value stays visible in the report.
const char *LinkName(unsigned link) {
    switch (link) {
    case LINK_SERIAL: return "serial";
    case LINK_NETWORK: return "network";
    case LINK_CAN: return "CAN device";
    default: return "unknown";
    }
}

// Asks the adapter on an open handle; the lines for tavro-info's report,
// or 1 once a failure has been reported.
int Query(int32_t h, HardwareInfo *hw, uint32_t *status) {
    // The request takes the address of the result as an integer, so hw and status must point to
    // live objects of the matching type. If this first request fails, the second is not made and
    // *status keeps the caller's value.
    int32_t r = TAVRO_Ioctl(h, REQ_GET_HWINFO, reinterpret_cast<uintptr_t>(hw));
    if (r != ERR_OK) return tools::ReportError(kProgram, "hardware info", r);
    r = TAVRO_Ioctl(h, REQ_GET_STATUS, reinterpret_cast<uintptr_t>(status));
    if (r != ERR_OK) return tools::ReportError(kProgram, "status", r);
    return 0;
}

// An empty vendorId means there is no USB data, and the device line then ends after its colon.
// Otherwise empty parts are left out: vendor 1234, product abcd and serial A1 without names give "
// usb 1234:abcd  serial A1".
std::string UsbText(const tools::SerialPort &p) {
    if (p.vendorId.empty()) return "";
    std::string s = "  usb " + p.vendorId + ":" + p.productId;
    for (const std::string *t : {&p.manufacturer, &p.product})
        if (!t->empty()) s += "  " + *t;
    if (!p.serial.empty()) s += "  serial " + p.serial;
    return s;
}

// --list: what sysfs says, nothing sent; --probe: each one asked too.
int List(bool probe, tools::StopSignals &stop) {
    const std::vector<tools::SerialPort> ports =
        tools::ListSerialPorts(tools::DeviceRoot());
    // Finding nothing is not a failure: the notice goes to standard error, standard output stays
    // empty and the exit status is 0.
    if (ports.empty()) {
        std::fprintf(stderr,
                     "%s: no serial device that could hold an adapter "
                     "(ttyUSB*, ttyACM*, /dev/serial/by-id)\n",
                     kProgram);
        return 0;
    }
    for (const tools::SerialPort &p : ports) {
        std::printf("%s:%s\n", p.device.c_str(), UsbText(p).c_str());
        for (const std::string &link : p.byId)
            std::printf("  %s:\n", link.c_str());
        // After a stop signal the loop still prints the remaining ports but opens no more of them.
        if (!probe || stop.stopped()) continue;
        // Pushes the port's lines out before the probe starts, so they are not held in the buffer
        // while the open and the requests run.
        std::fflush(stdout);
        const std::string name = p.device + ":";
        const int32_t h =
            tools::OpenOrStop(kProgram, name.c_str(), MODE_NORMAL, stop);
        // A port that does not open is an ordinary result of probing, so the loop goes on and List
        // still returns 0.
        if (h == 0) {
            std::printf("  no adapter\n");
            continue;
        }
        HardwareInfo hw{};
        uint32_t status = 0;
        // A failed Query only drops the adapter line; control still reaches TAVRO_Close, so no
        // handle stays open when the next port is tried.
        if (Query(h, &hw, &status) == 0)
            std::printf(
                "  adapter: serial number %u, hardware version 0x%02X, "
                "software version 0x%02X\n",
                hw.SerialNumber, unsigned{hw.HwVersion},
                unsigned{hw.SwVersion});
        TAVRO_Close(h);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    bool verbose = false, list = false, probe = false;
    // Values from 256 up lie above any option letter, so the options that exist only in long form
    // cannot collide with one in the switch.
    enum { kList = 256, kProbe };
    const option longOptions[] = {{"list", no_argument, nullptr, kList},
                                  {"probe", no_argument, nullptr, kProbe},
                                  {"trace", no_argument, nullptr, 'v'},
                                  TOOLS_LAST_OPTIONS};
    // Silences getopt's own messages. Together with the leading ':' in the option string, which
    // makes a missing argument come back as ':' instead of '?', this leaves the wording to
    // OptionProblem.
    opterr = 0;
    for (int c;
         (c = getopt_long(argc, argv, ":vh", longOptions, nullptr)) != -1;) {
        switch (c) {
        case kList: list = true; break;
        case kProbe: probe = true; break;
        case 'v': verbose = true; break;
        case 'h': std::fputs(kUsage, stdout); return 0;
        case tools::kVersionOption: return tools::PrintVersion(kProgram);
        default: return Usage(tools::OptionProblem(c, argv).c_str());
        }
    }
    if (probe && !list) return Usage("--probe goes with --list");
    if (list && optind != argc) return Usage("--list takes no DEVICE");
    if (!list && argc - optind != 1)
        return Usage(optind == argc ? "no DEVICE given" : "one DEVICE only");

    tools::StopSignals stop;
    if (verbose) tools::EnableTrace();
    if (list) return List(probe, stop);
    const char *device = argv[optind];
    const int32_t h = tools::OpenOrStop(kProgram, device, MODE_NORMAL, stop);
    if (h == 0) return 1;

    int rc = 0;
    HardwareInfo hw{};
    ApiVersion api{};
    uint32_t status = 0;
    rc = Query(h, &hw, &status);
    int32_t r = ERR_OK;
    // The interface version is asked with handle 0, not h. When Query has failed, the && skips the
    // call and r stays ERR_OK.
    if (rc == 0 &&
        (r = TAVRO_Ioctl(0, REQ_GET_API_VERSION,
                         reinterpret_cast<uintptr_t>(&api))) != ERR_OK)
        rc = tools::ReportError(kProgram, "interface version", r);
    if (rc == 0) {
        std::printf("device:            %s\n", device);
        std::printf("serial number:     %u\n", hw.SerialNumber);
        std::printf("hardware version:  0x%02X\n", unsigned{hw.HwVersion});
        std::printf("software version:  0x%02X\n", unsigned{hw.SwVersion});
        std::printf("link:              %u (%s)\n", unsigned{hw.LinkType},
                    LinkName(hw.LinkType));
        std::printf("interface version: %u.%u.%u\n", unsigned{api.Major},
                    unsigned{api.Minor}, unsigned{api.Patch});
        std::printf("status:            %s\n",
                    tools::StatusText(status).c_str());
    }
    // Runs after failed requests too. A close error is reported only if nothing failed before it,
    // so the first failure decides the exit status.
    r = TAVRO_Close(h);
    if (r != ERR_OK && rc == 0) rc = tools::ReportError(kProgram, "close", r);
    return rc;
}
