// Drives the C application of road_c.c against the emulated adapter.
#include <gtest/gtest.h>

#include <thread>

#include "sim_adapter.h"

extern "C" int tavro_c_road(const char *deviceName);

using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

TEST(CApplication, WholeRoadOverPty) {
    sim::SimAdapter sim;
    sim.setStatus(0x21);
    // The frame comes once the application's two frames have arrived.
    std::thread adapter([&] {
        if (sim.waitFor("T00ABCDEF133", 10s)) sim.inject("t1232BEEF\r");
    });
    const int step = tavro_c_road(sim.ptyName().c_str());
    adapter.join();
    EXPECT_EQ(step, 0) << "the C application failed at step " << step;
    EXPECT_EQ(sim.texts(), (Texts{"C", "N", "V", "O", "C", "S500", "O",
                                  "t12321122", "T00ABCDEF133", "F", "C"}));
}
