// Open/close cycles that leave no descriptor, no thread and no memory
// behind.  TAVRO_CYCLES sets the cycles of the long run (default 1000); the
// memcheck run under valgrind uses a few dozen.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include "api_support.h"
#include "fault_support.h"
#include "sim_adapter.h"
#include "tavro_api.h"

using namespace api;
using sim::SimAdapter;

// Sanitizers keep freed memory aside for a while, so resident memory says
// nothing about leaks there (their own leak check does).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVRO_RESIDENT_CHECK 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TAVRO_RESIDENT_CHECK 0
#endif
#endif
#ifndef TAVRO_RESIDENT_CHECK
#define TAVRO_RESIDENT_CHECK 1
#endif

namespace {

TEST(Cycles, OpenCloseCyclesLeaveNothingBehind) {
    SimAdapter sim;
    const int fds = CountFds();
    const int tasks = CountTasks();
    for (int i = 0; i < 100; ++i) {
        const int32_t h = TAVRO_Open(
            sim.ptyName().c_str(), i % 2 == 0 ? MODE_NORMAL : MODE_LISTEN_ONLY);
        ASSERT_EQ(h, 1) << "cycle " << i;
        ASSERT_EQ(TAVRO_Close(h), ERR_OK) << "cycle " << i;
    }
    EXPECT_EQ(CountFds(), fds);
    EXPECT_TRUE(Eventually([&] { return CountTasks() == tasks; }))
        << CountTasks() << " vs " << tasks;
    // Each open sends its mode's own command.
    EXPECT_EQ(sim.count("O"), 50u);
    EXPECT_EQ(sim.count("L"), 50u);
    EXPECT_EQ(sim.count("C"), 200u);
}

// Many cycles, on pty and TCP devices side by side (an open spends most of
// its time waiting for the adapter).  A cycle that kept a descriptor, a
// thread, a receive buffer or a ring would show after a thousand.
TEST(Cycles, AThousandCyclesKeepDescriptorsThreadsAndMemory) {
    const uint64_t cycles = faults::SizeFromEnv("TAVRO_CYCLES", 1000);
    constexpr int kDevices = 32;
    std::vector<std::unique_ptr<SimAdapter>> sims;
    std::vector<std::string> names;
    for (int i = 0; i < kDevices; ++i) {
        const bool tcp = i % 2 != 0;
        sims.push_back(std::make_unique<SimAdapter>(
            SimAdapter::Options{.pty = !tcp, .tcp = tcp}));
        names.push_back(tcp ? sims.back()->tcpName() : sims.back()->ptyName());
    }
    std::atomic<uint64_t> next{0};
    std::atomic<int> failures{0};
    auto run = [&](uint64_t count) {
        next = 0;
        std::vector<std::thread> workers;
        for (int d = 0; d < kDevices; ++d)
            workers.emplace_back([&, d] {
                for (uint64_t i; (i = next.fetch_add(1)) < count;) {
                    const int32_t h =
                        TAVRO_Open(names[size_t(d)].c_str(),
                                   i % 2 == 0 ? MODE_NORMAL : MODE_LISTEN_ONLY);
                    if (h <= 0 || TAVRO_Close(h) != ERR_OK) ++failures;
                }
            });
        for (std::thread &t : workers) t.join();
    };
    run(kDevices);  // the first cycles set up what the process keeps anyway
    const int fds = CountFds();
    const int tasks = CountTasks();
    const long resident = faults::ResidentBytes();

    run(cycles);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(CountFds(), fds);
    EXPECT_TRUE(Eventually([&] { return CountTasks() == tasks; }))
        << CountTasks() << " vs " << tasks;
    const long grown = faults::ResidentBytes() - resident;
    std::printf("%llu cycles: resident memory %+ld KiB\n",
                static_cast<unsigned long long>(cycles), grown / 1024);
    // valgrind's memcheck keeps freed blocks aside as well (up to 20 MB):
    // its run says so, and its own leak check counts there.
    if (TAVRO_RESIDENT_CHECK && std::getenv("TAVRO_MEMCHECK") == nullptr) {
        // One ring is 160 KB: a thousand leaked would be 160 MB.
        EXPECT_LT(grown, 8L << 20)
            << "resident memory grew by " << grown << " bytes";
    }
}

}  // namespace
