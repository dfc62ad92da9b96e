// The text of the socketcand protocol as tavro-socketcand speaks it: the
// splitter that cuts a client's byte stream into "< ... >" elements, the
// readers of the elements' fields, the writers of the server's frame
// elements, and the mapping of a client's bit timing onto the adapter.
// Public header only; no state beyond the splitter's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_api.h"

namespace socketcand {

// The longest element a client may send, brackets included.
constexpr size_t kMaxElement = 1024;

// Cuts a byte stream into elements.  Bytes outside elements are dropped; an
// element longer than kMaxElement, or one that a new "<" interrupts, is
// reported as bad and skipped (an over-long one up to its ">").
class Splitter {
public:
    enum class Result { kNone, kElement, kTooLong, kUnclosed };
    // Takes bytes from *data (advancing it) until an element ends or the
    // bytes run out; kElement leaves the element's inside in element().
    Result next(const char **data, const char *end);
    const std::string &element() const { return cur_; }

private:
    std::string cur_;
    bool inside_ = false, skipping_ = false;
};

// The blank-separated words of an element's inside.
std::vector<std::string_view> Words(std::string_view text);

// An unsigned number of the given base, digits only, at most max.
bool Number(std::string_view text, int base, uint64_t max, uint64_t *out);

// A frame's Id as a client writes it: hex, 1-8 digits.  Eight digits make
// an extended Id; fewer make a standard one up to 7FF and an extended one
// above it.  Sets *m's Id and FLAG_EXTENDED.
bool ParseId(std::string_view text, CanMessage *m);

// "ID DLC B0 B1 ...": DLC decimal 0-8, then exactly DLC bytes in hex (one
// or two digits each).  On failure *why says what is wrong.
bool ParseFrame(const std::vector<std::string_view> &w, size_t at,
                CanMessage *m, const char **why);

// Key of a frame's Id in the job and subscription tables.
inline uint32_t IdKey(const CanMessage &m) {
    return m.Id | ((m.Flags & FLAG_EXTENDED) ? 0x80000000u : 0u);
}

// "< frame ID SECONDS.MICROS DATA >" appended to *out, with one blank in
// front.  raw: data as one hex string (RAW mode); otherwise each byte
// followed by a blank (BCM mode).
void AppendFrame(std::string *out, const CanMessage &m, uint64_t wallNs,
                 bool raw);

// What a client's bit timing ("B" configuration) asks of the adapter.
struct Timing {
    bool byCode = false;  // the S command, code below; else BTR below
    unsigned code = 0;
    BitTiming btr{};
};
// bitrate, sample_point, tq, prop_seg, phase_seg1, phase_seg2, sjw, brp.
// With no segments (prop_seg, phase_seg1, phase_seg2 and brp 0), the bit
// rate must be one of the S command's; otherwise the segments must fit the
// SJA1000 registers at its 16 MHz clock (tq = brp * 125 ns) and agree with
// tq and the bit rate when these are given.  *why on failure.
bool MapTiming(const uint64_t v[8], Timing *t, const char **why);

}  // namespace socketcand
