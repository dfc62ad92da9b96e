/*
 * Cuts a byte stream into elements bracketed by '<' and '>', splits element text into words, and
 * converts words and numbers into frames and bit timings. Splitter keeps its state between calls,
 * so an element may arrive in several pieces. Words returns views into the caller's text, which
 * has to outlive them while ParseId and ParseFrame read them. ParseFrame and MapTiming explain a
 * refusal through a constant string in *why. AppendFrame goes the other way, writing a message and
 * its time as one element.
 */
#include "socketcand_protocol.h"

#include <cstring>

namespace socketcand {

// Stops after the first result and moves *data behind what it consumed, so a caller repeats the
// call until kNone to drain its input. The finished text stays in cur_ until the next '<' clears
// it.
Splitter::Result Splitter::next(const char **data, const char *end) {
    const char *p = *data;
    Result r = Result::kNone;
    while (p != end && r == Result::kNone) {
        const char c = *p++;
        if (skipping_) {
            // The rest of an over-long element, up to its end.
            if (c == '>') skipping_ = false;
        } else if (!inside_) {
            if (c == '<') {
                inside_ = true;
                cur_.clear();
            }
        } else if (c == '>') {
            inside_ = false;
            r = Result::kElement;
        } else if (c == '<') {
            // A new element before this one closed: this one is lost.
            cur_.clear();
            // inside_ stays set, because this bracket opens the next element: "<a<b>" gives
            // kUnclosed and then kElement with the text "b".
            r = Result::kUnclosed;
        } else if (cur_.size() + 2 >= kMaxElement) {
            inside_ = false;
            skipping_ = true;
            r = Result::kTooLong;
        } else {
            // The bulk of an element at once, up to its next bracket.
            const char *stop = p;
            // What cur_ can still take, at least 1 after the test above. The + 1 below accounts
            // for c, which is already read but not yet appended.
            const size_t room = kMaxElement - 2 - cur_.size();
            while (stop != end && size_t(stop - p) + 1 < room && *stop != '>' &&
                   *stop != '<')
                ++stop;
            cur_ += c;
            cur_.append(p, stop);
            p = stop;
        }
    }
    *data = p;
    return r;
}

std::vector<std::string_view> Words(std::string_view text) {
    std::vector<std::string_view> w;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' ||
                                   text[i] == '\r' || text[i] == '\n'))
            ++i;
        size_t j = i;
        while (j < text.size() && text[j] != ' ' && text[j] != '\t' &&
               text[j] != '\r' && text[j] != '\n')
            ++j;
        if (j > i) w.push_back(text.substr(i, j - i));
        i = j;
    }
    return w;
}

bool Number(std::string_view text, int base, uint64_t max, uint64_t *out) {
    if (text.empty() || text.size() > 20) return false;
    uint64_t v = 0;
    for (char c : text) {
        unsigned d;
        if (c >= '0' && c <= '9') {
            d = unsigned(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            d = unsigned(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            d = unsigned(c - 'A' + 10);
        } else {
            return false;
        }
        // Testing d against max first keeps max - d from wrapping below zero in the next line.
        if (d >= unsigned(base) || d > max) return false;
        // Tests v * base + d against max without computing it, so nothing overflows. For base 16
        // and max 255, v = 15 with d = 15 passes, since 240 / 16 is 15; v = 16 with d = 0 does
        // not.
        if (v > (max - d) / unsigned(base)) return false;
        v = v * unsigned(base) + d;
    }
    *out = v;
    return true;
}

bool ParseId(std::string_view text, CanMessage *m) {
    uint64_t id = 0;
    if (text.size() > 8 || !Number(text, 16, 0x1FFFFFFF, &id)) return false;
    m->Id = uint32_t(id);
    // Either the length or the value makes an id extended: "00000123" and "800" are, "123" is
    // standard.
    const bool extended = text.size() == 8 || id > 0x7FF;
    m->Flags = extended ? FLAG_EXTENDED : FLAG_STANDARD;
    return true;
}

bool ParseFrame(const std::vector<std::string_view> &w, size_t at,
                CanMessage *m, const char **why) {
    *m = CanMessage{};
    uint64_t dlc = 0, byte = 0;
    // Must come before the count test below, whose unsigned subtraction would wrap with fewer
    // words.
    if (w.size() < at + 2) {
        *why = "frame lacks its id or length";
        return false;
    }
    if (!ParseId(w[at], m)) {
        *why = "bad identifier";
        return false;
    }
    if (!Number(w[at + 1], 10, 8, &dlc)) {
        *why = "data length is not 0 to 8";
        return false;
    }
    if (w.size() - at - 2 != dlc) {
        *why = "data bytes do not match the length";
        return false;
    }
    m->Size = uint8_t(dlc);
    for (size_t i = 0; i < dlc; ++i) {
        if (w[at + 2 + i].size() > 2 ||
            !Number(w[at + 2 + i], 16, 0xFF, &byte)) {
            *why = "bad data byte";
            return false;
        }
        m->Data[i] = uint8_t(byte);
    }
    return true;
}

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

char *PutHex(char *p, uint32_t v, int digits) {
    // Writes the highest digit first; bits above the requested digits are dropped.
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        *p++ = kHex[(v >> shift) & 0xF];
    return p;
}

// Digits arise lowest first in tmp and are copied out in reverse. Zeros fill up to minDigits, so
// 42 with 6 gives "000042".
char *PutDecimal(char *p, uint64_t v, int minDigits) {
    char tmp[24];
    int n = 0;
    do {
        tmp[n++] = char('0' + v % 10);
        v /= 10;
    } while (v != 0 || n < minDigits);
    while (n > 0) *p++ = tmp[--n];
    return p;
}

}  // namespace

void AppendFrame(std::string *out, const CanMessage &m, uint64_t wallNs,
                 bool raw) {
    // The longest element needs 62 characters: 9 for the prefix, 8 for the id, 11 for the seconds,
    // 6 for the fraction, 24 for the data, and 4 separators including the bracket.
    char buf[96];
    char *p = buf;
    std::memcpy(p, " < frame ", 9);
    p += 9;
    p = (m.Flags & FLAG_EXTENDED) ? PutHex(p, m.Id & 0x1FFFFFFF, 8)
                                  : PutHex(p, m.Id & 0x7FF, 3);
    *p++ = ' ';
    p = PutDecimal(p, wallNs / 1000000000u, 1);
    *p++ = '.';
    // The fraction needs its leading zeros: 42 microseconds printed as ".42" would read as 420000.
    p = PutDecimal(p, (wallNs / 1000u) % 1000000u, 6);
    *p++ = ' ';
    const unsigned size = m.Size > 8 ? 8 : m.Size;
    for (unsigned i = 0; i < size; ++i) {
        *p++ = kHex[m.Data[i] >> 4];
        *p++ = kHex[m.Data[i] & 0xF];
        if (!raw) *p++ = ' ';
    }
    // RAW: "... DATA >", an empty DATA leaving two blanks, as clients
    // expect; BCM: every byte already carries its blank.
    if (raw) *p++ = ' ';
    *p++ = '>';
    out->append(buf, size_t(p - buf));
}

bool MapTiming(const uint64_t v[8], Timing *t, const char **why) {
    static constexpr uint64_t kRates[] = {
        10000, 20000, 50000, 100000, 125000, 250000, 500000, 800000, 1000000};
    const uint64_t bitrate = v[0], tq = v[2], prop = v[3], ph1 = v[4],
                   ph2 = v[5], sjw = v[6], brp = v[7];
    *t = Timing{};
    if (prop == 0 && ph1 == 0 && ph2 == 0 && brp == 0) {
        for (unsigned i = 0; i < sizeof kRates / sizeof kRates[0]; ++i) {
            // The position in the table is the code, 6 for 500000, so the order of kRates must not
            // change.
            if (kRates[i] == bitrate) {
                t->byCode = true;
                t->code = i;
                return true;
            }
        }
        *why = "the adapter has no code for this bit rate";
        return false;
    }
    const uint64_t tseg1 = prop + ph1, tseg2 = ph2, s = sjw == 0 ? 1 : sjw;
    // Each range is what its register field holds once 1 is subtracted, so the shifts below cannot
    // spill into a neighbouring field.
    if (tseg1 < 1 || tseg1 > 16 || tseg2 < 1 || tseg2 > 8 || s > 4 || brp < 1 ||
        brp > 64) {
        *why = "the adapter's bit timing registers cannot hold these segments";
        return false;
    }
    // A quantum lasts brp * 125 ns, the period of 8 MHz, half the clock. A tq of 0 skips this
    // test.
    if (tq != 0 && tq != brp * 125) {
        *why = "tq does not match brp at the adapter's 16 MHz clock";
        return false;
    }
    // One bit is a sync quantum plus both segments: brp 1, tseg1 13 and tseg2 2 give 8000000 / 16
    // = 500000. A given bit rate may differ from the result by up to 1 percent.
    const uint64_t rate = 8000000 / (brp * (1 + tseg1 + tseg2));
    if (bitrate != 0 &&
        (rate > bitrate ? rate - bitrate : bitrate - rate) * 100 > bitrate) {
        *why = "the segments do not give this bit rate";
        return false;
    }
    // The fields store each value less 1. The same example with a jump width of 1 gives Btr0 0x00
    // and Btr1 0x1C.
    t->btr.Btr0 = uint8_t(((s - 1) << 6) | (brp - 1));
    t->btr.Btr1 = uint8_t(((tseg2 - 1) << 4) | (tseg1 - 1));
    return true;
}

}  // namespace socketcand
