// Throughput of the hot paths: frame encoding, line parsing, the ring, and
// the transmit buffer.  Run: build/plain/bench/driver_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tavro_internal.h"

namespace {

// A device record with the receive side's storage, as the open builds it.
struct BenchDevice {
    DeviceContext dev;
    BenchDevice() {
        InitRecord(&dev);
        dev.lineBuffer = static_cast<uint8_t *>(std::malloc(LINE_BUFFER_SIZE));
        dev.ringStorage = static_cast<CanMessage *>(std::malloc(RING_SIZE * sizeof(CanMessage)));
        pthread_mutex_init(&dev.ringMutex, nullptr);
        pthread_mutex_init(&dev.rxMutex, nullptr);
        pthread_cond_init(&dev.rxCond, nullptr);
    }
    ~BenchDevice() {
        pthread_mutex_destroy(&dev.ringMutex);
        pthread_mutex_destroy(&dev.rxMutex);
        pthread_cond_destroy(&dev.rxCond);
        std::free(dev.lineBuffer);
        std::free(dev.ringStorage);
    }
    void Drain() {
        CanMessage m;
        while (GetMsgFromBuf(&dev, &m) == ERR_OK) {
        }
    }
};

void BM_FormatFrame(benchmark::State &state) {
    CanMessage m{};
    m.Id = 0x1ABCDEF;
    m.Flags = FLAG_EXTENDED;
    m.Size = 8;
    char line[FRAME_LINE_SIZE];
    for (auto _ : state) {
        benchmark::DoNotOptimize(FormatFrame(line, m));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatFrame);

// Parsing as the receive thread does: reads of at most 63 bytes, lines cut
// across reads.
void BM_ParseStream(benchmark::State &state) {
    BenchDevice b;
    std::string stream;
    for (int i = 0; i < 200; ++i) stream += i % 2 ? "t1238112233445566778812AB\r" : "T1ABCDEF02AABB\rz\r";
    for (auto _ : state) {
        LineParser parser{0, 0};
        size_t pos = 0;
        while (pos < stream.size()) {
            uint32_t room = LINE_BUFFER_SIZE - 1 - parser.carry;
            uint32_t n = static_cast<uint32_t>(std::min<size_t>(room, stream.size() - pos));
            std::memcpy(b.dev.lineBuffer + parser.carry, stream.data() + pos, n);
            pos += n;
            ParseReceived(&b.dev, &parser, n);
        }
        b.Drain();
    }
    state.SetItemsProcessed(state.iterations() * 200);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_ParseStream);

void BM_RingPutTake(benchmark::State &state) {
    BenchDevice b;
    CanMessage m{}, out{};
    for (auto _ : state) {
        RingPut(&b.dev, m);
        GetMsgFromBuf(&b.dev, &out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RingPutTake);

// Queuing frame lines in the transmit buffer (the channel is closed, so a
// full buffer's write-out is dropped at once).
void BM_QueueFrames(benchmark::State &state) {
    DeviceContext dev;
    InitRecord(&dev);
    dev.deviceType = DEVTYPE_SERIAL;
    CanMessage m{};
    m.Id = 0x123;
    m.Size = 8;
    for (auto _ : state) {
        uint32_t written = 0;
        WriteMessages(&dev, &m, 1, &written);
    }
    state.SetItemsProcessed(state.iterations());
    std::free(dev.txBuffer);
    pthread_mutex_destroy(&dev.txMutex);
}
BENCHMARK(BM_QueueFrames);

}  // namespace

BENCHMARK_MAIN();
