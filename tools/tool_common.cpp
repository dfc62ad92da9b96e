#include "tool_common.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

namespace tools {
namespace {

constexpr int kOpenGraceMs = 1000;

sigset_t StopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

bool Readable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int r = poll(&p, 1, timeoutMs);
        if (r >= 0 || errno != EINTR) return r > 0;
    }
}

// What the open thread hands back.  Shared, so that a thread left behind
// never writes to freed memory.
struct OpenResult {
    int done = -1;  // eventfd, set once result is in place
    int32_t result = 0;
    ~OpenResult() {
        if (done >= 0) close(done);
    }
};

}  // namespace

StopSignals::StopSignals() {
    const sigset_t set = StopSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A reader that goes away (tavro-dump | head) is a write error, not
    // the end of the process with the device still open.
    signal(SIGPIPE, SIG_IGN);
    fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd_ < 0) {
        std::perror("signalfd");
        std::exit(1);
    }
}

StopSignals::~StopSignals() {
    if (fd_ >= 0) close(fd_);
}

bool StopSignals::wait(int timeoutMs) {
    if (!stopped_ && Readable(fd_, timeoutMs)) {
        signalfd_siginfo info;
        stopped_ = read(fd_, &info, sizeof info) == sizeof info;
    }
    return stopped_;
}

void EnableTrace() {
    TAVRO_Ioctl(0, REQ_SET_LOG_OUTPUT, LOG_OUTPUT_STDERR);
    TAVRO_Ioctl(0, REQ_SET_LOG_LEVEL,
                static_cast<uintptr_t>(static_cast<intptr_t>(LOG_VERBOSE)));
}

int UsageError(const char *program, const char *usage, const char *problem) {
    if (problem != nullptr) std::fprintf(stderr, "%s: %s\n", program, problem);
    std::fputs(usage, stderr);
    return 2;
}

int ReportError(const char *program, const char *what, int32_t code) {
    char msg[64];
    TAVRO_GetErrorString(code, msg, sizeof msg - 1);
    std::fprintf(stderr, "%s: %s: %s (%d)\n", program, what, msg, code);
    return 1;
}

int32_t OpenOrStop(const char *program, const char *device, int32_t mode,
                   StopSignals &stop) {
    auto shared = std::make_shared<OpenResult>();
    shared->done = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (shared->done < 0) {
        std::fprintf(stderr, "%s: eventfd: %s\n", program,
                     std::strerror(errno));
        return 0;
    }
    std::thread opener([shared, name = std::string(device), mode] {
        shared->result = TAVRO_Open(name.c_str(), mode);
        const uint64_t one = 1;
        if (write(shared->done, &one, sizeof one) < 0) {
            // Cannot fail on a fresh eventfd.
        }
    });

    pollfd fds[2] = {{shared->done, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    while (poll(fds, 2, -1) < 0 && errno == EINTR) {}
    bool finished = (fds[0].revents & POLLIN) != 0;
    if (!finished) {
        stop.wait(0);
        std::fprintf(stderr, "%s: interrupted while opening %s\n", program,
                     device);
        // The open cannot be called off: give it a moment to end, so that
        // the device can be closed properly; a second signal does not wait.
        fds[1].revents = 0;
        while (poll(fds, 2, kOpenGraceMs) < 0 && errno == EINTR) {}
        finished = (fds[0].revents & POLLIN) != 0;
        if (!finished) {
            opener.detach();
            std::fflush(stdout);
            std::fflush(stderr);
            _exit(1);
        }
    }
    opener.join();
    const int32_t h = shared->result;
    if (stop.stopped()) {
        if (h > 0) TAVRO_Close(h);
        return 0;
    }
    if (h > 0) return h;
    char msg[64];
    TAVRO_GetErrorString(h, msg, sizeof msg - 1);
    std::fprintf(stderr, "%s: cannot open \"%s\": %s (%d)\n", program, device,
                 msg, h);
    std::fprintf(stderr,
                 "%s: hint: a serial device is its path with \"tty\", \"COM\" "
                 "or \"CAN\" in it and a "
                 "colon behind (/dev/ttyUSB0:), a network adapter is host:port "
                 "(192.168.1.20:10001); "
                 "-v shows why the open failed\n",
                 program);
    return 0;
}

std::string ShortName(const char *device) {
    std::string name = device;
    if (name.find('/') == std::string::npos) return name;
    if (!name.empty() && name.back() == ':') name.pop_back();
    const size_t slash = name.rfind('/');
    return slash == std::string::npos || slash + 1 == name.size()
               ? name
               : name.substr(slash + 1);
}

bool ParseNumber(const char *text, int base, unsigned long max,
                 unsigned long *out) {
    // Digits only: no sign, no blanks, no "0x".
    const auto digit = [base](char c) {
        const auto u = static_cast<unsigned char>(c);
        return base == 16 ? std::isxdigit(u) != 0 : std::isdigit(u) != 0;
    };
    if (*text == '\0') return false;
    for (const char *p = text; *p != '\0'; ++p)
        if (!digit(*p)) return false;
    errno = 0;
    *out = std::strtoul(text, nullptr, base);
    return errno == 0 && *out <= max;
}

}  // namespace tools
