// The emulated adapter itself, driven with raw POSIX calls as the host.
#include "sim_adapter.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

using namespace std::chrono_literals;
using sim::SimAdapter;
using Clock = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

namespace {

// Owns one descriptor and closes it on destruction. Copying is deleted because two owners would
// close the same number twice.
struct Fd {
    int fd;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    // Closes the descriptor held so far, then takes over f; f must not be that same descriptor, or
    // a closed number would be kept.
    void reset(int f = -1) {
        if (fd >= 0) ::close(fd);
        fd = f;
    }
    operator int() const { return fd; }
};

// Clamped at zero because poll() takes a negative timeout as wait forever, which a deadline
// already past would otherwise produce.
int msLeft(Clock::time_point end) {
    return int(std::max<long>(
        0, std::chrono::duration_cast<ms>(end - Clock::now()).count()));
}

// Up to n bytes, whatever arrived before the timeout.
std::string readN(int fd, size_t n, ms timeout = 2s) {
    std::string r;
    // One deadline covers the whole read, so bytes that trickle in can't extend the wait.
    const auto end = Clock::now() + timeout;
    while (r.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, msLeft(end)) <= 0) break;
        char buf[512];
        // Never asks for more than is still missing, so bytes beyond n stay in the kernel for the
        // next call. Tests rely on this to read an acknowledgement and a following frame
        // separately.
        const ssize_t k = ::read(fd, buf, std::min(sizeof buf, n - r.size()));
        if (k <= 0) break;
        r.append(buf, size_t(k));
    }
    return r;
}

// Consumes nothing. End of stream or an error also wakes poll(), so true means the connection
// stayed up as well as silent.
bool quiet(int fd, ms window) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, int(window.count())) == 0;
}

// True once the peer closed cleanly; data before the end is skipped.
bool readsEof(int fd, ms timeout = 2s) {
    const auto end = Clock::now() + timeout;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, msLeft(end)) <= 0) return false;
        char buf[512];
        const ssize_t k = ::read(fd, buf, sizeof buf);
        // Zero is an orderly end of stream; a negative result, such as from a reset, counts as
        // failure.
        if (k <= 0) return k == 0;
    }
}

// Returns void because ASSERT_EQ leaves the function with a plain return. A failure, including a
// short write, ends only this helper and not the calling test.
void send(int fd, const std::string &s) {
    ASSERT_EQ(::write(fd, s.data(), s.size()), ssize_t(s.size()));
}

// replyLen has to match the expected reply: too large waits out the read timeout, too small leaves
// bytes that the next read on fd picks up.
std::string ask(int fd, const std::string &cmd, size_t replyLen) {
    send(fd, cmd);
    return readN(fd, replyLen);
}

// connect() can succeed before the adapter's thread has accepted the socket, so tests that depend
// on the adapter knowing the connection call waitConnections() next. The caller owns the
// descriptor.
int connectTcp(const SimAdapter &a) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(a.tcpPort());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    return fd;
}

int openPty(const SimAdapter &a, speed_t speed) {
    // O_NOCTTY keeps the pty from becoming the test process's controlling terminal.
    const int fd = ::open(a.ptyPath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    termios t{};
    tcgetattr(fd, &t);
    // Raw mode turns off echo, line buffering and CR/NL translation, so replies ending in CR
    // arrive byte for byte.
    cfmakeraw(&t);
    cfsetspeed(&t, speed);
    EXPECT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
    return fd;
}

}  // namespace

TEST(SimAdapterPty, AnswersRecordsAndSurvivesReopen) {
    SimAdapter a;
    ASSERT_EQ(a.ptyName(), a.ptyPath() + ":");
    EXPECT_EQ(a.ptyPath().substr(a.ptyPath().size() - 8), "/ttySIM0");

    Fd host(openPty(a, B57600));
    termios t{};
    ASSERT_EQ(tcgetattr(a.slaveFd(), &t),
              0);  // the host's settings, seen on the adapter's side
    EXPECT_EQ(cfgetospeed(&t), speed_t(B57600));

    EXPECT_EQ(ask(host, "N\r", 10), "N12345678\r");
    a.refuse('O');
    EXPECT_EQ(ask(host, "O\r", 1), "\a");
    // Half a command, then a pause, then its CR: the adapter has to keep the partial line between
    // reads and record a single "V".
    send(host, "V");
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(ask(host, "\r", 6), "V1013\r");
    EXPECT_EQ(ask(host, "C\rS6\r\r", 3),
              "\r\r\a");  // several in one write; a lone CR is refused

    // The length is given because the frame holds a zero byte; built from the bare literal, the
    // string would end after "t1232A".
    const std::string frame("t1232A\0BB\r", 10);
    a.inject(frame);
    EXPECT_EQ(readN(host, frame.size()), frame);
    // Ten bytes in chunks of 3 go out as 3, 3, 3 and 1, and must read back as the same unbroken
    // frame.
    a.injectSplit(frame, 3, 5ms);
    EXPECT_EQ(readN(host, frame.size()), frame);

    // The host closing its last descriptor must not hang up the line.
    host.reset(openPty(a, B115200));
    a.setStatus(0x2A);
    EXPECT_EQ(ask(host, "F\r", 4), "F2A\r");

    EXPECT_EQ(a.texts(),
              (std::vector<std::string>{"N", "O", "V", "C", "S6", "", "F"}));
    for (const auto &l : a.lines()) EXPECT_EQ(l.conn, 0);
    EXPECT_EQ(a.received(), "N\rO\rV\rC\rS6\r\rF\r");
    EXPECT_EQ(a.count("N"), 1u);
    a.clearLines();
    EXPECT_TRUE(a.texts().empty());
}

TEST(SimAdapterReplies, EachCommandGetsItsReply) {
    // Valid commands first, then near misses of them. For example, "t1232AABB" declares 2 data
    // bytes and has both, while "t1232AA" is one byte short; "t7FF0" is the highest standard id
    // and "t8000" is past it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"C", "\r"},
        {"O", "\r"},
        {"L", "\r"},
        {"Y", "\r"},
        {"S6", "\r"},
        {"s011C", "\r"},
        {"M0000ABCD", "\r"},
        {"mffffffff", "\r"},
        {"Z1", "\r"},
        {"D0", "\r"},
        {"f0,0", "\r"},
        {"f00000123,000007FF,e", "\r"},
        {"N", "N12345678\r"},
        {"V", "V1013\r"},
        {"F", "F00\r"},
        {"t1232AABB", "z\r"},
        {"t7FF0", "z\r"},
        {"r1238", "z\r"},
        {"T1FFFFFFF1AB", "Z\r"},
        {"R000000010", "Z\r"},
        // Malformed or unknown.
        {"", "\a"},
        {"X", "\a"},
        {"Cx", "\a"},
        {"S", "\a"},
        {"s12", "\a"},
        {"M1234", "\a"},
        {"Z2", "\a"},
        {"f0", "\a"},
        {"f00000123,000007FF,x", "\a"},
        {"N1", "\a"},
        {"t12", "\a"},
        {"t8000", "\a"},
        {"t1232AA", "\a"},
        {"t1239", "\a"},
        {"t123G", "\a"},
        {"T2000000000", "\a"},
        {"r1232AA", "\a"},
    };
    SimAdapter a(SimAdapter::Options{.pty = false});
    EXPECT_TRUE(a.ptyName().empty());
    Fd host(connectTcp(a));
    std::vector<std::string> sent;
    for (const auto &[cmd, reply] : cases) {
        EXPECT_EQ(ask(host, cmd + "\r", reply.size()), reply)
            << "command '" << cmd << "'";
        sent.push_back(cmd);
    }
    // Each case reads only as many bytes as its expected reply, so this catches surplus bytes
    // after the last one.
    EXPECT_TRUE(quiet(host, 20ms));
    EXPECT_EQ(a.texts(), sent);
}

TEST(SimAdapterScript, OverridesSilenceRefusalAndDelay) {
    SimAdapter a(SimAdapter::Options{.pty = false, .serial = 99});
    Fd host(connectTcp(a));
    EXPECT_EQ(ask(host, "N\r", 4), "N99\r");
    a.setReply('N', std::string("N\0?\r", 4));
    EXPECT_EQ(ask(host, "N\r", 4), std::string("N\0?\r", 4));
    // The scripted reply has to go first, as it would hide the new serial number.
    a.clearReply('N');
    a.setSerial(42);
    a.setVersion(0x0A1B);
    EXPECT_EQ(ask(host, "N\r", 4), "N42\r");
    EXPECT_EQ(ask(host, "V\r", 6), "V0A1B\r");

    a.refuse('t');
    EXPECT_EQ(ask(host, "t1230\r", 1), "\a");
    a.refuse('t', false);
    EXPECT_EQ(ask(host, "t1230\r", 2), "z\r");

    a.silentFor('V');
    // A "V" is already on record, so waitFor("V") would return at once; waiting for one more line
    // proves that this one arrived.
    const size_t before = a.texts().size();
    send(host, "V\r");
    EXPECT_TRUE(a.waitLines(before + 1, 1s));
    EXPECT_TRUE(quiet(host, 50ms));
    EXPECT_EQ(ask(host, "F\r", 4), "F00\r");  // other commands still answered
    a.silentFor('V', false);
    a.silent(true);
    send(host, "F\r");
    EXPECT_TRUE(a.waitFor("F", 1s));
    EXPECT_TRUE(quiet(host, 50ms));
    a.silent(false);

    a.replyDelay(150ms);
    const auto t0 = Clock::now();
    // Each delay runs from its own command's arrival, so two commands sent together are both
    // answered after about 150 ms, not 300.
    EXPECT_EQ(ask(host, "C\rO\r", 2), "\r\r");
    EXPECT_GE(Clock::now() - t0, 150ms);
    // One answered and one silenced each: a command that gets no reply is still recorded.
    EXPECT_EQ(a.count("V"), 2u);
    EXPECT_EQ(a.count("F"), 2u);
}

TEST(SimAdapterTcp, SuccessiveConnectionsKeepStateAndAreNumbered) {
    SimAdapter a;
    EXPECT_EQ(a.tcpName(), "127.0.0.1:" + std::to_string(a.tcpPort()));
    a.setSerial(7);
    a.refuse('O');
    {
        Fd host(connectTcp(a));
        EXPECT_EQ(ask(host, "N\r", 3), "N7\r");
    }
    // The close is noticed on the adapter's own thread, so it has to be waited for; otherwise the
    // next block could still count two open connections.
    ASSERT_TRUE(testing_support::Eventually([&] {
        return a.connectionsAccepted() == 1 && a.openConnections() == 0;
    }));
    {
        Fd host(connectTcp(a));
        EXPECT_EQ(ask(host, "O\r", 1), "\a");
        EXPECT_EQ(a.openConnections(), 1);
    }
    Fd pty(openPty(a, B115200));
    EXPECT_EQ(ask(pty, "N\r", 3), "N7\r");
    const auto lines = a.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].conn, 1);
    EXPECT_EQ(lines[1].conn, 2);
    EXPECT_EQ(lines[2].conn, 0);
    EXPECT_LE(lines[0].at, lines[1].at);
    // The pty host, recorded as connection 0, doesn't add to the accepted count.
    EXPECT_EQ(a.connectionsAccepted(), 2);
}

TEST(SimAdapterTcp, ConcurrentConnectionsGetTheirOwnRepliesAndSeeDrops) {
    SimAdapter a(SimAdapter::Options{.pty = false});
    Fd h1(connectTcp(a)), h2(connectTcp(a));
    ASSERT_TRUE(a.waitConnections(2, 2s));
    // Sent in the opposite order to the connects, so replies routed by order rather than by
    // connection would be caught.
    send(h2, "V\r");
    send(h1, "N\r");
    EXPECT_EQ(readN(h1, 10), "N12345678\r");
    EXPECT_EQ(readN(h2, 6), "V1013\r");
    EXPECT_TRUE(quiet(h1, 20ms) && quiet(h2, 0ms));

    const std::string bytes("x\0y\r", 4);
    a.inject(bytes);
    EXPECT_EQ(readN(h1, 4), bytes);
    EXPECT_EQ(readN(h2, 4), bytes);

    a.dropConnections();
    // Needs no wait, because dropConnections() returns only once the sockets are closed.
    EXPECT_EQ(a.openConnections(), 0);
    EXPECT_TRUE(readsEof(h1));
    EXPECT_TRUE(readsEof(h2));

    Fd h3(connectTcp(a));  // the listener stays
    EXPECT_EQ(ask(h3, "F\r", 4), "F00\r");
    // Numbers aren't reused: the first connection after two dropped ones is 3.
    EXPECT_EQ(a.lines().back().conn, 3);
}

TEST(SimAdapterTcp, PacedFramesStalledReadingAndRefusedConnections) {
    SimAdapter a(SimAdapter::Options{.pty = false});
    Fd host(connectTcp(a));
    ASSERT_TRUE(a.waitConnections(1, 2s));

    const std::string frame = "t1230\r";
    const auto t0 = Clock::now();
    a.sendFrames(frame, 50, 1000);
    std::string want;
    for (int i = 0; i < 50; ++i) want += frame;
    EXPECT_EQ(readN(host, want.size()), want);
    EXPECT_TRUE(a.waitFramesSent(1s));
    // At 1000 a second the frames are 1 ms apart, so the fiftieth is due 49 ms after the first; 45
    // leaves a little slack.
    EXPECT_GE(Clock::now() - t0, 45ms);

    a.stopReading(true);
    // Gives the adapter's thread time to take up the setting before the command arrives.
    std::this_thread::sleep_for(20ms);
    send(host, "N\r");
    EXPECT_TRUE(quiet(host, 100ms));
    // The unread command waits in the socket, unrecorded, and is answered once reading resumes.
    EXPECT_EQ(a.count("N"), 0u);
    a.stopReading(false);
    EXPECT_EQ(readN(host, 10), "N12345678\r");
    EXPECT_TRUE(a.waitFor("N", 1s));

    a.refuseConnections(true);
    Fd refused(connectTcp(a));
    // The connect itself succeeds, since the kernel completes the handshake; the refusal shows
    // only as an immediate end of stream.
    EXPECT_TRUE(readsEof(refused));
    EXPECT_EQ(a.connectionsAccepted(), 1);
}

// The bus: frames between hosts with open channels, not back to the sender,
// through each host's filters and with its timestamps.
TEST(SimAdapterBus, RelaysFramesBetweenOpenChannels) {
    SimAdapter a(SimAdapter::Options{.bus = true});
    Fd pty(openPty(a, B115200)), one(connectTcp(a)), two(connectTcp(a));
    ASSERT_TRUE(a.waitConnections(2, 2s));
    EXPECT_EQ(a.openChannels(), 0);
    for (int fd : {int(pty), int(one), int(two)})
        EXPECT_EQ(ask(fd, "O\r", 1), "\r");
    EXPECT_EQ(a.openChannels(), 3);

    // Everyone else gets it; the sender only its acknowledgement.
    EXPECT_EQ(ask(pty, "t12321122\r", 2), "z\r");
    // Ten bytes: the type, 3 id digits, the length digit, 4 data digits and the CR.
    EXPECT_EQ(readN(one, 10), "t12321122\r");
    EXPECT_EQ(readN(two, 10), "t12321122\r");
    EXPECT_TRUE(quiet(pty, 50ms));

    // A closed channel gets nothing, and sends nothing onto the bus.
    EXPECT_EQ(ask(two, "C\r", 1), "\r");
    EXPECT_EQ(ask(one, "T123456781AA\r", 2), "Z\r");
    EXPECT_EQ(readN(pty, 14), "T123456781AA\r");
    EXPECT_TRUE(quiet(two, 50ms));
    // The sender is still acknowledged with its channel closed; only the relay to the others
    // stops.
    EXPECT_EQ(ask(two, "t1230\r", 2), "z\r");
    EXPECT_TRUE(quiet(pty, 50ms));
    EXPECT_TRUE(quiet(one, 50ms));

    // Timestamps for the host that switched them on; its filter list lets
    // through only the kind and the id bits it names.
    EXPECT_EQ(ask(one, "Z1\r", 1), "\r");
    EXPECT_EQ(ask(one, "f0,0\r", 1), "\r");
    // Mask 7F0 ignores the last id digit: 124 masked gives 120 and passes, 130 stays 130 and is
    // blocked. The extended frame with id 120 is blocked by its kind.
    EXPECT_EQ(ask(one, "f00000120,000007F0,s\r", 1), "\r");
    EXPECT_EQ(ask(pty, "t1240\r", 2), "z\r");
    // Ten bytes again: the five of "t1240", four timestamp digits and the CR.
    const std::string stamped = readN(one, 10);
    ASSERT_EQ(stamped.size(), 10u) << stamped;
    EXPECT_EQ(stamped.substr(0, 5), "t1240");
    EXPECT_LT(std::stoul(stamped.substr(5, 4), nullptr, 16), 60000u);
    EXPECT_EQ(ask(pty, "t1300\r", 2), "z\r");
    EXPECT_EQ(ask(pty, "T000001201AA\r", 2), "Z\r");
    EXPECT_TRUE(quiet(one, 50ms));
    // Empties the filter list, which then passes everything. Left in place, it would block the
    // r7FF2 frame delivered below, as 7FF masked gives 7F0.
    EXPECT_EQ(ask(one, "f0,0\r", 1), "\r");
    EXPECT_EQ(ask(one, "Z0\r", 1), "\r");

    // Traffic from the rest of the bus reaches every open channel.
    a.deliver({"r7FF2", "not a frame", "t8000"});
    // Only the first of the three lines is a valid frame; the quiet checks below show that the
    // other two were skipped.
    EXPECT_EQ(readN(pty, 6), "r7FF2\r");
    EXPECT_EQ(readN(one, 6), "r7FF2\r");
    EXPECT_TRUE(quiet(two, 50ms));
    EXPECT_TRUE(quiet(pty, 50ms));
}

TEST(SimAdapterBus, OffByDefault) {
    SimAdapter a(SimAdapter::Options{.pty = false});
    Fd one(connectTcp(a)), two(connectTcp(a));
    // Both channels are opened so that the silence below can only come from the bus being off.
    for (int fd : {int(one), int(two)}) EXPECT_EQ(ask(fd, "O\r", 1), "\r");
    EXPECT_EQ(ask(one, "t12321122\r", 2), "z\r");
    EXPECT_TRUE(quiet(two, 100ms));
}

TEST(SimAdapterTcp, SplitRepliesAndHangUpsOnACommand) {
    SimAdapter a(SimAdapter::Options{.pty = false});
    // The ten-byte serial reply leaves as 4, 4 and 2 bytes at about 0, 50 and 100 ms, so a 30 ms
    // read ends inside the first gap.
    a.splitReplies(4, 50ms);
    {
        Fd host(connectTcp(a));
        send(host, "N\r");
        // The first piece alone, then the rest once the gaps have passed.
        EXPECT_EQ(readN(host, 10, 30ms), "N123");
        EXPECT_EQ(readN(host, 6, 2s), "45678\r");
    }
    a.splitReplies(0, 0ms);
    a.hangUpOn('S');
    {
        Fd host(connectTcp(a));
        // Shows that the hang-up is tied to S and other commands are still answered.
        EXPECT_EQ(ask(host, "V\r", 6), "V1013\r");
        send(host, "S6\r");
        EXPECT_TRUE(readsEof(host));  // no reply, an end of stream
    }
    a.hangUpOn('S', true, true);
    {
        Fd host(connectTcp(a));
        send(host, "S6\r");
        pollfd p{host, POLLIN, 0};
        // poll() reports errors and hang-ups even when only POLLIN is asked for, so the reset
        // wakes it.
        ASSERT_EQ(::poll(&p, 1, 2000), 1);
        char c;
        // A clean close would return 0 here; a reset makes the read fail.
        EXPECT_EQ(::read(host, &c, 1), -1);
        EXPECT_EQ(errno, ECONNRESET);
    }
    a.hangUpOn('S', false);
    Fd host(connectTcp(a));
    EXPECT_EQ(ask(host, "S6\r", 1), "\r");
    // The two commands that ended their connections were recorded as well as the answered one.
    EXPECT_EQ(a.count("S6"), 3u);
}
