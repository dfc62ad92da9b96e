// What TAVRO_Write reports is what happened: identifiers no CAN frame can
// have are refused before the wire, the count of a failed write holds only
// messages the channel took, the frame after a write cut off mid-line
// arrives whole, and a listen-only device refuses before anything else.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "api_support.h"
#include "fault_support.h"
#include "link_device.h"
#include "sim_adapter.h"
#include "tavro_api.h"

using namespace api;
using namespace faults;
using sim::SimAdapter;

namespace {

struct IdCase {
    uint32_t id;
    uint8_t flags;
    bool sent;
    const char *line;  // as the adapter receives it, when sent
};

const IdCase kIds[] = {
    {0x7FF, 0, true, "t7FF0"},
    {0x7FF, FLAG_REMOTE, true, "r7FF0"},
    {0x800, 0, false, ""},
    {0x800, FLAG_REMOTE, false, ""},
    {0xFFF, 0, false, ""},
    {0x1FFFFFFF, FLAG_EXTENDED, true, "T1FFFFFFF0"},
    {0x1FFFFFFF, FLAG_EXTENDED | FLAG_REMOTE, true, "R1FFFFFFF0"},
    {0x20000000, FLAG_EXTENDED, false, ""},
    {0xFFFFFFFF, FLAG_EXTENDED | FLAG_REMOTE, false, ""},
};

// Each case after a valid frame: an invalid Id is refused like Size 9, with
// the count of the messages before it, and never reaches the adapter.
TEST(WriteResults, IdentifiersBeyondTheirFormatAreRefused) {
    SimAdapter sim({.pty = true, .tcp = false});
    const int32_t h = TAVRO_Open(sim.ptyName().c_str(), MODE_NORMAL);
    ASSERT_GT(h, 0);
    ASSERT_TRUE(sim.waitFor("O", 3s));
    std::vector<std::string> want;
    for (const IdCase &c : kIds) {
        SCOPED_TRACE(c.line[0] ? c.line : std::to_string(c.id));
        CanMessage m[2] = {Frame(0x001, {}), Frame(c.id, {}, c.flags)};
        uint32_t n = 99;
        EXPECT_EQ(TAVRO_Write(h, m, 2, &n), c.sent ? ERR_OK : ERR_GENERIC);
        EXPECT_EQ(n, c.sent ? 2u : 1u);
        want.push_back("t0010");
        if (c.sent) want.push_back(c.line);
    }
    ASSERT_EQ(TAVRO_Flush(h), ERR_OK);
    ASSERT_TRUE(sim.waitLines(4 + want.size(), 3s));
    std::this_thread::sleep_for(50ms);
    std::vector<std::string> got = sim.texts();
    got.erase(got.begin(), got.begin() + 4);  // C, N, V, O
    EXPECT_EQ(got, want);
    EXPECT_EQ(TAVRO_Close(h), ERR_OK);
}

TEST(WriteResults, ListenOnlyIsRefusedBeforeANullArray) {
    SimAdapter sim({.pty = true, .tcp = false});
    const int32_t h = TAVRO_Open(sim.ptyName().c_str(), MODE_LISTEN_ONLY);
    ASSERT_GT(h, 0);
    uint32_t n = 7;
    EXPECT_EQ(TAVRO_Write(h, nullptr, 1, &n), ERR_LISTEN_ONLY);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(TAVRO_Close(h), ERR_OK);
}

// The sequence number of a numbered frame line as the adapter received it,
// or -1 for any other line.
int64_t SequenceOfLine(const std::string &l) {
    if (l.size() != 26 || l[0] != 'T' || l[9] != '8') return -1;
    for (size_t i = 1; i < l.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(l[i]))) return -1;
    return int64_t(std::stoull(l.substr(10), nullptr, 16));
}

// Writes until one fails while the adapter does not read; the numbered
// messages counted by the failed call go into *counted.
void WriteUntilAFailure(SimAdapter &sim, int32_t h, uint64_t *seq,
                        std::set<int64_t> *counted) {
    sim.stopReading(true);
    int32_t r = ERR_OK;
    const auto end = Clock::now() + 20s;
    while (r == ERR_OK && Clock::now() < end) {
        std::vector<CanMessage> batch;
        for (int i = 0; i < 100; ++i)
            batch.push_back(i % 2 ? Frame(0x001, {}) : Numbered(*seq + i));
        uint32_t n = 0;
        r = TAVRO_Write(h, batch.data(), 100, &n);
        ASSERT_LE(n, 100u);
        if (r != ERR_OK)
            for (uint32_t i = 0; i < n; i += 2)
                counted->insert(int64_t(*seq + i));
        *seq += 100;
    }
    ASSERT_EQ(r, ERR_GENERIC) << "no write failed";
    sim.stopReading(false);
}

struct FailedWrite : LinkDevice {};

INSTANTIATE_TEST_SUITE_P(Link, FailedWrite, testing::Values(false, true),
                         LinkName);

// The adapter stops reading until a write fails: every message that the
// failed call counted reaches the adapter once it reads again.
TEST_P(FailedWrite, CountsOnlyWhatTheChannelTook) {
    uint64_t seq = 1;
    std::set<int64_t> counted;
    ASSERT_NO_FATAL_FAILURE(WriteUntilAFailure(sim, h, &seq, &counted));
    const CanMessage last = Numbered(seq);
    uint32_t n = 0;
    ASSERT_EQ(TAVRO_Write(h, &last, 1, &n), ERR_OK);
    ASSERT_EQ(TAVRO_Flush(h), ERR_OK);
    const std::string lastLine = SimAdapter::numbered(seq);
    ASSERT_TRUE(sim.waitFor(lastLine.substr(0, lastLine.size() - 1), 10s));

    std::set<int64_t> arrived;
    for (const std::string &l : sim.texts())
        if (int64_t s = SequenceOfLine(l); s >= 0) arrived.insert(s);
    for (int64_t s : counted)
        ASSERT_TRUE(arrived.count(s)) << "message " << s << " was counted "
                                      << "but never reached the adapter";
}

}  // namespace
