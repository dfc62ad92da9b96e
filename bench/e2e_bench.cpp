// End-to-end benchmark: the library through its public interface against
// the emulated adapter, over TCP loopback and over a pseudo-terminal, with a
// plain reader (or writer) of the same byte stream on the same link beside
// every figure: the raw kernel path, the floor.
//
//   e2e_bench [--rounds N] [--quick] [--only NAME[,NAME...]] [--link tcp|pty]
//
// NAME: rx (full speed), line (serial line rate), latency, idle, tx, memory.
// Prints a Markdown table: medians of N rounds with their spread (min-max).
// Run it through scripts/bench.sh, which builds it in Release first.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim_adapter.h"
#include "tavro_api.h"
#include "wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The two ways a device can reach the emulated adapter. Each measurement takes one as a parameter,
// so the same code measures both.
enum class Link { Tcp, Pty };
const char *LinkName(Link l) { return l == Link::Tcp ? "TCP" : "pty"; }

// Set once by main before any measurement. It shortens runs by cutting frame counts and seconds,
// not the number of rounds.
bool quick = false;
// Both links are measured unless --link is given; main then sets each flag by comparing the value
// with its name, so --link pty leaves usePty alone true.
bool useTcp = true, usePty = true;

// Filters the links a section supports by the --link choice and keeps their order. The serial line
// section passes just the pty, so under --link tcp its loop body does not run.
std::vector<Link> Links(std::initializer_list<Link> ls) {
    std::vector<Link> out;
    for (Link l : ls)
        if ((l == Link::Tcp && useTcp) || (l == Link::Pty && usePty))
            out.push_back(l);
    return out;
}

// ---- process and thread figures ----

// Nanoseconds a thread has run (the first field of its schedstat).
uint64_t TaskCpuNs(int tid) {
    // The kernel accounts this per thread, so another thread's time can be read from outside. If
    // the file cannot be opened, for instance for tid 0, the extraction leaves ns at 0. Callers
    // take two readings and subtract.
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    uint64_t ns = 0;
    f >> ns;
    return ns;
}

// Voluntary and involuntary context switches of a thread: its wake-ups.
uint64_t TaskSwitches(int tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    uint64_t total = 0;
    while (std::getline(f, line)) {
        // rfind with position 0 tests for a prefix. The involuntary counter's name merely contains
        // the first word and does not start with it, so it needs its own test. strtoull skips the
        // white space after the colon.
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
            line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            total += std::strtoull(line.substr(line.find(':') + 1).c_str(),
                                   nullptr, 10);
    }
    return total;
}

// CPU time of the calling thread, so it must be called on the thread being measured. That is why
// the readers take both of their readings inside their own lambdas.
uint64_t ThreadCpuNs() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

uint64_t ResidentBytes() {
    // The fields are counted in pages; the second one is the resident set. With 4096-byte pages,
    // 250 resident pages give 1,024,000 bytes.
    std::ifstream f("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    f >> size >> resident;
    return resident * uint64_t(sysconf(_SC_PAGESIZE));
}

// Read from the steady clock, so a difference cannot jump when the wall clock is set. Sender and
// reader share the process, so their readings compare directly.
uint64_t NowNs() {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        Clock::now().time_since_epoch())
                        .count());
}

// ---- frame lines ----

constexpr char kHex[] = "0123456789ABCDEF";

// "t1238" and eight data bytes: the first four carry `seq`, big-endian.
std::string SeqLine(uint32_t seq) {
    // The text is 5 + 8 + 8 characters and a carriage return, 22 bytes in all, which is the line
    // length kLineRate divides by. SeqLine(7) gives t1238, 00000007, 55667788 and the return.
    char line[32];
    std::snprintf(line, sizeof line, "t1238%08" PRIX32 "55667788\r", seq);
    return line;
}

// A frame line whose eight data bytes are a send time in nanoseconds.
std::string TimeLine(uint64_t ns) {
    // Sixteen hex digits follow, highest first, so the line is 21 characters before its return.
    // The latency readers rely on that length and on the identifier 321 to tell timed frames from
    // others.
    std::string line = "t3218";
    for (int shift = 60; shift >= 0; shift -= 4)
        line += kHex[(ns >> shift) & 0xF];
    return line + "\r";
}

// Reads n bytes as a big-endian number: 00 00 01 02 gives 258. With n above 8 the high bytes would
// be shifted out.
uint64_t DataValue(const uint8_t *data, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | data[i];
    return v;
}

// Reads exactly n hex digits and does not check them, so the caller must know that they are there.
// Clearing bit 0x20 turns lower-case letters into upper-case ones. "1F" gives 1, then 1 * 16 + 15
// = 31.
uint64_t HexValue(const char *p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
        char c = p[i];
        v = v << 4 | uint64_t(c <= '9' ? c - '0' : (c & ~0x20) - 'A' + 10);
    }
    return v;
}

// A block of `frames` lines with the sequence numbers 0..frames-1.
std::string SeqBlock(uint32_t frames) {
    std::string s;
    for (uint32_t i = 0; i < frames; ++i) s += SeqLine(i);
    return s;
}

// ---- links ----

sim::SimAdapter::Options AdapterFor(Link l) {
    // Switches on just the link under test, so that the other one adds no work to the figures.
    sim::SimAdapter::Options o;
    o.pty = l == Link::Pty;
    o.tcp = l == Link::Tcp;
    return o;
}

std::string NameFor(sim::SimAdapter &s, Link l) {
    return l == Link::Tcp ? s.tcpName() : s.ptyName();
}

// The raw kernel path's end of the link: a TCP connection, or the pty's
// line opened raw and blocking.
int RawOpen(sim::SimAdapter &s, Link l) {
    // The caller owns the returned descriptor and closes it. A failure to connect or open ends the
    // program, since no figure could follow. On both links reads time out after 200 ms, so the
    // plain readers can check their deadline when input stops.
    if (l == Link::Tcp) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(s.tcpPort());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 ||
            connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            std::perror("connect");
            std::exit(1);
        }
        // Without this, small writes could be held back until earlier data is acknowledged, which
        // would distort the transmit figure.
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval tv{0, 200000};  // reads give up after 200 ms without input
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // connect can return before the other side has accepted the connection, so this waits for
        // the adapter to have it before the caller starts sending.
        s.waitConnections(1, 5s);
        return fd;
    }
    int fd = open(s.ptyPath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        std::perror("open pty");
        std::exit(1);
    }
    termios t{};
    tcgetattr(fd, &t);
    // Raw mode turns off echo and the translation of carriage return to newline. The readers count
    // carriage returns, so a translated stream would yield no frames. It also sets VMIN and VTIME
    // itself, so the two assignments below must come after it.
    cfmakeraw(&t);
    t.c_cc[VMIN] = 0;  // reads give up after 200 ms without input
    // VTIME counts tenths of a second, so 2 is 200 ms. With VMIN at 0, a read that times out
    // returns 0 instead of waiting on.
    t.c_cc[VTIME] = 2;
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

// One blocking read: bytes, 0 after 200 ms without input, -1 at the end.
ssize_t ReadSome(int fd, char *buf, size_t len, Link l) {
    // The links report a timeout differently. The socket fails with EAGAIN, while the pty returns
    // 0, a value that on TCP means the peer has closed. Hence the link decides what a 0 means.
    ssize_t n = read(fd, buf, len);
    if (n > 0) return n;
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    if (n == 0 && l == Link::Pty) return 0;
    return -1;
}

// An opened device and its receive thread's identity.
struct Device {
    // Closes the handle when it goes out of scope. The users declare it after the adapter, so the
    // device is closed while the adapter still exists.
    int32_t handle = 0;
    int rxTid = 0;
    Device(const std::string &name, bool blocking) {
        // The receive thread is found by comparing the thread list before and after the open. This
        // holds only while nothing else starts a thread in between, so the adapter must be built
        // first and the reader started later. With no new thread, rxTid stays 0.
        std::set<int> before = testing_support::TaskIds();
        handle = TAVRO_Open(name.c_str(), MODE_NORMAL);
        if (handle <= 0) {
            std::fprintf(stderr, "TAVRO_Open(%s) = %d\n", name.c_str(), handle);
            std::exit(1);
        }
        for (int t : testing_support::TaskIds())
            if (!before.count(t)) rxTid = t;
        // The receive benchmarks block in TAVRO_Read, so their readers do not burn CPU by polling.
        // Idle and transmit pass false, as they do not read.
        TAVRO_Ioctl(handle, REQ_SET_BLOCKING_READ, blocking ? 1 : 0);
    }
    ~Device() { TAVRO_Close(handle); }
};

// Ends a blocking reader that waits for frames that will not come: after the
// deadline, stray frames are injected until it has stopped.
void Unblock(sim::SimAdapter &s, std::atomic<bool> &done,
             std::atomic<bool> &abandon, Clock::time_point deadline) {
    // Returns once the reader has set done, checking every 5 ms. Past the deadline, abandon is set
    // before the frame is injected, so a reader woken by that frame sees the flag in its loop
    // condition. The identifier 7FF differs from those the readers count, so a stray frame does
    // not alter the results.
    while (!done.load()) {
        if (Clock::now() > deadline) {
            abandon = true;
            s.inject("t7FF0\r");
        }
        std::this_thread::sleep_for(5ms);
    }
}

// ---- receive ----

struct RxResult {
    // One round's figures, as double members so that Field can pick any of them by member pointer.
    // cpuShare is a percentage of one core. wakeups is filled by the line rate runs alone, inOrder
    // by LibFullSpeed alone.
    double framesPerSec = 0, cpuUsPerFrame = 0, cpuShare = 0, wakeups = 0;
    double lost = 0;
    bool inOrder = true;

    // The rate and CPU figures of `got` frames received in secs seconds
    // with cpuNs of CPU time.
    void Measured(uint64_t got, uint64_t cpuNs, double secs) {
        // For 4,000 frames in 0.5 s with 2,000,000 ns of CPU time, this gives 8,000 frames/s, 0.5
        // µs a frame and 0.4 % of a core. The maximum with 1 keeps a round without frames from
        // dividing by zero.
        framesPerSec = double(got) / secs;
        cpuUsPerFrame =
            double(cpuNs) / 1000.0 / double(std::max<uint64_t>(got, 1));
        cpuShare = double(cpuNs) / 1e9 / secs * 100;
    }
};

// Sequence numbers run from 0 to 4095 and start again with each block, so one prepared text of
// 90,112 bytes can be sent repeatedly. Frame totals must be multiples of this; main rounds them
// down.
constexpr uint32_t kBlockFrames = 4096;

// Frames as fast as the adapter can send them, read with blocking reads.
RxResult LibFullSpeed(Link l, uint64_t frames) {
    sim::SimAdapter s(AdapterFor(l));
    Device d(NameFor(s, l), true);
    // done tells Unblock that the reader has finished, and abandon tells the reader to give up.
    // The plain variables got, readerCpu and end are written by the reader and read here after
    // join, which orders the accesses.
    std::atomic<bool> done{false}, abandon{false};
    RxResult r;
    uint64_t got = 0, readerCpu = 0;
    Clock::time_point end;
    // Taken after the open, so the receive thread's work during the opening is not charged to the
    // frames.
    uint64_t rx0 = TaskCpuNs(d.rxTid);
    Clock::time_point start = Clock::now();
    std::thread reader([&] {
        uint64_t cpu0 = ThreadCpuNs();
        std::vector<CanMessage> buf(1000);
        uint32_t expect = 0;
        while (got < frames && !abandon.load()) {
            uint32_t n = 0;
            TAVRO_Read(d.handle, buf.data(), uint32_t(buf.size()), &n);
            for (uint32_t i = 0; i < n; ++i) {
                // Stray frames from Unblock carry another identifier and must not count or disturb
                // the sequence.
                if (buf[i].Id != 0x123) continue;
                if (uint32_t(DataValue(buf[i].Data, 4)) != expect)
                    r.inOrder = false;
                // The expectation follows the frame just seen instead of counting on, so one gap
                // marks the run as out of order without upsetting later comparisons. After 4095
                // the remainder brings it back to 0.
                expect =
                    (uint32_t(DataValue(buf[i].Data, 4)) + 1) % kBlockFrames;
                ++got;
            }
        }
        end = Clock::now();
        readerCpu = ThreadCpuNs() - cpu0;
        done = true;
    });
    // The reader already runs at this point, so frames are taken out while the adapter is still
    // sending.
    s.sendBulk(SeqBlock(kBlockFrames), frames / kBlockFrames);
    Unblock(s, done, abandon, start + 60s);
    reader.join();
    // Must be read while the device is open: once the receive thread has ended, its entry under
    // /proc is gone.
    uint64_t rxCpu = TaskCpuNs(d.rxTid) - rx0;
    double secs = std::chrono::duration<double>(end - start).count();
    // The library's cost is spread over two threads, so both are added. The raw path has just its
    // one reader.
    r.Measured(got, rxCpu + readerCpu, secs);
    r.lost = double(frames - got);
    return r;
}

// The same stream read by a plain reader: 64 KiB reads, counting line ends.
RxResult RawFullSpeed(Link l, uint64_t frames) {
    sim::SimAdapter s(AdapterFor(l));
    int fd = RawOpen(s, l);
    RxResult r;
    uint64_t got = 0, cpu = 0;
    Clock::time_point start = Clock::now(), end;
    std::thread reader([&] {
        uint64_t cpu0 = ThreadCpuNs();
        std::vector<char> buf(65536);
        Clock::time_point deadline = start + 60s;
        while (got < frames && Clock::now() < deadline) {
            ssize_t n = ReadSome(fd, buf.data(), buf.size(), l);
            if (n < 0) break;
            // A read may end in the middle of a line. Counting the terminators needs no state
            // between reads, because each line has exactly one.
            for (ssize_t i = 0; i < n; ++i) got += buf[size_t(i)] == '\r';
        }
        // Taken by the reader itself, so the time the main thread needs to notice the end and join
        // is not measured.
        end = Clock::now();
        cpu = ThreadCpuNs() - cpu0;
    });
    s.sendBulk(SeqBlock(kBlockFrames), frames / kBlockFrames);
    reader.join();
    close(fd);
    double secs = std::chrono::duration<double>(end - start).count();
    r.Measured(got, cpu, secs);
    r.lost = double(frames - got);
    return r;
}

// The serial line's rate: 3,000,000 bit/s, 10 bits a byte, 22-byte lines.
constexpr unsigned kLineRate = 3000000 / 10 / 22;

RxResult LibLineRate(Link l, unsigned seconds) {
    sim::SimAdapter s(AdapterFor(l));
    Device d(NameFor(s, l), true);
    // Integer division makes the rate 13,636 frames/s, so a run of 3 seconds expects 40,908
    // frames.
    const unsigned frames = kLineRate * seconds;
    std::atomic<bool> done{false}, abandon{false};
    uint64_t got = 0, readerCpu = 0, readerSwitches = 0;
    uint64_t rx0 = TaskCpuNs(d.rxTid), rxSw0 = TaskSwitches(d.rxTid);
    Clock::time_point start = Clock::now(), end;
    std::thread reader([&] {
        // The reader's switch count is read from inside the thread for the same reason as its CPU
        // time: after join its entry under /proc no longer exists.
        uint64_t cpu0 = ThreadCpuNs(), sw0 = TaskSwitches(int(gettid()));
        CanMessage buf[256];
        while (got < frames && !abandon.load()) {
            uint32_t n = 0;
            TAVRO_Read(d.handle, buf, 256, &n);
            for (uint32_t i = 0; i < n; ++i) got += buf[i].Id == 0x123;
        }
        end = Clock::now();
        readerCpu = ThreadCpuNs() - cpu0;
        readerSwitches = TaskSwitches(int(gettid())) - sw0;
        done = true;
    });
    // The same line is sent each time, so this run checks the number of frames but not their
    // order.
    s.sendFrames(SeqLine(1), frames, kLineRate);
    // The sender needs about the given number of seconds at this rate; the reader gets 3 more
    // before it is released.
    Unblock(s, done, abandon, start + std::chrono::seconds(seconds + 3));
    reader.join();
    uint64_t rxCpu = TaskCpuNs(d.rxTid) - rx0;
    RxResult r;
    double secs = std::chrono::duration<double>(end - start).count();
    // Adds the switches of the receive thread and of the application's reader, since a frame must
    // pass through both. The raw figure holds one thread's switches.
    r.wakeups = double(TaskSwitches(d.rxTid) - rxSw0 + readerSwitches) / secs;
    r.Measured(got, rxCpu + readerCpu, secs);
    r.lost = double(frames - got);
    return r;
}

RxResult RawLineRate(Link l, unsigned seconds) {
    sim::SimAdapter s(AdapterFor(l));
    int fd = RawOpen(s, l);
    const unsigned frames = kLineRate * seconds;
    uint64_t got = 0, cpu = 0, switches = 0;
    Clock::time_point start = Clock::now(), end;
    std::thread reader([&] {
        uint64_t cpu0 = ThreadCpuNs(), sw0 = TaskSwitches(int(gettid()));
        std::vector<char> buf(65536);
        Clock::time_point deadline = start + std::chrono::seconds(seconds + 3);
        while (got < frames && Clock::now() < deadline) {
            ssize_t n = ReadSome(fd, buf.data(), buf.size(), l);
            if (n < 0) break;
            for (ssize_t i = 0; i < n; ++i) got += buf[size_t(i)] == '\r';
        }
        end = Clock::now();
        cpu = ThreadCpuNs() - cpu0;
        switches = TaskSwitches(int(gettid())) - sw0;
    });
    s.sendFrames(SeqLine(1), frames, kLineRate);
    reader.join();
    close(fd);
    RxResult r;
    double secs = std::chrono::duration<double>(end - start).count();
    r.Measured(got, cpu, secs);
    r.wakeups = double(switches) / secs;
    // The cap at the expected number makes surplus line ends count as no loss instead of a
    // negative one.
    r.lost = double(frames) - double(std::min<uint64_t>(got, frames));
    return r;
}

// ---- latency ----

struct Latency {
    double p50 = 0, p99 = 0, max = 0;  // microseconds
};

// Takes a copy because it sorts. With the 2,000 samples of a full run, p50 is element 1000 and p99
// is element 1980 of the sorted values. No samples give zeros.
Latency Percentiles(std::vector<double> v) {
    Latency l;
    if (v.empty()) return l;
    std::sort(v.begin(), v.end());
    l.p50 = v[v.size() / 2];
    l.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    l.max = v.back();
    return l;
}

// Sends `count` frames at 1,000 a second, each carrying its send time.
void SendTimed(sim::SimAdapter &s, unsigned count) {
    // Send times are computed from one fixed start, so a late wake-up delays its own frame and
    // does not shift the rest. The 20 ms lead lets the first sleep be a real one.
    Clock::time_point t0 = Clock::now() + 20ms;
    for (unsigned i = 0; i < count; ++i) {
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(i));
        // The frame carries the moment just before it is sent, not the planned one, so the
        // sender's own lateness does not count as latency.
        s.inject(TimeLine(NowNs()));
    }
}

// The first frames of each run are received but not recorded, so that start-up effects stay out of
// the percentiles. Of 2,100 frames, 2,000 are left as samples.
constexpr unsigned kWarmUp = 100;

Latency LibLatency(Link l, unsigned count) {
    sim::SimAdapter s(AdapterFor(l));
    Device d(NameFor(s, l), true);
    std::vector<double> lat;
    std::atomic<bool> done{false}, abandon{false};
    std::thread reader([&] {
        unsigned seen = 0;
        while (seen < count && !abandon.load()) {
            CanMessage m;
            uint32_t n = 0;
            TAVRO_Read(d.handle, &m, 1, &n);
            // Taken straight after the read, before the checks, so the reader's own work is not
            // counted.
            uint64_t now = NowNs();
            // n is tested first because m holds nothing to look at when no frame was read.
            if (n != 1 || m.Id != 0x321) continue;
            if (++seen > kWarmUp)
                lat.push_back(double(now - DataValue(m.Data, 8)) / 1000.0);
        }
        done = true;
    });
    SendTimed(s, count);
    Unblock(s, done, abandon, Clock::now() + 3s);
    reader.join();
    return Percentiles(lat);
}

Latency RawLatency(Link l, unsigned count) {
    sim::SimAdapter s(AdapterFor(l));
    int fd = RawOpen(s, l);
    std::vector<double> lat;
    std::thread reader([&] {
        unsigned seen = 0;
        std::string pending;
        char buf[4096];
        // Frames leave at one a millisecond, so count is also the sending time in milliseconds;
        // 2,100 frames get 5.1 s in all. This reader needs no release from outside because its
        // reads time out.
        Clock::time_point deadline =
            Clock::now() + std::chrono::milliseconds(count + 3000);
        while (seen < count && Clock::now() < deadline) {
            ssize_t n = ReadSome(fd, buf, sizeof buf, l);
            // One time serves all lines completed by this read, as they became available to the
            // program together.
            uint64_t now = NowNs();
            if (n < 0) break;
            pending.append(buf, size_t(n));
            // Handles each complete line and keeps an unfinished tail in pending for the next
            // read. The erase stands in the loop's step, so a line skipped by continue is removed
            // as well and cannot be found again.
            for (size_t cr; (cr = pending.find('\r')) != std::string::npos;
                 pending.erase(0, cr + 1)) {
                // A timed line has 5 header characters and 16 digits before its return, so the
                // return is at index 21. The test also guarantees the 16 characters that HexValue
                // reads.
                if (cr != 21 || pending[0] != 't') continue;
                if (++seen > kWarmUp)
                    lat.push_back(
                        double(now - HexValue(pending.data() + 5, 16)) /
                        1000.0);
            }
        }
    });
    SendTimed(s, count);
    reader.join();
    close(fd);
    return Percentiles(lat);
}

// ---- idle ----

struct Idle {
    double cpuShare = 0, wakeups = 0;
};

Idle LibIdle(Link l, double seconds) {
    sim::SimAdapter s(AdapterFor(l));
    Device d(NameFor(s, l), false);
    // Lets the activity that follows the open die down, so the readings below cover a device at
    // rest.
    std::this_thread::sleep_for(300ms);
    uint64_t cpu0 = TaskCpuNs(d.rxTid), sw0 = TaskSwitches(d.rxTid);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    Idle r;
    // The difference in nanoseconds becomes seconds, then a percentage of the time waited: 300,000
    // ns in 3 s is 0.01 %.
    r.cpuShare = double(TaskCpuNs(d.rxTid) - cpu0) / 1e9 / seconds * 100;
    r.wakeups = double(TaskSwitches(d.rxTid) - sw0) / seconds;
    return r;
}

// ---- transmit ----

struct Tx {
    double framesPerSec = 0;
    bool inOrder = true;
};

// Checks that the adapter received frames 0..frames-1 in order.
bool InOrder(const std::vector<std::string> &texts, uint64_t frames) {
    // Lines of another length or type, such as commands, are passed over. A frame that is missing,
    // repeated or swapped breaks the comparison, and frames missing at the end leave expect short
    // of the total. The mask is there because the line carries 32 bits.
    uint64_t expect = 0;
    for (const std::string &t : texts) {
        if (t.size() != 21 || t[0] != 't') continue;
        if (HexValue(t.data() + 5, 8) != (expect & 0xFFFFFFFF)) return false;
        ++expect;
    }
    return expect == frames;
}

// One frame a call, as fast as the application can.
Tx LibTransmit(Link l, uint32_t frames) {
    sim::SimAdapter s(AdapterFor(l));
    Device d(NameFor(s, l), false);
    // Drops what the adapter recorded while the device was opened, so that the wait below is for
    // the frames themselves.
    s.clearLines();
    // All messages are built before the clock starts, so the measurement covers the library's
    // calls and not the preparation.
    std::vector<CanMessage> msgs(frames);
    for (uint32_t i = 0; i < frames; ++i) {
        msgs[i] = CanMessage{};
        msgs[i].Id = 0x123;
        msgs[i].Size = 8;
        // The index goes into the first four bytes, highest first: 0x01020304 becomes 01 02 03 04.
        // The next loop fills in 55 66 77 88. The frames thus have the same content as SeqLine's,
        // and both transmit paths carry equal data.
        for (int b = 0; b < 4; ++b)
            msgs[i].Data[b] = uint8_t(i >> (24 - 8 * b));
        for (int b = 4; b < 8; ++b)
            msgs[i].Data[b] = uint8_t(0x55 + 0x11 * (b - 4));
    }
    Clock::time_point start = Clock::now();
    for (uint32_t i = 0; i < frames; ++i) {
        uint32_t n = 0;
        TAVRO_Write(d.handle, &msgs[i], 1, &n);
    }
    // The clock runs until the adapter has the frames, not until the last write returns, so data
    // still buffered on the way is part of the time.
    s.waitLines(frames, 60s);
    Tx r;
    r.framesPerSec =
        double(frames) /
        std::chrono::duration<double>(Clock::now() - start).count();
    r.inOrder = InOrder(s.texts(), frames);
    return r;
}

Tx RawTransmit(Link l, uint32_t frames) {
    sim::SimAdapter s(AdapterFor(l));
    int fd = RawOpen(s, l);
    std::string bytes;
    for (uint32_t i = 0; i < frames; ++i) bytes += SeqLine(i);
    Clock::time_point start = Clock::now();
    // A write may take less than it was offered, so the position moves by what was accepted. A
    // failed write ends the loop; the missing frames then make InOrder return false.
    for (size_t at = 0; at < bytes.size();) {
        ssize_t n = write(fd, bytes.data() + at,
                          std::min<size_t>(65536, bytes.size() - at));
        if (n <= 0) break;
        at += size_t(n);
    }
    s.waitLines(frames, 60s);
    Tx r;
    r.framesPerSec =
        double(frames) /
        std::chrono::duration<double>(Clock::now() - start).count();
    r.inOrder = InOrder(s.texts(), frames);
    close(fd);
    return r;
}

// ---- memory: the adapter in a child process, so that its buffers do not
// count ----

struct RemoteAdapter {
    // The parent's ends of two pipes to the child: commands go out on cmd, and answers come back
    // on ack. The members stay at -1 when the memory figure is not wanted.
    pid_t pid = -1;
    int cmd = -1, ack = -1;
    std::string name;
};

// Forked before any thread starts.  Commands: 'f' sends RING_SIZE frames to
// every connection; end of file ends the child.
RemoteAdapter StartRemoteAdapter() {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) std::exit(1);
    RemoteAdapter r;
    r.pid = fork();
    if (r.pid == 0) {
        // The child must give up its copy of the command pipe's write end. While it held one, its
        // read would not see end of file when the parent closes cmd, and the child would not end.
        close(toChild[1]);
        close(fromChild[0]);
        {
            // The inner block destroys the adapter before _exit, which runs no destructors for
            // local objects.
            sim::SimAdapter s(AdapterFor(Link::Tcp));
            uint16_t port = s.tcpPort();
            // Sends the port through the pipe as raw bytes, which works because both ends are the
            // same program on the same machine. It also tells the parent that the adapter exists.
            if (write(fromChild[1], &port, sizeof port) != sizeof port)
                _exit(1);
            char c;
            while (read(toChild[0], &c, 1) == 1) {
                if (c == 'f') {
                    s.sendFrames(SeqLine(7), 10000, 0);
                    // The answer is written after this wait, so the parent does not start reading
                    // before the sending has finished or 30 s have passed.
                    s.waitFramesSent(30s);
                }
                if (write(fromChild[1], &c, 1) != 1) break;
            }
        }
        // Skips the exit handlers and output buffers inherited from the parent, which belong to
        // the parent's own exit.
        _exit(0);
    }
    // With the child's ends closed here, the parent's read on ack returns 0 if the child dies,
    // instead of waiting for an answer that cannot come.
    close(toChild[0]);
    close(fromChild[1]);
    r.cmd = toChild[1];
    r.ack = fromChild[0];
    uint16_t port = 0;
    if (read(r.ack, &port, sizeof port) != sizeof port) std::exit(1);
    r.name = "127.0.0.1:" + std::to_string(port);
    return r;
}

struct Memory {
    double idleKb = 0, fullKb = 0;
};

// Measured once per process: freed thread stacks and heap are kept by the C
// library and would be counted as nothing in later rounds.
Memory LibMemory(RemoteAdapter &a, int devices) {
    // The opening threads' stacks are taken from the C library's cache,
    // filled here first, so that they do not count.
    {
        std::vector<std::thread> warm;
        for (int i = 0; i < devices; ++i)
            warm.emplace_back([] {
                volatile char page[128 * 1024];
                // Writing one byte in each 4096 makes the kernel supply the pages of the whole
                // array. volatile keeps the compiler from dropping writes whose values are not
                // used.
                for (size_t at = 0; at < sizeof page; at += 4096) page[at] = 1;
            });
        for (std::thread &t : warm) t.join();
    }
    // The baseline for both figures. It must follow the warm-up, or the openers' stacks would
    // count as device memory.
    uint64_t rss0 = ResidentBytes();
    // Opened side by side: each open spends about a second purging the line.
    std::vector<int32_t> handles(size_t(devices), 0);
    {
        std::vector<std::thread> openers;
        for (int i = 0; i < devices; ++i)
            openers.emplace_back([&, i] {
                // Each thread writes its own element of a vector that already has its full size,
                // so no lock is needed.
                handles[size_t(i)] = TAVRO_Open(a.name.c_str(), MODE_NORMAL);
            });
        for (std::thread &t : openers) t.join();
    }
    for (int32_t h : handles)
        if (h <= 0) std::exit(1);
    std::this_thread::sleep_for(100ms);
    uint64_t rss1 = ResidentBytes();
    char c = 'f';
    // The child echoes the command once its frames are out, so this read is what makes the parent
    // wait for them.
    if (write(a.cmd, &c, 1) != 1 || read(a.ack, &c, 1) != 1) std::exit(1);
    // Every ring fills once; then it is read empty.
    for (int32_t h : handles) {
        uint32_t total = 0;
        std::vector<CanMessage> buf(1000);
        // Ten full reads are enough. The limit on tries ends the loop if frames are missing, and
        // the 1 ms pause after an empty read gives late ones time to arrive.
        for (int tries = 0; total < 10000 && tries < 3000; ++tries) {
            uint32_t n = 0;
            TAVRO_Read(h, buf.data(), 1000, &n);
            total += n;
            if (n == 0) std::this_thread::sleep_for(1ms);
        }
    }
    // Taken before the devices are closed, while their buffers are still held.
    uint64_t rss2 = ResidentBytes();
    {
        std::vector<std::thread> closers;
        for (int32_t h : handles) closers.emplace_back([h] { TAVRO_Close(h); });
        for (std::thread &t : closers) t.join();
    }
    Memory m;
    // Growth over the baseline, shared among the devices: 3,276,800 bytes for 16 devices is 200 KB
    // each. fullKb starts from the same baseline, so it includes the idle part and is not an
    // addition to it.
    m.idleKb = double(rss1 - rss0) / 1024.0 / devices;
    m.fullKb = double(rss2 - rss0) / 1024.0 / devices;
    return m;
}

// ---- statistics and the table ----

struct Stat {
    double median = 0, lo = 0, hi = 0;
};

// Takes a copy because it sorts. An even number of values uses the mean of the middle two: 1, 2,
// 4, 10 gives a median of 3 with a spread of 1 to 10. No values give zeros.
Stat Of(std::vector<double> v) {
    Stat s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.median = v.size() % 2 ? v[v.size() / 2]
                            : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    s.lo = v.front();
    s.hi = v.back();
    return s;
}

std::string Fmt(double v, int decimals) {
    char buf[64];
    // A negative count of decimals selects whole numbers with separators. Adding a half and
    // cutting off rounds to nearest for values from zero up, which is what the counts and rates
    // here are.
    if (decimals < 0) {
        // Thousands separated, no decimals.
        auto n = static_cast<long long>(v + 0.5);
        std::string digits = std::to_string(n), out;
        for (size_t i = 0; i < digits.size(); ++i) {
            // A comma goes before a digit when the digits left, itself included, are a multiple of
            // three, but not at the front. 1234568 has seven digits, so commas fall before the
            // second and the fifth: 1,234,568.
            if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
            out += digits[i];
        }
        return out;
    }
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

std::string Show(const Stat &s, int decimals, const char *unit = "") {
    return Fmt(s.median, decimals) + unit + " (" + Fmt(s.lo, decimals) + "–" +
           Fmt(s.hi, decimals) + ")";
}

void Row(const std::string &what, const std::string &lib,
         const std::string &raw, const std::string &ratio) {
    std::printf("| %s | %s | %s | %s |\n", what.c_str(), lib.c_str(),
                raw.c_str(), ratio.c_str());
    // Rows can be minutes apart. Flushing shows each one as soon as it is ready, even when the
    // output goes to a file or a pipe.
    std::fflush(stdout);
}

// Callers must name R, as in Rounds<Idle>, because it cannot be deduced from a lambda through
// std::function. Alternate has the same need.
template <typename R>
std::vector<R> Rounds(int n, const std::function<R()> &f) {
    std::vector<R> out;
    for (int i = 0; i < n; ++i) out.push_back(f());
    return out;
}

// Rounds of the library and of the raw path taken in turn, so that a change
// in the machine's load meets both alike.
template <typename R>
void Alternate(int n, const std::function<R()> &lib,
               const std::function<R()> &raw, std::vector<R> &libOut,
               std::vector<R> &rawOut) {
    for (int i = 0; i < n; ++i) {
        libOut.push_back(lib());
        rawOut.push_back(raw());
    }
}

// Collects one member from all rounds and summarises it, so each figure gets its own median and
// spread. The median CPU time and the median rate may come from different rounds.
template <typename R>
Stat Field(const std::vector<R> &v, double R::*m) {
    std::vector<double> x;
    for (const R &r : v) x.push_back(r.*m);
    return Of(x);
}

std::string Machine() {
    std::ifstream f("/proc/cpuinfo");
    std::string line, model = "?";
    while (std::getline(f, line))
        if (line.rfind("model name", 0) == 0) {
            // The first processor's entry stands for all. The offset of 2 skips the colon and the
            // space after it; without such a line the model stays a question mark.
            model = line.substr(line.find(':') + 2);
            break;
        }
    utsname u{};
    uname(&u);
    return model + ", " + std::to_string(std::thread::hardware_concurrency()) +
           " CPUs, Linux " + u.release;
}

// Compares whole names between commas, so "rx,tx" selects those two and nothing that merely
// contains them. An empty list selects all sections.
bool Wanted(const std::string &only, const char *name) {
    if (only.empty()) return true;
    std::stringstream ss(only);
    for (std::string item; std::getline(ss, item, ',');)
        if (item == name) return true;
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    int rounds = 5;
    std::string only;
    // An option with a value takes the next argument by advancing i. If that argument is missing,
    // the test fails and control falls through to the usage text and exit status 2. A round count
    // that is not a number reads as 0 and is raised to 1.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--quick")
            quick = true;
        else if (a == "--only" && i + 1 < argc)
            only = argv[++i];
        else if (a == "--link" && i + 1 < argc) {
            std::string l = argv[++i];
            useTcp = l == "tcp";
            usePty = l == "pty";
        } else {
            std::fprintf(stderr,
                         "usage: e2e_bench [--rounds N] [--quick] [--only "
                         "rx,line,latency,idle,tx,memory] [--link tcp|pty]\n");
            return 2;
        }
    }
    // The child adapter for the memory figure is forked before any thread.
    RemoteAdapter remote;
    // This also comes before the first printf, so the child inherits no pending output.
    if (Wanted(only, "memory")) remote = StartRemoteAdapter();

    std::printf(
        "Machine: %s. Medians of %d rounds, (min–max) across rounds.\n\n",
        Machine().c_str(), rounds);
    std::printf(
        "| | library | raw kernel path | library / raw |\n|---|---|---|---|\n");
    std::fflush(stdout);

    const uint64_t tcpFrames = quick ? 400000 : 4000000,
                   ptyFrames = quick ? 100000 : 400000;
    for (Link l : Links({Link::Tcp, Link::Pty})) {
        // The answer is the same for each link, so break leaves the whole section. The other
        // sections do likewise.
        if (!Wanted(only, "rx")) break;
        uint64_t frames = l == Link::Tcp ? tcpFrames : ptyFrames;
        // LibFullSpeed sends whole blocks and expects exactly this many frames. 4,000,000 becomes
        // 3,997,696, which is 976 blocks.
        frames -= frames % kBlockFrames;
        std::vector<RxResult> lib, raw;
        Alternate<RxResult>(
            rounds, [&] { return LibFullSpeed(l, frames); },
            [&] { return RawFullSpeed(l, frames); }, lib, raw);
        Stat lf = Field(lib, &RxResult::framesPerSec),
             rf = Field(raw, &RxResult::framesPerSec);
        Stat lc = Field(lib, &RxResult::cpuUsPerFrame),
             rc = Field(raw, &RxResult::cpuUsPerFrame);
        Stat lost = Field(lib, &RxResult::lost);
        // One disordered round is enough to mark the result; it is not averaged away.
        bool ordered = std::all_of(lib.begin(), lib.end(),
                                   [](const RxResult &r) { return r.inOrder; });
        std::string name = std::string("receive over ") + LinkName(l) +
                           ", full speed (" + Fmt(double(frames), -1) +
                           " frames)";
        Row(name + ": frames/s", Show(lf, -1), Show(rf, -1),
            Fmt(lf.median / rf.median * 100, 0) + " %");
        Row(name + ": CPU per frame", Show(lc, 3, " µs"), Show(rc, 3, " µs"),
            Fmt(lc.median / rc.median, 1) + "×");
        // Shows the worst round instead of the median, which would hide a loss that occurs in
        // fewer than half of the rounds.
        Row(name + ": lost / order",
            Fmt(lost.hi, -1) + " lost at most, " +
                (ordered ? "in order" : "OUT OF ORDER"),
            "—", "");
    }
    // This section imitates a serial line's pace, so it runs over the pty alone.
    for (Link l : Links({Link::Pty})) {
        if (!Wanted(only, "line")) break;
        unsigned secs = quick ? 1 : 3;
        std::vector<RxResult> lib, raw;
        Alternate<RxResult>(
            rounds, [&] { return LibLineRate(l, secs); },
            [&] { return RawLineRate(l, secs); }, lib, raw);
        Stat lc = Field(lib, &RxResult::cpuUsPerFrame),
             rc = Field(raw, &RxResult::cpuUsPerFrame);
        Stat ls = Field(lib, &RxResult::cpuShare),
             rs = Field(raw, &RxResult::cpuShare);
        Stat lost = Field(lib, &RxResult::lost),
             rlost = Field(raw, &RxResult::lost);
        std::string name = std::string("serial line rate over ") + LinkName(l) +
                           " (" + Fmt(kLineRate, -1) + " frames/s)";
        Row(name + ": CPU per frame", Show(lc, 2, " µs"), Show(rc, 2, " µs"),
            Fmt(lc.median / rc.median, 2) + "×");
        Row(name + ": share of a core", Show(ls, 2, " %"), Show(rs, 2, " %"),
            "");
        Row(name + ": wake-ups/s (receive thread and reader / reader)",
            Show(Field(lib, &RxResult::wakeups), -1),
            Show(Field(raw, &RxResult::wakeups), -1), "");
        Row(name + ": lost", Fmt(lost.hi, -1) + " at most",
            Fmt(rlost.hi, -1) + " at most", "");
    }
    for (Link l : Links({Link::Tcp, Link::Pty})) {
        if (!Wanted(only, "latency")) break;
        // At one frame a millisecond a full round lasts about 2.1 s, and a quick one 0.6 s with
        // 500 samples after the warm-up.
        unsigned count = quick ? 600 : 2100;
        std::vector<Latency> lib, raw;
        Alternate<Latency>(
            rounds, [&] { return LibLatency(l, count); },
            [&] { return RawLatency(l, count); }, lib, raw);
        std::string name =
            std::string("latency at 1,000 frames/s over ") + LinkName(l);
        Row(name + ": p50", Show(Field(lib, &Latency::p50), 0, " µs"),
            Show(Field(raw, &Latency::p50), 0, " µs"), "");
        Row(name + ": p99", Show(Field(lib, &Latency::p99), 0, " µs"),
            Show(Field(raw, &Latency::p99), 0, " µs"), "");
        Row(name + ": max", Show(Field(lib, &Latency::max), 0, " µs"),
            Show(Field(raw, &Latency::max), 0, " µs"), "");
    }
    for (Link l : Links({Link::Tcp, Link::Pty})) {
        if (!Wanted(only, "idle")) break;
        double secs = quick ? 1 : 3;
        // Idle figures have no raw counterpart, so the rounds run on their own and the raw column
        // holds a dash.
        auto lib = Rounds<Idle>(rounds, [&] { return LibIdle(l, secs); });
        std::string name =
            std::string("an open device with no traffic, ") + LinkName(l);
        Row(name + ": share of a core",
            Show(Field(lib, &Idle::cpuShare), 4, " %"), "—", "");
        Row(name + ": wake-ups/s", Show(Field(lib, &Idle::wakeups), 1), "—",
            "");
    }
    for (Link l : Links({Link::Tcp, Link::Pty})) {
        if (!Wanted(only, "tx")) break;
        uint32_t frames = quick ? 100000 : 1000000;
        std::vector<Tx> lib, raw;
        Alternate<Tx>(
            rounds, [&] { return LibTransmit(l, frames); },
            [&] { return RawTransmit(l, frames); }, lib, raw);
        // Covers the library's rounds; the raw path serves as a measure of speed alone.
        bool ordered = std::all_of(lib.begin(), lib.end(),
                                   [](const Tx &t) { return t.inOrder; });
        Stat lf = Field(lib, &Tx::framesPerSec),
             rf = Field(raw, &Tx::framesPerSec);
        std::string name = std::string("transmit over ") + LinkName(l) +
                           ", frames reaching the adapter/s";
        Row(name, Show(lf, -1) + (ordered ? ", in order" : ", OUT OF ORDER"),
            Show(rf, -1), Fmt(lf.median / rf.median * 100, 0) + " %");
    }
    if (Wanted(only, "memory")) {
        // The growth is divided by this number, so costs shared by the whole process weigh less on
        // each device's figure.
        const int devices = 16;
        Memory mem = LibMemory(remote, devices);
        Row("resident memory per open device (TCP, " + std::to_string(devices) +
                " devices, one round), idle",
            Fmt(mem.idleKb, 0) + " KB", "—", "");
        Row("resident memory per open device, after its ring filled once",
            Fmt(mem.fullKb, 0) + " KB", "—", "");
        // Closing the pipe is what ends the child's command loop, so it must come before the wait;
        // in the other order both processes would wait for each other.
        close(remote.cmd);
        waitpid(remote.pid, nullptr, 0);
    }
    return 0;
}
