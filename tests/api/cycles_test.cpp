// Open/close cycles that leave no descriptor and no thread behind.
#include <gtest/gtest.h>

#include "api_support.h"
#include "sim_adapter.h"
#include "tavro_api.h"

using namespace api;
using sim::SimAdapter;

namespace {

TEST(Cycles, OpenCloseCyclesLeaveNothingBehind) {
    SimAdapter sim;
    const int fds = CountFds();
    const int tasks = CountTasks();
    for (int i = 0; i < 100; ++i) {
        const int32_t h = TAVRO_Open(sim.ptyName().c_str(), i % 2 == 0 ? MODE_NORMAL : MODE_LISTEN_ONLY);
        ASSERT_EQ(h, 1) << "cycle " << i;
        ASSERT_EQ(TAVRO_Close(h), ERR_OK) << "cycle " << i;
    }
    EXPECT_EQ(CountFds(), fds);
    EXPECT_TRUE(Eventually([&] { return CountTasks() == tasks; })) << CountTasks() << " vs " << tasks;
    // Each open sends its mode's own command.
    EXPECT_EQ(sim.count("O"), 50u);
    EXPECT_EQ(sim.count("L"), 50u);
    EXPECT_EQ(sim.count("C"), 200u);
}

}  // namespace
