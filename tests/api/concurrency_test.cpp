// Threads that share devices: several readers on one device, several
// writers on several devices, configuration on one device while others
// stream (the close racing each call is in lifecycle_test).  Run under
// ThreadSanitizer and AddressSanitizer as well; sizes stay small for them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "api_support.h"
#include "fault_support.h"
#include "sim_adapter.h"
#include "tavro_api.h"

using namespace api;
using namespace faults;
using sim::SimAdapter;

namespace {

std::string NameOf(SimAdapter &sim, bool tcp) {
    return tcp ? sim.tcpName() : sim.ptyName();
}

// The adapter's lines, by sequence number, once n have come.
std::vector<int64_t> SequencesAtAdapter(SimAdapter &sim, size_t n) {
    Eventually([&] { return sim.texts().size() >= n; }, 10s);
    std::vector<int64_t> seqs;
    for (const std::string &t : sim.texts()) {
        if (t.size() != 26 || t[0] != 'T') {
            seqs.push_back(-1);
            continue;
        }
        seqs.push_back(
            int64_t(std::strtoull(t.substr(10).c_str(), nullptr, 16)));
    }
    return seqs;
}

// Four readers share one device, in blocking reads: each frame goes to
// exactly one of them, each reader sees its frames in order, and the close
// releases the ones still waiting.
TEST(Concurrency, SeveralReadersShareOneDevice) {
    SimAdapter sim({.pty = true, .tcp = false});
    const int32_t h = TAVRO_Open(sim.ptyName().c_str(), MODE_NORMAL);
    ASSERT_GT(h, 0);
    constexpr int kReaders = 4;
    constexpr int64_t kFrames = 10000;
    std::atomic<int64_t> total{0};
    std::vector<std::vector<int64_t>> seen(kReaders);
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r)
        readers.emplace_back([&, r] {
            const auto end = Clock::now() + 30s;
            CanMessage buf[32];
            while (total < kFrames && Clock::now() < end) {
                uint32_t n = 0;
                const int32_t result = TAVRO_Read(h, buf, 32, &n);
                // A reader that finds fewer frames than it saw counted (the
                // others took them) says ERR_NO_ELEMENT, with what it took.
                for (uint32_t i = 0; i < n; ++i)
                    seen[r].push_back(SequenceOf(buf[i]));
                total += n;
                if (result == ERR_BAD_HANDLE) return;
                EXPECT_TRUE(result == ERR_OK || result == ERR_NO_ELEMENT)
                    << result;
                if (n == 0) std::this_thread::sleep_for(1ms);
            }
        });
    // They poll the empty ring, then wait in blocking reads (the setting is
    // the device's) while the frames come.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(TAVRO_Ioctl(h, REQ_SET_BLOCKING_READ, 1), ERR_OK);
    sim.sendNumbered(0, unsigned(kFrames), 20000);
    EXPECT_TRUE(Eventually([&] { return total >= kFrames; }, 20s)) << total;

    bool inTime = false;
    Timed([&] { EXPECT_EQ(TAVRO_Close(h), ERR_OK); }, kCloseBound, &inTime,
          [&] { sim.sendNumbered(kFrames, 1000000, 1000); });
    EXPECT_TRUE(inTime) << "the close did not release the blocked readers";
    for (std::thread &t : readers) t.join();

    std::vector<int64_t> all;
    for (int r = 0; r < kReaders; ++r) {
        EXPECT_TRUE(std::is_sorted(seen[r].begin(), seen[r].end()))
            << "reader " << r;
        all.insert(all.end(), seen[r].begin(), seen[r].end());
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), size_t(kFrames));
    for (int64_t i = 0; i < kFrames; ++i) ASSERT_EQ(all[size_t(i)], i);
}

// Opens n devices, on a pty and over TCP by turns, each on an adapter of
// its own, with the open's lines cleared.
void OpenDevices(int n, std::vector<std::unique_ptr<SimAdapter>> &sims,
                 std::vector<int32_t> &handles) {
    for (int i = 0; i < n; ++i) {
        const bool tcp = i % 2 != 0;
        sims.push_back(std::make_unique<SimAdapter>(
            SimAdapter::Options{.pty = !tcp, .tcp = tcp}));
        handles.push_back(OpenOnSim(*sims.back(), NameOf(*sims.back(), tcp)));
        ASSERT_GT(handles.back(), 0);
    }
}

// Two writers on each of four devices at once: every frame reaches its
// device's adapter, each writer's in its order, nothing lands on another.
TEST(Concurrency, WritersOnSeveralDevices) {
    constexpr int kDevices = 4, kWriters = 2;
    constexpr uint64_t kFrames = 2000;
    std::vector<std::unique_ptr<SimAdapter>> sims;
    std::vector<int32_t> handles;
    ASSERT_NO_FATAL_FAILURE(OpenDevices(kDevices, sims, handles));
    std::atomic<int> failed{0};
    std::vector<std::thread> writers;
    for (int d = 0; d < kDevices; ++d)
        for (int w = 0; w < kWriters; ++w)
            writers.emplace_back([&, d, w] {
                const uint64_t base = uint64_t(d * kWriters + w) << 32;
                for (uint64_t k = 0; k < kFrames; k += 10) {
                    CanMessage batch[10];
                    for (uint64_t i = 0; i < 10; ++i)
                        batch[i] = Numbered(base + k + i);
                    uint32_t n = 0;
                    if (TAVRO_Write(handles[size_t(d)], batch, 10, &n) !=
                            ERR_OK ||
                        n != 10)
                        ++failed;
                }
            });
    for (std::thread &t : writers) t.join();
    EXPECT_EQ(failed.load(), 0);
    for (int d = 0; d < kDevices; ++d) {
        EXPECT_EQ(TAVRO_Flush(handles[size_t(d)]), ERR_OK);
        const auto seqs =
            SequencesAtAdapter(*sims[size_t(d)], kWriters * kFrames);
        ASSERT_EQ(seqs.size(), size_t(kWriters * kFrames)) << "device " << d;
        for (int w = 0; w < kWriters; ++w) {
            const int64_t base = int64_t(d * kWriters + w) << 32;
            std::vector<int64_t> mine;
            std::copy_if(seqs.begin(), seqs.end(), std::back_inserter(mine),
                         [&](int64_t s) {
                             return s >= base && s < base + int64_t(kFrames);
                         });
            ASSERT_EQ(mine.size(), size_t(kFrames))
                << "device " << d << " writer " << w;
            for (size_t i = 0; i < mine.size(); ++i)
                ASSERT_EQ(mine[i], base + int64_t(i));
        }
        EXPECT_EQ(TAVRO_Close(handles[size_t(d)]), ERR_OK);
    }
}

// One device is configured over and over while two others stream both
// ways: every request succeeds and the streams lose nothing.
TEST(Concurrency, ConfigurationOnOneDeviceWhileOthersStream) {
    SimAdapter configured({.pty = true, .tcp = false});
    const int32_t c = TAVRO_Open(configured.ptyName().c_str(), MODE_NORMAL);
    ASSERT_GT(c, 0);
    constexpr int kStreams = 2;
    constexpr int64_t kFrames = 5000;
    std::vector<std::unique_ptr<SimAdapter>> sims;
    std::vector<int32_t> handles;
    ASSERT_NO_FATAL_FAILURE(OpenDevices(kStreams, sims, handles));

    std::atomic<bool> streaming{true};
    std::atomic<int> requests{0}, refused{0};
    std::thread config([&] {
        const CodeMask cm{};
        const auto end = Clock::now() + 60s;
        while (streaming && Clock::now() < end) {
            uint32_t status = 0;
            if (TAVRO_Ioctl(c, REQ_SET_SPEED, 6) != ERR_OK) ++refused;
            if (TAVRO_Ioctl(c, REQ_SET_CODE_MASK,
                            reinterpret_cast<uintptr_t>(&cm)) != ERR_OK)
                ++refused;
            if (TAVRO_Ioctl(c, REQ_GET_STATUS,
                            reinterpret_cast<uintptr_t>(&status)) != ERR_OK)
                ++refused;
            requests += 3;
        }
    });
    std::vector<std::thread> streams;
    std::vector<std::string> bad(kStreams);
    for (int s = 0; s < kStreams; ++s) {
        sims[size_t(s)]->sendNumbered(0, unsigned(kFrames), 10000);
        streams.emplace_back([&, s] {
            const int32_t h = handles[size_t(s)];
            for (int64_t k = 0; k < kFrames; k += 50) {
                CanMessage batch[50];
                for (int64_t i = 0; i < 50; ++i)
                    batch[i] = Numbered(uint64_t(k + i));
                uint32_t n = 0;
                if (TAVRO_Write(h, batch, 50, &n) != ERR_OK)
                    bad[size_t(s)] = "write failed";
            }
            TAVRO_Flush(h);
            const auto got = ReadFrames(h, size_t(kFrames), 20s);
            if (got.size() != size_t(kFrames))
                bad[size_t(s)] += " received " + std::to_string(got.size());
            for (size_t i = 0; i < got.size() && i < size_t(kFrames); ++i)
                if (SequenceOf(got[i]) != int64_t(i)) {
                    bad[size_t(s)] += " out of order at " + std::to_string(i);
                    break;
                }
        });
    }
    for (std::thread &t : streams) t.join();
    streaming = false;
    config.join();

    EXPECT_GT(requests.load(), 0);
    EXPECT_EQ(refused.load(), 0) << "of " << requests.load();
    for (int s = 0; s < kStreams; ++s) {
        EXPECT_EQ(bad[size_t(s)], "") << "stream " << s;
        const auto seqs = SequencesAtAdapter(*sims[size_t(s)], size_t(kFrames));
        ASSERT_EQ(seqs.size(), size_t(kFrames)) << "stream " << s;
        for (size_t i = 0; i < seqs.size(); ++i)
            ASSERT_EQ(seqs[i], int64_t(i)) << "stream " << s;
        EXPECT_EQ(TAVRO_Close(handles[size_t(s)]), ERR_OK);
    }
    EXPECT_EQ(TAVRO_Close(c), ERR_OK);
}

}  // namespace
