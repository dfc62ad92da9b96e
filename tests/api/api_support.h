// api_support.h - small helpers shared by the interface tests: frames and
// bounded waits on the receive side.
#ifndef TAVRO_TEST_API_SUPPORT_H
#define TAVRO_TEST_API_SUPPORT_H

#include <chrono>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "messages.h"
#include "sim_device.h"
#include "tavro_api.h"
#include "wait.h"

namespace api {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

using testing_support::Frame;
using testing_support::Msg;

// A CanMessage filled with 0xFF in every byte, to show what a call clears.
inline CanMessage Garbage() {
    CanMessage m;
    std::memset(&m, 0xFF, sizeof m);
    return m;
}

inline bool IsZero(const CanMessage &m) {
    static const CanMessage zero{};
    return std::memcmp(&m, &zero, sizeof m) == 0;
}

using testing_support::CountFds;
using testing_support::CountTasks;
using testing_support::Eventually;
using testing_support::OpenOnSim;
using testing_support::SimDevice;

// Polling reads (the device must not block) until n frames are collected.
inline std::vector<CanMessage> ReadFrames(int32_t handle, size_t n,
                                          ms timeout = 3s) {
    std::vector<CanMessage> got;
    Eventually(
        [&] {
            CanMessage buf[16];
            uint32_t k = 0;
            if (TAVRO_Read(handle, buf, 16, &k) != ERR_OK) return true;
            got.insert(got.end(), buf, buf + k);
            return got.size() >= n;
        },
        timeout);
    return got;
}

// Adds up an eventfd's counter until it reaches n; the total seen.
inline uint64_t WaitEvents(int efd, uint64_t n, ms timeout = 3s) {
    uint64_t total = 0;
    const auto end = Clock::now() + timeout;
    while (total < n) {
        uint64_t v = 0;
        if (read(efd, &v, sizeof v) == sizeof v) {
            total += v;
            continue;
        }
        auto left = std::chrono::duration_cast<ms>(end - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{efd, POLLIN, 0};
        poll(&p, 1, static_cast<int>(left));
    }
    return total;
}

// What the counter holds now (0 when nothing was added), emptying it.
inline uint64_t DrainEvent(int efd) {
    uint64_t v = 0;
    return read(efd, &v, sizeof v) == sizeof v ? v : 0;
}

}  // namespace api

#endif
