// device_fixture.h - a device opened on the emulated adapter, with its
// record, for the driver tests that look inside a running device.
#ifndef TAVRO_TEST_DEVICE_FIXTURE_H
#define TAVRO_TEST_DEVICE_FIXTURE_H

#include <chrono>
#include <string>

#include "messages.h"
#include "sim_adapter.h"
#include "sim_device.h"
#include "tavro_internal.h"
#include "wait.h"

namespace fixture {

using namespace std::chrono_literals;

using testing_support::Eventually;
using testing_support::Msg;

// SimDevice (open, the open's lines taken, closed on destruction) and the
// record behind its handle (null when the open failed).
struct OpenedDevice : testing_support::SimDevice {
    DeviceContext *dev;

    OpenedDevice(sim::SimAdapter &adapter, const std::string &name,
                 int32_t mode = MODE_NORMAL)
        : SimDevice(adapter, name, mode), dev(FindHandle(handle)) {}
};

}  // namespace fixture

#endif
