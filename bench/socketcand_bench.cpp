// socketcand_bench - tavro-socketcand under load: frames per second from the
// emulated adapter through the server to 1, 8 and 64 RAW clients (every
// frame checked, in order, none lost), the server's CPU per frame and per
// client, and the latency it adds beside the library's own.
//
// The adapter is a SimAdapter over TCP loopback in this process; the server
// runs as a child process (its path from the command line or the build);
// clients are threads of this process speaking the protocol over loopback.
// Run through scripts/bench.sh; --quick for a short smoke run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sim_adapter.h"
#include "tavro_api.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Send times and receive times both come from this one steady clock, in threads of one process, so
// they can be subtracted directly. As a plain integer the value also fits the eight data bytes of
// a frame.
uint64_t NowNs() {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        Clock::now().time_since_epoch())
                        .count());
}

// CPU time of every thread of a process, from their schedstat.
uint64_t ProcessCpuNs(pid_t pid) {
    uint64_t sum = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(dir + "/" + e->d_name + "/schedstat");
        uint64_t ns = 0;
        // The first number in schedstat is the thread's time on a CPU in nanoseconds. A thread
        // that ended after the listing gives no number and adds nothing.
        if (f >> ns) sum += ns;
    }
    closedir(d);
    return sum;
}

// Owns the child process: construction returns only after the server has reported its port, and
// destruction stops it. Both users declare it after their SimAdapter, so the server goes first and
// the adapter outlives it.
struct Server {
    pid_t pid = -1;
    int port = 0;

    Server(const std::string &tool, const std::string &device) {
        int out[2];
        if (pipe(out) != 0) std::abort();
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            // Its log (clients coming and going) is not the benchmark's.
            const int null = open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, 2);
            close(out[0]);
            close(out[1]);
            execl(tool.c_str(), tool.c_str(), "-p", "0", "-q", "67108864",
                  ("can0=" + device).c_str(), static_cast<char *>(nullptr));
            // Reached only when execl fails. _exit skips the exit handlers and stdio buffers
            // copied from the parent, and the parent sees the pipe end without the expected text.
            _exit(127);
        }
        // While the parent held this write end, a child that died early would not end the pipe,
        // and the loop below would wait its full 15 s.
        close(out[1]);
        std::string text;
        char buf[256];
        const auto end = Clock::now() + 15s;
        // The output is collected because one read may bring only part of a line. The loop ends at
        // "bus: ", at the end of the pipe or at the time limit, and the text is judged afterwards.
        while (text.find("bus: ") == std::string::npos && Clock::now() < end) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, size_t(n));
        }
        close(out[0]);
        const size_t at = text.find("tcp: ");
        if (at == std::string::npos || text.find(" up") == std::string::npos) {
            std::fprintf(stderr, "socketcand_bench: server did not start: %s\n",
                         text.c_str());
            std::exit(1);
        }
        // The search starts behind the five characters of "tcp: ", so it finds the colon before
        // the port. With "tcp: host:4000" at 0, that colon is at 9 and the number is read from 10.
        port = std::atoi(text.c_str() + text.find(':', at + 5) + 1);
    }
    ~Server() {
        kill(pid, SIGTERM);
        int st;
        // Blocks until the child is gone and reaps it, so one case's server is not still using CPU
        // during the next case.
        waitpid(pid, &st, 0);
    }
};

int Connect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        std::abort();
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Reads until the reply is in; false after 5 s.
bool Expect(int fd, const char *want) {
    std::string got;
    char c;
    const auto end = Clock::now() + 5s;
    while (got.size() < std::strlen(want) && Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        // One byte at a time, so that nothing behind the reply is taken: frames that follow the
        // last "< ok >" stay in the socket for ReadFrames.
        if (read(fd, &c, 1) != 1) return false;
        got += c;
    }
    return got == want;
}

int RawClient(int port) {
    const int fd = Connect(port);
    const char open[] = "< open can0 >", raw[] = "< rawmode >";
    // The short-circuit keeps the protocol's order: each command is written only after the reply
    // before it has matched. sizeof minus 1 leaves out the terminating NUL.
    if (!Expect(fd, "< hi >") || write(fd, open, sizeof open - 1) < 0 ||
        !Expect(fd, "< ok >") || write(fd, raw, sizeof raw - 1) < 0 ||
        !Expect(fd, "< ok >")) {
        std::fprintf(stderr, "socketcand_bench: handshake failed\n");
        std::exit(1);
    }
    return fd;
}

// Expects upper-case hexadecimal digits and checks nothing. "1A" gives 1, then 1 * 16 + 10 = 26;
// sixteen digits fill the result.
uint64_t Hex(const char *p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        const char c = p[i];
        v = v << 4 | uint64_t(c <= '9' ? c - '0' : c - 'A' + 10);
    }
    return v;
}

// What one client saw of numbered (or timed) frames.
struct Seen {
    uint64_t frames = 0, errors = 0;  // errors: out of order or lost
    // Times of the reads that brought the first and last frame; frames from one read share a time.
    // Both stay 0 if none came.
    uint64_t firstNs = 0, lastNs = 0;
    std::vector<double> latencyUs;
};

// Reads frames until `count` have come or `deadline`; the data of each is
// its sequence number (timed: its send time, steady clock ns).
Seen ReadFrames(int fd, uint64_t first, uint64_t count, bool timed,
                Clock::time_point deadline) {
    Seen s;
    std::vector<char> buf(1 << 18);
    std::string pending;
    uint64_t next = first;
    while (s.frames < count && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // The short timeout lets the loop look at the deadline even when no data arrives.
        if (poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = read(fd, buf.data(), buf.size());
        // Taken before parsing, so that the work on a large read does not count as latency.
        const uint64_t now = NowNs();
        if (n <= 0) break;
        pending.append(buf.data(), size_t(n));
        size_t at = 0;
        for (;;) {
            const size_t open = pending.find('<', at);
            if (open == std::string::npos) {
                at = pending.size();
                break;
            }
            const size_t close = pending.find('>', open);
            if (close == std::string::npos) {
                // An unfinished message stays in pending from its '<' on, and the next read
                // completes it. Everything before that is erased below.
                at = open;
                break;
            }
            // "< frame ID SEC.USEC DATA >": the data is the third field.
            const char *e = pending.data() + open;
            const size_t len = close - open;
            at = close + 1;
            if (len < 9 || std::memcmp(e, "< frame ", 8) != 0) continue;
            // Points at the space before '>'. From there the scan goes back to the space before
            // the data: in "< frame 123 1.5 0A >" it stops at "0A", which is 10.
            const char *dataEnd = pending.data() + close - 1;
            const char *data = dataEnd;
            while (data > e && data[-1] != ' ') --data;
            const uint64_t v = Hex(data, size_t(dataEnd - data));
            if (s.frames == 0) s.firstNs = now;
            s.lastNs = now;
            ++s.frames;
            if (timed) {
                s.latencyUs.push_back(double(now - v) / 1000.0);
            } else {
                if (v != next) ++s.errors;
                // Continues from the number that came, so a gap counts once here however wide it
                // is; the shortfall is added after the loop. With 1, 2, 4, 5 of five frames, 4 is
                // one error here and the missing frame one more below.
                next = v + 1;
            }
        }
        pending.erase(0, at);
    }
    if (!timed && s.frames < count) s.errors += count - s.frames;
    return s;
}

struct Rate {
    double perClient = 0;  // frames/s each client received (the slowest)
    double cpuPerFrameUs = 0, cpuPerClientFrameUs = 0, coreShare = 0;
    uint64_t lost = 0;
};

// count numbered frames at perSecond (0: full speed) to `clients` RAW
// clients.
Rate Throughput(const std::string &tool, unsigned clients, unsigned count,
                unsigned perSecond) {
    sim::SimAdapter::Options o;
    o.pty = false;
    sim::SimAdapter sim(o);
    Server server(tool, sim.tcpName());
    std::vector<int> fds;
    for (unsigned i = 0; i < clients; ++i)
        fds.push_back(RawClient(server.port));
    std::this_thread::sleep_for(100ms);  // past the RAW hold
    std::vector<Seen> seen(clients);
    std::vector<std::thread> readers;
    // 20 s plus twice the nominal sending time: 68180 frames at 13636 per second take 5 s, which
    // makes 30 s. At full speed it is 20 s alone.
    const auto deadline =
        Clock::now() +
        std::chrono::seconds(20 + (perSecond ? count / perSecond * 2 : 0));
    for (unsigned i = 0; i < clients; ++i)
        readers.emplace_back([&, i] {
            // Each thread writes only its own element of a vector that is already at full size, so
            // no lock is needed; the results are read after the joins. The index is captured by
            // value because the loop changes it.
            seen[i] = ReadFrames(fds[i], 1, count, false, deadline);
        });
    // Read after the handshakes, so that the server's start and the clients' connecting stay out
    // of the CPU figure.
    const uint64_t cpu0 = ProcessCpuNs(server.pid), t0 = NowNs();
    // Numbering starts at 1, the first number the readers expect.
    sim.sendNumbered(1, count, perSecond);
    for (auto &t : readers) t.join();
    const uint64_t cpu = ProcessCpuNs(server.pid) - cpu0;
    // Starting 1 ns after t0 keeps the wall time above zero, and the division below defined, even
    // when no client received anything.
    uint64_t last = t0 + 1;
    for (const Seen &s : seen) last = std::max(last, s.lastNs);
    const uint64_t wall = last - t0;
    for (int fd : fds) close(fd);
    Rate r;
    r.perClient = 1e300;
    for (const Seen &s : seen) {
        // The span between a client's first and last read. It is 0 when nothing came or everything
        // came in one read, and the rate is then given as 0.
        const double secs =
            double(s.lastNs - std::min(s.firstNs, s.lastNs)) / 1e9;
        r.perClient =
            std::min(r.perClient, secs > 0 ? double(s.frames) / secs : 0.0);
        r.lost += s.errors;
        if (s.errors != 0)
            std::fprintf(stderr,
                         "client: %" PRIu64 " frames, %" PRIu64
                         " missing or out of order\n",
                         s.frames, s.errors);
    }
    r.cpuPerFrameUs = double(cpu) / 1000.0 / double(count);
    r.cpuPerClientFrameUs = r.cpuPerFrameUs / double(clients);
    // Percent of one core: 500 ms of CPU over 2 s of wall time gives 25. Several busy threads can
    // take it past 100.
    r.coreShare = double(cpu) / double(wall) * 100.0;
    return r;
}

struct Latency {
    double p50 = 0, p99 = 0;
};

// Takes a copy because it sorts. Fewer than two samples give zeros; 2900 samples give elements
// 1450 and 2871.
Latency Percentiles(std::vector<double> v) {
    Latency l;
    if (v.size() < 2) return l;
    std::sort(v.begin(), v.end());
    l.p50 = v[v.size() / 2];
    l.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    return l;
}

// The first frames of a latency run are left out of the percentiles on both paths, so that the two
// stay comparable.
constexpr unsigned kWarmUp = 100;

// An adapter line for a standard frame: 't', identifier 321, length 8, then the time as sixteen
// digits, highest first, and a CR. 26 ends in "1A".
std::string TimeLine(uint64_t ns) {
    char line[40];
    std::snprintf(line, sizeof line, "t3218%016" PRIX64 "\r", ns);
    return line;
}

void SendTimed(sim::SimAdapter &s, unsigned count) {
    const auto t0 = Clock::now() + 50ms;
    for (unsigned i = 0; i < count; ++i) {
        // Each wake-up is reckoned from t0, not from the previous one, so a late frame does not
        // delay those after it.
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(i));
        // Stamped after the sleep, so that oversleeping does not count as latency.
        s.inject(TimeLine(NowNs()));
    }
}

// Adapter to client at 1,000 frames/s: through the server, or (server
// empty) through the library alone with a blocking one-frame read.
Latency MeasureLatency(const std::string &tool, unsigned count) {
    sim::SimAdapter::Options o;
    o.pty = false;
    sim::SimAdapter sim(o);
    std::vector<double> lat;
    if (tool.empty()) {
        const int32_t h = TAVRO_Open(sim.tcpName().c_str(), MODE_NORMAL);
        if (h <= 0) std::exit(1);
        TAVRO_Ioctl(h, REQ_SET_BLOCKING_READ, 1);
        std::thread reader([&] {
            unsigned seen = 0;
            while (seen < count) {
                CanMessage m;
                uint32_t n = 0;
                // Only a bad handle ends the loop early; any other call without a frame is tried
                // again. If frames are missing, the reader therefore depends on the TAVRO_Close
                // below to finish.
                if (TAVRO_Read(h, &m, 1, &n) == ERR_BAD_HANDLE) break;
                const uint64_t now = NowNs();
                if (n != 1) continue;
                uint64_t v = 0;
                // Puts the time together from the highest byte down, the order in which TimeLine
                // wrote it.
                for (int i = 0; i < 8; ++i) v = v << 8 | m.Data[i];
                if (++seen > kWarmUp) lat.push_back(double(now - v) / 1000.0);
            }
        });
        SendTimed(sim, count);
        // Gives the last frames time to reach the reader before the handle is closed under it.
        std::this_thread::sleep_for(200ms);
        TAVRO_Close(h);
        reader.join();
        return Percentiles(lat);
    }
    Server server(tool, sim.tcpName());
    const int fd = RawClient(server.port);
    std::this_thread::sleep_for(100ms);
    Seen s;
    std::thread reader([&] {
        s = ReadFrames(fd, 0, count, true, Clock::now() + 5s + count * 1ms);
    });
    SendTimed(sim, count);
    reader.join();
    close(fd);
    // With no more samples than the warm-up, none are removed.
    if (s.latencyUs.size() > kWarmUp)
        s.latencyUs.erase(s.latencyUs.begin(), s.latencyUs.begin() + kWarmUp);
    return Percentiles(s.latencyUs);
}

}  // namespace

int main(int argc, char **argv) {
    std::string tool = TAVRO_SOCKETCAND_TOOL;
    bool quick = false;
    int only = -1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
        } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            // 0 to 3 pick one throughput case by its index, 4 runs the latency part alone, and a
            // negative value runs everything.
            only = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--server") == 0 && i + 1 < argc) {
            tool = argv[++i];
        } else {
            std::fprintf(stderr,
                         "Usage: socketcand_bench [--quick] [--only 0-4] "
                         "[--server PATH]\n");
            return 2;
        }
    }
    // Writing to a closed connection then returns an error and does not kill the benchmark. An
    // ignored signal stays ignored through fork and exec, so the server starts with this setting
    // too.
    signal(SIGPIPE, SIG_IGN);
    const unsigned scale = quick ? 20 : 1;
    std::printf(
        "| through tavro-socketcand (loopback) | frames/s per client | "
        "server CPU per frame | per client and frame | share of a "
        "core | lost or out of order |\n|---|---|---|---|---|---|\n");
    struct Case {
        const char *name;
        unsigned clients, count, rate;
    } cases[] = {
        {"1 RAW client at 1,500,000 frames/s", 1, 3000000 / scale, 1500000},
        {"1 RAW client, the adapter at full speed", 1, 3000000 / scale, 0},
        {"8 RAW clients at 250,000 frames/s", 8, 1000000 / scale, 250000},
        {"64 RAW clients at 13,636 frames/s", 64, 68180 / scale, 13636},
    };
    for (const Case &c : cases) {
        if (only >= 0 && &c - cases != only) continue;
        const Rate r = Throughput(tool, c.clients, c.count, c.rate);
        std::printf(
            "| %s (%u frames) | %.0f | %.3f µs | %.3f µs | %.1f %% | "
            "%" PRIu64 " |\n",
            c.name, c.count, r.perClient, r.cpuPerFrameUs,
            r.cpuPerClientFrameUs, r.coreShare, r.lost);
        std::fflush(stdout);
    }
    if (only >= 0 && only != 4) return 0;
    const unsigned count = quick ? 300 : 3000;
    // The empty path selects the run without a server, the baseline that is subtracted below.
    const Latency lib = MeasureLatency("", count);
    const Latency srv = MeasureLatency(tool, count);
    std::printf(
        "\n| latency at 1,000 frames/s, adapter to client (TCP) | p50 "
        "| p99 |\n|---|---|---|\n");
    std::printf(
        "| the library alone (blocking TAVRO_Read) | %.0f µs | %.0f µs "
        "|\n",
        lib.p50, lib.p99);
    std::printf(
        "| through tavro-socketcand (RAW client) | %.0f µs | %.0f µs "
        "|\n",
        srv.p50, srv.p99);
    // The difference of two percentiles from separate runs, not a percentile of per-frame
    // differences, so noise can make it negative.
    std::printf("| added by the server | %.0f µs | %.0f µs |\n",
                srv.p50 - lib.p50, srv.p99 - lib.p99);
    return 0;
}
