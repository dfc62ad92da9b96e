// tavro-dump - prints the frames an adapter receives, in the dump layout,
// and optionally logs them in the log layout that tavro-play replays.
#include <getopt.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "capture.h"
#include "frame_text.h"
#include "tavro_api.h"
#include "tool_common.h"

namespace {

constexpr char kProgram[] = "tavro-dump";
constexpr char kUsage[] =
    "Usage: tavro-dump [options] DEVICE[,FILTER]...\n"
    "\n"
    "Prints the CAN frames the adapter DEVICE receives, one per line:\n"
    "  ttyUSB0  123   [2]  11 22\n"
    "Ends on Ctrl-C (SIGINT) or SIGTERM, and prints a summary on standard\n"
    "error.\n"
    "\n"
    "Options:\n"
    "  -t TYPE       host time stamp: a (absolute), d (delta), z (from zero)\n"
    "  -Z            the adapter's own time stamp (switches the adapter's on)\n"
    "  -s CODE       bit rate, the adapter's S command, 0-8 (10k 20k 50k 100k\n"
    "                125k 250k 500k 800k 1M)\n"
    "  -b BTR0BTR1   bit-timing registers, four hex digits (e.g. 031C)\n"
    "  -a CODE:MASK  acceptance code and mask, eight hex digits each\n"
    "  -l            listen-only mode\n"
    "  -n COUNT      end after COUNT frames\n"
    "  -T MSECS      end after MSECS without any frame\n"
    "  -L FILE       write every frame to FILE in the log layout\n"
    "                (\"(1700000000.123456) ttyUSB0 123#1122\");\n"
    "                - for standard output in place of the dump layout\n"
    "  -w FILE       write every frame to FILE as a capture file that\n"
    "                Wireshark and tshark open: pcapng, or classic pcap for\n"
    "                a name ending in .pcap; - for standard output in place\n"
    "                of the dump layout (tavro-dump -w - DEVICE | wireshark\n"
    "                -k -i -)\n"
    "  -v            the library's trace on standard error\n"
    "  -h, --help    this text\n"
    "\n" TOOLS_DEVICE_HELP
    "FILTER: <id>:<mask> passes a frame when received id & mask == id & mask;\n"
    "<id>~<mask> when it differs; j makes all filters have to pass, not one.\n"
    "An eight-digit id is for extended frames; bit 31 of the mask checks the\n"
    "kind (extended), bit 30 remote frames.\n"
    "Example: tavro-dump /dev/ttyUSB0:,123:7FF,400:700\n";

int Usage(const char *problem = nullptr) {
    return tools::UsageError(kProgram, kUsage, problem);
}

int64_t NowUsec(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

bool HexExact(const char *text, size_t digits, unsigned long *out) {
    if (std::strlen(text) != digits) return false;
    return tools::ParseNumber(text, 16, 0xFFFFFFFFul, out);
}

// The adapter's filter list for the frame filters: one entry per plain
// filter and kind it can pass.  False when the adapter cannot narrow the
// traffic down (inverted or joined filters); then only this tool filters.
bool AdapterFilters(const tools::FilterSet &set, FilterList *list) {
    *list = FilterList{};
    if (set.filters.empty() || set.join) return false;
    for (const tools::Filter &f : set.filters) {
        if (f.invert) return false;
        const bool kindChecked = (f.mask & tools::kFilterExtended) != 0;
        for (int extended = 0; extended < 2; ++extended) {
            if (kindChecked &&
                ((f.id & tools::kFilterExtended) != 0) != (extended != 0))
                continue;
            if (list->Count == TAVRO_MAX_FILTERS) return false;
            FilterEntry &e = list->Entries[list->Count++];
            e.Id = f.id & 0x1FFFFFFFu;
            e.Mask = f.mask & 0x1FFFFFFFu;
            e.Extended = static_cast<uint8_t>(extended);
        }
    }
    return true;
}

struct Options {
    char timeMode = 0;
    bool adapterTime = false, listenOnly = false;
    bool setSpeed = false, setBtr = false, setCodeMask = false;
    unsigned long speed = 0, limit = 0, idleMs = 0;
    BitTiming btr{};
    CodeMask codeMask{};
    const char *logFile = nullptr;
    const char *captureFile = nullptr;
    bool verbose = false;
};

}  // namespace

int main(int argc, char **argv) {
    Options o;
    const option longOptions[] = {{"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};
    opterr = 0;
    unsigned long value = 0;
    for (int c; (c = getopt_long(argc, argv, ":t:Zs:b:a:ln:T:L:w:vh",
                                 longOptions, nullptr)) != -1;) {
        switch (c) {
        case 't':
            if (std::strlen(optarg) != 1 || !std::strchr("adz", optarg[0]))
                return Usage("-t takes a, d or z");
            o.timeMode = optarg[0];
            break;
        case 'Z': o.adapterTime = true; break;
        case 's':
            if (!tools::ParseNumber(optarg, 10, 8, &o.speed))
                return Usage("-s takes a bit rate code 0-8");
            o.setSpeed = true;
            break;
        case 'b':
            if (!HexExact(optarg, 4, &value))
                return Usage("-b takes BTR0 and BTR1 as four hex digits");
            o.btr = BitTiming{static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value)};
            o.setBtr = true;
            break;
        case 'a': {
            const char *colon = std::strchr(optarg, ':');
            unsigned long mask = 0;
            if (colon == nullptr ||
                !HexExact(std::string(optarg, size_t(colon - optarg)).c_str(),
                          8, &value) ||
                !HexExact(colon + 1, 8, &mask))
                return Usage("-a takes CODE:MASK, eight hex digits each");
            o.codeMask = CodeMask{static_cast<uint32_t>(value),
                                  static_cast<uint32_t>(mask)};
            o.setCodeMask = true;
            break;
        }
        case 'l': o.listenOnly = true; break;
        case 'n':
            if (!tools::ParseNumber(optarg, 10, UINT32_MAX, &o.limit) ||
                o.limit == 0)
                return Usage("-n takes a count of 1 or more");
            break;
        case 'T':
            if (!tools::ParseNumber(optarg, 10, 86400000, &o.idleMs) ||
                o.idleMs == 0)
                return Usage("-T takes milliseconds, 1 or more");
            break;
        case 'L': o.logFile = optarg; break;
        case 'w': o.captureFile = optarg; break;
        case 'v': o.verbose = true; break;
        case 'h': std::fputs(kUsage, stdout); return 0;
        case ':': return Usage("an option lacks its value");
        default: return Usage("unknown option");
        }
    }
    if (optind != argc - 1)
        return Usage(optind == argc ? "no DEVICE given" : "one DEVICE only");

    // DEVICE[,FILTER]...: the device name ends at the first comma.
    std::string device = argv[optind];
    tools::FilterSet filters;
    if (const size_t comma = device.find(','); comma != std::string::npos) {
        if (!tools::ParseFilters(device.c_str() + comma + 1, &filters))
            return Usage("a filter is <id>:<mask>, <id>~<mask> or j, in hex");
        device.resize(comma);
    }
    if (device.empty()) return Usage("no DEVICE given");
    const std::string shortName = tools::ShortName(device.c_str());

    tools::StopSignals stop;
    if (o.verbose) tools::EnableTrace();
    FILE *log = nullptr;
    const bool logToStdout =
        o.logFile != nullptr && std::strcmp(o.logFile, "-") == 0;
    if (o.logFile != nullptr && !logToStdout) {
        log = std::fopen(o.logFile, "we");
        if (log == nullptr) {
            std::fprintf(stderr, "%s: cannot write %s: %s\n", kProgram,
                         o.logFile, std::strerror(errno));
            return 1;
        }
    }
    if (logToStdout) log = stdout;
    tools::CaptureWriter capture;
    const bool captureToStdout =
        o.captureFile != nullptr && std::strcmp(o.captureFile, "-") == 0;
    if (captureToStdout && logToStdout)
        return Usage("-L - and -w - cannot both use standard output");
    if (o.captureFile != nullptr) {
        std::string error;
        if (!capture.open(o.captureFile, tools::CaptureFormatFor(o.captureFile),
                          shortName, kProgram, &error)) {
            std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
            return 1;
        }
    }
    const int ev = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ev < 0) {
        std::perror(kProgram);
        return 1;
    }

    const int32_t h =
        tools::OpenDevice(kProgram, device.c_str(),
                          o.listenOnly ? MODE_LISTEN_ONLY : MODE_NORMAL, stop);
    if (h == 0) return 1;

    // The configuration the options ask for.
    FilterList list;
    const bool adapterFilters = AdapterFilters(filters, &list);
    int rc = 0;
    auto configure = [&](const char *what, uint32_t req, uintptr_t arg) {
        if (rc != 0) return;
        const int32_t r = TAVRO_Ioctl(h, req, arg);
        if (r != ERR_OK) rc = tools::ReportError(kProgram, what, r);
    };
    if (o.setSpeed) configure("set bit rate", REQ_SET_SPEED, o.speed);
    if (o.setBtr)
        configure("set bit timing", REQ_SET_BTR,
                  reinterpret_cast<uintptr_t>(&o.btr));
    if (o.setCodeMask)
        configure("set acceptance code and mask", REQ_SET_CODE_MASK,
                  reinterpret_cast<uintptr_t>(&o.codeMask));
    if (adapterFilters)
        configure("set filters", REQ_SET_FILTERS,
                  reinterpret_cast<uintptr_t>(&list));
    if (o.adapterTime) configure("switch time stamps on", REQ_SET_TIMESTAMP, 1);
    if (rc == 0) TAVRO_SetRcvEvent(h, static_cast<intptr_t>(ev));

    const int64_t started = NowUsec(CLOCK_MONOTONIC);
    int64_t lastFrame = started, firstHost = -1, previousHost = -1;
    unsigned long printed = 0;
    bool indent = false;
    while (rc == 0 && (o.limit == 0 || printed < o.limit)) {
        int timeout = -1;
        if (o.idleMs != 0) {
            const int64_t left =
                lastFrame + int64_t(o.idleMs) * 1000 - NowUsec(CLOCK_MONOTONIC);
            if (left <= 0) break;
            timeout = int((left + 999) / 1000);
        }
        pollfd fds[2] = {{ev, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
        const int n = poll(fds, 2, timeout);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::perror("tavro-dump: poll");
            rc = 1;
            break;
        }
        if (fds[1].revents != 0) {
            stop.wait(0);
            break;
        }
        if (n == 0) continue;
        uint64_t events = 0;
        if (read(ev, &events, sizeof events) < 0 && errno != EAGAIN) {
            std::perror("tavro-dump: eventfd");
            rc = 1;
            break;
        }
        // The event may run ahead of or behind the ring: take what is there.
        CanMessage rx[64];
        uint64_t rxTimes[64];
        uint32_t got = 0;
        do {
            const int32_t r = TAVRO_ReadTimed(h, rx, rxTimes, 64, &got);
            if (r != ERR_OK) {
                rc = tools::ReportError(kProgram, "read", r);
                break;
            }
            const int64_t wall = NowUsec(CLOCK_REALTIME);
            if (got > 0) lastFrame = NowUsec(CLOCK_MONOTONIC);
            for (uint32_t i = 0; i < got && (o.limit == 0 || printed < o.limit);
                 ++i) {
                if (!tools::Passes(filters, rx[i])) continue;
                ++printed;
                if (capture.isOpen()) capture.add(rx[i], rxTimes[i]);
                if (log != nullptr)
                    std::fprintf(log, "%s\n",
                                 tools::LogLine(wall / 1000000, wall % 1000000,
                                                shortName.c_str(), rx[i])
                                     .c_str());
                if (logToStdout || captureToStdout) continue;
                if (rx[i].Flags & FLAG_EXTENDED) indent = true;
                std::string stamp;
                if (o.timeMode != 0) {
                    if (firstHost < 0) firstHost = previousHost = wall;
                    const int64_t t = o.timeMode == 'a'   ? wall
                                      : o.timeMode == 'z' ? wall - firstHost
                                                          : wall - previousHost;
                    char buf[40];
                    std::snprintf(buf, sizeof buf,
                                  o.timeMode == 'a' ? " (%010lld.%06lld)"
                                                    : " (%03lld.%06lld)",
                                  static_cast<long long>(t / 1000000),
                                  static_cast<long long>(t % 1000000));
                    stamp = buf;
                    previousHost = wall;
                }
                std::printf("%s%s\n", stamp.c_str(),
                            tools::FrameText(shortName.c_str(), rx[i],
                                             o.adapterTime, indent)
                                .c_str());
            }
        } while (rc == 0 && got == 64 && (o.limit == 0 || printed < o.limit));
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            // A reader that went away ends the dump as a signal would.
            if (errno != EPIPE) {
                std::perror("tavro-dump: standard output");
                rc = 1;
            }
            break;
        }
        if (log != nullptr) std::fflush(log);
        // A reader that went away ends the dump, as above.
        if (capture.isOpen() && !capture.flush()) break;
    }

    const double seconds = double(NowUsec(CLOCK_MONOTONIC) - started) / 1e6;
    uint32_t status = 0;
    const int32_t statusResult =
        TAVRO_Ioctl(h, REQ_GET_STATUS, reinterpret_cast<uintptr_t>(&status));
    TAVRO_SetRcvEvent(h, 0);
    // Time stamps are switched off again: the adapter keeps its setting.
    if (o.adapterTime && rc == 0) TAVRO_Ioctl(h, REQ_SET_TIMESTAMP, 0);
    const int32_t r = TAVRO_Close(h);
    if (r != ERR_OK && rc == 0) rc = tools::ReportError(kProgram, "close", r);
    close(ev);
    if (log != nullptr && log != stdout && std::fclose(log) != 0 && rc == 0) {
        std::fprintf(stderr, "%s: writing %s: %s\n", kProgram, o.logFile,
                     std::strerror(errno));
        rc = 1;
    }
    if (capture.isOpen() && !capture.close() && capture.error() != EPIPE &&
        rc == 0) {
        std::fprintf(stderr, "%s: writing %s: %s\n", kProgram, o.captureFile,
                     std::strerror(capture.error()));
        rc = 1;
    }
    std::fprintf(stderr, "%s: %lu frames in %.3f s (%.1f frames/s), ", kProgram,
                 printed, seconds,
                 seconds > 0 ? double(printed) / seconds : 0.0);
    if (statusResult == ERR_OK)
        std::fprintf(stderr, "status %08X%s\n", status,
                     (status & STATUS_OVERRUN)
                         ? " (STATUS_OVERRUN: frames were lost)"
                         : "");
    else
        std::fprintf(stderr, "status unknown (%d)\n", statusResult);
    return rc;
}
