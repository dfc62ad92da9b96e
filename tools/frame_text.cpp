/*
 * Turns CAN frames into text and back, in the frame, dump, adapter and log layouts, and reads and
 * applies filter lists. The parsers walk a NUL-terminated string with a pointer that HexRun and
 * Digits advance, so the caller then tests the separator where the run stopped. Log lines go
 * through SplitLogLine, and their frame field through ParseFrame; ClassifyLogLine tries the CAN FD
 * and error shapes once that has failed. In the other direction LogLine builds on FrameSyntax, and
 * PrintFrame on FrameText. No state is kept between calls.
 */
#include "frame_text.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace tools {
namespace {

constexpr uint32_t kMaxStandard = 0x7FF;
constexpr uint32_t kMaxExtended = 0x1FFFFFFF;

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads hex digits up to the first non-hex character; how many there were
// (more than 8 are refused as -1).
int HexRun(const char *&p, uint32_t *value) {
    *value = 0;
    int digits = 0;
    for (int d; (d = HexDigit(*p)) >= 0; ++p, ++digits) {
        // Eight digits fill the 32 bits, so a ninth would shift the first one out. p stays on that
        // ninth digit, which a caller's separator test then refuses as well.
        if (digits == 8) return -1;
        *value = *value << 4 | static_cast<uint32_t>(d);
    }
    return digits;
}

// Needs a cleared *m, because data bytes are appended at m->Size. A failure can leave the id,
// flags and some bytes set; ParseFrame wipes them.
bool Parse(const char *p, CanMessage *m) {
    uint32_t id = 0;
    const int digits = HexRun(p, &id);
    if (*p != '#') return false;
    // The number of digits picks the kind, not the value: "00000123#" is an extended frame with id
    // 123, "123#" a standard one, and "1234#" is refused.
    if (digits == 3 && id <= kMaxStandard) {
        m->Flags = FLAG_STANDARD;
    } else if (digits == 8 && id <= kMaxExtended) {
        m->Flags = FLAG_EXTENDED;
    } else {
        return false;
    }
    m->Id = id;
    ++p;
    if (*p == 'R') {
        m->Flags |= FLAG_REMOTE;
        ++p;
        // A digit above 8 is not consumed, so "123#R9" fails the end-of-text test below. Without a
        // digit the length stays 0.
        if (*p >= '0' && *p <= '8') m->Size = static_cast<uint8_t>(*p++ - '0');
        return *p == '\0';
    }
    // One optional dot before each byte, and after the last.
    for (;;) {
        if (*p == '.') ++p;
        if (*p == '\0') return true;
        const int hi = HexDigit(p[0]);
        // p[1] is read only after p[0] proved to be a digit, which keeps the read inside the
        // string. An odd digit at the end, as in "123#1", meets the NUL here and is refused.
        const int lo = hi < 0 ? -1 : HexDigit(p[1]);
        if (lo < 0 || m->Size == 8) return false;
        m->Data[m->Size++] = static_cast<uint8_t>(hi << 4 | lo);
        p += 2;
    }
}

bool Extended(const CanMessage &m) { return (m.Flags & FLAG_EXTENDED) != 0; }
bool Remote(const CanMessage &m) { return (m.Flags & FLAG_REMOTE) != 0; }

bool Digits(const char *&p, uint64_t *value, int *count) {
    *value = 0;
    *count = 0;
    for (; *p >= '0' && *p <= '9'; ++p, ++*count) {
        // At most 18 digits keep the value below 10^18, so it cannot overflow.
        if (*count == 18) return false;
        *value = *value * 10 + static_cast<uint64_t>(*p - '0');
    }
    return *count > 0;
}

bool ParseFilter(const char *text, size_t len, FilterSet *out) {
    // The copy ends in a NUL where the list had its comma, which is where HexRun and the end test
    // have to stop.
    const std::string f(text, len);
    if (f == "j" || f == "J") {
        out->join = true;
        return true;
    }
    const char *p = f.c_str();
    Filter filter;
    const int digits = HexRun(p, &filter.id);
    if (digits <= 0 || (*p != ':' && *p != '~')) return false;
    filter.invert = *p == '~';
    ++p;
    const int maskDigits = HexRun(p, &filter.mask);
    if (maskDigits <= 0 || *p != '\0') return false;
    // The bit takes part only where the mask has it too. With mask 1FFFFFFF a standard frame 123
    // also matches the id 00000123; with mask 9FFFFFFF it does not.
    if (digits == 8) filter.id |= kFilterExtended;
    out->filters.push_back(filter);
    return true;
}

}  // namespace

bool ParseFrame(const char *text, CanMessage *m) {
    *m = CanMessage{};
    if (Parse(text, m)) return true;
    *m = CanMessage{};
    return false;
}

std::string FrameText(const char *dev, const CanMessage &m, bool withTimestamp,
                      bool indentStandard) {
    char buf[48];
    if (Extended(m))
        std::snprintf(buf, sizeof buf, "  %08X   [%u] ", m.Id,
                      unsigned{m.Size});
    else
        std::snprintf(buf, sizeof buf, "  %s%03X   [%u] ",
                      indentStandard ? "     " : "", m.Id, unsigned{m.Size});
    std::string s = std::string("  ") + dev + buf;
    if (Remote(m)) {
        s += " remote request";
    } else {
        // Size can exceed the eight bytes of data, so the loop has its own bound; the number in
        // brackets still shows Size as it is.
        for (unsigned i = 0; i < m.Size && i < 8; ++i) {
            std::snprintf(buf, sizeof buf, " %02X", unsigned{m.Data[i]});
            s += buf;
        }
    }
    if (withTimestamp && (m.Flags & FLAG_TIMESTAMP)) {
        std::snprintf(buf, sizeof buf, "   (ts %u)", unsigned{m.Timestamp});
        s += buf;
    }
    return s;
}

void PrintFrame(const char *dev, const CanMessage &m, bool withTimestamp) {
    std::printf("%s\n", FrameText(dev, m, withTimestamp).c_str());
}

std::string FrameSyntax(const CanMessage &m) {
    char buf[32];
    std::snprintf(buf, sizeof buf, Extended(m) ? "%08X#" : "%03X#", m.Id);
    std::string s = buf;
    if (Remote(m)) {
        s += 'R';
        // A length of 0 is left out, since "123#R" reads back as length 0.
        if (m.Size > 0 && m.Size <= 8) s += static_cast<char>('0' + m.Size);
        return s;
    }
    for (unsigned i = 0; i < m.Size && i < 8; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", unsigned{m.Data[i]});
        s += buf;
    }
    return s;
}

std::string AdapterLine(const CanMessage &m) {
    // These limits keep the id within its three or eight digits and the length within one. The
    // longest line is then 1 + 8 + 1 + 16 = 26 characters, which fits buf.
    if (m.Size > 8 || m.Id > (Extended(m) ? kMaxExtended : kMaxStandard))
        return {};
    char buf[40];
    const char kind =
        Extended(m) ? (Remote(m) ? 'R' : 'T') : (Remote(m) ? 'r' : 't');
    int n =
        std::snprintf(buf, sizeof buf, Extended(m) ? "%c%08X%u" : "%c%03X%u",
                      kind, m.Id, unsigned{m.Size});
    for (unsigned i = 0; !Remote(m) && i < m.Size; ++i)
        n += std::snprintf(buf + n, sizeof buf - size_t(n), "%02X",
                           unsigned{m.Data[i]});
    return std::string(buf, size_t(n));
}

std::string LogLine(int64_t sec, int64_t usec, const char *dev,
                    const CanMessage &m) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "(%010" PRId64 ".%06" PRId64 ") ", sec,
                  usec);
    return buf + std::string(dev) + " " + FrameSyntax(m);
}

namespace {

// "(SEC.FRACTION) DEVICE FRAME ...": the time, the device and the frame
// field; false when the line is not of that shape.
bool SplitLogLine(const std::string &line, int64_t *usec, std::string *device,
                  std::string *frame) {
    const char *p = line.c_str();
    uint64_t sec = 0, fraction = 0;
    int secDigits = 0, fractionDigits = 0;
    // The chain stops at the first mismatch, so p is not read again after it has stepped over the
    // terminating NUL.
    if (*p++ != '(' || !Digits(p, &sec, &secDigits) || *p++ != '.' ||
        !Digits(p, &fraction, &fractionDigits) || *p++ != ')' || *p != ' ')
        return false;
    // Twelve digits of seconds times 1000000 stay below 10^18, which fits the signed 64-bit
    // result.
    if (secDigits > 12 || fractionDigits > 9) return false;
    // Brings the fraction to microseconds: ".5" becomes 500000, and ".123456789" is cut to 123456.
    for (; fractionDigits < 6; ++fractionDigits) fraction *= 10;
    for (; fractionDigits > 6; --fractionDigits) fraction /= 10;
    while (*p == ' ') ++p;
    const char *dev = p;
    while (*p != ' ' && *p != '\0') ++p;
    // A device must be followed by a blank, but the frame field may still come out empty;
    // ParseFrame then refuses it for want of a '#'.
    if (p == dev || *p != ' ') return false;
    *device = std::string(dev, size_t(p - dev));
    while (*p == ' ') ++p;
    const char *start = p;
    while (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\0') ++p;
    *frame = std::string(start, size_t(p - start));
    *usec = int64_t(sec) * 1000000 + int64_t(fraction);
    return true;
}

// A CAN FD frame in the log syntax: ID##FLAGS{data}, the flags one hex
// digit, then up to 64 data bytes.
bool FdFrame(const std::string &frame) {
    const char *p = frame.c_str();
    uint32_t id = 0;
    const int digits = HexRun(p, &id);
    if ((digits != 3 && digits != 8) || p[0] != '#' || p[1] != '#' ||
        HexDigit(p[2]) < 0)
        return false;
    const size_t data = std::strlen(p + 3);
    p += 3;
    for (; *p != '\0'; ++p)
        if (HexDigit(*p) < 0 && *p != '.') return false;
    // Room for 64 bytes of two digits, each with one dot. Only the characters and the total length
    // are checked, not how digits and dots alternate.
    return data <= 2 * 64 + 64;
}

// An error frame: an eight-digit id with the error flag (bit 29) set.
bool ErrorFrame(const std::string &frame) {
    const char *p = frame.c_str();
    uint32_t id = 0;
    // Bits 30 and 31 must be clear, so 20000004 counts as an error frame and A0000004 does not.
    // What follows the '#' is not examined.
    return HexRun(p, &id) == 8 && *p == '#' && (id & 0x20000000u) != 0 &&
           (id & 0xC0000000u) == 0;
}

}  // namespace

bool ParseLogLine(const std::string &line, LogRecord *out) {
    int64_t usec = 0;
    std::string device, frame;
    CanMessage m;
    if (!SplitLogLine(line, &usec, &device, &frame) ||
        !ParseFrame(frame.c_str(), &m))
        return false;
    // *out is written only once both the line and its frame have parsed, so a failure leaves the
    // caller's record as it was.
    out->usec = usec;
    out->device = std::move(device);
    out->msg = m;
    return true;
}

LogLineKind ClassifyLogLine(const std::string &line, LogRecord *out) {
    if (ParseLogLine(line, out)) return LogLineKind::kFrame;
    int64_t usec = 0;
    std::string device, frame;
    if (!SplitLogLine(line, &usec, &device, &frame))
        return LogLineKind::kNotLog;
    if (FdFrame(frame)) return LogLineKind::kFdFrame;
    if (ErrorFrame(frame)) return LogLineKind::kErrorFrame;
    return LogLineKind::kNotLog;
}

bool ParseFilters(const char *text, FilterSet *out) {
    *out = FilterSet{};
    for (const char *p = text;;) {
        const char *comma = std::strchr(p, ',');
        const size_t len = comma ? size_t(comma - p) : std::strlen(p);
        // An empty piece has no digits and fails, so an empty text or a trailing comma refuses the
        // whole list.
        if (!ParseFilter(p, len, out)) {
            *out = FilterSet{};
            return false;
        }
        if (!comma) return true;
        p = comma + 1;
    }
}

bool Passes(const FilterSet &set, const CanMessage &m) {
    // A set made of "j" alone has no filters either, and so passes every frame.
    if (set.filters.empty()) return true;
    const uint32_t id = m.Id | (Extended(m) ? kFilterExtended : 0) |
                        (Remote(m) ? kFilterRemote : 0);
    for (const Filter &f : set.filters) {
        const bool match = ((id & f.mask) == (f.id & f.mask)) != f.invert;
        if (match && !set.join) return true;
        if (!match && set.join) return false;
    }
    // Reaching the end means that no filter decided early: with join all of them matched, without
    // it none did.
    return set.join;
}

}  // namespace tools
