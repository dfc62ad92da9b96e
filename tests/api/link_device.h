// link_device.h - a device opened on the emulated adapter over a pty or
// over TCP (the test's parameter: true for TCP), closed at the end.
#ifndef TAVRO_TEST_LINK_DEVICE_H
#define TAVRO_TEST_LINK_DEVICE_H

#include <gtest/gtest.h>

#include <string>

#include "api_support.h"
#include "sim_adapter.h"
#include "tavro_api.h"

namespace api {

struct LinkDevice : testing::TestWithParam<bool> {
    sim::SimAdapter sim{
        sim::SimAdapter::Options{.pty = !GetParam(), .tcp = GetParam()}};
    int32_t h = 0;

    std::string name() const {
        return GetParam() ? sim.tcpName() : sim.ptyName();
    }
    void SetUp() override {
        h = TAVRO_Open(name().c_str(), MODE_NORMAL);
        ASSERT_GT(h, 0);
        // Over TCP the open's last connection is the one that stays.
        ASSERT_TRUE(sim.waitFor("O", 3s));
    }
    void TearDown() override {
        if (h > 0) {
            EXPECT_EQ(TAVRO_Close(h), ERR_OK);
        }
    }
};

// Names the two instances of a LinkDevice suite.
inline std::string LinkName(const testing::TestParamInfo<bool> &i) {
    return i.param ? "Tcp" : "Pty";
}

}  // namespace api

#endif
