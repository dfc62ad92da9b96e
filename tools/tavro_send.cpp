// tavro-send - sends CAN frames through an adapter and prints them.
#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "frame_text.h"
#include "tavro_api.h"
#include "tool_common.h"

namespace {

// Sends the frames from the command line as one batch per round and prints those the adapter took.
// main parses every frame before it opens the device, so a typing error in the last one means
// nothing is sent. Each round then checks for a stop signal and, from the second on, for a lost
// link, before it writes, prints and flushes. A failure sets rc, which ends the rounds, and the
// handle is closed on every way out after the open.
constexpr char kProgram[] = "tavro-send";
constexpr char kUsage[] =
    "Usage: tavro-send [options] DEVICE FRAME...\n"
    "\n"
    "Sends the frames through the adapter DEVICE and prints each one sent.\n"
    "\n"
    "FRAME:\n"
    "  <id>#{data}      data frame: <id> is three hex digits for a standard\n"
    "                   frame (at most 7FF) or eight for an extended one (at\n"
    "                   most 1FFFFFFF); {data} is 0-8 bytes in hex, with\n"
    "                   optional dots between them\n"
    "  <id>#R{len}      remote frame, with an optional length 0-8\n"
    "Examples: 5A1#11.2233.44556677.88  123#DEADBEEF  5AA#  123#R  123#R3\n"
    "          1F334455#1122334455667788\n"
    "\n"
    "Options:\n"
    "  -r COUNT    send the frames COUNT times (default 1)\n"
    "  -i MSECS    wait MSECS between the rounds (default 0)\n"
    "  -v, --trace the library's trace on standard error\n"
    "  -h, --help  this text\n"
    "  --version   the version\n"
    "\n" TOOLS_DEVICE_HELP;

int Usage(const char *problem = nullptr) {
    return tools::UsageError(kProgram, kUsage, problem);
}

}  // namespace

int main(int argc, char **argv) {
    unsigned long rounds = 1, intervalMs = 0;
    bool verbose = false;
    const option longOptions[] = {{"trace", no_argument, nullptr, 'v'},
                                  TOOLS_LAST_OPTIONS};
    opterr = 0;
    // The '+' ends option parsing at the first operand, so options must stand before DEVICE and
    // nothing after it is taken for one. The ':' makes a missing argument come back as ':' for
    // OptionProblem.
    for (int c; (c = getopt_long(argc, argv, "+:r:i:vh", longOptions,
                                 nullptr)) != -1;) {
        switch (c) {
        case 'r':
            if (!tools::ParseNumber(optarg, 10, 100000000, &rounds) ||
                rounds == 0)
                return Usage("-r takes a count of 1 or more");
            break;
        case 'i':
            if (!tools::ParseNumber(optarg, 10, 3600000, &intervalMs))
                return Usage("-i takes milliseconds");
            break;
        case 'v': verbose = true; break;
        case 'h': std::fputs(kUsage, stdout); return 0;
        case tools::kVersionOption: return tools::PrintVersion(kProgram);
        default: return Usage(tools::OptionProblem(c, argv).c_str());
        }
    }
    if (argc - optind < 2)
        return Usage(optind == argc ? "no DEVICE given" : "no FRAME given");
    const char *device = argv[optind];
    // The check above guarantees at least one frame. For "tavro-send DEV 123#R 5AA#" argc is 4 and
    // optind 1, which gives two frames, read from argv[2] and argv[3].
    std::vector<CanMessage> frames(static_cast<size_t>(argc - optind - 1));
    for (size_t i = 0; i < frames.size(); ++i) {
        const char *text = argv[optind + 1 + int(i)];
        if (!tools::ParseFrame(text, &frames[i])) {
            std::fprintf(stderr, "%s: wrong CAN frame format: '%s'\n", kProgram,
                         text);
            // Called without a problem text because the line above has already named the bad
            // frame.
            return Usage();
        }
    }
    const std::string shortName = tools::ShortName(device);

    tools::StopSignals stop;
    if (verbose) tools::EnableTrace();
    const int32_t h = tools::OpenOrStop(kProgram, device, MODE_NORMAL, stop);
    if (h == 0) return 1;

    int rc = 0;
    tools::StatusWatch status(h);  // a lost link ends a long run of -r
    for (unsigned long round = 0; round < rounds && rc == 0; ++round) {
        // Waits between rounds only, not before the first or after the last. The option's limit of
        // 3600000 fits an int, so the cast loses nothing.
        if (round > 0 && intervalMs > 0 && stop.wait(int(intervalMs))) break;
        // With no interval the wait above is skipped, and this is what lets a stop signal end a
        // long -r run.
        if (stop.wait(0)) break;
        if (round > 0 && status.poll() && status.lost()) {
            rc = tools::ReportLinkLost(kProgram, device);
            break;
        }
        uint32_t n = 0;
        const int32_t r = TAVRO_Write(h, frames.data(),
                                      static_cast<uint32_t>(frames.size()), &n);
        if (r != ERR_OK) {
            rc = tools::ReportCallFailed(kProgram, device, status, "write", r);
            break;
        }
        // n can be smaller than the batch; only the first n frames were queued, so only those are
        // printed.
        for (uint32_t i = 0; i < n; ++i)
            std::printf(
                "%s\n",
                tools::FrameText(shortName.c_str(), frames[i], false).c_str());
        // Puts the printed frames out before any message on standard error, so the two appear in
        // order.
        std::fflush(stdout);
        // A partly accepted batch is a failure, but the flush below still runs for the frames that
        // were queued. rc then ends the loop, and the rest is not tried again.
        if (n != frames.size()) {
            std::fprintf(stderr, "%s: write: %u of %zu frames queued\n",
                         kProgram, n, frames.size());
            rc = 1;
        }
        const int32_t f = TAVRO_Flush(h);
        if (f != ERR_OK && rc == 0)
            rc = tools::ReportCallFailed(kProgram, device, status, "flush", f);
    }
    const int32_t r = TAVRO_Close(h);
    // An earlier failure keeps its exit status; a close error counts only when all else went well.
    if (r != ERR_OK && rc == 0) rc = tools::ReportError(kProgram, "close", r);
    return rc;
}
