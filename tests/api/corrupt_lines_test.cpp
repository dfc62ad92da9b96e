// Received lines with a character that is no hexadecimal digit in a field,
// or a length above 8, are dropped whole; valid lines around them, of every
// form and either case, arrive as they were sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_support.h"
#include "link_device.h"
#include "sim_adapter.h"
#include "tavro_api.h"

using namespace api;
using sim::SimAdapter;

namespace {

struct Line {
    const char *text;  // without its carriage return
    bool valid;
    CanMessage want;
};

CanMessage Stamped(CanMessage m, uint16_t stamp) {
    m.Flags |= FLAG_TIMESTAMP;
    m.Timestamp = stamp;
    return m;
}

const Line kLines[] = {
    {"t1G32AABB", false, {}},  // Id
    {"t1232AABB", true, Frame(0x123, {0xAA, 0xBB}, FLAG_STANDARD)},
    {"t1232GGBB", false, {}},  // data
    {"t12g2aabb", false, {}},
    {"t1ab2aabb", true, Frame(0x1AB, {0xAA, 0xBB}, FLAG_STANDARD)},
    {"t1232AA B", false, {}},
    {"t1239AABB", false, {}},  // length
    {"t123:AABB", false, {}},
    {"t1232AABB12G4", false, {}},  // timestamp
    {"t1232AABB12aB", true,
     Stamped(Frame(0x123, {0xAA, 0xBB}, FLAG_STANDARD), 0x12AB)},
    {"T1234567x1AA", false, {}},
    {"T123456781aa", true, Frame(0x12345678, {0xAA}, FLAG_EXTENDED)},
    {"r7F-0", false, {}},
    {"r7ff0", true, Frame(0x7FF, {}, FLAG_STANDARD | FLAG_REMOTE)},
    {"R1234567Z4", false, {}},
    {"R1FFFFFFF8beef", true,
     Stamped(
         [] {
             CanMessage m = Frame(0x1FFFFFFF, {}, FLAG_EXTENDED | FLAG_REMOTE);
             m.Size = 8;
             return m;
         }(),
         0xBEEF)},
    {"t12320x11", false, {}},
};

struct CorruptLines : LinkDevice {};

TEST_P(CorruptLines, AreDroppedAndTheValidOnesArriveIntact) {
    std::string bytes;
    std::vector<CanMessage> want;
    for (const Line &l : kLines) {
        bytes += std::string(l.text) + "\r";
        if (l.valid) want.push_back(l.want);
    }
    sim.inject(bytes);
    // A last valid frame says when everything before it has been parsed.
    sim.inject("t7FF0\r");
    want.push_back(Frame(0x7FF, {}, FLAG_STANDARD));
    const std::vector<CanMessage> got = ReadFrames(h, want.size());
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(got[i].Id, want[i].Id);
        EXPECT_EQ(got[i].Size, want[i].Size);
        EXPECT_EQ(std::memcmp(got[i].Data, want[i].Data, 8), 0);
        EXPECT_EQ(got[i].Flags, want[i].Flags);
        EXPECT_EQ(got[i].Timestamp, want[i].Timestamp);
    }
    std::this_thread::sleep_for(50ms);
    CanMessage extra[4];
    uint32_t n = 0;
    EXPECT_EQ(TAVRO_Read(h, extra, 4, &n), ERR_OK);
    EXPECT_EQ(n, 0u) << "a corrupt line was stored";
}

INSTANTIATE_TEST_SUITE_P(Link, CorruptLines, testing::Values(false, true),
                         LinkName);

}  // namespace
