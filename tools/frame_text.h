// Frames as the command-line tools write and read them.
//
// Frame syntax (the arguments of tavro-send, the frames of a log):
//   123#11223344      standard frame: exactly three id digits, at most 7FF
//   1ABCDEF0#AB       extended frame: exactly eight id digits, at most 1FFFFFFF
//   5A1#11.22.33      data bytes may be separated by dots
//   123#R, 123#R3     remote frame, with an optional length 0-8
//   123#              data frame without data
//
// Printed one per line (dump layout), the device's short name first:
//   "  ttyUSB0  123   [2]  11 22", "  ttyUSB0  01ABCDEF   [0]  remote request"
// Logged one per line (log layout):
//   "(1700000000.123456) ttyUSB0 123#1122"
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tavro_api.h"

namespace tools {

// Fills *m from text; false (and *m cleared) when text is not a frame.
bool ParseFrame(const char *text, CanMessage *m);

// The dump line, without its newline.  "   (ts N)" is added when
// withTimestamp is set and the frame carries an adapter timestamp;
// indentStandard lines standard ids up with extended ones.
std::string FrameText(const char *dev, const CanMessage &m, bool withTimestamp,
                      bool indentStandard = false);

// FrameText plus a newline, on standard output.
void PrintFrame(const char *dev, const CanMessage &m, bool withTimestamp);

// The frame in the frame syntax: "123#1122", "1ABCDEF0#", "123#R3".
std::string FrameSyntax(const CanMessage &m);

// The adapter's line for the frame, without its carriage return:
// "t1231AB", "T1ABCDEF00", "r1232"; empty when the frame has none (an id
// out of range for its kind, or more than 8 bytes).
std::string AdapterLine(const CanMessage &m);

// One line of a log, without its newline; usec is 0..999999.
std::string LogLine(int64_t sec, int64_t usec, const char *dev,
                    const CanMessage &m);

struct LogRecord {
    int64_t usec = 0;    // the time stamp, in microseconds
    std::string device;  // the interface column
    CanMessage msg{};
};

// Reads one log line "(SEC.FRACTION) DEVICE FRAME", optionally followed by
// more fields, which are ignored.  False for anything else.
bool ParseLogLine(const std::string &line, LogRecord *out);

// What a line of a log holds: a frame these tools can send (in *out), a
// log line with a frame they cannot (a CAN FD frame "123##1AABB", an error
// frame: an eight-digit id with bit 29 set), or no log line at all.
enum class LogLineKind { kFrame, kFdFrame, kErrorFrame, kNotLog };
LogLineKind ClassifyLogLine(const std::string &line, LogRecord *out);

// Frame filters in the dump's form: "123:7FF", "12345678:1FFFFFFF",
// "123~7FF" (inverted), joined by commas; "j" makes every filter have to
// match (otherwise any one does).  The id and mask compare against the
// frame's id with bit 31 set for an extended frame and bit 30 for a remote
// one; an eight-digit id is an extended filter (bit 31 set in its id).
struct Filter {
    uint32_t id = 0;
    uint32_t mask = 0;
    bool invert = false;
};
struct FilterSet {
    std::vector<Filter> filters;
    bool join = false;
};
constexpr uint32_t kFilterExtended = 0x80000000u;
constexpr uint32_t kFilterRemote = 0x40000000u;

// Parses a comma-separated list of filters (without the device name).
bool ParseFilters(const char *text, FilterSet *out);

// Whether the frame passes; an empty set passes everything.
bool Passes(const FilterSet &set, const CanMessage &m);

}  // namespace tools
