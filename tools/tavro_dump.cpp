// tavro-dump - prints the frames one or more adapters receive, in the dump
// layout, and optionally logs them in the log layout that tavro-play
// replays.  The option letters are candump's where candump has one.
#include <getopt.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "capture.h"
#include "frame_text.h"
#include "tavro_api.h"
#include "tool_common.h"

namespace {

// Opens the named adapters, lets them all signal one event, and on each wake takes their waiting
// frames, puts them in order of reception and sends those that pass their device's filters to an
// Output. That object writes to the log, the capture file and standard output, and shares the
// device list with main, which keeps handles, status and counts there. The options are checked and
// the files opened before the first adapter is. From then on a failure sets rc, so that one
// cleanup path resets, detaches and closes whatever was opened.
constexpr char kProgram[] = "tavro-dump";
constexpr char kUsage[] =
    "Usage: tavro-dump [options] DEVICE[,FILTER]... [DEVICE[,FILTER]...]...\n"
    "\n"
    "Prints the CAN frames the adapters receive, one per line, in the order\n"
    "they arrived, the device first:\n"
    "  ttyUSB0  123   [2]  11 22\n"
    "Ends on Ctrl-C (SIGINT) or SIGTERM, and prints a summary on standard\n"
    "error; a lost link to an adapter ends it with status 1.\n"
    "\n"
    "Options:\n"
    "  -t TYPE            host time stamp of the reception: a (absolute),\n"
    "                     A (absolute with date), d (delta), z (from zero)\n"
    "  -Z                 the adapter's own time stamp (switches it on)\n"
    "  -a                 the data as ASCII too\n"
    "  -c                 a colour for each device\n"
    "  -x                 extra details: the direction and the kind of frame\n"
    "  -e                 the adapter's error states (bus error, error\n"
    "                     passive, ...) as they change\n"
    "  -d                 tell of frames lost to a full receive ring\n"
    "  -s LEVEL           silent mode: 0 off (default), 1 a turning bar,\n"
    "                     2 nothing on standard output (default with -l, -f)\n"
    "  -l                 log to tavro-dump-YYYY-MM-DD_HHMMSS.log\n"
    "  -f FILE            log to FILE (- for standard output)\n"
    "  -L                 the log layout on standard output\n"
    "                     (\"(1700000000.123456) ttyUSB0 123#1122\")\n"
    "  -w FILE            write every frame to FILE as a capture file that\n"
    "                     Wireshark and tshark open: pcapng, or classic pcap\n"
    "                     for a name ending in .pcap; - for standard output\n"
    "                     (tavro-dump -w - DEVICE | wireshark -k -i -)\n"
    "  -n COUNT           end after COUNT frames\n"
    "  -T MSECS           end after MSECS without any frame\n"
    "  --speed CODE       bit rate, the adapter's S command, 0-8 (10k 20k 50k\n"
    "                     100k 125k 250k 500k 800k 1M)\n"
    "  --btr BTR0BTR1     bit-timing registers, four hex digits (031C); -b\n"
    "  --code-mask CODE:MASK  acceptance code and mask, 8 hex digits each\n"
    "  --listen-only      listen-only mode\n"
    "  -v, --trace        the library's trace on standard error\n"
    "  -h, --help         this text\n"
    "  --version          the version\n"
    "\n" TOOLS_DEVICE_HELP
    "FILTER: <id>:<mask> passes a frame when received id & mask == id & mask;\n"
    "<id>~<mask> when it differs; j makes all filters have to pass, not one.\n"
    "An eight-digit id is for extended frames; bit 31 of the mask checks the\n"
    "kind (extended), bit 30 remote frames.  Plain filters go to the adapter\n"
    "too; its filter list is emptied again at the end.\n"
    "Example: tavro-dump /dev/ttyUSB0:,123:7FF,400:700 127.0.0.1:10001\n";

int Usage(const char *problem = nullptr) {
    return tools::UsageError(kProgram, kUsage, problem);
}
int Usage(const std::string &problem) { return Usage(problem.c_str()); }

// The length is checked apart from the value, so a dropped leading zero is caught: with four
// digits "031C" is accepted and "31C" is not.
bool HexExact(const char *text, size_t digits, unsigned long *out) {
    if (std::strlen(text) != digits) return false;
    return tools::ParseNumber(text, 16, 0xFFFFFFFFul, out);
}

// *out is written only when both halves are valid. The main function also calls this on its
// operands, to recognise a CODE:MASK pair standing where a device should be.
bool ParseCodeMask(const char *text, CodeMask *out) {
    const char *colon = std::strchr(text, ':');
    unsigned long code = 0, mask = 0;
    if (colon == nullptr ||
        !HexExact(std::string(text, size_t(colon - text)).c_str(), 8, &code) ||
        !HexExact(colon + 1, 8, &mask))
        return false;
    *out = CodeMask{static_cast<uint32_t>(code), static_cast<uint32_t>(mask)};
    return true;
}

// The adapter's filter list for the frame filters: one entry per plain
// filter and kind it can pass.  Empty (everything passes) when there are
// none or the adapter cannot narrow the traffic down (inverted or joined
// filters); then only this tool filters.
FilterList AdapterFilters(const tools::FilterSet &set) {
    FilterList list{};
    if (set.filters.empty() || set.join) return list;
    for (const tools::Filter &f : set.filters) {
        // One inverted filter empties the whole list, not just its own entry. A frame needs to
        // pass only one filter, so a list without this one would keep back frames that it lets
        // through.
        if (f.invert) return FilterList{};
        // A filter that does not check the kind passes standard and extended frames alike and so
        // needs two entries; one that does check it gets a single entry, for the kind in its id.
        const bool kindChecked = (f.mask & tools::kFilterExtended) != 0;
        for (int extended = 0; extended < 2; ++extended) {
            if (kindChecked &&
                ((f.id & tools::kFilterExtended) != 0) != (extended != 0))
                continue;
            // When the entries run out the list is given up rather than cut short, since a
            // shortened one would block wanted frames.
            if (list.Count == TAVRO_MAX_FILTERS) return FilterList{};
            FilterEntry &e = list.Entries[list.Count++];
            // The upper three bits are cut off, so a check for remote frames does not reach the
            // adapter. It may then pass more than was asked for, and Passes() sorts out the rest.
            e.Id = f.id & 0x1FFFFFFFu;
            e.Mask = f.mask & 0x1FFFFFFFu;
            e.Extended = static_cast<uint8_t>(extended);
        }
    }
    return list;
}

struct Options {
    // One of a, A, d and z, or 0 for no time stamp.
    char timeMode = 0;
    bool adapterTime = false, listenOnly = false;
    bool ascii = false, colour = false, extra = false, errors = false,
         drops = false, logLayout = false, autoLog = false;
    // The main function replaces the -1 before any frame is written: by 2 when there is a log
    // file, otherwise by 0. It must tell "not given" from 0, because an explicit -s 0 keeps the
    // frames on screen beside a log file.
    int silent = -1;  // -1: not given
    bool setSpeed = false, setBtr = false, setCodeMask = false;
    unsigned long speed = 0, limit = 0, idleMs = 0;
    BitTiming btr{};
    CodeMask codeMask{};
    const char *logFile = nullptr;
    const char *captureFile = nullptr;
    bool verbose = false;
};

// One adapter of the dump.
struct Device {
    // The name is what the library opens, with the filters cut off; shortName goes into logs and
    // messages; column is shortName padded to the longest one, so that the lines align.
    std::string name, shortName, column;
    tools::FilterSet filters;
    // 0 means not opened. The cleanup and the summary skip such a device, whose status pointer is
    // still null.
    int32_t handle = 0;
    std::unique_ptr<tools::StatusWatch> status;
    uint32_t shownErrors = 0;  // the error bits -e showed last
    unsigned long frames = 0;
    // Set by Output::write from reception times, so they cover only frames that passed the
    // filters.
    uint64_t firstNs = 0, lastNs = 0;
};

// A received frame with its reception time.
struct Received {
    size_t device;
    CanMessage msg;
    uint64_t ns;
};

// Where the frames go: the dump layout or the log layout on standard
// output, and the log file.  Every received frame that passes its filters
// comes through write(), in the order of reception.
class Output {
public:
    // Keeps references and pointers and owns none of them. The device vector must not grow or move
    // while this object lives, since Print works out a device's index from its address. The log
    // may be null, but capture must point to a writer, open or not.
    Output(const Options &o, std::vector<Device> &devices, FILE *log,
           tools::CaptureWriter *capture)
        : o_(o), devices_(devices), log_(log), capture_(capture) {}

    // The counts, the log and the capture come before the tests for silent mode, so a silent dump
    // still records and counts each frame it is given.
    void write(const Received &r) {
        Device &d = devices_[r.device];
        if (d.frames++ == 0) d.firstNs = r.ns;
        d.lastNs = r.ns;
        const int64_t usec = int64_t(r.ns / 1000);
        if (log_ != nullptr) LogTo(log_, d, r.msg, usec);
        if (capture_->isOpen()) capture_->add(r.msg, r.ns);
        if (o_.silent == 1) {
            static const char bar[] = "|/-\\";
            // The backspace puts the cursor back on the bar, so the next character overwrites it.
            // With no newline the bar shows only when main flushes standard output.
            std::printf("%c\b", bar[spinner_++ % 4]);
            return;
        }
        if (o_.silent == 2) return;
        if (o_.logLayout) {
            LogTo(stdout, d, r.msg, usec);
            return;
        }
        // Stays set after the first extended frame, so later standard frames are laid out to match
        // the wider identifiers.
        if (r.msg.Flags & FLAG_EXTENDED) indent_ = true;
        std::string column = d.column;
        if (o_.extra)
            column += (r.msg.Flags & FLAG_EXTENDED) ? "  RX ext" : "  RX std";
        std::string line =
            Stamp(usec) +
            tools::FrameText(column.c_str(), r.msg, o_.adapterTime, indent_);
        if (o_.ascii && !(r.msg.Flags & FLAG_REMOTE)) {
            // Three blanks stand in for each missing data byte, so the ASCII column starts at the
            // same place: a frame of 2 bytes gets 18. The min keeps the subtraction from wrapping
            // round should Size exceed 8.
            line.append(size_t(3 * (8 - std::min<unsigned>(r.msg.Size, 8))),
                        ' ');
            line += "   '";
            for (unsigned i = 0; i < r.msg.Size && i < 8; ++i) {
                const auto c = r.msg.Data[i];
                // Unprintable bytes become dots, which keeps control characters from the bus off
                // the terminal.
                line += std::isprint(c) ? char(c) : '.';
            }
            line += '\'';
        }
        Print(d, line);
    }

    // An error state the adapter reports (-e), as a line of its own.
    void status(const Device &d, uint32_t errors) {
        // A status line is not in the log layout and would spoil output meant to be replayed, so
        // it is left out there as well as in the silent modes.
        if (o_.silent > 0 || o_.logLayout) return;
        const std::string words = tools::StatusWords(errors);
        Print(d, Stamp(NowUsec()) + "  " + d.column + "  status " +
                     (words.empty() ? "no errors" : words));
    }

    static int64_t NowUsec() {
        return int64_t(tools::NowNs(CLOCK_REALTIME) / 1000u);
    }

private:
    static void LogTo(FILE *f, const Device &d, const CanMessage &m,
                      int64_t usec) {
        // The time is split into seconds and the rest in microseconds: 1700000000123456 becomes
        // 1700000000 and 123456.
        std::fprintf(f, "%s\n",
                     tools::LogLine(usec / 1000000, usec % 1000000,
                                    d.shortName.c_str(), m)
                         .c_str());
    }

    void Print(const Device &d, const std::string &line) {
        if (!o_.colour) {
            std::printf("%s\n", line.c_str());
            return;
        }
        // Six colours, codes 31 to 36, by position in the device list; the seventh device gets the
        // first colour again.
        const int colour = 31 + int(&d - devices_.data()) % 6;
        std::printf("\033[%dm%s\033[0m\n", colour, line.c_str());
    }

    // Turns a time into the prefix that -t asks for, or into nothing. It changes state: the first
    // call fixes the zero point for z and the starting point for d, so in both modes the first
    // line shows 0. Call it once per printed line, or the next delta comes out wrong.
    std::string Stamp(int64_t usec) {
        if (o_.timeMode == 0) return {};
        if (firstUsec_ < 0) firstUsec_ = previousUsec_ = usec;
        char buf[64];
        if (o_.timeMode == 'A') {
            const time_t sec = time_t(usec / 1000000);
            tm local{};
            localtime_r(&sec, &local);
            char date[32];
            std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
            std::snprintf(buf, sizeof buf, " (%s.%06lld)", date,
                          static_cast<long long>(usec % 1000000));
            return buf;
        }
        const int64_t t = o_.timeMode == 'a'   ? usec
                          : o_.timeMode == 'z' ? usec - firstUsec_
                                               : usec - previousUsec_;
        // Status lines come through here too, so a delta is measured from the line printed before,
        // whether that was a frame or a status.
        previousUsec_ = usec;
        std::snprintf(
            buf, sizeof buf,
            o_.timeMode == 'a' ? " (%010lld.%06lld)" : " (%03lld.%06lld)",
            static_cast<long long>(t / 1000000),
            static_cast<long long>(t % 1000000));
        return buf;
    }

    const Options &o_;
    std::vector<Device> &devices_;
    FILE *log_;
    tools::CaptureWriter *capture_;
    bool indent_ = false;
    unsigned spinner_ = 0;
    int64_t firstUsec_ = -1, previousUsec_ = -1;
};

std::string AutoLogName() {
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char buf[64];
    std::strftime(buf, sizeof buf, "tavro-dump-%Y-%m-%d_%H%M%S.log", &local);
    return buf;
}

// Sets the adapter up as the options ask; 0, or 1 once a failure has been
// reported.
int Configure(const Options &o, Device &d) {
    int rc = 0;
    // Does nothing once a request has failed, so the later settings are not tried and only the
    // first failure is reported.
    auto request = [&](const char *what, uint32_t req, uintptr_t arg) {
        if (rc == 0 && !tools::Request(d.handle, kProgram, what, req, arg))
            rc = 1;
    };
    if (o.setSpeed) request("set bit rate", REQ_SET_SPEED, o.speed);
    if (o.setBtr)
        request("set bit timing", REQ_SET_BTR,
                reinterpret_cast<uintptr_t>(&o.btr));
    if (o.setCodeMask)
        request("set acceptance code and mask", REQ_SET_CODE_MASK,
                reinterpret_cast<uintptr_t>(&o.codeMask));
    // Always: a list an earlier session left would narrow this one.
    const FilterList list = AdapterFilters(d.filters);
    request("set filters", REQ_SET_FILTERS, reinterpret_cast<uintptr_t>(&list));
    if (o.adapterTime) request("switch time stamps on", REQ_SET_TIMESTAMP, 1);
    return rc;
}

// Takes every frame there is from every device, in the order of reception.
int Collect(std::vector<Device> &devices, std::vector<Received> *out) {
    constexpr uint32_t kBatch = 64;
    CanMessage rx[kBatch];
    uint64_t ns[kBatch];
    for (size_t i = 0; i < devices.size(); ++i) {
        // A full batch means there may be more: 130 waiting frames are taken as 64, 64 and 2, and
        // exactly 64 need a second, empty read. ERR_NO_ELEMENT counts as an empty ring, not as a
        // failure.
        for (uint32_t got = kBatch; got == kBatch;) {
            got = 0;
            const int32_t r =
                TAVRO_ReadTimed(devices[i].handle, rx, ns, kBatch, &got);
            // Frames already taken stay in *out when a read fails, and main still hands them on
            // before its loop ends.
            if (r != ERR_OK && r != ERR_NO_ELEMENT) {
                return tools::ReportCallFailed(kProgram,
                                               devices[i].name.c_str(),
                                               *devices[i].status, "read", r);
            }
            for (uint32_t k = 0; k < got; ++k)
                out->push_back(Received{i, rx[k], tools::ReceptionTime(ns[k])});
        }
    }
    // The devices were read one after the other, so their frames must be merged by time. The
    // stable sort keeps the order of arrival for frames with equal times.
    std::stable_sort(
        out->begin(), out->end(),
        [](const Received &a, const Received &b) { return a.ns < b.ns; });
    return 0;
}

// The summary line of one device.
void Summary(const Device &d, bool named, double runSeconds) {
    const double span = double(d.lastNs - d.firstNs) / 1e9;
    // The rate counts the gaps between frames, not the frames: 11 frames with 1 second from first
    // to last give 10.0 per second. A single frame, or a span of zero, gives 0.0 and avoids the
    // division.
    const double rate =
        d.frames > 1 && span > 0 ? double(d.frames - 1) / span : 0.0;
    std::string status = d.status == nullptr || !d.status->known()
                             ? std::string("status unknown")
                             : "status " + tools::StatusText(d.status->all());
    std::fprintf(stderr,
                 "%s: %s%s%lu frames in %.3f s (%.1f frames/s from the first "
                 "to the last), %s\n",
                 kProgram, named ? d.shortName.c_str() : "", named ? ": " : "",
                 d.frames, runSeconds, rate, status.c_str());
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    // The values start above the range of a character, so that they cannot collide with the short
    // option letters in the switch.
    enum { kSpeed = 256, kBtr, kCodeMask, kListenOnly };
    const option longOptions[] = {
        {"speed", required_argument, nullptr, kSpeed},
        {"btr", required_argument, nullptr, kBtr},
        {"code-mask", required_argument, nullptr, kCodeMask},
        {"listen-only", no_argument, nullptr, kListenOnly},
        {"trace", no_argument, nullptr, 'v'},
        TOOLS_LAST_OPTIONS};
    opterr = 0;
    unsigned long value = 0;
    for (int c; (c = getopt_long(argc, argv, ":t:Zacxeds:lf:Lw:n:T:b:vh",
                                 longOptions, nullptr)) != -1;) {
        switch (c) {
        case 't':
            // The length test has to come first: strchr also finds the terminating null, so an
            // empty argument would otherwise be accepted.
            if (std::strlen(optarg) != 1 || !std::strchr("aAdz", optarg[0]))
                return Usage("-t takes a, A, d or z");
            o.timeMode = optarg[0];
            break;
        case 'Z': o.adapterTime = true; break;
        case 'a': o.ascii = true; break;
        case 'c': o.colour = true; break;
        case 'x': o.extra = true; break;
        case 'e': o.errors = true; break;
        case 'd': o.drops = true; break;
        case 's':
            if (!tools::ParseNumber(optarg, 10, 2, &value))
                return Usage(
                    "-s takes the silent level 0, 1 or 2 (the bit rate is "
                    "--speed CODE)");
            o.silent = int(value);
            break;
        case 'l': o.autoLog = true; break;
        case 'f': o.logFile = optarg; break;
        case 'w': o.captureFile = optarg; break;
        case 'L': o.logLayout = true; break;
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
        case kSpeed:
            if (!tools::ParseNumber(optarg, 10, 8, &o.speed))
                return Usage("--speed takes a bit rate code 0-8");
            o.setSpeed = true;
            break;
        case 'b':
        case kBtr:
            if (!HexExact(optarg, 4, &value))
                return Usage("--btr takes BTR0 and BTR1 as four hex digits");
            // BTR0 is the high byte: 031C gives BTR0 03 and BTR1 1C.
            o.btr = BitTiming{static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value)};
            o.setBtr = true;
            break;
        case kCodeMask:
            if (!ParseCodeMask(optarg, &o.codeMask))
                return Usage(
                    "--code-mask takes CODE:MASK, eight hex digits each");
            o.setCodeMask = true;
            break;
        case kListenOnly: o.listenOnly = true; break;
        case 'v': o.verbose = true; break;
        case 'h': std::fputs(kUsage, stdout); return 0;
        case tools::kVersionOption: return tools::PrintVersion(kProgram);
        default: return Usage(tools::OptionProblem(c, argv));
        }
    }
    if (optind == argc) return Usage("no DEVICE given");
    if (o.autoLog && o.logFile != nullptr)
        return Usage("-l and -f name two log files");

    // DEVICE[,FILTER]...: each device name ends at its first comma.
    std::vector<Device> devices;
    for (int i = optind; i < argc; ++i) {
        Device d;
        d.name = argv[i];
        CodeMask unused{};
        // Since -L takes no argument, a "-" written after it ends up here as an operand.
        if (d.name == "-")
            return Usage(
                "-L takes no file now: -f FILE logs to a file, -L "
                "prints the log layout");
        if (ParseCodeMask(argv[i], &unused))
            return Usage(
                "-a shows ASCII now: the acceptance code and mask "
                "are --code-mask CODE:MASK");
        // The filters are parsed before the name is cut at the comma, because the cut drops their
        // text.
        if (const size_t comma = d.name.find(','); comma != std::string::npos) {
            if (!tools::ParseFilters(d.name.c_str() + comma + 1, &d.filters))
                return Usage(
                    "a filter is <id>:<mask>, <id>~<mask> or j, in hex: " +
                    d.name.substr(comma + 1));
            d.name.resize(comma);
        }
        if (d.name.empty()) return Usage("an empty DEVICE name");
        d.shortName = tools::ShortName(d.name.c_str());
        devices.push_back(std::move(d));
    }
    // The padding takes a second pass, as the longest name is known only once all operands are
    // read.
    size_t width = 0;
    for (const Device &d : devices) width = std::max(width, d.shortName.size());
    for (Device &d : devices) {
        d.column = d.shortName;
        d.column.resize(width, ' ');
    }

    std::string autoName;
    if (o.autoLog) autoName = AutoLogName();
    const char *logName = o.autoLog ? autoName.c_str() : o.logFile;
    if (o.silent < 0) o.silent = logName != nullptr ? 2 : 0;

    tools::StopSignals stop;
    if (o.verbose) tools::EnableTrace();
    FILE *log = nullptr;
    if (logName != nullptr && std::strcmp(logName, "-") == 0) {
        log = stdout;
        // Overrides even an explicit -s, since the dump layout would otherwise mix with the log on
        // the same stream.
        o.silent = 2;
    } else if (logName != nullptr) {
        // "w" empties an existing file; "e" keeps the descriptor from being inherited across an
        // exec.
        log = std::fopen(logName, "we");
        if (log == nullptr) {
            std::fprintf(stderr, "%s: cannot write %s: %s\n", kProgram, logName,
                         std::strerror(errno));
            return 1;
        }
        if (o.autoLog)
            std::fprintf(stderr, "%s: logging to '%s'\n", kProgram, logName);
    }
    // -w: one capture of every device's frames, the interface named after
    // the devices (ttyUSB0 or ttyUSB0,ttyUSB1).
    tools::CaptureWriter capture;
    if (o.captureFile != nullptr) {
        const bool toStdout = std::strcmp(o.captureFile, "-") == 0;
        // Two formats on one stream would make the capture unreadable, so the pair is refused
        // before anything is written to it.
        if (toStdout && (log == stdout || o.logLayout))
            return Usage("-w - and the log on standard output both want it");
        if (toStdout) o.silent = 2;
        std::string names, error;
        for (const Device &d : devices)
            names += (names.empty() ? "" : ",") + d.shortName;
        if (!capture.open(o.captureFile, tools::CaptureFormatFor(o.captureFile),
                          names, kProgram, &error)) {
            std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
            return 1;
        }
    }
    // All devices share this one event, so a wake does not tell which of them has frames; Collect
    // therefore asks each one.
    const int ev = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ev < 0) {
        std::perror(kProgram);
        return 1;
    }

    int rc = 0;
    for (Device &d : devices) {
        d.handle = tools::OpenOrStop(
            kProgram, d.name.c_str(),
            o.listenOnly ? MODE_LISTEN_ONLY : MODE_NORMAL, stop);
        // Leaves the loop but not the function: devices opened earlier still have to be closed
        // below.
        if (d.handle == 0) {
            rc = 1;
            break;
        }
        d.status = std::make_unique<tools::StatusWatch>(d.handle);
        rc = Configure(o, d);
        if (rc != 0) break;
        TAVRO_SetRcvEvent(d.handle, static_cast<intptr_t>(ev));
        d.status->poll(true);
        // The starting point for -e: the state found here is shown once below, and after that only
        // changes are.
        d.shownErrors = d.status->last() & tools::kBusErrorBits;
    }

    Output out(o, devices, log, &capture);
    // -e: the error state each adapter is in at the start.
    for (Device &d : devices)
        if (rc == 0 && o.errors && d.shownErrors != 0)
            out.status(d, d.shownErrors);
    const int64_t started = tools::NowMs();
    // Starting from the beginning of the run lets -T end a dump that never sees a frame.
    int64_t lastFrame = started;
    unsigned long printed = 0;
    std::vector<Received> batch;
    while (rc == 0 && (o.limit == 0 || printed < o.limit)) {
        // The wait lasts until the earliest of the next status check of a device and the end of
        // the -T time, so neither is held up by a silent bus.
        int timeout = tools::kStatusPollMs;
        for (const Device &d : devices)
            timeout = std::min(timeout, d.status->dueInMs());
        if (o.idleMs != 0) {
            const int64_t left = lastFrame + int64_t(o.idleMs) - tools::NowMs();
            if (left <= 0) break;
            timeout = std::min(timeout, int(left));
        }
        pollfd fds[2] = {{ev, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
        const int n = poll(fds, 2, timeout);
        // An interrupted wait starts over, with the time left worked out afresh.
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
        // The status of each device about every kStatusPollMs: a lost link,
        // error states (-e) and lost frames (-d).
        for (Device &d : devices) {
            // After a lost link the remaining devices are passed over, so one loss is reported and
            // ends the dump.
            if (rc != 0 || !d.status->poll()) continue;
            if (d.status->lost()) {
                rc = tools::ReportLinkLost(kProgram, d.name.c_str());
                break;
            }
            const uint32_t errors = d.status->last() & tools::kBusErrorBits;
            if (o.errors && errors != d.shownErrors) out.status(d, errors);
            // Updated without -e too; only the printing depends on the option.
            d.shownErrors = errors;
            if (o.drops && (d.status->last() & STATUS_OVERRUN))
                std::fprintf(stderr,
                             "%s: %s: frames were lost, the receive ring "
                             "was full\n",
                             kProgram, d.shortName.c_str());
        }
        if (rc != 0 || fds[0].revents == 0) continue;
        uint64_t events = 0;
        // The counter is cleared before the rings are read. A frame that arrives during Collect
        // then signals again and wakes the next poll; cleared afterwards, that signal would be
        // lost. EAGAIN only means that the counter was already zero.
        if (read(ev, &events, sizeof events) < 0 && errno != EAGAIN) {
            std::perror("tavro-dump: eventfd");
            rc = 1;
            break;
        }
        // The event may run ahead of or behind the ring: take what is there.
        batch.clear();
        rc = Collect(devices, &batch);
        // Set before filtering, so frames that the filters hold back also keep -T from running
        // out.
        if (!batch.empty()) lastFrame = tools::NowMs();
        for (const Received &r : batch) {
            // Only frames that passed count towards -n. The rest of the batch is dropped once the
            // limit is reached.
            if (o.limit != 0 && printed >= o.limit) break;
            if (!tools::Passes(devices[r.device].filters, r.msg)) continue;
            ++printed;
            out.write(r);
        }
        // Flushed once per batch, so that a pipe or file gets the frames promptly without a write
        // for each line.
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            // A reader that went away ends the dump as a signal would.
            if (errno != EPIPE) {
                std::perror("tavro-dump: standard output");
                rc = 1;
            }
            break;
        }
        if (log != nullptr) std::fflush(log);
        // A capture's reader that went away ends the dump, as above.
        if (capture.isOpen() && !capture.flush()) break;
    }

    const double seconds = double(tools::NowMs() - started) / 1e3;
    for (Device &d : devices) {
        if (d.handle == 0) continue;
        // One last look at the status for the summary, which is printed when the handle is already
        // closed. A lost link keeps the status it had.
        if (!d.status->lost()) d.status->poll(true);
        // Each device is detached from the event before ev is closed after this loop, so the
        // library cannot signal a closed descriptor.
        TAVRO_SetRcvEvent(d.handle, 0);
        if (!d.status->lost()) {
            // What this session set is not left for the next one; an empty
            // list set at the start is left as it is (each request costs a
            // reconnection over TCP).
            if (o.adapterTime) TAVRO_Ioctl(d.handle, REQ_SET_TIMESTAMP, 0);
            // The list is worked out again from the same filters, which gives the same answer as
            // in Configure, so no flag has to be kept.
            if (AdapterFilters(d.filters).Count != 0)
                tools::SetFilterList(d.handle, nullptr);
        }
        const int32_t r = TAVRO_Close(d.handle);
        if (r != ERR_OK && rc == 0)
            rc = tools::ReportError(kProgram, "close", r);
    }
    close(ev);
    // The close comes before the test of rc, so the file is closed after an earlier failure as
    // well and only the message is left out. It also brings out write errors that the buffer had
    // held back. Standard output is not closed here.
    if (log != nullptr && log != stdout && std::fclose(log) != 0 && rc == 0) {
        std::fprintf(stderr, "%s: writing %s: %s\n", kProgram, logName,
                     std::strerror(errno));
        rc = 1;
    }
    // As above, the close runs whatever rc is. EPIPE is no failure here, because a capture's
    // reader may leave at any time.
    if (capture.isOpen() && !capture.close() && capture.error() != EPIPE &&
        rc == 0) {
        std::fprintf(stderr, "%s: writing %s: %s\n", kProgram, o.captureFile,
                     std::strerror(capture.error()));
        rc = 1;
    }
    // Devices that were never opened get no line, and the name is shown only when there are
    // several to tell apart.
    for (const Device &d : devices)
        if (d.handle != 0) Summary(d, devices.size() > 1, seconds);
    return rc;
}
