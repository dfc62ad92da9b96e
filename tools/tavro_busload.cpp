// tavro-busload - prints once a second the frames an adapter received, the
// bits they took on the wire and the bus load they made.
#include <getopt.h>
#include <poll.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "busload.h"
#include "tavro_api.h"
#include "tool_common.h"

namespace {

// Sorts the frames taken from one adapter into one-second buckets by their reception time, prints
// a line for a finished second and a total at the end. The main loop holds the second being filled
// in current and the one after it in next, with boundary as the instant between them; once a line
// is out, next moves into current and boundary goes up by one second. After the adapter is open, a
// failure sets rc instead of returning, so that the close and the summary still run.
constexpr char kProgram[] = "tavro-busload";
constexpr char kUsage[] =
    "Usage: tavro-busload [options] DEVICE\n"
    "\n"
    "Prints once a second the frames the adapter DEVICE received in that\n"
    "second, the bits they took on the wire (with the worst case of bit\n"
    "stuffing: 55-135 bits a standard frame, 80-160 an extended one) and\n"
    "the bus load, as a percentage of the bit rate:\n"
    "  ttyUSB0@500000  frames 1000  bits 95000  load 19.0 %\n"
    "Ends on Ctrl-C (SIGINT) or SIGTERM, and prints a summary on standard\n"
    "error.\n"
    "\n"
    "Options:\n"
    "  -b BITRATE  the bus's bit rate, for the load (500000, 500k, 1M)\n"
    "  -s CODE     sets the adapter's bit rate, its S command 0-8 (10k 20k\n"
    "              50k 100k 125k 250k 500k 800k 1M), and takes it for the\n"
    "              load unless -b is given\n"
    "  -l          listen-only mode\n"
    "  -n COUNT    end after COUNT lines\n"
    "  -v, --trace the library's trace on standard error\n"
    "  -h, --help  this text\n"
    "  --version   the version\n"
    "\n"
    "Without -b or -s the load is shown as \"-\".\n"
    "\n" TOOLS_DEVICE_HELP;

int Usage(const char *problem = nullptr) {
    return tools::UsageError(kProgram, kUsage, problem);
}

// A bitRate of 0 means that the rate is unknown and gives "-", so percent() is not called with a
// zero rate. Otherwise the load is shown with one decimal: 95000 bits in 1.0 second at 500000
// bit/s come out as "19.0 %".
std::string LoadText(const tools::BusLoad &load, uint32_t bitRate,
                     double seconds) {
    if (bitRate == 0) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f %%", load.percent(bitRate, seconds));
    return buf;
}

}  // namespace

int main(int argc, char **argv) {
    tools::BitRateOptions rate;
    unsigned long lines = 0;
    bool listenOnly = false, verbose = false;
    const option longOptions[] = {{"trace", no_argument, nullptr, 'v'},
                                  TOOLS_LAST_OPTIONS};
    // getopt's own messages are off; the leading ':' of the option string makes it return ':' for
    // a missing argument, and OptionProblem words the message.
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, ":b:s:ln:vh", longOptions,
                                 nullptr)) != -1;) {
        switch (c) {
        case 'b':
        case 's':
            if (const char *problem = rate.take(c, optarg))
                return Usage(problem);
            break;
        case 'l': listenOnly = true; break;
        case 'n':
            if (!tools::ParseNumber(optarg, 10, UINT32_MAX, &lines) ||
                lines == 0)
                return Usage("-n takes a count of 1 or more");
            break;
        case 'v': verbose = true; break;
        case 'h': std::fputs(kUsage, stdout); return 0;
        case tools::kVersionOption: return tools::PrintVersion(kProgram);
        default: return Usage(tools::OptionProblem(c, argv).c_str());
        }
    }
    if (optind != argc - 1)
        return Usage(optind == argc ? "no DEVICE given" : "one DEVICE only");
    const char *device = argv[optind];
    const uint32_t bitRate = rate.forLoad();
    std::string label = tools::ShortName(device);
    if (bitRate != 0) {
        label += '@';
        label += std::to_string(bitRate);
    }

    tools::StopSignals stop;
    if (verbose) tools::EnableTrace();
    const int32_t h = tools::OpenOrStop(
        kProgram, device, listenOnly ? MODE_LISTEN_ONLY : MODE_NORMAL, stop);
    if (h == 0) return 1;
    // The filters are tried only if the rate was applied. A failure of either leaves rc at 1,
    // which skips the loop but not the close.
    int rc =
        rate.apply(h, kProgram) && tools::SetNoFilters(h, kProgram) ? 0 : 1;
    tools::StatusWatch status(h);

    // Each frame counts for the second its reception time falls in; a
    // second is printed a moment after its end, once its last frames have
    // surely been taken from the library.
    constexpr uint64_t kSecond = 1000000000u;
    constexpr uint64_t kGraceNs = 50000000u;
    constexpr int kTickMs = 10;
    // Two clocks on purpose: the monotonic one measures the run time for the summary, untouched by
    // clock changes, while boundary is wall-clock time because it is compared with the frames'
    // reception times.
    const uint64_t startedMono = tools::NowNs(CLOCK_MONOTONIC);
    uint64_t boundary = tools::NowNs(CLOCK_REALTIME) + kSecond;
    tools::BusLoad current, next, total;
    unsigned long printed = 0;
    while (rc == 0 && (lines == 0 || printed < lines)) {
        // The wait of up to 10 ms is also what paces the loop.
        if (stop.wait(kTickMs)) break;
        if (status.poll() && status.lost()) {
            rc = tools::ReportLinkLost(kProgram, device);
            break;
        }
        // A frame received after boundary but taken before the line is printed belongs to next.
        // Without that second bucket the frames of the grace time would be counted in the wrong
        // second.
        const int32_t r =
            tools::TakeFrames(h, [&](const CanMessage &m, uint64_t t) {
                (t < boundary ? current : next).add(m);
                total.add(m);
            });
        if (r != ERR_OK)
            rc = tools::ReportCallFailed(kProgram, device, status, "read", r);
        const uint64_t now = tools::NowNs(CLOCK_REALTIME);
        // A step of the system clock: the seconds start again from now.
        if (now + 2 * kSecond < boundary || now > boundary + 2 * kSecond) {
            // Only the two buckets are dropped here; total keeps its frames, so the summary still
            // covers the whole run.
            boundary = now + kSecond;
            current = next = tools::BusLoad{};
            continue;
        }
        // A second that ends at 10.000 s is printed from 10.050 s on. After a read failure the
        // partial second is not printed.
        if (rc != 0 || now < boundary + kGraceNs) continue;
        std::printf("%s  frames %llu  bits %llu  load %s\n", label.c_str(),
                    static_cast<unsigned long long>(current.frames),
                    static_cast<unsigned long long>(current.bits),
                    LoadText(current, bitRate, 1.0).c_str());
        if (std::fflush(stdout) != 0) break;  // the reader went away
        ++printed;
        // current must take next over before next is cleared. The boundary moves by exactly one
        // second, not to now plus one second, so the lateness of a tick does not add up.
        current = next;
        next = tools::BusLoad{};
        boundary += kSecond;
    }

    const double seconds =
        double(tools::NowNs(CLOCK_MONOTONIC) - startedMono) / double(kSecond);
    const int32_t r = TAVRO_Close(h);
    // A close failure sets the exit status only when no earlier failure has done so.
    if (r != ERR_OK && rc == 0) rc = tools::ReportError(kProgram, "close", r);
    std::fprintf(stderr, "%s: %llu frames, %llu bits in %.3f s, load %s\n",
                 kProgram, static_cast<unsigned long long>(total.frames),
                 static_cast<unsigned long long>(total.bits), seconds,
                 LoadText(total, bitRate, seconds).c_str());
    return rc;
}
