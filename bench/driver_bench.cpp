// Throughput of the hot paths: frame encoding, line parsing, the ring, and
// the transmit buffer.  Run: build/plain/bench/driver_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "rx_record.h"

namespace {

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
    RxRecord rx;
    std::string stream;
    for (int i = 0; i < 200; ++i) stream += i % 2 ? "t1238112233445566778812AB\r" : "T1ABCDEF02AABB\rz\r";
    for (auto _ : state) {
        rx.stream(stream.data(), stream.size());
        rx.drain();
    }
    state.SetItemsProcessed(state.iterations() * 200);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_ParseStream);

void BM_RingPutTake(benchmark::State &state) {
    RxRecord rx;
    CanMessage m{}, out{};
    for (auto _ : state) {
        RingPut(&rx.dev, m);
        GetMsgFromBuf(&rx.dev, &out);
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
