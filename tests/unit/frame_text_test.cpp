// The frame text of the command-line tools: the frame syntax, the dump and
// log layouts, the adapter's lines and the filters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame_text.h"
#include "messages.h"

namespace {

// One text and the record it must give. The defaults are all zero because a refused text has to
// leave a cleared record, so those cases need only the text and false.
struct ParseCase {
    const char *text;
    bool ok;
    uint32_t id = 0;
    uint8_t flags = 0;
    std::vector<uint8_t> data = {};
    // Kept apart from data because a remote frame has a length without bytes: 123#R8 has size 8
    // and empty data.
    uint8_t size = 0;
};

// The number of identifier digits, not the value, decides between standard and extended: 123 gives
// a standard frame and 00000123 an extended one with the same Id. Hexadecimal digits may be of
// either case, and a dot may also stand before the first byte or after the last.
TEST(FrameText, ParsesTheFrameSyntaxAndRefusesEverythingElse) {
    const uint8_t S = FLAG_STANDARD, E = FLAG_EXTENDED, R = FLAG_REMOTE;
    const ParseCase cases[] = {
        {"123#11223344", true, 0x123, S, {0x11, 0x22, 0x33, 0x44}, 4},
        {"000#", true, 0, S, {}, 0},
        {"7ff#aB", true, 0x7FF, S, {0xAB}, 1},
        {"7FF#0102030405060708", true, 0x7FF, S, {1, 2, 3, 4, 5, 6, 7, 8}, 8},
        {"5A1#11.2233.44556677.88",
         true,
         0x5A1,
         S,
         {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88},
         8},
        {"5A1#.11.", true, 0x5A1, S, {0x11}, 1},
        {"5A1#.", true, 0x5A1, S, {}, 0},
        {"00000123#", true, 0x123, E, {}, 0},
        {"1ABCDEF0#AB", true, 0x1ABCDEF0, E, {0xAB}, 1},
        {"1FFFFFFF#0102030405060708.",
         true,
         0x1FFFFFFF,
         E,
         {1, 2, 3, 4, 5, 6, 7, 8},
         8},
        {"123#R", true, 0x123, S | R, {}, 0},
        {"123#R0", true, 0x123, S | R, {}, 0},
        {"123#R8", true, 0x123, S | R, {}, 8},
        {"1FFFFFFF#R3", true, 0x1FFFFFFF, E | R, {}, 3},
        // Id: three digits up to 7FF, or eight up to 1FFFFFFF.
        {"", false},
        {"123", false},
        {"#11", false},
        {"5#", false},
        {"12#11", false},
        {"0123#11", false},
        {"1234567#11", false},
        {"123456789#11", false},
        {"800#11", false},
        {"FFF#11", false},
        {"20000000#11", false},
        {"FFFFFFFF#11", false},
        {"12G#11", false},
        {"0x1#11", false},
        {" 123#11", false},
        {"-12#11", false},
        // Data: whole bytes, at most eight, one dot between them at most.
        {"123#1", false},
        {"123#112", false},
        {"123#1G", false},
        {"123#-1", false},
        {"123#+1", false},
        {"123# 11", false},
        {"123#11 ", false},
        {"123#11..22", false},
        {"123#..", false},
        {"123#11#22", false},
        {"123##11", false},
        {"123#112233445566778899", false},
        {"123#11.22.33.44.55.66.77.88.99", false},
        // Remote: R and at most one length digit, 0-8.
        {"123#R9", false},
        {"123#RR", false},
        {"123#r", false},
        {"123#R11", false},
        {"123#R.", false},
    };
    for (const ParseCase &c : cases) {
        CanMessage m;
        // A nonzero pattern, so that a member which ParseFrame failed to write would show in the
        // checks below.
        std::memset(&m, 0x5A, sizeof m);
        ASSERT_EQ(tools::ParseFrame(c.text, &m), c.ok) << c.text;
        // These checks run for refused texts too. In 123#112 a whole byte has been read before the
        // error turns up, and still the Id, the size and the data must all end up zero.
        EXPECT_EQ(m.Id, c.id) << c.text;
        EXPECT_EQ(m.Flags, c.flags) << c.text;
        EXPECT_EQ(m.Size, c.size) << c.text;
        // For a remote frame Size is only the requested length, so comparing Size bytes would set
        // eight zeros against an empty list for 123#R8.
        if (!(c.flags & FLAG_REMOTE)) {
            EXPECT_EQ(std::vector<uint8_t>(m.Data, m.Data + m.Size), c.data)
                << c.text;
        }
        // Starts at the expected data, not at Size, so for a remote frame all eight bytes must be
        // zero.
        for (size_t i = c.data.size(); i < 8; ++i)
            EXPECT_EQ(m.Data[i], 0) << c.text;
        EXPECT_EQ(m.Timestamp, 0) << c.text;
        if (c.ok) {
            // What the tools write back reads as the same frame.
            CanMessage again;
            // The record is not initialised, so this parse has to write every byte of it for the
            // comparison below to hold. Spelling may change on the way: 5A1#.11. is written back
            // as 5A1#11.
            ASSERT_TRUE(
                tools::ParseFrame(tools::FrameSyntax(m).c_str(), &again))
                << c.text;
            // The members fill the 16 bytes without padding, which makes a comparison of raw
            // memory valid.
            EXPECT_EQ(std::memcmp(&again, &m, sizeof m), 0) << c.text;
        }
    }
}

using testing_support::Msg;

// One record is written in three forms that treat impossible records differently. The dump and the
// frame syntax print what they can and stop after eight data bytes, while the adapter's line
// becomes empty. That line has no carriage return here.
TEST(FrameText, WritesTheDumpLogAndAdapterForms) {
    struct Case {
        CanMessage msg;
        const char *dump;     // with the adapter's time stamp asked for
        const char *syntax;   // the log's frame column
        const char *adapter;  // the adapter's line
    } cases[] = {
        {Msg(0x123, 2, {0x11, 0x22}, FLAG_STANDARD), "  can0  123   [2]  11 22",
         "123#1122", "t12321122"},
        {Msg(0x5, 0, {}, FLAG_STANDARD), "  can0  005   [0] ", "005#", "t0050"},
        {Msg(0x7FF, 8, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00, 0x01}, 0),
         "  can0  7FF   [8]  AA BB CC DD EE FF 00 01", "7FF#AABBCCDDEEFF0001",
         "t7FF8AABBCCDDEEFF0001"},
        {Msg(0x1ABCDEF, 1, {0xAB}, FLAG_EXTENDED), "  can0  01ABCDEF   [1]  AB",
         "01ABCDEF#AB", "T01ABCDEF1AB"},
        {Msg(0x7FF, 3, {0x11}, FLAG_REMOTE | FLAG_STANDARD),
         "  can0  7FF   [3]  remote request", "7FF#R3", "r7FF3"},
        {Msg(0x1FFFFFFF, 0, {}, FLAG_EXTENDED | FLAG_REMOTE),
         "  can0  1FFFFFFF   [0]  remote request", "1FFFFFFF#R", "R1FFFFFFF0"},
        {Msg(0x123, 1, {0x11}, FLAG_TIMESTAMP, 0xBEEF),
         "  can0  123   [1]  11   (ts 48879)", "123#11", "t123111"},
        // Records no frame can have: printed as far as they go, never sent.
        {Msg(0x123, 12, {1, 2, 3, 4, 5, 6, 7, 8}, 0),
         "  can0  123   [12]  01 02 03 04 05 06 07 08", "123#0102030405060708",
         ""},
        {Msg(0x800, 0, {}, 0), "  can0  800   [0] ", "800#", ""},
        {Msg(0x20000000, 0, {}, FLAG_EXTENDED), "  can0  20000000   [0] ",
         "20000000#", ""},
    };
    for (const Case &c : cases) {
        // Asking for the time stamp shows it only where the record has FLAG_TIMESTAMP; 0xBEEF is
        // then printed in decimal as 48879.
        EXPECT_EQ(tools::FrameText("can0", c.msg, true), c.dump);
        // The length follows the R only when it is not zero: Size 3 gives 7FF#R3 and Size 0 gives
        // 1FFFFFFF#R.
        EXPECT_EQ(tools::FrameSyntax(c.msg), c.syntax);
        EXPECT_EQ(tools::AdapterLine(c.msg), c.adapter);
    }
    // The record carries a time stamp, but the caller does not ask for it, so no ts part may
    // appear.
    const CanMessage stamped = Msg(0x123, 1, {0x11}, FLAG_TIMESTAMP, 7);
    EXPECT_EQ(tools::FrameText("can0", stamped, false),
              "  can0  123   [1]  11");
    // The last argument lines up identifiers of both kinds: 123 is moved right by five blanks to
    // fill the eight columns that an extended identifier takes, so 00000001 below needs none.
    EXPECT_EQ(tools::FrameText("can0", stamped, false, true),
              "  can0       123   [1]  11");
    EXPECT_EQ(
        tools::FrameText("can0", Msg(1, 0, {}, FLAG_EXTENDED), false, true),
        "  can0  00000001   [0] ");
    // A device name of 200 characters must come out whole, so the text may not be built in a short
    // fixed buffer.
    const std::string dev(200, 'd');
    EXPECT_EQ(tools::FrameText(dev.c_str(), stamped, false),
              "  " + dev + "  123   [1]  11");
}

// Seconds are filled with zeros to ten digits and microseconds to six, so 5 and 7 become
// 0000000005.000007. Reading is looser than writing: it takes shorter numbers, more blanks between
// the columns, and a trailing direction letter or carriage return.
TEST(FrameText, LogLinesRoundTripAndBadOnesAreRefused) {
    const CanMessage m = Msg(0x1ABCDEF0, 2, {1, 2}, FLAG_EXTENDED);
    EXPECT_EQ(tools::LogLine(1700000000, 123456, "ttyUSB0", m),
              "(1700000000.123456) ttyUSB0 1ABCDEF0#0102");
    EXPECT_EQ(tools::LogLine(5, 7, "x", Msg(0x123, 0, {}, FLAG_REMOTE)),
              "(0000000005.000007) x 123#R");

    struct Case {
        const char *line;
        bool ok;
        // The whole time in microseconds. The fraction counts by its place and not as a number, so
        // 1.5 is 1500000; digits below a microsecond are cut off, so 0.000000001 is 0. Nine
        // fraction digits are accepted and ten refused. The 9999999999999 seconds of the last case
        // would be about 1e19 microseconds, more than int64_t can hold.
        int64_t usec = 0;
        const char *device = "";
        const char *frame = "";
    } cases[] = {
        {"(1700000000.123456) ttyUSB0 1ABCDEF0#0102", true, 1700000000123456,
         "ttyUSB0", "1ABCDEF0#0102"},
        {"(1.5) can0 123#R2", true, 1500000, "can0", "123#R2"},
        {"(0.000000001) can0 123#", true, 0, "can0", "123#"},
        {"(12.000001)  127.0.0.1:5000   7FF#11 R", true, 12000001,
         "127.0.0.1:5000", "7FF#11"},
        {"(1.000000) can0 123#11\r", true, 1000000, "can0", "123#11"},
        {"", false},
        {"123#11", false},
        {"(1.000000) can0", false},
        {"(1.000000) can0 ", false},
        {"(1.000000) can0 0123#11", false},
        {"(1.000000)can0 123#11", false},
        {"(1) can0 123#11", false},
        {"(.5) can0 123#11", false},
        {"(x.000000) can0 123#11", false},
        {"(1.000000 can0 123#11", false},
        {"(-1.000000) can0 123#11", false},
        {"(1.0000000000) can0 123#11", false},
        {"(9999999999999.0) can0 123#11", false},
    };
    for (const Case &c : cases) {
        tools::LogRecord r;
        ASSERT_EQ(tools::ParseLogLine(c.line, &r), c.ok) << c.line;
        // Nothing is expected of the record of a refused line.
        if (!c.ok) continue;
        EXPECT_EQ(r.usec, c.usec) << c.line;
        EXPECT_EQ(r.device, c.device) << c.line;
        // The frame is compared through its text, which also shows that a trailing R or carriage
        // return did not become part of it.
        EXPECT_EQ(tools::FrameSyntax(r.msg), c.frame) << c.line;
    }
}

// Lines that are well formed but hold no classic frame get a kind of their own. A double # marks
// an FD frame only if a hexadecimal digit follows, so 123## is no log line. An error frame has
// 0x20000000 set in its identifier; with 0x80000000 set as well, as in A0000080, the line is
// refused.
TEST(FrameText, LogLinesThatHoldNoSendableFrameAreTold) {
    using K = tools::LogLineKind;
    const struct {
        const char *line;
        K kind;
    } cases[] = {
        {"(1.000000) can0 123#11", K::kFrame},
        {"(1.000000) can0 123##1AABB", K::kFdFrame},
        {"(1.000000) can0 12345678##0", K::kFdFrame},
        {"(1.000000) can0 123##", K::kNotLog},
        {"(1.000000) can0 123##G11", K::kNotLog},
        {"(1.000000) can0 20000080#0000000000000000", K::kErrorFrame},
        {"(1.000000) can0 2000000C#00.04", K::kErrorFrame},
        {"(1.000000) can0 A0000080#00", K::kNotLog},
        {"(1.000000) can0 200#11", K::kFrame},
        {"(1.000000) can0 0123#11", K::kNotLog},
        {"123##1AABB", K::kNotLog},
    };
    for (const auto &c : cases) {
        tools::LogRecord r;
        // Only the kind is checked, not what the record holds for a line without a sendable frame.
        EXPECT_EQ(tools::ClassifyLogLine(c.line, &r), c.kind) << c.line;
    }
}

// A filter passes a frame when identifier and filter agree in all bits set in the mask, and ~
// turns that round. Mask bit 0x80000000 also compares standard with extended, and 0x40000000 data
// with remote, so 123:C00007FF passes only the standard data frame. An eight-digit filter
// identifier stands for an extended frame.
TEST(FrameText, FiltersPassWhatTheirIdAndMaskSay) {
    const CanMessage std123 = Msg(0x123, 0, {}, FLAG_STANDARD),
                     ext123 = Msg(0x123, 0, {}, FLAG_EXTENDED),
                     rtr123 = Msg(0x123, 0, {}, FLAG_REMOTE),
                     std124 = Msg(0x124, 0, {}, 0),
                     ext12345678 = Msg(0x12345678, 0, {}, FLAG_EXTENDED);
    struct Case {
        const char *filters;
        // Several filters are alternatives until a j appears, which demands that all of them
        // match. In 120:7F0,j,004:004 the frame 0x124 meets both, while 0x123 meets the first but
        // has bit 0x004 clear.
        std::vector<bool>
            passes;  // std123, ext123, rtr123, std124, ext12345678
    } cases[] = {
        {"0:0", {true, true, true, true, true}},
        {"123:7FF", {true, true, true, false, false}},
        {"123:C00007FF", {true, false, false, false, false}},
        {"00000123:9FFFFFFF", {false, true, false, false, false}},
        {"12345678:DFFFFFFF", {false, false, false, false, true}},
        {"120:7F0", {true, true, true, true, false}},
        {"123~7FF", {false, false, false, true, true}},
        {"123:7FF,124:7FF", {true, true, true, true, false}},
        {"120:7F0,j,004:004", {false, false, false, true, false}},
        {"j", {true, true, true, true, true}},
    };
    // The order must stay that of the columns in passes, as the two are matched by index alone.
    const CanMessage *frames[] = {&std123, &ext123, &rtr123, &std124,
                                  &ext12345678};
    for (const Case &c : cases) {
        tools::FilterSet set;
        ASSERT_TRUE(tools::ParseFilters(c.filters, &set)) << c.filters;
        for (size_t i = 0; i < 5; ++i)
            EXPECT_EQ(tools::Passes(set, *frames[i]), c.passes[i])
                << c.filters << " " << i;
    }
    for (const char *bad :
         {"", "123", "123:", ":7FF", "123:7FF,", ",123:7FF", "12G:7FF",
          "123:7FF:1", "123456789:0", "123:123456789", "#FF", "123*7FF", "x"}) {
        tools::FilterSet set;
        EXPECT_FALSE(tools::ParseFilters(bad, &set)) << bad;
        // A refused list leaves no filters behind, not even the good first one of 123:7FF, with
        // its trailing comma.
        EXPECT_TRUE(set.filters.empty()) << bad;
    }
    // A set without filters passes every frame, so a caller must look at the result of
    // ParseFilters and not just use the set: after a refusal it would let everything through.
    tools::FilterSet none;
    EXPECT_TRUE(tools::Passes(none, std124));
}

}  // namespace
