/*
 * Plays a CAN adapter for a host on a pseudo-terminal, on loopback TCP, or on both. One thread
 * polls the descriptors, cuts the host's bytes into lines at carriage returns, records each line,
 * works out a reply and queues it on the connection, from where flush sends it. Public calls run
 * on other threads: they change the shared state under m_ and, where the loop must act soon, wake
 * it through an eventfd. The wait calls sleep on cv_, which the loop notifies after the changes
 * they look for. Scripted settings let a caller delay, split, replace or withhold replies, or end
 * connections.
 */
#include "sim_adapter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace sim {
namespace {

// queue drops a piece that would take the waiting output past this size. The two limits below are
// lower, so numbered frames and bulk output pause well before it.
constexpr size_t kOutCap = 8u
                           << 20;  // per connection, bytes waiting for the host
constexpr size_t kNumberedWindow =
    256u << 10;  // numbered frames wait while more is queued
// The loop's longest sleep, even when nothing is due.
constexpr int kMaxPollMs = 200;
// How long dropConnections and resetConnections wait for the loop to carry out the request.
constexpr auto kDropWait = std::chrono::seconds(2);
constexpr size_t kBulkLow = 512u << 10;  // bulk output is topped up below this

// Reads errno, so it has to follow the failed call before anything else can change it.
[[noreturn]] void fail(const std::string &what) {
    throw std::runtime_error("SimAdapter: " + what + ": " +
                             std::strerror(errno));
}

// Non-blocking matters because the loop reads and writes with m_ held: a blocking call there would
// stall every caller waiting for the lock.
void setFlags(int fd) {
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) < 0 ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) < 0)
        fail("fcntl");
}

// Raw mode turns off echo, line editing and the translation of carriage returns, which would
// otherwise alter the protocol's bytes on their way through the terminal.
void makeRaw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) < 0) fail("tcgetattr");
    cfmakeraw(&t);
    if (tcsetattr(fd, TCSANOW, &t) < 0) fail("tcsetattr");
}

// The length test comes first and keeps the iterators in range. With n = 0 the result is true as
// long as pos is not past the end.
bool hexAt(const std::string &s, size_t pos, size_t n) {
    if (s.size() < pos + n) return false;
    return std::all_of(
        s.begin() + long(pos), s.begin() + long(pos + n), [](char c) {
            // isxdigit is undefined for negative values, which a plain char may hold.
            return std::isxdigit(static_cast<unsigned char>(c)) != 0;
        });
}

bool exactHex(const std::string &s, size_t n) {
    return s.size() == n && hexAt(s, 0, n);
}

// "t<iii><l><data>", "T<iiiiiiii><l><data>", "r<iii><l>", "R<iiiiiiii><l>".
bool validFrame(const std::string &l) {
    // Looks only for the extended and remote letters, so the caller must have checked that the
    // line starts with one of the four.
    const bool ext = l[0] == 'T' || l[0] == 'R',
               rtr = l[0] == 'r' || l[0] == 'R';
    const size_t idLen = ext ? 8 : 3;
    // Also makes sure that the length digit read below exists. For "t1232AABB" idLen is 3, the
    // length digit is l[4] = '2', and 2 + 3 + 4 = 9 characters must be there in all.
    if (l.size() < 2 + idLen || !hexAt(l, 1, idLen)) return false;
    // Hex digits alone can exceed the Id range: "7FF" passes for a standard frame, "800" does not.
    if (std::strtoul(l.substr(1, idLen).c_str(), nullptr, 16) >
        (ext ? 0x1FFFFFFFul : 0x7FFul))
        return false;
    const char d = l[1 + idLen];
    if (d < '0' || d > '8') return false;
    // A remote frame names a length but carries no data, so "r1238" is complete with five
    // characters.
    const size_t data = rtr ? 0 : 2 * size_t(d - '0');
    return l.size() == 2 + idLen + data && hexAt(l, 2 + idLen, data);
}

}  // namespace

SimAdapter::SimAdapter() : SimAdapter(Options{}) {}

SimAdapter::SimAdapter(const Options &o)
    : bus_(o.bus), serial_(o.serial), version_(o.version) {
    // The destructor does not run for a constructor that throws, so what setup had opened by then
    // is released here.
    try {
        setup(o);
    } catch (...) {
        closeAll();
        throw;
    }
    // Started last, so that the loop finds the descriptors and the pty connection in place; setup
    // can therefore work without the lock.
    thread_ = std::thread([this] { run(); });
}

// The order counts: stop_ is set under the lock, the wake-up ends a poll in progress, and the
// descriptors are closed only after the join, because the loop uses them until it returns.
SimAdapter::~SimAdapter() {
    {
        std::lock_guard lk(m_);
        stop_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    closeAll();
}

// Each descriptor and path goes into its member as soon as it exists, so that closeAll can undo a
// setup that fails halfway.
void SimAdapter::setup(const Options &o) {
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) fail("eventfd");
    if (o.pty) {
        // O_NOCTTY keeps the terminal from becoming the process's controlling terminal.
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0) fail("posix_openpt");
        setFlags(master_);
        char name[128];
        if (grantpt(master_) < 0 || unlockpt(master_) < 0 ||
            ptsname_r(master_, name, sizeof name) != 0)
            fail("pty slave");
        slavePath_ = name;
        // Held open for the adapter's lifetime: without it the master would report a hang-up
        // whenever the host closes the device.
        slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave_ < 0) fail("open " + slavePath_);
        makeRaw(master_);
        makeRaw(slave_);
        // mkdtemp writes the chosen name into the array, so it cannot be a literal. A directory of
        // its own lets several adapters use the same link name at once.
        char tmpl[] = "/tmp/simadapter-XXXXXX";
        if (!mkdtemp(tmpl)) fail("mkdtemp");
        dir_ = tmpl;
        if (symlink(name, (dir_ + "/ttySIM0").c_str()) < 0) fail("symlink");
        ptyPath_ = dir_ + "/ttySIM0";
        // Id 0 marks the pty from here on; the code tests for it wherever a socket needs other
        // treatment.
        conns_.push_back(std::make_unique<Conn>(master_, 0));
    }
    if (o.tcp) {
        listen_ =
            socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listen_ < 0) fail("socket");
        int one = 1;
        setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(o.tcpPort);
        // With port 0 the kernel picks a free port, and getsockname writes the chosen one back
        // into a.
        socklen_t len = sizeof a;
        if (bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 ||
            listen(listen_, 16) < 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &len) < 0)
            fail("listen");
        port_ = ntohs(a.sin_port);
    }
}

// Takes no lock: it runs only when the thread was never started or has been joined. The pty
// connection shares its descriptor with master_, which the second loop closes, hence the id test.
// The link has to go before the directory, since rmdir takes only an empty one.
void SimAdapter::closeAll() {
    for (auto &c : conns_)
        if (c->id != 0) ::close(c->fd);
    conns_.clear();
    for (int *fd : {&master_, &slave_, &listen_, &wake_})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    if (!ptyPath_.empty()) ::unlink(ptyPath_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
}

std::string SimAdapter::tcpName() const {
    return port_ ? "127.0.0.1:" + std::to_string(port_) : "";
}

// Works with or without m_ held, as it touches only the eventfd. The loop's poll then returns at
// once, or its next one does.
void SimAdapter::wake() {
    uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) < 0) {
        // Counter full means a wake-up is already pending.
    }
}

// ---- the loop ---------------------------------------------------------------

void SimAdapter::run() {
    // The two vectors run in parallel: who[i] is the connection behind pfds[i], and null for the
    // eventfd and the listening socket.
    std::vector<pollfd> pfds;
    std::vector<Conn *> who;
    // Held for the whole turn except during poll, so other threads see or change the state only
    // while the loop sleeps.
    std::unique_lock lk(m_);
    while (!stop_) {
        // Requests from other threads are carried out here, on the loop's own thread. The pty
        // stays open in both cases.
        if (dropReq_ || resetReq_) {
            for (auto &c : conns_)
                if (c->id != 0) {
                    if (resetReq_) {
                        const linger now{1, 0};  // close with a reset
                        setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &now,
                                   sizeof now);
                    }
                    // A drop closes gracefully, a reset does not.
                    closeConn(*c, dropReq_);
                }
            dropReq_ = resetReq_ = false;
            cv_.notify_all();
        }
        // Pump comes before flush, so that what has just become due leaves in the same turn.
        pump(Clock::now());
        for (auto &c : conns_) flush(*c);
        // The only place where the loop removes connections; closeConn merely marks them. The
        // pointers collected below thus stay valid through the poll pass, even when acceptAll
        // grows conns_, since each Conn is a heap object of its own.
        std::erase_if(conns_, [](const auto &c) { return c->dead; });

        pfds.assign({{wake_, POLLIN, 0}});
        who.assign({nullptr});
        if (listen_ >= 0) {
            pfds.push_back({listen_, POLLIN, 0});
            who.push_back(nullptr);
        }
        const auto now = Clock::now();
        for (auto &c : conns_) {
            short ev = reading_ && c->readAt <= now ? POLLIN : 0;
            // Asked for only while output waits; a writable descriptor would otherwise end every
            // poll at once.
            if (!c->out.empty()) ev |= POLLOUT;
            pfds.push_back({c->fd, ev, 0});
            who.push_back(c.get());
        }
        // Computed before the unlock. A change made after it that calls wake leaves the eventfd
        // readable, so poll does not sleep through it.
        const int timeout = pollTimeout(Clock::now());
        lk.unlock();
        const int n = ::poll(pfds.data(), pfds.size(), timeout);
        lk.lock();
        // A timeout or an interrupted poll: the next turn's pump handles what is due.
        if (n <= 0) continue;
        for (size_t i = 0; i < pfds.size(); ++i) {
            const short rev = pfds[i].revents;
            if (!rev) continue;
            if (pfds[i].fd == wake_) {
                uint64_t v;
                // The first read resets the counter to zero; the next one fails with EAGAIN and
                // ends the loop.
                while (::read(wake_, &v, sizeof v) > 0) {}
            } else if (pfds[i].fd == listen_) {
                acceptAll();
            } else if (Conn &c = *who[i];
                       reading_ && (rev & (POLLIN | POLLHUP | POLLERR))) {
                // Hang-ups and errors come here too, so that bytes sent before the end are still
                // read.
                readFrom(c);
            } else if (c.id != 0 && (rev & (POLLHUP | POLLERR))) {
                // With reading off, a hang-up that is left alone would make every later poll
                // return at once.
                closeConn(c, false);
            }
        }
    }
}

void SimAdapter::acceptAll() {
    for (;;) {
        const int fd =
            accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;  // EAGAIN, or an aborted connection: the next poll tells
        // The host sees its connection made and then ended. It is not counted in accepted_.
        if (refuseConns_) {
            ::close(fd);
            continue;
        }
        int one = 1;
        // Without this, small pieces could be held back and joined in the kernel, which would blur
        // the timing of split replies.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        conns_.push_back(std::make_unique<Conn>(fd, ++accepted_));
        cv_.notify_all();
    }
}

void SimAdapter::readFrom(Conn &c) {
    char buf[4096];
    // A rate-limited host is read in slices of about 10 ms worth of bytes.
    size_t want = sizeof buf;
    if (c.id != 0 && readRate_ != 0) {
        if (c.readAt > Clock::now()) return;
        // At 11520 bytes per second a slice is 115 bytes and the next read is due about 10 ms
        // later. At 50 the division gives 0, raised to 1 byte, and the pause is 20 ms.
        want = std::clamp<size_t>(readRate_ / 100, 1, sizeof buf);
    }
    // recv works only on sockets, so the pty needs read.
    const ssize_t n =
        c.id == 0 ? ::read(c.fd, buf, want) : ::recv(c.fd, buf, want, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n > 0 && c.id != 0 && readRate_ != 0)
        c.readAt = Clock::now() +
                   std::chrono::duration_cast<Clock::duration>(
                       std::chrono::duration<double>(double(n) / readRate_));
    if (n <= 0) {
        // The pty never ends while the adapter holds its own slave open.
        if (c.id != 0) closeConn(c, false);
        return;
    }
    // The raw record takes in carriage returns and unfinished lines, which lines_ does not show.
    received_.append(buf, size_t(n));
    // onLine may close the connection; the rest of the buffer is then ignored. exchange empties rx
    // before the call, so the next line starts fresh.
    for (ssize_t i = 0; i < n && !c.dead; ++i) {
        if (buf[i] == '\r')
            onLine(c, std::exchange(c.rx, {}));
        else
            c.rx.push_back(buf[i]);
    }
}

void SimAdapter::onLine(Conn &c, std::string text) {
    const auto now = Clock::now();
    std::string reply = replyTo(text);
    // Only these replies mean that a command was accepted, so a refused or unanswered line leaves
    // the channel state as it was.
    if (reply == "\r" || reply == "z\r" || reply == "Z\r") follow(c, text);
    // Has to be read before text is moved into lines_ below.
    const uint8_t hangUp =
        hangUp_[text.empty() ? '\r' : static_cast<unsigned char>(text[0])];
    lines_.push_back({std::move(text), now, c.id});
    cv_.notify_all();
    // Hanging up takes the place of this line's reply. The value 1 closes gracefully, 2 with a
    // reset.
    if (hangUp != 0 && c.id != 0) {
        if (hangUp == 2) {
            const linger rst{1, 0};  // close with a reset
            setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &rst, sizeof rst);
        }
        closeConn(c, hangUp == 1);
        return;
    }
    if (reply.empty()) return;
    if (splitChunk_ != 0) {
        // With chunk 2 the reply "N123\r" leaves as "N1", "23" and "\r", the first after delay_
        // and each next one splitGap_ later.
        auto at = now + delay_;
        for (size_t pos = 0; pos < reply.size(); pos += splitChunk_) {
            c.later.emplace_back(at, reply.substr(pos, splitChunk_));
            at += splitGap_;
        }
    } else if (delay_.count() > 0) {
        c.later.emplace_back(now + delay_, std::move(reply));
    } else {
        queue(c, reply);
    }
}

// Only computes the answer and changes nothing; follow applies the effects. Silence wins over
// refusal, refusal over a scripted reply, and that over the built-in rules. An empty result means
// no answer, and an empty line is looked up as '\r'.
std::string SimAdapter::replyTo(const std::string &l) const {
    const unsigned char cmd =
        l.empty() ? '\r' : static_cast<unsigned char>(l[0]);
    if (silent_ || silentFor_[cmd]) return {};
    if (refuse_[cmd]) return "\a";
    if (auto it = replies_.find(char(cmd)); it != replies_.end())
        return it->second;
    const std::string ok = "\r", bel = "\a", a = l.empty() ? "" : l.substr(1);
    char buf[32];
    switch (cmd) {
    case 'C':
    case 'O':
    case 'L':
    case 'Y': return a.empty() ? ok : bel;
    case 'S':
        // all_of is true for an empty range, so an "S" without digits needs its own test.
        return !a.empty() && std::all_of(
                                 a.begin(), a.end(),
                                 [](char ch) { return ch >= '0' && ch <= '9'; })
                   ? ok
                   : bel;
    case 's': return exactHex(a, 4) ? ok : bel;
    case 'M':
    case 'm': return exactHex(a, 8) ? ok : bel;
    case 'Z':
    case 'D': return a == "0" || a == "1" ? ok : bel;
    case 'f':
        // Either the clearing form or 8 + 1 + 8 + 1 + 1 = 19 characters, such as
        // "00000123,000007FF,s".
        return a == "0,0" || (a.size() == 19 && hexAt(a, 0, 8) && a[8] == ',' &&
                              hexAt(a, 9, 8) && a[17] == ',' &&
                              (a[18] == 'e' || a[18] == 's'))
                   ? ok
                   : bel;
    case 'N':
        std::snprintf(buf, sizeof buf, "N%u\r", unsigned(serial_));
        return a.empty() ? buf : bel;
    case 'V':
        // Fixed width: 0x0102 gives "V0102", while the serial number above is decimal without
        // padding.
        std::snprintf(buf, sizeof buf, "V%04X\r", unsigned(version_));
        return a.empty() ? buf : bel;
    case 'F':
        std::snprintf(buf, sizeof buf, "F%02X\r", unsigned(status_));
        return a.empty() ? buf : bel;
    case 't':
    // The letter's case tells the host whether a standard or an extended frame was taken.
    case 'r': return validFrame(l) ? "z\r" : bel;
    case 'T':
    case 'R': return validFrame(l) ? "Z\r" : bel;
    default: return bel;
    }
}

// Keeps track of the host's channel state from its accepted commands, and
// puts its frames on the bus.
void SimAdapter::follow(Conn &c, const std::string &text) {
    switch (text.empty() ? '\r' : text[0]) {
    case 'O':
    case 'L':
    case 'Y': c.channelOpen = true; break;
    case 'C': c.channelOpen = false; break;
    case 'Z': c.timestamps = text == "Z1"; break;
    case 'f':
        // Offsets count the leading "f", which replyTo had cut off: the code is at 1 to 8, the
        // mask at 10 to 17, the kind letter at 19.
        if (text == "f0,0")
            c.filters.clear();
        else
            c.filters.push_back(
                {uint32_t(std::strtoul(text.substr(1, 8).c_str(), nullptr, 16)),
                 uint32_t(
                     std::strtoul(text.substr(10, 8).c_str(), nullptr, 16)),
                 text[19] == 'e'});
        break;
    case 't':
    case 'T':
    case 'r':
    case 'R':
        // A frame sent on a closed channel, or with bus_ off, is still acknowledged but goes
        // nowhere.
        if (bus_ && c.channelOpen) relay(&c, text);
        break;
    default: break;
    }
}

// A valid frame line to every open channel but the sender's, through each
// host's filters, with its timestamp where the host asked for them.
void SimAdapter::relay(const Conn *from, const std::string &l) {
    // Needs m_ held and a valid line without its carriage return. A null sender, as deliver
    // passes, leaves out no connection.
    const bool ext = l[0] == 'T' || l[0] == 'R';
    const uint32_t id =
        uint32_t(std::strtoul(l.substr(1, ext ? 8 : 3).c_str(), nullptr, 16));
    // Milliseconds that wrap each minute: 61234 ms gives 1234, written "04D2"; the highest is
    // "EA5F".
    char stamp[8];
    std::snprintf(
        stamp, sizeof stamp, "%04X",
        unsigned(std::chrono::duration_cast<std::chrono::milliseconds>(
                     Clock::now() - start_)
                     .count() %
                 60000));
    for (auto &c : conns_) {
        if (c.get() == from || c->dead || !c->channelOpen) continue;
        // No filters let everything pass; otherwise one match is enough. Code 120 with mask 7F0
        // (hex) lets standard Ids 120 to 12F through.
        const bool passes =
            c->filters.empty() ||
            std::any_of(
                c->filters.begin(), c->filters.end(), [&](const auto &f) {
                    return (f[2] != 0) == ext && (id & f[1]) == (f[0] & f[1]);
                });
        if (passes) queue(*c, c->timestamps ? l + stamp + "\r" : l + "\r");
    }
}

// A piece is taken whole or dropped whole, so the cap itself never cuts a line in two.
void SimAdapter::queue(Conn &c, const std::string &bytes) {
    if (c.out.size() + bytes.size() <= kOutCap) c.out += bytes;
}

// Moves due delayed replies into the output, and emits due frames.
void SimAdapter::pump(Clock::time_point now) {
    // Stops at the first entry not yet due, so the pieces keep their order.
    for (auto &c : conns_)
        while (!c->later.empty() && c->later.front().first <= now) {
            queue(*c, c->later.front().second);
            c->later.pop_front();
        }
    for (auto &c : conns_) {
        bool had = c->bulkLeft != 0;
        // Appends directly, without queue's cap: the output ends at most one copy above kBulkLow.
        while (c->bulkLeft != 0 && c->out.size() < kBulkLow) {
            c->out += bulk_;
            --c->bulkLeft;
        }
        if (had && c->bulkLeft == 0) cv_.notify_all();
    }
    bool finished = false;
    for (auto &j : jobs_)
        while (j.left > 0 && j.next <= now && !held(j)) {
            // The reference keeps a freshly built numbered line alive while it goes to each
            // connection.
            const std::string &line = j.numbered ? numbered(j.seq++) : j.line;
            for (auto &c : conns_) queue(*c, line);
            // Advances from the planned time, not from now, so a late turn catches up: at 1 ms
            // spacing and 5 ms late, six frames go out together.
            j.next += j.every;
            finished |= --j.left == 0;
        }
    // Erased after the loop, as erasing inside it would upset the iteration. Emptying jobs_ is
    // what waitFramesSent waits for.
    if (finished) {
        std::erase_if(jobs_, [](const Job &j) { return j.left == 0; });
        cv_.notify_all();
    }
}

void SimAdapter::flush(Conn &c) {
    size_t done = 0;
    while (done < c.out.size() && !c.dead) {
        const char *p = c.out.data() + done;
        const size_t len = c.out.size() - done;
        // Taken before the call, so the recorded time does not fall after the host could have the
        // bytes.
        lastSend_ = std::chrono::system_clock::now();
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would end the process.
        const ssize_t n = c.id == 0 ? ::write(c.fd, p, len)
                                    : ::send(c.fd, p, len, MSG_NOSIGNAL);
        if (n > 0)
            done += size_t(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else if (n < 0 && errno == EAGAIN)
            break;
        else if (c.id == 0)
            done = c.out.size();  // nothing sensible to do on the pty: discard
        else
            closeConn(c, false);
    }
    // What the kernel did not take stays at the front, and POLLOUT brings the loop back for it.
    c.out.erase(0, done);
    if (done != 0 && c.out.empty()) cv_.notify_all();  // for waitDrained
}

// Graceful: push out what we can and take in what the host sent, so the close
// is a clean FIN and not a reset; the host then reads end of file.
void SimAdapter::closeConn(Conn &c, bool graceful) {
    // Closing twice could hit a descriptor number already given to something else.
    if (c.dead) return;
    c.dead = true;
    if (graceful) {
        // Delayed pieces go out at once, whatever time they were due.
        for (const auto &[at, bytes] : c.later) c.out += bytes;
        if (!c.out.empty())
            ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        char buf[4096];
        // The limit of 256 reads, at most 1 MiB, keeps a host that never stops sending from
        // holding the loop.
        for (int i = 0; i < 256 && ::recv(c.fd, buf, sizeof buf, 0) > 0; ++i) {}
        ::shutdown(c.fd, SHUT_RDWR);
    }
    ::close(c.fd);
    c.out.clear();
    c.later.clear();
}

// Numbered frames are never dropped: they wait while a host is behind.
bool SimAdapter::held(const Job &j) const {
    // Each frame goes to every connection, so a single slow one holds the job for the others too.
    return j.numbered &&
           std::any_of(conns_.begin(), conns_.end(), [](const auto &c) {
               return c->out.size() > kNumberedWindow;
           });
}

int SimAdapter::pollTimeout(Clock::time_point now) const {
    // Takes the earliest moment at which the loop has work. Held jobs are left out: their time has
    // already passed, so they would make the loop spin instead of waiting for POLLOUT.
    auto due = now + std::chrono::milliseconds(kMaxPollMs);
    for (const auto &c : conns_)
        if (!c->later.empty()) due = std::min(due, c->later.front().first);
    for (const auto &j : jobs_)
        if (!held(j)) due = std::min(due, j.next);
    for (const auto &c : conns_)
        if (c->bulkLeft != 0 && c->out.size() < kBulkLow) due = now;
    for (const auto &c : conns_)
        if (c->readAt > now) due = std::min(due, c->readAt);
    // Rounded up, because 0.3 ms cut to 0 would make the loop spin until the moment comes.
    return due <= now
               ? 0
               : int(std::chrono::ceil<std::chrono::milliseconds>(due - now)
                         .count());
}

// ---- recording ----------------------------------------------------------------

std::vector<SimAdapter::Line> SimAdapter::lines() const {
    std::lock_guard lk(m_);
    return lines_;
}

std::vector<std::string> SimAdapter::texts() const {
    std::lock_guard lk(m_);
    std::vector<std::string> r;
    for (const auto &l : lines_) r.push_back(l.text);
    return r;
}

std::string SimAdapter::received() const {
    std::lock_guard lk(m_);
    return received_;
}

// Counts what is recorded since the last clearLines or takeLines; false means the time ran out.
bool SimAdapter::waitLines(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, timeout, [&] { return lines_.size() >= n; });
}

// A line recorded earlier satisfies it at once, so clear the record first when waiting for a new
// one.
bool SimAdapter::waitFor(const std::string &text,
                         std::chrono::milliseconds timeout) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, timeout, [&] {
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const Line &l) { return l.text == text; });
    });
}

size_t SimAdapter::count(const std::string &text) const {
    std::lock_guard lk(m_);
    return size_t(std::count_if(lines_.begin(), lines_.end(),
                                [&](const Line &l) { return l.text == text; }));
}

void SimAdapter::clearLines() {
    std::lock_guard lk(m_);
    lines_.clear();
}

// Reads and clears under one lock; lines followed by clearLines could lose a line that arrives in
// between.
std::vector<SimAdapter::Line> SimAdapter::takeLines() {
    std::lock_guard lk(m_);
    return std::exchange(lines_, {});
}

int SimAdapter::connectionsAccepted() const {
    std::lock_guard lk(m_);
    return accepted_;
}

int SimAdapter::openConnections() const {
    std::lock_guard lk(m_);
    return int(std::count_if(conns_.begin(), conns_.end(), [](const auto &c) {
        return c->id != 0 && !c->dead;
    }));
}

// Counts connections ever accepted, including those closed since.
bool SimAdapter::waitConnections(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, timeout, [&] { return accepted_ >= n; });
}

// ---- scripting ----------------------------------------------------------------

void SimAdapter::refuse(char command, bool on) {
    std::lock_guard lk(m_);
    refuse_[static_cast<unsigned char>(command)] = on;
}

void SimAdapter::silent(bool on) {
    std::lock_guard lk(m_);
    silent_ = on;
}

void SimAdapter::silentFor(char command, bool on) {
    std::lock_guard lk(m_);
    silentFor_[static_cast<unsigned char>(command)] = on;
}

void SimAdapter::replyDelay(std::chrono::milliseconds d) {
    std::lock_guard lk(m_);
    delay_ = d;
}

void SimAdapter::setReply(char command, std::string reply) {
    std::lock_guard lk(m_);
    // Sent exactly as given, so the text must bring its own terminator.
    replies_[command] = std::move(reply);
}

void SimAdapter::clearReply(char command) {
    std::lock_guard lk(m_);
    replies_.erase(command);
}

void SimAdapter::splitReplies(size_t chunk, std::chrono::milliseconds gap) {
    std::lock_guard lk(m_);
    // A chunk of 0 turns splitting off.
    splitChunk_ = chunk;
    splitGap_ = gap;
}

void SimAdapter::hangUpOn(char command, bool on, bool reset) {
    std::lock_guard lk(m_);
    hangUp_[static_cast<unsigned char>(command)] =
        on ? (reset ? uint8_t{2} : uint8_t{1}) : uint8_t{0};
}

void SimAdapter::setSerial(uint32_t serial) {
    std::lock_guard lk(m_);
    serial_ = serial;
}

void SimAdapter::setVersion(uint16_t version) {
    std::lock_guard lk(m_);
    version_ = version;
}

void SimAdapter::setStatus(uint8_t status) {
    std::lock_guard lk(m_);
    status_ = status;
}

void SimAdapter::inject(const std::string &bytes) {
    {
        std::lock_guard lk(m_);
        for (auto &c : conns_) queue(*c, bytes);
    }
    // Called after the lock is released, so the loop does not wake only to wait for it.
    wake();
}

void SimAdapter::injectSplit(const std::string &bytes, size_t chunk,
                             std::chrono::milliseconds gap) {
    // With a chunk of 0, pos would never advance.
    chunk = std::max<size_t>(chunk, 1);
    for (size_t pos = 0; pos < bytes.size(); pos += chunk) {
        // Sleeps in the calling thread with no lock held, so the loop can send each piece
        // separately.
        if (pos) std::this_thread::sleep_for(gap);
        inject(bytes.substr(pos, chunk));
    }
}

namespace {
// The time between two of perSecond frames; 0 sends them all at once.
SimAdapter::Clock::duration Interval(unsigned perSecond) {
    using Clock = SimAdapter::Clock;
    return perSecond ? std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(1.0 / perSecond))
                     : Clock::duration::zero();
}
}  // namespace

void SimAdapter::sendFrames(const std::string &line, unsigned count,
                            unsigned perSecond) {
    // A job with nothing left would never count down to its end and would keep waitFramesSent
    // waiting.
    if (count == 0) return;
    const Clock::duration every = Interval(perSecond);
    {
        std::lock_guard lk(m_);
        // The line is queued as it stands, carriage return included by the caller. Several jobs
        // can run side by side.
        jobs_.push_back({line, count, every, Clock::now()});
    }
    wake();
}

bool SimAdapter::waitFramesSent(std::chrono::milliseconds timeout) {
    std::unique_lock lk(m_);
    // True once the last frame is queued, which may be before it is sent; waitDrained covers that
    // part.
    return cv_.wait_for(lk, timeout, [&] { return jobs_.empty(); });
}

std::string SimAdapter::numbered(uint64_t seq) {
    char buf[40];
    // Number 1 gives Id 00000001, length 8 and data 0000000000000001. The Id wraps after 29 bits,
    // while the data keeps the full number.
    std::snprintf(buf, sizeof buf, "T%08X8%016llX\r",
                  unsigned(seq & 0x1FFFFFFFu),
                  static_cast<unsigned long long>(seq));
    return buf;
}

void SimAdapter::sendNumbered(uint64_t first, unsigned count,
                              unsigned perSecond) {
    if (count == 0) return;
    const Clock::duration every = Interval(perSecond);
    {
        std::lock_guard lk(m_);
        jobs_.push_back({"", count, every, Clock::now(), true, first});
    }
    wake();
}

void SimAdapter::stopFrames() {
    {
        std::lock_guard lk(m_);
        // Drops unsent output as well, replies included; delayed replies in later stay.
        jobs_.clear();
        for (auto &c : conns_) {
            c->out.clear();
            c->bulkLeft = 0;
        }
        cv_.notify_all();
    }
    wake();
}

bool SimAdapter::waitDrained(std::chrono::milliseconds timeout) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, timeout, [&] {
        // Drained means handed to the kernel, not read by the host. Dead connections do not count.
        return jobs_.empty() &&
               std::all_of(conns_.begin(), conns_.end(), [](const auto &c) {
                   return c->dead || (c->out.empty() && c->later.empty() &&
                                      c->bulkLeft == 0);
               });
    });
}

std::chrono::system_clock::time_point SimAdapter::lastSendAt() const {
    std::lock_guard lk(m_);
    return lastSend_;
}

void SimAdapter::resetConnections() {
    std::unique_lock lk(m_);
    resetReq_ = true;
    wake();
    // wait_for gives up m_ while it sleeps, which lets the loop serve the request. The call
    // returns after kDropWait even if that has not happened.
    cv_.wait_for(lk, kDropWait, [&] { return !resetReq_; });
}

void SimAdapter::sendBulk(const std::string &bytes, uint64_t times) {
    if (bytes.empty() || times == 0) return;
    {
        std::lock_guard lk(m_);
        // One text serves all connections, so a new call replaces what an unfinished one was still
        // sending.
        bulk_ = bytes;
        for (auto &c : conns_) c->bulkLeft = times;
    }
    wake();
}

bool SimAdapter::waitBulkSent(std::chrono::milliseconds timeout) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, timeout, [&] {
        return std::all_of(conns_.begin(), conns_.end(),
                           [](const auto &c) { return c->bulkLeft == 0; });
    });
}

void SimAdapter::dropConnections() {
    std::unique_lock lk(m_);
    dropReq_ = true;
    wake();
    cv_.wait_for(lk, kDropWait, [&] { return !dropReq_; });
}

void SimAdapter::stopReading(bool on) {
    {
        std::lock_guard lk(m_);
        // Output goes on; the host's bytes pile up in the kernel until its own writes stall.
        reading_ = !on;
    }
    wake();
}

void SimAdapter::readRate(uint32_t bytesPerSecond) {
    {
        std::lock_guard lk(m_);
        // 0 lifts the limit; the pty is never slowed.
        readRate_ = bytesPerSecond;
    }
    wake();
}

void SimAdapter::refuseConnections(bool on) {
    std::lock_guard lk(m_);
    refuseConns_ = on;
}

void SimAdapter::deliver(const std::vector<std::string> &frameLines) {
    {
        std::lock_guard lk(m_);
        // The empty test is needed because strchr also finds the terminating NUL, which is what
        // l[0] yields for an empty string. Invalid lines are skipped silently.
        for (const std::string &l : frameLines)
            if (!l.empty() && std::strchr("tTrR", l[0]) && validFrame(l))
                relay(nullptr, l);
    }
    wake();
}

int SimAdapter::openChannels() const {
    std::lock_guard lk(m_);
    return int(std::count_if(conns_.begin(), conns_.end(), [](const auto &c) {
        return !c->dead && c->channelOpen;
    }));
}

}  // namespace sim
