// Adapters that die, reset, fall silent or talk rubbish while a device is
// open and receiving.  Whatever the adapter does, every call returns within
// its bound, no thread burns a core, the close completes and leaves no
// descriptor or thread behind, and the device opens again.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <random>

#include "api_support.h"
#include "fault_support.h"
#include "sim_adapter.h"
#include "tavro_api.h"

using namespace api;
using namespace faults;
using sim::SimAdapter;

namespace {

constexpr char kStreamLine[] = "t12321122\r";  // what the adapters stream

// What an adapter does to the open device.  The in-process adapter is used
// unless the case kills a child process.
struct FaultCase {
    const char *name;
    bool tcp;
    bool child;
    bool linkLost;  // the status word must come to say so
    // Starts the fault; returns what ends it (nothing for a lasting one).
    std::function<std::function<void()>(SimAdapter *, ChildSim *)> start;
};

// Random bytes, carriage returns among them, as fast as the adapter can
// send them, until stopped.
std::function<void()> Flood(SimAdapter *sim) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto t = std::make_shared<std::thread>([sim, stop] {
        std::mt19937 rng(7);
        std::string chunk(64 * 1024, '\0');
        const auto end = Clock::now() + 20s;
        while (!*stop && Clock::now() < end) {
            for (char &c : chunk) c = char(rng());
            sim->inject(chunk);
            std::this_thread::sleep_for(1ms);
        }
    });
    return [sim, stop, t] {
        *stop = true;
        t->join();
        sim->stopFrames();  // and what is still queued for the host
    };
}

const FaultCase kCases[] = {
    {"PtyAdapterKilled", false, true, true,
     [](SimAdapter *, ChildSim *c) {
         c->kill();
         return std::function<void()>();
     }},
    {"TcpAdapterKilled", true, true, true,
     [](SimAdapter *, ChildSim *c) {
         c->kill();
         return std::function<void()>();
     }},
    {"TcpReset", true, false, true,
     [](SimAdapter *s, ChildSim *) {
         s->resetConnections();
         return std::function<void()>();
     }},
    {"TcpPeerCloses", true, false, true,
     [](SimAdapter *s, ChildSim *) {
         s->dropConnections();
         return std::function<void()>();
     }},
    {"PtySilent", false, false, false,
     [](SimAdapter *s, ChildSim *) {
         s->silent(true);
         return std::function<void()>([s] { s->silent(false); });
     }},
    {"TcpSilent", true, false, false,
     [](SimAdapter *s, ChildSim *) {
         s->silent(true);
         return std::function<void()>([s] { s->silent(false); });
     }},
    {"PtyGarbageFlood", false, false, false,
     [](SimAdapter *s, ChildSim *) { return Flood(s); }},
    {"TcpGarbageFlood", true, false, false,
     [](SimAdapter *s, ChildSim *) { return Flood(s); }},
};

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

struct LinkFault : testing::TestWithParam<FaultCase> {};

// Runs one call against the bound; false (and a failure) when it overran.
bool WithinBound(const char *what, const std::function<void()> &call,
                 ms bound = kCallBound) {
    bool inTime = false;
    const ms took = Timed(call, bound + 20s, &inTime);
    EXPECT_LT(took, bound) << what;
    return inTime;
}

TEST_P(LinkFault, EveryCallReturnsAndTheDeviceRecovers) {
    const FaultCase &fc = GetParam();
    // A sanitizer's runtime starts a thread of its own with the first one.
    std::thread([] {}).join();
    const int fds = CountFds();
    const int tasks = CountTasks();

    std::unique_ptr<SimAdapter> sim;
    std::unique_ptr<ChildSim> child;
    std::string name;
    if (fc.child) {
        child = std::make_unique<ChildSim>(fc.tcp, "123#1122", 2000);
        name = child->name();
    } else {
        sim = std::make_unique<SimAdapter>(
            SimAdapter::Options{.pty = !fc.tcp, .tcp = fc.tcp});
        name = fc.tcp ? sim->tcpName() : sim->ptyName();
    }
    ASSERT_FALSE(name.empty());
    const int32_t h = TAVRO_Open(name.c_str(), MODE_NORMAL);
    ASSERT_GT(h, 0);
    if (sim) {
        // Over TCP the open's last connection is the one that stays: the
        // adapter has it once the open's last command came on it.
        ASSERT_TRUE(sim->waitFor("O", 3s));
        sim->sendFrames(kStreamLine, 400, 2000);
    }
    ASSERT_GE(ReadFrames(h, 50, 5s).size(), 50u)
        << "the adapter does not stream";

    const std::function<void()> end = fc.start(sim.get(), child.get());

    // Each call, a few rounds, while the fault lasts.
    const CanMessage tx = Frame(0x321, {1, 2, 3});
    for (int round = 0; round < 3; ++round) {
        CanMessage rx[64];
        uint32_t n = 0;
        uint32_t status = 0;
        WithinBound("TAVRO_Read", [&] { TAVRO_Read(h, rx, 64, &n); });
        WithinBound("TAVRO_Write", [&] { TAVRO_Write(h, &tx, 1, &n); });
        WithinBound("TAVRO_Flush", [&] { TAVRO_Flush(h); });
        WithinBound("REQ_GET_STATUS", [&] {
            TAVRO_Ioctl(h, REQ_GET_STATUS,
                        reinterpret_cast<uintptr_t>(&status));
        });
        WithinBound("REQ_SET_SPEED", [&] { TAVRO_Ioctl(h, REQ_SET_SPEED, 6); });
    }
    if (fc.linkLost) {
        uint32_t status = 0;
        EXPECT_TRUE(Eventually(
            [&] {
                // No reply from a lost link (-1), and the bit in the word.
                return TAVRO_Ioctl(h, REQ_GET_STATUS,
                                   reinterpret_cast<uintptr_t>(&status)) ==
                           -1 &&
                       (status & STATUS_LINK_LOST) != 0;
            },
            3s))
            << "the lost link is not in the status word";
    }
    if (end) end();
    // Drains what a flood left in flight, then no thread may keep a core busy.
    std::this_thread::sleep_for(300ms);
    {
        CanMessage rx[256];
        uint32_t n = 0;
        while (TAVRO_Read(h, rx, 256, &n) == ERR_OK && n != 0) {}
    }
    EXPECT_LT(CpuShare(), kIdleShare) << "a thread spins";

    int32_t closed = ERR_OK;
    WithinBound(
        "TAVRO_Close", [&] { closed = TAVRO_Close(h); }, kCloseBound);
    EXPECT_EQ(TAVRO_Close(h), ERR_BAD_HANDLE)
        << "the handle outlived the close";

    // A working adapter again, and the device works.
    if (fc.child) {
        child.reset();
        sim = std::make_unique<SimAdapter>(
            SimAdapter::Options{.pty = !fc.tcp, .tcp = fc.tcp});
        name = fc.tcp ? sim->tcpName() : sim->ptyName();
    }
    sim->clearLines();
    const int32_t again = TAVRO_Open(name.c_str(), MODE_NORMAL);
    ASSERT_GT(again, 0) << "the device did not open again";
    ASSERT_TRUE(sim->waitFor("O", 3s));
    sim->sendFrames(kStreamLine, 20, 0);
    EXPECT_EQ(ReadFrames(again, 20, 5s).size(), 20u);
    uint32_t n = 0;
    EXPECT_EQ(TAVRO_Write(again, &tx, 1, &n), ERR_OK);
    EXPECT_TRUE(sim->waitFor("t3213010203", 3s));
    EXPECT_EQ(TAVRO_Close(again), ERR_OK);
    sim.reset();
    EXPECT_TRUE(Eventually([&] { return CountFds() == fds; }, 3s))
        << CountFds() << " vs " << fds;
    EXPECT_TRUE(Eventually([&] { return CountTasks() == tasks; }, 3s))
        << CountTasks() << " vs " << tasks;
}

INSTANTIATE_TEST_SUITE_P(Faults, LinkFault, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<FaultCase> &i) {
                             return std::string(i.param.name);
                         });

// Rubbish between valid frames, at full speed: lines too long for any frame
// (one that starts like a frame), frame lines spoilt by a NUL, runs of BEL,
// lines of random bytes.  Every valid frame arrives, once and in order, and
// nothing else does.
struct NoiseBetweenFrames : testing::TestWithParam<bool> {};

TEST_P(NoiseBetweenFrames, ValidFramesStillArriveInOrder) {
    const bool tcp = GetParam();
    SimAdapter sim(SimAdapter::Options{.pty = !tcp, .tcp = tcp});
    const int32_t h =
        TAVRO_Open((tcp ? sim.tcpName() : sim.ptyName()).c_str(), MODE_NORMAL);
    ASSERT_GT(h, 0);
    ASSERT_TRUE(
        sim.waitFor("O", 3s));  // the connection that stays is the adapter's

    std::mt19937 rng(11);
    const std::string longLine = "t123" + std::string(300, '8') + "\r";
    const std::string nulLine = std::string("t1230\0", 6) + "\r" +
                                std::string(
                                    "T1234567\0"
                                    "0\r",
                                    11);
    constexpr int kRounds = 10, kPerRound = 1000;
    int64_t next = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::string bytes;
        for (int i = 0; i < kPerRound; ++i) {
            bytes += SimAdapter::numbered(uint64_t(round * kPerRound + i));
            switch (rng() % 4) {
            case 0: bytes += longLine; break;
            case 1: bytes += nulLine; break;
            case 2: bytes += std::string(1 + rng() % 20, '\a'); break;
            default: {
                // Never a frame: it starts with a letter no line type uses.
                std::string junk = "x";
                for (size_t k = rng() % 100; k-- > 0;) {
                    char c = char(rng());
                    junk += c == '\r' ? '.' : c;
                }
                bytes += junk + "\r";
            }
            }
        }
        sim.inject(bytes);
        const auto got = ReadFrames(h, kPerRound, 10s);
        ASSERT_EQ(got.size(), size_t(kPerRound)) << "round " << round;
        for (const CanMessage &m : got)
            ASSERT_EQ(SequenceOf(m), next++) << "round " << round;
    }
    uint32_t status = 0;
    EXPECT_EQ(
        TAVRO_Ioctl(h, REQ_GET_STATUS, reinterpret_cast<uintptr_t>(&status)),
        ERR_OK);
    EXPECT_EQ(status & STATUS_OVERRUN, 0u);
    CanMessage extra;
    uint32_t n = 0;
    EXPECT_EQ(TAVRO_Read(h, &extra, 1, &n), ERR_OK);
    EXPECT_EQ(n, 0u) << "a frame that was never sent";
    EXPECT_EQ(TAVRO_Close(h), ERR_OK);
}

INSTANTIATE_TEST_SUITE_P(Links, NoiseBetweenFrames,
                         testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &i) {
                             return i.param ? "Tcp" : "Pty";
                         });

}  // namespace
