// The public header compiled as C++: the same layout as for C callers.
#include <cstddef>
#include <gtest/gtest.h>

#include "tavro_api.h"

// Pins sizes and member offsets of the public records as a C++ compiler lays them out, since a
// shift would break callers built against the C layout; Data at 5 plus eight bytes puts Flags at
// 13.
TEST(HeaderLayout, RecordsMatchTheInterface) {
    EXPECT_EQ(sizeof(CanMessage), 16u);
    EXPECT_EQ(offsetof(CanMessage, Size), 4u);
    EXPECT_EQ(offsetof(CanMessage, Data), 5u);
    EXPECT_EQ(offsetof(CanMessage, Flags), 13u);
    EXPECT_EQ(offsetof(CanMessage, Timestamp), 14u);
    EXPECT_EQ(sizeof(HardwareInfo), 8u);
    EXPECT_EQ(offsetof(HardwareInfo, LinkType), 6u);
    EXPECT_EQ(sizeof(ApiVersion), 3u);
    EXPECT_EQ(sizeof(CodeMask), 8u);
    EXPECT_EQ(offsetof(CodeMask, Mask), 4u);
    EXPECT_EQ(sizeof(BitTiming), 2u);
    EXPECT_EQ(sizeof(FilterEntry), 16u);
    EXPECT_EQ(offsetof(FilterEntry, Extended), 8u);
    FilterList list{};
    // Entries follow a four-byte head, 16 bytes apart, so entry 2 starts at 36.
    auto base = reinterpret_cast<const char *>(&list);
    for (int i = 0; i < TAVRO_MAX_FILTERS; ++i)
        EXPECT_EQ(reinterpret_cast<const char *>(&list.Entries[i]) - base,
                  4 + 16 * i);
}
