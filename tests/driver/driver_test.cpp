// The driver against the emulated adapter on its pty and over TCP: what
// the exchanges leave inside the record, the status and serial-number
// queries, the pause handshake between the driver and the receive thread,
// the transmit queue of a running device, and the receive thread's sleep.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "device_fixture.h"
#include "log_capture.h"
#include "tavro_internal.h"

namespace {

using fixture::Eventually;
using fixture::Msg;
using fixture::OpenedDevice;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

FilterList Filters(uint32_t n) {
    FilterList list{};
    list.Count = static_cast<uint8_t>(n);
    for (uint32_t i = 0; i < n && i < TAVRO_MAX_FILTERS; ++i)
        list.Entries[i] = FilterEntry{0x100 + i, 0x7FF, 0, {}};
    return list;
}

// The configuration exchanges through the interface are a table in
// tests/api/ioctl_test.cpp; here what the interface cannot reach: a filter
// count beyond any list's own (8-bit) count.
TEST(Exchange, AFilterCountAboveTheMostIsRefusedBeforeAnythingIsSent) {
    sim::SimAdapter sim;
    OpenedDevice d(sim, sim.ptyName());
    ASSERT_NE(d.dev, nullptr);
    FilterList many = Filters(64);
    EXPECT_EQ(DriverOps.SetFilters(d.dev, &many, 65), ERR_NO_MEMORY);
    EXPECT_EQ(DriverOps.SetFilters(d.dev, &many, 0xFFFFFFFF), ERR_NO_MEMORY);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(sim.texts().empty());
    EXPECT_EQ(Shared(d.dev->pauseRequest).load(), 0u);
}

TEST(Exchange, OpenAndEachExchangeSendTheModesCommand) {
    const std::pair<int32_t, const char *> modes[] = {{MODE_NORMAL, "O"},
                                                      {MODE_LISTEN_ONLY, "L"},
                                                      {MODE_Y, "Y"},
                                                      {5, "O"},
                                                      {-1, "O"}};
    for (auto [mode, cmd] : modes) {
        sim::SimAdapter sim;
        OpenedDevice d(sim, sim.ptyName(), mode);
        ASSERT_NE(d.dev, nullptr) << mode;
        EXPECT_EQ(d.openLines, (Lines{"C", "N", "V", cmd})) << mode;
        ASSERT_EQ(DriverOps.SetSpeed(d.dev, 125), ERR_OK) << mode;
        EXPECT_EQ(d.lines(3), (Lines{"C", "S125", cmd})) << mode;
    }
}

TEST(Exchange, RefusedCommandStopsTheExchangeAndStillReopens) {
    sim::SimAdapter sim;
    OpenedDevice d(sim, sim.ptyName());
    ASSERT_NE(d.dev, nullptr);
    sim.refuse('M');
    const CodeMask cm{0, 0xFFFFFFFF};
    EXPECT_EQ(DriverOps.SetAccCodeMask(d.dev, &cm), ERR_COMMAND);
    EXPECT_EQ(d.lines(3), (Lines{"C", "M00000000", "O"}));  // no "m"
    EXPECT_EQ(Shared(d.dev->pauseRequest).load(), 0u);
    EXPECT_TRUE(
        Eventually([&] { return Shared(d.dev->pauseAck).load() == 0; }));

    // The running thread parses the status reply and flushes.
    uint32_t status = 0xDEAD;
    EXPECT_EQ(DriverOps.GetStatus(d.dev, &status), ERR_OK);
    EXPECT_EQ(status, 0u);
    CanMessage m{};
    m.Id = 0x123;
    uint32_t written = 0;
    ASSERT_EQ(DriverOps.WriteMessages(d.dev, &m, 1, &written), ERR_OK);
    EXPECT_TRUE(sim.waitFor("t1230", 3s));
}

TEST(Exchange, SilentAdapterFailsAtTheReplyReadWithItsStepLine) {
    sim::SimAdapter sim;
    OpenedDevice d(sim, sim.ptyName());
    ASSERT_NE(d.dev, nullptr);
    LogCapture log(LOG_MINIMAL);
    sim.silent(true);
    EXPECT_EQ(DriverOps.SetSpeed(d.dev, 250), -1);
    // The command's reply, then the reopen's, then the reopen itself.
    EXPECT_EQ(log.messages(),
              (Lines{"ReadData(Device, ... = -1", "ReadData(Device, ... = -1",
                     "OpenDevice(Device... = -1"}))
        << log.text();
    EXPECT_EQ(sim.texts(), (Lines{"C", "S250", "O"}));
    EXPECT_EQ(Shared(d.dev->pauseRequest).load(), 0u);
    sim.silent(false);
}

TEST(Status, ReplyIsReportedOnceThenTheQueryTimesOut) {
    sim::SimAdapter sim;
    OpenedDevice d(sim, sim.ptyName());
    ASSERT_NE(d.dev, nullptr);
    sim.setStatus(0x04);
    uint32_t status = 0xDEAD;
    EXPECT_EQ(DriverOps.GetStatus(d.dev, &status), ERR_OK);
    EXPECT_EQ(status, 0x04u);
    EXPECT_EQ(Shared(d.dev->statusBits).load(), 0u);
    EXPECT_EQ(Shared(d.dev->statusFlags).load() & 1u, 0u);
    EXPECT_EQ(d.lines(1), (Lines{"F"}));  // no reset, no reopen

    sim.silentFor('F');
    status = 0xDEAD;
    auto start = Clock::now();
    EXPECT_EQ(DriverOps.GetStatus(d.dev, &status), -1);
    auto took = Clock::now() - start;
    EXPECT_GE(took, 195ms);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(status, 0u);
}

TEST(Status, RepliesAndOverrunAccumulateUntilTheQuery) {
    sim::SimAdapter sim;
    OpenedDevice d(sim, sim.ptyName());
    ASSERT_NE(d.dev, nullptr);
    sim.silentFor('F');
    sim.inject("F01\r");
    sim.inject("F02\r");
    ASSERT_TRUE(
        Eventually([&] { return Shared(d.dev->statusBits).load() == 0x03u; }));
    uint32_t status = 0;
    EXPECT_EQ(DriverOps.GetStatus(d.dev, &status), ERR_OK);
    EXPECT_EQ(status, 0x03u);

    // A frame lost to a full ring.
    CanMessage m{};
    for (uint32_t i = 0; i < RING_SIZE; ++i)
        ASSERT_EQ(RingPut(d.dev, m), ERR_OK);
    sim.inject("t1230\r");
    ASSERT_TRUE(Eventually([&] {
        return (Shared(d.dev->statusBits).load() & STATUS_OVERRUN) != 0;
    }));
    sim.silentFor('F', false);
    sim.setStatus(0x20);
    EXPECT_EQ(DriverOps.GetStatus(d.dev, &status), ERR_OK);
    EXPECT_EQ(status, STATUS_OVERRUN | 0x20u);
    EXPECT_EQ(Shared(d.dev->ringCount).load(), RING_SIZE);
}

// A record as TAVRO_Open prepares it, before any thread exists.
struct FreshRecord {
    DeviceContext dev;
    explicit FreshRecord(const std::string &name) {
        InitRecord(&dev);
        dev.txBuffer = static_cast<uint8_t *>(std::malloc(TX_BUFFER_SIZE));
        NormalizeDeviceName(name.c_str(), dev.deviceName);
    }
    ~FreshRecord() {
        CloseChannel(&dev);
        std::free(dev.txBuffer);
        DestroyRecord(&dev);
    }
};

TEST(SerialQuery, RepliesOnAFreshRecord) {
    struct Case {
        const char *name;
        std::string nReply, vReply;  // empty: the adapter's own
        int32_t result;
        uint32_t serial;
        uint8_t hw, sw;
    } cases[] = {
        {"default", "", "", ERR_OK, 12345678, 0x10, 0x13},
        {"N alone", "N\r", "", ERR_OK, 0, 0x10, 0x13},
        {"13 bytes", "N00087654321\r", "V2A7F\r", ERR_OK, 87654321, 0x2A, 0x7F},
        {"14 bytes", "N123456789012\r", "", -1, 77, 0xEE, 0xEE},
        {"not N", "X1234\r", "", -1, 77, 0xEE, 0xEE},
        {"V of 4 bytes", "", "V10\r", -1, 12345678, 0xEE, 0xEE},
        {"not V", "", "W1013\r", -1, 12345678, 0xEE, 0xEE},
        {"long sw", "", "V01123\r", ERR_OK, 12345678, 0x01, 0x23},
    };
    sim::SimAdapter sim;
    for (const Case &c : cases) {
        if (!c.nReply.empty()) sim.setReply('N', c.nReply);
        if (!c.vReply.empty()) sim.setReply('V', c.vReply);
        FreshRecord r(sim.ptyName());
        r.dev.serialNumber = 77;
        r.dev.hwVersion = r.dev.swVersion = 0xEE;
        EXPECT_EQ(DriverOps.GetDeviceSerialNrNVersion(&r.dev), c.result)
            << c.name;
        EXPECT_EQ(r.dev.serialNumber, c.serial) << c.name;
        EXPECT_EQ(r.dev.hwVersion, c.hw) << c.name;
        EXPECT_EQ(r.dev.swVersion, c.sw) << c.name;
        EXPECT_EQ(r.dev.channelOpen, 0u) << c.name;
        sim.clearReply('N');
        sim.clearReply('V');
    }
}

TEST(PauseHandshake,
     WithoutThreadResetSendsCAtOnceAndCloseOfClosedChannelFails) {
    sim::SimAdapter sim;
    FreshRecord r(sim.ptyName());
    auto start = Clock::now();
    EXPECT_EQ(DriverOps.ResetDevice(&r.dev), ERR_OK);
    EXPECT_EQ(DriverOps.ResetDevice(&r.dev), ERR_OK);
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_EQ(Shared(r.dev.pauseRequest).load(), 1u);
    sim.waitLines(2, 3s);
    EXPECT_EQ(sim.texts(), (Lines{"C", "C"}));

    LogCapture log(LOG_VERBOSE);
    EXPECT_EQ(DriverOps.CloseDevice(&r.dev), ERR_OK);
    EXPECT_EQ(r.dev.channelOpen, 0u);
    EXPECT_EQ(DriverOps.CloseDevice(&r.dev), -1);
    EXPECT_EQ(log.text(), "");
}

TEST(PauseHandshake, RunningThreadStaysPausedUntilOpenDevice) {
    sim::SimAdapter sim;
    OpenedDevice d(sim, sim.ptyName());
    ASSERT_NE(d.dev, nullptr);
    ASSERT_EQ(DriverOps.ResetDevice(d.dev), ERR_OK);
    EXPECT_EQ(Shared(d.dev->pauseAck).load(), 1u);
    sim.inject("t1230\r");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(Shared(d.dev->ringCount).load(), 0u);  // the input is left alone
    EXPECT_EQ(Shared(d.dev->pauseAck).load(), 1u);
    ASSERT_EQ(DriverOps.ResetDevice(d.dev), ERR_OK);  // already paused: no wait

    PlatHandle port = d.dev->portHandle;
    ASSERT_EQ(DriverOps.OpenDevice(d.dev), ERR_OK);
    EXPECT_EQ(Shared(d.dev->pauseRequest).load(), 0u);
    EXPECT_EQ(d.dev->portHandle, port);
    EXPECT_EQ(d.dev->channelOpen, 1u);
    EXPECT_EQ(d.lines(3), (Lines{"C", "C", "O"}));
    EXPECT_TRUE(
        Eventually([&] { return Shared(d.dev->ringCount).load() == 1u; }));
    EXPECT_TRUE(
        Eventually([&] { return Shared(d.dev->pauseAck).load() == 0u; }));

    // Running again: a queued frame leaves without a flush.
    CanMessage m{};
    m.Id = 0x456;
    uint32_t written = 0;
    ASSERT_EQ(DriverOps.WriteMessages(d.dev, &m, 1, &written), ERR_OK);
    EXPECT_TRUE(sim.waitFor("t4560", 3s));
}

TEST(PauseHandshake, StopWhilePausedEndsTheThread) {
    sim::SimAdapter sim;
    OpenedDevice d(sim, sim.ptyName());
    ASSERT_NE(d.dev, nullptr);
    ASSERT_EQ(DriverOps.ResetDevice(d.dev), ERR_OK);
    // The paused thread sleeps until woken, as StopReceiveThread does.
    Shared(d.dev->stopThread).store(1);
    WakeReceiveThread(d.dev);
    bool ended = Eventually(
        [&] { return pthread_tryjoin_np(d.dev->rxThread.id, nullptr) == 0; });
    EXPECT_TRUE(ended);
    if (ended)
        d.dev->rxThread.started = 0;  // joined: the close has no thread to stop
    EXPECT_EQ(Shared(d.dev->pauseAck).load(), 1u);
}

TEST(PauseHandshake, StopReceiveThreadEndsAPausedThread) {
    sim::SimAdapter sim;
    OpenedDevice d(sim, sim.ptyName());
    ASSERT_NE(d.dev, nullptr);
    ASSERT_EQ(DriverOps.ResetDevice(d.dev), ERR_OK);
    StopReceiveThread(d.dev);
    EXPECT_EQ(d.dev->rxThread.started, 0u);
    EXPECT_EQ(Shared(d.dev->pauseAck).load(), 1u);
}

TEST(Open, RefusedFlowControlFailsTheOpenAndLeavesNothing) {
    sim::SimAdapter sim;
    LogCapture log(LOG_VERBOSE);
    // Only the device's own open asks for RTS/CTS: the first contact works.
    PlatFailCall(PLAT_OP_SERIAL_FLOW, 0, 5);
    EXPECT_EQ(TAVRO_Open(sim.ptyName().c_str(), MODE_NORMAL), ERR_SYSTEM);
    PlatFailCall(PLAT_OP_NONE, 0, 0);
    EXPECT_EQ(FindHandle(1), nullptr);
    EXPECT_TRUE(log.has("*** ", "SetCommState (5)")) << log.text();
    EXPECT_TRUE(log.has("--- ", "OpenDevice")) << log.text();
    EXPECT_EQ(sim.texts(), (Lines{"C", "N", "V"}));
    // The record is gone and the line free: the next open works.
    OpenedDevice d(sim, sim.ptyName());
    EXPECT_EQ(d.handle, 1);
}

TEST(OverTcp, ExchangeAndReceivedFrame) {
    sim::SimAdapter sim;
    OpenedDevice d(sim, sim.tcpName());
    ASSERT_NE(d.dev, nullptr);
    EXPECT_EQ(d.dev->deviceType, DEVTYPE_NETWORK);
    EXPECT_EQ(d.openLines, (Lines{"C", "N", "V", "O"}));
    EXPECT_EQ(d.dev->serialNumber, 12345678u);
    ASSERT_EQ(DriverOps.SetSpeed(d.dev, 500), ERR_OK);
    EXPECT_EQ(d.lines(3), (Lines{"C", "S500", "O"}));

    sim.inject("t1232AABB\r");
    ASSERT_TRUE(
        Eventually([&] { return Shared(d.dev->ringCount).load() == 1u; }));
    CanMessage m{};
    ASSERT_EQ(GetMsgFromBuf(d.dev, &m), ERR_OK);
    EXPECT_EQ(m.Id, 0x123u);
    EXPECT_EQ(m.Size, 2);
    EXPECT_EQ(m.Data[0], 0xAA);
    EXPECT_EQ(m.Data[1], 0xBB);
    EXPECT_EQ(m.Flags, FLAG_STANDARD);
}

TEST(OverTcp, ADroppedConnectionDoesNotKeepTheReceiveThreadBusy) {
    sim::SimAdapter sim;
    OpenedDevice d(sim, sim.tcpName());
    ASSERT_NE(d.dev, nullptr);
    clockid_t cpu;
    ASSERT_EQ(pthread_getcpuclockid(d.dev->rxThread.id, &cpu), 0);
    auto cpuTime = [cpu] {
        timespec ts{};
        clock_gettime(cpu, &ts);
        return std::chrono::seconds(ts.tv_sec) +
               std::chrono::nanoseconds(ts.tv_nsec);
    };
    sim.dropConnections();
    std::this_thread::sleep_for(50ms);
    // The first failed read marks the link lost; the thread then no longer
    // waits on the dead socket, so it uses a small part of the wall time.
    const auto before = cpuTime();
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(cpuTime() - before, 150ms);
}

// On a running device the receive thread sends the queue without a flush.
TEST(WriteMessagesOnDevice, BatchReachesTheAdapterInOrderWithoutFlush) {
    sim::SimAdapter sim;
    OpenedDevice d(sim, sim.ptyName());
    ASSERT_NE(d.dev, nullptr);

    // 40 lines of 22 bytes: more than one transmit buffer.
    std::vector<CanMessage> msgs;
    std::vector<std::string> want;
    for (uint32_t i = 0; i < 40; ++i) {
        msgs.push_back(Msg(0x100 + i, 8, {uint8_t(i), 1, 2, 3, 4, 5, 6, 7}, 0));
        char line[FRAME_LINE_SIZE];
        int32_t len = FormatFrame(line, msgs.back());
        want.emplace_back(line, len - 1);
    }
    uint32_t written = 0;
    ASSERT_EQ(DriverOps.WriteMessages(d.dev, msgs.data(), 40, &written),
              ERR_OK);
    EXPECT_EQ(written, 40u);
    EXPECT_EQ(d.lines(40), want);
    EXPECT_TRUE(
        Eventually([&] { return Shared(d.dev->txPending).load() == 0; }));

    // A batch cut short by an invalid message still sends its first part.
    sim.clearLines();
    msgs = {Msg(0x1, 0, {}, 0), Msg(0x2, 0, {}, 0), Msg(0x2000, 0, {}, 0),
            Msg(0x4, 0, {}, 0)};
    written = 0;
    EXPECT_EQ(DriverOps.WriteMessages(d.dev, msgs.data(), 4, &written),
              ERR_GENERIC);
    EXPECT_EQ(written, 2u);
    EXPECT_EQ(d.lines(2), (std::vector<std::string>{"t0010", "t0020"}));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sim.texts().size(), 2u);
}

// How often a thread has been switched in: once for every wake-up.
uint64_t ContextSwitches(int tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/status");
    uint64_t total = 0;
    for (std::string line; std::getline(f, line);)
        if (line.find("ctxt_switches:") != std::string::npos)
            total += std::strtoull(line.substr(line.find(':') + 1).c_str(),
                                   nullptr, 10);
    return total;
}

// With nothing to receive or send the thread sleeps until something comes;
// a queued frame still wakes it and leaves without a flush.
TEST(ReceiveThread, SleepsWhileIdleAndWakesForAQueuedFrame) {
    for (bool tcp : {false, true}) {
        sim::SimAdapter sim;
        const std::set<int> before = testing_support::TaskIds();
        OpenedDevice d(sim, tcp ? sim.tcpName() : sim.ptyName());
        ASSERT_NE(d.dev, nullptr);
        int tid = 0;
        for (int t : testing_support::TaskIds())
            if (before.count(t) == 0) tid = t;
        ASSERT_NE(tid, 0);
        std::this_thread::sleep_for(50ms);
        uint64_t switches = ContextSwitches(tid);
        std::this_thread::sleep_for(500ms);
        // A thread on a millisecond tick would wake some 500 times.
        EXPECT_LE(ContextSwitches(tid) - switches, 10u)
            << (tcp ? "tcp" : "pty");

        CanMessage m{};
        m.Id = 0x321;
        uint32_t written = 0;
        ASSERT_EQ(DriverOps.WriteMessages(d.dev, &m, 1, &written), ERR_OK);
        EXPECT_TRUE(sim.waitFor("t3210", 3s)) << (tcp ? "tcp" : "pty");
    }
}

}  // namespace
