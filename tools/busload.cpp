/*
 * Estimates a frame's worst-case length on the wire and turns bit-rate options into numbers.
 * Taking an option parses and stores it; apply later sends a rate code only if the last one taken
 * was accepted.
 */
#include "busload.h"

#include <string>

#include "tool_common.h"

namespace tools {

unsigned FrameBits(const CanMessage &m) {
    const unsigned dataBits =
        (m.Flags & FLAG_REMOTE) ? 0 : 8u * (m.Size > 8 ? 8u : m.Size);
    const unsigned stuffed = ((m.Flags & FLAG_EXTENDED) ? 54u : 34u) + dataBits;
    // Standard frame with 3 data bytes: 34 + 24 = 58 stuffed bits, 57 / 4 = 14 stuff bits, and 13
    // more make 85.
    return stuffed + (stuffed - 1) / 4 + 13;
}

uint32_t BitRateOfCode(unsigned long code) {
    static const uint32_t rates[] = {10000,  20000,  50000,  100000, 125000,
                                     250000, 500000, 800000, 1000000};
    return code < sizeof rates / sizeof rates[0] ? rates[code] : 0;
}

bool ParseBitRate(const char *text, uint32_t *out) {
    std::string digits = text;
    unsigned long scale = 1;
    if (!digits.empty() && (digits.back() == 'k' || digits.back() == 'K')) {
        scale = 1000;
        digits.pop_back();
    } else if (!digits.empty() && digits.back() == 'M') {
        scale = 1000000;
        digits.pop_back();
    }
    unsigned long value = 0;
    // The limit is tested again after scaling: 2M, read as 2, comes to 2000000 and is refused.
    if (!ParseNumber(digits.c_str(), 10, 1000000, &value) || value == 0 ||
        value * scale > 1000000)
        return false;
    *out = static_cast<uint32_t>(value * scale);
    return true;
}

const char *BitRateOptions::take(int c, const char *arg) {
    if (c == 'b')
        return ParseBitRate(arg, &bitRate)
                   ? nullptr
                   : "-b takes a bit rate of 1 to 1000000 (or 500k, 1M)";
    setSpeed = ParseNumber(arg, 10, 8, &speed);
    return setSpeed ? nullptr : "-s takes a bit rate code 0-8";
}

bool BitRateOptions::apply(int32_t handle, const char *program) const {
    return !setSpeed ||
           Request(handle, program, "set bit rate", REQ_SET_SPEED, speed);
}

}  // namespace tools
