// The diagnostic log: thresholds, markers, the line layout, destinations.
#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "log_capture.h"
#include "tavro_internal.h"

namespace {

struct ThresholdCase {
    int32_t threshold;
    int32_t level;
    bool written;
};

// Levels are negative and grow more detailed downwards, and a message is written when its level is
// not below the threshold. Threshold -51 therefore passes -50 and -51 but not -52, and threshold 0
// silences all the negative levels.
TEST(Log, ThresholdLetsThroughLevelsAtOrAboveIt) {
    const ThresholdCase cases[] = {
        {0, -1, false},    {0, -101, false},   {0, -6, false},
        {-1, -1, true},    {-1, -6, false},    {-1, -51, false},
        {-1, -101, false}, {-51, -51, true},   {-51, -1, true},
        {-51, -2, true},   {-51, -50, true},   {-51, -101, false},
        {-51, -52, false}, {-101, -101, true}, {-101, -51, true},
        {-101, -1, true},  {5, -1, false},     {5, 5, true},
    };
    for (const ThresholdCase &c : cases) {
        // Built anew for each case, because a probe left over from an earlier one would make
        // contains true.
        LogCapture log(c.threshold);
        LogMessage(c.level, "x.cpp", 1, "probe");
        EXPECT_EQ(log.contains("probe"), c.written)
            << "threshold " << c.threshold << " level " << c.level;
    }
}

// LOG_VERBOSE is marked with ***, LOG_NORMAL with +++, and the other levels used here with ---.
// The path is cut after its last backslash if it has one, otherwise after its last slash, which is
// why dir/ survives in the second line.
TEST(Log, LineLayoutIsMarkerPrefixPaddedTo29MessageNewline) {
    LogCapture log(LOG_VERBOSE);
    LogMessage(LOG_VERBOSE, "/a/b/sysfuncs_lawicel.cpp", 123, "%s (%d)",
               "connect", 111);
    LogMessage(LOG_NORMAL, "C:\\src\\dir/tavro_api.cpp", 7, "TAVRO_Open(%s)",
               "x");
    LogMessage(-6, "plain", 42, "Handle is unknown");
    // A newline in the message is kept and another one added, which leaves an empty line in the
    // log.
    LogMessage(-1, "y.c", 1, "Allocating the transmit buffer failed\n");
    LogMessage(-1, "a_very_long_source_file_name_x.cpp", 12345, "long");
    // The prefix is filled out to 29 columns, so messages start at column 33.
    auto line = [](const char *marker, std::string prefix, const char *msg) {
        // The larger of the two sizes is taken because a prefix over 29 characters, like the 43 of
        // the last message, is written whole and pushes its text to the right.
        prefix.resize(std::max<size_t>(prefix.size(), 29), ' ');
        return marker + prefix + msg + "\n";
    };
    EXPECT_EQ(log.text(),
              line("*** ", "sysfuncs_lawicel.cpp[123]: ", "connect (111)") +
                  line("+++ ", "dir/tavro_api.cpp[7]: ", "TAVRO_Open(x)") +
                  line("--- ", "plain[42]: ", "Handle is unknown") +
                  line("--- ",
                       "y.c[1]: ", "Allocating the transmit buffer failed\n") +
                  line("--- ",
                       "a_very_long_source_file_name_x.cpp[12345]: ", "long"));
    // Four characters of marker and 29 of prefix.
    EXPECT_EQ(log.lines()[0].find("connect"), 33u);
}

TEST(Log, FileIsTruncatedWhenChosenAgainAndStderrIsNeverClosed) {
    LogCapture log(LOG_MINIMAL);
    LogMessage(-1, "f", 1, "first");
    EXPECT_EQ(OpenLog(LOG_OUTPUT_FILE), 0);  // reopen without close: truncates
    CloseLog();
    EXPECT_EQ(OpenLog(LOG_OUTPUT_FILE), 0);
    LogMessage(-1, "f", 1, "second");
    EXPECT_FALSE(log.contains("first"));
    EXPECT_TRUE(log.contains("second"));
    CloseLog();
    CloseLog();  // on standard error: nothing is closed
    // F_GETFD fails on a closed descriptor, so this shows that standard error survived both calls.
    EXPECT_NE(fcntl(2, F_GETFD), -1);
    EXPECT_EQ(OpenLog(0), 0);
    // An output number other than LOG_OUTPUT_FILE is accepted as well and is not reported as an
    // error.
    EXPECT_EQ(OpenLog(7), 0);
}

TEST(Log, UnopenableFileFallsBackToStderrWithMinusOne) {
    // Reported at -1, so an off log does not even report the failure.
    for (int32_t threshold : {LOG_MINIMAL, LOG_OFF}) {
        LogCapture log(threshold);
        // The log must let go of its file before the name is taken away and given to a directory.
        CloseLog();
        // A directory of the log file's name makes the open fail, even for root.
        ASSERT_EQ(unlink("tavro_api.log"), 0);
        ASSERT_EQ(mkdir("tavro_api.log", 0700), 0);
        testing::internal::CaptureStderr();
        // The result is -1 in both rounds; only the report on standard error depends on the
        // threshold.
        EXPECT_EQ(TAVRO_Ioctl(0, REQ_SET_LOG_OUTPUT, LOG_OUTPUT_FILE), -1);
        std::string err = testing::internal::GetCapturedStderr();
        if (threshold == LOG_OFF)
            EXPECT_EQ(err, "");
        else
            EXPECT_NE(err.find("--- "), std::string::npos);
        EXPECT_EQ(
            err.find("couldn't open/create the log file") != std::string::npos,
            threshold != LOG_OFF);
        // Frees the name again, as the next round needs an ordinary log file there.
        rmdir("tavro_api.log");
    }
}

}  // namespace
