// The handle table, the device list functions and attach counting.
#include <cstring>
#include <gtest/gtest.h>
#include <cstdlib>
#include <unistd.h>
#include <set>
#include <thread>
#include <vector>

#include "tavro_internal.h"

namespace {

// A record to put into the table; the table keeps only its address.
DeviceContext *Record() {
    auto *d =
        static_cast<DeviceContext *>(std::calloc(1, sizeof(DeviceContext)));
    d->magic = DEVICE_MAGIC;
    return d;
}

// Empties the table again after each test.
struct HandleTableTest : testing::Test {
    void TearDown() override {
        for (DeviceContext *&slot : HandleTable) {
            std::free(slot);
            slot = nullptr;
        }
    }
};

TEST_F(HandleTableTest, FindHandleBoundaries) {
    DeviceContext *first = Record();
    ASSERT_TRUE(PublishDevice(first));
    EXPECT_EQ(first->handle, 1);
    for (int32_t h : {0, -1, 257, 1000, INT32_MIN, INT32_MAX})
        EXPECT_EQ(FindHandle(h), nullptr) << h;
    EXPECT_EQ(FindHandle(1), first);
    EXPECT_EQ(FindHandle(2), nullptr);
    EXPECT_EQ(FindHandle(256), nullptr);
}

TEST_F(HandleTableTest, LowestFreeSlotAndFullTable) {
    for (int i = 1; i <= MAX_HANDLES; ++i) {
        DeviceContext *d = Record();
        ASSERT_TRUE(PublishDevice(d));
        ASSERT_EQ(d->handle, i);
    }
    DeviceContext *extra = Record();
    EXPECT_FALSE(PublishDevice(extra));
    EXPECT_EQ(extra->handle, 0);
    std::free(extra);
    EXPECT_EQ(FindHandle(256)->handle, 256);

    std::free(HandleTable[4]);
    HandleTable[4] = nullptr;
    DeviceContext *again = Record();
    ASSERT_TRUE(PublishDevice(again));
    EXPECT_EQ(again->handle, 5);
}

TEST_F(HandleTableTest, ConcurrentPublishesNeverShareASlot) {
    constexpr int threads = 8, each = 32;  // exactly fills the table
    std::vector<std::vector<DeviceContext *>> got(threads);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&got, i] {
            for (int k = 0; k < each; ++k) {
                DeviceContext *d = Record();
                got[i].push_back(PublishDevice(d) ? d : nullptr);
            }
        });
    for (std::thread &th : pool) th.join();
    std::set<int32_t> handles;
    for (auto &v : got)
        for (DeviceContext *d : v) {
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(FindHandle(d->handle), d);
            handles.insert(d->handle);
        }
    EXPECT_EQ(handles.size(), size_t{MAX_HANDLES});
}

TEST(DeviceList, EnumerationListsNothingAndFreeStopsAtNull) {
    DeviceContext *list[MAX_HANDLES] = {};
    EXPECT_EQ(EnumDevices2List(list), 0);
    for (DeviceContext *p : list) EXPECT_EQ(p, nullptr);

    list[0] = static_cast<DeviceContext *>(std::malloc(sizeof(DeviceContext)));
    list[1] = static_cast<DeviceContext *>(std::malloc(sizeof(DeviceContext)));
    FreeDeviceList(list);  // the sanitizer build catches a leak or double free
    EXPECT_EQ(list[0], nullptr);
    EXPECT_EQ(list[1], nullptr);
    EXPECT_EQ(list[2], nullptr);
    FreeDeviceList(list);
}

TEST(Library, AttachesAreCountedAndTheLastDetachTearsDown) {
    // The loader attached this process once already.
    ASSERT_EQ(attachCount, 1);
    EXPECT_EQ(logThreshold, 0);  // the log is off after loading
    ASSERT_EQ(DllMain(nullptr, 1, nullptr), 1);
    EXPECT_EQ(attachCount, 2);
    EXPECT_EQ(DllMain(nullptr, 2, nullptr), 1);  // thread attach: ignored
    EXPECT_EQ(DllMain(nullptr, 3, nullptr), 1);
    EXPECT_EQ(attachCount, 2);
    EXPECT_EQ(DllMain(nullptr, 0, nullptr), 1);
    EXPECT_EQ(attachCount, 1);

    // The last detach closes a log file and leaves the log on stderr.
    char dir[] = "/tmp/tavro_attach_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir), 0);
    ASSERT_EQ(OpenLog(LOG_OUTPUT_FILE), 0);
    EXPECT_EQ(DllMain(nullptr, 0, nullptr), 1);
    EXPECT_EQ(attachCount, 0);
    SetLogThreshold(LOG_MINIMAL);
    testing::internal::CaptureStderr();
    LOG(LOG_MINIMAL, "after detach");
    std::string err = testing::internal::GetCapturedStderr();
    SetLogThreshold(0);
    EXPECT_NE(err.find("after detach"), std::string::npos);
    EXPECT_EQ(DllMain(nullptr, 1, nullptr), 1);  // attached again, as at load
    unlink("tavro_api.log");
    ASSERT_EQ(chdir(cwd), 0);
    rmdir(dir);
}

}  // namespace
