// A device's whole life through the interface, step by step, once over a
// pseudo-terminal and once over TCP: open, configure, write, receive by
// polling, blocking and event, identity and status, and close.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <future>

#include "api_support.h"
#include "sim_adapter.h"
#include "tavro_api.h"

using namespace api;
using sim::SimAdapter;
using Texts = std::vector<std::string>;

namespace {

enum class Link { Pty, Tcp };
void PrintTo(Link l, std::ostream *os) {
    *os << (l == Link::Tcp ? "tcp" : "pty");
}

struct RoadTest : testing::TestWithParam<Link> {
    SimAdapter sim;
    bool tcp() const { return GetParam() == Link::Tcp; }
    std::string name() const { return tcp() ? sim.tcpName() : sim.ptyName(); }
};

TEST_P(RoadTest, StepByStep) {
    const uint32_t serial = tcp() ? 87654321u : 12345678u;
    sim.setSerial(serial);
    sim.setVersion(0x1013);

    // 1. Open: reset, identity queries, then the CAN channel opened.
    Texts opened;
    const int32_t h = OpenOnSim(sim, name(), MODE_NORMAL, &opened);
    ASSERT_EQ(h, 1);
    EXPECT_EQ(opened, (Texts{"C", "N", "V", "O"}));

    // Identity as read at open; byte 7 is the caller's.
    {
        HardwareInfo info;
        std::memset(&info, 0xAB, sizeof info);
        ASSERT_EQ(
            TAVRO_Ioctl(h, REQ_GET_HWINFO, reinterpret_cast<uintptr_t>(&info)),
            ERR_OK);
        EXPECT_EQ(info.SerialNumber, serial);
        EXPECT_EQ(info.HwVersion, 0x10);
        EXPECT_EQ(info.SwVersion, 0x13);
        EXPECT_EQ(info.LinkType, tcp() ? LINK_NETWORK : LINK_SERIAL);
        EXPECT_EQ(reinterpret_cast<const uint8_t *>(&info)[7], 0xAB);
    }

    // 2. Bit rate: the exchange closes and reopens the adapter's channel.
    sim.clearLines();
    ASSERT_EQ(TAVRO_Ioctl(h, REQ_SET_SPEED, 500), ERR_OK);
    ASSERT_TRUE(sim.waitLines(3, 3s));
    EXPECT_EQ(sim.texts(), (Texts{"C", "S500", "O"}));

    // 3. Two frames leave without an explicit flush.
    sim.clearLines();
    const CanMessage out[2] = {
        Frame(0x123, {0x11, 0x22}),
        Frame(0x1ABCDE0F, {1, 2, 3, 4, 5, 6, 7, 0xFE}, FLAG_EXTENDED),
    };
    uint32_t written = 99;
    ASSERT_EQ(TAVRO_Write(h, out, 2, &written), ERR_OK);
    EXPECT_EQ(written, 2u);
    ASSERT_TRUE(sim.waitLines(2, 3s));
    EXPECT_EQ(sim.texts(), (Texts{"t12321122", "T1ABCDE0F801020304050607FE"}));

    // 4. Polling read of an injected frame.
    sim.inject("t7FF3AABBCC\r");
    {
        auto got = ReadFrames(h, 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].Id, 0x7FFu);
        EXPECT_EQ(got[0].Size, 3);
        EXPECT_EQ(got[0].Data[0], 0xAA);
        EXPECT_EQ(got[0].Data[1], 0xBB);
        EXPECT_EQ(got[0].Data[2], 0xCC);
        EXPECT_EQ(got[0].Data[3], 0);
        EXPECT_EQ(got[0].Flags, FLAG_STANDARD);
        EXPECT_EQ(got[0].Timestamp, 0);
    }

    // 5. Blocking read: waits until a frame comes from another thread.
    ASSERT_EQ(TAVRO_Ioctl(h, REQ_SET_BLOCKING_READ, 1), ERR_OK);
    {
        CanMessage buf[4];
        uint32_t n = 99;
        auto reader = std::async(std::launch::async,
                                 [&] { return TAVRO_Read(h, buf, 4, &n); });
        EXPECT_EQ(reader.wait_for(150ms), std::future_status::timeout)
            << "read did not wait";
        std::thread injector([this] {
            std::this_thread::sleep_for(50ms);
            sim.inject("T000004562DEAD\r");
        });
        injector.join();
        if (reader.wait_for(5s) != std::future_status::ready) {
            sim.inject("t0010\r");  // release the reader before failing
            ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
            FAIL() << "blocking read never returned";
        }
        EXPECT_EQ(reader.get(), ERR_OK);
        ASSERT_EQ(n, 1u);
        EXPECT_EQ(buf[0].Id, 0x456u);
        EXPECT_EQ(buf[0].Flags, FLAG_EXTENDED);
        EXPECT_EQ(buf[0].Size, 2);
        EXPECT_EQ(buf[0].Data[0], 0xDE);
        EXPECT_EQ(buf[0].Data[1], 0xAD);
    }
    ASSERT_EQ(TAVRO_Ioctl(h, REQ_SET_BLOCKING_READ, 0), ERR_OK);

    // 6. The receive event counts stored frames; 0 stops it.
    const int efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(efd, 0);
    ASSERT_EQ(TAVRO_SetRcvEvent(h, static_cast<intptr_t>(efd)), ERR_OK);
    // A frame's event is set after the frame is in the ring, so the frame
    // that the blocking read took may still signal the new event: let the
    // receive thread finish with it, then start counting.
    std::this_thread::sleep_for(50ms);
    DrainEvent(efd);
    sim.inject("t1000\rt1011AA\rt1022AABB\r");
    EXPECT_EQ(WaitEvents(efd, 3), 3u);
    EXPECT_EQ(ReadFrames(h, 3).size(), 3u);
    EXPECT_EQ(DrainEvent(efd), 0u) << "more events than frames";
    ASSERT_EQ(TAVRO_SetRcvEvent(h, 0), ERR_OK);
    sim.inject("t2000\r");
    EXPECT_EQ(ReadFrames(h, 1).size(), 1u);
    EXPECT_EQ(DrainEvent(efd), 0u) << "event set after it was removed";

    // 7. Status: the adapter's status byte.
    sim.setStatus(0x25);
    sim.clearLines();
    uint32_t status = 0xFFFFFFFF;
    ASSERT_EQ(
        TAVRO_Ioctl(h, REQ_GET_STATUS, reinterpret_cast<uintptr_t>(&status)),
        ERR_OK);
    EXPECT_EQ(status, 0x25u);
    EXPECT_EQ(sim.texts(), (Texts{"F"}));

    // 8. Close right after a write: the queued frames go out before "C".
    sim.clearLines();
    const CanMessage last[2] = {Frame(0x001, {0x01}), Frame(0x002, {0x02})};
    ASSERT_EQ(TAVRO_Write(h, last, 2, &written), ERR_OK);
    ASSERT_EQ(TAVRO_Close(h), ERR_OK);
    ASSERT_TRUE(sim.waitLines(3, 3s));
    EXPECT_EQ(sim.texts(), (Texts{"t001101", "t002102", "C"}));
    if (tcp()) {
        EXPECT_TRUE(Eventually([&] { return sim.openConnections() == 0; }));
    }

    // The event stays the application's: still open after the close.
    EXPECT_NE(fcntl(efd, F_GETFD), -1);
    close(efd);
    EXPECT_EQ(TAVRO_Close(h), ERR_BAD_HANDLE);
}

INSTANTIATE_TEST_SUITE_P(Links, RoadTest, testing::Values(Link::Pty, Link::Tcp),
                         [](const testing::TestParamInfo<Link> &i) {
                             return i.param == Link::Tcp ? std::string("Tcp")
                                                         : std::string("Pty");
                         });

}  // namespace
