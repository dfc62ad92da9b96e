// Bus load: the bits a frame takes on the wire, with the worst case of bit
// stuffing, and the load they make at a bit rate; the bit-rate options of
// the tools that show it, and the frame taking they share with the extcap
// program.  Public header only.
//
// A classic CAN frame is SOF, arbitration, control, data and CRC, in which
// the transmitter stuffs a bit after five equal ones (worst case: one stuff
// bit per four bits after the first), followed by the unstuffed
// CRC delimiter, ACK slot and delimiter, end of frame (7) and the
// intermission (3):
//   standard: 34 + 8n bits stuffed, + (33 + 8n) / 4 stuff bits, + 13
//   extended: 54 + 8n bits stuffed, + (53 + 8n) / 4 stuff bits, + 13
// with n the data bytes (none in a remote frame, whatever its length code):
// 55..135 bits for a standard frame, 80..160 for an extended one.
#pragma once

#include <cstdint>

#include "tavro_api.h"

namespace tools {

// The frame's bits on the wire, worst-case stuffing included.
unsigned FrameBits(const CanMessage &m);

// The bit rate of the adapter's S command code 0-8; 0 for another code.
uint32_t BitRateOfCode(unsigned long code);

// Frames and bits over an interval, and the load they make.
struct BusLoad {
    uint64_t frames = 0;
    uint64_t bits = 0;

    void add(const CanMessage &m) {
        ++frames;
        bits += FrameBits(m);
    }
    // bits per second over seconds, as a percentage of bitRate.
    double percent(uint32_t bitRate, double seconds) const {
        return bitRate == 0 || seconds <= 0
                   ? 0.0
                   : 100.0 * double(bits) / (double(bitRate) * seconds);
    }
};

// "500000", "500k", "1M": a bit rate of 1 to 1,000,000 bit/s (CAN's
// highest); false for anything else.
bool ParseBitRate(const char *text, uint32_t *out);

// The bit-rate options of the bus-load tools: -b BITRATE (for the load
// only) and -s CODE (sets the adapter's, and counts for the load unless -b
// is given).
struct BitRateOptions {
    uint32_t bitRate = 0;
    bool setSpeed = false;
    unsigned long speed = 0;

    // Takes option c ('b' or 's'); the problem for the usage text, or null.
    const char *take(int c, const char *arg);
    // The bit rate for the load; 0 when neither option gave one.
    uint32_t forLoad() const {
        return bitRate != 0 ? bitRate : setSpeed ? BitRateOfCode(speed) : 0;
    }
    // Sends -s to the adapter; false once the failure is reported.
    bool apply(int32_t handle, const char *program) const;
};

// Takes every frame waiting in the library, in batches, handing each to
// each(message, reception time in ns); the first failing result, or ERR_OK.
template <class Each>
int32_t TakeFrames(int32_t handle, Each &&each) {
    constexpr uint32_t kBatch = 256;
    CanMessage rx[kBatch];
    uint64_t times[kBatch];
    uint32_t got = 0;
    do {
        const int32_t r = TAVRO_ReadTimed(handle, rx, times, kBatch, &got);
        if (r != ERR_OK) return r;
        for (uint32_t i = 0; i < got; ++i) each(rx[i], times[i]);
    } while (got == kBatch);
    return ERR_OK;
}

}  // namespace tools
