// tavro-info - shows what an adapter says about itself, without changing
// its configuration.
#include <getopt.h>

#include <cstdio>

#include "tavro_api.h"
#include "tool_common.h"

namespace {

constexpr char kProgram[] = "tavro-info";
constexpr char kUsage[] =
    "Usage: tavro-info [options] DEVICE\n"
    "\n"
    "Opens the adapter DEVICE and shows its serial number, hardware and\n"
    "software version, the kind of link, the library's interface version and\n"
    "the adapter's status word.  Changes nothing in the adapter's\n"
    "configuration.\n"
    "\n"
    "Options:\n"
    "  -v          the library's trace on standard error\n"
    "  -h, --help  this text\n"
    "\n" TOOLS_DEVICE_HELP;

int Usage(const char *problem = nullptr) {
    return tools::UsageError(kProgram, kUsage, problem);
}

const char *LinkName(unsigned link) {
    switch (link) {
    case LINK_SERIAL: return "serial";
    case LINK_NETWORK: return "network";
    case LINK_CAN: return "CAN device";
    default: return "unknown";
    }
}

}  // namespace

int main(int argc, char **argv) {
    bool verbose = false;
    const option longOptions[] = {{"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};
    opterr = 0;
    for (int c;
         (c = getopt_long(argc, argv, "vh", longOptions, nullptr)) != -1;) {
        switch (c) {
        case 'v': verbose = true; break;
        case 'h': std::fputs(kUsage, stdout); return 0;
        default: return Usage("unknown option");
        }
    }
    if (argc - optind != 1)
        return Usage(optind == argc ? "no DEVICE given" : "one DEVICE only");
    const char *device = argv[optind];

    tools::StopSignals stop;
    if (verbose) tools::EnableTrace();
    const int32_t h = tools::OpenOrStop(kProgram, device, MODE_NORMAL, stop);
    if (h == 0) return 1;

    int rc = 0;
    HardwareInfo hw{};
    ApiVersion api{};
    uint32_t status = 0;
    int32_t r =
        TAVRO_Ioctl(h, REQ_GET_HWINFO, reinterpret_cast<uintptr_t>(&hw));
    if (r != ERR_OK) rc = tools::ReportError(kProgram, "hardware info", r);
    if (rc == 0 &&
        (r = TAVRO_Ioctl(0, REQ_GET_API_VERSION,
                         reinterpret_cast<uintptr_t>(&api))) != ERR_OK)
        rc = tools::ReportError(kProgram, "interface version", r);
    if (rc == 0 &&
        (r = TAVRO_Ioctl(h, REQ_GET_STATUS,
                         reinterpret_cast<uintptr_t>(&status))) != ERR_OK)
        rc = tools::ReportError(kProgram, "status", r);
    if (rc == 0) {
        std::printf("device:            %s\n", device);
        std::printf("serial number:     %u\n", hw.SerialNumber);
        std::printf("hardware version:  %02X\n", unsigned{hw.HwVersion});
        std::printf("software version:  %02X\n", unsigned{hw.SwVersion});
        std::printf("link:              %u (%s)\n", unsigned{hw.LinkType},
                    LinkName(hw.LinkType));
        std::printf("interface version: %u.%u.%u\n", unsigned{api.Major},
                    unsigned{api.Minor}, unsigned{api.Patch});
        std::printf("status:            %08X%s\n", status,
                    (status & STATUS_OVERRUN) ? " (STATUS_OVERRUN)" : "");
    }
    r = TAVRO_Close(h);
    if (r != ERR_OK && rc == 0) rc = tools::ReportError(kProgram, "close", r);
    return rc;
}
