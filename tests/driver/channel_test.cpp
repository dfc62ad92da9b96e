// The device channel: opening and closing the serial line or TCP connection,
// raw transfers, transmit coalescing, and WriteData/ReadData with their
// open-on-demand, retries and failure reports.  Driven against the emulated
// adapter over its pty and over loopback TCP.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "listener.h"
#include "log_capture.h"
#include "sim_adapter.h"
#include "tavro_internal.h"
#include "wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sim::SimAdapter;
using testing_support::CountFds;
using testing_support::Eventually;
using testing_support::IdleListener;

// A device record for a name, prepared as the open sequence prepares it
// (the transmit buffer included); the destructor releases what the channel
// calls created.
struct Device {
    // The record is held by value and its address goes to the channel calls, so it must stay in
    // place for as long as the Device lives.
    DeviceContext d;
    explicit Device(const std::string &name) {
        InitRecord(&d);
        d.txBuffer = static_cast<uint8_t *>(std::malloc(TX_BUFFER_SIZE));
        // EXPECT is used because gtest's ASSERT macros return from the function, which a
        // constructor does not allow. The type is derived afterwards, once deviceName has been
        // filled in.
        EXPECT_EQ(NormalizeDeviceName(name.c_str(), d.deviceName), 0) << name;
        GetDeviceType(&d);
    }
    ~Device() {
        // The channel is closed while the record is still intact, then the buffer allocated above
        // is freed, and the record itself goes last. A test that closes a handle behind the
        // record's back must set the field to -1 first, or this call would close the same number
        // again.
        CloseChannel(&d);
        std::free(d.txBuffer);
        DestroyRecord(&d);
    }
    // A copy would share the handles and the transmit buffer, and both destructors would release
    // them.
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;
    DeviceContext *operator->() { return &d; }
    DeviceContext *get() { return &d; }
};

enum class Link { Pty, Tcp };
const char *LinkName(Link l) { return l == Link::Pty ? "pty" : "tcp"; }
std::string NameOf(const SimAdapter &sim, Link l) {
    return l == Link::Pty ? sim.ptyName() : sim.tcpName();
}
PlatHandle HandleOf(DeviceContext *d) {
    // The two links keep their handles in separate fields; a record that is not a network device
    // is read through portHandle, so a record without a type also ends up there.
    return d->deviceType == DEVTYPE_NETWORK ? d->socketHandle : d->portHandle;
}

// Everything the adapter has received once `n` bytes are in (or the timeout).
std::string ReceivedAtLeast(SimAdapter &sim, size_t n) {
    Eventually([&] { return sim.received().size() >= n; });
    return sim.received();
}

// What the adapter has received after a pause long enough for stray bytes.
std::string ReceivedAfterPause(SimAdapter &sim) {
    std::this_thread::sleep_for(60ms);
    return sim.received();
}

bool Readable(PlatHandle h, int timeoutMs = 3000) {
    // This waits without consuming anything. poll also reports a hang-up or an error that was not
    // asked for, so the result is true for a connection whose peer has gone as well as for waiting
    // data.
    pollfd p{h, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) > 0;
}

termios SlaveAttrs(const SimAdapter &sim) {
    termios t{};
    // A terminal's settings belong to the line and not to one descriptor, so the adapter's own
    // slave descriptor shows what the driver has set through its handle.
    EXPECT_EQ(tcgetattr(sim.slaveFd(), &t), 0);
    return t;
}

// Puts the line into a cooked 7E2 state at 9600 bit/s, with or without RTS/CTS,
// so that an open has to change every setting it is responsible for.
void CookLine(const SimAdapter &sim, bool crtscts) {
    termios t = SlaveAttrs(sim);
    t.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    t.c_oflag |= OPOST;
    t.c_iflag |= ICRNL | IXON | INPCK | ISTRIP;
    // CSIZE is a mask of several bits, so the old character size is cleared before CS7 is put in;
    // or-ing CS7 onto CS8 would leave CS8 in force.
    t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB | CSTOPB;
    if (crtscts)
        t.c_cflag |= CRTSCTS;
    else
        t.c_cflag &= ~CRTSCTS;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    // A failed ASSERT leaves this helper alone; the calling test carries on with the line as it
    // was.
    ASSERT_EQ(tcsetattr(sim.slaveFd(), TCSANOW, &t), 0);
}

bool HasFlowControl(const SimAdapter &sim) {
    return (SlaveAttrs(sim).c_cflag & CRTSCTS) != 0;
}

// A loopback port with nothing listening on it.
uint16_t ClosedPort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port field is still 0, so the kernel picks a free port and getsockname reads it back.
    // The socket never listens and is closed before returning, so a connect to that port is
    // refused.
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr *>(&a), &len), 0);
    close(s);
    return ntohs(a.sin_port);
}

// ---------------------------------------------------------------------------
// Open and close
// ---------------------------------------------------------------------------

TEST(ChannelOpen, SerialLineIsRaw8N1At3MbitWithFlowControlOnlyWhenAsked) {
    // The flow column is the expected RTS/CTS state. The value 1 alone turns it on: the row {1, 2}
    // expects it off, just like 0. The overlapped choice has no influence, as {0, 1} and {1, 1}
    // both expect it on.
    struct Case {
        int overlapped, rtsCtsFlow;
        bool flow;
    };
    const Case cases[] = {{0, 0, false},
                          {1, 1, true},
                          {0, 1, true},
                          {1, 2, false},
                          {1, 0, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "OpenChannel(dev, " << c.overlapped
                                        << ", " << c.rtsCtsFlow << ")");
        SimAdapter sim({.pty = true, .tcp = false});
        // The line starts with the opposite of the expected flow control, so a case cannot pass
        // because the setting happened to be right already.
        CookLine(sim, !c.flow);
        Device dev(sim.ptyName());
        ASSERT_EQ(dev->deviceType, DEVTYPE_SERIAL);
        ASSERT_EQ(OpenChannel(dev.get(), c.overlapped, c.rtsCtsFlow), 1);
        EXPECT_EQ(dev->channelOpen, 1u);
        EXPECT_NE(dev->portHandle, -1);
        EXPECT_EQ(dev->socketHandle, -1);
        EXPECT_EQ(dev->useOverlapped, uint32_t(c.overlapped));

        const termios t = SlaveAttrs(sim);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | INPCK |
                               ISTRIP | PARMRK | BRKINT),
                  0u);
        // The whole size field is compared, since CS8 sets more than one bit and a plain non-zero
        // test would also accept CS6 or CS7.
        EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
        EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
        EXPECT_NE(t.c_cflag & CREAD, 0u);
        EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.flow);
        EXPECT_EQ(cfgetospeed(&t), speed_t(B3000000));
        EXPECT_EQ(cfgetispeed(&t), speed_t(B3000000));

        // A close keeps the overlapped choice.
        EXPECT_EQ(CloseChannel(dev.get()), 1);
        EXPECT_EQ(dev->portHandle, -1);
        EXPECT_EQ(dev->channelOpen, 0u);
        EXPECT_EQ(dev->useOverlapped, uint32_t(c.overlapped));
    }
}

TEST(ChannelOpen, AnOpenChannelIsNotReopenedNorChanged) {
    SimAdapter sim;
    for (Link l : {Link::Pty, Link::Tcp}) {
        SCOPED_TRACE(LinkName(l));
        Device dev(NameOf(sim, l));
        ASSERT_EQ(OpenChannel(dev.get(), 0, 0), 1);
        const PlatHandle h = HandleOf(dev.get());
        // The second open asks for different settings and still reports success. The same handle,
        // useOverlapped at 0 and flow control still off show that the request was not carried out.
        EXPECT_EQ(OpenChannel(dev.get(), 1, 1), 1);
        EXPECT_EQ(HandleOf(dev.get()), h);
        EXPECT_EQ(dev->useOverlapped, 0u);
        if (l == Link::Pty) {
            EXPECT_FALSE(HasFlowControl(sim));
        }
    }
    // A reopen over TCP would show up as a second connection. The first one is awaited, then 50 ms
    // are left for a stray one to be accepted before the total is compared.
    EXPECT_TRUE(sim.waitConnections(1, 3s));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sim.connectionsAccepted(), 1);
}

TEST(ChannelOpen, WhatWaitedOnTheLineIsDiscarded) {
    SimAdapter sim({.pty = true, .tcp = false});
    sim.inject("stale\r");
    ASSERT_TRUE(
        Readable(sim.slaveFd()));  // queued on the line, nobody reads it
    Device dev(sim.ptyName());
    ASSERT_EQ(OpenChannel(dev.get(), 0, 0), 1);
    // A short timeout is enough because silence is the expected result; with the default the
    // passing test would take 3 seconds.
    EXPECT_FALSE(Readable(dev->portHandle, 50));
}

TEST(ChannelOpen, EachFailureIsLoggedAndLeavesTheRecordClosed) {
    SimAdapter sim({.pty = true, .tcp = false});
    // Connects succeed, and no peer opens or closes descriptors meanwhile.
    IdleListener listener;
    const std::string listening = listener.name();
    char dir[] = "/tmp/tavro_chan_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The file can be opened like a device but is no terminal, so this case gets past the open and
    // fails at the first terminal call.
    const std::string plainFile = std::string(dir) + "/ttyPLAIN";
    close(open(plainFile.c_str(), O_CREAT | O_WRONLY, 0600));

    struct Case {
        std::string name;
        PlatOp op;
        int err;
        int rtsCtsFlow;
        std::string message;  // exact, or a prefix when it ends in '('
        bool reopens;         // the same record opens on a second try
    };
    // Rows with PLAT_OP_NONE fail by themselves, and their numbers are Linux errno values: 2 for a
    // missing path, 25 for a non-terminal, 111 for a refused connect. The other rows inject a
    // number that must reappear unchanged in the message, so 71 at PLAT_OP_SERIAL_LINE gives
    // "SetCommState (71)". The row for PLAT_OP_SERIAL_FLOW has to ask for flow control to reach
    // that step.
    const Case cases[] = {
        {std::string(dir) + "/missing/ttyNONE:", PLAT_OP_NONE, 0, 1,
         "CreateFile (2)", false},
        {plainFile + ":", PLAT_OP_NONE, 0, 1, "SetCommTimeouts (25)",
         false},  // not a terminal
        {sim.ptyName(), PLAT_OP_SERIAL_TIMEOUTS, 5, 0, "SetCommTimeouts (5)",
         true},
        {sim.ptyName(), PLAT_OP_SERIAL_LINE, 71, 0, "SetCommState (71)", true},
        {sim.ptyName(), PLAT_OP_SERIAL_LINE, 71, 1, "SetCommState (71)",
         true},  // first of two steps
        {sim.ptyName(), PLAT_OP_SERIAL_FLOW, 22, 1, "SetCommState (22)", true},
        {listening, PLAT_OP_SOCKET_CREATE, 24, 0, "socket (24)", true},
        {"nosuch..invalid:80", PLAT_OP_NONE, 0, 0, "gethostbyname (",
         false},  // refused without a query
        {"127.0.0.1:" + std::to_string(ClosedPort()), PLAT_OP_NONE, 0, 0,
         "connect (111)", false},
        {listening, PLAT_OP_NONBLOCK, 9, 0, "ioctlsocket (9)", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        Device dev(c.name);
        ASSERT_NE(dev->deviceType, DEVTYPE_NONE);
        LogCapture log(LOG_VERBOSE);
        // The count is taken after the listener, the record and the log capture exist, so a
        // difference later on comes from the open attempt.
        const int fds = CountFds();
        if (c.op != PLAT_OP_NONE) PlatFailCall(c.op, 0, c.err);
        const auto t0 = Clock::now();
        EXPECT_EQ(OpenChannel(dev.get(), 1, c.rtsCtsFlow), 0);
        EXPECT_LT(Clock::now() - t0, 5s);
        // The injection is switched off here, because the second open further down has to run
        // without it.
        PlatFailCall(PLAT_OP_NONE, 0, 0);

        EXPECT_EQ(dev->channelOpen, 0u);
        EXPECT_EQ(dev->portHandle, -1);
        EXPECT_EQ(dev->socketHandle, -1);
        EXPECT_EQ(dev->useOverlapped, 1u);  // set before anything could fail
        EXPECT_EQ(CountFds(),
                  fds);  // whatever the attempt opened is closed again
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << log.text();
        EXPECT_EQ(lines[0].substr(0, 4), "*** ");
        const std::string msg = log.messages()[0];
        if (c.message.back() == '(') {
            // rfind with position 0 matches at the start of the text or not at all, which makes it
            // a prefix test. The resolver's error number is left open and just the closing bracket
            // is checked.
            EXPECT_EQ(msg.rfind(c.message, 0), 0u) << msg;
            EXPECT_EQ(msg.back(), ')') << msg;
        } else {
            EXPECT_EQ(msg, c.message);
        }
        if (c.reopens) {
            EXPECT_EQ(OpenChannel(dev.get(), 0, 0), 1);
            EXPECT_EQ(dev->channelOpen, 1u);
        }
    }
    // The file goes first, since rmdir removes a directory only when it is empty.
    unlink(plainFile.c_str());
    rmdir(dir);
}

TEST(ChannelOpen, ARecordWithoutTypeOpensNothingAndLogsNothing) {
    Device dev("nothing");
    ASSERT_EQ(dev->deviceType, DEVTYPE_NONE);
    LogCapture log(LOG_VERBOSE);
    EXPECT_EQ(OpenChannel(dev.get(), 1, 1), 0);
    // The request asked for 1. Without a device type the call returns before it stores the choice,
    // unlike the failures of typed records above, which leave it at 1.
    EXPECT_EQ(dev->useOverlapped, 0u);
    EXPECT_EQ(dev->channelOpen, 0u);
    EXPECT_EQ(dev->portHandle, -1);
    EXPECT_EQ(dev->socketHandle, -1);
    EXPECT_EQ(WriteData(dev.get(), "C\r", 2, 1), -1);
    uint8_t buf[8];
    uint32_t got = 0;
    EXPECT_EQ(ReadData(dev.get(), buf, sizeof buf, &got, 1), -1);
    // The type is examined again on every call; that trace is the only line.
    for (const std::string &l : log.lines())
        EXPECT_EQ(l.substr(0, 4), "+++ ") << l;
}

TEST(ChannelClose, ClosesOnlyTheHandleOfTheDeviceType) {
    SimAdapter sim;
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    auto pipeWorks = [&] {
        // One byte goes in and comes out again, which leaves the pipe empty for the next check.
        // The read runs only after a successful write, because reading the empty pipe would block.
        return write(pipeFds[1], "x", 1) == 1 && [&] {
            char c;
            return read(pipeFds[0], &c, 1) == 1;
        }();
    };

    {  // nothing open
        Device dev(sim.ptyName());
        EXPECT_EQ(CloseChannel(dev.get()), 0);
    }
    for (const char *name :
         {"COM9:", "host:80", "nothing"}) {  // flag set, no handle
        SCOPED_TRACE(name);
        Device dev(name);
        // The open flag is set by hand with no handle behind it. The close then reports 0, as
        // there was nothing to close, but must still clear the flag.
        dev->channelOpen = 1;
        EXPECT_EQ(CloseChannel(dev.get()), 0);
        EXPECT_EQ(dev->channelOpen, 0u);
    }
    {  // network: the socket goes, the device handle stays
        Device dev(sim.tcpName());
        ASSERT_EQ(OpenChannel(dev.get(), 0, 0), 1);
        ASSERT_TRUE(sim.waitConnections(1, 3s));
        // The pipe's write end stands in the field that does not belong to this device type. If
        // the close touched it, the field would change or pipeWorks would fail.
        dev->portHandle = pipeFds[1];
        EXPECT_EQ(CloseChannel(dev.get()), 1);
        EXPECT_EQ(dev->socketHandle, -1);
        EXPECT_EQ(dev->portHandle, pipeFds[1]);
        EXPECT_TRUE(pipeWorks());
        // The adapter's count falling to 0 shows that the connection really ended, and not just
        // that the field was reset.
        EXPECT_TRUE(Eventually([&] { return sim.openConnections() == 0; }));
        dev->portHandle = -1;
    }
    {  // serial: the device handle goes, the socket stays
        Device dev(sim.ptyName());
        ASSERT_EQ(OpenChannel(dev.get(), 0, 0), 1);
        // The number is kept because the close overwrites the field with -1; fcntl on it fails
        // afterwards only if the descriptor itself was closed.
        const PlatHandle port = dev->portHandle;
        dev->socketHandle = pipeFds[1];
        EXPECT_EQ(CloseChannel(dev.get()), 1);
        EXPECT_EQ(dev->portHandle, -1);
        EXPECT_EQ(dev->socketHandle, pipeFds[1]);
        EXPECT_EQ(fcntl(port, F_GETFD), -1);
        EXPECT_TRUE(pipeWorks());
        // The pipe is taken out of the record before the destructor runs, since the test closes
        // that descriptor itself.
        dev->socketHandle = -1;
    }
    close(pipeFds[0]);
    close(pipeFds[1]);
}

// ---------------------------------------------------------------------------
// Raw transfers
// ---------------------------------------------------------------------------

std::string Pattern(size_t n, char first = 'A') {
    std::string s(n, '\0');
    // The letters repeat after 26 places, so lost or swapped bytes show in a comparison: 3000
    // bytes from 'A' end with 'J', as 2999 % 26 is 9. No carriage return occurs among them.
    for (size_t i = 0; i < n; ++i) s[i] = char(first + i % 26);
    return s;
}

TEST(ChannelIo, BytesTravelBothWays) {
    SimAdapter sim;
    for (Link l : {Link::Pty, Link::Tcp}) {
        SCOPED_TRACE(LinkName(l));
        sim.clearLines();
        // One adapter serves both links, so what it received in the first pass is skipped by
        // position.
        const size_t before = sim.received().size();
        Device dev(NameOf(sim, l));
        ASSERT_EQ(OpenChannel(dev.get(), 0, 0), 1);

        const std::string out = Pattern(3000);
        // 77 is a value no call here should leave behind; it shows that the count is stored and
        // not merely left alone.
        uint32_t n = 77;
        EXPECT_EQ(
            WriteCommChannel(dev.get(), out.data(), uint32_t(out.size()), &n),
            1);
        EXPECT_EQ(n, out.size());
        EXPECT_EQ(ReceivedAtLeast(sim, before + out.size()).substr(before),
                  out);

        if (l == Link::Tcp) {
            // The connect can return before the adapter has accepted the connection, so the test
            // waits until there is one to carry the injected bytes.
            ASSERT_TRUE(Eventually([&] { return sim.openConnections() == 1; }));
        }
        const std::string in = Pattern(3000, 'a');
        sim.inject(in);
        std::string got;
        const auto end = Clock::now() + 3s;
        // A read may return part of the data, or succeed with a count of 0 when nothing has
        // arrived yet. The pieces are therefore collected until the length is reached or 3 seconds
        // have passed.
        while (got.size() < in.size() && Clock::now() < end) {
            char buf[4096];
            uint32_t k = 0;
            ASSERT_EQ(ReadCommChannel(dev.get(), buf, sizeof buf, &k), 1);
            got.append(buf, k);
        }
        EXPECT_EQ(got, in);

        // An empty buffer reads nothing, and that is no failure.
        sim.inject("zz");
        // Data must be waiting, so that the count of 0 comes from the empty buffer. On a stream
        // socket a receive of length 0 returns 0, the same value as a closed peer, and the two
        // must not be confused.
        ASSERT_TRUE(Readable(HandleOf(dev.get())));
        n = 77;
        char one;
        EXPECT_EQ(ReadCommChannel(dev.get(), &one, 0, &n), 1);
        EXPECT_EQ(n, 0u);
    }
}

TEST(ChannelIo, WriteOnAClosedChannelFailsWithCountZero) {
    SimAdapter sim({.pty = true, .tcp = false});
    Device dev(sim.ptyName());
    // Even an empty write is refused on a closed channel, so length 0 is no shortcut to success.
    for (uint32_t len : {1u, 0u}) {
        uint32_t n = 77;
        EXPECT_EQ(WriteCommChannel(dev.get(), "x", len, &n), 0) << len;
        EXPECT_EQ(n, 0u) << len;
    }
    EXPECT_EQ(ReceivedAfterPause(sim), "");
}

// ---------------------------------------------------------------------------
// Transmit coalescing
// ---------------------------------------------------------------------------

class Transmit : public testing::Test {
protected:
    // The adapter is declared before the device because the device needs its name, and because
    // members are destroyed in reverse: the channel closes while the adapter still exists.
    SimAdapter sim{{.pty = true, .tcp = false}};
    Device dev{sim.ptyName()};
    // When this assertion fails, gtest skips the test body, so the tests can rely on an open
    // channel.
    void SetUp() override { ASSERT_EQ(OpenChannel(dev.get(), 0, 0), 1); }
    int Buffer(const std::string &s, int flush, uint32_t *n) {
        *n = 77;
        return BufferedWrite(dev.get(), s.data(), uint32_t(s.size()), n, flush);
    }
};

TEST_F(Transmit, FullBufferGoesOutAndTheNewByteWaitsAlone) {
    // 511 bytes are the longest content that may wait. One more would make 512, so the old bytes
    // are sent and the new byte starts the buffer afresh.
    const std::string a(511, 'a');
    uint32_t n;
    EXPECT_EQ(Buffer(a, 0, &n), 1);
    EXPECT_EQ(n, 511u);
    EXPECT_EQ(dev->txPending, 511u);
    EXPECT_EQ(ReceivedAfterPause(sim), "");

    EXPECT_EQ(Buffer("b", 0, &n), 1);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(dev->txPending, 1u);
    // First the 511 bytes are awaited, then a pause gives a wrongly sent "b" time to arrive;
    // checking at once could miss it.
    ReceivedAtLeast(sim, 511);
    EXPECT_EQ(ReceivedAfterPause(sim), a);

    // The flush reports success as 0, whereas BufferedWrite reports it as 1.
    EXPECT_EQ(DriverOps.FlushTransmit(dev.get()), 0);
    EXPECT_EQ(dev->txPending, 0u);
    EXPECT_EQ(ReceivedAtLeast(sim, 512), a + "b");

    // Nothing pending: nothing is sent.
    EXPECT_EQ(DriverOps.FlushTransmit(dev.get()), 0);
    EXPECT_EQ(ReceivedAfterPause(sim), a + "b");
}

TEST_F(Transmit, BytesAreAppendedWhileTheTotalStaysBelow512) {
    struct Case {
        size_t second;
        bool pendingSent;
    };
    // The two cases sit on either side of the limit: 100 + 411 = 511 stays in the buffer as a
    // whole, while 100 + 412 = 512 sends the first 100 and keeps the 412.
    for (const Case c : {Case{411, false}, Case{412, true}}) {
        SCOPED_TRACE(c.second);
        sim.clearLines();
        const size_t base = sim.received().size();
        const std::string p(100, 'p'), q(c.second, 'q');
        uint32_t n;
        EXPECT_EQ(Buffer(p, 0, &n), 1);
        EXPECT_EQ(Buffer(q, 0, &n), 1);
        EXPECT_EQ(n, c.second);
        EXPECT_EQ(dev->txPending, c.pendingSent ? c.second : 100 + c.second);
        if (c.pendingSent) ReceivedAtLeast(sim, base + 100);
        EXPECT_EQ(ReceivedAfterPause(sim).substr(base), c.pendingSent ? p : "");

        EXPECT_EQ(DriverOps.FlushTransmit(dev.get()), 0);
        // Whichever way the bytes were split, the order on the line is the order of the calls.
        EXPECT_EQ(ReceivedAtLeast(sim, base + 100 + c.second).substr(base),
                  p + q);
    }
}

TEST_F(Transmit, WritesOf512OrMoreGoOutDirectlyAfterThePendingBytes) {
    struct Case {
        size_t pending, len;
        int flush;
    };
    for (const Case c :
         {Case{100, 512, 0}, Case{0, 512, 0}, Case{30, 1000, 1}}) {
        SCOPED_TRACE(testing::Message() << c.pending << " + " << c.len);
        const size_t base = sim.received().size();
        const std::string p(c.pending, 'p'), big = Pattern(c.len);
        uint32_t n;
        if (c.pending) {
            ASSERT_EQ(Buffer(p, 0, &n), 1);
        }
        EXPECT_EQ(Buffer(big, c.flush, &n), 1);
        EXPECT_EQ(n, c.len);
        // A direct write leaves nothing behind in the buffer, even with flush 0.
        EXPECT_EQ(dev->txPending, 0u);
        EXPECT_EQ(ReceivedAtLeast(sim, base + c.pending + c.len).substr(base),
                  p + big);
    }
}

TEST_F(Transmit, CommandsFlushWhatIsPendingFirst) {
    uint32_t n;
    // The text has no carriage return, so the buffered 5 bytes and the 2 of the command must
    // arrive joined as 7. A command that overtook them would show as "C\rt1230".
    ASSERT_EQ(Buffer("t1230", 0, &n), 1);
    EXPECT_EQ(WriteData(dev.get(), "C\r", 2, 1), 0);
    EXPECT_EQ(ReceivedAtLeast(sim, 7), "t1230C\r");
    EXPECT_EQ(dev->txPending, 0u);

    // Length 0: only the flush.
    ASSERT_EQ(Buffer("r1230", 0, &n), 1);
    // A null pointer is accepted together with length 0.
    EXPECT_EQ(WriteData(dev.get(), nullptr, 0, 1), 0);
    EXPECT_EQ(dev->txPending, 0u);
    EXPECT_EQ(ReceivedAtLeast(sim, 12), "t1230C\rr1230");
    EXPECT_EQ(WriteData(dev.get(), nullptr, 0, 1), 0);
    EXPECT_EQ(ReceivedAfterPause(sim), "t1230C\rr1230");
}

// ---------------------------------------------------------------------------
// WriteData and ReadData
// ---------------------------------------------------------------------------

TEST(WriteData, OpensOnDemandWithPlainSettingsAndClosesUnlessKeptOpen) {
    for (Link l : {Link::Pty, Link::Tcp}) {
        for (int keepOpen : {0, 1}) {
            SCOPED_TRACE(testing::Message()
                         << LinkName(l) << " keepOpen " << keepOpen);
            SimAdapter sim;
            // Flow control is switched on beforehand, so finding it off later proves that the open
            // on demand set the line up itself.
            if (l == Link::Pty) CookLine(sim, true);
            Device dev(NameOf(sim, l));
            EXPECT_EQ(WriteData(dev.get(), "C\r", 2, keepOpen), 0);
            // With keepOpen 0 the channel has already been closed here, so this also checks that
            // closing does not lose the bytes just written.
            EXPECT_TRUE(sim.waitFor("C", 3s));
            EXPECT_EQ(dev->channelOpen, uint32_t(keepOpen));
            EXPECT_EQ(HandleOf(dev.get()) != -1, keepOpen == 1);
            EXPECT_EQ(dev->useOverlapped, 0u);
            if (l == Link::Pty) {
                EXPECT_FALSE(HasFlowControl(sim));
            }
        }
    }
}

// No reply: ReadData gives up after its attempts, 10 ms apart (10 on a
// serial line, 100 over TCP), with one "read no data" line, and closes the
// channel it opened unless asked to keep it open.
TEST(ReadData, NoReplyGivesUpAfterTheLinksAttempts) {
    using ms = std::chrono::milliseconds;
    const struct Case {
        Link link;
        int keepOpen;
        // Ten attempts 10 ms apart come to about 100 ms and a hundred to about 1 s. The lower
        // bounds of 80 and 800 ms leave some slack for timing, and the upper ones allow for a busy
        // machine.
        ms least, most;
    } cases[] = {
        {Link::Pty, 0, 80ms, 2s},
        {Link::Tcp, 1, 800ms, 10s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(LinkName(c.link));
        SimAdapter sim(
            {.pty = c.link == Link::Pty, .tcp = c.link == Link::Tcp});
        if (c.link == Link::Pty) CookLine(sim, true);
        Device dev(NameOf(sim, c.link));
        LogCapture log(LOG_VERBOSE);
        uint8_t buf[64];
        uint32_t got = 77;
        const auto t0 = Clock::now();
        EXPECT_EQ(ReadData(dev.get(), buf, sizeof buf, &got, c.keepOpen), -1);
        const auto took = Clock::now() - t0;
        EXPECT_GE(took, c.least);
        EXPECT_LT(took, c.most);
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(dev->channelOpen, static_cast<uint32_t>(c.keepOpen));
        if (!c.keepOpen) {
            EXPECT_EQ(dev->portHandle, -1);
            EXPECT_EQ(dev->socketHandle, -1);
        }
        ASSERT_EQ(log.lines().size(), 1u) << log.text();
        EXPECT_EQ(log.lines()[0].substr(0, 4), "*** ");
        EXPECT_EQ(log.messages()[0].rfind("read no data (", 0), 0u)
            << log.text();
    }
}

// The purge's buffer size reads silently; the channel it opened on demand
// has the plain line settings.
TEST(ReadData, ThePurgesReadSizeGivesUpWithoutALine) {
    SimAdapter sim({.pty = true, .tcp = false});
    CookLine(sim, true);
    Device dev(sim.ptyName());
    LogCapture log(LOG_VERBOSE);
    // The size passed to ReadData is what selects the silent behaviour. A buffer of exactly
    // SILENT_READ_SIZE bytes therefore gets no "read no data" line, although the result is still
    // -1 and the attempts take the same time.
    uint8_t purge[SILENT_READ_SIZE];
    uint32_t got = 77;
    const auto t0 = Clock::now();
    EXPECT_EQ(ReadData(dev.get(), purge, SILENT_READ_SIZE, &got, 1), -1);
    EXPECT_GE(Clock::now() - t0, 80ms);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(dev->channelOpen, 1u);
    EXPECT_EQ(dev->useOverlapped, 0u);
    EXPECT_FALSE(HasFlowControl(sim));
}

TEST(ReadData, DataInTheFirstAttemptIsReturnedWithItsCount) {
    for (Link l : {Link::Pty, Link::Tcp}) {
        SCOPED_TRACE(LinkName(l));
        SimAdapter sim;
        Device dev(NameOf(sim, l));
        ASSERT_EQ(WriteData(dev.get(), "V\r", 2, 1), 0);
        // The reply is awaited before the read, so the first attempt finds it and no retry is
        // involved.
        ASSERT_TRUE(Readable(HandleOf(dev.get())));
        LogCapture log(LOG_VERBOSE);
        char buf[64];
        uint32_t got = 0;
        EXPECT_EQ(ReadData(dev.get(), buf, sizeof buf, &got, 1), 0);
        EXPECT_EQ(std::string(buf, got), "V1013\r");

        // A reply larger than the buffer fills it; keepOpen 0 closes afterwards.
        sim.inject("0123456789ABCDEF");
        ASSERT_TRUE(Readable(HandleOf(dev.get())));
        // 16 bytes are waiting and 8 are asked for: the call succeeds with the first 8 and does
        // not treat the rest as an error.
        EXPECT_EQ(ReadData(dev.get(), buf, 8, &got, 0), 0);
        EXPECT_EQ(std::string(buf, got), "01234567");
        EXPECT_EQ(dev->channelOpen, 0u);
        EXPECT_EQ(log.text(), "");
    }
}

TEST(ReadData, APeerThatClosedIsAFailedReadNotSilence) {
    SimAdapter sim({.pty = false, .tcp = true});
    Device dev(sim.tcpName());
    ASSERT_EQ(OpenChannel(dev.get(), 0, 0), 1);
    ASSERT_TRUE(sim.waitConnections(1, 3s));
    sim.dropConnections();
    // A closed connection counts as readable, so this waits until the end has reached the driver's
    // side.
    ASSERT_TRUE(Readable(dev->socketHandle));
    char buf[64];
    uint32_t got = 0;
    // The end of the stream is reported as a failure with result 0, which sets it apart from an
    // idle link, where the read succeeds with a count of 0.
    EXPECT_EQ(ReadCommChannel(dev.get(), buf, sizeof buf, &got), 0);

    LogCapture log(LOG_VERBOSE);
    // The loss is still there on the second read. It must be logged as ECONNRESET, with no "read
    // no data" line beside it.
    EXPECT_EQ(ReadData(dev.get(), buf, sizeof buf, &got, 0), -1);
    EXPECT_EQ(dev->channelOpen, 0u);
    ASSERT_EQ(log.lines().size(), 1u) << log.text();
    EXPECT_TRUE(
        log.has("*** ", "ReadCommChannel (" + std::to_string(ECONNRESET) + ")"))
        << log.text();
}

TEST(WriteData, AChannelThatCannotBeWrittenIsAFailure) {
    {  // the device handle is gone under an open channel
        SimAdapter sim({.pty = true, .tcp = false});
        Device dev(sim.ptyName());
        ASSERT_EQ(OpenChannel(dev.get(), 0, 0), 1);
        LogCapture log(LOG_VERBOSE);
        // The descriptor is closed without telling the record, so channelOpen stays set, no open
        // on demand takes place and the write meets EBADF.
        PlatSerialClose(dev->portHandle);
        EXPECT_EQ(WriteData(dev.get(), "C\r", 2, 1), -1);
        EXPECT_TRUE(
            log.has("*** ", "WriteCommChannel (" + std::to_string(EBADF) + ")"))
            << log.text();
        // The number is no longer the record's, so the destructor must not find it and close it a
        // second time.
        dev->portHandle = -1;
    }
    {  // the TCP peer has gone: a send fails once the reset is back
        SimAdapter sim({.pty = false, .tcp = true});
        Device dev(sim.tcpName());
        ASSERT_EQ(OpenChannel(dev.get(), 0, 0), 1);
        ASSERT_TRUE(sim.waitConnections(1, 3s));
        sim.dropConnections();
        LogCapture log(LOG_VERBOSE);
        int r = 0;
        // The first send after the peer has gone can still succeed, because the kernel takes the
        // bytes before the reset comes back. Up to 100 tries with 10 ms between them give it about
        // a second.
        for (int i = 0; i < 100 && r == 0; ++i) {
            r = WriteData(dev.get(), "C\r", 2, 1);
            if (r == 0) std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(r, -1);
        // The failure itself at the lowest threshold, then the step's detail.
        const auto msgs = log.messages();
        ASSERT_EQ(msgs.size(), 2u) << log.text();
        // Either error is valid, depending on how far the reset has been processed. The one found
        // here is then required in the other line too, so both must report the same number.
        bool pipe =
            msgs[1] == "WriteCommChannel (" + std::to_string(EPIPE) + ")";
        bool reset =
            msgs[1] == "WriteCommChannel (" + std::to_string(ECONNRESET) + ")";
        EXPECT_TRUE(pipe || reset) << msgs[1];
        const int err = pipe ? EPIPE : ECONNRESET;
        EXPECT_TRUE(log.has("--- ", "channel write failed (" +
                                        std::to_string(err) +
                                        "): 2 bytes dropped"))
            << log.text();
    }
}

}  // namespace

namespace {

// A write that the stalled line cut off inside a line leaves the line's
// start at the adapter; the next write ends it with a carriage return
// first, so that the bytes after it make a line of their own.
TEST(ChannelIo, TheWriteAfterOneCutOffInsideALineEndsThatLineFirst) {
    SimAdapter sim({.pty = true, .tcp = false});
    Device dev(sim.ptyName());
    ASSERT_EQ(OpenChannel(dev.get(), 0, 0), 1);
    // With the adapter no longer reading, the line fills up and the long write cannot finish.
    sim.stopReading(true);
    const std::string unended(1 << 20, 'A');  // more than the line holds
    uint32_t n = 0;
    // The call fails but still stores how many bytes went out, and the rest of the test depends on
    // that count.
    EXPECT_EQ(WriteCommChannel(dev.get(), unended.data(),
                               uint32_t(unended.size()), &n),
              0);
    // Both bounds matter: with 0 bytes sent no line has been started, and with all of them sent
    // nothing was cut off.
    ASSERT_GT(n, 0u);
    ASSERT_LT(n, unended.size());
    // The count is saved because the writes below reuse n.
    const uint32_t cutAt = n;
    sim.stopReading(false);

    for (const char *line : {"t0010\r", "t0020\r"})
        EXPECT_EQ(WriteCommChannel(dev.get(), line, 6, &n), 1);
    // Three lines are due: the cut-off one and the two written after it. On a timeout the message
    // lists the length and last 8 characters of what arrived, since a whole line could be up to a
    // million bytes long.
    ASSERT_TRUE(sim.waitLines(3, 5s)) << [&] {
        std::string all;
        for (const std::string &t : sim.texts())
            all += std::to_string(t.size()) + ": " +
                   t.substr(t.size() > 8 ? t.size() - 8 : 0) + "\n";
        return all + "cut at " + std::to_string(cutAt);
    }();
    const auto texts = sim.texts();
    // The first line holds exactly the bytes counted as sent. Without the extra carriage return,
    // "t0010" would be stuck to its end and the frame lost.
    EXPECT_EQ(texts[0], std::string(cutAt, 'A'));
    EXPECT_EQ(texts[1], "t0010");
    EXPECT_EQ(texts[2], "t0020");
}

}  // namespace
