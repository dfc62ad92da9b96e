// Control requests through the interface: the library-wide ones, the
// configuration commands with their exchange, status, and refusals.
#include <gtest/gtest.h>

#include <functional>

#include "api_support.h"
#include "log_capture.h"
#include "sim_adapter.h"
#include "tavro_api.h"

using namespace api;
using sim::SimAdapter;
using Texts = std::vector<std::string>;

namespace {

uintptr_t Arg(const void *p) { return reinterpret_cast<uintptr_t>(p); }

TEST(GlobalRequests, ApiVersionNeedsNoHandle) {
    for (int32_t h : {0, 5, -1}) {
        ApiVersion v;
        std::memset(&v, 0xFF, sizeof v);
        EXPECT_EQ(TAVRO_Ioctl(h, REQ_GET_API_VERSION, Arg(&v)), ERR_OK) << h;
        EXPECT_EQ(v.Major, 1);
        EXPECT_EQ(v.Minor, 8);
        EXPECT_EQ(v.Patch, 0);
    }
}

// The log goes to "tavro_api.log" in the working directory; a threshold set
// without a handle starts the trace lines, which have a fixed layout.
TEST(GlobalRequests, LogLevelAndFileWithoutHandle) {
    LogCapture log(LOG_OFF);
    ApiVersion v{};
    ASSERT_EQ(TAVRO_Ioctl(0, REQ_GET_API_VERSION, Arg(&v)), ERR_OK);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(access("tavro_api.log", F_OK), 0)
        << "no log file in the working directory";

    ASSERT_EQ(
        TAVRO_Ioctl(0, REQ_SET_LOG_LEVEL,
                    static_cast<uintptr_t>(static_cast<intptr_t>(LOG_NORMAL))),
        ERR_OK);
    ASSERT_EQ(TAVRO_Ioctl(0, REQ_GET_API_VERSION, Arg(&v)), ERR_OK);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << log.text();
    // "+++ " "tavro_api.cpp[<line>]: " padded to 29 columns, then the call.
    const std::string &l = lines[0];
    ASSERT_GT(l.size(), 33u) << l;
    EXPECT_EQ(l.substr(0, 18), "+++ tavro_api.cpp[") << l;
    const size_t close = l.find("]: ");
    ASSERT_NE(close, std::string::npos) << l;
    EXPECT_GT(close, 18u) << "no line number: " << l;
    EXPECT_LE(close + 3, 33u) << l;
    for (size_t i = 18; i < close; ++i)
        EXPECT_TRUE(l[i] >= '0' && l[i] <= '9') << l;
    EXPECT_EQ(l.substr(close + 3, 33 - (close + 3)),
              std::string(33 - (close + 3), ' '))
        << l;
    char call[64];
    std::snprintf(call, sizeof call, "TAVRO_Ioctl(0, 11, %08lX)",
                  static_cast<unsigned long>(Arg(&v)));
    EXPECT_EQ(l.substr(33), call);

    // Errors are written at the normal threshold too.
    HardwareInfo info{};
    EXPECT_EQ(TAVRO_Ioctl(0, REQ_GET_HWINFO, Arg(&info)), ERR_BAD_HANDLE);
    EXPECT_TRUE(log.has("--- ", "Handle is unknown")) << log.text();
}

// One open device; lines from the open are already gone.
struct IoctlTest : testing::Test {
    SimAdapter sim;
    int32_t h = 0;
    void SetUp() override {
        h = OpenOnSim(sim, sim.ptyName());
        ASSERT_EQ(h, 1);
    }
    void TearDown() override {
        if (h > 0) {
            EXPECT_EQ(TAVRO_Close(h), ERR_OK);
        }
    }
};

TEST_F(IoctlTest, UnknownRequests) {
    LogCapture log(LOG_NORMAL);
    for (uint32_t req : {0u, 13u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(req);
        EXPECT_EQ(TAVRO_Ioctl(h, req, 0), ERR_IOCTL);
        EXPECT_EQ(TAVRO_Ioctl(0, req, 0), ERR_BAD_HANDLE);
        EXPECT_EQ(TAVRO_Ioctl(2, req, 0), ERR_BAD_HANDLE);
    }
    // Nothing logged for the unknown request beyond its trace line.
    size_t errors = 0;
    for (const std::string &l : log.lines())
        errors += l.compare(0, 4, "--- ") == 0;
    EXPECT_EQ(errors, 6u) << log.text();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(sim.texts(), Texts{}) << "the adapter was disturbed";
}

// Every configuration request closes the adapter's channel, sends its
// commands and reopens it; a refused command ends the request there, with
// the channel left closed.
struct ConfigCase {
    const char *name;
    uint32_t request;
    std::function<uintptr_t()> arg;
    Texts commands;
};

const BitTiming btr{0x03, 0x1C};
const CodeMask codeMasks[] = {
    {0x12345678, 0x00ABCDEF}, {0, 0xFFFFFFFF}, {0x12AB, 0x1FFFFFFF}};

// count entries with Id 0x100 + i.  Mixed: entry 1 extended (flag 2, mask
// 0x1FFFFFFF), the others standard (mask 0x7FF).  Uniform: every entry mask
// 0x7FF with the given Extended flag (any non-zero one means extended).
FilterList Filters(uint8_t count, bool mixed, uint8_t extended = 0) {
    FilterList list;
    std::memset(&list, 0xEE, sizeof list);  // bytes the library must not read
    list.Count = count;
    for (unsigned i = 0; i < TAVRO_MAX_FILTERS; ++i) {
        const bool ext = mixed ? i == 1 : extended != 0;
        list.Entries[i].Id = 0x100 + i;
        list.Entries[i].Mask = mixed && ext ? 0x1FFFFFFF : 0x7FF;
        list.Entries[i].Extended = mixed ? (ext ? 2 : 0) : extended;
    }
    return list;
}

// The lines a list sends: the clearing "f0,0", then one per entry.
Texts FilterLines(const FilterList &list) {
    Texts t{"f0,0"};
    for (unsigned i = 0; i < list.Count; ++i) {
        const FilterEntry &e = list.Entries[i];
        char buf[32];
        std::snprintf(buf, sizeof buf, "f%08X,%08X,%c", e.Id, e.Mask,
                      e.Extended != 0 ? 'e' : 's');
        t.push_back(buf);
    }
    return t;
}

const FilterList filterLists[] = {
    Filters(0, true),  Filters(1, true),     Filters(2, true),
    Filters(64, true), Filters(1, false, 3), Filters(64, false),
};

const std::vector<ConfigCase> &ConfigCases() {
    static const std::vector<ConfigCase> cases = {
        {"Speed", REQ_SET_SPEED, [] { return uintptr_t{4}; }, {"S4"}},
        {"Speed0", REQ_SET_SPEED, [] { return uintptr_t{0}; }, {"S0"}},
        {"SpeedMax",
         REQ_SET_SPEED,
         [] { return uintptr_t{4294967295u}; },
         {"S4294967295"}},
        {"Btr", REQ_SET_BTR, [] { return Arg(&btr); }, {"s031C"}},
        {"CodeMask",
         REQ_SET_CODE_MASK,
         [] { return Arg(&codeMasks[0]); },
         {"M12345678", "m00ABCDEF"}},
        {"CodeMaskZeroCode",
         REQ_SET_CODE_MASK,
         [] { return Arg(&codeMasks[1]); },
         {"M00000000", "mFFFFFFFF"}},
        {"CodeMaskExtended",
         REQ_SET_CODE_MASK,
         [] { return Arg(&codeMasks[2]); },
         {"M000012AB", "m1FFFFFFF"}},
        {"TimestampOn", REQ_SET_TIMESTAMP, [] { return uintptr_t{7}; }, {"Z1"}},
        {"Timestamp5", REQ_SET_TIMESTAMP, [] { return uintptr_t{5}; }, {"Z1"}},
        {"TimestampOff",
         REQ_SET_TIMESTAMP,
         [] { return uintptr_t{0}; },
         {"Z0"}},
        {"OptionD1", REQ_SET_OPTION_D, [] { return uintptr_t{1}; }, {"D0"}},
        {"OptionD2", REQ_SET_OPTION_D, [] { return uintptr_t{2}; }, {"D1"}},
        {"OptionD3", REQ_SET_OPTION_D, [] { return uintptr_t{3}; }, {"D0"}},
        {"Filters0", REQ_SET_FILTERS, [] { return Arg(&filterLists[0]); },
         FilterLines(filterLists[0])},
        {"Filters1", REQ_SET_FILTERS, [] { return Arg(&filterLists[1]); },
         FilterLines(filterLists[1])},
        {"Filters2", REQ_SET_FILTERS, [] { return Arg(&filterLists[2]); },
         FilterLines(filterLists[2])},
        {"Filters64", REQ_SET_FILTERS, [] { return Arg(&filterLists[3]); },
         FilterLines(filterLists[3])},
        {"FiltersExtendedFlag3", REQ_SET_FILTERS,
         [] { return Arg(&filterLists[4]); }, FilterLines(filterLists[4])},
        {"Filters64Standard", REQ_SET_FILTERS,
         [] { return Arg(&filterLists[5]); }, FilterLines(filterLists[5])},
    };
    return cases;
}

size_t CaseIndex(const std::string &name) {
    const auto &cases = ConfigCases();
    for (size_t i = 0; i < cases.size(); ++i)
        if (name == cases[i].name) return i;
    ADD_FAILURE() << "no configuration case " << name;
    return 0;
}

struct ConfigTest : IoctlTest, testing::WithParamInterface<size_t> {
    const ConfigCase &c() const { return ConfigCases()[GetParam()]; }
};
using RefusedConfigTest = ConfigTest;

std::string CaseName(const testing::TestParamInfo<size_t> &i) {
    return ConfigCases()[i.param].name;
}

TEST_P(ConfigTest, ExchangeAndReopen) {
    ASSERT_EQ(TAVRO_Ioctl(h, c().request, c().arg()), ERR_OK);
    Texts want{"C"};
    want.insert(want.end(), c().commands.begin(), c().commands.end());
    want.push_back("O");
    ASSERT_TRUE(sim.waitLines(want.size(), 3s));
    EXPECT_EQ(sim.texts(), want);

    // The receive thread runs again: a frame that comes now is received.
    sim.inject("t1230\r");
    EXPECT_EQ(ReadFrames(h, 1).size(), 1u)
        << "the receive thread stayed paused";
}

TEST_P(RefusedConfigTest, TheRequestStopsAndStillReopens) {
    // The adapter refuses the command family of the last line: the request
    // stops at the first line of that family, and the channel is reopened.
    const char refused = c().commands.back()[0];
    sim.refuse(refused);
    EXPECT_EQ(TAVRO_Ioctl(h, c().request, c().arg()), ERR_COMMAND);
    Texts want{"C"};
    for (const std::string &cmd : c().commands) {
        want.push_back(cmd);
        if (cmd[0] == refused) break;
    }
    want.push_back("O");
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(sim.texts(), want);

    // The next request goes through as ever.
    sim.refuse(refused, false);
    sim.clearLines();
    ASSERT_EQ(TAVRO_Ioctl(h, REQ_SET_SPEED, 500), ERR_OK);
    ASSERT_TRUE(sim.waitLines(3, 3s));
    EXPECT_EQ(sim.texts(), (Texts{"C", "S500", "O"}));
}

INSTANTIATE_TEST_SUITE_P(Requests, ConfigTest,
                         testing::Range(size_t{0}, ConfigCases().size()),
                         CaseName);
// One of each command family is enough for the refusals.
INSTANTIATE_TEST_SUITE_P(Requests, RefusedConfigTest,
                         testing::ValuesIn(std::vector<size_t>{
                             CaseIndex("Speed"), CaseIndex("Btr"),
                             CaseIndex("CodeMask"), CaseIndex("TimestampOn"),
                             CaseIndex("OptionD2"), CaseIndex("Filters2")}),
                         CaseName);

// More than 64 filters: refused before anything is sent.
TEST_F(IoctlTest, TooManyFiltersSendNothing) {
    for (uint8_t count : {65, 255}) {
        FilterList list = Filters(64, true);
        list.Count = count;
        EXPECT_EQ(TAVRO_Ioctl(h, REQ_SET_FILTERS, Arg(&list)), ERR_NO_MEMORY)
            << int{count};
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sim.texts(), Texts{});
}

// Only the first byte of a command's reply counts.
TEST_F(IoctlTest, OnlyTheRepliesFirstByteCounts) {
    sim.setReply('S', "\rjunk\r");
    ASSERT_EQ(TAVRO_Ioctl(h, REQ_SET_SPEED, 500), ERR_OK);
    ASSERT_TRUE(sim.waitLines(3, 3s));
    EXPECT_EQ(sim.texts(), (Texts{"C", "S500", "O"}));
}

TEST_F(IoctlTest, StatusWithoutReplyFailsAndClearsTheWord) {
    sim.silentFor('F');
    uint32_t status = 0xFFFFFFFF;
    const auto start = Clock::now();
    EXPECT_EQ(TAVRO_Ioctl(h, REQ_GET_STATUS, Arg(&status)), -1);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(sim.texts(), (Texts{"F"}));

    // Status needs no exchange: the channel stays open and the next query works.
    sim.silentFor('F', false);
    sim.setStatus(0x08);
    EXPECT_EQ(TAVRO_Ioctl(h, REQ_GET_STATUS, Arg(&status)), ERR_OK);
    EXPECT_EQ(status, 0x08u);
    EXPECT_EQ(sim.texts(), (Texts{"F", "F"}));
}

TEST_F(IoctlTest, HardwareInfoOfAnOpenPtyDevice) {
    HardwareInfo info;
    std::memset(&info, 0x5C, sizeof info);
    ASSERT_EQ(TAVRO_Ioctl(h, REQ_GET_HWINFO, Arg(&info)), ERR_OK);
    EXPECT_EQ(info.SerialNumber, 12345678u);
    EXPECT_EQ(info.HwVersion, 0x10);
    EXPECT_EQ(info.SwVersion, 0x13);
    EXPECT_EQ(info.LinkType, LINK_SERIAL);
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(&info)[7], 0x5C);
    EXPECT_EQ(sim.texts(), Texts{}) << "the adapter was asked again";
}

TEST(HardwareInfo, LinkTypeFollowsTheDeviceName) {
    // A serial line whose name says CAN is a CAN device.
    SimAdapter sim;
    const std::string can =
        sim.ptyPath().substr(0, sim.ptyPath().rfind('/')) + "/CANSIM0";
    ASSERT_EQ(symlink(sim.slavePath().c_str(), can.c_str()), 0);
    const int32_t h = TAVRO_Open((can + ":").c_str(), MODE_NORMAL);
    unlink(can.c_str());
    ASSERT_EQ(h, 1);
    HardwareInfo info{};
    ASSERT_EQ(TAVRO_Ioctl(h, REQ_GET_HWINFO, Arg(&info)), ERR_OK);
    EXPECT_EQ(info.LinkType, LINK_CAN);
    EXPECT_EQ(TAVRO_Close(h), ERR_OK);
}

}  // namespace
