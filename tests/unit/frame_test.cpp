// Frame encoding and the queueing of whole batches.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "messages.h"
#include "tavro_internal.h"

namespace {

using testing_support::Msg;

// Eight distinct bytes, so a case with a smaller Size shows how many of them reach the line: with
// Size 2 the line holds 1122 and nothing from 0x33 on.
const std::array<uint8_t, 8> kFull = {0x11, 0x22, 0x33, 0x44,
                                      0x55, 0x66, 0x77, 0x88};

// One record and the exact text it must give; blanks in the text are taken out before the
// comparison.
struct FrameCase {
    CanMessage msg;
    std::string line;  // with its carriage return
};

// The letter gives the kind, t and T for data, r and R for remote, lower case with three
// identifier digits and upper case with eight. One length digit follows, then two digits per data
// byte. A remote line keeps its length but carries no data, so Size 8 with FLAG_REMOTE gives
// r7FF8.
TEST(FormatFrame, LinesOfEveryKind) {
    const FrameCase cases[] = {
        {Msg(0x123, 2, {0x11, 0x22}, 0), "t12321122\r"},
        {Msg(0x123, 2, kFull, FLAG_STANDARD),
         "t12321122\r"},  // bytes beyond Size
        {Msg(0x123, 2, {0x11, 0x22}, FLAG_TIMESTAMP, 0xBEEF), "t12321122\r"},
        {Msg(0x123, 2, {0x11, 0x22}, 0xF9),
         "t12321122\r"},  // other bits ignored
        {Msg(0x5, 0, kFull, 0), "t0050\r"},
        {Msg(0x7FF, 8, kFull, 0), "t 7FF81122334455667788\r"},
        {Msg(0x7FF, 8, kFull, FLAG_REMOTE), "r7FF8\r"},
        {Msg(0x1ABCDEF, 1, {0xAB}, FLAG_EXTENDED), "T01ABCDEF1AB\r"},
        {Msg(0x1FFFFFFF, 0, kFull, FLAG_EXTENDED | FLAG_REMOTE),
         "R1FFFFFFF0\r"},
        {Msg(0x1FFFFFFF, 8, {0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89},
             FLAG_EXTENDED),
         "T1FFFFFFF8ABCDEF0123456789\r"},
        {Msg(0x0, 3, {0x0a, 0xb0, 0x00}, 0), "t0003 0AB000\r"},
    };
    for (const FrameCase &c : cases) {
        std::string want;
        for (char ch : c.line)
            if (ch != ' ') want += ch;  // blanks above only for legibility
        char line[FRAME_LINE_SIZE];
        // The line is compared by length and not as a C string, so a missing terminator goes
        // unnoticed here and a wrong length does not.
        std::memset(line, '#', sizeof line);
        int32_t len = FormatFrame(line, c.msg);
        // This has to stop the test on a mismatch, because len is used next as the size of a
        // string.
        ASSERT_EQ(len, static_cast<int32_t>(want.size())) << want;
        EXPECT_EQ(std::string(line, len), want);
    }
}

// A standard identifier ends at 0x7FF, an extended one at 0x1FFFFFFF, and Size at 8. The size
// limit holds for remote frames too, although they carry no data.
TEST(FormatFrame, RefusesWhatTheLineCannotCarry) {
    const CanMessage bad[] = {
        Msg(0x123, 9, kFull, 0),
        Msg(0x123, 255, kFull, FLAG_EXTENDED),
        Msg(0x123, 9, kFull, FLAG_REMOTE),
        Msg(0x1000, 0, {}, 0),
        // No CAN frame has such an identifier.
        Msg(0x800, 0, {}, 0),
        Msg(0xFFF, 8, kFull, FLAG_REMOTE),
        Msg(0x20000000, 0, {}, FLAG_EXTENDED),
        Msg(0xFFFFFFFF, 0, {}, FLAG_EXTENDED),
        Msg(0xFFFFFFFF, 8, kFull, FLAG_REMOTE),
    };
    for (const CanMessage &m : bad) {
        // Eight bytes more than a line needs, so that a write past FRAME_LINE_SIZE would show as
        // well.
        char line[FRAME_LINE_SIZE + 8];
        std::memset(line, '#', sizeof line);
        EXPECT_EQ(FormatFrame(line, m), 0) << m.Id << " size " << int(m.Size);
        // A refusal must leave the buffer as it was, not half filled with a letter and an
        // identifier.
        for (char ch : line)
            ASSERT_EQ(ch, '#') << m.Id << " size " << int(m.Size);
    }
}

// A record for queueing only, with its transmit buffer as the open sets it
// up: no channel is needed while the lines fit.
struct QueueTest : testing::Test {
    DeviceContext dev;
    void SetUp() override {
        InitRecord(&dev);
        dev.txBuffer = static_cast<uint8_t *>(std::malloc(TX_BUFFER_SIZE));
    }
    void TearDown() override {
        // The fixture allocated the buffer itself, so it also releases it, while the record still
        // exists.
        std::free(dev.txBuffer);
        DestroyRecord(&dev);
    }
    // txPending counts bytes, not messages, and is needed as the length because the queued lines
    // are joined without a terminator.
    std::string queued() const {
        return dev.txBuffer == nullptr
                   ? std::string()
                   : std::string(reinterpret_cast<char *>(dev.txBuffer),
                                 dev.txPending);
    }
};

TEST_F(QueueTest, EmptyBatchQueuesNothingAndKeepsTheCount) {
    uint32_t written = 7;
    // A valid message, so that nothing but the count of 0 can keep it out of the queue.
    CanMessage m = Msg(0x100, 0, {}, 0);
    EXPECT_EQ(DriverOps.WriteMessages(&dev, &m, 0, &written), ERR_OK);
    EXPECT_EQ(written, 7u);
    EXPECT_EQ(dev.txPending, 0u);
}

TEST_F(QueueTest, BatchIsQueuedInOrderAndCountedOnTopOfTheCallersCount) {
    const CanMessage msgs[] = {
        Msg(0x100, 1, {0xAA}, 0),
        Msg(0x1234567, 0, {}, FLAG_EXTENDED | FLAG_REMOTE),
        Msg(0x200, 0, {}, FLAG_REMOTE)};
    uint32_t written = 5;
    EXPECT_EQ(DriverOps.WriteMessages(&dev, msgs, 3, &written), ERR_OK);
    // The call adds to the caller's count: 5 before and 3 queued make 8.
    EXPECT_EQ(written, 8u);
    EXPECT_EQ(queued(), "t1001AA\rR012345670\rr2000\r");
}

// The third message has Size 9 and stops the batch. The two after it are valid but are not tried,
// and the two before it stay queued, so a count that began at 0 is also the index of the refused
// message.
TEST_F(QueueTest, InvalidMessageEndsTheBatchWithEarlierOnesQueued) {
    const CanMessage msgs[] = {Msg(0x100, 0, {}, 0), Msg(0x200, 0, {}, 0),
                               Msg(0x300, 9, kFull, 0), Msg(0x400, 0, {}, 0),
                               Msg(0x500, 0, {}, 0)};
    uint32_t written = 0;
    EXPECT_EQ(DriverOps.WriteMessages(&dev, msgs, 5, &written), ERR_GENERIC);
    EXPECT_EQ(written, 2u);
    EXPECT_EQ(queued(), "t1000\rt2000\r");
}

}  // namespace
