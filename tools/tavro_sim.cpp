// tavro-sim - an emulated CAN adapter to point the library or the tools at.
//
//   tavro-sim [-s SERIAL] [-v VERSION] [-F STATUS] [-g FRAME [-r RATE]]
//             [--no-tcp] [--no-pty]
//
// Prints the names to open ("pty: <dir>/ttySIM0:", "tcp: 127.0.0.1:<port>"),
// then every line a host sends, after its connection number (0 is the pty,
// TCP connections count from 1): "[0] C", "[2] t12321122".  -g sends FRAME
// (e.g. 123#1122) to every host RATE times a second while the adapter's CAN
// channel is open (from O, L or Y until C), as frames come from a real bus.
// Runs until SIGINT or SIGTERM.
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

#include "frame_text.h"
#include "sim_adapter.h"
#include "tavro_internal.h"

namespace {

constexpr char kUsage[] =
    "usage: tavro-sim [-s SERIAL] [-v VERSION(hex)] [-F STATUS(hex)] [-g FRAME [-r RATE]]\n"
    "                 [--no-tcp] [--no-pty]\n";

int Usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

bool Number(const char *text, int base, unsigned long max, unsigned long *out) {
    if (*text == '\0' || !std::isxdigit(static_cast<unsigned char>(*text))) return false;
    char *end = nullptr;
    errno = 0;
    *out = std::strtoul(text, &end, base);
    return errno == 0 && *end == '\0' && *out <= max;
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

struct SimState {
    std::atomic<bool> channelOpen{false};
    std::mutex m;
    std::condition_variable cv;
    bool stop = false;

    bool stopped() {
        std::lock_guard lk(m);
        return stop;
    }
};

// Prints the lines the host sends until stopped, and follows the state of
// the CAN channel.
void PrintLines(sim::SimAdapter &sim, SimState &state) {
    for (bool last = false; !last;) {
        last = state.stopped();
        if (!last && !sim.waitLines(1, std::chrono::milliseconds(100))) continue;
        // Taken, not copied: a long run keeps no record of what it printed.
        for (const sim::SimAdapter::Line &line : sim.takeLines()) {
            const std::string &text = line.text;
            if (text == "O" || text == "L" || text == "Y") state.channelOpen.store(true);
            if (text == "C") state.channelOpen.store(false);
            std::printf("[%d] %s\n", line.conn, Printable(text).c_str());
        }
        std::fflush(stdout);
    }
}

// Sends line rate times a second while the channel is open, until stopped;
// in batches at most every millisecond.
void Generate(sim::SimAdapter &sim, SimState &state, const std::string &line, unsigned long rate) {
    using Clock = std::chrono::steady_clock;
    const auto tick = std::max<Clock::duration>(std::chrono::milliseconds(1),
                                                std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(1.0 / double(rate))));
    Clock::time_point since = Clock::now();
    unsigned long sent = 0;
    std::unique_lock lk(state.m);
    while (!state.cv.wait_until(lk, Clock::now() + tick, [&] { return state.stop; })) {
        const Clock::time_point now = Clock::now();
        if (!state.channelOpen.load()) {
            since = now;
            sent = 0;
            continue;
        }
        const auto due = static_cast<unsigned long>(std::chrono::duration<double>(now - since).count() *
                                                    double(rate));
        if (due <= sent) continue;
        std::string batch;
        for (unsigned long i = sent; i < due && i < sent + 10000; ++i) batch += line;
        sent = due;
        lk.unlock();
        sim.inject(batch);
        lk.lock();
    }
}

}  // namespace

int main(int argc, char **argv) {
    sim::SimAdapter::Options opt;
    unsigned long status = 0, rate = 1, value = 0;
    const char *generate = nullptr;
    enum { kNoTcp = 256, kNoPty };
    const option longOptions[] = {
        {"no-tcp", no_argument, nullptr, kNoTcp},
        {"no-pty", no_argument, nullptr, kNoPty},
        {nullptr, 0, nullptr, 0},
    };
    for (int c; (c = getopt_long(argc, argv, "s:v:F:g:r:", longOptions, nullptr)) != -1;) {
        switch (c) {
        case 's':
            if (!Number(optarg, 10, UINT32_MAX, &value)) return Usage();
            opt.serial = static_cast<uint32_t>(value);
            break;
        case 'v':
            if (!Number(optarg, 16, 0xFFFF, &value)) return Usage();
            opt.version = static_cast<uint16_t>(value);
            break;
        case 'F':
            if (!Number(optarg, 16, 0xFF, &status)) return Usage();
            break;
        case 'g': generate = optarg; break;
        case 'r':
            if (!Number(optarg, 10, 1000000, &rate) || rate == 0) return Usage();
            break;
        case kNoTcp: opt.tcp = false; break;
        case kNoPty: opt.pty = false; break;
        default: return Usage();
        }
    }
    if (optind != argc || (!opt.tcp && !opt.pty)) return Usage();

    std::string frameLine;
    if (generate != nullptr) {
        CanMessage m;
        char line[FRAME_LINE_SIZE];
        const int32_t len = tools::ParseFrame(generate, &m) ? FormatFrame(line, m) : 0;
        if (len == 0) {
            std::fprintf(stderr, "tavro-sim: bad frame '%s' (use 123#1122 or 123#R)\n", generate);
            return Usage();
        }
        frameLine.assign(line, static_cast<size_t>(len));
    }

    // Every thread started from here on inherits the blocked signals, so
    // they reach the sigwait below and nothing else.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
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

    SimState state;
    std::thread printer(PrintLines, std::ref(*sim), std::ref(state));
    std::thread generator;
    if (!frameLine.empty())
        generator = std::thread(Generate, std::ref(*sim), std::ref(state), std::cref(frameLine), rate);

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
