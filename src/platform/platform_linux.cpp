// platform_linux.cpp - Linux implementation of the platform services.
#include "platform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <climits>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <linux/sockios.h>
#include <termios.h>
#include <unistd.h>

static_assert(PLAT_ERR_BUSY == EBUSY && PLAT_ERR_TIMEOUT == ETIMEDOUT,
              "the platform's error numbers are the system's");

namespace {

thread_local int lastError = 0;

// Keeps errno of the call that failed, before anything can overwrite it.
int Fail() {
    lastError = errno;
    return 0;
}

// ---- Test seam: a call that fails on purpose ----
struct InjectedFailure {
    PlatOp op;
    int skip;
    int err;
};
InjectedFailure injected{PLAT_OP_NONE, 0, 0};

bool Injected(PlatOp op) {
    InjectedFailure &f = injected;
    if (__atomic_load_n(&f.op, __ATOMIC_ACQUIRE) != op) return false;
    if (f.skip > 0) {
        --f.skip;
        return false;
    }
    lastError = f.err;
    __atomic_store_n(&f.op, PLAT_OP_NONE, __ATOMIC_RELEASE);
    return true;
}

int PollOne(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    for (;;) {
        int r = poll(&p, 1, timeoutMs);
        if (r >= 0) return r == 0 ? 0 : p.revents;
        if (errno != EINTR) return -1;
    }
}

}  // namespace

void PlatFailCall(PlatOp op, int skip, int err) {
    injected.skip = skip;
    injected.err = err;
    __atomic_store_n(&injected.op, op, __ATOMIC_RELEASE);
}

// Nothing to start on Linux: sockets need no library start-up, the threads
// library no per-process steps, and SIGPIPE is avoided per send.
int PlatStartup() { return 1; }
void PlatCleanup() {}

int PlatLastError() { return lastError; }
void PlatSetLastError(int err) { lastError = err; }

// ---- Serial devices ----

PlatHandle PlatSerialOpen(const char *path) {
    int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        Fail();
        return -1;
    }
    // TIOCEXCL does not hold for root; the advisory lock does, and it is
    // released with the descriptor.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        lastError = errno == EWOULDBLOCK ? EBUSY : errno;
        close(fd);
        return -1;
    }
    if (ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY) {
        Fail();
        close(fd);
        return -1;
    }
    // Writes must never block: a device that takes nothing (a stalled
    // adapter, CTS held low) is waited for with a time limit.
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) {
        Fail();
        close(fd);
        return -1;
    }
    return fd;
}

int PlatSerialSetTimeouts(PlatHandle fd) {
    if (Injected(PLAT_OP_SERIAL_TIMEOUTS)) return 0;
    // Reads never block in the driver: VMIN 0 and VTIME 0, and the 1 ms
    // wait happens in poll (VTIME counts only tenths of a second).
    termios t;
    if (tcgetattr(fd, &t) != 0) return Fail();
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &t) != 0) return Fail();
    return 1;
}

int PlatSerialSetLine(PlatHandle fd, int rtsCtsFlow) {
    if (Injected(rtsCtsFlow == 1 ? PLAT_OP_SERIAL_FLOW : PLAT_OP_SERIAL_LINE))
        return 0;
    termios t;
    if (tcgetattr(fd, &t) != 0) return Fail();
    cc_t vmin = t.c_cc[VMIN], vtime = t.c_cc[VTIME];
    cfmakeraw(&t);  // binary, no parity check, no XON/XOFF, no replacements
    t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    if (rtsCtsFlow == 1) t.c_cflag |= CRTSCTS;
    t.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK | IGNPAR | PARMRK);
    t.c_cc[VMIN] = vmin;
    t.c_cc[VTIME] = vtime;
    t.c_cc[VSTART] = 0;
    t.c_cc[VSTOP] = 0;
    if (cfsetispeed(&t, B3000000) != 0 || cfsetospeed(&t, B3000000) != 0)
        return Fail();
    if (tcsetattr(fd, TCSANOW, &t) != 0) return Fail();

    // DTR off, RTS on.  A device without modem lines (a pseudo-terminal)
    // answers ENOTTY or EINVAL; that is no failure of the line settings.
    int dtr = TIOCM_DTR, rts = TIOCM_RTS;
    if (ioctl(fd, TIOCMBIC, &dtr) != 0 && errno != ENOTTY && errno != EINVAL)
        return Fail();
    if (ioctl(fd, TIOCMBIS, &rts) != 0 && errno != ENOTTY && errno != EINVAL)
        return Fail();
    return 1;
}

void PlatSerialPurge(PlatHandle fd) { tcflush(fd, TCIOFLUSH); }

int PlatSerialWrite(PlatHandle fd, const void *data, uint32_t len,
                    uint32_t *written) {
    *written = 0;
    for (;;) {
        ssize_t n = write(fd, data, len);
        if (n >= 0) {
            *written = static_cast<uint32_t>(n);
            return 1;
        }
        if (errno == EAGAIN) return 1;
        if (errno != EINTR) return Fail();
    }
}

int PlatSerialRead(PlatHandle fd, void *buf, uint32_t len, uint32_t *got) {
    *got = 0;
    if (len == 0) return 1;
    int ready = PollOne(fd, POLLIN, 1);
    if (ready < 0) return Fail();
    if (ready == 0) return 1;
    return PlatSerialReadNow(fd, buf, len, got, ready & POLLHUP);
}

void PlatSerialClose(PlatHandle fd) {
    int saved = errno;
    ioctl(fd, TIOCNXCL);  // let a later open of the line succeed
    close(fd);
    errno = saved;
}

// ---- Sockets ----

PlatHandle PlatSocketCreate() {
    if (Injected(PLAT_OP_SOCKET_CREATE)) return -1;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) Fail();
    return s;
}

int PlatResolveIPv4(const char *host, uint32_t *addr) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &res);
    if (rc != 0 || res == nullptr) {
        // The resolver's own code (negative EAI_ value), or errno for a
        // failure of the system underneath.
        lastError = rc == EAI_SYSTEM ? errno : rc;
        return 0;
    }
    *addr = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(res);
    return 1;
}

int PlatConnect(PlatHandle s, uint32_t addr, uint16_t port, int timeoutMs) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = addr;
    // Connected without blocking, so that the wait has a limit; the socket's
    // own flags are put back afterwards.
    int fl = fcntl(s, F_GETFL);
    if (fl < 0 || fcntl(s, F_SETFL, fl | O_NONBLOCK) != 0) return Fail();
    int result = 1;
    if (connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) {
            result = Fail();
        } else {
            int ready = PollOne(s, POLLOUT, timeoutMs);
            int err = 0;
            socklen_t l = sizeof err;
            if (ready < 0) {
                err = errno;
            } else if (ready == 0) {
                err = ETIMEDOUT;
            } else if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &l) != 0) {
                err = errno;
            }
            if (err != 0) {
                lastError = err;
                result = 0;
            }
        }
    }
    int saved = lastError;
    if (fcntl(s, F_SETFL, fl) != 0 && result == 1) return Fail();
    lastError = saved;
    return result;
}

int PlatSetNonBlocking(PlatHandle s) {
    if (Injected(PLAT_OP_NONBLOCK)) return 0;
    int fl = fcntl(s, F_GETFL);
    if (fl < 0 || fcntl(s, F_SETFL, fl | O_NONBLOCK) != 0) return Fail();
    return 1;
}

int PlatWait(PlatHandle fd, int forWrite, int timeoutMs) {
    short ev = forWrite ? POLLOUT : POLLIN;
    int r = PollOne(fd, ev, timeoutMs);
    if (r < 0) {
        Fail();
        return -1;
    }
    if (r == 0) return 0;
    // Errors and hang-ups count as ready: the send or receive reports them.
    return 1;
}

long PlatSend(PlatHandle s, const void *data, uint32_t len) {
    for (;;) {
        ssize_t n = send(s, data, len, MSG_NOSIGNAL);
        if (n >= 0) return n;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        if (errno != EINTR) {
            Fail();
            return -1;
        }
    }
}

long PlatRecv(PlatHandle s, void *buf, uint32_t len) {
    if (len == 0) return 0;
    for (;;) {
        ssize_t n = recv(s, buf, len, 0);
        if (n > 0) return n;
        if (n == 0) {
            // The peer has closed: a dead connection, not "no more data".
            lastError = ECONNRESET;
            return -1;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        if (errno != EINTR) {
            Fail();
            return -1;
        }
    }
}

void PlatSocketClose(PlatHandle s) {
    int saved = errno;
    close(s);
    errno = saved;
}

void PlatSocketCloseGraceful(PlatHandle s, int limitMs, int quietMs,
                             int ceilingMs) {
    int saved = errno;
    // Closing with unread input would reset the connection, and the peer's
    // kernel would throw away what its reader had not taken yet.  So: send
    // our end of stream, and take in what still comes until the peer ends
    // too, or until nothing is unsent and the peer has been quiet.  A peer
    // that reads slowly keeps the drain going: it gives up only after
    // limitMs in which the peer took nothing and sent nothing.
    char scratch[4096];
    if (shutdown(s, SHUT_WR) == 0) {
        uint32_t start = PlatTickCount(), lastInput = start,
                 lastProgress = start;
        int lastUnsent = -1;
        for (;;) {
            uint32_t now = PlatTickCount();
            int unsent = 0;
            if (ioctl(s, SIOCOUTQ, &unsent) != 0) unsent = 0;
            if (lastUnsent < 0 || unsent < lastUnsent) lastProgress = now;
            lastUnsent = unsent;
            if (unsent == 0 &&
                now - lastInput >= static_cast<uint32_t>(quietMs))
                break;
            if (now - lastProgress >= static_cast<uint32_t>(limitMs) ||
                now - start >= static_cast<uint32_t>(ceilingMs))
                break;
            int r = PollOne(s, POLLIN, 10);
            if (r < 0) break;
            if (r == 0) continue;
            ssize_t n = recv(s, scratch, sizeof scratch, MSG_DONTWAIT);
            if (n == 0) break;  // the peer has closed its side
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                    continue;
                break;
            }
            lastInput = lastProgress = PlatTickCount();
        }
    }
    // What came last is read too: unread input would make the close a reset.
    while (recv(s, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {}
    close(s);
    errno = saved;
}

// ---- Events ----

PlatEvent PlatEventCreate() {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        Fail();
        return -1;
    }
    return fd;
}

int PlatEventSet(PlatEvent ev) { return PlatEventAdd(ev, 1); }

void PlatEventClose(PlatEvent ev) { close(static_cast<int>(ev)); }

int PlatEventAdd(PlatEvent ev, uint64_t n) {
    if (n == 0) return 1;
    for (;;) {
        if (write(static_cast<int>(ev), &n, sizeof n) == sizeof n) return 1;
        if (errno != EINTR) return Fail();
    }
}

void PlatEventDrain(PlatEvent ev) {
    uint64_t value = 0;
    while (read(static_cast<int>(ev), &value, sizeof value) < 0 &&
           errno == EINTR) {}
}

// ---- Waiting for input or a wake-up ----

int PlatWaitInput(PlatHandle fd, PlatEvent wake, int timeoutMs) {
    // poll skips an entry whose descriptor is negative.
    pollfd p[2] = {{fd, POLLIN, 0}, {static_cast<int>(wake), POLLIN, 0}};
    for (;;) {
        int r = poll(p, 2, timeoutMs);
        if (r == 0) return 0;
        if (r > 0) break;
        if (errno != EINTR) {
            Fail();
            return -1;
        }
    }
    int bits = 0;
    if (p[0].revents != 0) bits |= PLAT_WAIT_INPUT;
    if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) bits |= PLAT_WAIT_HANGUP;
    if (p[1].revents != 0) bits |= PLAT_WAIT_WAKE;
    return bits;
}

int PlatSerialReadNow(PlatHandle fd, void *buf, uint32_t len, uint32_t *got,
                      int hungUp) {
    *got = 0;
    if (len == 0) return 1;
    for (;;) {
        ssize_t n = read(fd, buf, len);
        if (n >= 0) {
            // A hung-up line reads as end of file: that is a failed read.
            if (n == 0 && hungUp) {
                lastError = EIO;
                return 0;
            }
            *got = static_cast<uint32_t>(n);
            return 1;
        }
        if (errno == EAGAIN) return 1;
        if (errno != EINTR) return Fail();
    }
}

// ---- Threads and locks ----

void PlatSyncFailed(const char *call, int err) {
    // No log line: the log itself takes a lock.  stderr is unbuffered.
    std::fprintf(stderr,
                 "tavro_api: %s failed (%s); the library's state is broken\n",
                 call, std::strerror(err));
    std::abort();
}

void PlatMutex::Init(bool recursive) {
    pthread_mutexattr_t attr;
    int r = pthread_mutexattr_init(&attr);
    if (r == 0 && recursive)
        r = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (r == 0) r = pthread_mutex_init(&m, &attr);
    pthread_mutexattr_destroy(&attr);
    // Linux allocates nothing for a mutex: these fail only on bad arguments.
    if (r != 0) PlatSyncFailed("pthread_mutex_init", r);
}

void PlatMutex::Destroy() {
    if (int r = pthread_mutex_destroy(&m))
        PlatSyncFailed("pthread_mutex_destroy", r);
}

void PlatCond::Init() {
    if (int r = pthread_cond_init(&c, nullptr))
        PlatSyncFailed("pthread_cond_init", r);
}

void PlatCond::Destroy() {
    if (int r = pthread_cond_destroy(&c))
        PlatSyncFailed("pthread_cond_destroy", r);
}

int PlatThreadStart(PlatThread *thread, PlatThreadMain main, void *arg,
                    size_t stackSize) {
    thread->started = 0;
    pthread_attr_t attr;
    int r = pthread_attr_init(&attr);
    if (r != 0) {
        lastError = r;
        return 0;
    }
    if (stackSize < static_cast<size_t>(PTHREAD_STACK_MIN))
        stackSize = static_cast<size_t>(PTHREAD_STACK_MIN);
    r = pthread_attr_setstacksize(&attr, stackSize);
    if (r == 0) r = pthread_create(&thread->id, &attr, main, arg);
    pthread_attr_destroy(&attr);
    if (r != 0) {
        lastError = r;
        return 0;
    }
    thread->started = 1;
    return 1;
}

void PlatThreadJoin(PlatThread *thread) {
    if (!thread->started) return;
    if (int r = pthread_join(thread->id, nullptr))
        PlatSyncFailed("pthread_join", r);
    thread->started = 0;
}

// ---- Time ----

void PlatSleep(uint32_t ms) {
    if (ms == 0) {
        sched_yield();
        return;
    }
    timespec ts{static_cast<time_t>(ms / 1000),
                static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}

uint32_t PlatTickCount() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

uint64_t PlatRealtimeNs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u +
           static_cast<uint64_t>(ts.tv_nsec);
}
