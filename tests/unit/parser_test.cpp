// The receive side without a thread: the line splitter, the frame-line
// decoder and the hexadecimal helper on their own; the delivery of what a
// read brought and the receive ring on a record set up the way the open
// does.
#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "messages.h"
#include "rx_record.h"

namespace {

using Bytes = std::array<uint8_t, 8>;
using testing_support::Msg;

// Every line the splitter gives for a stream cut into reads of `chunk`.
std::vector<std::string> SplitAll(const std::string &bytes, size_t chunk) {
    // A zeroed splitter is ready for use. It lives across all the reads, because it carries the
    // start of an unfinished line from one to the next.
    LineSplitter s{};
    std::vector<std::string> lines;
    for (size_t at = 0; at < bytes.size(); at += chunk) {
        // The last read may be shorter than chunk. The lines of each read are taken out before the
        // next one is fed in, and are copied at once.
        LineFeed(&s, bytes.data() + at, std::min(chunk, bytes.size() - at));
        const char *line = nullptr;
        uint32_t len = 0;
        while (LineNext(&s, &line, &len)) lines.emplace_back(line, len);
    }
    return lines;
}

// A device record set up for delivery, with an eventfd as the
// application's receive event.
struct ParserTest : testing::Test {
    // Must stay the first member: the two references below are bound to parts of it, and members
    // are initialised in the order of their declaration.
    RxRecord rx;
    DeviceContext &dev = rx.dev;
    LineSplitter &splitter = rx.splitter;
    int event = -1;

    void SetUp() override {
        // Non-blocking, because reading an eventfd whose count is 0 would otherwise wait for ever
        // in the tests that expect no wake-up.
        event = eventfd(0, EFD_NONBLOCK);
        ASSERT_GE(event, 0);
        dev.rxEvent = event;
    }
    void TearDown() override { close(event); }

    // One read of the thread.
    void read(const std::string &bytes) { rx.read(bytes.data(), bytes.size()); }
    // A stream, delivered in reads of at most `chunk` bytes.
    void stream(const std::string &bytes, size_t chunk = RX_READ_SIZE) {
        rx.stream(bytes.data(), bytes.size(), chunk);
    }
    // Empties the ring one record at a time, oldest first, until GetMsgFromBuf reports something
    // other than ERR_OK.
    std::vector<CanMessage> takeAll() {
        std::vector<CanMessage> out;
        CanMessage m;
        while (GetMsgFromBuf(&dev, &m) == ERR_OK) out.push_back(m);
        return out;
    }
    // Wake-ups given through the event since the last look.
    uint64_t wakeups() {
        uint64_t n = 0;
        // Reading an eventfd gives the sum of all signals and sets it back to 0, so each call
        // counts only what is new. A failed read means there were none. The :: is needed because
        // the fixture has a read of its own.
        return ::read(event, &n, sizeof n) == sizeof n ? n : 0;
    }
};

void ExpectSame(const CanMessage &got, const CanMessage &want,
                const std::string &what) {
    EXPECT_EQ(got.Id, want.Id) << what;
    EXPECT_EQ(got.Size, want.Size) << what;
    // All eight bytes are compared, also those beyond Size, so the decoder may not leave old
    // contents there.
    EXPECT_EQ(Bytes(std::to_array(got.Data)), Bytes(std::to_array(want.Data)))
        << what;
    EXPECT_EQ(got.Flags, want.Flags) << what;
    EXPECT_EQ(got.Timestamp, want.Timestamp) << what;
}

struct LineCase {
    std::string line;  // without its carriage return
    // False for a line that must vanish without a record, a wake-up or a status bit; want is not
    // looked at then.
    bool stored;
    CanMessage want;
};

// The Flags add up from the line: 0x01 for t and r, 0x02 for T and R, 0x04 for remote and 0x08 for
// a time stamp, so an R line with a stamp has 0x0E. Exactly four digits after the data are a time
// stamp; two extra ones are ignored and the frame is kept. Digits of either case are accepted, but
// the kind letter is not free.
TEST_F(ParserTest, FrameLinesBecomeRecordsOrAreDropped) {
    const LineCase cases[] = {
        {"t1232AABB", true, Msg(0x123, 2, {0xAA, 0xBB}, 0x01)},
        {"t1232AABB1234", true, Msg(0x123, 2, {0xAA, 0xBB}, 0x09, 0x1234)},
        {"T01ABCDEF8"
         "0011223344556677"
         "BEEF",
         true,
         Msg(0x1ABCDEF, 8, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77},
             0x0A, 0xBEEF)},
        {"T01ABCDEF8"
         "0011223344556677",
         true,
         Msg(0x1ABCDEF, 8, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77},
             0x02)},
        {"r7FF0", true, Msg(0x7FF, 0, {}, 0x05)},
        {"r7FF8", true, Msg(0x7FF, 8, {}, 0x05)},
        {"r7FF0ABCD", true, Msg(0x7FF, 0, {}, 0x0D, 0xABCD)},
        {"R123456780", true, Msg(0x12345678, 0, {}, 0x06)},
        {"R12345678001F4", true, Msg(0x12345678, 0, {}, 0x0E, 0x01F4)},
        {"t1ab2aabb", true, Msg(0x1AB, 2, {0xAA, 0xBB}, 0x01)},
        {"T01abcdef1cdbeef", true, Msg(0x1ABCDEF, 1, {0xCD}, 0x0A, 0xBEEF)},
        {"t1232AABBCC", true,
         Msg(0x123, 2, {0xAA, 0xBB}, 0x01)},  // 2 extra: no timestamp
        {"t1230", true, Msg(0x123, 0, {}, 0x01)},
        {"t1232AA", false, {}},
        {"t123", false, {}},
        {"T12345678", false, {}},
        {"R12345678", false, {}},
        {"t1239"
         "112233445566778899",
         false,
         {}},
        {"t123x"
         "112233445566778899",
         false,
         {}},
        {"T123456789"
         "112233445566778899",
         false,
         {}},
        {"r7FF9", false, {}},  // no frame has such a length, remote or not
        {"R12345678x", false, {}},
        {"N12345678", false, {}},
        {"V1013", false, {}},
        {"x1230", false, {}},
        // A character that is no hexadecimal digit in any field: dropped.
        {"t1G32AABB", false, {}},
        {"t12G2AABB", false, {}},
        {"t1232GGBB", false, {}},
        {"t1232AAB ", false, {}},
        {"t1232AABB12x4", false, {}},
        {"T0123456g1AA", false, {}},
        {"R-12345670", false, {}},
        {"r7FF0ABC+", false, {}},
        {"t12320xBB", false, {}},
    };
    for (const LineCase &c : cases) {
        CanMessage m;
        // Filled with a pattern, so that a member the decoder forgot would differ from the
        // expected record.
        std::memset(&m, 0xA5, sizeof m);
        ASSERT_EQ(DecodeFrameLine(c.line.data(),
                                  static_cast<uint32_t>(c.line.size()), &m),
                  c.stored)
            << c.line;
        if (c.stored) ExpectSame(m, c.want, c.line);
        // The same line as the thread receives it gives the same result.
        stream(c.line + "\r");
        // Taking everything leaves the ring empty for the next case, which shares the fixture.
        std::vector<CanMessage> got = takeAll();
        ASSERT_EQ(got.size(), c.stored ? 1u : 0u) << c.line;
        EXPECT_EQ(wakeups(), c.stored ? 1u : 0u) << c.line;
        if (c.stored) ExpectSame(got[0], c.want, c.line + " (stream)");
        // A malformed line is dropped silently and does not count as an error of the channel.
        EXPECT_EQ(dev.statusFlags, 0u) << c.line;
        EXPECT_EQ(dev.statusBits, 0u) << c.line;
    }
}

TEST_F(ParserTest, StatusReplyIsOredInAndFlaggedOtherLengthsDropped) {
    uint32_t bits = 0;
    // The digits may be of either case, but the line must be exactly three characters long and
    // begin with a capital F, so f04 is refused.
    EXPECT_TRUE(DecodeStatusLine("F8a", 3, &bits));
    EXPECT_EQ(bits, 0x8Au);
    for (const char *line : {"F4", "F004", "t12", "f04"})
        EXPECT_FALSE(DecodeStatusLine(
            line, static_cast<uint32_t>(std::strlen(line)), &bits))
            << line;

    stream("F4\rF004\r");
    EXPECT_EQ(dev.statusFlags, 0u);
    EXPECT_EQ(dev.statusBits, 0u);
    stream("F04\r");
    EXPECT_EQ(dev.statusFlags, 1u);
    EXPECT_EQ(dev.statusBits, 0x04u);
    // Bits gather until somebody clears them: 0x04 from the reply before and 0x81 from this one
    // give 0x85.
    stream("F81\r");
    EXPECT_EQ(dev.statusBits, 0x85u);
    EXPECT_TRUE(takeAll().empty());
    // A status reply alone does not wake the application; only stored frames do.
    EXPECT_EQ(wakeups(), 0u);
}

TEST_F(ParserTest, AcknowledgementsAndRepliesBetweenFramesAreDropped) {
    // One read mixes empty lines, bells, acknowledgements and the replies to the N and V queries
    // with two frames. The first byte is an empty line, and each bell stands directly before other
    // text without a carriage return of its own.
    read("\r\az\rZ\rt1230\rz\r\r\aN12345678\rV1013\rT000004561AA\rZ\r\r");
    std::vector<CanMessage> got = takeAll();
    ASSERT_EQ(got.size(), 2u);
    ExpectSame(got[0], Msg(0x123, 0, {}, 0x01), "t");
    ExpectSame(got[1], Msg(0x456, 1, {0xAA}, 0x02), "T");
    // The read ended with a carriage return, so no unfinished line may be left over.
    EXPECT_EQ(splitter.carried, 0u);
}

TEST_F(ParserTest, FramesBeforeAStatusReplyAreStoredBeforeItShows) {
    read("t1001AA\rF04\rt2001BB\r");
    EXPECT_EQ(dev.statusFlags, 1u);
    EXPECT_EQ(dev.statusBits, 0x04u);
    // The frame that came before the status reply is in the first slot, and the reply itself takes
    // none.
    EXPECT_EQ(dev.ringStorage[0].Id, 0x100u);
    EXPECT_EQ(takeAll().size(), 2u);
    // One for each of the two frames and none for the status reply between them.
    EXPECT_EQ(wakeups(), 2u);
}

TEST_F(ParserTest, FrameSplitOverReadsIsOneRecord) {
    // Three bytes without a carriage return are not a line yet; they are kept and counted in
    // carried.
    read("t12");
    EXPECT_EQ(splitter.carried, 3u);
    EXPECT_TRUE(takeAll().empty());
    read("30\r");
    std::vector<CanMessage> got = takeAll();
    ASSERT_EQ(got.size(), 1u);
    ExpectSame(got[0], Msg(0x123, 0, {}, 0x01), "split");
    EXPECT_EQ(splitter.carried, 0u);

    // A long frame cut in the middle of its data and of its timestamp.
    read("z\rT01ABCDEF80011");
    // Goes on in the middle of the data; the next read brings the last data byte and half of the
    // time stamp.
    read("2233445566");
    read("77BE");
    // Ends the stamp as BEEF and the frame with it, then begins another line whose two bytes stay
    // behind as carried.
    read("EF\rt7");
    got = takeAll();
    ASSERT_EQ(got.size(), 1u);
    ExpectSame(
        got[0],
        Msg(0x1ABCDEF, 8, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77},
            0x0A, 0xBEEF),
        "long");
    EXPECT_EQ(splitter.carried, 2u);
}

TEST_F(ParserTest, FramesOfOneReadAreStoredInOrderEachWaking) {
    read("t1001AA\rt2001BB\rz\rt3001CC\r");
    std::vector<CanMessage> got = takeAll();
    ASSERT_EQ(got.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        // The identifiers run 0x100, 0x200, 0x300 and the data bytes 0xAA, 0xBB, 0xCC, so a
        // swapped or lost frame shows in both.
        EXPECT_EQ(got[i].Id, 0x100u * (i + 1));
        EXPECT_EQ(got[i].Data[0], 0xAA + 0x11 * i);
    }
    // The event is signalled once per frame even though all three came in one read; an eventfd
    // adds the signals up.
    EXPECT_EQ(wakeups(), 3u);
}

TEST_F(ParserTest, ReceptionGoesOnAfterOverlongLineAndNul) {
    // 63 bytes without a carriage return are too long for a line; whatever
    // follows up to the next carriage return belongs to that line and is lost.
    stream(std::string(63, '1'));
    // These 40 bytes still belong to the overlong line, and their carriage return ends it. The
    // frame behind it is the first to be read again.
    stream(std::string(40, '2') + "\rt1001AA\r");
    std::vector<CanMessage> got = takeAll();
    ASSERT_EQ(got.size(), 1u);
    ExpectSame(got[0], Msg(0x100, 1, {0xAA}, 0x01), "after garbage");

    // This time a frame follows the garbage directly. It has no carriage return before it, so it
    // is lost as the end of that line, and the next frame is the one that counts.
    stream(std::string(63, 'x'));
    stream("t2001BB\rt3001CC\r");
    got = takeAll();
    ASSERT_FALSE(got.empty());
    ExpectSame(got.back(), Msg(0x300, 1, {0xCC}, 0x01),
               "after garbage ending in a frame");

    // A NUL spoils only the line it is in.
    stream(std::string("t4000\0\r", 7) + "t5001DD\r" + std::string("\0", 1) +
           "\rt6001EE\r");
    // The strings are built with explicit lengths because a literal would end at its NUL. The line
    // with identifier 0x400 and the line that is only a NUL are gone, and the frames after each of
    // them are stored.
    got = takeAll();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Id, 0x500u);
    EXPECT_EQ(got[1].Id, 0x600u);
    EXPECT_EQ(splitter.carried, 0u);
    EXPECT_EQ(dev.statusBits, 0u);
}

// The longest line is 63 bytes with its carriage return, however the
// stream is cut into reads; a longer one is dropped through its end.
TEST(LineSplitter, LengthRuleHoldsForEveryReadSize) {
    // With the carriage return these are 63, 64 and 201 bytes: the longest line allowed, one byte
    // too many, and several times the limit.
    const std::string ok(62, '1'), tooLong(63, '2'), far(200, '3');
    const std::string bytes = "zz\r" + ok + "\rt1\r" + tooLong + "\rt2\r\a" +
                              far + "\rt3\r" + ok + std::string("\0\r", 2) +
                              "t4";
    // The leading zz is missing because the splitter swallows acknowledgements itself. The second
    // ok is missing because the NUL makes it 64 bytes with its carriage return, and t4 because it
    // is never finished.
    const std::vector<std::string> want = {ok, "t1", "t2", "t3"};
    // Single bytes split every line, 62 to 64 cut close to the length limit, and the last size
    // brings everything in one read.
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{7}, size_t{62},
                         size_t{63}, size_t{64}, bytes.size()})
        EXPECT_EQ(SplitAll(bytes, chunk), want) << "reads of " << chunk;
}

TEST_F(ParserTest, FramesOfABatchThatFindNoRoomAreDroppedWithOverrun) {
    // Leaves two free slots for the three frames that follow.
    for (uint32_t i = 0; i < RING_SIZE - 2; ++i)
        ASSERT_EQ(RingPut(&dev, Msg(i, 0, {}, 1)), ERR_OK);
    read("t1001AA\rt2001BB\rt3001CC\r");
    EXPECT_EQ(dev.statusBits, STATUS_OVERRUN);
    // Only the two frames that found room signal the event. Records put in directly with RingPut
    // do not, or the count would be far higher.
    EXPECT_EQ(wakeups(), 2u);
    std::vector<CanMessage> got = takeAll();
    ASSERT_EQ(got.size(), size_t{RING_SIZE});
    // The first frame of the read sits right behind the RING_SIZE - 2 records put in before.
    EXPECT_EQ(got[RING_SIZE - 2].Id, 0x100u);
    EXPECT_EQ(got.back().Id, 0x200u);
}

TEST_F(ParserTest, FullRingDropsWithOverrunAndNoWakeUp) {
    for (uint32_t i = 0; i < RING_SIZE; ++i)
        ASSERT_EQ(RingPut(&dev, Msg(i, 0, {}, 1)), ERR_OK);
    // A full ring refuses the new record and keeps the old ones, so the application loses the
    // latest frames and not the earliest.
    EXPECT_EQ(RingPut(&dev, Msg(1, 0, {}, 1)), ERR_NO_MEMORY);
    stream("t7FF0\r");
    EXPECT_EQ(dev.ringCount, RING_SIZE);
    EXPECT_EQ(dev.statusBits, STATUS_OVERRUN);
    EXPECT_EQ(wakeups(), 0u);

    CanMessage m;
    // Taking one record opens one slot, which is enough for reception to go on.
    ASSERT_EQ(GetMsgFromBuf(&dev, &m), ERR_OK);
    EXPECT_EQ(m.Id, 0u);
    stream("t7FE0\r");
    EXPECT_EQ(wakeups(), 1u);
    std::vector<CanMessage> got = takeAll();
    ASSERT_EQ(got.size(), size_t{RING_SIZE});
    // Record 0 was taken above, so the ring now runs from 1 to RING_SIZE - 1 and ends with the
    // late frame 0x7FE.
    EXPECT_EQ(got.front().Id, 1u);
    EXPECT_EQ(got[RING_SIZE - 2].Id, RING_SIZE - 1);
    EXPECT_EQ(got.back().Id, 0x7FEu);
}

TEST_F(ParserTest, RingKeepsOrderAcrossTheWrap) {
    // Filling and then emptying the whole ring brings both the reading and the writing place back
    // to the start of the storage.
    for (uint32_t i = 0; i < RING_SIZE; ++i)
        ASSERT_EQ(RingPut(&dev, Msg(i, 0, {}, 1)), ERR_OK);
    CanMessage m;
    for (uint32_t i = 0; i < RING_SIZE; ++i) {
        ASSERT_EQ(GetMsgFromBuf(&dev, &m), ERR_OK);
        ASSERT_EQ(m.Id, i);
    }
    // The identifiers begin at 0x10000 so that they cannot be mistaken for records of the first
    // round.
    for (uint32_t i = 0; i < 3; ++i)
        ASSERT_EQ(RingPut(&dev, Msg(0x10000 + i, 0, {}, 1)), ERR_OK);
    EXPECT_EQ(dev.ringStorage[0].Id, 0x10000u);  // back at the first record
    // Take and store interleaved over the wrap.
    for (uint32_t i = 0; i < 2 * RING_SIZE; ++i) {
        // Each pass takes one and stores one, so three records stay queued while the places move
        // on. The record stored in pass i is number i + 3, as three are ahead of it, and 2 *
        // RING_SIZE passes cross the end twice.
        ASSERT_EQ(GetMsgFromBuf(&dev, &m), ERR_OK);
        ASSERT_EQ(m.Id, 0x10000 + i);
        ASSERT_EQ(RingPut(&dev, Msg(0x10000 + i + 3, 0, {}, 1)), ERR_OK);
    }
    EXPECT_EQ(dev.ringCount, 3u);
}

TEST_F(ParserTest, BatchesKeepOrderAcrossTheWrap) {
    // Uneven batch sizes in and out cross the end of the storage many times.
    std::vector<CanMessage> in(RING_SIZE / 3 + 7), out(RING_SIZE / 4 + 5);
    const auto inSize = static_cast<uint32_t>(in.size()),
               outSize = static_cast<uint32_t>(out.size());
    // Running numbers of the next record to store and the next one expected; they serve as
    // identifiers, so a gap, a repeat or a swap shows at once.
    uint32_t nextIn = 0, nextOut = 0;
    for (int round = 0; round < 20; ++round) {
        for (CanMessage &m : in) m = Msg(nextIn++, 0, {}, 1);
        ASSERT_EQ(RingPutBatch(&dev, in.data(), inSize),
                  static_cast<int32_t>(inSize));
        // Stops with fewer than outSize records left, so the next batch adds up to about seven
        // twelfths of the ring and is stored whole.
        while (dev.ringCount >= outSize) {
            ASSERT_EQ(RingTake(&dev, out.data(), outSize),
                      static_cast<int32_t>(outSize));
            for (const CanMessage &m : out) ASSERT_EQ(m.Id, nextOut++);
        }
    }
    // Takes the rest, which was too small for a batch of outSize.
    for (const CanMessage &m : takeAll()) ASSERT_EQ(m.Id, nextOut++);
    // As many records came out as went in.
    EXPECT_EQ(nextOut, nextIn);
}

TEST_F(ParserTest, EmptyRingLeavesRecordUntouched) {
    CanMessage m;
    std::memset(&m, 0xA5, sizeof m);
    CanMessage before = m;
    // An empty ring has its own result and must not touch the caller's record, which is compared
    // byte by byte.
    EXPECT_EQ(GetMsgFromBuf(&dev, &m), ERR_NO_ELEMENT);
    EXPECT_EQ(std::memcmp(&m, &before, sizeof m), 0);

    RingPut(&dev, Msg(1, 0, {}, 1));
    ASSERT_EQ(GetMsgFromBuf(&dev, &m), ERR_OK);
    EXPECT_EQ(GetMsgFromBuf(&dev, &m), ERR_NO_ELEMENT);
    // The failed second call leaves the record of the first one in place.
    EXPECT_EQ(m.Id, 1u);

    std::free(dev.ringStorage);  // a ring without storage takes nothing
    // The pointer is cleared together with the release, because a stale one would let RingPut
    // write into freed memory.
    dev.ringStorage = nullptr;
    // Missing storage gives the same result as a full ring.
    EXPECT_EQ(RingPut(&dev, Msg(2, 0, {}, 1)), ERR_NO_MEMORY);
    EXPECT_EQ(dev.ringCount, 0u);
}

// The helper does not report bad characters, so its callers must check the digits first. Each pair
// is read on its own up to the first character that is no digit: A? gives 0x0A and ?A gives 0. In
// 1G2 the second pair is only the 2, followed by the end of the string, and gives 0x02.
TEST(HexToBytes, PairsOfEitherCaseAndPartialPairs) {
    struct Case {
        const char *text;
        uint32_t count;
        std::vector<uint8_t> want;
    } cases[] = {
        {"AB", 1, {0xAB}},
        {"aB", 1, {0xAB}},
        {"ab", 1, {0xAB}},
        {"A?", 1, {0x0A}},
        {"?A", 1, {0x00}},
        {"00", 1, {0x00}},
        {"0102fF", 3, {0x01, 0x02, 0xFF}},
        {"0102FF", 2, {0x01, 0x02}},
        {"1G2", 2, {0x01, 0x02}},
    };
    for (const Case &c : cases) {
        // One byte more than asked for, to catch a write beyond count. It is count that decides
        // how much is converted: 0102FF with 2 leaves the FF unread.
        std::vector<uint8_t> out(c.count + 1, 0x5A);
        HexToBytes(out.data(), c.count, c.text);
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + c.count),
                  c.want)
            << c.text;
        EXPECT_EQ(out[c.count], 0x5A)
            << c.text;  // nothing written beyond count
    }
}

// The replies to the open's "N" and "V" queries, as one read brings them.
TEST(QueryReplies, SerialNumberAndVersions) {
    struct Serial {
        std::string reply;
        bool ok;
        uint32_t serial;
    } serials[] = {
        {"N12345678\r", true, 12345678},
        {"N\r", true, 0},
        {"N00087654321\r", true, 87654321},    // 13 bytes: the most
        {"N99999999999\r", true, 1215752191},  // taken modulo 2^32
        {"N12\r34", true, 12},                 // digits up to the first other
        {"N+123\r", true, 0},                  // no sign, no blanks
        {"N123456789012\r", false, 0},         // 14 bytes
        {"X1234\r", false, 0},
        {"", false, 0},
    };
    for (const Serial &c : serials) {
        // An arbitrary start value that must survive a refused reply. An accepted reply without
        // digits, such as a bare N, stores 0 instead.
        uint32_t serial = 77;
        EXPECT_EQ(DecodeSerialReply(c.reply.data(), uint32_t(c.reply.size()),
                                    &serial),
                  c.ok)
            << c.reply;
        EXPECT_EQ(serial, c.ok ? c.serial : 77u) << c.reply;
    }

    // Two hexadecimal digits for hw, and everything after them for sw. In V01123 the second part
    // is 0x123 and keeps only 0x23; in V10 -1 it is minus one and becomes 0xFF. In V1 followed by
    // a carriage return, the return takes the place of the second digit and hw is 0x01.
    struct Version {
        std::string reply;
        bool ok;
        uint8_t hw, sw;
    } versions[] = {
        {"V1013\r", true, 0x10, 0x13},  {"V2a7F\r", true, 0x2A, 0x7F},
        {"V01123\r", true, 0x01, 0x23},  // cut to a byte
        {"V10 -1\r", true, 0x10, 0xFF},  // read as strtoul reads it
        {"V1\r13\r", true, 0x01, 0x13}, {"Vzz00\r", true, 0x00, 0x00},
        {"V10\r", false, 0, 0},  // 4 bytes
        {"W1013\r", false, 0, 0},
    };
    for (const Version &c : versions) {
        // Both start with a value that no accepted case expects, so a refusal that wrote only one
        // of them would still be seen.
        uint8_t hw = 0xEE, sw = 0xEE;
        EXPECT_EQ(DecodeVersionReply(c.reply.data(), uint32_t(c.reply.size()),
                                     &hw, &sw),
                  c.ok)
            << c.reply;
        EXPECT_EQ(hw, c.ok ? c.hw : 0xEE) << c.reply;
        EXPECT_EQ(sw, c.ok ? c.sw : 0xEE) << c.reply;
    }
}

}  // namespace
