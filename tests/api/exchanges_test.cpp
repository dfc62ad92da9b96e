// The open's queries and the configuration exchanges against what adapters
// do around a command: replies that arrive in pieces, frames that the
// adapter had received before its channel closed, status queries and writers
// on other threads meanwhile, and the time the adapter's channel stays
// closed for a request.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <sys/eventfd.h>

#include "api_support.h"
#include "fault_support.h"
#include "sim_adapter.h"
#include "tavro_api.h"

using namespace api;
using faults::SequenceOf;
using sim::SimAdapter;

namespace {

std::string NameOf(const SimAdapter &sim, bool tcp) {
    return tcp ? sim.tcpName() : sim.ptyName();
}

std::string LinkName(const testing::TestParamInfo<bool> &i) {
    return i.param ? "Tcp" : "Pty";
}

struct OnLink : testing::TestWithParam<bool> {};

// The serial number and version replies, split into pieces of three bytes
// (separate TCP segments), are read up to their carriage return.
TEST_P(OnLink, SplitIdentityRepliesAreReadWhole) {
    SimAdapter sim({.pty = !GetParam(),
                    .tcp = GetParam(),
                    .serial = 87654321,
                    .version = 0x2A3B});
    sim.splitReplies(3, 30ms);
    const int32_t h = TAVRO_Open(NameOf(sim, GetParam()).c_str(), MODE_NORMAL);
    ASSERT_GT(h, 0);
    HardwareInfo info{};
    ASSERT_EQ(
        TAVRO_Ioctl(h, REQ_GET_HWINFO, reinterpret_cast<uintptr_t>(&info)),
        ERR_OK);
    EXPECT_EQ(info.SerialNumber, 87654321u);
    EXPECT_EQ(info.HwVersion, 0x2A);
    EXPECT_EQ(info.SwVersion, 0x3B);
    EXPECT_EQ(TAVRO_Close(h), ERR_OK);
}

// Frames that reach the host behind "C" (the adapter had received them
// before its channel closed) are stored, in order, ahead of later frames,
// each with its event.
TEST_P(OnLink, FramesMetByARequestsPurgeAreDelivered) {
    SimAdapter sim({.pty = !GetParam(), .tcp = GetParam()});
    const int32_t h = TAVRO_Open(NameOf(sim, GetParam()).c_str(), MODE_NORMAL);
    ASSERT_GT(h, 0);
    const int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(efd, 0);
    ASSERT_EQ(TAVRO_SetRcvEvent(h, efd), ERR_OK);
    constexpr uint64_t kBefore = 100, kAfter = 50;
    std::string early;
    for (uint64_t i = 0; i < kBefore; ++i) early += SimAdapter::numbered(i);
    sim.setReply('C', early + "\r");
    ASSERT_EQ(TAVRO_Ioctl(h, REQ_SET_SPEED, 6), ERR_OK);
    sim.clearReply('C');
    std::string later;
    for (uint64_t i = kBefore; i < kBefore + kAfter; ++i)
        later += SimAdapter::numbered(i);
    sim.inject(later);

    const std::vector<CanMessage> got = ReadFrames(h, kBefore + kAfter);
    ASSERT_EQ(got.size(), kBefore + kAfter);
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(SequenceOf(got[i]), int64_t(i)) << "at " << i;
    EXPECT_EQ(WaitEvents(efd, kBefore + kAfter), kBefore + kAfter);
    EXPECT_EQ(TAVRO_Close(h), ERR_OK);
    close(efd);
}

INSTANTIATE_TEST_SUITE_P(Links, OnLink, testing::Values(false, true), LinkName);

// A request keeps the adapter's channel closed only for its commands: the
// purge before them waits for about 100 ms of quiet on a network device
// too, not for a network read's full second.
TEST(OverTcp, ARequestClosesTheChannelOnlyBriefly) {
    SimAdapter sim({.pty = false, .tcp = true});
    const int32_t h = TAVRO_Open(sim.tcpName().c_str(), MODE_NORMAL);
    ASSERT_GT(h, 0);
    for (int round = 0; round < 3; ++round) {
        sim.clearLines();
        ASSERT_EQ(TAVRO_Ioctl(h, REQ_SET_SPEED, 6), ERR_OK);
        const auto lines = sim.lines();
        ASSERT_EQ(lines.size(), 3u);
        ASSERT_EQ(lines.front().text, "C");
        ASSERT_EQ(lines.back().text, "O");
        EXPECT_LT(lines.back().at - lines.front().at, 600ms)
            << "the channel stayed closed for "
            << std::chrono::duration_cast<ms>(lines.back().at -
                                              lines.front().at)
                   .count()
            << " ms";
    }
    EXPECT_EQ(TAVRO_Close(h), ERR_OK);
}

// Two threads configure one device while a third writes frames and a fourth
// asks for the status: no "F" lands between an exchange's "C" and its
// reopen, and every query is answered.
TEST(OverTcp, StatusQueriesWaitForExchanges) {
    SimAdapter sim({.pty = false, .tcp = true});
    const int32_t h = TAVRO_Open(sim.tcpName().c_str(), MODE_NORMAL);
    ASSERT_GT(h, 0);
    ASSERT_TRUE(sim.waitFor("O", 3s));
    sim.clearLines();

    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i)
                if (TAVRO_Ioctl(h, t == 0 ? REQ_SET_SPEED : REQ_SET_TIMESTAMP,
                                t == 0 ? 6 : 0) != ERR_OK)
                    ++refused;
        });
    std::thread writer([&] {
        const CanMessage m = Frame(0x123, {1, 2});
        while (!stop) {
            uint32_t n = 0;
            TAVRO_Write(h, &m, 1, &n);
            std::this_thread::sleep_for(1ms);
        }
    });
    int failed = 0;
    for (int i = 0; i < 40; ++i) {
        uint32_t status = 0;
        if (TAVRO_Ioctl(h, REQ_GET_STATUS,
                        reinterpret_cast<uintptr_t>(&status)) != ERR_OK)
            ++failed;
    }
    for (auto &t : threads) t.join();
    stop = true;
    writer.join();
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(failed, 0) << "of 40 status queries";

    int inside = 0;
    bool closed = false;
    for (const std::string &text : sim.texts()) {
        if (text == "C") closed = true;
        if (text == "O") closed = false;
        if (closed && text == "F") ++inside;
    }
    EXPECT_EQ(inside, 0) << "status queries inside an exchange";
    EXPECT_EQ(TAVRO_Close(h), ERR_OK);
}

}  // namespace
