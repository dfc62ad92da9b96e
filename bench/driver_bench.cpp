// Throughput of the hot paths: frame encoding, line splitting and decoding,
// delivery, the ring, and the transmit buffer.  Run: build/plain/bench/driver_bench
#include <benchmark/benchmark.h>

#include <algorithm>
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

// A stream of frame lines as the adapter sends them.
std::string FrameStream(int frames) {
    std::string stream;
    for (int i = 0; i < frames; ++i)
        stream += i % 2 ? "t1238112233445566778812AB\r" : "T1ABCDEF02AABB\rz\r";
    return stream;
}

// Splitting alone, in reads of the given size.
void BM_SplitLines(benchmark::State &state) {
    const std::string stream = FrameStream(200);
    const auto chunk = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        LineSplitter s{};
        size_t lines = 0;
        for (size_t at = 0; at < stream.size(); at += chunk) {
            LineFeed(&s, stream.data() + at,
                     std::min(chunk, stream.size() - at));
            const char *line;
            uint32_t len;
            while (LineNext(&s, &line, &len)) ++lines;
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetItemsProcessed(state.iterations() * 200);
    state.SetBytesProcessed(state.iterations() *
                            static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_SplitLines)->Arg(63)->Arg(16384);

void BM_DecodeFrameLine(benchmark::State &state) {
    const char line[] = "t1238112233445566778812AB";
    CanMessage m;
    for (auto _ : state) {
        benchmark::DoNotOptimize(DecodeFrameLine(line, sizeof line - 1, &m));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeFrameLine);

// What the receive thread does with one read: split, decode, deliver.
void BM_ReceiveChunk(benchmark::State &state) {
    RxRecord rx;
    const std::string stream = FrameStream(200);
    for (auto _ : state) {
        rx.read(stream.data(), stream.size());
        rx.drain();
    }
    state.SetItemsProcessed(state.iterations() * 200);
    state.SetBytesProcessed(state.iterations() *
                            static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_ReceiveChunk);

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

void BM_RingBatch(benchmark::State &state) {
    RxRecord rx;
    CanMessage in[RX_BATCH_SIZE]{}, out[RX_BATCH_SIZE];
    for (auto _ : state) {
        RingPutBatch(&rx.dev, in, RX_BATCH_SIZE);
        RingTake(&rx.dev, out, RX_BATCH_SIZE);
    }
    state.SetItemsProcessed(state.iterations() * RX_BATCH_SIZE);
}
BENCHMARK(BM_RingBatch);

// Queuing frame lines in the transmit buffer (the channel is closed, so a
// full buffer's write-out is dropped at once).
void BM_QueueFrames(benchmark::State &state) {
    DeviceContext dev;
    InitRecord(&dev);
    dev.txBuffer = static_cast<uint8_t *>(std::malloc(TX_BUFFER_SIZE));
    dev.deviceType = DEVTYPE_SERIAL;
    CanMessage m{};
    m.Id = 0x123;
    m.Size = 8;
    for (auto _ : state) {
        uint32_t written = 0;
        DriverOps.WriteMessages(&dev, &m, 1, &written);
    }
    state.SetItemsProcessed(state.iterations());
    std::free(dev.txBuffer);
    DestroyRecord(&dev);
}
BENCHMARK(BM_QueueFrames);

}  // namespace

BENCHMARK_MAIN();
