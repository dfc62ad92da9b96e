// Error messages and their copy rule.
#include <cstring>
#include <gtest/gtest.h>

#include "tavro_internal.h"

namespace {

// Checks the text, the returned length and the terminator that TAVRO_GetErrorString leaves in a
// caller's buffer, first with room for the whole message, then with lengths that cut it or just
// fit it.
TEST(ErrorString, EveryCodeHasItsMessage) {
    // The last four codes sit just outside the listed ones (1 above 0, -12 below -11, -100 and
    // -102 around -101), so they must fall through to the unknown text.
    const std::pair<int32_t, const char *> table[] = {
        {0, "No error."},
        {-1, "Generic error."},
        {-2, "No device was found."},
        {-3, "A system API failed."},
        {-4, "Not enough memory."},
        {-5, "No element was found."},
        {-6, "The handle is not valid."},
        {-7, "The ioctl failed."},
        {-8, "The mutex failed."},
        {-9, "The command failed."},
        {-10, "The listen only operation failed."},
        {-11, "The function is not implemented."},
        {-101, "Goto error failed."},
        {1, "Unknown error."},
        {-12, "Unknown error."},
        {-100, "Unknown error."},
        {-102, "Unknown error."},
    };
    for (auto [code, text] : table) {
        // One byte more than the length passed, because the terminator is not counted in it.
        char buf[101];
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(TAVRO_GetErrorString(code, buf, 100),
                  static_cast<int32_t>(std::strlen(text)));
        EXPECT_STREQ(buf, text) << code;
    }
}

TEST(ErrorString, LongMessagesAreCutAndAlwaysTerminated) {
    struct Case {
        int32_t code;
        uint32_t len;
        const char *expect;
    };
    // Each expected text is exactly len characters, since the loop compares the return value with
    // len; a message shorter than len would fail here.
    const Case cases[] = {
        {-10, 10, "The listen"},
        {-1, 14, "Generic error."},  // fits exactly
        {-1, 13, "Generic error"},
        {-6, 0, ""},
        {99, 0, ""},
    };
    for (const Case &c : cases) {
        char buf[32];
        // The fill makes a missing terminator or a stray write visible; len must stay at most 30
        // so that buf[len + 1] is inside the buffer.
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(TAVRO_GetErrorString(c.code, buf, c.len),
                  static_cast<int32_t>(c.len));
        EXPECT_EQ(buf[c.len], '\0');
        EXPECT_STREQ(buf, c.expect);
        EXPECT_EQ(buf[c.len + 1], 'x') << "wrote past length + 1";
    }
}

}  // namespace
