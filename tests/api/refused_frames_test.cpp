// Frames the adapter refuses (BEL where "z" / "Z" is due) are reported in
// the status word; a BEL that answers a command is no frame's refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_support.h"
#include "link_device.h"
#include "log_capture.h"
#include "sim_adapter.h"
#include "tavro_api.h"

using namespace api;
using sim::SimAdapter;

namespace {

struct RefusedFrames : LinkDevice {
    // Writes standard and extended frames and waits until the adapter has
    // answered them all.
    void Send(unsigned standard, unsigned extended) {
        std::vector<CanMessage> m;
        for (unsigned i = 0; i < standard; ++i) m.push_back(Frame(0x100, {1}));
        for (unsigned i = 0; i < extended; ++i)
            m.push_back(Frame(0x10000, {2}, FLAG_EXTENDED));
        const size_t lines = sim.lines().size();
        uint32_t n = 0;
        EXPECT_EQ(TAVRO_Write(h, m.data(), uint32_t(m.size()), &n), ERR_OK);
        EXPECT_EQ(n, m.size());
        EXPECT_EQ(TAVRO_Flush(h), ERR_OK);
        EXPECT_TRUE(sim.waitLines(lines + m.size(), 3s));
        EXPECT_TRUE(sim.waitDrained(3s));
        std::this_thread::sleep_for(50ms);  // the replies are parsed
    }
    uint32_t Status() {
        uint32_t status = 0;
        EXPECT_EQ(TAVRO_Ioctl(h, REQ_GET_STATUS,
                              reinterpret_cast<uintptr_t>(&status)),
                  ERR_OK);
        return status;
    }
};

INSTANTIATE_TEST_SUITE_P(Link, RefusedFrames, testing::Values(false, true),
                         LinkName);

TEST_P(RefusedFrames, AreReportedInTheStatusWordOnce) {
    LogCapture log(LOG_MINIMAL);
    Send(3, 2);
    EXPECT_EQ(Status() & STATUS_TX_REFUSED, 0u) << "every frame was taken";

    sim.refuse('t');
    Send(3, 2);
    sim.refuse('t', false);
    uint32_t status = Status();
    EXPECT_NE(status & STATUS_TX_REFUSED, 0u) << std::hex << status;
    EXPECT_EQ(status & STATUS_TX_DROPPED, 0u) << std::hex << status;
    // Read and cleared by the query; taken frames do not set it again.
    Send(2, 2);
    EXPECT_EQ(Status() & STATUS_TX_REFUSED, 0u);
    // One line for the three (they may come in more than one read); the
    // next refusal, after the query, is the fourth.
    sim.refuse('t');
    Send(1, 0);
    sim.refuse('t', false);
    EXPECT_NE(Status() & STATUS_TX_REFUSED, 0u);
    size_t lines = 0;
    for (const std::string &m : log.messages())
        lines += m.rfind("the adapter refused ", 0) == 0;
    EXPECT_EQ(lines, 2u) << log.text();
    EXPECT_TRUE(log.contains("the adapter refused 1 frame(s) (4 in all)"))
        << log.text();
}

// Refused commands: a setter's own command, the reopen that ends it, and a
// status query.  None of their BELs counts as a refused frame.
TEST_P(RefusedFrames, ACommandsRefusalIsNoFramesRefusal) {
    Send(2, 1);
    sim.refuse('Z');
    EXPECT_EQ(TAVRO_Ioctl(h, REQ_SET_TIMESTAMP, 1), ERR_COMMAND);
    sim.refuse('Z', false);
    sim.refuse('O');
    TAVRO_Ioctl(h, REQ_SET_TIMESTAMP, 0);  // the reopen is refused
    sim.refuse('O', false);
    ASSERT_EQ(TAVRO_Ioctl(h, REQ_SET_TIMESTAMP, 0), ERR_OK);
    Send(2, 1);
    sim.refuse('F');
    uint32_t status = 0;
    EXPECT_NE(
        TAVRO_Ioctl(h, REQ_GET_STATUS, reinterpret_cast<uintptr_t>(&status)),
        ERR_OK);
    sim.refuse('F', false);
    std::this_thread::sleep_for(50ms);
    Send(2, 1);
    status = Status();
    EXPECT_EQ(status & STATUS_TX_REFUSED, 0u) << std::hex << status;
}

}  // namespace
