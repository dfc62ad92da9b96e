// tavro-demo - drives a CAN adapter through the library, start to end.
//
//   tavro-demo                      use an emulated adapter on a pty
//   tavro-demo DEVICE [FRAME...]    use a real adapter, e.g. /dev/ttyUSB0:
//
// FRAME is written as 123#11223344, 1ABCDEF0#AB (extended: more than three
// digits) or 123#R (remote).  Received frames are printed one per line:
// "<device>  123   [2]  11 22".
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frame_text.h"
#include "report_error.h"
#include "sim_adapter.h"
#include "tavro_api.h"

namespace {

using tools::ParseFrame;

int Fail(const char *what, int32_t code) { return tools::ReportError("tavro-demo", what, code); }

}  // namespace

int main(int argc, char **argv) {
    std::unique_ptr<sim::SimAdapter> sim;
    std::string device;
    std::vector<CanMessage> frames;
    if (argc > 1) {
        device = argv[1];
        for (int i = 2; i < argc; ++i) {
            CanMessage m;
            if (!ParseFrame(argv[i], &m)) {
                std::fprintf(stderr, "tavro-demo: bad frame '%s' (use 123#1122 or 123#R)\n", argv[i]);
                return 2;
            }
            frames.push_back(m);
        }
    } else {
        sim = std::make_unique<sim::SimAdapter>(sim::SimAdapter::Options{true, false, 12345678, 0x1013});
        device = sim->ptyName();
        for (const char *f : {"123#1122", "1ABCDEF#AB"}) {
            CanMessage m;
            ParseFrame(f, &m);
            frames.push_back(m);
        }
    }

    std::printf("opening %s\n", device.c_str());
    int32_t h = TAVRO_Open(device.c_str(), MODE_NORMAL);
    if (h < 0) return Fail("open", h);
    HardwareInfo info{};
    TAVRO_Ioctl(h, REQ_GET_HWINFO, reinterpret_cast<uintptr_t>(&info));
    std::printf("handle %d, serial %u, hardware %02X, software %02X, link %u\n", h,
                info.SerialNumber, info.HwVersion, info.SwVersion, info.LinkType);

    int32_t r = TAVRO_Ioctl(h, REQ_SET_SPEED, 6);
    if (r != ERR_OK) Fail("set speed", r);
    uint32_t n = 0;
    r = TAVRO_Write(h, frames.data(), static_cast<uint32_t>(frames.size()), &n);
    if (r != ERR_OK) Fail("write", r);
    std::printf("sent %u frame(s)\n", n);

    int ev = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    TAVRO_SetRcvEvent(h, ev);
    if (sim) sim->inject("t1232AABB\rT1FFFFFFF3010203\rr7FF0\r");

    // Wait for frames, woken by the event, for up to two seconds.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(sim ? 1 : 2);
    unsigned received = 0;
    while (std::chrono::steady_clock::now() < until && !(sim && received >= 3)) {
        pollfd p{ev, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        uint64_t count = 0;
        if (read(ev, &count, sizeof count) < 0) continue;
        CanMessage rx[32];
        if (TAVRO_Read(h, rx, 32, &n) != ERR_OK) break;
        for (uint32_t i = 0; i < n; ++i) tools::PrintFrame("can0", rx[i], true);
        received += n;
    }
    std::printf("received %u frame(s)\n", received);

    uint32_t status = 0;
    r = TAVRO_Ioctl(h, REQ_GET_STATUS, reinterpret_cast<uintptr_t>(&status));
    if (r == ERR_OK)
        std::printf("status %08X\n", status);
    else
        Fail("status", r);
    TAVRO_SetRcvEvent(h, 0);
    close(ev);
    r = TAVRO_Close(h);
    if (r != ERR_OK) return Fail("close", r);
    if (sim) {
        std::printf("the adapter saw:");
        for (const std::string &line : sim->texts()) std::printf(" %s", line.c_str());
        std::printf("\n");
    }
    return 0;
}
