// Device names through normalisation and classification.  The input up to
// its end (or a NUL) is the name; the normalised name and the host part must
// stay inside their fields, a normalised name must be the one an independent
// rule gives, and the type must agree with the name.
// Build with -DTAVRO_FUZZ=ON and clang; run: build/fuzz/fuzz/names_fuzz -max_total_time=60
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tavro_internal.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

// The normalised form: a name with a colon as written; any other behind the
// "\$device\" prefix (unless it has it already), upper-cased behind its last
// backslash.
std::string Expected(const std::string &name) {
    if (name.find(':') != std::string::npos) return name;
    std::string out = name.compare(0, DEVICE_PREFIX_LEN, DEVICE_PREFIX) == 0
                          ? name
                          : DEVICE_PREFIX + name;
    size_t from = out.rfind('\\');
    for (size_t i = from == std::string::npos ? 0 : from + 1; i < out.size();
         ++i)
        if (out[i] >= 'a' && out[i] <= 'z')
            out[i] = static_cast<char>(out[i] - 'a' + 'A');
    return out;
}

}  // namespace

namespace {

// The port a name's text after its colon stands for: decimal digits alone,
// 1 to 65535; 0 for anything else.
uint32_t PortOf(const std::string &text) {
    uint32_t port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        port = port * 10 + uint32_t(c - '0');
        if (port > 65535) return 0;
    }
    return port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The name in a block of exactly its size, so that a read past its NUL
    // is caught.
    auto *name = static_cast<char *>(std::malloc(size + 1));
    std::memcpy(name, data, size);
    name[size] = '\0';
    const std::string text(name);

    DeviceContext dev;
    InitRecord(&dev);
    int32_t r = NormalizeDeviceName(name, dev.deviceName);
    Check(std::memchr(dev.deviceName, '\0', DEVICE_NAME_SIZE) != nullptr);
    const std::string want = Expected(text);
    if (r == 0) {
        Check(dev.deviceName == want);
    } else {
        Check(r == -1 && dev.deviceName[0] == '\0' &&
              want.size() >= DEVICE_NAME_SIZE);
    }

    GetDeviceType(&dev);
    Check(std::memchr(dev.hostName, '\0', HOST_NAME_SIZE) != nullptr);
    const std::string norm(dev.deviceName);
    const bool serial = norm.find("COM") != std::string::npos ||
                        norm.find("tty") != std::string::npos;
    const bool can = norm.find("CAN") != std::string::npos;
    const size_t colon = norm.find(':');
    switch (dev.deviceType) {
    case DEVTYPE_SERIAL: Check(serial); break;
    case DEVTYPE_CAN: Check(!serial && can); break;
    case DEVTYPE_NETWORK:
        Check(!serial && !can && colon != std::string::npos && colon != 0 &&
              colon < HOST_NAME_SIZE && dev.hostName == norm.substr(0, colon) &&
              dev.tcpPort != 0 &&
              PortOf(norm.substr(colon + 1)) == dev.tcpPort);
        break;
    case DEVTYPE_NONE: Check(!serial && !can); break;
    default: Check(false);
    }
    std::free(name);
    return 0;
}
