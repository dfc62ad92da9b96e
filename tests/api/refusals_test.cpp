// An adapter that refuses: the open command ("O", "L", "Y"), the reopen at
// the end of a configuration request, or a setter.  A refused open fails the
// open and leaves nothing behind; whatever a request meets, the device ends
// it receiving and sending, with the refusal as the request's result.  And
// the open and the reopen return only once the adapter has opened its
// channel, so a frame sent on the bus right after the call is received.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "api_support.h"
#include "log_capture.h"
#include "sim_adapter.h"
#include "tavro_api.h"

using namespace api;
using sim::SimAdapter;
using Texts = std::vector<std::string>;

namespace {

std::string NameOf(const SimAdapter &sim, bool tcp) {
    return tcp ? sim.tcpName() : sim.ptyName();
}

std::string LinkName(const testing::TestParamInfo<bool> &i) {
    return i.param ? "Tcp" : "Pty";
}

struct RefusedOpenCase {
    const char *name;
    int32_t mode;
    char command;
    bool tcp;
};

struct RefusedOpen : testing::TestWithParam<RefusedOpenCase> {};

TEST_P(RefusedOpen, FailsTheOpenAndReleasesEverything) {
    const RefusedOpenCase &c = GetParam();
    std::thread([] {}).join();  // a sanitizer's own thread comes first
    SimAdapter sim({.pty = !c.tcp, .tcp = c.tcp});
    const int fds = CountFds();
    const int tasks = CountTasks();
    sim.refuse(c.command);
    {
        LogCapture log(LOG_VERBOSE);
        EXPECT_EQ(TAVRO_Open(NameOf(sim, c.tcp).c_str(), c.mode), ERR_SYSTEM);
        EXPECT_TRUE(log.has("--- ", "OpenDevice")) << log.text();
    }
    // The adapter's channel is closed again behind the refused command.
    ASSERT_TRUE(sim.waitLines(5, 3s));
    EXPECT_EQ(sim.texts(),
              (Texts{"C", "N", "V", std::string(1, c.command), "C"}));
    EXPECT_TRUE(Eventually([&] { return CountFds() == fds; }, 3s))
        << CountFds() << " vs " << fds;
    EXPECT_TRUE(Eventually([&] { return CountTasks() == tasks; }, 3s));

    // Nothing was kept: the adapter, accepting again, opens as handle 1.
    sim.refuse(c.command, false);
    const int32_t h = TAVRO_Open(NameOf(sim, c.tcp).c_str(), c.mode);
    EXPECT_EQ(h, 1);
    EXPECT_EQ(TAVRO_Close(h), ERR_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, RefusedOpen,
    testing::Values(RefusedOpenCase{"NormalPty", MODE_NORMAL, 'O', false},
                    RefusedOpenCase{"NormalTcp", MODE_NORMAL, 'O', true},
                    RefusedOpenCase{"ListenOnlyPty", MODE_LISTEN_ONLY, 'L',
                                    false},
                    RefusedOpenCase{"YTcp", MODE_Y, 'Y', true}),
    [](const testing::TestParamInfo<RefusedOpenCase> &i) {
        return std::string(i.param.name);
    });

struct OnLink : testing::TestWithParam<bool> {};

// Whatever a configuration request meets, the device ends it running: the
// channel is reopened, frames are received, status queries answer, and
// written frames reach the adapter.  The request returns the refusal.
TEST_P(OnLink, ARefusedSetterOrReopenLeavesTheDeviceWorking) {
    SimAdapter sim({.pty = !GetParam(), .tcp = GetParam()});
    const int32_t h = TAVRO_Open(NameOf(sim, GetParam()).c_str(), MODE_NORMAL);
    ASSERT_GT(h, 0);
    int seq = 0;
    for (char refused : {'S', 'O'}) {
        SCOPED_TRACE(std::string("refused: ") + refused);
        sim.clearLines();
        sim.refuse(refused);
        EXPECT_EQ(TAVRO_Ioctl(h, REQ_SET_SPEED, 6), ERR_COMMAND);
        sim.refuse(refused, false);
        EXPECT_EQ(sim.texts(), (Texts{"C", "S6", "O"}));

        sim.inject("t1230\r");
        EXPECT_EQ(ReadFrames(h, 1, 3s).size(), 1u) << "nothing received";
        uint32_t status = 0xFFFFFFFF;
        EXPECT_EQ(TAVRO_Ioctl(h, REQ_GET_STATUS,
                              reinterpret_cast<uintptr_t>(&status)),
                  ERR_OK);
        EXPECT_EQ(status, 0u);
        const CanMessage m = Frame(0x300 + uint32_t(seq), {});
        uint32_t n = 0;
        EXPECT_EQ(TAVRO_Write(h, &m, 1, &n), ERR_OK);
        char line[8];
        std::snprintf(line, sizeof line, "t%03X0", 0x300 + seq++);
        EXPECT_TRUE(sim.waitFor(line, 3s)) << "the frame went nowhere";
    }
    EXPECT_EQ(TAVRO_Close(h), ERR_OK);
}

// A frame that another node sends right after the open, or right after a
// request, returns is received: the calls wait for the adapter's answer to
// the open command.
TEST_P(OnLink, AFrameRightAfterTheOpenOrARequestIsReceived) {
    SimAdapter sim({.pty = !GetParam(), .tcp = GetParam(), .bus = true});
    constexpr int kRounds = 20;
    int missedOpen = 0, missedRequest = 0;
    for (int round = 0; round < kRounds; ++round) {
        const int32_t h =
            TAVRO_Open(NameOf(sim, GetParam()).c_str(), MODE_NORMAL);
        ASSERT_GT(h, 0);
        sim.deliver({"t1230"});
        if (ReadFrames(h, 1, 500ms).size() != 1) ++missedOpen;
        ASSERT_EQ(TAVRO_Ioctl(h, REQ_SET_SPEED, 6), ERR_OK);
        sim.deliver({"t1231AA"});
        if (ReadFrames(h, 1, 500ms).size() != 1) ++missedRequest;
        ASSERT_EQ(TAVRO_Close(h), ERR_OK);
    }
    EXPECT_EQ(missedOpen, 0) << "of " << kRounds << " after the open";
    EXPECT_EQ(missedRequest, 0) << "of " << kRounds << " after a request";
}

INSTANTIATE_TEST_SUITE_P(Links, OnLink, testing::Values(false, true), LinkName);

}  // namespace
