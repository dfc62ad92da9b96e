// sim_device.h - a device opened through the interface on the emulated
// adapter, with the adapter's record of the open taken away.
#ifndef TAVRO_TEST_SIM_DEVICE_H
#define TAVRO_TEST_SIM_DEVICE_H

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "sim_adapter.h"
#include "tavro_api.h"

namespace testing_support {

// TAVRO_Open on the adapter (its pty or host:port name).  Once the open has
// succeeded, waits (bounded) for its four lines (C, N, V and the mode's
// command), hands them to *openLines when asked, and clears the adapter's
// record.  Returns what TAVRO_Open returned; a missing line fails the test.
inline int32_t OpenOnSim(sim::SimAdapter &sim, const std::string &name,
                         int32_t mode = MODE_NORMAL,
                         std::vector<std::string> *openLines = nullptr) {
    const int32_t h = TAVRO_Open(name.c_str(), mode);
    if (h <= 0) return h;
    if (!sim.waitLines(4, std::chrono::seconds(5)))
        ADD_FAILURE() << "the open of " << name << " sent "
                      << sim.texts().size() << " of its four lines";
    if (openLines != nullptr) *openLines = sim.texts();
    sim.clearLines();
    return h;
}

// OpenOnSim for the scope: closed again on destruction.
struct SimDevice {
    sim::SimAdapter &sim;
    std::vector<std::string> openLines;  // what the open sent
    int32_t handle;

    SimDevice(sim::SimAdapter &adapter, const std::string &name,
              int32_t mode = MODE_NORMAL)
        : sim(adapter) {
        sim.clearLines();
        handle = OpenOnSim(sim, name, mode, &openLines);
    }
    ~SimDevice() {
        if (handle > 0) TAVRO_Close(handle);
    }
    SimDevice(const SimDevice &) = delete;
    SimDevice &operator=(const SimDevice &) = delete;

    // The adapter's lines once n have arrived (fewer after the time-out).
    std::vector<std::string> lines(
        size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        sim.waitLines(n, timeout);
        return sim.texts();
    }
};

}  // namespace testing_support

#endif
