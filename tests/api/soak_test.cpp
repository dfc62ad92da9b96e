// Long runs with numbered frames both ways at once: nothing lost, reordered
// or duplicated; and a reader too slow for the ring: the loss is reported,
// what is kept is whole and in order, and reception goes on.
//
// TAVRO_SOAK_FRAMES sets the frames each way (default 20000, a few seconds
// on a small machine); TAVRO_SOAK_RATE the adapter's frames a second
// (default 50000).  The full run:
//   TAVRO_SOAK_FRAMES=1000000 build/plain/tests/soak_test
#include <gtest/gtest.h>

#include <atomic>
#include <cinttypes>

#include "api_support.h"
#include "fault_support.h"
#include "sim_adapter.h"
#include "tavro_api.h"

using namespace api;
using namespace faults;
using sim::SimAdapter;

namespace {

std::string LinkName(const testing::TestParamInfo<bool> &i) {
    return i.param ? "Tcp" : "Pty";
}

// The sequence number of a line the adapter received, or -1.
int64_t SequenceOf(const std::string &line) {
    if (line.size() != 26 || line[0] != 'T' || line[9] != '8') return -1;
    CanMessage m{};
    m.Id = uint32_t(std::strtoul(line.substr(1, 8).c_str(), nullptr, 16));
    m.Size = 8;
    m.Flags = FLAG_EXTENDED;
    const uint64_t seq = std::strtoull(line.substr(10).c_str(), nullptr, 16);
    for (int i = 7; i >= 0; --i) m.Data[i] = uint8_t(seq >> (8 * (7 - i)));
    return faults::SequenceOf(m);
}

uint32_t Status(int32_t h) {
    uint32_t status = 0;
    EXPECT_TRUE(Eventually(
        [&] {
            return TAVRO_Ioctl(h, REQ_GET_STATUS,
                               reinterpret_cast<uintptr_t>(&status)) == ERR_OK;
        },
        5s));
    return status;
}

struct Soak : testing::TestWithParam<bool> {};

TEST_P(Soak, NothingLostReorderedOrDuplicatedEitherWay) {
    const bool tcp = GetParam();
    const uint64_t frames = SizeFromEnv("TAVRO_SOAK_FRAMES", 20000);
    const uint64_t rate = SizeFromEnv("TAVRO_SOAK_RATE", 50000);
    const auto limit = std::chrono::seconds(30 + 3 * frames / rate);
    SimAdapter sim(SimAdapter::Options{.pty = !tcp, .tcp = tcp});
    const int32_t h = OpenOnSim(sim, tcp ? sim.tcpName() : sim.ptyName());
    ASSERT_GT(h, 0);
    const int ev = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(ev, 0);
    ASSERT_EQ(TAVRO_SetRcvEvent(h, ev), ERR_OK);
    const auto end = Clock::now() + limit;

    // Host to adapter: batches of numbered frames as fast as they are taken.
    std::atomic<bool> writeFailed{false};
    std::thread writer([&] {
        std::vector<CanMessage> batch(100);
        for (uint64_t next = 0; next < frames && Clock::now() < end;) {
            const uint32_t n =
                uint32_t(std::min<uint64_t>(batch.size(), frames - next));
            for (uint32_t i = 0; i < n; ++i) batch[i] = Numbered(next + i);
            uint32_t done = 0;
            if (TAVRO_Write(h, batch.data(), n, &done) != ERR_OK || done != n) {
                writeFailed = true;
                return;
            }
            next += n;
        }
        TAVRO_Flush(h);
    });
    // What the adapter got: every line in order.
    int64_t sentOk = 0;
    std::string sentBad;
    std::thread adapterSide([&] {
        while (sentOk < int64_t(frames) && sentBad.empty() &&
               Clock::now() < end) {
            sim.waitLines(1, 100ms);
            for (const auto &l : sim.takeLines()) {
                if (SequenceOf(l.text) != sentOk) {
                    sentBad = l.text + " where " + std::to_string(sentOk) +
                              " was due";
                    break;
                }
                ++sentOk;
            }
        }
    });

    // Adapter to host, read as the event says.
    sim.sendNumbered(0, unsigned(frames), unsigned(rate));
    int64_t got = 0;
    std::string gotBad;
    CanMessage buf[256];
    while (got < int64_t(frames) && gotBad.empty() && Clock::now() < end) {
        pollfd p{ev, POLLIN, 0};
        poll(&p, 1, 100);
        DrainEvent(ev);
        uint32_t n = 0;
        while (TAVRO_Read(h, buf, 256, &n) == ERR_OK && n != 0) {
            for (uint32_t i = 0; i < n && gotBad.empty(); ++i)
                if (faults::SequenceOf(buf[i]) != got++)
                    gotBad = "record " + std::to_string(got - 1) + " has Id " +
                             std::to_string(buf[i].Id);
        }
    }
    writer.join();
    adapterSide.join();

    EXPECT_FALSE(writeFailed);
    EXPECT_EQ(gotBad, "");
    EXPECT_EQ(got, int64_t(frames));
    EXPECT_EQ(sentBad, "");
    EXPECT_EQ(sentOk, int64_t(frames));
    EXPECT_EQ(Status(h) & (STATUS_OVERRUN | STATUS_TX_DROPPED), 0u);
    uint32_t n = 0;
    EXPECT_EQ(TAVRO_Read(h, buf, 1, &n), ERR_OK);
    EXPECT_EQ(n, 0u) << "a duplicate";
    EXPECT_EQ(TAVRO_Close(h), ERR_OK);
    close(ev);
    std::printf("%" PRIu64 " frames each way over %s\n", frames,
                tcp ? "TCP" : "a pty");
}

// A reader that does not read while three rings' worth arrive: the ring
// keeps what it can, the status word says frames were lost, every record
// kept is whole and in order, and once the reader is back nothing more is
// lost.
TEST_P(Soak, ARingOverflowIsReportedAndReceptionGoesOn) {
    const bool tcp = GetParam();
    SimAdapter sim(SimAdapter::Options{.pty = !tcp, .tcp = tcp});
    const int32_t h = OpenOnSim(sim, tcp ? sim.tcpName() : sim.ptyName());
    ASSERT_GT(h, 0);

    sim.sendNumbered(0, 30000, 0);
    ASSERT_TRUE(sim.waitDrained(20s));
    EXPECT_NE(Status(h) & STATUS_OVERRUN, 0u);

    const auto kept = ReadFrames(h, 30000, 2s);
    EXPECT_EQ(kept.size(), 10000u) << "the ring holds 10000 records";
    int64_t last = -1;
    for (size_t i = 0; i < kept.size(); ++i) {
        const int64_t seq = faults::SequenceOf(kept[i]);
        ASSERT_GT(seq, last) << "record " << i << " corrupt or out of order";
        last = seq;
    }

    sim.sendNumbered(100000, 5000, 0);
    const auto later = ReadFrames(h, 5000, 10s);
    ASSERT_EQ(later.size(), 5000u);
    for (size_t i = 0; i < later.size(); ++i)
        ASSERT_EQ(faults::SequenceOf(later[i]), int64_t(100000 + i));
    EXPECT_EQ(Status(h) & STATUS_OVERRUN, 0u)
        << "lost frames after the reader came back";
    EXPECT_EQ(TAVRO_Close(h), ERR_OK);
}

INSTANTIATE_TEST_SUITE_P(Links, Soak, testing::Values(false, true), LinkName);

}  // namespace
