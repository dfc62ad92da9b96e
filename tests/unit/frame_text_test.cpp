// The frame text of the command-line tools: parsing and printing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame_text.h"

namespace {

struct ParseCase {
    const char *text;
    bool ok;
    uint32_t id;
    uint8_t flags;
    std::vector<uint8_t> data;
};

TEST(FrameText, ParsesFramesAndRefusesMalformedOnes) {
    const ParseCase cases[] = {
        {"123#11223344", true, 0x123, 0, {0x11, 0x22, 0x33, 0x44}},
        {"5#", true, 0x5, 0, {}},
        {"FFF#aB", true, 0xFFF, 0, {0xAB}},  // the library refuses it, not the parser
        {"7ff#0102030405060708", true, 0x7FF, 0, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"0123#", true, 0x123, FLAG_EXTENDED, {}},
        {"1ABCDEF0#AB", true, 0x1ABCDEF0, FLAG_EXTENDED, {0xAB}},
        {"FFFFFFFF#", true, 0xFFFFFFFF, FLAG_EXTENDED, {}},
        {"123#R", true, 0x123, FLAG_REMOTE, {}},
        {"1FFFFFFF#R", true, 0x1FFFFFFF, FLAG_EXTENDED | FLAG_REMOTE, {}},
        // Refused.
        {"", false, 0, 0, {}},
        {"123", false, 0, 0, {}},
        {"#11", false, 0, 0, {}},
        {"12G#11", false, 0, 0, {}},
        {"0x1#11", false, 0, 0, {}},
        {" 12#11", false, 0, 0, {}},
        {"-1#11", false, 0, 0, {}},
        {"123456789#11", false, 0, 0, {}},
        {"123#112", false, 0, 0, {}},
        {"123#1", false, 0, 0, {}},
        {"123#1G", false, 0, 0, {}},
        {"123#-1", false, 0, 0, {}},
        {"123#+1", false, 0, 0, {}},
        {"123# 1", false, 0, 0, {}},
        {"123#1 ", false, 0, 0, {}},
        {"123#11#22", false, 0, 0, {}},
        {"123#112233445566778899", false, 0, 0, {}},
        {"123#R0", false, 0, 0, {}},
        {"123#RR", false, 0, 0, {}},
        {"123#r", false, 0, 0, {}},
    };
    for (const ParseCase &c : cases) {
        CanMessage m;
        std::memset(&m, 0x5A, sizeof m);
        ASSERT_EQ(tools::ParseFrame(c.text, &m), c.ok) << c.text;
        EXPECT_EQ(m.Id, c.id) << c.text;
        EXPECT_EQ(m.Flags, c.flags) << c.text;
        EXPECT_EQ(std::vector<uint8_t>(m.Data, m.Data + m.Size), c.data) << c.text;
        for (size_t i = m.Size; i < 8; ++i) EXPECT_EQ(m.Data[i], 0) << c.text;
        EXPECT_EQ(m.Timestamp, 0) << c.text;
    }
}

CanMessage Msg(uint32_t id, uint8_t size, std::vector<uint8_t> data, uint8_t flags, uint16_t ts = 0) {
    CanMessage m{};
    m.Id = id;
    m.Size = size;
    for (size_t i = 0; i < data.size() && i < 8; ++i) m.Data[i] = data[i];
    m.Flags = flags;
    m.Timestamp = ts;
    return m;
}

TEST(FrameText, PrintsOneLinePerFrame) {
    struct Case {
        CanMessage msg;
        bool withTimestamp;
        std::string line;
    } cases[] = {
        {Msg(0x123, 2, {0x11, 0x22}, FLAG_STANDARD), false, "  can0  123   [2]  11 22"},
        {Msg(0x5, 0, {}, FLAG_STANDARD), false, "  can0  005   [0] "},
        {Msg(0x7FF, 8, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00, 0x01}, 0), false,
         "  can0  7FF   [8]  AA BB CC DD EE FF 00 01"},
        {Msg(0x1ABCDEF, 1, {0xAB}, FLAG_EXTENDED), false, "  can0  01ABCDEF   [1]  AB"},
        {Msg(0x7FF, 3, {0x11}, FLAG_REMOTE | FLAG_STANDARD), false, "  can0  7FF   [3]  remote request"},
        {Msg(0x1FFFFFFF, 0, {}, FLAG_EXTENDED | FLAG_REMOTE), false,
         "  can0  1FFFFFFF   [0]  remote request"},
        {Msg(0x123, 1, {0x11}, FLAG_TIMESTAMP, 0xBEEF), true, "  can0  123   [1]  11   (ts 48879)"},
        {Msg(0x123, 1, {0x11}, FLAG_TIMESTAMP, 0xBEEF), false, "  can0  123   [1]  11"},
        {Msg(0x123, 1, {0x11}, 0, 0), true, "  can0  123   [1]  11"},
        {Msg(0x123, 12, {1, 2, 3, 4, 5, 6, 7, 8}, 0), false,  // never more than the record holds
         "  can0  123   [12]  01 02 03 04 05 06 07 08"},
    };
    for (const Case &c : cases) EXPECT_EQ(tools::FrameText("can0", c.msg, c.withTimestamp), c.line);

    // A parsed frame prints back as written; the device name is taken as it is.
    CanMessage m;
    ASSERT_TRUE(tools::ParseFrame("1ABCDEF0#0102", &m));
    const std::string dev(200, 'd');
    EXPECT_EQ(tools::FrameText(dev.c_str(), m, false), "  " + dev + "  1ABCDEF0   [2]  01 02");
}

}  // namespace
