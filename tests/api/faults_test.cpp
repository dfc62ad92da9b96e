// Adapters that misbehave and applications that make mistakes: every call
// returns within its bound, nothing accepted is lost without a trace, and the
// device closes cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "api_support.h"
#include "listener.h"
#include "log_capture.h"
#include "sim_adapter.h"
#include "tavro_api.h"

using namespace api;
using sim::SimAdapter;
using Texts = std::vector<std::string>;

namespace {

// Runs f on a thread of its own.  When it has not returned within limit,
// unstick() is called so that it can, and *inTime is false.  The time f took.
ms Bounded(const std::function<void()> &f, ms limit,
           const std::function<void()> &unstick, bool *inTime) {
    const auto start = Clock::now();
    auto done = std::async(std::launch::async, f);
    *inTime = done.wait_for(limit) == std::future_status::ready;
    if (!*inTime) unstick();
    done.get();
    return std::chrono::duration_cast<ms>(Clock::now() - start);
}

// Runs a program to its end, or kills it after limit: its exit status, or
// -1 when it did not end in time or could not start.
int RunProgram(const std::vector<std::string> &args, ms limit) {
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    const bool ended = Eventually(
        [&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HasMessageStarting(const LogCapture &log, const std::string &marker,
                        const std::string &start) {
    for (const std::string &l : log.lines())
        if (l.compare(0, 4, marker) == 0 && l.size() > 33 &&
            l.compare(33, start.size(), start) == 0)
            return true;
    return false;
}

const CanMessage kFrame = Frame(0x123, {0, 1, 2, 3, 4, 5, 6, 7});
const std::string kLine = "t12380001020304050607";

struct LinkTest : testing::TestWithParam<bool> {
    SimAdapter sim;
    std::string name() const {
        return GetParam() ? sim.tcpName() : sim.ptyName();
    }
};

std::string LinkName(const testing::TestParamInfo<bool> &i) {
    return i.param ? "Tcp" : "Pty";
}

// The adapter stops reading while the application writes: a write that can
// move nothing fails after about a second, says so in the log and in the
// status word, and neither the writes nor the close hang.
TEST_P(LinkTest, AnAdapterThatStopsReadingHoldsNoCall) {
    LogCapture log(LOG_MINIMAL);
    const int fds = CountFds();
    const int32_t h = TAVRO_Open(name().c_str(), MODE_NORMAL);
    ASSERT_GT(h, 0);
    sim.stopReading(true);

    const std::vector<CanMessage> batch(100, kFrame);
    int32_t failure = ERR_OK;
    uint32_t failedCount = 0;
    ms worst{0};
    bool inTime = false;
    Bounded(
        [&] {
            const auto end = Clock::now() + 20s;
            while (failure == ERR_OK && Clock::now() < end) {
                const auto t0 = Clock::now();
                uint32_t n = 0;
                failure = TAVRO_Write(h, batch.data(), 100, &n);
                failedCount = n;
                worst = std::max(
                    worst, std::chrono::duration_cast<ms>(Clock::now() - t0));
            }
        },
        30s, [&] { sim.stopReading(false); }, &inTime);
    ASSERT_TRUE(inTime) << "a write blocked";
    EXPECT_EQ(failure, ERR_GENERIC);
    EXPECT_LT(failedCount, 100u);
    EXPECT_LT(worst, 3s);
    EXPECT_TRUE(HasMessageStarting(
        log, "--- ",
        "channel write failed (" + std::to_string(ETIMEDOUT) + "): "))
        << log.text();

    // Reading again, the adapter answers the status query: frames were dropped.
    sim.stopReading(false);
    uint32_t status = 0;
    EXPECT_TRUE(Eventually(
        [&] {
            return TAVRO_Ioctl(h, REQ_GET_STATUS,
                               reinterpret_cast<uintptr_t>(&status)) == ERR_OK;
        },
        10s));
    EXPECT_NE(status & STATUS_TX_DROPPED, 0u) << std::hex << status;

    // Stalled again, the close still ends.
    sim.stopReading(true);
    uint32_t n = 0;
    for (int i = 0;
         i < 20000 && TAVRO_Write(h, batch.data(), 100, &n) == ERR_OK; ++i) {}
    int32_t closed = ERR_GENERIC;
    const ms took = Bounded([&] { closed = TAVRO_Close(h); }, 30s,
                            [&] { sim.stopReading(false); }, &inTime);
    EXPECT_TRUE(inTime);
    EXPECT_EQ(closed, ERR_OK);
    EXPECT_LT(took, 8s);
    // Reading again, the adapter sees the end of the connection.
    sim.stopReading(false);
    EXPECT_TRUE(Eventually([&] { return CountFds() == fds; }, 5s))
        << CountFds() << " vs " << fds;
}

// Frames are sent all the time while the application configures: every
// request succeeds in bounded time, and every accepted frame arrives.
TEST_P(LinkTest, ConfigurationWhileFramesAreSentNeitherHangsNorFails) {
    const int32_t h = TAVRO_Open(name().c_str(), MODE_NORMAL);
    ASSERT_GT(h, 0);
    const ms period = GetParam() ? 5ms : 1ms;
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> accepted{0};
    std::thread writer([&] {
        const auto end = Clock::now() + 30s;  // also ends a request that hangs
        while (!stop && Clock::now() < end) {
            uint32_t n = 0;
            if (TAVRO_Write(h, &kFrame, 1, &n) == ERR_OK) accepted += n;
            std::this_thread::sleep_for(period);
        }
    });
    std::this_thread::sleep_for(50ms);
    for (int i = 0; i < 4; ++i) {
        auto t0 = Clock::now();
        EXPECT_EQ(TAVRO_Ioctl(h, REQ_SET_SPEED, 6), ERR_OK) << i;
        EXPECT_LT(Clock::now() - t0, 6s) << i;
        uint32_t status = 0;
        t0 = Clock::now();
        EXPECT_EQ(TAVRO_Ioctl(h, REQ_GET_STATUS,
                              reinterpret_cast<uintptr_t>(&status)),
                  ERR_OK)
            << i;
        EXPECT_LT(Clock::now() - t0, 1s) << i;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(TAVRO_Flush(h), ERR_OK);
    EXPECT_GT(accepted.load(), 0u);
    EXPECT_TRUE(
        Eventually([&] { return sim.count(kLine) == accepted.load(); }, 5s))
        << sim.count(kLine) << " of " << accepted.load();
    EXPECT_EQ(TAVRO_Close(h), ERR_OK);
}

INSTANTIATE_TEST_SUITE_P(Links, LinkTest, testing::Values(false, true),
                         LinkName);

// An adapter that streams without pause does not keep the open from
// returning: the purge before each command ends after about a second.
TEST(Faults, AnAdapterThatKeepsTalkingCannotHoldTheOpen) {
    SimAdapter sim({.pty = true, .tcp = false});
    sim.sendFrames(kLine + "\r", 10'000'000, 50'000);
    int32_t h = 0;
    bool inTime = false;
    const ms took =
        Bounded([&] { h = TAVRO_Open(sim.ptyName().c_str(), MODE_NORMAL); },
                20s, [&] { sim.stopFrames(); }, &inTime);
    sim.stopFrames();
    EXPECT_TRUE(inTime);
    EXPECT_LT(took, 8s);
    if (h > 0) {
        EXPECT_EQ(TAVRO_Close(h), ERR_OK);
    }
}

// A serial device serves one handle.  A second open fails before it sends a
// byte, and the first handle goes on receiving whole frames.
TEST(Faults, ASecondOpenOfASerialDeviceFailsCleanly) {
    SimAdapter sim({.pty = true, .tcp = false});
    const int32_t h = OpenOnSim(sim, sim.ptyName());
    ASSERT_EQ(h, 1);
    {
        LogCapture log(LOG_MINIMAL);
        EXPECT_EQ(TAVRO_Open(sim.ptyName().c_str(), MODE_NORMAL),
                  ERR_NO_DEVICE);
        EXPECT_TRUE(log.contains("is in use")) << log.text();
        size_t lines = 0;
        for (const std::string &m : log.messages())
            lines += m.find("is in use") != std::string::npos;
        EXPECT_EQ(lines, 1u) << "the refusal is said once";
    }
    // Nor can another process take it.
    const int status =
        RunProgram({TAVRO_SEND_TOOL, sim.ptyName(), "123#11"}, 20s);
    EXPECT_GT(status, 0) << "the second process's open did not fail";
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sim.texts(), Texts{}) << "a refused open sent something";

    sim.sendFrames("t1232AABB\r", 2000, 0);
    const auto got = ReadFrames(h, 2000, 5s);
    ASSERT_EQ(got.size(), 2000u);
    for (const CanMessage &m : got) {
        ASSERT_EQ(m.Id, 0x123u);
        ASSERT_EQ(m.Size, 2);
        ASSERT_EQ(m.Data[0], 0xAA);
        ASSERT_EQ(m.Data[1], 0xBB);
    }
    EXPECT_EQ(TAVRO_Close(h), ERR_OK);

    // Closed, the device is free again.
    const int32_t again = TAVRO_Open(sim.ptyName().c_str(), MODE_NORMAL);
    EXPECT_EQ(again, 1);
    if (again > 0) {
        EXPECT_EQ(TAVRO_Close(again), ERR_OK);
    }
}

// A listener whose accept queue is full answers no connect: the open fails
// after the connect's time limit, not after the system's minutes.
TEST(Faults, AListenerThatNeverAcceptsFailsTheOpenInBoundedTime) {
    testing_support::IdleListener listener(0);
    // Connects that are never accepted, until one gets no answer.
    ASSERT_TRUE(listener.fill()) << "the accept queue did not fill";

    const std::string name = listener.name();
    LogCapture log(LOG_VERBOSE);
    int32_t h = 0;
    bool inTime = false;
    const ms took = Bounded([&] { h = TAVRO_Open(name.c_str(), MODE_NORMAL); },
                            30s, [&] { listener.close(); }, &inTime);
    EXPECT_TRUE(inTime);
    EXPECT_EQ(h, ERR_NO_DEVICE);
    EXPECT_LT(took, 8s);
    EXPECT_TRUE(log.has("*** ", "connect (" + std::to_string(ETIMEDOUT) + ")"))
        << log.text();
}

// Every frame that TAVRO_Write accepted before the close reaches an adapter
// that keeps reading, over TCP too: here the adapter is still busy with the
// last 2000 when the close begins, and frames keep coming in from the bus.
TEST(Faults, CloseOverTcpDeliversEveryAcceptedFrame) {
    SimAdapter sim({.pty = false, .tcp = true});
    const int32_t h = TAVRO_Open(sim.tcpName().c_str(), MODE_NORMAL);
    ASSERT_GT(h, 0);
    sim.sendFrames("t0011AA\r", 1'000'000, 2000);
    const std::vector<CanMessage> batch(100, kFrame);
    for (int i = 0; i < 200; ++i) {
        if (i == 180) sim.stopReading(true);
        uint32_t n = 0;
        ASSERT_EQ(TAVRO_Write(h, batch.data(), 100, &n), ERR_OK);
        ASSERT_EQ(n, 100u);
    }
    auto closing =
        std::async(std::launch::async, [&] { return TAVRO_Close(h); });
    std::this_thread::sleep_for(300ms);
    sim.stopReading(false);
    EXPECT_EQ(closing.get(), ERR_OK);
    sim.stopFrames();
    EXPECT_TRUE(Eventually([&] { return sim.count(kLine) == 20000; }, 10s))
        << sim.count(kLine);
}

// After the TCP peer has gone, writes fail and say so: the flush that could
// not send, and a batch whose own write failed with the count taken before.
TEST(Faults, WritesToAGonePeerAreFailures) {
    SimAdapter sim({.pty = false, .tcp = true});
    const int32_t h = TAVRO_Open(sim.tcpName().c_str(), MODE_NORMAL);
    ASSERT_GT(h, 0);
    ASSERT_TRUE(sim.waitFor("O", 3s));
    LogCapture log(LOG_MINIMAL);
    sim.dropConnections();

    int32_t flushed = ERR_OK;
    for (int i = 0; i < 50 && flushed == ERR_OK; ++i) {
        uint32_t n = 0;
        TAVRO_Write(h, &kFrame, 1, &n);
        flushed = TAVRO_Flush(h);
        if (flushed == ERR_OK) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(flushed, ERR_GENERIC);

    // The failed send, or the receive side's notice of the end of the
    // connection (after which writes are refused outright), was said.
    const std::vector<CanMessage> batch(100, kFrame);
    uint32_t n = 77;
    EXPECT_EQ(TAVRO_Write(h, batch.data(), 100, &n), ERR_GENERIC);
    EXPECT_LT(n, 100u);
    EXPECT_TRUE(
        HasMessageStarting(
            log, "--- ",
            "channel write failed (" + std::to_string(EPIPE) + "): ") ||
        HasMessageStarting(log, "--- ", "the link to the adapter is lost ("))
        << log.text();
    EXPECT_EQ(TAVRO_Close(h), ERR_OK);
}

// Null pointers where a call needs an address: a clear error after the
// call's trace line, nothing sent, and the device goes on working.
TEST(NullPointers, AreRefusedAfterTheTraceLine) {
    SimAdapter sim({.pty = true, .tcp = false});
    const int32_t h = OpenOnSim(sim, sim.ptyName());
    ASSERT_EQ(h, 1);
    LogCapture log(LOG_NORMAL);

    CanMessage buf[4];
    uint32_t n = 0;
    struct Case {
        const char *trace;
        std::function<int32_t()> call;
        int32_t want;
    };
    const std::vector<Case> cases = {
        {"TAVRO_Read(", [&] { return TAVRO_Read(h, nullptr, 4, &n); },
         ERR_GENERIC},
        {"TAVRO_Read(", [&] { return TAVRO_Read(h, buf, 4, nullptr); },
         ERR_GENERIC},
        {"TAVRO_Write(", [&] { return TAVRO_Write(h, nullptr, 1, &n); },
         ERR_GENERIC},
        {"TAVRO_Write(", [&] { return TAVRO_Write(h, &kFrame, 1, nullptr); },
         ERR_GENERIC},
        {"TAVRO_Ioctl(1, 2,", [&] { return TAVRO_Ioctl(h, REQ_GET_HWINFO, 0); },
         ERR_IOCTL},
        {"TAVRO_Ioctl(1, 4,", [&] { return TAVRO_Ioctl(h, REQ_SET_BTR, 0); },
         ERR_IOCTL},
        {"TAVRO_Ioctl(1, 5,", [&] { return TAVRO_Ioctl(h, REQ_GET_STATUS, 0); },
         ERR_IOCTL},
        {"TAVRO_Ioctl(1, 6,",
         [&] { return TAVRO_Ioctl(h, REQ_SET_CODE_MASK, 0); }, ERR_IOCTL},
        {"TAVRO_Ioctl(0, 11,",
         [&] { return TAVRO_Ioctl(0, REQ_GET_API_VERSION, 0); }, ERR_IOCTL},
        {"TAVRO_Ioctl(1, 12,",
         [&] { return TAVRO_Ioctl(h, REQ_SET_FILTERS, 0); }, ERR_IOCTL},
        {"TAVRO_GetErrorString(",
         [&] { return TAVRO_GetErrorString(ERR_OK, nullptr, 10); },
         ERR_GENERIC},
    };
    for (const Case &c : cases) {
        const size_t before = log.lines().size();
        EXPECT_EQ(c.call(), c.want) << c.trace;
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), before + 2) << c.trace << "\n" << log.text();
        EXPECT_TRUE(lines[before].compare(0, 4, "+++ ") == 0 &&
                    lines[before].compare(33, std::strlen(c.trace), c.trace) ==
                        0)
            << lines[before];
        EXPECT_EQ(lines[before + 1].compare(0, 4, "--- "), 0)
            << lines[before + 1];
        EXPECT_NE(lines[before + 1].find("null pointer"), std::string::npos)
            << lines[before + 1];
    }
    FreeDeviceList(nullptr);  // does nothing
    // Zero records at a null address are no mistake.
    EXPECT_EQ(TAVRO_Read(h, nullptr, 0, &n), ERR_OK);
    EXPECT_EQ(TAVRO_Write(h, nullptr, 0, &n), ERR_OK);

    EXPECT_EQ(sim.texts(), Texts{});
    EXPECT_EQ(TAVRO_Write(h, &kFrame, 1, &n), ERR_OK);
    EXPECT_TRUE(sim.waitFor(kLine, 3s));
    EXPECT_EQ(TAVRO_Close(h), ERR_OK);
}

}  // namespace
