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

DeviceContext Template() {
    DeviceContext t;
    InitRecord(&t);
    return t;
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
    DeviceContext t = Template();
    DeviceContext *first = AllocHandle(&t);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->handle, 1);
    for (int32_t h : {0, -1, 257, 1000, INT32_MIN, INT32_MAX}) EXPECT_EQ(FindHandle(h), nullptr) << h;
    EXPECT_EQ(FindHandle(1), first);
    EXPECT_EQ(FindHandle(2), nullptr);
    EXPECT_EQ(FindHandle(256), nullptr);
}

TEST_F(HandleTableTest, LowestFreeSlotAndWholeCopy) {
    DeviceContext t = Template();
    std::strcpy(t.deviceName, "COM7:");
    t.serialNumber = 42;
    DeviceContext *a = AllocHandle(&t);
    DeviceContext *b = AllocHandle(&t);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->handle, 1);
    EXPECT_EQ(b->handle, 2);
    EXPECT_STREQ(b->deviceName, "COM7:");
    EXPECT_EQ(b->serialNumber, 42u);
    EXPECT_EQ(ReleaseHandle(a), ERR_OK);
    EXPECT_EQ(FindHandle(1), nullptr);
    DeviceContext *c = AllocHandle(&t);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->handle, 1);
}

TEST_F(HandleTableTest, FullTableAndUninitialisedTemplateGiveNone) {
    DeviceContext t = Template();
    for (int i = 1; i <= MAX_HANDLES; ++i) ASSERT_EQ(AllocHandle(&t)->handle, i);
    EXPECT_EQ(AllocHandle(&t), nullptr);
    EXPECT_EQ(FindHandle(256)->handle, 256);

    TearDown();
    DeviceContext bad = Template();
    bad.magic = 0;
    EXPECT_EQ(AllocHandle(&bad), nullptr);
    EXPECT_EQ(FindHandle(1), nullptr);
}

TEST_F(HandleTableTest, ReleaseOfUnknownHandleChangesNothing) {
    DeviceContext t = Template();
    DeviceContext *a = AllocHandle(&t);
    DeviceContext other = Template();
    other.handle = 7;
    EXPECT_EQ(ReleaseHandle(&other), ERR_NO_ELEMENT);
    EXPECT_EQ(FindHandle(1), a);
}

TEST_F(HandleTableTest, TemplateTransmitMutexIsCreatedAnewInTheCopy) {
    DeviceContext t = Template();
    t.txMutexReady = 1;
    pthread_mutex_init(&t.txMutex, nullptr);
    DeviceContext *d = AllocHandle(&t);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->txMutexReady, 1u);
    EXPECT_EQ(t.txMutexReady, 0u);
    EXPECT_EQ(pthread_mutex_lock(&d->txMutex), 0);
    EXPECT_EQ(pthread_mutex_unlock(&d->txMutex), 0);
    pthread_mutex_destroy(&d->txMutex);
}

TEST_F(HandleTableTest, ConcurrentAllocationsNeverShareASlot) {
    constexpr int threads = 8, each = 32;  // exactly fills the table
    std::vector<std::vector<DeviceContext *>> got(threads);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&got, i] {
            DeviceContext t = Template();
            for (int k = 0; k < each; ++k) got[i].push_back(AllocHandle(&t));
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
