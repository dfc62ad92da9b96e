// tavro-play - replays a log in the log layout through one or more
// adapters, with the log's own timing.  The option letters are canplayer's.
#include <getopt.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "capture.h"
#include "frame_text.h"
#include "tavro_api.h"
#include "tool_common.h"

namespace {

// Replays recorded CAN frames through one or more adapters, by the log's time stamps, at a fixed
// distance or without pauses. main loads the whole log into memory before it opens a device. For
// each record Route picks the Output; a frame that is already due is written at once, while one in
// the future first causes flushAll and then waitFor, which sleeps and watches the links. The
// lambdas and loops share rc: the first failure sets it, which ends the replay, and the handles
// that were opened are still closed.
constexpr char kProgram[] = "tavro-play";
constexpr char kUsage[] =
    "Usage: tavro-play [options] [-I FILE] DEVICE[=INTERFACE]...\n"
    "       tavro-play [options] FILE DEVICE\n"
    "\n"
    "Sends the frames of a log in the layout that tavro-dump -L and candump\n"
    "-l write (\"(1700000000.123456) can0 123#1122\") through the adapters,\n"
    "spaced as their time stamps are.  DEVICE=INTERFACE sends the frames\n"
    "the log has on INTERFACE through DEVICE; a DEVICE without one takes\n"
    "the frames of every interface that no DEVICE=INTERFACE names.  CAN FD\n"
    "and error frames, which the adapters cannot send, are skipped and\n"
    "counted; so are frames of interfaces that nothing takes.  A pcap or\n"
    "pcapng capture of CAN frames (link type 227, as tavro-dump -w writes\n"
    "it) is replayed the same way; its interface names are pcapng's.\n"
    "\n"
    "Options:\n"
    "  -I FILE       the log (default, and -: standard input)\n"
    "  -l COUNT      play the log COUNT times; -l i: for ever (default 1)\n"
    "  -t, -x        ignore the time stamps: send as fast as possible\n"
    "  -g MSECS      ignore the time stamps: MSECS between the frames\n"
    "  -s SECS       shorten gaps in the time stamps longer than SECS seconds\n"
    "                to nothing\n"
    "  -v            print each frame sent\n"
    "  --trace       the library's trace on standard error\n"
    "  -h, --help    this text\n"
    "  --version     the version\n"
    "\n" TOOLS_DEVICE_HELP;

int Usage(const char *problem = nullptr) {
    return tools::UsageError(kProgram, kUsage, problem);
}
int Usage(const std::string &problem) { return Usage(problem.c_str()); }

// The monotonic clock is unaffected by someone setting the system time, which would otherwise move
// every due time in the middle of a replay.
int64_t NowUsec() { return int64_t(tools::NowNs(CLOCK_MONOTONIC) / 1000u); }

// The frames to send, whatever they were read from.
struct Log {
    std::vector<tools::LogRecord> records;
    unsigned long fd = 0, errors = 0;  // lines skipped
};

// Reads the whole text log first, so that a bad line is reported before
// the device is opened.  Blank lines and lines starting with '#' are
// skipped; so are log lines with frames that cannot be sent, counted.
bool ReadTextLog(std::istream &in, const char *name, Log *out) {
    std::string line;
    // number also counts blank and comment lines, so the message below names the line as an editor
    // shows it.
    for (unsigned long number = 1; std::getline(in, line); ++number) {
        // getline removes only the '\n'; this takes off the '\r' that a log with CRLF line ends
        // leaves behind.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // An empty line already satisfies the find, so line[0] is read only when there is a
        // character. A '#' counts as a comment only in the first column.
        if (line.find_first_not_of(" \t") == std::string::npos ||
            line[0] == '#')
            continue;
        tools::LogRecord rec;
        switch (tools::ClassifyLogLine(line, &rec)) {
        case tools::LogLineKind::kFrame: out->records.push_back(rec); break;
        case tools::LogLineKind::kFdFrame: ++out->fd; break;
        case tools::LogLineKind::kErrorFrame: ++out->errors; break;
        case tools::LogLineKind::kNotLog:
            std::fprintf(stderr, "%s: %s:%lu: not a log line: %s\n", kProgram,
                         name, number, line.c_str());
            return false;
        }
    }
    // getline ends the loop both at the end of the input and on a read error; bad() tells them
    // apart, so that a log cut short by an error is not played as if complete.
    if (in.bad()) {
        std::fprintf(stderr, "%s: reading %s failed\n", kProgram, name);
        return false;
    }
    return true;
}

// Reads the whole file, a text log or a capture (told by its magic
// number), before the device is opened.
bool LoadLog(const char *file, Log *log) {
    const bool useStdin = std::strcmp(file, "-") == 0;
    const char *name = useStdin ? "standard input" : file;
    std::ifstream f;
    if (!useStdin) {
        f.open(file, std::ios::binary);
        if (!f) {
            std::fprintf(stderr, "%s: cannot read %s: %s\n", kProgram, file,
                         std::strerror(errno));
            return false;
        }
    }
    std::istream &in = useStdin ? std::cin : f;
    // The default-constructed second iterator marks the end of the stream. Holding all the bytes
    // lets the capture test look at the start and the parser still begin at byte 0, even on a pipe
    // that cannot be rewound.
    const std::string data(std::istreambuf_iterator<char>(in), {});
    if (in.bad()) {
        std::fprintf(stderr, "%s: reading %s failed\n", kProgram, name);
        return false;
    }
    if (tools::LooksLikeCapture(data)) {
        std::string error;
        if (tools::ReadCapture(data, &log->records, &error)) return true;
        std::fprintf(stderr, "%s: %s: %s\n", kProgram, name, error.c_str());
        return false;
    }
    std::istringstream text(data);
    return ReadTextLog(text, name, log);
}

// One adapter and the interface of the log it takes ("" for the rest).
struct Output {
    std::string name, shortName, interface;
    // 0 means not open; the closing loop in main skips such an output.
    int32_t handle = 0;
    // Set only after the open succeeded, so it is null as long as handle is 0.
    std::unique_ptr<tools::StatusWatch> status;
};

// The output for a frame of the log's interface, or nullptr.
Output *Route(std::vector<Output> &outs, const std::string &interface) {
    // An exact name wins even when an output without an interface stands earlier. With A taking
    // the rest and B taking can1, a can1 frame goes to B and a can0 frame to A; without A, can0
    // yields nullptr. The pointer leads into outs, so outs must not grow while it is in use.
    Output *rest = nullptr;
    for (Output &o : outs) {
        if (o.interface == interface) return &o;
        if (o.interface.empty() && rest == nullptr) rest = &o;
    }
    return rest;
}

}  // namespace

int main(int argc, char **argv) {
    bool ignoreTimes = false, echo = false, trace = false, forEver = false;
    unsigned long loops = 1, gapMs = 0, skipSecs = 0;
    bool skipGaps = false;
    const char *input = nullptr;
    const option longOptions[] = {
        {"trace", no_argument, nullptr, tools::kTraceOption},
        TOOLS_LAST_OPTIONS};
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, ":I:l:txg:s:vh", longOptions,
                                 nullptr)) != -1;) {
        switch (c) {
        case 'I': input = optarg; break;
        case 'x':
        case 't': ignoreTimes = true; break;
        case 'l':
            // The letter has to be tested first, as ParseNumber is only meant for the decimal
            // counts.
            if (std::strcmp(optarg, "i") == 0) {
                forEver = true;
            } else if (!tools::ParseNumber(optarg, 10, 1000000, &loops) ||
                       loops == 0) {
                return Usage("-l takes a count of 1 or more, or i");
            }
            break;
        case 'g':
            // 0 is accepted here, unlike for -l and -s: it leaves no distance between the frames,
            // which is what -t does.
            if (!tools::ParseNumber(optarg, 10, 3600000, &gapMs))
                return Usage("-g takes milliseconds");
            ignoreTimes = true;
            break;
        case 's':
            if (!tools::ParseNumber(optarg, 10, 86400, &skipSecs) ||
                skipSecs == 0)
                return Usage("-s takes seconds, 1 or more");
            skipGaps = true;
            break;
        case 'v': echo = true; break;
        case tools::kTraceOption: trace = true; break;
        case 'h': std::fputs(kUsage, stdout); return 0;
        case tools::kVersionOption: return tools::PrintVersion(kProgram);
        default: return Usage(tools::OptionProblem(c, argv));
        }
    }
    // The older form, FILE DEVICE, as long as no -I names the log.
    std::vector<std::string> targets(argv + optind, argv + argc);
    // Two operands are read as FILE DEVICE only if the first has no '='. "a.log DEV" plays a.log,
    // while "D1=can0 D2=can1" names two devices and reads standard input; two devices without '='
    // need -I.
    if (input == nullptr && targets.size() == 2 &&
        targets[0].find('=') == std::string::npos) {
        // Points into argv rather than into targets, whose first string is destroyed by the erase
        // that follows.
        input = argv[optind];
        targets.erase(targets.begin());
    }
    if (targets.empty()) return Usage("no DEVICE given");
    if (input == nullptr) input = "-";
    std::vector<Output> outs;
    for (const std::string &t : targets) {
        Output o;
        // Splits at the last '=', so a device name may itself contain one. Without any, eq is npos
        // and substr returns the whole text as the name.
        const size_t eq = t.rfind('=');
        o.name = t.substr(0, eq);
        if (eq != std::string::npos) o.interface = t.substr(eq + 1);
        // Refuses "=can0" as well as "DEV=". The second would otherwise become an output with an
        // empty interface, which Route treats as taking the rest.
        if (o.name.empty() || (eq != std::string::npos && o.interface.empty()))
            return Usage("DEVICE=INTERFACE needs both: " + t);
        for (const Output &other : outs)
            if (other.interface == o.interface && !o.interface.empty())
                return Usage("two devices for interface " + o.interface);
        o.shortName = tools::ShortName(o.name.c_str());
        // Output holds a unique_ptr and cannot be copied, hence the move; o must not be read after
        // it.
        outs.push_back(std::move(o));
    }

    Log log;
    if (!LoadLog(input, &log)) return 1;

    tools::StopSignals stop;
    if (trace) tools::EnableTrace();
    int rc = 0;
    // After a failed open the outputs from there on have no handle and a null status. rc = 1 keeps
    // the replay loop and the last flushAll from running, which would use both.
    for (Output &o : outs) {
        o.handle =
            tools::OpenOrStop(kProgram, o.name.c_str(), MODE_NORMAL, stop);
        if (o.handle == 0) {
            rc = 1;
            break;
        }
        o.status = std::make_unique<tools::StatusWatch>(o.handle);
    }

    // Waits until the frame's time, watching the links; false to stop.
    auto waitFor = [&](int64_t due) {
        for (;;) {
            // Checks every adapter on each pass, not just the one the next frame is for, so a link
            // lost elsewhere also ends the wait.
            for (Output &o : outs)
                if (o.status->poll() && o.status->lost()) {
                    rc = tools::ReportLinkLost(kProgram, o.name.c_str());
                    return false;
                }
            const int64_t wait = due - NowUsec();
            // The time has come; the zero wait only asks whether a stop signal arrived meanwhile.
            if (wait <= 0) return !stop.wait(0);
            // Rounds up to whole milliseconds: 1500 us gives (1500 + 999) / 1000 = 2, and 300 us
            // gives 1. Rounding down would make the last fraction 0 ms and turn the loop into a
            // busy one.
            int ms = int((wait + 999) / 1000);
            // Shortens the sleep to the earliest status check that is due. The lower bound of 1 ms
            // keeps an overdue check from making it 0.
            for (const Output &o : outs)
                ms = std::min(ms, std::max(1, o.status->dueInMs()));
            if (stop.wait(ms)) return false;
        }
    };
    auto flushAll = [&] {
        // Goes on after a failure so that every adapter gets its flush, but reports only the first
        // error.
        for (Output &o : outs) {
            const int32_t f = TAVRO_Flush(o.handle);
            if (f != ERR_OK && rc == 0)
                rc = tools::ReportCallFailed(kProgram, o.name.c_str(),
                                             *o.status, "flush", f);
        }
    };

    const int64_t began = NowUsec();
    unsigned long sent = 0, unrouted = 0;
    for (unsigned long loop = 0;
         rc == 0 && !stop.stopped() && (forEver || loop < loops); ++loop) {
        // Each round is timed from its own start, so a late finish of one round does not make the
        // next one hurry to catch up.
        const int64_t start = NowUsec();
        int64_t shift = 0;  // time cut out of long gaps (-s)
        int64_t due = start;
        for (size_t i = 0; i < log.records.size() && rc == 0; ++i) {
            const tools::LogRecord &rec = log.records[i];
            Output *o = Route(outs, rec.device);
            if (o == nullptr) {
                // Counted in the first round only, so that -l 5 does not report each such frame
                // five times.
                if (loop == 0) ++unrouted;
                continue;
            }
            if (ignoreTimes) {
                // Counts on from the previous due time, not from now, so delays do not add up: -g
                // 10 puts the frames at 0, 10 and 20 ms after start. With -t the gap is 0 and due
                // stays at start.
                due = i == 0 ? start : due + int64_t(gapMs) * 1000;
            } else {
                // The whole gap is cut, not just the part above the limit. With every record
                // routed, stamps of 0, 1, 61 and 62 s and -s 10, the third record adds 60 s to
                // shift, and the frames go out at 0, 1, 1 and 2 s.
                if (skipGaps && i > 0 &&
                    rec.usec - log.records[i - 1].usec >
                        int64_t(skipSecs) * 1000000)
                    shift += rec.usec - log.records[i - 1].usec;
                // Times are relative to the log's first record. A stamp that lies before its
                // predecessor's gives an earlier due time, so that frame goes out without a wait.
                due = start + (rec.usec - log.records[0].usec) - shift;
            }
            // Frames whose time has come go out together, with one flush.
            if (due > NowUsec()) {
                flushAll();
                // This leaves only the inner loop; the outer one ends as well, because its
                // condition tests both rc and the stop signal.
                if (rc != 0 || !waitFor(due)) break;
            } else if (stop.wait(0)) {
                break;
            }
            uint32_t n = 0;
            // One frame per call, since neighbouring records can belong to different adapters and
            // have different due times.
            const int32_t r = TAVRO_Write(o->handle, &rec.msg, 1, &n);
            if (r != ERR_OK) {
                rc = tools::ReportCallFailed(kProgram, o->name.c_str(),
                                             *o->status, "write", r);
            } else if (n != 1) {
                std::fprintf(stderr, "%s: write: the frame was not queued\n",
                             kProgram);
                rc = 1;
            }
            sent += n;
            if (echo && n == 1)
                std::printf("%s\n", tools::FrameText(o->shortName.c_str(),
                                                     rec.msg, false)
                                        .c_str());
        }
        if (echo) std::fflush(stdout);
    }
    // The loop flushes only ahead of a wait, so the frames written since the last one still need
    // this. rc == 0 also guarantees that every output was opened.
    if (rc == 0) flushAll();
    for (const Output &o : outs) {
        if (o.handle == 0) continue;
        const int32_t r = TAVRO_Close(o.handle);
        if (r != ERR_OK && rc == 0)
            rc = tools::ReportError(kProgram, "close", r);
    }
    // Goes to standard error, apart from the frames that -v prints, and appears after a failure or
    // a stop too. The time includes the final flush and the closing.
    std::fprintf(stderr,
                 "%s: %lu frames sent, %lu skipped (%lu CAN FD, %lu error "
                 "frames, %lu of interfaces no device takes), in %.3f s\n",
                 kProgram, sent, log.fd + log.errors + unrouted, log.fd,
                 log.errors, unrouted, double(NowUsec() - began) / 1e6);
    return rc;
}
