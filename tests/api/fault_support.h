// fault_support.h - what the fault, soak, leak and concurrency tests share:
// calls timed against a bound, the process's CPU use, numbered frames, and
// an emulated adapter in a child process that can be killed.
#ifndef TAVRO_TEST_FAULT_SUPPORT_H
#define TAVRO_TEST_FAULT_SUPPORT_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "api_support.h"

extern char **environ;

namespace faults {

using namespace api;

// No call waits longer than its documented limits allow: the longest is the
// connect's 3 s, and a configuration request or the close is a few steps of
// about a second each against an adapter that does not answer.
constexpr ms kCallBound = 6s;
constexpr ms kCloseBound = 8s;

// Runs f on a thread of its own and waits up to limit; the time it took, or
// limit plus the time to unstick it when it had not returned.  *inTime says
// which.  unstick() must make f return (a call that hangs is a failure, and
// the test must still end).
inline ms Timed(
    const std::function<void()> &f, ms limit, bool *inTime,
    const std::function<void()> &unstick = [] {}) {
    const auto start = Clock::now();
    auto done = std::async(std::launch::async, f);
    *inTime = done.wait_for(limit) == std::future_status::ready;
    if (!*inTime) unstick();
    done.get();
    return std::chrono::duration_cast<ms>(Clock::now() - start);
}

// CPU time the whole process used, in seconds.
inline double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The share of one core the process used over the next `window`.
inline double CpuShare(ms window = 1s) {
    const double c0 = CpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(window);
    return (CpuSeconds() - c0) /
           std::chrono::duration<double>(Clock::now() - t0).count();
}
// A thread that waits without a time-out costs nothing; one that polls a
// dead descriptor or yields in a loop costs a core.
constexpr double kIdleShare = 0.25;

// Resident memory in bytes.
inline long ResidentBytes() {
    long pages = 0, resident = 0;
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return -1;
    const int n = std::fscanf(f, "%ld %ld", &pages, &resident);
    std::fclose(f);
    return n == 2 ? resident * sysconf(_SC_PAGESIZE) : -1;
}

// A frame made by SimAdapter::numbered(seq): its sequence number, or -1 when
// the record is not such a frame (corrupt).
inline int64_t SequenceOf(const CanMessage &m) {
    if (m.Flags != FLAG_EXTENDED || m.Size != 8) return -1;
    uint64_t seq = 0;
    for (uint8_t b : m.Data) seq = seq << 8 | b;
    if (m.Id != (seq & 0x1FFFFFFFu) || seq > uint64_t(INT64_MAX)) return -1;
    return int64_t(seq);
}

// The record that SimAdapter::numbered(seq) decodes to; a host writes it to
// give the adapter numbered frames.
inline CanMessage Numbered(uint64_t seq) {
    CanMessage m{};
    m.Id = uint32_t(seq & 0x1FFFFFFFu);
    m.Size = 8;
    m.Flags = FLAG_EXTENDED;
    for (int i = 7; i >= 0; --i, seq >>= 8) m.Data[i] = uint8_t(seq);
    return m;
}

// A size from the environment (a soak's frames, a run's cycles), else dflt.
inline uint64_t SizeFromEnv(const char *name, uint64_t dflt) {
    const char *v = std::getenv(name);
    if (v == nullptr || *v == '\0') return dflt;
    char *end = nullptr;
    const unsigned long long n = std::strtoull(v, &end, 10);
    return *end == '\0' && n > 0 ? n : dflt;
}

// tavro-sim in a child process, sending FRAME `rate` times a second while its
// CAN channel is open, on a pty or on TCP.  kill() ends it with SIGKILL: the
// kernel closes its pty master and its sockets as a crash or a pulled cable
// would.  Ended with SIGTERM on destruction, if still alive.
class ChildSim {
public:
    ChildSim(bool tcp, const char *frame, unsigned rate) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[1], STDOUT_FILENO);
        const std::string r = std::to_string(rate);
        const char *argv[] = {TAVRO_SIM_TOOL, "-g",
                              frame,          "-r",
                              r.c_str(),      tcp ? "--no-pty" : "--no-tcp",
                              nullptr};
        if (posix_spawn(&pid_, TAVRO_SIM_TOOL, &fa, nullptr,
                        const_cast<char **>(argv), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(p[1]);
        out_ = p[0];
        // Its first line is the name to open.
        const std::string want = tcp ? "tcp: " : "pty: ";
        const auto end = Clock::now() + 10s;
        std::string text;
        while (pid_ > 0 && Clock::now() < end &&
               text.find('\n') == std::string::npos) {
            pollfd pf{out_, POLLIN, 0};
            if (poll(&pf, 1, 100) <= 0) continue;
            char buf[256];
            const ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, size_t(n));
        }
        if (text.compare(0, want.size(), want) == 0)
            name_ = text.substr(want.size(), text.find('\n') - want.size());
    }
    ~ChildSim() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
        removePty();
    }
    ChildSim(const ChildSim &) = delete;
    ChildSim &operator=(const ChildSim &) = delete;

    const std::string &name() const { return name_; }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        removePty();
    }

private:
    // A killed adapter leaves its pty's link and directory behind.
    void removePty() {
        if (name_.empty() || name_.back() != ':') return;
        const std::string link = name_.substr(0, name_.size() - 1);
        unlink(link.c_str());
        rmdir(link.substr(0, link.rfind('/')).c_str());
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::string name_;
};

}  // namespace faults

#endif
