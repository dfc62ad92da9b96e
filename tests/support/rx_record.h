// rx_record.h - a device record with the receive ring set up as the open
// sets it up (ring storage, reception times and locks), without a receive
// thread:
// for driving the delivery of received bytes and the ring directly.
#ifndef TAVRO_TEST_RX_RECORD_H
#define TAVRO_TEST_RX_RECORD_H

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tavro_internal.h"

struct RxRecord {
    DeviceContext dev;
    LineSplitter splitter{};

    RxRecord() {
        InitRecord(&dev);
        dev.ringStorage = static_cast<CanMessage *>(
            std::malloc(RING_SIZE * sizeof(CanMessage)));
        dev.ringTimeCodes =
            static_cast<uint32_t *>(std::malloc(RING_TIMES_BYTES));
        if (dev.ringTimeCodes != nullptr)
            dev.ringFarTimes =
                reinterpret_cast<uint64_t *>(dev.ringTimeCodes + RING_SIZE);
    }
    ~RxRecord() {
        DestroyRecord(&dev);
        std::free(dev.ringStorage);
        std::free(dev.ringTimeCodes);
    }
    RxRecord(const RxRecord &) = delete;
    RxRecord &operator=(const RxRecord &) = delete;

    // One read of the receive thread.
    void read(const void *data, size_t n) {
        ReceiveChunk(&dev, &splitter, data, n);
    }

    // A stream delivered in reads of at most `chunk` bytes.
    void stream(const void *data, size_t size, size_t chunk = RX_READ_SIZE) {
        const auto *p = static_cast<const uint8_t *>(data);
        for (size_t at = 0; at < size; at += chunk)
            read(p + at, std::min(chunk, size - at));
    }

    // Takes every stored record; returns how many there were.
    size_t drain() {
        CanMessage m[64];
        size_t n = 0;
        for (int32_t got; (got = RingTake(&dev, m, 64)) > 0;)
            n += static_cast<size_t>(got);
        return n;
    }
};

#endif
