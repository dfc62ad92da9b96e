// The end of a device's life: a close while other threads are in calls on
// the same handle, a device left paused, and a link that dies under it.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <sstream>

#include <sys/types.h>

#include "api_support.h"
#include "log_capture.h"
#include "sim_adapter.h"
#include "tavro_api.h"

using namespace api;
using sim::SimAdapter;

namespace {

// Runs f on a thread of its own.  When it has not returned within limit,
// unstick() is called so that it can; whether it returned in time.
bool Bounded(const std::function<void()> &f, ms limit,
             const std::function<void()> &unstick) {
    auto done = std::async(std::launch::async, f);
    const bool inTime = done.wait_for(limit) == std::future_status::ready;
    if (!inTime) unstick();
    done.get();
    return inTime;
}

// The threads an open started: those there now that were not there before.
std::set<int> NewTasks(const std::set<int> &before) {
    std::set<int> added;
    for (int id : testing_support::TaskIds())
        if (before.count(id) == 0) added.insert(id);
    return added;
}

// Context switches (voluntary and forced) of the given threads so far.  A
// thread that sleeps until something happens makes next to none; one that
// polls every millisecond makes a thousand a second.
long Switches(const std::set<int> &ids) {
    long total = 0;
    for (int id : ids) {
        std::ifstream in("/proc/self/task/" + std::to_string(id) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::atol(line.substr(line.find(':') + 1).c_str());
        }
    }
    return total;
}

// The switches the threads make while the test sleeps for one second.
long SwitchesInASecond(const std::set<int> &ids) {
    const long before = Switches(ids);
    std::this_thread::sleep_for(1s);
    return Switches(ids) - before;
}

// Far above what an idle thread makes in a second, far below a thread that
// wakes every millisecond.
constexpr long kIdleSwitches = 100;

uint32_t Status(int32_t h, int32_t *result = nullptr) {
    uint32_t status = 0;
    const int32_t r =
        TAVRO_Ioctl(h, REQ_GET_STATUS, reinterpret_cast<uintptr_t>(&status));
    if (result != nullptr) *result = r;
    return status;
}

const CanMessage kFrame = Frame(0x123, {0x11, 0x22});

// Devices on both links; GetParam() true for TCP.
struct OnLink : testing::TestWithParam<bool> {
    std::unique_ptr<SimAdapter> sim = std::make_unique<SimAdapter>();
    std::string name() const {
        return GetParam() ? sim->tcpName() : sim->ptyName();
    }
};

std::string LinkName(const testing::TestParamInfo<bool> &info) {
    return info.param ? "Tcp" : "Pty";
}

// ---- Close with calls in progress ----

// A blocking read on a quiet bus is released by the close of its handle: it
// returns no frames and ERR_BAD_HANDLE.
TEST_P(OnLink, CloseReleasesABlockedReader) {
    const int32_t h = TAVRO_Open(name().c_str(), MODE_NORMAL);
    ASSERT_GT(h, 0);
    ASSERT_EQ(TAVRO_Ioctl(h, REQ_SET_BLOCKING_READ, 1), ERR_OK);
    std::atomic<int32_t> readResult{1};
    std::atomic<uint32_t> readCount{99};
    std::thread reader([&] {
        CanMessage buf[4];
        uint32_t n = 0;
        readResult = TAVRO_Read(h, buf, 4, &n);
        readCount = n;
    });
    std::this_thread::sleep_for(100ms);  // the reader is waiting
    ASSERT_EQ(readResult.load(), 1) << "the read did not wait";

    int32_t closed = ERR_GENERIC;
    const bool inTime = Bounded([&] { closed = TAVRO_Close(h); }, 5s,
                                [&] { sim->inject("t1230\r"); });
    reader.join();
    EXPECT_TRUE(inTime) << "the close hung behind the blocked read";
    EXPECT_EQ(closed, ERR_OK);
    EXPECT_EQ(readResult.load(), ERR_BAD_HANDLE);
    EXPECT_EQ(readCount.load(), 0u);
}

// A status query in progress when the close begins (the adapter does not
// answer, so it waits its full time) ends before the close frees the device.
TEST_P(OnLink, CloseWaitsForARequestInProgress) {
    const int32_t h = OpenOnSim(*sim, name());
    ASSERT_GT(h, 0);
    sim->silentFor('F');
    std::atomic<bool> queryDone{false};
    std::atomic<int32_t> query{1};
    std::thread querier([&] {
        uint32_t status = 0;
        query = TAVRO_Ioctl(h, REQ_GET_STATUS,
                            reinterpret_cast<uintptr_t>(&status));
        queryDone = true;
    });
    ASSERT_TRUE(sim->waitFor("F", 3s));
    EXPECT_EQ(TAVRO_Close(h), ERR_OK);
    EXPECT_TRUE(queryDone.load())
        << "the close ended while the query was still in the device";
    querier.join();
    EXPECT_EQ(query.load(), ERR_GENERIC);  // no reply
    // The handle is gone for every call now.
    uint32_t n = 0;
    EXPECT_EQ(TAVRO_Write(h, &kFrame, 1, &n), ERR_BAD_HANDLE);
    EXPECT_EQ(TAVRO_Close(h), ERR_BAD_HANDLE);
}

INSTANTIATE_TEST_SUITE_P(Links, OnLink, testing::Values(false, true), LinkName);

// Threads that keep calling one function on a handle while another thread
// closes it: each call either works or says the handle is gone, the close
// completes, and (in the sanitizer builds) nothing touches freed memory.
TEST(CloseRace, EveryCallAgainstTheClose) {
    SimAdapter sim;
    struct Case {
        const char *name;
        bool blocking;
        std::function<int32_t(int32_t)> call;
        std::set<int32_t> allowed;  // results besides ERR_OK and ERR_BAD_HANDLE
    };
    const std::vector<Case> cases = {
        {"Write",
         false,
         [](int32_t h) {
             uint32_t n;
             return TAVRO_Write(h, &kFrame, 1, &n);
         },
         {}},
        {"Flush", false, [](int32_t h) { return TAVRO_Flush(h); }, {}},
        // Readers that meet in the ring may find fewer frames than counted.
        {"Read",
         false,
         [](int32_t h) {
             CanMessage m[8];
             uint32_t n;
             return TAVRO_Read(h, m, 8, &n);
         },
         {ERR_NO_ELEMENT}},
        {"BlockingRead",
         true,
         [](int32_t h) {
             CanMessage m[8];
             uint32_t n;
             return TAVRO_Read(h, m, 8, &n);
         },
         {ERR_NO_ELEMENT}},
        // A frame line read as a command's reply refuses it.
        {"Status",
         false,
         [](int32_t h) {
             uint32_t s;
             return TAVRO_Ioctl(h, REQ_GET_STATUS,
                                reinterpret_cast<uintptr_t>(&s));
         },
         {ERR_GENERIC}},
        {"SetSpeed",
         false,
         [](int32_t h) { return TAVRO_Ioctl(h, REQ_SET_SPEED, 6); },
         {ERR_GENERIC, ERR_COMMAND}},
        {"HwInfo",
         false,
         [](int32_t h) {
             HardwareInfo i;
             return TAVRO_Ioctl(h, REQ_GET_HWINFO,
                                reinterpret_cast<uintptr_t>(&i));
         },
         {}},
        {"RcvEvent",
         false,
         [](int32_t h) { return TAVRO_SetRcvEvent(h, 0); },
         {}},
    };
    constexpr int kRounds = 3, kThreads = 3;
    for (const Case &c : cases) {
        for (int round = 0; round < kRounds; ++round) {
            const int32_t h = TAVRO_Open(sim.ptyName().c_str(), MODE_NORMAL);
            ASSERT_GT(h, 0) << c.name;
            if (c.blocking) {
                ASSERT_EQ(TAVRO_Ioctl(h, REQ_SET_BLOCKING_READ, 1), ERR_OK);
            }
            std::atomic<int> unexpected{0}, goneSeen{0};
            std::vector<std::thread> callers;
            for (int t = 0; t < kThreads; ++t)
                callers.emplace_back([&] {
                    const auto end = Clock::now() + 20s;
                    while (Clock::now() < end) {
                        const int32_t r = c.call(h);
                        if (r == ERR_BAD_HANDLE) {
                            ++goneSeen;
                            return;
                        }
                        if (r != ERR_OK && c.allowed.count(r) == 0)
                            ++unexpected;
                    }
                });
            sim.sendFrames("t1230\r", 50,
                           1000);  // some traffic for the readers
            std::this_thread::sleep_for(
                std::chrono::milliseconds(10 + 20 * round));
            int32_t closed = ERR_GENERIC;
            const bool inTime =
                Bounded([&] { closed = TAVRO_Close(h); }, 10s, [] {});
            for (std::thread &t : callers) t.join();
            EXPECT_TRUE(inTime) << c.name;
            EXPECT_EQ(closed, ERR_OK) << c.name;
            EXPECT_EQ(goneSeen.load(), kThreads) << c.name;
            EXPECT_EQ(unexpected.load(), 0) << c.name;
            sim.waitFramesSent(2s);
        }
    }
}

// ---- A paused device ----

// A refused configuration request still ends with the channel reopened:
// the idle receive thread sleeps meanwhile, and after the next request it
// receives at once.
TEST(Paused, ARefusedRequestLeavesTheThreadAsleepAndTheNextOneWakesIt) {
    SimAdapter sim;
    const std::set<int> before = testing_support::TaskIds();
    const int32_t h = TAVRO_Open(sim.ptyName().c_str(), MODE_NORMAL);
    ASSERT_EQ(h, 1);
    const std::set<int> rx = NewTasks(before);
    ASSERT_EQ(rx.size(), 1u);
    sim.refuse('S');
    ASSERT_EQ(TAVRO_Ioctl(h, REQ_SET_SPEED, 6), ERR_COMMAND);
    EXPECT_LT(SwitchesInASecond(rx), kIdleSwitches);

    sim.refuse('S', false);
    ASSERT_EQ(TAVRO_Ioctl(h, REQ_SET_SPEED, 6), ERR_OK);
    sim.inject("t1230\r");
    EXPECT_EQ(ReadFrames(h, 1, 1s).size(), 1u);
    EXPECT_EQ(TAVRO_Close(h), ERR_OK);
}

// ---- A lost link ----

// The adapter goes away (the pty adapter is gone, the TCP peer closes): one
// log line, the lost-link bit in every status query, no thread that polls a
// dead descriptor, writes refused; the close releases everything and the
// device can be opened again.
TEST_P(OnLink, ALostLinkIsSaidOnceAndReportedInTheStatus) {
    LogCapture log(LOG_MINIMAL);
    const int fds = CountFds();
    const std::set<int> before = testing_support::TaskIds();
    const int32_t h = TAVRO_Open(name().c_str(), MODE_NORMAL);
    ASSERT_GT(h, 0);
    const int opened =
        CountFds() - fds;  // over a pty: the library's descriptors
    const std::set<int> rx = NewTasks(before);
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_EQ(Status(h) & STATUS_LINK_LOST, 0u);

    if (GetParam())
        sim->dropConnections();
    else
        sim.reset();  // the adapter's side of the pty is closed
    // Without the pty adapter's descriptors, and without the library's.
    const int left = GetParam() ? fds : CountFds() - opened;
    int32_t result = ERR_GENERIC;
    EXPECT_TRUE(Eventually(
        [&] { return (Status(h, &result) & STATUS_LINK_LOST) != 0; }, 3s));
    EXPECT_EQ(result, -1) << "a lost link gives no reply";
    EXPECT_LT(SwitchesInASecond(rx), kIdleSwitches);
    EXPECT_NE(Status(h) & STATUS_LINK_LOST, 0u) << "the bit stays";

    uint32_t n = 99;
    EXPECT_EQ(TAVRO_Write(h, &kFrame, 1, &n), ERR_GENERIC);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(TAVRO_Flush(h), ERR_GENERIC);
    CanMessage m[4];
    EXPECT_EQ(TAVRO_Read(h, m, 4, &n), ERR_GENERIC);
    EXPECT_EQ(n, 0u);

    size_t lines = 0;
    std::istringstream text(log.text());
    for (std::string line; std::getline(text, line);)
        if (line.find("the link to the adapter is lost (") != std::string::npos)
            ++lines;
    EXPECT_EQ(lines, 1u) << log.text();

    EXPECT_EQ(TAVRO_Close(h), ERR_OK);
    EXPECT_TRUE(Eventually([&] { return CountFds() == left; }, 3s))
        << CountFds() << " vs " << left;
    if (GetParam()) {
        const int32_t again = TAVRO_Open(name().c_str(), MODE_NORMAL);
        EXPECT_EQ(again, h);
        EXPECT_EQ(Status(again) & STATUS_LINK_LOST, 0u);
        EXPECT_EQ(TAVRO_Close(again), ERR_OK);
    }
}

}  // namespace
