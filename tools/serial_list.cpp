/*
 * Builds the list of serial ports by reading directories, links and attribute files under a root,
 * without opening a port. ListSerialPorts first collects names from sysfs and from the by-id links
 * into one map, then fills in each port's path and USB details, and last sorts the result.
 * Everything that cannot be read simply leaves its part empty, so no error is reported. The root
 * goes in front of each path, which lets the same code work on a copied directory tree.
 */
#include "serial_list.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>

namespace tools {
namespace {

// A directory that cannot be opened gives the same empty list as one without entries. The names
// come in no particular order.
std::vector<std::string> Entries(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (const dirent *e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    return names;
}

// The first line of a sysfs attribute, without its newline; "" if none.
std::string Attribute(const std::string &dir, const char *name) {
    std::ifstream in(dir + "/" + name);
    std::string line;
    std::getline(in, line);
    while (!line.empty() &&
           std::isspace(static_cast<unsigned char>(line.back())))
        line.pop_back();
    return line;
}

std::string BaseName(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool Candidate(const std::string &name) {
    for (const char *prefix : {"ttyUSB", "ttyACM"}) {
        const std::string p = prefix;
        // The size test demands at least one digit: all_of is true for an empty range, so a bare
        // "ttyUSB" would pass otherwise.
        if (name.size() > p.size() && name.compare(0, p.size(), p) == 0 &&
            std::all_of(name.begin() + long(p.size()), name.end(), [](char c) {
                return std::isdigit(static_cast<unsigned char>(c)) != 0;
            }))
            return true;
    }
    return false;
}

// Text order with runs of digits compared as numbers.
bool NaturalLess(const std::string &a, const std::string &b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
        const bool db = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
        if (da && db) {
            size_t ei = i, ej = j;
            while (ei < a.size() &&
                   std::isdigit(static_cast<unsigned char>(a[ei])))
                ++ei;
            while (ej < b.size() &&
                   std::isdigit(static_cast<unsigned char>(b[ej])))
                ++ej;
            const std::string na = a.substr(i, ei - i),
                              nb = b.substr(j, ej - j);
            const unsigned long va = std::strtoul(na.c_str(), nullptr, 10);
            const unsigned long vb = std::strtoul(nb.c_str(), nullptr, 10);
            // Equal numbers may differ in length, as "01" and "1" do, so both runs are skipped
            // whole and the comparison goes on behind them.
            if (va != vb) return va < vb;
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j]) return a[i] < b[j];
        ++i;
        ++j;
    }
    return a.size() - i < b.size() - j;
}

void UsbDetails(const std::string &root, SerialPort *port) {
    char real[PATH_MAX];
    const std::string link = root + "/sys/class/tty/" + port->name + "/device";
    if (realpath(link.c_str(), real) == nullptr) return;
    const std::string top = root + "/sys";
    char realTop[PATH_MAX];
    // The loop compares path lengths, which works only if both paths are resolved: a root reached
    // through a symbolic link could be longer or shorter than its real path.
    const std::string stop =
        realpath(top.c_str(), realTop) != nullptr ? realTop : top;
    for (std::string dir = real; dir.size() > stop.size();
         dir = dir.substr(0, dir.rfind('/'))) {
        // The continue still runs the loop's step, which cuts off the last path component and so
        // moves to the parent.
        if (access((dir + "/idVendor").c_str(), R_OK) != 0) continue;
        port->vendorId = Attribute(dir, "idVendor");
        port->productId = Attribute(dir, "idProduct");
        port->manufacturer = Attribute(dir, "manufacturer");
        port->product = Attribute(dir, "product");
        port->serial = Attribute(dir, "serial");
        return;
    }
}

}  // namespace

std::string DeviceRoot() {
    const char *root = std::getenv("TAVRO_DEVICE_ROOT");
    // Trailing slashes go because callers append "/sys" or "/dev"; a root of "/" thus becomes
    // empty.
    std::string r = root != nullptr ? root : "";
    while (!r.empty() && r.back() == '/') r.pop_back();
    return r;
}

std::vector<SerialPort> ListSerialPorts(const std::string &root) {
    std::map<std::string, SerialPort> found;
    for (const std::string &name : Entries(root + "/sys/class/tty"))
        if (Candidate(name)) found[name].name = name;
    const std::string byId = root + "/dev/serial/by-id";
    std::vector<std::string> links = Entries(byId);
    std::sort(links.begin(), links.end());
    for (const std::string &link : links) {
        char target[PATH_MAX];
        const ssize_t n =
            readlink((byId + "/" + link).c_str(), target, sizeof target - 1);
        // readlink adds no NUL, so the string is built from the length n.
        if (n <= 0) continue;
        const std::string name = BaseName(std::string(target, size_t(n)));
        if (name.empty()) continue;
        // Creates the entry when sysfs did not supply it, whatever the name's prefix, and
        // otherwise adds the link to the existing port.
        found[name].name = name;
        found[name].byId.push_back(byId + "/" + link);
    }
    std::vector<SerialPort> ports;
    for (auto &[name, port] : found) {
        port.device = root + "/dev/" + name;
        UsbDetails(root, &port);
        ports.push_back(port);
    }
    // The map's plain text order puts ttyUSB10 before ttyUSB2, hence this second sort.
    std::sort(ports.begin(), ports.end(),
              [](const SerialPort &a, const SerialPort &b) {
                  return NaturalLess(a.name, b.name);
              });
    return ports;
}

}  // namespace tools
