// Reading and writing frames through the interface on one open device.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "api_support.h"
#include "sim_adapter.h"
#include "tavro_api.h"

using namespace api;
using sim::SimAdapter;
using Texts = std::vector<std::string>;

namespace {

// One open device whose stored frames are counted by a receive event, so a
// test knows how many frames the ring holds without reading them.
struct ReadWriteTest : testing::Test {
    SimAdapter sim;
    int32_t h = 0;
    int efd = -1;

    void SetUp() override {
        h = OpenOnSim(sim, sim.ptyName());
        ASSERT_EQ(h, 1);
        efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        ASSERT_GE(efd, 0);
        ASSERT_EQ(TAVRO_SetRcvEvent(h, static_cast<intptr_t>(efd)), ERR_OK);
    }
    void TearDown() override {
        if (h > 0) {
            EXPECT_EQ(TAVRO_Close(h), ERR_OK);
        }
        if (efd >= 0) close(efd);
    }
    // Injects frames with Ids first, first+1, ... and waits until all are stored.
    void Store(uint32_t first, unsigned n) {
        std::string bytes;
        char line[16];
        for (unsigned i = 0; i < n; ++i) {
            std::snprintf(line, sizeof line, "t%03X1%02X\r", first + i,
                          (first + i) & 0xFF);
            bytes += line;
        }
        sim.inject(bytes);
        ASSERT_EQ(WaitEvents(efd, n), n);
    }
};

TEST_F(ReadWriteTest, PollingReadOnEmptyRingClearsTheWholeArray) {
    CanMessage buf[6];
    for (CanMessage &m : buf) m = Garbage();
    uint32_t n = 77;
    const auto start = Clock::now();
    EXPECT_EQ(TAVRO_Read(h, buf, 6, &n), ERR_OK);
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_EQ(n, 0u);
    for (const CanMessage &m : buf) EXPECT_TRUE(IsZero(m));
}

TEST_F(ReadWriteTest, ReadTakesWhatIsThereAndClearsTheRest) {
    ASSERT_NO_FATAL_FAILURE(Store(0x10, 3));
    CanMessage buf[5];
    for (CanMessage &m : buf) m = Garbage();
    uint32_t n = 77;
    EXPECT_EQ(TAVRO_Read(h, buf, 5, &n), ERR_OK);
    ASSERT_EQ(n, 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(buf[i].Id, 0x10 + i);
        EXPECT_EQ(buf[i].Size, 1);
        EXPECT_EQ(buf[i].Data[0], 0x10 + i);
        EXPECT_EQ(buf[i].Data[1], 0) << "unused data bytes are zero";
        EXPECT_EQ(buf[i].Flags, FLAG_STANDARD);
    }
    EXPECT_TRUE(IsZero(buf[3]));
    EXPECT_TRUE(IsZero(buf[4]));
}

TEST_F(ReadWriteTest, ShortReadsTakeTheOldestAndLeaveTheRest) {
    ASSERT_NO_FATAL_FAILURE(Store(0x20, 5));
    CanMessage buf[5];
    uint32_t n = 0;
    EXPECT_EQ(TAVRO_Read(h, buf, 2, &n), ERR_OK);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(buf[0].Id, 0x20u);
    EXPECT_EQ(buf[1].Id, 0x21u);
    EXPECT_EQ(TAVRO_Read(h, buf, 5, &n), ERR_OK);
    ASSERT_EQ(n, 3u);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(buf[i].Id, 0x22 + i);
    EXPECT_EQ(TAVRO_Read(h, buf, 5, &n), ERR_OK);
    EXPECT_EQ(n, 0u);
}

// A blocking read of nothing still waits for a frame, and leaves it stored;
// switched back to polling, reads return at once.
TEST_F(ReadWriteTest, BlockingReadOfZeroWaitsAndLeavesTheFrame) {
    ASSERT_EQ(TAVRO_Ioctl(h, REQ_SET_BLOCKING_READ, 1), ERR_OK);
    CanMessage dummy = Garbage();
    uint32_t n = 77;
    auto reader = std::async(std::launch::async,
                             [&] { return TAVRO_Read(h, &dummy, 0, &n); });
    EXPECT_EQ(reader.wait_for(150ms), std::future_status::timeout)
        << "read did not wait";
    sim.inject("t5551AB\r");
    if (reader.wait_for(5s) != std::future_status::ready) {
        sim.inject("t5551AB\r");
        ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
        FAIL() << "blocking read never returned";
    }
    EXPECT_EQ(reader.get(), ERR_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(IsZero(dummy)) << "count 0 touched the array";

    ASSERT_EQ(TAVRO_Ioctl(h, REQ_SET_BLOCKING_READ, 0), ERR_OK);
    CanMessage buf[2];
    EXPECT_EQ(TAVRO_Read(h, buf, 2, &n), ERR_OK);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(buf[0].Id, 0x555u);
    const auto start = Clock::now();
    EXPECT_EQ(TAVRO_Read(h, buf, 2, &n), ERR_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_LT(Clock::now() - start, 1s);
}

// Frames that arrive together release as many blocked readers as there are
// frames, each with a frame of its own.
TEST_F(ReadWriteTest, FramesArrivingTogetherReleaseAsManyBlockedReaders) {
    ASSERT_EQ(TAVRO_Ioctl(h, REQ_SET_BLOCKING_READ, 1), ERR_OK);
    auto read = [this] {
        CanMessage m = Garbage();
        uint32_t n = 0;
        TAVRO_Read(h, &m, 1, &n);
        return n == 1 ? m.Id : 0xFFFFFFFFu;
    };
    auto first = std::async(std::launch::async, read);
    auto second = std::async(std::launch::async, read);
    EXPECT_EQ(first.wait_for(150ms), std::future_status::timeout)
        << "read did not wait";
    sim.inject("t1001AA\rt2001BB\r");
    bool done = first.wait_for(5s) == std::future_status::ready &&
                second.wait_for(5s) == std::future_status::ready;
    if (!done) {
        // Free a reader that was left waiting before failing.
        sim.inject("t3001CC\rt3001CC\r");
        first.wait_for(5s);
        second.wait_for(5s);
    }
    ASSERT_TRUE(done) << "a blocked reader was not released";
    std::vector<uint32_t> ids = {first.get(), second.get()};
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<uint32_t>{0x100, 0x200}));
}

// Frames of every kind go out in array order; count 0 queues nothing.
TEST_F(ReadWriteTest, WriteThenFlushSendsEveryKindInOrder) {
    uint32_t n = 77;
    EXPECT_EQ(TAVRO_Write(h, nullptr, 0, &n), ERR_OK);
    EXPECT_EQ(n, 0u);

    CanMessage remote = Frame(0x7FF, {}, FLAG_REMOTE);
    remote.Size = 3;  // the requested length; no data digits follow
    CanMessage extRemote = Frame(0x1FFFFFFF, {}, FLAG_EXTENDED | FLAG_REMOTE);
    extRemote.Size = 8;
    const CanMessage out[4] = {
        Frame(0x000, {}), Frame(0x0AB, {0x0F, 0xF0, 0x00}), remote, extRemote};
    EXPECT_EQ(TAVRO_Write(h, out, 4, &n), ERR_OK);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(TAVRO_Flush(h), ERR_OK);
    ASSERT_TRUE(sim.waitLines(4, 3s));
    EXPECT_EQ(sim.texts(),
              (Texts{"t0000", "t0AB30FF000", "r7FF3", "R1FFFFFFF8"}));
}

// A message that no line can carry stops the batch: the frames before it
// are queued and counted, and go out.
TEST_F(ReadWriteTest, UnencodableMessageStopsTheBatch) {
    CanMessage tooLong = Frame(0x001, {1, 2, 3, 4, 5, 6, 7, 8});
    tooLong.Size = 9;
    const CanMessage out[3] = {Frame(0x100, {0x01}), tooLong,
                               Frame(0x101, {0x02})};
    uint32_t n = 77;
    EXPECT_EQ(TAVRO_Write(h, out, 3, &n), ERR_GENERIC);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(TAVRO_Flush(h), ERR_OK);
    ASSERT_TRUE(sim.waitLines(1, 3s));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sim.texts(), (Texts{"t100101"}));
}

}  // namespace
