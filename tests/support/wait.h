// wait.h - bounded waits and process counters shared by every test.
#ifndef TAVRO_TEST_WAIT_H
#define TAVRO_TEST_WAIT_H

#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include <dirent.h>

namespace testing_support {

// Polls pred until it holds or the time is up; whether it held.
template <typename Pred>
bool Eventually(Pred pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Entries of a /proc/self directory, not counting the descriptor that reads
// it when that directory is the descriptor table.
inline int CountEntries(const char *path, bool minusOwnFd) {
    DIR *d = opendir(path);
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return minusOwnFd ? n - 1 : n;
}

// The process's open descriptors and threads.
inline int CountFds() { return CountEntries("/proc/self/fd", true); }
inline int CountTasks() { return CountEntries("/proc/self/task", false); }

// The process's threads, by task id.
inline std::set<int> TaskIds() {
    std::set<int> ids;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') ids.insert(std::atoi(e->d_name));
        closedir(d);
    }
    return ids;
}

}  // namespace testing_support

#endif
