// The reception times kept beside the receive ring: 4 bytes a record, the
// difference to the record before, far times for long gaps and clocks set
// back, and no time (0) rather than a wrong one once the far times run out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "rx_record.h"
#include "tavro_internal.h"

namespace {

constexpr uint64_t kSecond = 1'000'000'000;
constexpr uint64_t kStart = 1'800'000'000 * kSecond;

struct RingTimes : testing::Test {
    RxRecord rx;

    void Put(uint32_t n, uint64_t time) {
        std::vector<CanMessage> m(n);
        ASSERT_EQ(RingPutBatch(&rx.dev, m.data(), n, time), int32_t(n));
    }
    std::vector<uint64_t> Take(uint32_t n) {
        std::vector<CanMessage> m(n);
        std::vector<uint64_t> t(n, 77);
        EXPECT_EQ(RingTake(&rx.dev, m.data(), n, t.data()), int32_t(n));
        return t;
    }
};

TEST_F(RingTimes, EachRecordGetsItsReadsTimeExactly) {
    Put(3, kStart);
    Put(1, kStart + 1);                   // a nanosecond later
    Put(2, kStart + 4 * kSecond);         // just below the far gap
    Put(1, kStart + 9 * kSecond);         // far ahead
    Put(1, kStart + 9 * kSecond - 1000);  // the clock set back
    Put(1, 0);                            // no time given
    EXPECT_EQ(Take(9),
              (std::vector<uint64_t>{kStart, kStart, kStart, kStart + 1,
                                     kStart + 4 * kSecond, kStart + 4 * kSecond,
                                     kStart + 9 * kSecond,
                                     kStart + 9 * kSecond - 1000, 0}));
    // Around the end of the ring, in batches that wrap.
    for (uint32_t round = 0; round < 3; ++round) {
        const uint64_t t = kStart + 10 * kSecond + round * 123'456'789;
        Put(RING_SIZE - 10, t);
        Put(10, t + 7);
        std::vector<uint64_t> got = Take(RING_SIZE);
        for (uint32_t i = 0; i < RING_SIZE; ++i)
            ASSERT_EQ(got[i], i < RING_SIZE - 10 ? t : t + 7) << i;
    }
}

TEST_F(RingTimes, WhenTheFarTimesRunOutARecordHasNoTimeNotAWrongOne) {
    // Every record far behind the one before: each takes a far time.
    for (uint32_t i = 0; i < FAR_TIMES_SIZE + 5; ++i)
        Put(1, kStart + uint64_t(i) * 10 * kSecond);
    std::vector<uint64_t> got = Take(FAR_TIMES_SIZE + 5);
    for (uint32_t i = 0; i < FAR_TIMES_SIZE + 5; ++i)
        EXPECT_EQ(got[i],
                  i < FAR_TIMES_SIZE ? kStart + uint64_t(i) * 10 * kSecond : 0)
            << i;
    // Taken, they are free again; near times never needed them.
    Put(1, kStart + 100'000 * kSecond);
    Put(1, kStart + 100'000 * kSecond + 5);
    EXPECT_EQ(Take(2), (std::vector<uint64_t>{kStart + 100'000 * kSecond,
                                              kStart + 100'000 * kSecond + 5}));
}

}  // namespace
