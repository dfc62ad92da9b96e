// device_fixture.h - a device opened on the emulated adapter, for the tests
// that need a running receive thread.
#ifndef TAVRO_TEST_DEVICE_FIXTURE_H
#define TAVRO_TEST_DEVICE_FIXTURE_H

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sim_adapter.h"
#include "tavro_internal.h"
#include "wait.h"

namespace fixture {

using namespace std::chrono_literals;

using testing_support::Eventually;

// A CanMessage from its fields.
inline CanMessage Msg(uint32_t id, uint8_t size, std::array<uint8_t, 8> data,
                      uint8_t flags, uint16_t ts = 0) {
    CanMessage m{};
    m.Id = id;
    m.Size = size;
    std::memcpy(m.Data, data.data(), 8);
    m.Flags = flags;
    m.Timestamp = ts;
    return m;
}

// TAVRO_Open on the adapter (pty or host:port); the adapter's record of the
// open sequence is cleared once its last line has arrived.  Closed again on
// destruction.
struct OpenedDevice {
    sim::SimAdapter &sim;
    int32_t handle = 0;
    DeviceContext *dev = nullptr;
    std::vector<std::string> openLines;  // what the open sent

    OpenedDevice(sim::SimAdapter &adapter, const std::string &name,
                 int32_t mode = MODE_NORMAL)
        : sim(adapter) {
        sim.clearLines();
        handle = TAVRO_Open(name.c_str(), mode);
        dev = FindHandle(handle);
        if (dev != nullptr) {
            sim.waitLines(4, 5s);  // C, N, V, O
            openLines = sim.texts();
            sim.clearLines();
        }
    }
    ~OpenedDevice() {
        if (dev != nullptr) TAVRO_Close(handle);
    }
    OpenedDevice(const OpenedDevice &) = delete;
    OpenedDevice &operator=(const OpenedDevice &) = delete;

    // The adapter's lines once n have arrived (fewer after the time-out).
    std::vector<std::string> lines(size_t n,
                                   std::chrono::milliseconds timeout = 5s) {
        sim.waitLines(n, timeout);
        return sim.texts();
    }
};

}  // namespace fixture

#endif
