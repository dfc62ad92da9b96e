// tavro-sim - an emulated CAN adapter, and a small bus between its hosts.
//
// Prints the names to open ("pty: <dir>/ttySIM0:", "tcp: 127.0.0.1:<port>"),
// then every line a host sends, after its connection number (0 is the pty,
// TCP connections count from 1): "[0] C", "[2] t12321122".  A frame one host
// sends is received by every other host whose CAN channel is open; -g puts
// generated traffic on the bus.  Runs until SIGINT or SIGTERM.
#include <getopt.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame_text.h"
#include "sim_adapter.h"
#include "tool_usage.h"

namespace {

constexpr char kUsage[] =
    "Usage: tavro-sim [options]\n"
    "\n"
    "An emulated CAN adapter on a pseudo-terminal and on a loopback TCP port;\n"
    "the hosts connected to it share one bus.  Prints the names to open, then\n"
    "every line a host sends.  Ends on Ctrl-C (SIGINT) or SIGTERM.\n"
    "\n"
    "Options:\n"
    "  -s SERIAL    serial number to report (decimal, default 12345678)\n"
    "  -v VERSION   hardware and software version to report (4 hex digits,\n"
    "               default 1013)\n"
    "  -F STATUS    status byte to report (2 hex digits, default 00)\n"
    "  -p PORT      the TCP port on 127.0.0.1 (default: any free one)\n"
    "  -g FRAME     put FRAME on the bus, in tavro-send's syntax (123#1122,\n"
    "               12345678#AABB, 123#R), while a host has its channel\n"
    "               open; a C from any host pauses it until the next O\n"
    "  -r RATE      frames per second for -g (1-1000000, default 1)\n"
    "  -c           counting data for -g: the data bytes count up from\n"
    "               FRAME's (little-endian)\n"
    "  --no-tcp     no TCP port\n"
    "  --no-pty     no pseudo-terminal\n"
    "  -h, --help   this text\n"
    "  --version    the version\n";

constexpr char kProgram[] = "tavro-sim";

int Usage(const char *problem = nullptr) {
    return tools::UsageError(kProgram, kUsage, problem);
}

// digits: the exact number of digits wanted, 0 for any.
bool Number(const char *text, int base, unsigned long max, unsigned long *out,
            size_t digits = 0) {
    if (digits != 0 && std::strlen(text) != digits) return false;
    if (*text == '\0') return false;
    for (const char *p = text; *p != '\0'; ++p) {
        const auto u = static_cast<unsigned char>(*p);
        if (base == 16 ? !std::isxdigit(u) : !std::isdigit(u)) return false;
    }
    errno = 0;
    *out = std::strtoul(text, nullptr, base);
    return errno == 0 && *out <= max;
}

// The host's line as it came, with anything unprintable written as \xNN.
std::string Printable(const std::string &text) {
    std::string s;
    for (unsigned char c : text) {
        if (std::isprint(c)) {
            s += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", unsigned{c});
            s += buf;
        }
    }
    return s;
}

struct StopFlag {
    std::mutex m;
    std::condition_variable cv;
    bool stop = false;
    // The last channel command any host sent was O, L or Y (not C): -g
    // traffic runs only then, so that any host can silence it with a C.
    std::atomic<bool> traffic{false};

    bool stopped() {
        std::lock_guard lk(m);
        return stop;
    }
};

// Prints the lines the hosts send until stopped, and follows their channel
// commands.
void PrintLines(sim::SimAdapter &sim, StopFlag &state) {
    for (bool last = false; !last;) {
        last = state.stopped();
        if (!last && !sim.waitLines(1, std::chrono::milliseconds(100)))
            continue;
        // Taken, not copied: a long run keeps no record of what it printed.
        for (const sim::SimAdapter::Line &line : sim.takeLines()) {
            const std::string &text = line.text;
            if (text == "O" || text == "L" || text == "Y")
                state.traffic.store(true);
            if (text == "C") state.traffic.store(false);
            std::printf("[%d] %s\n", line.conn, Printable(text).c_str());
        }
        std::fflush(stdout);
    }
}

struct Traffic {
    CanMessage frame;
    unsigned long rate;
    bool counting;
};

// Adds one to the data bytes, the first byte lowest.
void Count(CanMessage &m) {
    for (unsigned i = 0; i < m.Size && ++m.Data[i] == 0; ++i) {}
}

// Puts the frame on the bus rate times a second while some host has its
// channel open and the last channel command opened one, until stopped; in
// batches at most every millisecond.
void Generate(sim::SimAdapter &sim, StopFlag &state, Traffic traffic) {
    using Clock = std::chrono::steady_clock;
    const auto tick = std::max<Clock::duration>(
        std::chrono::milliseconds(1),
        std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(1.0 / double(traffic.rate))));
    Clock::time_point since = Clock::now();
    unsigned long sent = 0;
    std::vector<std::string> batch;
    std::unique_lock lk(state.m);
    while (!state.cv.wait_until(lk, Clock::now() + tick,
                                [&] { return state.stop; })) {
        const Clock::time_point now = Clock::now();
        if (!state.traffic.load() || sim.openChannels() == 0) {
            since = now;
            sent = 0;
            continue;
        }
        const auto due = static_cast<unsigned long>(
            std::chrono::duration<double>(now - since).count() *
            double(traffic.rate));
        if (due <= sent) continue;
        batch.clear();
        for (unsigned long i = sent; i < due && i < sent + 10000; ++i) {
            batch.push_back(tools::AdapterLine(traffic.frame));
            if (traffic.counting) Count(traffic.frame);
        }
        sent = due;
        lk.unlock();
        sim.deliver(batch);
        lk.lock();
    }
}

}  // namespace

int main(int argc, char **argv) {
    sim::SimAdapter::Options opt;
    opt.bus = true;
    unsigned long status = 0, value = 0;
    Traffic traffic{{}, 1, false};
    const char *generate = nullptr;
    enum { kNoTcp = 256, kNoPty };
    const option longOptions[] = {
        {"no-tcp", no_argument, nullptr, kNoTcp},
        {"no-pty", no_argument, nullptr, kNoPty},
        TOOLS_LAST_OPTIONS,
    };
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, ":s:v:F:p:g:r:ch", longOptions,
                                 nullptr)) != -1;) {
        switch (c) {
        case 's':
            if (!Number(optarg, 10, UINT32_MAX, &value))
                return Usage("-s takes a decimal serial number");
            opt.serial = static_cast<uint32_t>(value);
            break;
        case 'v':
            if (!Number(optarg, 16, 0xFFFF, &value, 4))
                return Usage("-v takes four hex digits");
            opt.version = static_cast<uint16_t>(value);
            break;
        case 'F':
            if (!Number(optarg, 16, 0xFF, &status, 2))
                return Usage("-F takes two hex digits");
            break;
        case 'p':
            if (!Number(optarg, 10, 65535, &value) || value == 0)
                return Usage("-p takes a TCP port, 1-65535");
            opt.tcpPort = static_cast<uint16_t>(value);
            break;
        case 'g': generate = optarg; break;
        case 'r':
            if (!Number(optarg, 10, 1000000, &traffic.rate) ||
                traffic.rate == 0)
                return Usage(
                    "-r takes a rate of 1 to 1000000 frames per second");
            break;
        case 'c': traffic.counting = true; break;
        case kNoTcp: opt.tcp = false; break;
        case kNoPty: opt.pty = false; break;
        case 'h': std::fputs(kUsage, stdout); return 0;
        case tools::kVersionOption: return tools::PrintVersion(kProgram);
        default: return Usage(tools::OptionProblem(c, argv).c_str());
        }
    }
    if (optind != argc)
        return Usage("no arguments are taken besides the options");
    if (!opt.tcp && !opt.pty)
        return Usage("--no-tcp and --no-pty leave nothing to connect to");
    if (generate != nullptr && !tools::ParseFrame(generate, &traffic.frame)) {
        std::fprintf(stderr, "tavro-sim: bad frame '%s'\n", generate);
        return Usage();
    }

    // Every thread started from here on inherits the blocked signals, so
    // they reach the sigwait below and nothing else.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::unique_ptr<sim::SimAdapter> sim;
    try {
        sim = std::make_unique<sim::SimAdapter>(opt);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tavro-sim: %s\n", e.what());
        return 1;
    }
    sim->setStatus(static_cast<uint8_t>(status));
    if (opt.pty) std::printf("pty: %s\n", sim->ptyName().c_str());
    if (opt.tcp) std::printf("tcp: %s\n", sim->tcpName().c_str());
    std::fflush(stdout);

    StopFlag state;
    std::thread printer(PrintLines, std::ref(*sim), std::ref(state));
    std::thread generator;
    if (generate != nullptr)
        generator =
            std::thread(Generate, std::ref(*sim), std::ref(state), traffic);

    int sig = 0;
    sigwait(&stopSignals, &sig);
    {
        std::lock_guard lk(state.m);
        state.stop = true;
    }
    state.cv.notify_all();
    if (generator.joinable()) generator.join();
    printer.join();
    sim.reset();
    return 0;
}
