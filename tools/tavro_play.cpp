// tavro-play - replays a log in the log layout through an adapter, with the
// log's own timing.
#include <getopt.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "capture.h"
#include "frame_text.h"
#include "tavro_api.h"
#include "tool_common.h"

namespace {

constexpr char kProgram[] = "tavro-play";
constexpr char kUsage[] =
    "Usage: tavro-play [options] FILE DEVICE\n"
    "\n"
    "Sends the frames of FILE (- for standard input), a log in the layout\n"
    "that tavro-dump -L writes (\"(1700000000.123456) ttyUSB0 123#1122\"),\n"
    "through the adapter DEVICE, spaced as their time stamps are.  A pcap\n"
    "or pcapng capture of CAN frames (link type 227, as tavro-dump -w\n"
    "writes) is replayed the same way.  Every\n"
    "frame goes to DEVICE, whatever interface the log names.\n"
    "\n"
    "Options:\n"
    "  -x, -t      ignore the time stamps: send as fast as possible\n"
    "  -l COUNT    play the log COUNT times (default 1)\n"
    "  -v          the library's trace on standard error\n"
    "  -h, --help  this text\n"
    "\n" TOOLS_DEVICE_HELP;

int Usage(const char *problem = nullptr) {
    return tools::UsageError(kProgram, kUsage, problem);
}

int64_t NowUsec() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Reads the whole log first, so that a bad line is reported before the
// device is opened.  Blank lines and lines starting with '#' are skipped.
bool ReadLog(std::istream &file, const char *name,
             std::vector<tools::LogRecord> *out) {
    // A capture file is told from a log by its magic number.
    const std::string data(std::istreambuf_iterator<char>(file), {});
    if (tools::LooksLikeCapture(data)) {
        std::string error;
        if (tools::ReadCapture(data, out, &error)) return true;
        std::fprintf(stderr, "%s: %s: %s\n", kProgram, name, error.c_str());
        return false;
    }
    std::istringstream in(data);
    std::string line;
    for (unsigned long number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos ||
            line[0] == '#')
            continue;
        tools::LogRecord rec;
        if (!tools::ParseLogLine(line, &rec)) {
            std::fprintf(stderr, "%s: %s:%lu: not a log line: %s\n", kProgram,
                         name, number, line.c_str());
            return false;
        }
        out->push_back(rec);
    }
    if (file.bad()) {
        std::fprintf(stderr, "%s: reading %s failed\n", kProgram, name);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    bool fast = false, verbose = false;
    unsigned long loops = 1;
    const option longOptions[] = {{"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, ":xtl:vh", longOptions,
                                 nullptr)) != -1;) {
        switch (c) {
        case 'x':
        case 't': fast = true; break;
        case 'l':
            if (!tools::ParseNumber(optarg, 10, 1000000, &loops) || loops == 0)
                return Usage("-l takes a count of 1 or more");
            break;
        case 'v': verbose = true; break;
        case 'h': std::fputs(kUsage, stdout); return 0;
        case ':': return Usage("an option lacks its value");
        default: return Usage("unknown option");
        }
    }
    if (argc - optind != 2) return Usage("FILE and DEVICE are needed");
    const char *file = argv[optind];
    const char *device = argv[optind + 1];

    std::vector<tools::LogRecord> records;
    if (std::strcmp(file, "-") == 0) {
        if (!ReadLog(std::cin, "standard input", &records)) return 1;
    } else {
        std::ifstream in(file);
        if (!in) {
            std::fprintf(stderr, "%s: cannot read %s: %s\n", kProgram, file,
                         std::strerror(errno));
            return 1;
        }
        if (!ReadLog(in, file, &records)) return 1;
    }

    tools::StopSignals stop;
    if (verbose) tools::EnableTrace();
    const int32_t h = tools::OpenDevice(kProgram, device, MODE_NORMAL, stop);
    if (h == 0) return 1;

    int rc = 0;
    unsigned long sent = 0;
    for (unsigned long loop = 0; loop < loops && rc == 0 && !stop.stopped();
         ++loop) {
        const int64_t start = NowUsec();
        for (size_t i = 0; i < records.size() && rc == 0; ++i) {
            if (!fast) {
                // Frames whose time has come go out together, with one flush.
                const int64_t due = start + (records[i].usec - records[0].usec);
                const int64_t wait = due - NowUsec();
                if (wait > 0) {
                    const int32_t f = TAVRO_Flush(h);
                    if (f != ERR_OK)
                        rc = tools::ReportError(kProgram, "flush", f);
                    if (stop.wait(int((wait + 999) / 1000))) break;
                }
            }
            if (stop.wait(0)) break;
            uint32_t n = 0;
            const int32_t r = TAVRO_Write(h, &records[i].msg, 1, &n);
            if (r != ERR_OK) {
                rc = tools::ReportError(kProgram, "write", r);
            } else if (n != 1) {
                std::fprintf(stderr, "%s: write: the frame was not queued\n",
                             kProgram);
                rc = 1;
            }
            sent += n;
        }
    }
    const int32_t f = TAVRO_Flush(h);
    if (f != ERR_OK && rc == 0) rc = tools::ReportError(kProgram, "flush", f);
    const int32_t r = TAVRO_Close(h);
    if (r != ERR_OK && rc == 0) rc = tools::ReportError(kProgram, "close", r);
    std::fprintf(stderr, "%s: %lu frames sent\n", kProgram, sent);
    return rc;
}
