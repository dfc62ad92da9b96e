// TAVRO_ReadTimed: every frame carries the moment the receive thread took it
// from the channel, however long it then waited in the ring.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "api_support.h"
#include "link_device.h"
#include "sim_adapter.h"
#include "tavro_api.h"

using namespace api;
using sim::SimAdapter;

namespace {

// The receive thread takes a frame within microseconds of its arrival, but
// a loaded machine (a pty's hand-over runs in a kernel worker) can hold one
// up for milliseconds.  So: the best burst within kPrecise of its moment
// (more room in sanitizer builds), every one within kBound, far below the
// read delay of 300 ms that a time of the read would show.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kPrecise = 5ms;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr auto kPrecise = 5ms;
#else
constexpr auto kPrecise = 1ms;
#endif
#else
constexpr auto kPrecise = 1ms;
#endif
constexpr auto kBound = 30ms;

uint64_t Ns(std::chrono::system_clock::time_point t) {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        t.time_since_epoch())
                        .count());
}

struct ReceptionTime : LinkDevice {
    // Sends bytes and returns the moment the adapter wrote them.
    uint64_t Send(const std::string &bytes) {
        sim.inject(bytes);
        EXPECT_TRUE(sim.waitDrained(3s));
        return Ns(sim.lastSendAt());
    }

    // Reads n frames with their times, one record a call when `single`.
    void Take(uint32_t n, std::vector<CanMessage> *msgs,
              std::vector<uint64_t> *times, bool single = false) {
        msgs->clear();
        times->clear();
        ASSERT_TRUE(Eventually([&] {
            CanMessage m[8];
            uint64_t t[8];
            uint32_t k = 0;
            EXPECT_EQ(TAVRO_ReadTimed(h, m, t, single ? 1 : 8, &k), ERR_OK);
            msgs->insert(msgs->end(), m, m + k);
            times->insert(times->end(), t, t + k);
            return msgs->size() >= n;
        }));
        ASSERT_EQ(msgs->size(), n);
    }
};

INSTANTIATE_TEST_SUITE_P(Link, ReceptionTime, testing::Values(false, true),
                         LinkName);

// Three bursts 50 ms apart, read long after the last one (in one call, and
// one record a call): each frame has its burst's time, not the read's.
TEST_P(ReceptionTime, FramesCarryTheirArrivalWhateverTheReadDelay) {
    const auto ns = [](auto d) {
        return uint64_t(std::chrono::nanoseconds(d).count());
    };
    uint64_t best = ~0ull;
    for (bool single : {false, true}) {
        std::vector<uint64_t> sent;
        for (int burst = 0; burst < 3; ++burst) {
            if (burst != 0) std::this_thread::sleep_for(50ms);
            char bytes[32];
            std::snprintf(bytes, sizeof bytes, "t1%02X100\rt2%02X111\r", burst,
                          burst);
            sent.push_back(Send(bytes));
        }
        std::this_thread::sleep_for(300ms);
        std::vector<CanMessage> msgs;
        std::vector<uint64_t> times;
        ASSERT_NO_FATAL_FAILURE(Take(6, &msgs, &times, single));
        for (size_t i = 0; i < 6; ++i) {
            const uint64_t at = sent[i / 2];
            EXPECT_EQ(msgs[i].Id, (i % 2 == 0 ? 0x100u : 0x200u) + i / 2);
            EXPECT_GE(times[i], at)
                << "frame " << i << (single ? " single" : "");
            EXPECT_LE(times[i], at + ns(kBound))
                << "frame " << i << " is " << (times[i] - at) / 1000
                << " us late" << (single ? " (single)" : "");
            if (times[i] >= at) best = std::min(best, times[i] - at);
        }
    }
    EXPECT_LE(best, ns(kPrecise))
        << "the best frame was " << best / 1000 << " us late";
}

// The times follow their records across the end of the ring, and the
// arrays are cleared behind what was taken; TAVRO_Read is unchanged.
TEST_P(ReceptionTime, TimesFollowTheirRecordsAroundTheRing) {
    // Nearly a ring's worth first, so that the next frames wrap.
    std::string fill;
    for (int i = 0; i < 9998; ++i) fill += "t0010\r";
    sim.inject(fill);
    std::vector<CanMessage> got = ReadFrames(h, 9998, 10s);
    ASSERT_EQ(got.size(), 9998u);

    const uint64_t first = Send("t3001AA\rt3011BB\r");
    std::this_thread::sleep_for(30ms);
    const uint64_t second = Send("t3021CC\rt3031DD\r");
    std::this_thread::sleep_for(100ms);

    CanMessage m[6];
    uint64_t t[6];
    for (CanMessage &x : m) x = Garbage();
    for (uint64_t &x : t) x = ~0ull;
    uint32_t n = 0;
    ASSERT_EQ(TAVRO_ReadTimed(h, m, t, 3, &n), ERR_OK);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(m[0].Id, 0x300u);
    EXPECT_EQ(m[2].Id, 0x302u);
    EXPECT_GE(t[0], first);
    EXPECT_EQ(t[1], t[0]) << "one read, one time";
    EXPECT_GE(t[2], second);
    EXPECT_GT(t[2], t[1] + 20'000'000u);
    // The rest through TAVRO_Read: the same record, nothing else touched.
    ASSERT_EQ(TAVRO_Read(h, m, 6, &n), ERR_OK);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(m[0].Id, 0x303u);
    EXPECT_EQ(m[0].Data[0], 0xDD);

    // An empty ring clears the whole times array; a null one is refused.
    ASSERT_EQ(TAVRO_ReadTimed(h, m, t, 6, &n), ERR_OK);
    EXPECT_EQ(n, 0u);
    for (uint64_t x : t) EXPECT_EQ(x, 0u);
    EXPECT_EQ(TAVRO_ReadTimed(h, m, nullptr, 6, &n), ERR_GENERIC);
    EXPECT_EQ(TAVRO_ReadTimed(h, nullptr, nullptr, 0, &n), ERR_OK);
}

}  // namespace
