// sync.h - the library's mutexes, condition variables and threads.
//
// Lock policy, the same for every lock in the library:
// - A mutex or condition variable is initialised once (Init, or the static
//   initialiser for one with static storage) before any thread can use it,
//   and destroyed once (Destroy) after the last thread has left it.
// - Lock, unlock, wait and signal do not fail on an initialised object used
//   as the analysis below checks; when the system reports a failure anyway,
//   the library's state is broken, and PlatSyncFailed writes one line to
//   stderr and ends the process.  No caller tests a lock result.
// - Locks are taken through PlatLock (scoped) wherever a scope fits; a lock
//   held across functions is a scoped capability of its own (ExchangeGuard).
// - Lock order (each lock's place is written at its field, DeviceContext in
//   tavro_internal.h): the library's handleLock and leaveLock are taken
//   alone, never with a device lock.  Per device: exchangeMutex first; then
//   the pause handshake (a wait under pauseMutex, released again), before
//   txMutex, because the receive thread flushes under txMutex; then
//   txMutex; under it at most one of pauseMutex (without a wait), ringMutex
//   and rxMutex.  ringMutex and rxMutex are leaves, never held together.
//   The log's lock is innermost: it is taken under any lock, and takes none.
// - Starting a thread can fail for want of resources: PlatThreadStart
//   returns 0 and keeps the error number for PlatLastError(), like every
//   platform call.
//
// With clang, -Wthread-safety checks the lock discipline: fields carry
// TAVRO_GUARDED_BY(mutex), functions TAVRO_REQUIRES(mutex) and the like.
#ifndef TAVRO_PLATFORM_SYNC_H
#define TAVRO_PLATFORM_SYNC_H

#include <cstddef>
#include <cstdint>
#include <pthread.h>

#if defined(__clang__)
#define TAVRO_TSA(x) __attribute__((x))
#else
#define TAVRO_TSA(x)
#endif
#define TAVRO_CAPABILITY(x)             TAVRO_TSA(capability(x))
#define TAVRO_SCOPED_CAPABILITY         TAVRO_TSA(scoped_lockable)
#define TAVRO_GUARDED_BY(x)             TAVRO_TSA(guarded_by(x))
#define TAVRO_PT_GUARDED_BY(x)          TAVRO_TSA(pt_guarded_by(x))
#define TAVRO_REQUIRES(...)             TAVRO_TSA(requires_capability(__VA_ARGS__))
#define TAVRO_EXCLUDES(...)             TAVRO_TSA(locks_excluded(__VA_ARGS__))
#define TAVRO_ACQUIRE(...)              TAVRO_TSA(acquire_capability(__VA_ARGS__))
#define TAVRO_RELEASE(...)              TAVRO_TSA(release_capability(__VA_ARGS__))
#define TAVRO_NO_THREAD_SAFETY_ANALYSIS TAVRO_TSA(no_thread_safety_analysis)

// Reports a failed lock, unlock, wait or signal (error number err) and ends
// the process.
[[noreturn]] void PlatSyncFailed(const char *call, int err);

// A mutex.  A plain record (a device record is cleared with memset before
// Init); copying one is never done.
struct TAVRO_CAPABILITY("mutex") PlatMutex {
    pthread_mutex_t m;

    // recursive: the owner may lock it again (and unlocks as often).
    void Init(bool recursive = false);
    void Destroy();
    void Lock() TAVRO_ACQUIRE() {
        if (int r = pthread_mutex_lock(&m))
            PlatSyncFailed("pthread_mutex_lock", r);
    }
    void Unlock() TAVRO_RELEASE() {
        if (int r = pthread_mutex_unlock(&m))
            PlatSyncFailed("pthread_mutex_unlock", r);
    }
};
// For a PlatMutex with static storage: `PlatMutex lock = PLAT_MUTEX_INIT;`
#define PLAT_MUTEX_INIT \
    { PTHREAD_MUTEX_INITIALIZER }

// Holds a mutex for the rest of the scope.
class TAVRO_SCOPED_CAPABILITY PlatLock {
public:
    explicit PlatLock(PlatMutex &mutex) TAVRO_ACQUIRE(mutex) : mutex_(mutex) {
        mutex_.Lock();
    }
    ~PlatLock() TAVRO_RELEASE() { mutex_.Unlock(); }
    PlatLock(const PlatLock &) = delete;
    PlatLock &operator=(const PlatLock &) = delete;

private:
    PlatMutex &mutex_;
};

// A condition variable; waits take the mutex that guards the condition.
struct PlatCond {
    pthread_cond_t c;

    void Init();
    void Destroy();
    // Sleeps until signalled (or woken spuriously: callers test their
    // condition again).
    void Wait(PlatMutex &mutex) TAVRO_REQUIRES(mutex) {
        if (int r = pthread_cond_wait(&c, &mutex.m))
            PlatSyncFailed("pthread_cond_wait", r);
    }
    void Signal() {
        if (int r = pthread_cond_signal(&c))
            PlatSyncFailed("pthread_cond_signal", r);
    }
    void Broadcast() {
        if (int r = pthread_cond_broadcast(&c))
            PlatSyncFailed("pthread_cond_broadcast", r);
    }
};
#define PLAT_COND_INIT \
    { PTHREAD_COND_INITIALIZER }

// A thread that is started once and joined once.
struct PlatThread {
    pthread_t id;
    uint32_t started;  // between a successful start and the join
};
using PlatThreadMain = void *(*)(void *);
// Starts a thread with a stack of stackSize bytes (rounded up to the
// system's minimum); 1, or 0 with PlatLastError() set.
int PlatThreadStart(PlatThread *thread, PlatThreadMain main, void *arg,
                    size_t stackSize);
// Waits for a started thread to end; nothing for one that is not started.
void PlatThreadJoin(PlatThread *thread);

#endif
