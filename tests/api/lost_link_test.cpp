// A lost link is noticed wherever it shows, and then fails every call that
// would need it: a hang-up or reset in the middle of a configuration
// request is said once and kept in the status word like one the receive
// thread meets; status queries give no reply (-1) with the bit; writes,
// flushes and, once the frames received before are read, reads fail; and
// readers blocked on an empty ring return.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/eventfd.h>

#include "api_support.h"
#include "log_capture.h"
#include "sim_adapter.h"
#include "tavro_api.h"

using namespace api;
using sim::SimAdapter;

namespace {

size_t LostLines(const LogCapture &log) {
    size_t n = 0;
    std::istringstream text(log.text());
    for (std::string line; std::getline(text, line);)
        if (line.find("the link to the adapter is lost (") != std::string::npos)
            ++n;
    return n;
}

int32_t Status(int32_t h, uint32_t *status) {
    return TAVRO_Ioctl(h, REQ_GET_STATUS, reinterpret_cast<uintptr_t>(status));
}

struct HangUpCase {
    const char *name;
    char command;  // the adapter hangs up when it gets this one
    bool reset;    // with a reset, else with an end of stream
};

struct HangUpInARequest : testing::TestWithParam<HangUpCase> {};

TEST_P(HangUpInARequest, IsReportedOnceAndEveryLaterCallFails) {
    const HangUpCase &c = GetParam();
    SimAdapter sim({.pty = false, .tcp = true});
    const int32_t h = TAVRO_Open(sim.tcpName().c_str(), MODE_NORMAL);
    ASSERT_GT(h, 0);
    const int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(efd, 0);
    ASSERT_EQ(TAVRO_SetRcvEvent(h, efd), ERR_OK);
    sim.inject("t1230\rt1231AA\r");
    ASSERT_EQ(WaitEvents(efd, 2), 2u);

    LogCapture log(LOG_MINIMAL);
    sim.hangUpOn(c.command, true, c.reset);
    EXPECT_NE(TAVRO_Ioctl(h, REQ_SET_SPEED, 6), ERR_OK);

    // Known at once: the failed request noticed it.
    uint32_t status = 0;
    EXPECT_EQ(Status(h, &status), -1);
    EXPECT_NE(status & STATUS_LINK_LOST, 0u) << std::hex << status;
    const CanMessage tx = Frame(0x321, {1});
    for (int i = 0; i < 20; ++i) {
        uint32_t n = 77;
        EXPECT_EQ(TAVRO_Write(h, &tx, 1, &n), ERR_GENERIC);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(TAVRO_Flush(h), ERR_GENERIC);
    }
    // What came before is still read; then reads fail too.
    CanMessage rx[4];
    uint32_t n = 0;
    EXPECT_EQ(TAVRO_Read(h, rx, 4, &n), ERR_OK);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(TAVRO_Read(h, rx, 4, &n), ERR_GENERIC);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(Status(h, &status), -1);
    EXPECT_NE(status & STATUS_LINK_LOST, 0u) << "the bit stays";
    EXPECT_EQ(LostLines(log), 1u) << log.text();

    EXPECT_EQ(TAVRO_Close(h), ERR_OK);
    close(efd);
}

INSTANTIATE_TEST_SUITE_P(
    Tcp, HangUpInARequest,
    testing::Values(HangUpCase{"EndOfStreamOnTheCommand", 'S', false},
                    HangUpCase{"ResetOnTheCommand", 'S', true},
                    HangUpCase{"EndOfStreamOnTheClose", 'C', false},
                    HangUpCase{"ResetOnTheClose", 'C', true}),
    [](const testing::TestParamInfo<HangUpCase> &i) {
        return std::string(i.param.name);
    });

// How the adapter goes away while readers wait on an empty ring.
struct GoneCase {
    const char *name;
    bool tcp;
    void (*end)(std::unique_ptr<SimAdapter> &);
};

struct BlockedReaders : testing::TestWithParam<GoneCase> {};

TEST_P(BlockedReaders, ReturnWhenTheLinkIsLost) {
    const GoneCase &c = GetParam();
    auto sim = std::make_unique<SimAdapter>(
        SimAdapter::Options{.pty = !c.tcp, .tcp = c.tcp});
    const int32_t h = TAVRO_Open(
        (c.tcp ? sim->tcpName() : sim->ptyName()).c_str(), MODE_NORMAL);
    ASSERT_GT(h, 0);
    ASSERT_EQ(TAVRO_Ioctl(h, REQ_SET_BLOCKING_READ, 1), ERR_OK);

    struct Result {
        int32_t r;
        uint32_t n;
    };
    std::vector<std::future<Result>> readers;
    for (int i = 0; i < 3; ++i)
        readers.push_back(std::async(std::launch::async, [h, i] {
            CanMessage rx[8];
            uint64_t times[8];
            uint32_t n = 99;
            int32_t r = i == 2 ? TAVRO_ReadTimed(h, rx, times, 8, &n)
                               : TAVRO_Read(h, rx, 8, &n);
            return Result{r, n};
        }));
    std::this_thread::sleep_for(200ms);  // all three wait by now
    for (auto &f : readers)
        ASSERT_EQ(f.wait_for(0ms), std::future_status::timeout)
            << "a reader did not wait";

    c.end(sim);
    bool stuck = false;
    for (auto &f : readers)
        stuck |= f.wait_for(3s) != std::future_status::ready;
    EXPECT_FALSE(stuck) << "a blocked reader was not woken";
    if (stuck) TAVRO_Close(h);  // lets them go, so that the test ends
    for (auto &f : readers) {
        const Result res = f.get();
        if (stuck) continue;
        EXPECT_EQ(res.r, ERR_GENERIC);
        EXPECT_EQ(res.n, 0u);
    }
    if (stuck) return;

    // A read loop ends: the next read returns at once with the same result.
    CanMessage rx[8];
    uint32_t n = 99;
    const auto start = Clock::now();
    EXPECT_EQ(TAVRO_Read(h, rx, 8, &n), ERR_GENERIC);
    EXPECT_EQ(n, 0u);
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_EQ(TAVRO_Close(h), ERR_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BlockedReaders,
    testing::Values(
        GoneCase{"PtyAdapterGone", false,
                 [](std::unique_ptr<SimAdapter> &s) { s.reset(); }},
        GoneCase{"TcpAdapterGone", true,
                 [](std::unique_ptr<SimAdapter> &s) { s.reset(); }},
        GoneCase{"TcpReset", true,
                 [](std::unique_ptr<SimAdapter> &s) { s->resetConnections(); }},
        GoneCase{"TcpPeerCloses", true,
                 [](std::unique_ptr<SimAdapter> &s) { s->dropConnections(); }}),
    [](const testing::TestParamInfo<GoneCase> &i) {
        return std::string(i.param.name);
    });

}  // namespace
