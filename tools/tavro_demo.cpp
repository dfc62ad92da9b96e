// tavro-demo - drives a CAN adapter through the library, start to end:
// open, (bit rate,) send, receive, status, close.
#include <getopt.h>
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
#include "sim_adapter.h"
#include "tavro_api.h"
#include "tool_common.h"

namespace {

// Walks one adapter through a whole session: open, optional bit rate, write, receive on an event,
// status, close. With no operand left after the options it creates a SimAdapter and uses its
// pseudo-terminal name as the device, so that both cases share the same path through the library.
// After the open, a failed step is reported and kept in rc while the later steps still run. The
// emulated adapter lives until the end of main, because its record of what it saw is printed after
// the close.
constexpr char kProgram[] = "tavro-demo";
constexpr char kUsage[] =
    "Usage: tavro-demo [options] [DEVICE [FRAME...]]\n"
    "\n"
    "Without DEVICE: starts an emulated adapter on a pseudo-terminal and\n"
    "drives it through the library: open, bit rate, two frames sent, three\n"
    "received, status, close; then shows what the adapter saw.\n"
    "With DEVICE (/dev/ttyUSB0:, host:port): the same with that adapter,\n"
    "sending the FRAMEs (tavro-send's syntax) and receiving for two seconds;\n"
    "the bit rate is changed only with -s.\n"
    "\n"
    "Options:\n"
    "  -s CODE     bit rate, the adapter's S command, 0-8 (default:\n"
    "              unchanged;\n"
    "              the emulated adapter gets 6)\n"
    "  -v, --trace the library's trace on standard error\n"
    "  -h, --help  this text\n"
    "  --version   the version\n";

int Usage(const char *problem = nullptr) {
    return tools::UsageError(kProgram, kUsage, problem);
}

int Fail(const char *what, int32_t code) {
    return tools::ReportError(kProgram, what, code);
}

}  // namespace

int main(int argc, char **argv) {
    unsigned long speed = 0;
    bool setSpeed = false, verbose = false;
    const option longOptions[] = {{"trace", no_argument, nullptr, 'v'},
                                  TOOLS_LAST_OPTIONS};
    opterr = 0;
    // The leading '+' ends option parsing at the first operand, so that what follows DEVICE is
    // left for the frame parser. The ':' after it tells a missing argument from an unknown option.
    for (int c;
         (c = getopt_long(argc, argv, "+:s:vh", longOptions, nullptr)) != -1;) {
        switch (c) {
        case 's':
            if (!tools::ParseNumber(optarg, 10, 8, &speed))
                return Usage("-s takes a bit rate code 0-8");
            setSpeed = true;
            break;
        case 'v': verbose = true; break;
        case 'h': std::fputs(kUsage, stdout); return 0;
        case tools::kVersionOption: return tools::PrintVersion(kProgram);
        default: return Usage(tools::OptionProblem(c, argv).c_str());
        }
    }

    std::string device;
    std::vector<CanMessage> frames;
    const bool emulated = optind == argc;
    if (!emulated) {
        device = argv[optind];
        // All frames are parsed before the device is opened, so a mistyped one ends the program
        // without touching the adapter.
        for (int i = optind + 1; i < argc; ++i) {
            CanMessage m;
            if (!tools::ParseFrame(argv[i], &m)) {
                std::fprintf(stderr, "%s: wrong CAN frame format: '%s'\n",
                             kProgram, argv[i]);
                return Usage();
            }
            frames.push_back(m);
        }
    }

    tools::StopSignals stop;
    if (verbose) tools::EnableTrace();
    std::unique_ptr<sim::SimAdapter> sim;
    if (emulated) {
        sim::SimAdapter::Options options;
        options.tcp = false;
        sim = std::make_unique<sim::SimAdapter>(options);
        device = sim->ptyName();
        // One standard frame with two data bytes and one extended frame with one. The texts are
        // fixed, so the parser's result is not looked at.
        for (const char *f : {"123#1122", "01ABCDEF#AB"}) {
            CanMessage m;
            tools::ParseFrame(f, &m);
            frames.push_back(m);
        }
        // A code given with -s wins over the emulated adapter's default of 6.
        if (!setSpeed) {
            setSpeed = true;
            speed = 6;
        }
    }

    std::printf("opening %s\n", device.c_str());
    const int32_t h =
        tools::OpenOrStop(kProgram, device.c_str(), MODE_NORMAL, stop);
    if (h == 0) return 1;
    const std::string shortName = tools::ShortName(device.c_str());
    HardwareInfo info{};
    TAVRO_Ioctl(h, REQ_GET_HWINFO, reinterpret_cast<uintptr_t>(&info));
    std::printf("handle %d, serial %u, hardware %02X, software %02X, link %u\n",
                h, info.SerialNumber, info.HwVersion, info.SwVersion,
                info.LinkType);

    int rc = 0;
    // The assignment sits behind setSpeed, so without -s a real adapter gets no bit rate request
    // and r stays ERR_OK.
    int32_t r = ERR_OK;
    if (setSpeed && (r = TAVRO_Ioctl(h, REQ_SET_SPEED, speed)) != ERR_OK)
        rc = Fail("set bit rate", r);
    // Starts at 0 so that the "sent" line is right when no frame was given and nothing is written.
    uint32_t n = 0;
    if (!frames.empty()) {
        r = TAVRO_Write(h, frames.data(), static_cast<uint32_t>(frames.size()),
                        &n);
        if (r != ERR_OK) rc = Fail("write", r);
    }
    std::printf("sent %u frame(s)\n", n);

    const int ev = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // The event is registered before the frames are injected; the other way round they could
    // arrive with nothing to wake the loop below.
    TAVRO_SetRcvEvent(h, ev);
    if (sim) sim->inject("t1232AABB\rT1FFFFFFF3010203\rr7FF0\r");

    // Frames, woken by the event, for up to two seconds (the emulated
    // adapter's three within one).
    auto until =
        std::chrono::steady_clock::now() + std::chrono::seconds(sim ? 1 : 2);
    unsigned received = 0;
    // The count of three ends the loop early for the emulated adapter only; a real one is listened
    // to for the full time.
    while (std::chrono::steady_clock::now() < until &&
           !(sim && received >= 3)) {
        pollfd p[2] = {{ev, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
        // The 100 ms limit lets the loop look at its deadline again on a silent bus. A timeout and
        // an interrupted poll are treated alike.
        if (poll(p, 2, 100) <= 0) continue;
        if (p[1].revents != 0) break;
        uint64_t count = 0;
        // Reading sets the event's counter back to zero; otherwise poll would return at once on
        // every later round.
        if (read(ev, &count, sizeof count) < 0) continue;
        CanMessage rx[32];
        if (TAVRO_Read(h, rx, 32, &n) != ERR_OK) break;
        for (uint32_t i = 0; i < n; ++i)
            tools::PrintFrame(shortName.c_str(), rx[i], true);
        received += n;
    }
    std::printf("received %u frame(s)\n", received);

    uint32_t status = 0;
    r = TAVRO_Ioctl(h, REQ_GET_STATUS, reinterpret_cast<uintptr_t>(&status));
    if (r == ERR_OK)
        std::printf("status %08X\n", status);
    else
        rc = Fail("status", r);
    // The library must let go of the event before the descriptor is closed, or it could signal a
    // number that has since been given to another file.
    TAVRO_SetRcvEvent(h, 0);
    close(ev);
    r = TAVRO_Close(h);
    if (r != ERR_OK && rc == 0) rc = Fail("close", r);
    // The list is printed after the close, so it includes whatever the adapter was sent up to
    // then.
    if (sim) {
        std::printf("the adapter saw:");
        for (const std::string &line : sim->texts())
            std::printf(" %s", line.c_str());
        std::printf("\n");
    }
    return rc;
}
