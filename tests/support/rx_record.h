// rx_record.h - a device record with the receive side set up as the open
// sets it up (line buffer, ring storage, mutexes, condition), without a
// receive thread: for driving the line parser and the ring directly.
#ifndef TAVRO_TEST_RX_RECORD_H
#define TAVRO_TEST_RX_RECORD_H

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tavro_internal.h"

struct RxRecord {
    DeviceContext dev;
    LineParser parser{0, 0};

    RxRecord() {
        InitRecord(&dev);
        dev.lineBuffer = static_cast<uint8_t *>(std::malloc(LINE_BUFFER_SIZE));
        dev.ringStorage = static_cast<CanMessage *>(std::malloc(RING_SIZE * sizeof(CanMessage)));
        pthread_mutex_init(&dev.ringMutex, nullptr);
        pthread_mutex_init(&dev.rxMutex, nullptr);
        pthread_cond_init(&dev.rxCond, nullptr);
    }
    ~RxRecord() {
        pthread_mutex_destroy(&dev.ringMutex);
        pthread_mutex_destroy(&dev.rxMutex);
        pthread_cond_destroy(&dev.rxCond);
        std::free(dev.lineBuffer);
        std::free(dev.ringStorage);
    }
    RxRecord(const RxRecord &) = delete;
    RxRecord &operator=(const RxRecord &) = delete;

    // Room the receive thread would ask for in its next read.
    uint32_t room() const { return LINE_BUFFER_SIZE - 1 - parser.carry; }

    // One read of the receive thread: n bytes land behind the carried ones
    // (n must not exceed room()).
    void read(const void *data, uint32_t n) {
        std::memcpy(dev.lineBuffer + parser.carry, data, n);
        ParseReceived(&dev, &parser, n);
    }

    // A stream delivered in reads of at most `chunk` bytes.  Returns false if
    // the parser ever leaves no room for the next read.
    bool stream(const void *data, size_t size, size_t chunk = LINE_BUFFER_SIZE) {
        const auto *p = static_cast<const uint8_t *>(data);
        for (size_t at = 0; at < size;) {
            uint32_t n = static_cast<uint32_t>(std::min<size_t>({size - at, chunk, size_t{room()}}));
            if (n == 0) return false;
            read(p + at, n);
            at += n;
        }
        return true;
    }

    // Takes every stored record; returns how many there were.
    size_t drain() {
        CanMessage m;
        size_t n = 0;
        while (GetMsgFromBuf(&dev, &m) == ERR_OK) ++n;
        return n;
    }
};

#endif
