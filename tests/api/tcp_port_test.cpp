// A network name's port is 1 to 65535 in decimal digits and nothing else:
// any other port fails the open before a connection is tried, so that a
// name never reaches a port it does not name.
#include <gtest/gtest.h>

#include <string>

#include "api_support.h"
#include "log_capture.h"
#include "sim_adapter.h"
#include "tavro_api.h"

using namespace api;
using sim::SimAdapter;

namespace {

TEST(TcpPort, OnlyDigitsFromOneTo65535Connect) {
    SimAdapter sim({.pty = false, .tcp = true});
    const std::string port = std::to_string(sim.tcpPort());
    // Each would reach the adapter's port if it were read loosely.
    const std::string bad[] = {
        std::to_string(sim.tcpPort() + 65536),  // wraps to the port
        port + "x",
        port + " ",
        "+" + port,
        "-" + std::to_string(65536 - sim.tcpPort()),
        "0x" + port,
        "",
    };
    LogCapture log(LOG_NORMAL);
    for (const std::string &p : bad) {
        SCOPED_TRACE("port \"" + p + "\"");
        const std::string name = "127.0.0.1:" + p;
        EXPECT_EQ(TAVRO_Open(name.c_str(), MODE_NORMAL), ERR_NO_DEVICE);
        EXPECT_TRUE(log.contains("port \"" + p.substr(0, 16) +
                                 "\" is not a number from 1 to 65535"))
            << log.text();
    }
    EXPECT_EQ(sim.connectionsAccepted(), 0);

    // Leading zeros are digits too.
    const int32_t h = TAVRO_Open(("127.0.0.1:00" + port).c_str(), MODE_NORMAL);
    EXPECT_GT(h, 0);
    EXPECT_GT(sim.connectionsAccepted(), 0);
    if (h > 0) {
        EXPECT_EQ(TAVRO_Close(h), ERR_OK);
    }
}

}  // namespace
