// tavro-socketcand - shares adapters over TCP in the socketcand protocol.
//
// One event loop (epoll) owns every client: it reads and answers their
// commands, hands received frames to them and keeps their timers (cyclic
// send jobs, throttled subscriptions, statistics).  Each bus has a worker
// thread that owns the adapter's handle for everything that may block: the
// open with its back-off, configuration, the status poll, and writing the
// frames the clients send, in the order the loop received them.  Frames the
// adapter receives are read by the loop itself, woken by the bus's receive
// event; the handle it reads through is taken under the bus's handle lock,
// which the worker holds whenever it replaces or closes the handle.
#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "socketcand_protocol.h"
#include "tavro_api.h"
#include "tool_common.h"

namespace {

using socketcand::AppendFrame;
using socketcand::IdKey;
using socketcand::Words;
using Words_t = std::vector<std::string_view>;

constexpr char kProgram[] = "tavro-socketcand";
constexpr char kUsage[] =
    "Usage: tavro-socketcand [options] [NAME=]DEVICE[,OPTION]...\n"
    "\n"
    "Shares the adapters DEVICE with any number of clients over TCP, in the\n"
    "socketcand protocol, each under its bus NAME (default: the device's\n"
    "short name, as tavro-dump prints it).  Prints \"tcp: ADDR:PORT\" and\n"
    "one \"bus: NAME DEVICE up|down\" line per bus, then logs on standard\n"
    "error.  Ends on Ctrl-C (SIGINT), SIGTERM or SIGHUP.\n"
    "\n"
    "Options:\n"
    "  -l ADDR        listen on ADDR, IPv4 or IPv6 (default 127.0.0.1)\n"
    "  -p PORT        TCP port (default 29536; 0: any free port)\n"
    "  -A NET[/BITS]  accept clients from NET only (repeatable)\n"
    "  -m COUNT       at most COUNT clients at once (1-1024, default 128)\n"
    "  -q BYTES       output queue of a client (4096-67108864, default\n"
    "                 1048576); frames beyond it are dropped and counted\n"
    "  --config=WHEN  bus configuration by clients: idle (default: while no\n"
    "                 client uses the bus), always, never\n"
    "  -B ADDR[:PORT] send the discovery beacon to ADDR (port 42000)\n"
    "  -s CODE        bit rate of every bus, the S command, 0-8\n"
    "  -b BTR0BTR1    bit-timing registers of every bus, four hex digits\n"
    "  -L             listen-only mode for every bus\n"
    "  -Z             adapter time stamps for every bus\n"
    "  -v, --trace    the library's trace on standard error\n"
    "  -h, --help     this text\n"
    "  --version      the version\n"
    "\n" TOOLS_DEVICE_HELP
    "OPTION (for one bus): s=CODE, b=BTR0BTR1, l (listen-only), Z (adapter\n"
    "time stamps).\n"
    "Example: tavro-socketcand can0=/dev/ttyUSB0:,s=6 "
    "can1=192.168.1.20:10001\n";

constexpr int kDefaultPort = 29536;
constexpr int kBeaconPort = 42000;
constexpr size_t kMaxBusName = 64;
constexpr int64_t kMs = 1000000;
// Long enough for a client to read the answer by itself before frames follow it in the stream.
constexpr int64_t kRawHoldNs = 50 * kMs;        // frames wait after "< ok >"
constexpr int64_t kStatusPollNs = 1000 * kMs;   // the worker's status query
// The wait doubles after each failed open up to the maximum: 0.5, 1, 2, 4 and then 8 seconds each
// time.
constexpr int64_t kBackoffFirstNs = 500 * kMs;  // reopen after a failure
constexpr int64_t kBackoffMaxNs = 8000 * kMs;
constexpr int64_t kBeaconNs = 2000 * kMs;
constexpr int64_t kMinStatNs = 10 * kMs;
constexpr int64_t kDropLogNs = 1000 * kMs;
constexpr unsigned kMaxJobs = 256, kMaxSubs = 256;
// Counted in Client::txPending. At the limit the client's input is no longer read, so a fast
// sender is slowed down by TCP itself and not by losing frames.
constexpr int kTxQuota = 256;  // frames of one client waiting for the adapter
constexpr uint32_t kReadBatch = 512;
// Sends to clients: at most one per client every (clients x this), about
// 8,000 a second in all, so that many clients cost few system calls.
constexpr int64_t kSendGapNs = 125000;

// The monotonic clock is for deadlines and intervals, which a change of the system's date must not
// move; the wall clock below is for the time stamps clients see.
int64_t Mono() { return int64_t(tools::NowNs(CLOCK_MONOTONIC)); }
int64_t Wall() { return int64_t(tools::NowNs(CLOCK_REALTIME)); }

// Lets the compiler check the arguments against the format, as it does for printf.
void Log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The text is put together first and goes out in one call, because the loop and the workers log at
// the same time and stdio locks the stream per call. Anything beyond 511 characters is cut off.
void Log(const char *fmt, ...) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "%s: %s\n", kProgram, line);
}

std::string ErrorText(int32_t code) {
    char msg[64];
    TAVRO_GetErrorString(code, msg, sizeof msg - 1);
    return std::string(msg) + " (" + std::to_string(code) + ")";
}

// Adds one to an eventfd's counter, which makes it readable. Several signals before the next Drain
// add up to a single wake-up, so the receiver has to take everything that is waiting and not one
// item per signal.
void Signal(int fd) {
    const uint64_t one = 1;
    if (write(fd, &one, sizeof one) < 0) {
        // An eventfd's counter cannot overflow here.
    }
}

// Takes the counter back to zero in one read. Used for the timer descriptor as well, which hands
// out its number of expiries in the same eight bytes. Without it a level-triggered epoll would
// report the descriptor again and again.
void Drain(int fd) {
    uint64_t v;
    if (read(fd, &v, sizeof v) < 0) {
        // Nothing pending (EAGAIN).
    }
}

// ---- buses ----

struct BusConfig {
    std::string name, device;
    bool setSpeed = false, setBtr = false, listenOnly = false,
         adapterTime = false;
    unsigned speed = 0;
    BitTiming btr{};
    bool threeSamples = false;
};

// What the loop asks of a bus's worker besides frames to send.
struct ConfigRequest {
    // The client's id and not a pointer, as the client may be gone by the time the answer comes
    // back.
    uint64_t client = 0;
    BusConfig config;  // the configuration to apply
};

// What the worker tells the loop.
struct BusEvent {
    enum Kind { kUp, kDown, kConfigured } kind;
    uint64_t client = 0;  // kConfigured: who asked
    std::string text;     // kDown: why; kConfigured: empty on success
};

// The id travels with the frame to the worker and back in Sent, where it serves twice: to lower
// that client's txPending, and to leave the sender out when the frame is shared with the others.
struct Outgoing {
    CanMessage m;
    uint64_t client;  // 0: none
};

struct Sent {
    CanMessage m;
    uint64_t client;
    int64_t wallNs;
    bool ok;
};

struct Client;

// The meeting place of the loop and one worker, in three parts with different rules. What stands
// between mu and handleMu is exchanged under mu; the handle has its own mutex, so reading frames
// does not hold up the queues; the last part belongs to the loop and needs no lock. handleMu and
// mu are not held together by the functions here.
struct Bus {
    size_t index = 0;
    std::string name, device;  // fixed from the start: for every thread
    // Written by the worker under mu. The worker itself may read it without the lock, since no
    // other thread changes it once the threads run.
    BusConfig config;          // the worker's; the loop reads it under mu
    int rxEvent = -1;          // eventfd the library signals
    int wakeLoop = -1;

    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    std::deque<Outgoing> tx;
    std::deque<ConfigRequest> requests;
    std::vector<Sent> sent;
    std::vector<BusEvent> events;

    std::mutex handleMu;  // the loop reads through handle under it
    int32_t handle = 0;

    std::thread worker;

    // Loop only.
    bool up = false, tried = false;  // tried: the first open has ended
    // The loop's copies of two settings, renewed from config in onWake, so that each frame can be
    // checked without taking mu.
    bool listenOnly = false;
    bool adapterTime = false;
    std::vector<Client *> clients;
    uint64_t rxFrames = 0, rxBytes = 0, txFrames = 0, txBytes = 0;
    int64_t tsOffset = 0;  // adapter time to wall time, ns
    // -1 means no anchor yet: the next stamped frame sets tsOffset anew. It goes back to -1
    // whenever the bus comes up.
    int64_t tsLastNs = -1;

    // The event is in the list before the loop is woken, so the wake-up finds it there. The signal
    // is given outside the lock, which the loop takes as soon as it wakes.
    void post(BusEvent e) {
        {
            std::lock_guard lk(mu);
            events.push_back(std::move(e));
        }
        Signal(wakeLoop);
    }
    // Sleeps for the given time and returns true if the server ends meanwhile. The condition looks
    // at stop alone, so frames or requests coming in do not shorten a back-off.
    bool waitStop(int64_t ns) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, std::chrono::nanoseconds(ns),
                           [&] { return stop; });
    }
    // Waits for a read in progress, as onBusRx holds the same mutex through its whole read loop.
    void setHandle(int32_t h) {
        std::lock_guard lk(handleMu);
        handle = h;
    }
};

// Opens the bus's adapter and applies its configuration; the handle, or 0
// with *why filled.
int32_t OpenBus(const BusConfig &c, int rxEvent, std::string *why) {
    const int32_t h = TAVRO_Open(c.device.c_str(),
                                 c.listenOnly ? MODE_LISTEN_ONLY : MODE_NORMAL);
    // The library returns a positive handle or an error code, so the same value serves as the
    // handle below and as the code in the message.
    if (h <= 0) {
        *why = "cannot open " + c.device + ": " + ErrorText(h);
        return 0;
    }
    int32_t r = ERR_OK;
    const char *step = "";
    // Worked on in a copy, so the configuration keeps the registers as they were given. Triple
    // sampling is the top bit of BTR1 and therefore needs the register form of the timing.
    BitTiming btr = c.btr;
    if (c.threeSamples) btr.Btr1 |= 0x80;
    // Each step runs only if the ones before it succeeded, and step names the one that failed.
    // With both a code and registers set, the registers are written last and are the ones that
    // stand.
    if (c.setSpeed) {
        step = "set bit rate";
        r = TAVRO_Ioctl(h, REQ_SET_SPEED, c.speed);
    }
    if (r == ERR_OK && c.setBtr) {
        step = "set bit timing";
        r = TAVRO_Ioctl(h, REQ_SET_BTR, reinterpret_cast<uintptr_t>(&btr));
    }
    // Every frame is shared: a list an earlier session left in the adapter
    // would narrow what all clients get.
    if (r == ERR_OK) {
        step = "set filters";
        r = tools::SetFilterList(h, nullptr);
    }
    if (r == ERR_OK && c.adapterTime) {
        step = "switch time stamps on";
        r = TAVRO_Ioctl(h, REQ_SET_TIMESTAMP, 1);
    }
    if (r != ERR_OK) {
        *why = c.device + ": " + step + ": " + ErrorText(r);
        // A half-configured adapter is not kept: the caller gets either a handle with all settings
        // applied or none.
        TAVRO_Close(h);
        return 0;
    }
    // Last, when nothing can fail any more, so the loop is not woken for a handle that is about to
    // be closed again.
    TAVRO_SetRcvEvent(h, static_cast<intptr_t>(rxEvent));
    return h;
}

// The order matters. Taking the handle away first waits for a running read and keeps the loop from
// starting another; then the library stops signalling the event; only then is the handle closed.
void CloseBus(Bus &b, int32_t h) {
    b.setHandle(0);
    TAVRO_SetRcvEvent(h, 0);
    TAVRO_Close(h);
}

// Applies a client's configuration to an open handle: the bit timing by
// request where the mode stays, a reopen where it changes.  Empty on
// success, else what failed; *h is the handle afterwards (0: closed).
std::string Reconfigure(Bus &b, int32_t *h, const BusConfig &next) {
    const BusConfig prev = b.config;
    // Listen-only is chosen at the open, so changing it means closing and opening again, with the
    // close first because the device is still held. OpenBus then applies the timing as well, which
    // is why this branch returns early.
    if (next.listenOnly != prev.listenOnly || *h == 0) {
        if (*h != 0) CloseBus(b, *h);
        std::string why;
        *h = OpenBus(next, b.rxEvent, &why);
        if (*h == 0) return why;
        b.setHandle(*h);
        return "";
    }
    int32_t r = ERR_OK;
    BitTiming btr = next.btr;
    if (next.threeSamples) btr.Btr1 |= 0x80;
    if (next.setSpeed) r = TAVRO_Ioctl(*h, REQ_SET_SPEED, next.speed);
    if (r == ERR_OK && next.setBtr)
        r = TAVRO_Ioctl(*h, REQ_SET_BTR, reinterpret_cast<uintptr_t>(&btr));
    return r == ERR_OK ? "" : ErrorText(r);
}

// The life of one adapter in two states. With h at 0 it tries to open and waits longer after each
// failure; with a handle it sleeps until there is something to send, to configure or to check.
// Calls that may block are made without mu held, so the loop can go on queueing. Every way out
// leads to the close at the end.
void Worker(Bus &b) {
    int32_t h = 0;
    int64_t backoff = kBackoffFirstNs;
    int64_t nextPoll = 0;  // the next status query, also under traffic
    for (;;) {
        if (h == 0) {
            BusConfig c;
            {
                std::lock_guard lk(b.mu);
                if (b.stop) break;
                // A copy, so that the open, which may take long, runs without the lock.
                c = b.config;
            }
            std::string why;
            h = OpenBus(c, b.rxEvent, &why);
            if (h != 0) {
                b.setHandle(h);
                backoff = kBackoffFirstNs;
                b.post({BusEvent::kUp, 0, ""});
            } else {
                char next[64];
                std::snprintf(next, sizeof next, "; next try in %.1f s",
                              double(backoff) / 1e9);
                b.post({BusEvent::kDown, 0, why + next});
                // The wait comes before the doubling, so it is as long as the time just named in
                // the message.
                if (b.waitStop(backoff)) break;
                backoff = std::min(backoff * 2, kBackoffMaxNs);
                // Requests made meanwhile apply to the next open.
                std::vector<ConfigRequest> reqs;
                {
                    std::lock_guard lk(b.mu);
                    for (ConfigRequest &r : b.requests) {
                        b.config = r.config;
                        reqs.push_back(std::move(r));
                    }
                    b.requests.clear();
                }
                for (ConfigRequest &r : reqs)
                    b.post({BusEvent::kConfigured, r.client, ""});
                continue;
            }
        }

        // Up: send, configure, watch the link.
        std::vector<Outgoing> batch;
        std::vector<ConfigRequest> reqs;
        // Set once, then moved on by the status query below. It is a fixed deadline and not a
        // time-out that starts over, so steady traffic cannot push the query off for ever.
        if (nextPoll == 0) nextPoll = Mono() + kStatusPollNs;
        {
            std::unique_lock lk(b.mu);
            const int64_t wait = std::max<int64_t>(nextPoll - Mono(), 0);
            // Wakes early for frames, requests or the end. Since the condition is also tested
            // before sleeping, a notification given while the worker was busy is not lost.
            b.cv.wait_for(lk, std::chrono::nanoseconds(wait), [&] {
                return b.stop || !b.tx.empty() || !b.requests.empty();
            });
            if (b.stop) break;
            // A limit per round keeps the batch and the time until the next look at stop and at
            // the status small; what is left in tx satisfies the wait's condition at once in the
            // next round.
            const size_t n = std::min<size_t>(b.tx.size(), 256);
            batch.assign(b.tx.begin(), b.tx.begin() + long(n));
            b.tx.erase(b.tx.begin(), b.tx.begin() + long(n));
            // Configuration after the frames that came before it.
            reqs.assign(b.requests.begin(), b.requests.end());
            b.requests.clear();
        }
        bool lost = false;
        if (!batch.empty()) {
            std::vector<CanMessage> msgs;
            msgs.reserve(batch.size());
            for (const Outgoing &o : batch) msgs.push_back(o.m);
            uint32_t written = 0;
            int32_t r =
                TAVRO_Write(h, msgs.data(), uint32_t(msgs.size()), &written);
            // The write only counts as done once the flush has succeeded as well. If it fails,
            // none of the batch is reported as sent, whatever written says.
            if (r == ERR_OK) r = TAVRO_Flush(h);
            const int64_t now = Wall();
            std::vector<Sent> done;
            // Failed frames are reported too, with ok false: the loop has to lower the client's
            // txPending for them, or its input would stay stopped.
            for (size_t i = 0; i < batch.size(); ++i)
                done.push_back({batch[i].m, batch[i].client, now,
                                i < written && r == ERR_OK});
            {
                std::lock_guard lk(b.mu);
                b.sent.insert(b.sent.end(), done.begin(), done.end());
            }
            Signal(b.wakeLoop);
            if (r != ERR_OK) lost = true;  // confirmed by the status below
        }
        // The new configuration is stored only after it worked, so a later reopen goes back to the
        // last one that did.
        for (ConfigRequest &req : reqs) {
            const std::string why = Reconfigure(b, &h, req.config);
            {
                std::lock_guard lk(b.mu);
                if (why.empty()) b.config = req.config;
            }
            b.post({BusEvent::kConfigured, req.client, why});
            if (h == 0) {
                b.post({BusEvent::kDown, 0, why});
                break;
            }
        }
        if (h == 0) continue;
        // A failed write brings the query forward instead of closing the adapter itself; whether
        // the link is really gone is decided by the status alone.
        if (lost || Mono() >= nextPoll) {
            nextPoll = Mono() + kStatusPollNs;
            // Starts at 0, so a call that fails without filling it in does not look like an
            // overrun.
            uint32_t status = 0;
            const int32_t r = TAVRO_Ioctl(h, REQ_GET_STATUS,
                                          reinterpret_cast<uintptr_t>(&status));
            if ((status & STATUS_OVERRUN) != 0)
                Log("%s: frames from the adapter were lost (the library's "
                    "receive ring was full)",
                    b.name.c_str());
            if (r == ERR_BAD_HANDLE || (status & STATUS_LINK_LOST) != 0) {
                CloseBus(b, h);
                h = 0;
                b.post({BusEvent::kDown, 0, "the link to the adapter is lost"});
                // A short pause before the first reopen. If that fails, the longer waits at the
                // top of the loop take over.
                if (b.waitStop(kBackoffFirstNs)) break;
            }
        }
    }
    // Reached with an open handle when stop was seen during normal work, and with h at 0 when it
    // ended a wait.
    if (h != 0) CloseBus(b, h);
}

// ---- clients ----

enum class State { kNoBus, kBcm, kRaw, kControl };

// Job of the BCM mode: one frame sent again and again, kept per identifier. next is the coming
// deadline, and gen ties the job to its timer, so that a timer of a job since replaced or deleted
// is recognised and ignored.
struct Job {
    CanMessage m{};
    int64_t every = 0, next = 0;
    uint64_t gen = 0;
};

// One subscription with its filter and its rate limit. A filter of kContent uses slot 0 of last
// and seen; kMux uses the slot with the number of the mux frame that matched, and slot 0 only
// holds the mask.
struct Sub {
    enum Kind { kAll, kContent, kMux } kind = kAll;
    int64_t throttle = 0;
    uint8_t mask[8]{};                        // kContent
    std::vector<std::array<uint8_t, 8>> mux;  // kMux: [0] the mux mask
    std::vector<CanMessage> last;             // per filter: last frame seen
    std::vector<bool> seen;
    // Far in the past, so the first frame passes any throttle. Half of the minimum, because adding
    // an interval to it or subtracting it from the time must not overflow.
    int64_t lastSent = INT64_MIN / 2;
    bool pending = false, timerSet = false;
    CanMessage pendingMsg{};
    int64_t pendingWall = 0;
    uint64_t gen = 0;
};

// One connection, used by the loop alone and so without locks. Input and output are strings with a
// position up to which they are done, so taking something off the front does not move the rest
// each time. The flags for stopped input (awaitingConfig, txPending, a full output) are set in
// different places and judged together in flush and parse.
struct Client {
    uint64_t id = 0;
    int fd = -1;
    std::string peer;
    State state = State::kNoBus;
    Bus *bus = nullptr;
    socketcand::Splitter splitter;
    std::string in;  // read, not yet parsed (while paused)
    size_t inAt = 0;
    std::string out;
    size_t outAt = 0;
    // closing only marks the client. The actual removal is left to onClientEvent and flushTouched,
    // since callers further up may still hold a reference to it.
    bool wantOut = false, reading = true, closing = false, outDead = false;
    bool refused = false;  // no more commands are taken
    bool awaitingConfig = false, parsing = false;
    int txPending = 0;
    int64_t holdUntil = 0;  // frames wait until then
    // urgent lets an answer go out before holdUntil; frames do not set it.
    bool holdArmed = false, urgent = false;
    uint64_t dropped = 0, droppedLogged = 0;
    int64_t lastDropLog = INT64_MIN / 2;
    std::map<uint32_t, Job> jobs;
    std::map<uint32_t, Sub> subs;
    int64_t statEvery = 0, statNext = 0;
    // genCounter numbers jobs and subscriptions in one sequence, so an identifier that is deleted
    // and added again gets a generation its old timer does not have.
    uint64_t statGen = 0, holdGen = 0, genCounter = 0;

    // Bytes accepted but not yet given to the kernel. At 0 the client is in no waiting state for
    // output, which is what decides whether it has to be put on touched_.
    size_t queued() const { return out.size() - outAt; }
};

enum TimerKind { kTimerJob, kTimerSub, kTimerStat, kTimerHold };

// An entry of the timer queue. It names its target by client id, kind and key instead of pointing
// to it, because targets can disappear while the entry stays in the queue.
struct Timer {
    int64_t at;
    uint64_t client;
    TimerKind kind;
    uint32_t key;
    uint64_t gen;
    // Together with std::greater this turns the priority queue, normally largest first, into one
    // with the earliest deadline on top.
    bool operator>(const Timer &o) const { return at > o.at; }
};

struct Net {
    int family = AF_INET;
    uint8_t addr[16]{};
    unsigned bits = 0;
};

// An address in text: IPv4 or IPv6, an IPv6 one optionally in brackets.
bool ParseAddress(std::string text, sockaddr_storage *ss, socklen_t *len) {
    // inet_pton does not take brackets, so they come off first.
    if (text.size() > 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    *ss = sockaddr_storage{};
    // Both views look at the same storage. It was set to zero before, so the port is 0 on return,
    // and callers put in their own.
    auto *v4 = reinterpret_cast<sockaddr_in *>(ss);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(ss);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        *len = sizeof *v4;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        *len = sizeof *v6;
        return true;
    }
    return false;
}

bool ParseNet(const std::string &text, Net *n) {
    std::string addr = text;
    // Stands for "no length given", which is told apart from a real 0: the latter matches every
    // address of the family. A missing length becomes 32 or 128, a single host.
    unsigned long bits = ~0ul;
    if (const size_t slash = text.find('/'); slash != std::string::npos) {
        addr = text.substr(0, slash);
        if (!tools::ParseNumber(text.c_str() + slash + 1, 10, 128, &bits))
            return false;
    }
    sockaddr_storage ss;
    socklen_t len;
    if (!ParseAddress(addr, &ss, &len)) return false;
    n->family = ss.ss_family;
    if (n->family == AF_INET) {
        std::memcpy(n->addr, &reinterpret_cast<sockaddr_in *>(&ss)->sin_addr,
                    4);
        if (bits == ~0ul) bits = 32;
        // ParseNumber allowed up to 128 for both families, so the IPv4 limit has to be checked
        // here. InNet relies on it to stay within the address.
        if (bits > 32) return false;
    } else {
        std::memcpy(n->addr, &reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_addr,
                    16);
        if (bits == ~0ul) bits = 128;
    }
    n->bits = unsigned(bits);
    return true;
}

bool InNet(const Net &n, int family, const uint8_t *addr) {
    if (family != n.family) return false;
    for (unsigned i = 0; i < n.bits; ++i) {
        const uint8_t bit = uint8_t(0x80u >> (i % 8));
        if ((addr[i / 8] & bit) != (n.addr[i / 8] & bit)) return false;
    }
    return true;
}

std::string AddressText(const sockaddr_storage &ss) {
    char host[INET6_ADDRSTRLEN] = "?";
    unsigned port = 0;
    if (ss.ss_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(&ss);
        inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
        port = ntohs(v4->sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&ss);
    inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    port = ntohs(v6->sin6_port);
    // The brackets keep the colons of the address apart from the one before the port.
    return "[" + std::string(host) + "]:" + std::to_string(port);
}

enum class ConfigPolicy { kIdle, kAlways, kNever };

struct Options {
    std::string listen = "127.0.0.1";
    unsigned long port = kDefaultPort;
    std::vector<Net> allow;
    unsigned long maxClients = 128;
    unsigned long queueBytes = 1 << 20;
    ConfigPolicy config = ConfigPolicy::kIdle;
    std::string beacon;  // empty: none
    BusConfig defaults;
    bool verbose = false;
};

// Epoll tags: the kind in the top byte, an index or client id below.
constexpr uint64_t kTagListen = 1ull << 56, kTagSignal = 2ull << 56,
                   kTagWake = 3ull << 56, kTagBus = 4ull << 56,
                   kTagClient = 5ull << 56, kTagTimer = 6ull << 56,
                   kTagMask = 0xFFull << 56;

// The event loop and everything it owns. Adapter frames go from onBusRx through deliver into the
// clients' output; client text goes from readClient through parse and onElement to the worker's
// queues; results come back through onWake. Output is only collected on the way, and flushTouched
// sends it at the end of a pass, so many small pieces leave in one call. All methods run on the
// loop's thread.
class Server {
public:
    Server(Options o, std::vector<std::unique_ptr<Bus>> buses)
        : o_(std::move(o)), buses_(std::move(buses)) {}
    int run(tools::StopSignals &stop);

private:
    bool listenOn();
    void startBuses();
    void stopBuses();
    void acceptAll();
    void onClientEvent(uint64_t id, uint32_t events);
    void readClient(Client &c);
    void parse(Client &c);
    void onElement(Client &c, const std::string &text);
    void commandNoBus(Client &c, const Words_t &w);
    void commandBcm(Client &c, const Words_t &w);
    void sendFrame(Client &c, const Words_t &w, size_t at);
    void queue(Client &c, const std::string &text);
    void reply(Client &c, const char *text) { queue(c, text); }
    void error(Client &c, const std::string &why) {
        queue(c, "< error " + why + " >");
    }
    void flush(Client &c);
    void flushTouched();
    void setReading(Client &c, bool on);
    void updateEpoll(Client &c);
    void closeClient(uint64_t id, const char *why);
    void leaveBus(Client &c);
    void onBusRx(Bus &b);
    void onWake();
    void deliver(Bus &b, const CanMessage *msgs, const int64_t *walls, size_t n,
                 uint64_t from);
    void deliverBcm(Client &c, Sub &s, const CanMessage &m, int64_t wall);
    void bcmOut(Client &c, const CanMessage &m, int64_t wall);
    void noteDrops(Client &c, uint64_t n);
    // Only ever adds: a timer is not taken out when its target changes. The generation given here
    // makes the old ones fail their check when they fall due.
    void arm(Client &c, TimerKind kind, uint32_t key, int64_t at,
             uint64_t gen) {
        timers_.push({at, c.id, kind, key, gen});
        if (timers_.size() > timerLimit_) compactTimers();
    }
    bool live(const Timer &t);
    void compactTimers();
    void runTimers(int64_t now);
    int armTimer(int64_t now);  // the epoll_wait time-out
    void sendBeacon();
    // The way to get from an id to a client. Ids are counted up and not used twice, so one kept
    // from before the client left gives null and not some newer client.
    Client *find(uint64_t id) {
        auto it = clients_.find(id);
        return it == clients_.end() ? nullptr : it->second.get();
    }
    // Needs no lock, because the names do not change after the start.
    Bus *findBus(std::string_view name) {
        for (auto &b : buses_)
            if (b->name == name) return b.get();
        return nullptr;
    }

    Options o_;
    std::vector<std::unique_ptr<Bus>> buses_;
    int epoll_ = -1, listen_ = -1, wake_ = -1, beacon_ = -1, timer_ = -1;
    // Remembered to save the system call when the next deadline is the same as before.
    int64_t armed_ = INT64_MAX;  // what timer_ is set to
    int64_t minGap_ = 0;         // between two sends to one client
    std::string listenText_;
    uint16_t port_ = 0;
    std::unordered_map<uint64_t, std::unique_ptr<Client>> clients_;
    uint64_t nextId_ = 1;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
    size_t timerLimit_ = 65536;  // stale timers are dropped beyond it
    int64_t nextBeacon_ = 0;
    // Clients whose output or input state needs a look by flush. May hold a client more than once,
    // which costs only an idle call. closeClient removes its client from the list, so no pointer
    // outlives it.
    std::vector<Client *> touched_;
    // Working space of deliver, kept here so that its memory is used again from call to call.
    std::string rawText_;
    std::vector<size_t> rawEnds_;
    std::vector<char> readBuf_ = std::vector<char>(65536);
};

bool Server::listenOn() {
    sockaddr_storage ss;
    socklen_t len;
    if (!ParseAddress(o_.listen, &ss, &len)) {
        Log("not an IPv4 or IPv6 address: %s", o_.listen.c_str());
        return false;
    }
    if (ss.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in *>(&ss)->sin_port =
            htons(uint16_t(o_.port));
    else
        reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port =
            htons(uint16_t(o_.port));
    listen_ =
        socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    // Lets the server start again on the same port while connections of the last run are still in
    // TIME_WAIT.
    if (listen_ >= 0)
        setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (listen_ < 0 ||
        bind(listen_, reinterpret_cast<sockaddr *>(&ss), len) != 0 ||
        ::listen(listen_, 128) != 0) {
        Log("cannot listen on %s port %lu: %s", o_.listen.c_str(), o_.port,
            std::strerror(errno));
        return false;
    }
    len = sizeof ss;
    // Reads back the address really in use: with port 0 the system has just picked one, and the
    // printed line and the beacon need it.
    getsockname(listen_, reinterpret_cast<sockaddr *>(&ss), &len);
    listenText_ = AddressText(ss);
    port_ = ss.ss_family == AF_INET
                ? ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port)
                : ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    return true;
}

void Server::startBuses() {
    for (auto &b : buses_) {
        // Both descriptors have to be in place before the thread starts, as the worker signals the
        // one and hands the other to the library right away.
        b->wakeLoop = wake_;
        b->rxEvent = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        b->listenOnly = b->config.listenOnly;
        b->adapterTime = b->config.adapterTime;
        epoll_event ev{EPOLLIN, {.u64 = kTagBus | b->index}};
        epoll_ctl(epoll_, EPOLL_CTL_ADD, b->rxEvent, &ev);
        // The lambda takes the plain pointer; the Bus itself lives on the heap and stays there
        // until the workers are joined.
        Bus *bp = b.get();
        b->worker = std::thread([bp] { Worker(*bp); });
    }
}

// All workers are told first and joined afterwards, so they shut down side by side and the wait is
// about that of the slowest one and not the sum.
void Server::stopBuses() {
    for (auto &b : buses_) {
        {
            std::lock_guard lk(b->mu);
            b->stop = true;
        }
        b->cv.notify_all();
    }
    for (auto &b : buses_) {
        if (b->worker.joinable()) b->worker.join();
        // Only after the join, since until then the library may still signal the descriptor.
        close(b->rxEvent);
    }
}

int Server::run(tools::StopSignals &stop) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (epoll_ < 0 || wake_ < 0 || timer_ < 0) {
        Log("epoll: %s", std::strerror(errno));
        return 1;
    }
    if (!listenOn()) return 1;
    if (!o_.beacon.empty()) {
        std::string host = o_.beacon;
        unsigned long port = kBeaconPort;
        const size_t colon = host.rfind(':');
        // A port is split off only if there is exactly one colon. An IPv6 address has several of
        // its own and is taken as it stands, with the default port.
        if (colon != std::string::npos && host.find(':') == colon) {
            if (!tools::ParseNumber(host.c_str() + colon + 1, 10, 65535,
                                    &port) ||
                port == 0) {
                Log("-B: bad port in %s", o_.beacon.c_str());
                return 1;
            }
            host.resize(colon);
        }
        sockaddr_storage ss;
        socklen_t len;
        if (!ParseAddress(host, &ss, &len)) {
            Log("-B: not an address: %s", o_.beacon.c_str());
            return 1;
        }
        if (ss.ss_family == AF_INET)
            reinterpret_cast<sockaddr_in *>(&ss)->sin_port =
                htons(uint16_t(port));
        else
            reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port =
                htons(uint16_t(port));
        beacon_ = socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        // The system refuses to send to a broadcast address without this option.
        if (beacon_ >= 0)
            setsockopt(beacon_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        // Connecting a datagram socket sends nothing. It fixes the destination for send and makes
        // the system choose the local address, which sendBeacon asks for.
        if (beacon_ < 0 ||
            connect(beacon_, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
            Log("-B %s: %s", o_.beacon.c_str(), std::strerror(errno));
            return 1;
        }
    }
    epoll_event ev{EPOLLIN, {.u64 = kTagListen}};
    epoll_ctl(epoll_, EPOLL_CTL_ADD, listen_, &ev);
    ev = {EPOLLIN, {.u64 = kTagSignal}};
    epoll_ctl(epoll_, EPOLL_CTL_ADD, stop.fd(), &ev);
    ev = {EPOLLIN, {.u64 = kTagWake}};
    epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
    ev = {EPOLLIN, {.u64 = kTagTimer}};
    epoll_ctl(epoll_, EPOLL_CTL_ADD, timer_, &ev);
    startBuses();

    // The first open of every bus, so that the bus lines tell their state.
    const int64_t giveUp = Mono() + 10000 * kMs;
    // Each failed or successful first open sets tried. The loop ends when all buses have it, after
    // ten seconds, or on a stop signal, so an adapter that hangs delays the printed lines but does
    // not prevent them.
    for (size_t settled = 0; settled < buses_.size() && Mono() < giveUp;) {
        pollfd p[2] = {{wake_, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
        if (poll(p, 2, 100) > 0 && (p[1].revents & POLLIN) != 0) break;
        // Also run after a time-out; with nothing pending it finds empty lists.
        onWake();
        settled = 0;
        for (auto &b : buses_) settled += b->tried ? 1 : 0;
    }
    std::printf("tcp: %s\n", listenText_.c_str());
    for (auto &b : buses_)
        std::printf("bus: %s %s %s\n", b->name.c_str(), b->device.c_str(),
                    b->up ? "up" : "down");
    // Standard output is fully buffered when it goes to a pipe, and a program waiting for these
    // lines would otherwise not see them.
    std::fflush(stdout);

    epoll_event events[64];
    while (!stop.stopped()) {
        const int n = epoll_wait(epoll_, events, 64, armTimer(Mono()));
        if (n < 0 && errno != EINTR) {
            Log("epoll_wait: %s", std::strerror(errno));
            break;
        }
        for (int i = 0; i < n; ++i) {
            const uint64_t tag = events[i].data.u64;
            switch (tag & kTagMask) {
            case kTagListen: acceptAll(); break;
            case kTagSignal: stop.wait(0); break;
            case kTagWake: onWake(); break;
            case kTagTimer: Drain(timer_); break;
            case kTagBus: onBusRx(*buses_[tag & ~kTagMask]); break;
            case kTagClient:
                // An id and not a pointer in the tag: an earlier event of the same batch may have
                // closed this client, and the lookup then finds nothing.
                onClientEvent(tag & ~kTagMask, events[i].events);
                break;
            default: break;
            }
        }
        // Before the timers, so that answers are not kept waiting by them; the second call sends
        // what the timers produced or released.
        flushTouched();
        runTimers(Mono());
        flushTouched();
        if (beacon_ >= 0 && Mono() >= nextBeacon_) sendBeacon();
    }
    // closeClient erases from the map, so the ids are collected first and not taken from a running
    // iteration.
    std::vector<uint64_t> ids;
    for (auto &[id, c] : clients_) ids.push_back(id);
    for (uint64_t id : ids) closeClient(id, "the server ends");
    // The workers signal wake_ up to their end, so they are joined before it is closed.
    stopBuses();
    close(listen_);
    close(wake_);
    close(timer_);
    close(epoll_);
    if (beacon_ >= 0) close(beacon_);
    return 0;
}

// Sets the timer to the earliest deadline and says how epoll_wait should wait: 0 if something is
// already due, else without limit, as the timer descriptor itself will end the wait.
int Server::armTimer(int64_t now) {
    int64_t next = INT64_MAX;
    if (!timers_.empty()) next = timers_.top().at;
    if (beacon_ >= 0) next = std::min(next, nextBeacon_);
    if (next <= now) return 0;
    if (next != armed_) {
        // The timer descriptor, for deadlines finer than a millisecond.
        itimerspec t{};
        // With nothing to wait for, the zero time left in t switches the timer off.
        if (next != INT64_MAX) {
            t.it_value.tv_sec = time_t(next / 1000000000);
            t.it_value.tv_nsec = long(next % 1000000000);
        }
        timerfd_settime(timer_, TFD_TIMER_ABSTIME, &t, nullptr);
        armed_ = next;
    }
    return -1;
}

void Server::sendBeacon() {
    // Moved on before anything can fail, so an error leads to one log line per interval and not to
    // one per pass.
    nextBeacon_ = Mono() + kBeaconNs;
    char host[256] = "localhost";
    // One byte is kept back because a name that is cut may come without its end; the array's last
    // byte is still zero from the initialisation.
    gethostname(host, sizeof host - 1);
    // The URL names the address clients reach: the listening one, or the
    // one the beacon leaves from when listening on every address.
    std::string url = listenText_;
    if (o_.listen == "0.0.0.0" || o_.listen == "::" || o_.listen == "[::]") {
        sockaddr_storage ss;
        socklen_t len = sizeof ss;
        // The beacon's own socket has another port, so the listening one is put in its place.
        if (getsockname(beacon_, reinterpret_cast<sockaddr *>(&ss), &len) ==
            0) {
            if (ss.ss_family == AF_INET)
                reinterpret_cast<sockaddr_in *>(&ss)->sin_port = htons(port_);
            else
                reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port = htons(port_);
            url = AddressText(ss);
        }
    }
    std::string text = std::string("<CANBeacon name=\"") + host +
                       "\" type=\"adapter\" description=\"tavro-socketcand\">"
                       "<URL>can://" +
                       url + "</URL>";
    for (auto &b : buses_) text += "<Bus name=\"" + b->name + "\"/>";
    text += "</CANBeacon>";
    // The socket is a blocking one, so the flag is given per call: a full send buffer costs this
    // beacon but does not stop the loop.
    if (send(beacon_, text.data(), text.size(), MSG_DONTWAIT) < 0 &&
        errno != EAGAIN)
        Log("beacon: %s", std::strerror(errno));
}

void Server::acceptAll() {
    for (;;) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        const int fd = accept4(listen_, reinterpret_cast<sockaddr *>(&ss), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // The connection broke off before it was taken, or a signal came in; others may still
            // be waiting.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno != EAGAIN) Log("accept: %s", std::strerror(errno));
            return;
        }
        const std::string peer = AddressText(ss);
        if (!o_.allow.empty()) {
            int family = ss.ss_family;
            uint8_t addr[16]{};
            if (family == AF_INET) {
                std::memcpy(addr,
                            &reinterpret_cast<sockaddr_in *>(&ss)->sin_addr, 4);
            } else {
                const auto *a6 =
                    &reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_addr;
                // On an IPv6 socket an IPv4 client appears with its address in the last four of
                // the sixteen bytes. Taken out of there, it can be matched by IPv4 networks given
                // with -A.
                if (IN6_IS_ADDR_V4MAPPED(a6)) {
                    family = AF_INET;
                    std::memcpy(addr, a6->s6_addr + 12, 4);
                } else {
                    std::memcpy(addr, a6->s6_addr, 16);
                }
            }
            // One matching network is enough, and with no -A at all this whole check is skipped.
            bool allowed = false;
            for (const Net &n : o_.allow) allowed |= InNet(n, family, addr);
            if (!allowed) {
                Log("client %s refused: not in the allowed networks",
                    peer.c_str());
                close(fd);
                continue;
            }
        }
        if (clients_.size() >= o_.maxClients) {
            static const char full[] = "< error too many clients >";
            if (send(fd, full, sizeof full - 1, MSG_DONTWAIT | MSG_NOSIGNAL) <
                0) {
                // The client learns it from the close as well.
            }
            Log("client %s refused: %zu clients already", peer.c_str(),
                clients_.size());
            close(fd);
            continue;
        }
        const int one = 1;
        // Answers are short and the client waits for them, so they must not be held back to fill a
        // segment. The bundling of frames is done in flush instead.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The kernel's share of the client's buffering, bounded like ours
        // (without this it grows to several MiB behind a slow reader).
        const int sndbuf =
            int(std::clamp<unsigned long>(o_.queueBytes, 65536, 4 << 20));
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
        auto c = std::make_unique<Client>();
        c->id = nextId_++;
        c->fd = fd;
        c->peer = peer;
        epoll_event ev{EPOLLIN | EPOLLRDHUP, {.u64 = kTagClient | c->id}};
        epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
        // Taken before the move, which leaves c empty. The Client stays at the same address in the
        // map, which touched_ and Bus::clients depend on.
        Client &ref = *c;
        clients_.emplace(c->id, std::move(c));
        // Renewed here and in closeClient, as it depends on the number of clients: 8 clients give
        // 1 ms between two sends to one of them, 128 give 16 ms.
        minGap_ = int64_t(clients_.size()) * kSendGapNs;
        reply(ref, "< hi >");
    }
}

void Server::updateEpoll(Client &c) {
    epoll_event ev{(c.reading ? uint32_t(EPOLLIN | EPOLLRDHUP) : 0u) |
                       (c.wantOut ? uint32_t(EPOLLOUT) : 0u),
                   {.u64 = kTagClient | c.id}};
    epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
}

// Without EPOLLIN the kernel's buffer fills up and TCP makes the client wait. Nothing is called if
// the state is already right.
void Server::setReading(Client &c, bool on) {
    if (c.reading == on) return;
    c.reading = on;
    updateEpoll(c);
}

// For answers and notices. They are added even when the output is above the limit set by -q, which
// applies to frames; parse stops taking commands there, so the excess stays small.
void Server::queue(Client &c, const std::string &text) {
    if (c.outDead) return;
    // Tested before the text is added: with output already waiting, the client is on the list, or
    // its EPOLLOUT or hold timer will come.
    if (c.queued() == 0) touched_.push_back(&c);
    c.out += text;
    c.urgent = true;  // replies wait for nothing
}

// Sends what may be sent now and then settles everything that depends on it: whether to wait for
// EPOLLOUT, whether to read on, and whether to parse input left over from a stop. Calling it with
// nothing to send is the usual way to resume a stopped client.
void Server::flush(Client &c) {
    if (c.fd < 0) return;
    // Frames wait for the client's next turn: with many clients the sends
    // stay within the budget, each carrying more frames.
    const int64_t now = Mono();
    const bool held = !c.urgent && now < c.holdUntil && c.queued() != 0;
    // One timer per hold; frames added later go along with it. The new generation makes an earlier
    // hold timer void.
    if (held && !c.holdArmed) {
        c.holdArmed = true;
        arm(c, kTimerHold, 0, c.holdUntil, ++c.holdGen);
    }
    while (!held && c.queued() != 0) {
        const ssize_t n = send(c.fd, c.out.data() + c.outAt, c.queued(),
                               MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            c.outAt += size_t(n);
            c.urgent = false;
            // The maximum keeps a longer hold, such as the one after rawmode, from being shortened
            // by a send in between.
            c.holdUntil = std::max(c.holdUntil, now + minGap_);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // The peer is gone: what it sent is still taken, its output
        // thrown away, and the connection closed after.
        c.closing = c.outDead = true;
        c.out.clear();
        c.outAt = 0;
        break;
    }
    if (c.queued() == 0) {
        c.out.clear();
        c.outAt = 0;
    } else if (c.outAt > 65536) {
        c.out.erase(0, c.outAt);
        c.outAt = 0;
    }
    const bool want = c.queued() != 0 && !held;  // held: its timer comes
    // Input waits while the client does not take its output.
    const bool read = !c.awaitingConfig && c.txPending < kTxQuota &&
                      c.queued() < o_.queueBytes;
    // The two flags are compared first, as this runs very often and most calls change nothing.
    if (want != c.wantOut || read != c.reading) {
        c.wantOut = want;
        c.reading = read;
        updateEpoll(c);
    }
    // Input that waited is taken up again, unless this runs inside parse.
    if (read && !c.parsing && c.inAt < c.in.size()) parse(c);
}

void Server::flushTouched() {
    std::vector<uint64_t> gone;
    // flush may parse waiting input, which may touch more clients.
    for (size_t i = 0; i < touched_.size(); ++i) {
        flush(*touched_[i]);
        if (touched_[i]->closing) gone.push_back(touched_[i]->id);
    }
    touched_.clear();
    // The list is empty by now, so closing cannot disturb the iteration. An id collected twice
    // does no harm: the second call finds no client.
    for (uint64_t id : gone) closeClient(id, "the connection ended");
}

// Output first, since room in the output may let stopped input go on. The close comes last because
// the client no longer exists after it.
void Server::onClientEvent(uint64_t id, uint32_t events) {
    Client *c = find(id);
    if (c == nullptr) return;
    if (events & EPOLLOUT) flush(*c);
    // A connection that failed while its input waits: nothing more comes,
    // and epoll would report it again and again.
    if ((events & (EPOLLHUP | EPOLLERR)) != 0 && !c->reading) c->closing = true;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readClient(*c);
    if (c->closing) closeClient(id, "the connection ended");
}

void Server::readClient(Client &c) {
    if (!c.reading) {
        if (c.inAt < c.in.size()) return;
    }
    // At most four reads of 64 KiB per event, so one busy client leaves the others their turn.
    // Epoll is level-triggered and reports the rest again.
    for (int round = 0; round < 4 && c.reading && !c.refused; ++round) {
        const ssize_t n = recv(c.fd, readBuf_.data(), readBuf_.size(), 0);
        if (n == 0) {
            c.closing = true;
            return;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) c.closing = true;
            return;
        }
        // The parsed part is dropped before new data is added. This is allowed here because parse,
        // which works with pointers into this string, is not running.
        if (c.inAt != 0) {
            c.in.erase(0, c.inAt);
            c.inAt = 0;
        }
        c.in.append(readBuf_.data(), size_t(n));
        parse(c);
        // A short read means the socket was empty at that moment, which saves the extra call that
        // would only say so.
        if (size_t(n) < readBuf_.size()) return;
    }
}

// Feeds the splitter until the input is used up or the client has to wait. The conditions are
// checked before each element and not once at the start, since each command can bring one about;
// the rest stays in c.in for the next call. While it runs, c.in must not change, which the parsing
// flag sees to when a command calls flush.
void Server::parse(Client &c) {
    c.parsing = true;
    const char *p = c.in.data() + c.inAt;
    const char *end = c.in.data() + c.in.size();
    while (p != end && !c.refused) {
        if (c.awaitingConfig || c.txPending >= kTxQuota ||
            c.queued() >= o_.queueBytes) {
            setReading(c, false);
            break;
        }
        switch (c.splitter.next(&p, end)) {
        case socketcand::Splitter::Result::kNone: break;
        case socketcand::Splitter::Result::kElement:
            onElement(c, c.splitter.element());
            break;
        case socketcand::Splitter::Result::kTooLong:
            error(c, "element too long");
            break;
        case socketcand::Splitter::Result::kUnclosed:
            error(c, "element not closed");
            break;
        }
    }
    // The distance is taken from the string's start, so it includes what was already done before
    // this call.
    c.inAt = size_t(p - c.in.data());
    if (c.inAt == c.in.size()) {
        c.in.clear();
        c.inAt = 0;
    }
    c.parsing = false;
}

// Chooses by the client's state. Before a bus is open only commandNoBus is asked; afterwards the
// mode commands work in every state, so a client can change from one to another at will, while
// send, the BCM commands and statistics depend on the mode.
void Server::onElement(Client &c, const std::string &text) {
    const Words_t w = Words(text);
    if (w.empty()) {
        error(c, "unknown command");
        return;
    }
    if (c.state == State::kNoBus) {
        commandNoBus(c, w);
        return;
    }
    const std::string_view cmd = w[0];
    if (w.size() == 1 && cmd == "echo") {
        reply(c, "< echo >");
    } else if (w.size() == 1 && cmd == "rawmode") {
        // The mode is set first, so frames of this bus are already collected for the client while
        // it is held.
        c.state = State::kRaw;
        reply(c, "< ok >");
        // python-can reads "< ok >" alone before its first frame: the ok
        // leaves now, frames after a moment.
        flush(c);
        // After the flush, which would otherwise set its own, shorter hold. Clearing holdArmed
        // makes the next flush with waiting frames arm a timer for the new time.
        c.holdUntil = Mono() + kRawHoldNs;
        c.holdArmed = false;
    } else if (w.size() == 1 && cmd == "bcmmode") {
        c.state = State::kBcm;
        reply(c, "< ok >");
    } else if (w.size() == 1 && cmd == "controlmode") {
        c.state = State::kControl;
        reply(c, "< ok >");
    } else if (w.size() == 1 && cmd == "isotpmode") {
        error(c, "isotp mode is not supported");
    } else if (cmd == "send" &&
               (c.state == State::kRaw || c.state == State::kBcm)) {
        sendFrame(c, w, 1);
    } else if (c.state == State::kBcm) {
        commandBcm(c, w);
    } else if (c.state == State::kControl && cmd == "statistics" &&
               w.size() == 2) {
        uint64_t ms = 0;
        if (!socketcand::Number(w[1], 10, 86400000, &ms)) {
            error(c, "statistics takes milliseconds");
            return;
        }
        // Anything from 1 to 9 ms is raised to 10, while 0 switches the reports off.
        c.statEvery =
            ms == 0 ? 0 : std::max<int64_t>(int64_t(ms) * kMs, kMinStatNs);
        // Raised in both cases, so the timer of an earlier setting ends without a report and two
        // settings do not run side by side.
        ++c.statGen;
        if (c.statEvery != 0) {
            c.statNext = Mono() + c.statEvery;
            arm(c, kTimerStat, 0, c.statNext, c.statGen);
        }
    } else {
        error(c, "unknown command");
    }
}

// Either opens a bus or changes the configuration of one named in front of B or C. A configuring
// client does not join the bus, so it does not count as a user in the check for an idle bus below.
void Server::commandNoBus(Client &c, const Words_t &w) {
    if (w[0] == "open" && w.size() == 2) {
        Bus *b = findBus(w[1]);
        if (b == nullptr) {
            error(c, "could not open bus");
            Log("client %s: no bus \"%.*s\"", c.peer.c_str(), int(w[1].size()),
                w[1].data());
            // The message is sent before the connection is given up; refused keeps any commands
            // behind it in the input from being carried out.
            flush(c);
            c.closing = c.refused = true;
            return;
        }
        c.bus = b;
        c.state = State::kBcm;
        b->clients.push_back(&c);
        reply(c, "< ok >");
        Log("client %s opened %s", c.peer.c_str(), b->name.c_str());
        return;
    }
    Bus *b = w.size() >= 2 ? findBus(w[0]) : nullptr;
    if (b == nullptr || (w[1] != "B" && w[1] != "C")) {
        error(c, "unknown command");
        return;
    }
    uint64_t v[8]{};
    // Eight numbers for the bit timing, three for the control mode, in both cases after the bus
    // name and the letter. Missing and surplus words are turned down alike.
    const size_t want = w[1] == "B" ? 8 : 3;
    bool numbers = w.size() == want + 2;
    for (size_t i = 0; numbers && i < want; ++i)
        numbers = socketcand::Number(w[i + 2], 10, UINT32_MAX, &v[i]);
    if (!numbers) {
        error(c, w[1] == "B" ? "bit timing takes 8 numbers"
                             : "control mode takes 3 numbers");
        return;
    }
    if (o_.config == ConfigPolicy::kNever) {
        error(c, "configuration is not allowed");
        return;
    }
    if (o_.config == ConfigPolicy::kIdle && !b->clients.empty()) {
        error(c, "bus is in use");
        return;
    }
    if (!b->up) {
        error(c, "bus is down");
        return;
    }
    BusConfig next;
    {
        std::lock_guard lk(b->mu);
        next = b->config;
        // Builds on the latest request still waiting, not only on what is in force. If one client
        // has just set the timing and another sets listen-only, the second request contains both.
        for (const ConfigRequest &r : b->requests) next = r.config;
    }
    if (w[1] == "B") {
        socketcand::Timing t;
        const char *why = "";
        if (!socketcand::MapTiming(v, &t, &why)) {
            error(c, why);
            return;
        }
        next.setSpeed = t.byCode;
        next.speed = t.code;
        next.setBtr = !t.byCode;
        next.btr = t.btr;
        // A rate given by its code has no registers to carry the sampling bit, so the setting is
        // dropped with them.
        if (t.byCode) next.threeSamples = false;
    } else {
        if (v[0] > 1 || v[1] > 1 || v[2] > 1) {
            error(c, "control mode takes 0 or 1");
            return;
        }
        if (v[1] == 1) {
            error(c, "loopback is not supported");
            return;
        }
        // Checked against the configuration to be, so registers from an earlier B, or from the
        // command line, are good enough.
        if (v[2] == 1 && !next.setBtr) {
            error(c,
                  "three samples need bit timing registers (B with segments)");
            return;
        }
        next.listenOnly = v[0] == 1;
        next.threeSamples = v[2] == 1;
    }
    {
        std::lock_guard lk(b->mu);
        b->requests.push_back({c.id, next});
    }
    b->cv.notify_all();
    // Stops the client's parsing until onWake brings the result, so its next command meets the new
    // configuration and the answers keep their order.
    c.awaitingConfig = true;
    Log("client %s configures %s", c.peer.c_str(), b->name.c_str());
}

void Server::sendFrame(Client &c, const Words_t &w, size_t at) {
    CanMessage m;
    const char *why = "";
    if (!socketcand::ParseFrame(w, at, &m, &why)) {
        error(c, why);
        return;
    }
    Bus &b = *c.bus;
    // Uses the loop's own view of the bus, so a frame for a bus known to be down is refused with
    // an error instead of waiting for it to come back.
    if (!b.up) {
        error(c, "bus is down");
        return;
    }
    if (b.listenOnly) {
        error(c, "bus is listen-only");
        return;
    }
    {
        std::lock_guard lk(b.mu);
        b.tx.push_back({m, c.id});
    }
    b.cv.notify_all();
    // Taken back in onWake when the frame returns in Sent, whether it was written or not.
    ++c.txPending;
}

void Server::commandBcm(Client &c, const Words_t &w) {
    const std::string_view cmd = w[0];
    uint64_t secs = 0, usecs = 0;
    // Seconds and microseconds into nanoseconds: "1 500000" gives 1,500,000,000. The microseconds
    // may go above a million, and with the limits used here the sum stays far below what 64 bits
    // hold.
    const auto interval = [&](int64_t *ns) {
        if (w.size() < 3 || !socketcand::Number(w[1], 10, 86400, &secs) ||
            !socketcand::Number(w[2], 10, 999999999, &usecs))
            return false;
        *ns = int64_t(secs) * 1000000000 + int64_t(usecs) * 1000;
        return true;
    };
    CanMessage idOnly{};
    int64_t every = 0;
    if (cmd == "add") {
        CanMessage m;
        const char *why = "";
        if (!interval(&every)) {
            error(c, "add takes seconds and microseconds");
        } else if (every == 0) {
            error(c, "the interval must not be zero");
        } else if (!socketcand::ParseFrame(w, 3, &m, &why)) {
            // At the limit an existing job may still be replaced, since that does not add one.
            error(c, why);
        } else if (c.jobs.size() >= kMaxJobs && !c.jobs.count(IdKey(m))) {
            error(c, "too many jobs");
        } else {
            Job &j = c.jobs[IdKey(m)];
            j.m = m;
            j.every = every;
            // The first frame leaves after one full interval, not at once.
            j.next = Mono() + every;
            j.gen = ++c.genCounter;
            arm(c, kTimerJob, IdKey(m), j.next, j.gen);
        }
    } else if (cmd == "update") {
        CanMessage m;
        const char *why = "";
        if (!socketcand::ParseFrame(w, 1, &m, &why)) {
            error(c, why);
        } else if (auto it = c.jobs.find(IdKey(m)); it == c.jobs.end()) {
            error(c, "no such job");
        } else {
            // Only the frame is exchanged. Deadline and generation stay, so the rhythm goes on
            // without a break.
            it->second.m = m;
        }
    } else if (cmd == "delete") {
        if (w.size() != 2 || !socketcand::ParseId(w[1], &idOnly))
            error(c, "delete takes an id");
        else if (c.jobs.erase(IdKey(idOnly)) == 0)
            error(c, "no such job");
    } else if (cmd == "unsubscribe") {
        if (w.size() != 2 || !socketcand::ParseId(w[1], &idOnly))
            error(c, "unsubscribe takes an id");
        else if (c.subs.erase(IdKey(idOnly)) == 0)
            error(c, "no such subscription");
    } else if (cmd == "subscribe" || cmd == "filter" || cmd == "muxfilter") {
        Sub s;
        if (!interval(&s.throttle) || w.size() < 4 ||
            !socketcand::ParseId(w[3], &idOnly)) {
            error(c,
                  std::string(cmd) + " takes seconds, microseconds and an id");
            return;
        }
        uint64_t n = 0, byte = 0;
        if (cmd == "subscribe") {
            if (w.size() != 4) {
                error(c, "subscribe takes seconds, microseconds and an id");
                return;
            }
        } else if (cmd == "filter") {
            s.kind = Sub::kContent;
            // The length has to agree with the number of words exactly: a length of 2 needs 7
            // words, the two masks being the last. Masks for bytes not given stay 0, and those
            // bytes are not compared.
            if (w.size() < 5 || !socketcand::Number(w[4], 10, 8, &n) ||
                w.size() != 5 + n) {
                error(c, "filter takes a length 0-8 and as many mask bytes");
                return;
            }
            for (size_t i = 0; i < n; ++i) {
                if (w[5 + i].size() > 2 ||
                    !socketcand::Number(w[5 + i], 16, 0xFF, &byte)) {
                    error(c, "bad mask byte");
                    return;
                }
                s.mask[i] = uint8_t(byte);
            }
            s.last.resize(1);
            s.seen.resize(1);
        } else {
            s.kind = Sub::kMux;
            // At least two, because the first frame is only the mask that tells the others apart.
            if (w.size() < 5 || !socketcand::Number(w[4], 10, 32, &n) ||
                n < 2 || w.size() != 5 + n * 8) {
                error(c, "muxfilter takes 2-32 frames of 8 bytes each");
                return;
            }
            s.mux.resize(n);
            for (size_t i = 0; i < n * 8; ++i) {
                if (w[5 + i].size() > 2 ||
                    !socketcand::Number(w[5 + i], 16, 0xFF, &byte)) {
                    error(c, "bad mask byte");
                    return;
                }
                // The words run on from frame to frame: word 5 + 8 is byte 0 of the second frame.
                s.mux[i / 8][i % 8] = uint8_t(byte);
            }
            s.last.resize(n);
            s.seen.resize(n);
        }
        if (c.subs.size() >= kMaxSubs && !c.subs.count(IdKey(idOnly))) {
            error(c, "too many subscriptions");
            return;
        }
        s.gen = ++c.genCounter;
        // The whole subscription is replaced, with its memory of earlier frames and its throttle,
        // so the next frame passes as a first one.
        c.subs[IdKey(idOnly)] = std::move(s);
    } else {
        error(c, "unknown command");
    }
}

void Server::leaveBus(Client &c) {
    if (c.bus == nullptr) return;
    auto &v = c.bus->clients;
    v.erase(std::remove(v.begin(), v.end(), &c), v.end());
    c.bus = nullptr;
}

// The one place where a client ends. Everything that points to it, the bus's list and touched_, is
// cleaned before the erase frees it. Its jobs and subscriptions go with it; timers and frames
// still under way find no client under the id later.
void Server::closeClient(uint64_t id, const char *why) {
    Client *c = find(id);
    if (c == nullptr) return;
    if (c->dropped != 0)
        Log("client %s: %llu frames dropped in all (slow reader)",
            c->peer.c_str(), static_cast<unsigned long long>(c->dropped));
    Log("client %s left (%s)", c->peer.c_str(), why);
    leaveBus(*c);
    epoll_ctl(epoll_, EPOLL_CTL_DEL, c->fd, nullptr);
    close(c->fd);
    c->fd = -1;
    touched_.erase(std::remove(touched_.begin(), touched_.end(), c),
                   touched_.end());
    clients_.erase(id);
    minGap_ = int64_t(clients_.size()) * kSendGapNs;
}

void Server::noteDrops(Client &c, uint64_t n) {
    // The total goes on counting, but a log line appears once a second at most and gives the
    // number since the last line, so a slow reader does not flood the log.
    c.dropped += n;
    const int64_t now = Mono();
    if (now - c.lastDropLog >= kDropLogNs) {
        Log("client %s on %s: %llu frames dropped (slow reader), %llu in all",
            c.peer.c_str(), c.bus != nullptr ? c.bus->name.c_str() : "",
            static_cast<unsigned long long>(c.dropped - c.droppedLogged),
            static_cast<unsigned long long>(c.dropped));
        c.droppedLogged = c.dropped;
        c.lastDropLog = now;
    }
}

// The time of a received frame: the host's, or with adapter time stamps
// the adapter's millisecond clock set against the host's.
int64_t FrameTime(Bus &b, const CanMessage &m, int64_t host) {
    // Frames without a stamp keep the host's time even when stamps are switched on.
    if (!b.adapterTime || (m.Flags & FLAG_TIMESTAMP) == 0) return host;
    constexpr int64_t kWrap = 60000 * kMs;
    const int64_t stamp = int64_t(m.Timestamp) * kMs;
    int64_t t = b.tsOffset + stamp;
    // The adapter's clock wraps every minute: the frame is the latest
    // moment of its stamp that is not after the host's reception.
    while (t + kWrap <= host) t += kWrap;
    // The anchor is renewed when there is none, when the result would lie in the future, or when
    // it is more than 100 ms behind. Example: an anchor at host 100,000 ms with stamp 59,990 gives
    // an offset of 40,010. Stamp 5 at host 100,016 gives 40,015, and one wrap later 100,015, one
    // millisecond before the reception.
    if (b.tsLastNs < 0 || t > host || host - t > 100 * kMs) {
        b.tsOffset = host - stamp;  // a new anchor
        t = host;
    }
    b.tsLastNs = t;
    return t;
}

void Server::onBusRx(Bus &b) {
    // Before the reading, not after it: a signal that comes in during the read then stays pending
    // and leads to another call.
    Drain(b.rxEvent);
    // Kept until the return, so the worker cannot close the handle while it is being read from.
    std::unique_lock lk(b.handleMu, std::try_to_lock);
    if (!lk.owns_lock() || b.handle == 0) return;
    CanMessage msgs[kReadBatch];
    uint64_t times[kReadBatch];
    int64_t walls[kReadBatch];
    // At most 64 batches of 512, or 32,768 frames, in one go.
    for (int round = 0; round < 64; ++round) {
        uint32_t n = 0;
        const int32_t r =
            TAVRO_ReadTimed(b.handle, msgs, times, kReadBatch, &n);
        if (n == 0 && r != ERR_OK) break;
        for (uint32_t i = 0; i < n; ++i) {
            walls[i] =
                FrameTime(b, msgs[i], int64_t(tools::ReceptionTime(times[i])));
            ++b.rxFrames;
            b.rxBytes += msgs[i].Size;
        }
        // 0 is no client's id, as they start at 1, so frames from the adapter go to everyone on
        // the bus.
        deliver(b, msgs, walls, n, 0);
        // A batch that is not full means the library had no more to give.
        if (n < kReadBatch) return;
    }
    // Not empty yet: the loop comes back after the others had their turn.
    Signal(b.rxEvent);
}

void Server::deliver(Bus &b, const CanMessage *msgs, const int64_t *walls,
                     size_t n, uint64_t from) {
    if (n == 0 || b.clients.empty()) return;
    bool anyRaw = false;
    // The text for raw clients is made only if there is one, and then once for all of them.
    for (Client *c : b.clients) anyRaw |= c->state == State::kRaw;
    if (anyRaw) {
        rawText_.clear();
        rawEnds_.clear();
        for (size_t i = 0; i < n; ++i) {
            // Remote frames have no RAW form.
            if ((msgs[i].Flags & FLAG_REMOTE) == 0)
                AppendFrame(&rawText_, msgs[i], uint64_t(walls[i]), true);
            // Recorded for skipped frames as well, so the list keeps one entry per frame and its
            // index is the frame's number.
            rawEnds_.push_back(rawText_.size());
        }
    }
    for (Client *c : b.clients) {
        if (c->id == from || c->outDead) continue;
        if (c->state == State::kRaw) {
            // The limit is compared first, because answers may have taken the output beyond it and
            // the subtraction would wrap around.
            const size_t room =
                c->queued() < o_.queueBytes ? o_.queueBytes - c->queued() : 0;
            if (room >= rawText_.size()) {
                if (c->queued() == 0) touched_.push_back(c);
                c->out += rawText_;
            } else {
                // As many whole frames as fit; the rest are dropped.
                const size_t fit = size_t(
                    std::upper_bound(rawEnds_.begin(), rawEnds_.end(), room) -
                    rawEnds_.begin());
                if (fit != 0) {
                    if (c->queued() == 0) touched_.push_back(c);
                    c->out.append(rawText_, 0, rawEnds_[fit - 1]);
                }
                noteDrops(*c, n - fit);
            }
        } else if (!c->subs.empty()) {
            for (size_t i = 0; i < n; ++i) {
                auto it = c->subs.find(IdKey(msgs[i]));
                if (it != c->subs.end())
                    deliverBcm(*c, it->second, msgs[i], walls[i]);
            }
        }
    }
}

void Server::bcmOut(Client &c, const CanMessage &m, int64_t wall) {
    if (c.outDead) return;
    // Refused once the limit is reached, not when it would be passed, so the output can exceed it
    // by one frame.
    if (c.queued() >= o_.queueBytes) {
        noteDrops(c, 1);
        return;
    }
    if (c.queued() == 0) touched_.push_back(&c);
    AppendFrame(&c.out, m, uint64_t(wall), false);
}

void Server::deliverBcm(Client &c, Sub &s, const CanMessage &m, int64_t wall) {
    // The content filters: a frame passes when the bytes under its mask, or
    // its length, differ from the last frame of that filter.
    const auto changed = [&](size_t slot, const uint8_t *mask) {
        const bool first = !s.seen[slot];
        const CanMessage &prev = s.last[slot];
        bool diff = first || prev.Size != m.Size;
        for (int i = 0; i < 8 && !diff; ++i)
            diff = ((prev.Data[i] ^ m.Data[i]) & mask[i]) != 0;
        s.seen[slot] = true;
        s.last[slot] = m;
        return diff;
    };
    if (s.kind == Sub::kContent) {
        if (!changed(0, s.mask)) return;
    } else if (s.kind == Sub::kMux) {
        const auto &muxMask = s.mux[0];
        size_t slot = 0;
        // Finds the first frame whose bits under the mux mask agree. The same frame then serves as
        // the content mask of its slot. With mask FF 00 and frame 01 FF, the data 01 55 passes, a
        // second 01 55 does not, and 01 56 does.
        for (size_t j = 1; j < s.mux.size() && slot == 0; ++j) {
            bool match = true;
            for (int i = 0; i < 8 && match; ++i)
                match = ((m.Data[i] ^ s.mux[j][i]) & muxMask[i]) == 0;
            if (match) slot = j;
        }
        // Slot 0 stands for "none matched", which works because the search starts at 1.
        if (slot == 0 || !changed(slot, s.mux[slot].data())) return;
    }
    const int64_t now = Mono();
    if (s.throttle == 0 || now >= s.lastSent + s.throttle) {
        // Sending at once also drops a waiting older frame, which would otherwise follow the newer
        // one.
        s.lastSent = now;
        s.pending = false;
        bcmOut(c, m, wall);
        return;
    }
    // Throttled: the latest frame waits for the end of the interval.
    s.pending = true;
    s.pendingMsg = m;
    s.pendingWall = wall;
    // One timer serves the whole interval. With a throttle of 100 ms and a frame sent at 0, frames
    // at 30 and 60 share the timer at 100, which sends the one from 60.
    if (!s.timerSet) {
        s.timerSet = true;
        arm(c, kTimerSub, IdKey(m), s.lastSent + s.throttle, s.gen);
    }
}

// Whether a timer still stands for something: replaced jobs and
// subscriptions, and ended clients, leave theirs behind.
bool Server::live(const Timer &t) {
    Client *c = find(t.client);
    if (c == nullptr) return false;
    switch (t.kind) {
    case kTimerHold: return t.gen == c->holdGen;
    case kTimerStat: return t.gen == c->statGen;
    case kTimerJob: {
        auto it = c->jobs.find(t.key);
        return it != c->jobs.end() && it->second.gen == t.gen;
    }
    case kTimerSub: {
        auto it = c->subs.find(t.key);
        return it != c->subs.end() && it->second.gen == t.gen;
    }
    }
    return false;
}

// A client that adds and deletes jobs in a loop leaves stale timers faster
// than they fall due: past the limit they are dropped.
void Server::compactTimers() {
    std::vector<Timer> keep;
    while (!timers_.empty()) {
        if (live(timers_.top())) keep.push_back(timers_.top());
        timers_.pop();
    }
    for (const Timer &t : keep) timers_.push(t);
    // At least double what is left, so the next clean-up comes only after many more timers: 40,000
    // live ones give a limit of 80,000. Without that, a server with many live timers would clean
    // up at every new one.
    timerLimit_ = std::max<size_t>(65536, timers_.size() * 2);
}

// Carries out what is due at now. Repeating timers get their next deadline after now, so the loop
// ends however short an interval is. The entry is copied and removed first, since arm may add to
// the queue or rebuild it.
void Server::runTimers(int64_t now) {
    while (!timers_.empty() && timers_.top().at <= now) {
        const Timer t = timers_.top();
        timers_.pop();
        Client *c = find(t.client);
        if (c == nullptr) continue;
        switch (t.kind) {
        case kTimerHold:
            if (t.gen == c->holdGen) {
                c->holdArmed = false;
                // The frames held back are sent by the flushTouched that follows in run.
                touched_.push_back(c);
            }
            break;
        case kTimerStat:
            if (t.gen == c->statGen && c->statEvery != 0 && c->bus) {
                const Bus &b = *c->bus;
                char text[160];
                std::snprintf(text, sizeof text,
                              " < stat %llu %llu %llu %llu %llu >",
                              static_cast<unsigned long long>(b.rxBytes),
                              static_cast<unsigned long long>(b.rxFrames),
                              static_cast<unsigned long long>(b.txBytes),
                              static_cast<unsigned long long>(b.txFrames),
                              static_cast<unsigned long long>(c->dropped));
                queue(*c, text);
                c->statNext += c->statEvery;
                // Reports missed by a late loop are left out, not caught up in a burst.
                if (c->statNext <= now) c->statNext = now + c->statEvery;
                arm(*c, kTimerStat, 0, c->statNext, c->statGen);
            }
            break;
        case kTimerJob: {
            auto it = c->jobs.find(t.key);
            if (it == c->jobs.end() || it->second.gen != t.gen) break;
            Job &j = it->second;
            Bus &b = *c->bus;
            // With the bus down or the client's quota used up this turn is skipped, while the job
            // keeps its rhythm and goes on when things are better.
            if (b.up && !b.listenOnly && c->txPending < kTxQuota) {
                {
                    std::lock_guard lk(b.mu);
                    b.tx.push_back({j.m, c->id});
                }
                b.cv.notify_all();
                ++c->txPending;
            }
            // Counted from the deadline and not from now, so small delays do not add up. A job of
            // 10 ms due at 100 and served at 103 is due again at 110; served only at 135, it
            // starts over at 145.
            j.next += j.every;
            if (j.next <= now) j.next = now + j.every;  // fell behind
            arm(*c, kTimerJob, t.key, j.next, j.gen);
            break;
        }
        case kTimerSub: {
            auto it = c->subs.find(t.key);
            if (it == c->subs.end() || it->second.gen != t.gen) break;
            Sub &s = it->second;
            // Cleared even if nothing waits, so the next throttled frame arms a new timer.
            s.timerSet = false;
            if (s.pending) {
                s.pending = false;
                s.lastSent = now;
                bcmOut(*c, s.pendingMsg, s.pendingWall);
            }
            break;
        }
        }
    }
}

// Takes over the results of the workers: changes of state first, then the frames sent. It looks at
// every bus, since wake_ is shared and does not tell who signalled.
void Server::onWake() {
    Drain(wake_);
    for (auto &bp : buses_) {
        Bus &b = *bp;
        std::vector<Sent> sent;
        std::vector<BusEvent> events;
        {
            std::lock_guard lk(b.mu);
            // Swapped out under the lock and handled after it, so a worker does not wait while the
            // loop logs and writes to clients.
            sent.swap(b.sent);
            events.swap(b.events);
        }
        for (const BusEvent &e : events) {
            switch (e.kind) {
            case BusEvent::kUp:
                if (!b.up) Log("%s: up (%s)", b.name.c_str(), b.device.c_str());
                b.up = true;
                b.tried = true;
                {
                    std::lock_guard lk(b.mu);
                    b.listenOnly = b.config.listenOnly;
                    b.adapterTime = b.config.adapterTime;
                }
                b.tsLastNs = -1;
                break;
            case BusEvent::kDown:
                Log("%s: down: %s", b.name.c_str(), e.text.c_str());
                // Clients are told at the change from up to down only. The repeated failures of
                // later opens come here too, but go no further than the log.
                if (b.up)
                    for (Client *c : b.clients)
                        queue(*c, " < error bus " + b.name + " is down >");
                b.up = false;
                b.tried = true;
                break;
            case BusEvent::kConfigured: {
                {
                    std::lock_guard lk(b.mu);
                    b.listenOnly = b.config.listenOnly;
                }
                Client *c = find(e.client);
                if (e.text.empty())
                    Log("%s: configured", b.name.c_str());
                else
                    Log("%s: configuration failed: %s", b.name.c_str(),
                        e.text.c_str());
                // The client may have left while the worker was busy; the new configuration stands
                // all the same.
                if (c == nullptr) break;
                c->awaitingConfig = false;
                if (e.text.empty())
                    reply(*c, "< ok >");
                else
                    error(*c, "could not configure bus: " + e.text);
                // Besides the answer it is the input that matters here: flush sees awaitingConfig
                // cleared and goes on with the commands that waited.
                touched_.push_back(c);
                break;
            }
            }
        }
        if (sent.empty()) continue;
        std::vector<CanMessage> ok;
        std::vector<int64_t> walls;
        for (const Sent &s : sent) {
            if (Client *c = find(s.client)) {
                // Below the quota the client may read on, which flush finds out. This is done for
                // failed frames as well.
                if (--c->txPending < kTxQuota) touched_.push_back(c);
            }
            if (!s.ok) continue;
            ++b.txFrames;
            b.txBytes += s.m.Size;
            ok.push_back(s.m);
            walls.push_back(s.wallNs);
        }
        // Each to the bus's other clients, as other nodes would see it.
        size_t i = 0;
        std::vector<uint64_t> from;
        for (const Sent &s : sent)
            if (s.ok) from.push_back(s.client);
        // Groups neighbouring frames of the same sender, as deliver leaves out one client per
        // call. Senders 3, 3, 5 make two calls: the first two frames to all but client 3, the last
        // to all but client 5.
        while (i < ok.size()) {
            size_t j = i + 1;
            while (j < ok.size() && from[j] == from[i]) ++j;
            deliver(b, ok.data() + i, walls.data() + i, j - i, from[i]);
            i = j;
        }
    }
}

// ---- command line ----

bool HexExact(const std::string &text, size_t digits, unsigned long *out) {
    return text.size() == digits &&
           tools::ParseNumber(text.c_str(), 16, 0xFFFFFFFFul, out);
}

// Names are words in a protocol that separates words by blanks and elements by angle brackets, so
// a name with one of these could not be used by a client.
bool ValidBusName(const std::string &name) {
    if (name.empty() || name.size() > kMaxBusName) return false;
    for (char c : name)
        if (c <= ' ' || c > '~' || c == '<' || c == '>') return false;
    return true;
}

// "[NAME=]DEVICE[,OPTION]..." onto the defaults; *why on failure.
bool ParseBus(const std::string &arg, const BusConfig &defaults, BusConfig *b,
              std::string *why) {
    *b = defaults;
    std::string head = arg, opts;
    // Options are split off first, so the equals sign looked for afterwards is the one of the name
    // and not one of s= or b=.
    if (const size_t comma = arg.find(','); comma != std::string::npos) {
        head = arg.substr(0, comma);
        opts = arg.substr(comma + 1);
    }
    if (const size_t eq = head.find('='); eq != std::string::npos) {
        b->name = head.substr(0, eq);
        b->device = head.substr(eq + 1);
    } else {
        b->device = head;
        b->name = tools::ShortName(head.c_str());
    }
    if (b->device.empty()) {
        *why = "no device in \"" + arg + "\"";
        return false;
    }
    if (!ValidBusName(b->name)) {
        *why = "bad bus name \"" + b->name +
               "\" (1-64 printable characters, no blanks or angle brackets; "
               "give one with NAME=)";
        return false;
    }
    // Takes one option per turn off the front: "s=6,l" gives "s=6" and leaves "l". Options are
    // added to the defaults; the flags l and Z can be switched on for a bus but not off.
    while (!opts.empty()) {
        const size_t comma = opts.find(',');
        const std::string o = opts.substr(0, comma);
        opts = comma == std::string::npos ? "" : opts.substr(comma + 1);
        unsigned long v = 0;
        if (o == "l") {
            b->listenOnly = true;
        } else if (o == "Z") {
            b->adapterTime = true;
        } else if (o.rfind("s=", 0) == 0 &&
                   tools::ParseNumber(o.c_str() + 2, 10, 8, &v)) {
            b->setSpeed = true;
            b->speed = unsigned(v);
        } else if (o.rfind("b=", 0) == 0 && HexExact(o.substr(2), 4, &v)) {
            b->setBtr = true;
            b->btr = BitTiming{uint8_t(v >> 8), uint8_t(v)};
        } else {
            *why = "bad bus option \"" + o + "\" (s=CODE, b=BTR0BTR1, l, Z)";
            return false;
        }
    }
    return true;
}

int Usage(const char *problem = nullptr) {
    return tools::UsageError(kProgram, kUsage, problem);
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    // Above every character code, so the long option cannot be mistaken for a short one.
    enum { kConfig = 256 };
    const option longOptions[] = {
        {"config", required_argument, nullptr, kConfig},
        {"trace", no_argument, nullptr, 'v'},
        TOOLS_LAST_OPTIONS};
    opterr = 0;
    unsigned long v = 0;
    for (int c; (c = getopt_long(argc, argv, ":l:p:A:m:q:B:s:b:LZvh",
                                 longOptions, nullptr)) != -1;) {
        switch (c) {
        case 'l': o.listen = optarg; break;
        case 'p':
            if (!tools::ParseNumber(optarg, 10, 65535, &o.port))
                return Usage("-p takes a port, 0-65535");
            break;
        case 'A': {
            Net n;
            if (!ParseNet(optarg, &n))
                return Usage("-A takes an IPv4 or IPv6 network, ADDR[/BITS]");
            o.allow.push_back(n);
            break;
        }
        case 'm':
            if (!tools::ParseNumber(optarg, 10, 1024, &o.maxClients) ||
                o.maxClients == 0)
                return Usage("-m takes a count of 1-1024");
            break;
        case 'q':
            if (!tools::ParseNumber(optarg, 10, 64ul << 20, &o.queueBytes) ||
                o.queueBytes < 4096)
                return Usage("-q takes bytes, 4096-67108864");
            break;
        case 'B': o.beacon = optarg; break;
        case 's':
            if (!tools::ParseNumber(optarg, 10, 8, &v))
                return Usage("-s takes a bit rate code 0-8");
            o.defaults.setSpeed = true;
            o.defaults.speed = unsigned(v);
            break;
        case 'b':
            if (!HexExact(optarg, 4, &v))
                return Usage("-b takes BTR0 and BTR1 as four hex digits");
            o.defaults.setBtr = true;
            o.defaults.btr = BitTiming{uint8_t(v >> 8), uint8_t(v)};
            break;
        case 'L': o.defaults.listenOnly = true; break;
        case 'Z': o.defaults.adapterTime = true; break;
        case 'v': o.verbose = true; break;
        case kConfig:
            if (std::strcmp(optarg, "idle") == 0)
                o.config = ConfigPolicy::kIdle;
            else if (std::strcmp(optarg, "always") == 0)
                o.config = ConfigPolicy::kAlways;
            else if (std::strcmp(optarg, "never") == 0)
                o.config = ConfigPolicy::kNever;
            else
                return Usage("--config takes idle, always or never");
            break;
        case 'h': std::fputs(kUsage, stdout); return 0;
        case tools::kVersionOption: return tools::PrintVersion(kProgram);
        default: return Usage(tools::OptionProblem(c, argv).c_str());
        }
    }
    if (optind == argc) return Usage("no DEVICE given");
    std::vector<std::unique_ptr<Bus>> buses;
    for (int i = optind; i < argc; ++i) {
        auto b = std::make_unique<Bus>();
        std::string why;
        // The defaults have to be complete here, which they are because all options have been read
        // before the first bus is parsed.
        if (!ParseBus(argv[i], o.defaults, &b->config, &why))
            return Usage(why.c_str());
        // The name is how clients choose a bus, and findBus would only ever return the first of
        // two alike.
        for (auto &other : buses)
            if (other->config.name == b->config.name)
                return Usage(
                    ("bus name given twice: " + b->config.name).c_str());
        // The position in the vector, which the bus's epoll tag carries and run uses to find it
        // again.
        b->index = buses.size();
        b->name = b->config.name;
        b->device = b->config.device;
        buses.push_back(std::move(b));
    }

    tools::StopSignals stop;
    if (o.verbose) tools::EnableTrace();
    Server server(std::move(o), std::move(buses));
    return server.run(stop);
}
