// Opening and closing through the interface: handles, refused names and
// handles, open modes, and how long a close takes.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <unistd.h>

#include "api_support.h"
#include "log_capture.h"
#include "sim_adapter.h"
#include "tavro_api.h"

using namespace api;
using sim::SimAdapter;
using Texts = std::vector<std::string>;

namespace {

// Drives TAVRO_Open and TAVRO_Close against simulated adapters and checks three traces of each
// step: the returned code, the command lines the adapter recorded, and the messages in the
// captured log. Handles and file descriptors belong to the whole process, so the tests depend on
// each other's tidiness: several expect their first open to give handle 1, which holds only if
// earlier tests closed theirs. The recorded lines pile up until clearLines, so a test clears them
// before the step whose commands it compares.
size_t CountMessages(const LogCapture &log, const std::string &marker,
                     const std::string &message) {
    size_t n = 0;
    // The text after the 33-character prefix must equal the message exactly, so a longer message
    // that merely starts the same is not counted. The size check comes first because substr(33)
    // throws on a shorter line.
    for (const std::string &l : log.lines())
        if (l.compare(0, 4, marker) == 0 && l.size() >= 33 &&
            l.substr(33) == message)
            ++n;
    return n;
}

TEST(Handles, LowestFreeHandleIsGivenOut) {
    SimAdapter a, b, c;
    EXPECT_EQ(TAVRO_Open(a.ptyName().c_str(), MODE_NORMAL), 1);
    EXPECT_EQ(TAVRO_Open(b.ptyName().c_str(), MODE_NORMAL), 2);
    EXPECT_EQ(TAVRO_Close(1), ERR_OK);
    EXPECT_EQ(TAVRO_Open(c.ptyName().c_str(), MODE_NORMAL), 1);
    // Handles 1 and 2 are taken again by now, so the adapter that had handle 1 before comes back
    // as 3.
    EXPECT_EQ(TAVRO_Open(a.ptyName().c_str(), MODE_NORMAL), 3);
    for (int32_t h : {1, 2, 3}) EXPECT_EQ(TAVRO_Close(h), ERR_OK) << h;
    EXPECT_EQ(TAVRO_Close(1), ERR_BAD_HANDLE);
}

// Every call that takes a handle refuses one that is not in use, says so in
// the log, changes nothing of the caller's but the counts, and leaves the
// open device alone.
TEST(Handles, UnknownHandlesAreRefusedByEveryCall) {
    SimAdapter a, b;
    ASSERT_EQ(TAVRO_Open(a.ptyName().c_str(), MODE_NORMAL), 1);
    ASSERT_EQ(TAVRO_Open(b.ptyName().c_str(), MODE_NORMAL), 2);
    ASSERT_EQ(TAVRO_Close(2), ERR_OK);
    // Drops the commands of the opening, so that the count of "C" at the end sees only what the
    // refused calls caused.
    a.clearLines();
    LogCapture log(LOG_NORMAL);

    struct Call {
        const char *name;
        std::function<int32_t(int32_t)> run;
    };
    // Each entry returns the call's result and checks its own out-parameters, which start from
    // values the call would have to change: 77 for counts, garbage or 0xAB for buffers.
    const std::vector<Call> calls = {
        {"Close", [](int32_t h) { return TAVRO_Close(h); }},
        {"Read",
         [](int32_t h) {
             CanMessage buf[2] = {Garbage(), Garbage()};
             uint32_t n = 77;
             int32_t r = TAVRO_Read(h, buf, 2, &n);
             EXPECT_EQ(n, 0u);
             EXPECT_FALSE(IsZero(buf[0]) || IsZero(buf[1])) << "array touched";
             return r;
         }},
        {"Write",
         [](int32_t h) {
             CanMessage m = Frame(0x100, {1});
             uint32_t n = 77;
             int32_t r = TAVRO_Write(h, &m, 1, &n);
             EXPECT_EQ(n, 0u);
             return r;
         }},
        {"Flush", [](int32_t h) { return TAVRO_Flush(h); }},
        {"SetRcvEvent", [](int32_t h) { return TAVRO_SetRcvEvent(h, 0); }},
        {"Ioctl(GET_HWINFO)",
         [](int32_t h) {
             uint8_t rec[sizeof(HardwareInfo)];
             std::memset(rec, 0xAB, sizeof rec);
             int32_t r = TAVRO_Ioctl(h, REQ_GET_HWINFO,
                                     reinterpret_cast<uintptr_t>(rec));
             for (uint8_t byte : rec) EXPECT_EQ(byte, 0xAB) << "record touched";
             return r;
         }},
    };
    size_t expected = 0;
    // Handle 2 was valid until it was closed above, so this also covers a stale handle.
    for (int32_t h : {0, 257, -1, 2}) {
        for (const Call &c : calls) {
            SCOPED_TRACE(std::string(c.name) + " with handle " +
                         std::to_string(h));
            EXPECT_EQ(c.run(h), ERR_BAD_HANDLE);
            // One new message per call: the first refused call expects 1, and four handles times
            // six calls end at 24.
            EXPECT_EQ(CountMessages(log, "--- ", "Handle is unknown"),
                      ++expected);
        }
    }
    EXPECT_EQ(TAVRO_Flush(1), ERR_OK) << "the open device was disturbed";
    // Must precede the close of handle 1, which sends a "C" of its own.
    EXPECT_EQ(a.count("C"), 0u);
    EXPECT_EQ(TAVRO_Close(1), ERR_OK);
}

TEST(Open, NamesWithoutDeviceFindNone) {
    LogCapture log(LOG_NORMAL);
    // Taken after the log capture is set up, so whatever that holds open is in both counts.
    const int fds = CountFds();
    for (const char *name :
         {static_cast<const char *>(nullptr), "123", "ABC"}) {
        SCOPED_TRACE(name ? name : "(null)");
        EXPECT_EQ(TAVRO_Open(name, MODE_NORMAL), ERR_NO_DEVICE);
    }
    EXPECT_EQ(CountMessages(log, "--- ", "no device found"), 3u);
    EXPECT_EQ(CountFds(), fds);
}

TEST(Open, SilentAdapterIsNoDeviceAndLeavesNothingOpen) {
    SimAdapter sim;
    sim.silent(true);
    LogCapture log(LOG_NORMAL);
    const int fds = CountFds();
    EXPECT_EQ(TAVRO_Open(sim.ptyName().c_str(), MODE_NORMAL), ERR_NO_DEVICE);
    EXPECT_TRUE(log.has("--- ", "no device found at this location"))
        << log.text();
    // The open gives up after "C" and "N" stay unanswered; it gets neither to "V" nor to the
    // command that opens the channel.
    EXPECT_EQ(sim.texts(), (Texts{"C", "N"}));
    EXPECT_EQ(CountFds(), fds);

    // The line was released: the adapter, answering again, opens normally.
    sim.silent(false);
    const int32_t h = TAVRO_Open(sim.ptyName().c_str(), MODE_NORMAL);
    // Handle 1 again: the failed open used up no handle.
    EXPECT_EQ(h, 1);
    EXPECT_EQ(TAVRO_Close(h), ERR_OK);
}

// The open sends the mode's own command, so listen-only holds from the
// start; the reopening that ends every configuration request sends it
// again.
struct ModeCase {
    int32_t mode;
    std::string openCommand;
    bool writable;
};

struct ModeTest : testing::TestWithParam<ModeCase> {};

TEST_P(ModeTest, OpenAndReopenSendTheModesCommand) {
    const ModeCase &c = GetParam();
    SimAdapter sim;
    LogCapture log(LOG_NORMAL);
    Texts opened;
    const int32_t h = OpenOnSim(sim, sim.ptyName(), c.mode, &opened);
    ASSERT_EQ(h, 1);
    EXPECT_EQ(opened, (Texts{"C", "N", "V", c.openCommand}));

    // Writes one frame and checks its fate by mode. Id 0x321 with the single byte 0x5A becomes
    // "t32115A": the id, the length 1, then the data. In a mode that refuses writes, the 50 ms
    // pause gives a frame sent by mistake time to show up.
    auto writeOne = [&](const std::string &line) {
        sim.clearLines();
        CanMessage m = Frame(0x321, {0x5A});
        uint32_t n = 77;
        if (c.writable) {
            EXPECT_EQ(TAVRO_Write(h, &m, 1, &n), ERR_OK);
            EXPECT_EQ(n, 1u);
            EXPECT_TRUE(sim.waitFor(line, 3s));
        } else {
            EXPECT_EQ(TAVRO_Write(h, &m, 1, &n), ERR_LISTEN_ONLY);
            EXPECT_EQ(n, 0u);
            EXPECT_EQ(TAVRO_Flush(h), ERR_OK);
            std::this_thread::sleep_for(50ms);
            EXPECT_EQ(sim.texts(), Texts{}) << "a refused frame was sent";
        }
    };
    writeOne("t32115A");
    if (!c.writable) {
        EXPECT_TRUE(log.has("--- ", "Listen-Only-Mode")) << log.text();
    }

    // A refused request reopens the channel in the mode all the same.
    sim.clearLines();
    sim.refuse('Z');
    EXPECT_EQ(TAVRO_Ioctl(h, REQ_SET_TIMESTAMP, 1), ERR_COMMAND);
    EXPECT_EQ(sim.texts(), (Texts{"C", "Z1", c.openCommand}));

    sim.refuse('Z', false);
    sim.clearLines();
    EXPECT_EQ(TAVRO_Ioctl(h, REQ_SET_TIMESTAMP, 0), ERR_OK);
    ASSERT_TRUE(sim.waitLines(3, 3s));
    EXPECT_EQ(sim.texts(), (Texts{"C", "Z0", c.openCommand}));

    // Repeated after two reopenings, to show that the right to write, or its refusal, outlasts
    // them.
    writeOne("t32115A");
    EXPECT_EQ(TAVRO_Close(h), ERR_OK);
}

INSTANTIATE_TEST_SUITE_P(Modes, ModeTest,
                         testing::Values(ModeCase{MODE_LISTEN_ONLY, "L", false},
                                         ModeCase{MODE_Y, "Y", true},
                                         ModeCase{5, "O", true}),
                         [](const testing::TestParamInfo<ModeCase> &i) {
                             // Test names may hold only letters, digits and underscores and must
                             // be unique, so the modes listed have to be distinct and not
                             // negative.
                             return "Mode" + std::to_string(i.param.mode);
                         });

// Descriptor 0 is a descriptor like any other: with it free, the open
// takes it for the first one it creates, the device works (the receive
// thread is woken and frames come and go), and the close gives it back.
TEST(Open, DescriptorZeroWorksAndIsClosedAgain) {
    SimAdapter sim;
    // Copies to 3 or above, so the copy cannot land on 0 once that is free.
    const int saved = fcntl(0, F_DUPFD_CLOEXEC, 3);  // -1: 0 was not open
    // Comes after the simulator is built, so its descriptors cannot take 0; the next one created
    // gets the lowest free number.
    close(0);
    const int32_t h = OpenOnSim(sim, sim.ptyName());
    const bool zeroTaken = fcntl(0, F_GETFD) != -1;
    // Results are only noted until descriptor 0 is restored; an ASSERT here would return early and
    // leave the later tests without it.
    bool frameOut = false;
    std::vector<CanMessage> in;
    if (h > 0) {
        const CanMessage m = Frame(0x123, {0xAB});
        uint32_t n = 0;
        frameOut =
            TAVRO_Write(h, &m, 1, &n) == ERR_OK && sim.waitFor("t1231AB", 3s);
        sim.inject("t3210\r");
        in = ReadFrames(h, 1);
        EXPECT_EQ(TAVRO_Close(h), ERR_OK);
    }
    const bool zeroFree = fcntl(0, F_GETFD) == -1 && errno == EBADF;
    if (saved >= 0) {
        dup2(saved, 0);
        close(saved);
    }
    ASSERT_GT(h, 0);
    EXPECT_TRUE(zeroTaken);
    EXPECT_TRUE(frameOut);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].Id, 0x321u);
    EXPECT_TRUE(zeroFree) << "descriptor 0 is still open after the close";
}

TEST(Close, TakesAtLeastTheSettlingTime) {
    SimAdapter sim;
    const int32_t h = TAVRO_Open(sim.ptyName().c_str(), MODE_NORMAL);
    ASSERT_EQ(h, 1);
    // Without this wait the "O" could arrive after clearLines and spoil the comparison with a lone
    // "C".
    ASSERT_TRUE(sim.waitFor("O", 3s));
    sim.clearLines();
    const auto start = Clock::now();
    EXPECT_EQ(TAVRO_Close(h), ERR_OK);
    const auto took = std::chrono::duration_cast<ms>(Clock::now() - start);
    EXPECT_GE(took, 90ms);
    EXPECT_LT(took, 10s);
    EXPECT_EQ(sim.texts(), (Texts{"C"}));
}

}  // namespace
