// A full handle table: 256 devices at once with traffic on all of them, and
// the 257th refused cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <numeric>

#include <sys/resource.h>

#include "api_support.h"
#include "fault_support.h"
#include "sim_adapter.h"
#include "tavro_api.h"

using namespace api;
using sim::SimAdapter;
using Texts = std::vector<std::string>;

namespace {

// A single test fills the handle table in parallel, then checks it in stages, and the descriptor
// and task counts taken before the opens are the baseline that the closes must restore. Index i
// ties together sims[i], handles[i] and the frame numbers from i << 16 on, so a frame on the wrong
// device shows up as a wrong number. Workers write to their own slot or to an atomic counter, and
// the totals are judged once Parallel has joined them.
constexpr int kHandles = 256;
constexpr int kWorkers = 16;

// Runs fn(i) for i in [0, n) on kWorkers threads.
template <typename F>
void Parallel(int n, F fn) {
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    for (int w = 0; w < kWorkers; ++w)
        pool.emplace_back([&] {
            // Each index goes to exactly one worker, and a worker stops at its first index past
            // the end, so with n = 256 the counter finishes at 272.
            for (int i; (i = next.fetch_add(1)) < n;) fn(i);
        });
    for (std::thread &t : pool) t.join();
}

TEST(Capacity, FullTableRefusesTheNextOpenCleanly) {
    // Each adapter keeps a few descriptors; the library adds three a device.
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_cur < 4096) {
        lim.rlim_cur = 4096;
        // A hard limit already above 4096 is kept, as lowering it could not be undone without
        // privilege; raising a lower one needs privilege, and failing that the test is skipped.
        lim.rlim_max =
            std::max<rlim_t>(lim.rlim_max, 4096);  // root may raise it
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
            GTEST_SKIP()
                << "256 devices and their adapters need 4096 descriptors";
    }
    SimAdapter::Options ptyOnly;
    ptyOnly.tcp = false;
    std::vector<std::unique_ptr<SimAdapter>> sims;
    // One adapter more than there are handles: sims[256] serves the open that must be refused.
    for (int i = 0; i <= kHandles; ++i)
        sims.push_back(std::make_unique<SimAdapter>(ptyOnly));
    // Counted with the adapters already running, so that later differences come from the devices
    // alone.
    const int fds = CountFds();
    const int tasks = CountTasks();

    std::vector<int32_t> handles(kHandles);
    Parallel(kHandles, [&](int i) {
        handles[i] = TAVRO_Open(sims[i]->ptyName().c_str(), MODE_NORMAL);
    });
    // Parallel opens finish in any order, so sims[i] need not get handle i + 1. A copy is sorted
    // to keep the pairing in handles.
    std::vector<int32_t> sorted = handles;
    std::sort(sorted.begin(), sorted.end());
    std::vector<int32_t> expected(kHandles);
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(sorted, expected) << "handles not exactly 1..256";
    EXPECT_EQ(CountTasks(), tasks + kHandles)
        << "one receive thread per device";

    // The 257th: refused, its adapter's channel closed again, nothing kept.
    const int fdsFull = CountFds();
    SimAdapter &extra = *sims[kHandles];
    EXPECT_EQ(TAVRO_Open(extra.ptyName().c_str(), MODE_NORMAL), ERR_SYSTEM);
    EXPECT_TRUE(extra.waitLines(5, 3s));
    EXPECT_EQ(extra.texts(), (Texts{"C", "N", "V", "O", "C"}));
    EXPECT_EQ(CountFds(), fdsFull);

    // Every device still works; the last one given out is checked.
    const auto last = std::find(handles.begin(), handles.end(), kHandles);
    // Without handle 256 the comparison above has already failed, and the lookup would index past
    // the adapters.
    if (last != handles.end()) {
        SimAdapter &sim = *sims[last - handles.begin()];
        sim.clearLines();
        const CanMessage m = Frame(0x256, {0x25, 0x6});
        uint32_t n = 0;
        EXPECT_EQ(TAVRO_Write(kHandles, &m, 1, &n), ERR_OK);
        EXPECT_TRUE(sim.waitFor("t25622506", 3s));
    }

    // Traffic on all of them at once: numbered frames each way on every
    // device, none lost, none out of order, none on the wrong device.
    constexpr int kFrames = 200;
    for (int i = 0; i < kHandles; ++i) {
        sims[i]->clearLines();
        // Device 3 gets 196608 to 196807; the ranges cannot overlap while kFrames stays within
        // 65536.
        sims[i]->sendNumbered(uint64_t(i) << 16, kFrames, 0);
    }
    std::atomic<int> wrongRx{0}, wrongTx{0};
    Parallel(kHandles, [&](int i) {
        std::vector<CanMessage> batch;
        for (int k = 0; k < kFrames; ++k)
            batch.push_back(
                faults::Numbered((uint64_t(i) << 16) + uint64_t(k)));
        uint32_t n = 0;
        if (TAVRO_Write(handles[i], batch.data(), kFrames, &n) != ERR_OK ||
            n != uint32_t(kFrames))
            ++wrongTx;
        TAVRO_Flush(handles[i]);
        const auto got = ReadFrames(handles[i], kFrames, 20s);
        bool ok = got.size() == size_t(kFrames);
        for (size_t k = 0; ok && k < got.size(); ++k)
            ok = faults::SequenceOf(got[k]) == int64_t((uint64_t(i) << 16) + k);
        if (!ok) ++wrongRx;
    });
    EXPECT_EQ(wrongRx.load(), 0)
        << "devices that did not receive their frames in order";
    EXPECT_EQ(wrongTx.load(), 0) << "devices whose write failed";
    int wrongAtAdapter = 0;
    for (int i = 0; i < kHandles; ++i) {
        std::vector<std::string> want;
        for (int k = 0; k < kFrames; ++k) {
            std::string line =
                SimAdapter::numbered((uint64_t(i) << 16) + uint64_t(k));
            want.push_back(line.substr(0, line.size() - 1));
        }
        // Waiting for at least the wanted count, then comparing exactly, also catches surplus
        // lines.
        const bool arrived = Eventually(
            [&] { return sims[i]->texts().size() >= want.size(); }, 10s);
        if (!arrived || sims[i]->texts() != want) ++wrongAtAdapter;
    }
    EXPECT_EQ(wrongAtAdapter, 0)
        << "adapters that did not get their frames in order";

    std::vector<int32_t> closed(kHandles);
    Parallel(kHandles, [&](int i) { closed[i] = TAVRO_Close(handles[i]); });
    EXPECT_EQ(std::count(closed.begin(), closed.end(), ERR_OK), kHandles);
    EXPECT_EQ(CountFds(), fds);
    // Descriptors must be back as soon as the closes return, while the task count is given time to
    // settle.
    EXPECT_TRUE(Eventually([&] { return CountTasks() == tasks; }))
        << CountTasks() << " vs " << tasks;
}

}  // namespace
