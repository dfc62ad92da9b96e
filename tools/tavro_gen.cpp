// tavro-gen - puts generated CAN frames on the bus through an adapter:
// fixed, counting or random ids, lengths and data, with the option letters
// of can-utils' frame generator.
#include <getopt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "frame_text.h"
#include "tavro_api.h"
#include "tool_common.h"

namespace {

constexpr char kProgram[] = "tavro-gen";
constexpr char kUsage[] =
    "Usage: tavro-gen [options] DEVICE\n"
    "\n"
    "Sends generated frames through the adapter DEVICE until COUNT frames\n"
    "have gone (-n) or Ctrl-C, then prints a summary on standard error.\n"
    "\n"
    "Options:\n"
    "  -g MSECS     gap between the frames (default 200; 0: as fast as the\n"
    "               adapter takes them)\n"
    "  -n COUNT     end after COUNT frames (default: for ever)\n"
    "  -e           extended frames (29-bit ids)\n"
    "  -R           remote frames\n"
    "  -m           a random mix of standard, extended and remote frames\n"
    "  -I MODE      ids: r random (default), i counting up from 0, or an id\n"
    "               in hex (at most 7FF; 1FFFFFFF with -e)\n"
    "  -L MODE      lengths: r random (default), i 0 to 8 in turn, or 0-8\n"
    "  -D MODE      data: r random (default), i counting (little-endian, from\n"
    "               0), or up to 8 bytes in hex (their number is the length\n"
    "               unless -L says otherwise)\n"
    "  -v           print each frame sent\n"
    "  --trace      the library's trace on standard error\n"
    "  -h, --help   this text\n"
    "  --version    the version\n"
    "\n" TOOLS_DEVICE_HELP
    "Example: tavro-gen -g 10 -I 123 -D i -L 2 -n 100 /dev/ttyUSB0:\n";

int Usage(const char *problem = nullptr) {
    return tools::UsageError(kProgram, kUsage, problem);
}
int Usage(const std::string &problem) { return Usage(problem.c_str()); }

// Shared by ids, lengths and data, each of which picks its mode independently; kFixed means that
// the value is in the matching fixed field of Generator.
enum class Mode { kRandom, kCount, kFixed };

// Holds both the settings from the command line and the running state of the counting modes, so
// the frames have to be drawn from one object, in the order they are sent.
struct Generator {
    Mode id = Mode::kRandom, length = Mode::kRandom, data = Mode::kRandom;
    bool extended = false, remote = false, mix = false;
    uint32_t fixedId = 0;
    uint8_t fixedLength = 0;
    uint8_t fixedData[8] = {};
    // Tells a later -D in hex to leave the length alone. A -L that comes after -D needs no such
    // mark, as it simply overwrites the length.
    bool lengthGiven = false;
    uint32_t nextId = 0;
    uint8_t nextLength = 0;
    uint64_t counter = 0;
    // Seeded from std::random_device, with no option to set the seed, so a random run cannot be
    // repeated on request.
    std::mt19937_64 random{std::random_device{}()};

    // Builds one frame in a fixed order: the kind decides the id range, and the length decides how
    // many data bytes are filled. The frame starts zeroed, so bytes beyond its length stay 0.
    CanMessage next() {
        CanMessage m{};
        bool ext = extended, rtr = remote;
        // The mix overrides -e and -R: half of the frames are extended and, independently, a
        // quarter are remote.
        if (mix) {
            ext = (random() & 1) != 0;
            rtr = random() % 4 == 0;
        }
        const uint32_t maxId = ext ? 0x1FFFFFFFu : 0x7FFu;
        switch (id) {
        case Mode::kRandom:
            m.Id = uint32_t(random() % (uint64_t(maxId) + 1));
            break;
        case Mode::kCount:
            // The mask matters in a mix, where an extended frame may have moved the count past
            // 7FF: at 800 a standard frame gets id 0 and the count goes on from 1. With one kind
            // only, it wraps from the highest id to 0.
            m.Id = nextId & maxId;
            nextId = (nextId + 1) & maxId;
            break;
        // With both -e and -m the id may have 29 bits while this frame is standard; it then keeps
        // the low 11 bits, so 12345678 becomes 678.
        case Mode::kFixed: m.Id = fixedId & maxId; break;
        }
        switch (length) {
        case Mode::kRandom: m.Size = uint8_t(random() % 9); break;
        case Mode::kCount:
            m.Size = nextLength;
            // Steps through nine lengths, 0 to 8, and then starts again at 0.
            nextLength = uint8_t((nextLength + 1) % 9);
            break;
        case Mode::kFixed: m.Size = fixedLength; break;
        }
        m.Flags = uint8_t((ext ? FLAG_EXTENDED : FLAG_STANDARD) |
                          (rtr ? FLAG_REMOTE : 0));
        // A remote frame carries a length but no data. It does not advance the counter either, so
        // the data frames of a mix count on without gaps.
        if (!rtr) {
            // Counting data puts the lowest byte first: with length 2, the counter 258 (hex 102)
            // gives 02 01, and the visible value wraps after 65536 frames. Fixed data shorter than
            // the length is filled up with zeros, so -D 1122 -L 4 sends 11 22 00 00.
            for (unsigned i = 0; i < m.Size; ++i)
                m.Data[i] = data == Mode::kRandom  ? uint8_t(random())
                            : data == Mode::kCount ? uint8_t(counter >> (8 * i))
                                                   : fixedData[i];
            if (data == Mode::kCount) ++counter;
        }
        return m;
    }
};

// "r", "i" or a value: false for anything else.
bool ParseMode(const char *text, Mode *mode) {
    if (std::strcmp(text, "r") == 0) {
        *mode = Mode::kRandom;
    } else if (std::strcmp(text, "i") == 0) {
        *mode = Mode::kCount;
    } else {
        *mode = Mode::kFixed;
        // The mode is already kFixed at this point; false tells the caller that it still has to
        // read the value itself.
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    Generator gen;
    unsigned long gapMs = 200, count = 0, value = 0;
    bool echo = false, trace = false;
    const char *idText = nullptr;
    const option longOptions[] = {
        {"trace", no_argument, nullptr, tools::kTraceOption},
        TOOLS_LAST_OPTIONS};
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, ":g:n:eRmI:L:D:vh", longOptions,
                                 nullptr)) != -1;) {
        switch (c) {
        case 'g':
            // The limit of one hour also keeps the value well within the int that stop.wait takes.
            if (!tools::ParseNumber(optarg, 10, 3600000, &gapMs))
                return Usage("-g takes milliseconds");
            break;
        case 'n':
            // 0 is refused because the send loop uses a count of 0 for "no end".
            if (!tools::ParseNumber(optarg, 10, 4000000000ul, &count) ||
                count == 0)
                return Usage("-n takes a count of 1 or more");
            break;
        case 'e': gen.extended = true; break;
        case 'R': gen.remote = true; break;
        case 'm': gen.mix = true; break;
        case 'I':
            // Only the text is kept here, because an -e further along the command line would still
            // change the highest id allowed.
            if (!ParseMode(optarg, &gen.id)) idText = optarg;
            break;
        case 'L':
            gen.lengthGiven = true;
            if (!ParseMode(optarg, &gen.length)) {
                if (!tools::ParseNumber(optarg, 10, 8, &value))
                    return Usage("-L takes r, i or a length 0-8");
                gen.fixedLength = uint8_t(value);
            }
            break;
        case 'D':
            if (!ParseMode(optarg, &gen.data)) {
                const size_t len = std::strlen(optarg);
                // Two digits make a byte, so an odd number of them is refused, and 16 digits fill
                // the 8 bytes of a frame.
                if (len == 0 || len % 2 != 0 || len > 16)
                    return Usage("-D takes r, i or 1-8 bytes in hex");
                for (size_t i = 0; i < len; i += 2) {
                    // Each pair is copied out because ParseNumber would otherwise read on to the
                    // end of the argument. "1122FF" gives 11, 22 and FF in three rounds, and a
                    // length of 3.
                    const std::string byte(optarg + i, 2);
                    if (!tools::ParseNumber(byte.c_str(), 16, 0xFF, &value))
                        return Usage("-D takes r, i or 1-8 bytes in hex");
                    gen.fixedData[i / 2] = uint8_t(value);
                }
                if (!gen.lengthGiven) {
                    gen.length = Mode::kFixed;
                    gen.fixedLength = uint8_t(len / 2);
                }
            }
            break;
        // Here -v echoes the frames, unlike in tavro-extcap, where it is the trace; this is why
        // the trace has a long option only.
        case 'v': echo = true; break;
        case tools::kTraceOption: trace = true; break;
        case 'h': std::fputs(kUsage, stdout); return 0;
        case tools::kVersionOption: return tools::PrintVersion(kProgram);
        default: return Usage(tools::OptionProblem(c, argv));
        }
    }
    // A fixed id is checked once the kind of frame is known.
    if (idText != nullptr &&
        !tools::ParseNumber(idText, 16, gen.extended ? 0x1FFFFFFF : 0x7FF,
                            &value))
        return Usage(
            "-I takes r, i or an id in hex (at most 7FF, or "
            "1FFFFFFF with -e)");
    if (idText != nullptr) gen.fixedId = uint32_t(value);
    if (optind == argc) return Usage("no DEVICE given");
    if (argc - optind != 1) return Usage("one DEVICE only");
    const char *device = argv[optind];
    const std::string shortName = tools::ShortName(device);

    tools::StopSignals stop;
    if (trace) tools::EnableTrace();
    const int32_t h = tools::OpenOrStop(kProgram, device, MODE_NORMAL, stop);
    if (h == 0) return 1;
    tools::StatusWatch status(h);

    int rc = 0;
    unsigned long sent = 0;
    const int64_t began = tools::NowMs();
    // Without a gap, frames go in batches, each with one flush.
    const unsigned batch = gapMs == 0 ? 32 : 1;
    while (rc == 0 && (count == 0 || sent < count)) {
        if (status.poll() && status.lost()) {
            rc = tools::ReportLinkLost(kProgram, device);
            break;
        }
        CanMessage frames[32];
        unsigned n = 0;
        // The last batch is cut to what is left: -g 0 -n 100 sends 32, 32, 32 and 4 frames. The
        // outer condition guarantees at least one frame per pass.
        while (n < batch && (count == 0 || sent + n < count))
            frames[n++] = gen.next();
        uint32_t written = 0;
        int32_t r = TAVRO_Write(h, frames, n, &written);
        // Flushing is tried only after a successful write, so r holds the first error of the two.
        if (r == ERR_OK) r = TAVRO_Flush(h);
        if (r != ERR_OK) {
            rc = tools::ReportCallFailed(kProgram, device, status, "write", r);
        }
        // Goes by written and not by n, and runs after an error too, so the echo and the total
        // cover just the frames reported as written.
        for (uint32_t i = 0; echo && i < written; ++i)
            std::printf(
                "%s\n",
                tools::FrameText(shortName.c_str(), frames[i], false).c_str());
        if (echo) std::fflush(stdout);
        sent += written;
        // Leaves before the wait, so that the last frame is not followed by a useless gap.
        if (rc != 0 || (count != 0 && sent >= count)) break;
        // Both the pacing and the check for Ctrl-C; it is called with a gap of 0 as well, so a run
        // at full speed can be stopped between batches. The gap starts after the write, whose own
        // time adds to the period.
        if (stop.wait(int(gapMs))) break;
    }
    const int32_t r = TAVRO_Close(h);
    if (r != ERR_OK && rc == 0) rc = tools::ReportError(kProgram, "close", r);
    // Printed after a failure too. The time runs from just after the device was opened and
    // includes closing it.
    std::fprintf(stderr, "%s: %lu frames sent in %.3f s\n", kProgram, sent,
                 double(tools::NowMs() - began) / 1000.0);
    return rc;
}
