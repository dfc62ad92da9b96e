// The close of a network device hands everything written to an adapter that
// reads slowly, as a serial-to-Ethernet bridge does, for as long as it keeps
// reading.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_support.h"
#include "sim_adapter.h"
#include "tavro_api.h"

using namespace api;
using sim::SimAdapter;

namespace {

TEST(CloseDrain, EveryFrameReachesASlowNetworkAdapter) {
    SimAdapter sim({.pty = false, .tcp = true});
    const int32_t h = TAVRO_Open(sim.tcpName().c_str(), MODE_NORMAL);
    ASSERT_GT(h, 0);
    ASSERT_TRUE(sim.waitFor("O", 3s));
    sim.clearLines();
    sim.readRate(200'000);

    constexpr uint32_t kFrames = 20'000;
    std::vector<CanMessage> msgs(kFrames);
    for (uint32_t i = 0; i < kFrames; ++i)
        msgs[i] =
            Frame(i & 0x7FF, {uint8_t(i >> 8), uint8_t(i), 1, 2, 3, 4, 5, 6});
    uint32_t n = 0;
    ASSERT_EQ(TAVRO_Write(h, msgs.data(), kFrames, &n), ERR_OK);
    ASSERT_EQ(n, kFrames);
    EXPECT_EQ(TAVRO_Close(h), ERR_OK);

    // About 440 kB at 200 kB/s: every line arrives, the last one "C".
    ASSERT_TRUE(sim.waitLines(kFrames + 1, 20s))
        << sim.lines().size() << " of " << kFrames + 1 << " lines arrived";
    const std::vector<std::string> texts = sim.texts();
    for (uint32_t i = 0; i < kFrames; ++i) {
        char want[32];
        std::snprintf(want, sizeof want, "t%03X8%02X%02X010203040506",
                      i & 0x7FF, (i >> 8) & 0xFF, i & 0xFF);
        ASSERT_EQ(texts[i], want) << "line " << i;
    }
    EXPECT_EQ(texts[kFrames], "C");
}

}  // namespace
