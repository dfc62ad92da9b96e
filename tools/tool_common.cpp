/*
 * Support code for command-line tools that use the TAVRO library: stop signals, status words,
 * opening a device with a readable failure reason, and small helpers. OpenOrStop joins most of it:
 * it runs TAVRO_Open on a second thread, waits for that thread's eventfd or for the signalfd of
 * StopSignals, and searches the log captured from standard error for the step that failed.
 * StopSignals has to be built before other threads start, because they inherit its signal mask.
 * The flag traceOn is shared by the whole process and decides whether the captured log is shown
 * and logging stays on afterwards.
 */
#include "tool_common.h"

#include <fcntl.h>
#include <getopt.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

namespace tools {
namespace {

constexpr int kOpenGraceMs = 1000;
bool traceOn = false;

// The constructor of StopSignals blocks this set and gives the same set to signalfd. A signal in
// only one of the two would either act in its default way or stay pending unseen.
sigset_t StopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

// A timeout of 0 only looks, and a negative one waits without limit. After EINTR the wait starts
// again with the full timeout; any other poll error counts as not readable.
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
    // Runs when the last owner, caller or open thread, lets go, so a late write still finds the
    // eventfd open.
    ~OpenResult() {
        if (done >= 0) close(done);
    }
};

// Standard error taken into a memory file while the library opens a device,
// with its verbose log on; given back by restore(), which is safe to call
// more than once.
class LogCapture {
public:
    LogCapture() {
        // Text still buffered belongs to the real standard error, so it has to leave before
        // descriptor 2 is redirected.
        std::fflush(stderr);
        file_ = memfd_create("tavro-open-log", MFD_CLOEXEC);
        // The copy is placed at 3 or above, so it cannot land on a standard descriptor that
        // happens to be closed.
        saved_ = file_ >= 0 ? fcntl(2, F_DUPFD_CLOEXEC, 3) : -1;
        // Without a complete redirection there is no capture: both members go back to -1,
        // restore() does nothing and text() is empty. OpenOrStop then has only the error code to
        // report.
        if (saved_ < 0 || dup2(file_, 2) < 0) {
            Close();
            return;
        }
        TAVRO_Ioctl(0, REQ_SET_LOG_OUTPUT, LOG_OUTPUT_STDERR);
        TAVRO_Ioctl(0, REQ_SET_LOG_LEVEL,
                    static_cast<uintptr_t>(static_cast<intptr_t>(LOG_VERBOSE)));
    }
    ~LogCapture() {
        restore();
        Close();
    }
    // A copy would restore and close the same descriptors a second time.
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Standard error as it was; the log stays on only with -v.
    void restore() {
        // saved_ also serves as the mark that standard error is still redirected.
        if (saved_ < 0) return;
        if (!traceOn) TAVRO_Ioctl(0, REQ_SET_LOG_LEVEL, LOG_OFF);
        // Flushed before descriptor 2 is switched back, so that buffered log text ends in the
        // memory file.
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    // What was written so far.
    std::string text() const {
        std::string out;
        if (file_ < 0) return out;
        char buf[4096];
        // Descriptor 2 shares its file offset with file_. Reading with pread and a separate
        // position leaves that offset alone, so an open thread that is still logging goes on
        // appending in the right place.
        for (off_t at = 0;;) {
            const ssize_t n = pread(file_, buf, sizeof buf, at);
            if (n <= 0) break;
            out.append(buf, size_t(n));
            at += n;
        }
        return out;
    }

private:
    void Close() {
        if (saved_ >= 0) close(saved_);
        if (file_ >= 0) close(file_);
        saved_ = file_ = -1;
    }
    // The memory file and the copy of the old standard error, -1 when not held. file_ stays open
    // after restore(), so text() still works then.
    int file_ = -1, saved_ = -1;
};

// A failing step of the library's open, from its verbose log line
// "LABEL (NUMBER)"; the first one is the cause.
struct OpenStep {
    std::string label;
    // An errno value, or a negative getaddrinfo code.
    int number = 0;
};

// Returns the first line that matches, and leaves *step untouched if none does. For example, "***
// a.cpp[30]:   CreateFile (2)" gives the label "CreateFile" and the number 2.
bool FindStep(const std::string &log, OpenStep *step) {
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        std::string_view line(log.data() + at, end - at);
        at = end + 1;
        // "*** file.cpp[30]:            LABEL (N)": the message follows the
        // padded "file[line]:" prefix.
        const size_t colon = line.find("]:");
        if (line.substr(0, 4) != "*** " || colon == std::string_view::npos)
            continue;
        std::string_view msg = line.substr(colon + 2);
        while (!msg.empty() && msg.front() == ' ') msg.remove_prefix(1);
        // This message carries no number, so it is turned into the step a real timeout would give,
        // and OpenReason words both alike.
        if (msg == "connect skipped: the last one timed out") {
            *step = OpenStep{"connect", ETIMEDOUT};
            return true;
        }
        // The last " (" is taken, so a label may itself contain parentheses.
        const size_t open = msg.rfind(" (");
        if (open == std::string_view::npos || msg.back() != ')') continue;
        // The 3 stands for " (" and ")". In "CreateFile (13)" the size is 15 and open is 10, so 2
        // characters are taken from position 12: "13".
        const std::string number(msg.substr(open + 2, msg.size() - open - 3));
        char *tail = nullptr;
        const long n = std::strtol(number.c_str(), &tail, 10);
        // Parentheses that hold anything but a whole number, such as "(30 ms)", do not mark a
        // step. A minus sign is accepted, which resolver codes need.
        if (number.empty() || *tail != '\0') continue;
        *step = OpenStep{std::string(msg.substr(0, open)), int(n)};
        return true;
    }
    return false;
}

std::string Lower(const char *text) {
    std::string s = text;
    if (!s.empty()) s[0] = char(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

// Why the open failed, in words.
std::string OpenReason(const OpenStep &step, double seconds) {
    // Known pairs of label and number get their own wording. All others fall through to the
    // system's text at the end, so a connect with EHOSTUNREACH reads "no route to host".
    const std::string &l = step.label;
    const int e = step.number;
    char buf[96];
    if (l == "CreateFile") {
        if (e == ENOENT) return "no such file";
        if (e == EACCES || e == EPERM)
            return "permission denied: add yourself to the dialout group";
        if (e == EBUSY) return "in use by another process";
        if (e == ENXIO || e == ENODEV) return "no such device (unplugged?)";
    }
    if ((l == "SetCommTimeouts" || l == "SetCommState") && e == ENOTTY)
        return "not a serial device";
    // The sign tells the two kinds of number apart: getaddrinfo codes are negative, for instance
    // -2 for an unknown name in glibc, and strerror has no text for those.
    if (l == "gethostbyname")
        return e < 0 ? "unknown host (" + Lower(gai_strerror(e)) + ")"
                     : "unknown host (" + Lower(std::strerror(e)) + ")";
    if (l == "connect" && e == ECONNREFUSED) return "connection refused";
    if (l == "connect" && e == ETIMEDOUT)
        return "no answer to the connection within 3 s";
    if (l == "read no data") {
        std::snprintf(buf, sizeof buf,
                      "no answer from the adapter within %.1f s", seconds);
        return buf;
    }
    if (l == "ReadCommChannel" && e == 0)
        return "the adapter ended the connection";
    return Lower(std::strerror(e));
}

// The Linux call behind each label of the library's log.
const char *LinuxCall(const std::string &label) {
    static const struct {
        const char *label, *call;
    } calls[] = {
        {"CreateFile", "open(2) of the serial device, with flock(2)"},
        {"SetCommTimeouts", "tcgetattr(3)/tcsetattr(3), VMIN and VTIME"},
        {"SetCommState", "tcsetattr(3), line settings"},
        {"socket", "socket(2)"},
        {"gethostbyname", "getaddrinfo(3)"},
        {"connect", "connect(2)"},
        {"ioctlsocket", "fcntl(2), O_NONBLOCK"},
        {"ReadCommChannel", "read(2)/recv(2) of the channel"},
        {"WriteCommChannel", "write(2)/send(2) of the channel"},
        {"read no data", "poll(2) and read(2): nothing came"},
    };
    for (const auto &c : calls)
        if (label == c.label) return c.call;
    // ExplainLabels skips a label that has no row here.
    return nullptr;
}

// Passes the log to FindStep line by line, because on the whole log it would stop at the first
// step.
void ExplainLabels(const char *program, const std::string &log) {
    std::vector<std::string> shown;
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        OpenStep step;
        const std::string line = log.substr(at, end - at);
        at = end + 1;
        if (!FindStep(line, &step)) continue;
        const char *call = LinuxCall(step.label);
        if (call == nullptr) continue;
        // Label and number together form the key: a repeated failure is explained once, but the
        // same label with another number is explained again.
        const std::string key = step.label + std::to_string(step.number);
        bool seen = false;
        for (const std::string &k : shown) seen = seen || k == key;
        if (seen) continue;
        shown.push_back(key);
        std::fprintf(stderr, "%s: %s (%d) is %s: %s\n", program,
                     step.label.c_str(), step.number, call,
                     step.number > 0   ? std::strerror(step.number)
                     : step.number < 0 ? gai_strerror(step.number)
                                       : "no error number");
    }
}

}  // namespace

StopSignals::StopSignals() {
    const sigset_t set = StopSet();
    // Blocked signals stay pending until they are read from fd_. Threads created later inherit the
    // mask; one that already runs keeps its own and could still be ended by such a signal.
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

// Once a signal has been read, stopped_ stays true and later calls return at once. Each successful
// read takes one signal, so a later one makes fd_ readable again, which OpenOrStop uses to cut its
// grace period short.
bool StopSignals::wait(int timeoutMs) {
    if (!stopped_ && Readable(fd_, timeoutMs)) {
        signalfd_siginfo info;
        stopped_ = read(fd_, &info, sizeof info) == sizeof info;
    }
    return stopped_;
}

void EnableTrace() {
    traceOn = true;
    TAVRO_Ioctl(0, REQ_SET_LOG_OUTPUT, LOG_OUTPUT_STDERR);
    TAVRO_Ioctl(0, REQ_SET_LOG_LEVEL,
                static_cast<uintptr_t>(static_cast<intptr_t>(LOG_VERBOSE)));
}

// Joins the words of all set bits: 0x05 gives "receive queue full, error warning". Zero gives an
// empty string, which StatusText replaces with "no errors".
std::string StatusWords(uint32_t status) {
    static const struct {
        uint32_t bit;
        const char *words;
    } bits[] = {
        {0x01, "receive queue full"},
        {0x02, "transmit queue full"},
        {0x04, "error warning"},
        {0x08, "data overrun"},
        {0x10, "bit 4"},
        {0x20, "error passive"},
        {0x40, "arbitration lost"},
        {0x80, "bus error"},
        {STATUS_OVERRUN, "frames lost to a full receive ring"},
        {STATUS_TX_DROPPED, "frames to send dropped"},
        {STATUS_LINK_LOST, "link lost"},
        {STATUS_TX_REFUSED, "frames refused by the adapter"},
    };
    std::string out;
    uint32_t known = 0;
    for (const auto &b : bits) {
        // Collected before the test, so that known covers the whole table and only bits without a
        // row are left for the hexadecimal remainder.
        known |= b.bit;
        if ((status & b.bit) == 0) continue;
        if (!out.empty()) out += ", ";
        out += b.words;
    }
    if ((status & ~known) != 0) {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%sunknown bits %08X",
                      out.empty() ? "" : ", ", status & ~known);
        out += buf;
    }
    return out;
}

std::string StatusText(uint32_t status) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", status);
    const std::string words = StatusWords(status);
    return std::string(buf) + " (" + (words.empty() ? "no errors" : words) +
           ")";
}

uint64_t NowNs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// The monotonic clock keeps intervals and due times right when the wall clock is set.
int64_t NowMs() { return int64_t(NowNs(CLOCK_MONOTONIC) / 1000000u); }

// Zero means that the frame carries no time, and the current wall clock time stands in for it.
uint64_t ReceptionTime(uint64_t ns) {
    return ns != 0 ? ns : NowNs(CLOCK_REALTIME);
}

// True means that a fresh status word has been stored. False means either that the query is not
// due yet or that it failed, and then last_ and all_ keep their values.
bool StatusWatch::poll(bool force) {
    const int64_t now = NowMs();
    if (!force && now < nextMs_) return false;
    // Moved on before the query, so that a failing one is also not repeated until the next
    // interval.
    nextMs_ = now + kStatusPollMs;
    uint32_t status = 0;
    // On a lost link the query gets no reply (-1) but still gives the word.
    const int32_t r = TAVRO_Ioctl(handle_, REQ_GET_STATUS,
                                  reinterpret_cast<uintptr_t>(&status));
    if (r != ERR_OK && (status & STATUS_LINK_LOST) == 0) return false;
    last_ = status;
    all_ |= status;
    known_ = true;
    return true;
}

int StatusWatch::dueInMs() const {
    const int64_t left = nextMs_ - NowMs();
    // Never negative, because poll() would take a negative timeout as a wait without end.
    return left > 0 ? int(left) : 0;
}

int ReportLinkLost(const char *program, const char *device) {
    std::fprintf(stderr,
                 "%s: lost the link to %s: the adapter hung up, was reset or "
                 "ended the connection\n",
                 program, device);
    return 1;
}

int ReportCallFailed(const char *program, const char *device,
                     StatusWatch &status, const char *what, int32_t r) {
    // The forced poll skips the schedule, so the decision rests on the state after the failure. If
    // the query itself fails, the original code r is reported.
    return status.poll(true) && status.lost() ? ReportLinkLost(program, device)
                                              : ReportError(program, what, r);
}

int32_t SetFilterList(int32_t handle, const FilterList *list) {
    // A null list is sent as this empty one, so the request gets a valid address either way.
    static const FilterList empty{};
    return TAVRO_Ioctl(
        handle, REQ_SET_FILTERS,
        reinterpret_cast<uintptr_t>(list != nullptr ? list : &empty));
}

bool SetNoFilters(int32_t handle, const char *program) {
    const int32_t r = SetFilterList(handle, nullptr);
    return r == ERR_OK || ReportError(program, "set filters", r) == 0;
}

bool Request(int32_t handle, const char *program, const char *what,
             uint32_t request, uintptr_t arg) {
    const int32_t r = TAVRO_Ioctl(handle, request, arg);
    // ReportError returns 1, so comparing with 0 prints the message and yields false in one
    // expression.
    return r == ERR_OK || ReportError(program, what, r) == 0;
}

int ReportError(const char *program, const char *what, int32_t code) {
    char msg[64];
    TAVRO_GetErrorString(code, msg, sizeof msg - 1);
    std::fprintf(stderr, "%s: %s: %s (%d)\n", program, what, msg, code);
    return 1;
}

// Returns a handle above 0, which the caller must close, or 0 if the open failed or a stop signal
// has been taken.
int32_t OpenOrStop(const char *program, const char *device, int32_t mode,
                   StopSignals &stop) {
    auto shared = std::make_shared<OpenResult>();
    shared->done = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (shared->done < 0) {
        std::fprintf(stderr, "%s: eventfd: %s\n", program,
                     std::strerror(errno));
        return 0;
    }
    // Set up before the thread starts, so that the first log lines of the open are captured too.
    auto capture = std::make_unique<LogCapture>();
    const int64_t began = NowMs();
    // Captured by value, because this thread may be left behind and must not depend on the
    // caller's variables.
    std::thread opener([shared, name = std::string(device), mode] {
        shared->result = TAVRO_Open(name.c_str(), mode);
        const uint64_t one = 1;
        if (write(shared->done, &one, sizeof one) < 0) {
            // Cannot fail on a fresh eventfd.
        }
    });

    pollfd fds[2] = {{shared->done, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    while (poll(fds, 2, -1) < 0 && errno == EINTR) {}
    // If the open and a signal are ready together, the open wins. The signal stays pending in stop
    // for the caller's next wait().
    bool finished = (fds[0].revents & POLLIN) != 0;
    if (!finished) {
        // Takes the signal off the descriptor. Otherwise the second poll below would return at
        // once and there would be no grace period.
        stop.wait(0);
        capture->restore();
        if (traceOn) std::fputs(capture->text().c_str(), stderr);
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
            // The left-behind thread may still be inside the library, so exit handlers and static
            // destructors must not run. _exit does not flush stdio either, hence the two calls
            // before it.
            _exit(1);
        }
    }
    // The eventfd has been written, so the thread is about to end. Only after the join may result
    // be read without a race.
    opener.join();
    const double seconds = double(NowMs() - began) / 1000.0;
    // After an interruption, what the log held then has been shown.
    const bool interrupted = stop.stopped();
    // Standard error has to be back before anything is printed below. After an interruption this
    // has been done already and the call has no effect.
    capture->restore();
    const std::string log = capture->text();
    capture.reset();
    if (traceOn && !interrupted) std::fputs(log.c_str(), stderr);
    const int32_t h = shared->result;
    if (stop.stopped()) {
        // The open succeeded during the grace period. The caller gets 0 and never learns of this
        // handle, so it is closed here.
        if (h > 0) TAVRO_Close(h);
        return 0;
    }
    if (h > 0) return h;
    OpenStep step;
    if (FindStep(log, &step)) {
        std::fprintf(stderr, "%s: cannot open \"%s\": %s\n", program, device,
                     OpenReason(step, seconds).c_str());
        if (traceOn) ExplainLabels(program, log);
        return 0;
    }
    // No step was recognised, for instance because the capture could not be set up, so the
    // library's own error code is all there is to show.
    char msg[64];
    TAVRO_GetErrorString(h, msg, sizeof msg - 1);
    std::fprintf(stderr, "%s: cannot open \"%s\": %s (%d)\n", program, device,
                 msg, h);
    std::fprintf(stderr,
                 "%s: hint: a serial device is its path with \"tty\", \"COM\" "
                 "or \"CAN\" in it and a "
                 "colon behind (/dev/ttyUSB0:), a network adapter is host:port "
                 "(192.168.1.20:10001)\n",
                 program);
    return 0;
}

// "/dev/ttyUSB0:" becomes "ttyUSB0". A name without a slash, such as host:port, comes back whole,
// including its colon.
std::string ShortName(const char *device) {
    std::string name = device;
    if (name.find('/') == std::string::npos) return name;
    if (!name.empty() && name.back() == ':') name.pop_back();
    const size_t slash = name.rfind('/');
    return slash == std::string::npos || slash + 1 == name.size()
               ? name
               : name.substr(slash + 1);
}

// On empty text or a wrong character *out is left untouched; a number that is too large is still
// written to it, so use it only after true. With base 16 and max 0x7F, "1F" gives 31, while "80"
// is 128 and fails.
bool ParseNumber(const char *text, int base, unsigned long max,
                 unsigned long *out) {
    // Digits only: no sign, no blanks, no "0x".
    const auto digit = [base](char c) {
        const auto u = static_cast<unsigned char>(c);
        return base == 16 ? std::isxdigit(u) != 0 : std::isdigit(u) != 0;
    };
    if (*text == '\0') return false;
    // Checked first because strtoul itself would accept "-1" and wrap it to a huge value.
    for (const char *p = text; *p != '\0'; ++p)
        if (!digit(*p)) return false;
    // strtoul sets errno only on overflow, so an older value has to be cleared for the test below.
    errno = 0;
    *out = std::strtoul(text, nullptr, base);
    return errno == 0 && *out <= max;
}

}  // namespace tools
