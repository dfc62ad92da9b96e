// Emulated CAN ASCII adapter: what the tests, the tools (tavro-sim,
// tavro-demo) and the benchmarks talk to in place of real hardware.  It is
// built as the library tavro_sim_adapter and never installed.
//
// A SimAdapter answers the host on a pseudo-terminal and/or a loopback TCP
// listener, from one background thread. Every line the host sends (cut on CR,
// recorded without it) is kept with the time it arrived and the connection it
// came on: 0 is the pty, TCP connections are 1, 2, 3... in accept order. The
// reply goes back on the connection the command came on. State (serial,
// status, scripted behaviour, recorded lines) lives as long as the adapter,
// across any number of host connections. All calls are thread-safe and every
// wait takes a timeout.
//
// Names for the host:
//   ptyName()   "<tmpdir>/ttySIM0:"  (ptyPath() is the same without the colon)
//   tcpName()   "127.0.0.1:<port>"
//   slaveFd()   the adapter's own slave descriptor, open for its whole life so
//               the host's closes never hang up the line; tcgetattr() on it
//               shows the line settings the host applied.
//
// Recording:
//   lines(), texts(), received()   lines with time/connection, texts, raw bytes
//   waitLines(n, t), waitFor(text, t), count(text), clearLines()
//   takeLines()        the lines so far, removed from the record (for streaming)
//   connectionsAccepted(), openConnections() (TCP only), waitConnections(n, t)
//
// Scripting (the command char is the line's first char; an empty line is '\r'):
//   refuse(c)          reply BEL in place of the normal reply
//   silent(on)         no replies at all; silentFor(c) no reply to c only
//   replyDelay(d)      every reply leaves d after its command arrived
//   setReply(c, bytes) send exactly these bytes as the reply to c; clearReply(c)
//   splitReplies(n, gap)  every reply leaves in pieces of n bytes, gap apart
//                      (separate TCP segments); n 0: whole again
//   hangUpOn(c, on, reset)  a TCP connection that gets command c closes
//                      instead of replying (end of stream, or a reset)
//   setSerial/setVersion/setStatus   what N, V and F report
//   inject(bytes)      raw bytes to the pty and every open TCP connection
//   injectSplit(...)   the same in chunks, sleeping gap between them (blocks)
//   sendFrames(line, count, perSecond)  count copies of line at that rate, sent
//                      from the adapter's thread (perSecond 0: all at once);
//                      waitFramesSent(t) true once every copy is handed over
//                      (written, or queued behind bytes the host hasn't read)
//   sendNumbered(first, count, perSecond)  like sendFrames, with frames that
//                      carry their sequence number: numbered(first), ...; they
//                      are never dropped but wait while a host is behind
//   waitDrained(t)     true once no byte waits for a host (every job done and
//                      everything queued written to the pty or sockets)
//   lastSendAt()       the wall-clock time (system_clock) at which the latest
//                      write of queued bytes to a host began
//   stopFrames()       ends every sendFrames and sendBulk job and drops what waits for the
//                      host (an adapter that keeps talking falls silent)
//   sendBulk(bytes, times)  times copies of bytes to every connection open now,
//                      topped up as the host reads and never dropped (for
//                      feeding a host at full speed); waitBulkSent(t) true
//                      once every copy is handed over
//   dropConnections()  close every TCP connection, cleanly (the host reads end
//                      of file); returns once done. The listener stays.
//   resetConnections() close every TCP connection with a reset (the host reads
//                      ECONNRESET); returns once done.
//   stopReading(on)    stop reading from the host so its writes back up
//   readRate(bytes)    read at most this many bytes a second from each TCP
//                      host (0: as fast as they come), as a slow
//                      serial-to-Ethernet bridge does
//   refuseConnections(on)  close newly accepted sockets at once (not numbered)
// Bytes queued for a host that doesn't read are capped (a few MiB); past that
// they are dropped, as a real adapter's buffer would overflow.
//
// The bus (Options::bus): a frame one host sends on a connection whose CAN
// channel is open (from O, L or Y until C) is also received by every other
// connection whose channel is open, as on a shared bus; the sender still
// gets its "z"/"Z".  deliver(lines) hands frame lines (without their CR) to
// every open channel the same way, as traffic from the rest of the bus.
// Frames relayed or delivered to a connection carry a timestamp (four hex
// digits, milliseconds 0-59999) while that host has switched timestamps on
// ("Z1"), and pass the host's filter list ("f<id>,<mask>,<e|s>" after
// "f0,0"; a frame passes an entry of its kind when the bits set in the mask
// match; an empty list passes everything).  inject() and sendFrames() stay
// raw bytes to everyone.  openChannels() counts connections with an open
// channel.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

class SimAdapter {
public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        bool pty = true;
        bool tcp = true;
        uint16_t tcpPort = 0;  // 0: any free port
        uint32_t serial = 12345678;
        uint16_t version = 0x1013;
        bool bus = false;
    };

    // The extended frame that carries sequence number seq: the Id is the low
    // 29 bits, the 8 data bytes the whole number, most significant first.
    static std::string numbered(uint64_t seq);

    struct Line {
        std::string text;
        Clock::time_point at;
        int conn;
    };

    SimAdapter();
    explicit SimAdapter(const Options &options);
    ~SimAdapter();
    SimAdapter(const SimAdapter &) = delete;
    SimAdapter &operator=(const SimAdapter &) = delete;

    std::string ptyName() const {
        return ptyPath_.empty() ? "" : ptyPath_ + ":";
    }
    std::string ptyPath() const { return ptyPath_; }
    std::string slavePath() const { return slavePath_; }
    int slaveFd() const { return slave_; }
    std::string tcpName() const;
    uint16_t tcpPort() const { return port_; }

    std::vector<Line> lines() const;
    std::vector<std::string> texts() const;
    std::string received() const;
    bool waitLines(size_t n, std::chrono::milliseconds timeout);
    bool waitFor(const std::string &text, std::chrono::milliseconds timeout);
    size_t count(const std::string &text) const;
    void clearLines();
    std::vector<Line> takeLines();  // the lines so far, cleared from the record
    int connectionsAccepted() const;
    int openConnections() const;
    bool waitConnections(int accepted, std::chrono::milliseconds timeout);

    void refuse(char command, bool on = true);
    void silent(bool on);
    void silentFor(char command, bool on = true);
    void replyDelay(std::chrono::milliseconds d);
    void setReply(char command, std::string reply);
    void clearReply(char command);
    void splitReplies(size_t chunk, std::chrono::milliseconds gap);
    void hangUpOn(char command, bool on = true, bool reset = false);
    void setSerial(uint32_t serial);
    void setVersion(uint16_t version);
    void setStatus(uint8_t status);

    void inject(const std::string &bytes);
    void injectSplit(const std::string &bytes, size_t chunk,
                     std::chrono::milliseconds gap);
    void sendFrames(const std::string &line, unsigned count,
                    unsigned perSecond);
    bool waitFramesSent(std::chrono::milliseconds timeout);
    void sendNumbered(uint64_t first, unsigned count, unsigned perSecond);
    bool waitDrained(std::chrono::milliseconds timeout);
    std::chrono::system_clock::time_point lastSendAt() const;
    void stopFrames();
    void sendBulk(const std::string &bytes, uint64_t times);
    bool waitBulkSent(std::chrono::milliseconds timeout);
    void dropConnections();
    void resetConnections();
    void stopReading(bool on);
    void readRate(uint32_t bytesPerSecond);
    void refuseConnections(bool on);

    void deliver(const std::vector<std::string> &frameLines);
    int openChannels() const;

private:
    struct Conn {
        Conn(int f, int i) : fd(f), id(i) {}
        int fd;
        int id;  // 0: the pty master
        std::string rx, out;
        std::deque<std::pair<Clock::time_point, std::string>>
            later;  // delayed replies
        bool dead = false;
        // The host's CAN channel as its commands left it.
        bool channelOpen = false, timestamps = false;
        std::vector<std::array<uint32_t, 3>> filters;  // id, mask, extended
        uint64_t bulkLeft = 0;       // copies of bulk_ still to hand over
        Clock::time_point readAt{};  // with a read rate: the next read
    };
    struct Job {
        std::string line;
        unsigned left;
        Clock::duration every;
        Clock::time_point next;
        bool numbered = false;
        uint64_t seq = 0;
    };

    void setup(const Options &options);
    void closeAll();
    void wake();
    void run();
    void acceptAll();
    void readFrom(Conn &c);
    void onLine(Conn &c, std::string text);
    std::string replyTo(const std::string &text) const;
    void queue(Conn &c, const std::string &bytes);
    void pump(Clock::time_point now);
    void flush(Conn &c);
    void closeConn(Conn &c, bool graceful);
    int pollTimeout(Clock::time_point now) const;
    bool held(const Job &j) const;
    void follow(Conn &c, const std::string &text);
    void relay(const Conn *from, const std::string &frameLine);

    const Clock::time_point start_ = Clock::now();
    bool bus_ = false;

    // Fixed after construction.
    std::string dir_, ptyPath_, slavePath_;
    int master_ = -1, slave_ = -1, listen_ = -1, wake_ = -1;
    uint16_t port_ = 0;

    mutable std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false, dropReq_ = false, resetReq_ = false, reading_ = true,
         refuseConns_ = false;
    bool silent_ = false;
    uint32_t serial_;
    uint16_t version_;
    uint8_t status_ = 0;
    uint32_t readRate_ = 0;
    std::chrono::milliseconds delay_{0};
    size_t splitChunk_ = 0;
    std::chrono::milliseconds splitGap_{0};
    std::array<bool, 256> refuse_{}, silentFor_{};
    std::array<uint8_t, 256> hangUp_{};  // 1: close, 2: reset
    std::map<char, std::string> replies_;
    std::vector<Line> lines_;
    std::string received_;
    int accepted_ = 0;
    std::vector<std::unique_ptr<Conn>>
        conns_;  // added/removed by the loop thread only
    std::deque<Job> jobs_;
    std::string bulk_;
    std::chrono::system_clock::time_point lastSend_{};
    std::thread thread_;
};

}  // namespace sim
