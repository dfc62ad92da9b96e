// tavro_api.cpp - the exported interface, the handle table and the
// library's entry function.
#include <cstdlib>
#include <cstring>
#include <atomic>

#include "tavro_internal.h"

// ---------------------------------------------------------------------------
// Library lifecycle
// ---------------------------------------------------------------------------

namespace {
int32_t initialised = 0;
}  // namespace
int32_t attachCount = 0;
DeviceContext *HandleTable[MAX_HANDLES];

namespace {

// Opens and closes on different threads meet in the table: a slot is given
// to a device, and given back, under this lock.  Lock order: taken alone,
// never with leaveLock or a device lock.
PlatMutex handleLock = PLAT_MUTEX_INIT;

// Per slot: the interface calls in progress on its device, and SLOT_CLOSING
// once a close has begun.  A slot is given to a new device only when it is
// empty and no close is running on it.
constexpr uint32_t SLOT_CLOSING = 0x80000000u;
uint32_t slotUse[MAX_HANDLES];

// A close waits here for the calls in progress to leave.  Lock order: taken
// alone, never with handleLock or a device lock.
PlatMutex leaveLock = PLAT_MUTEX_INIT;
PlatCond leaveCond = PLAT_COND_INIT;

std::atomic_ref<uint32_t> SlotUse(uint32_t index) {
    return std::atomic_ref<uint32_t>(slotUse[index]);
}

void LeaveSlot(uint32_t index) TAVRO_EXCLUDES(leaveLock) {
    // The last call to leave a closing slot tells the close.
    if (SlotUse(index).fetch_sub(1) == (SLOT_CLOSING | 1u)) {
        PlatLock lock(leaveLock);
        leaveCond.Broadcast();
    }
}

// An interface call's claim on the device behind a handle: while it is
// held, the device is not released.  Once a close has begun, no new claim
// is given (dev() is null, as for a handle that is not in use).
class DeviceUse {
public:
    explicit DeviceUse(int32_t handle) {
        uint32_t index = static_cast<uint32_t>(handle) - 1u;
        if (index >= MAX_HANDLES) return;
        if (SlotUse(index).fetch_add(1) & SLOT_CLOSING) {
            LeaveSlot(index);
            return;
        }
        index_ = index;
        dev_ = FindHandle(handle);
    }
    ~DeviceUse() {
        if (index_ < MAX_HANDLES) LeaveSlot(index_);
    }
    DeviceUse(const DeviceUse &) = delete;
    DeviceUse &operator=(const DeviceUse &) = delete;

    DeviceContext *dev() const { return dev_; }

private:
    uint32_t index_ = MAX_HANDLES;
    DeviceContext *dev_ = nullptr;
};

}  // namespace

extern "C" int DllMain(void * /*module*/, uint32_t reason,
                       void * /*reserved*/) {
    if (initialised == 0) {
        initialised = 1;
        OpenLog(LOG_OUTPUT_STDERR);
        std::memset(HandleTable, 0, sizeof HandleTable);
        if (!PlatStartup()) return 0;
    }
    if (reason == 1) {
        ++attachCount;
    } else if (reason == 0) {
        if (--attachCount == 0) {
            PlatCleanup();
            CloseLog();
        }
    }
    return 1;
}

// The loader's attach and detach of this library.
__attribute__((constructor)) static void LibraryLoad() {
    DllMain(nullptr, 1, nullptr);
}
__attribute__((destructor)) static void LibraryUnload() {
    DllMain(nullptr, 0, nullptr);
}

// ---------------------------------------------------------------------------
// Handle table
// ---------------------------------------------------------------------------

DeviceContext *FindHandle(int32_t handle) {
    uint32_t index = static_cast<uint32_t>(handle) - 1u;
    if (index >= MAX_HANDLES) return nullptr;
    return std::atomic_ref<DeviceContext *>(HandleTable[index]).load();
}

bool PublishDevice(DeviceContext *dev) {
    PlatLock lock(handleLock);
    for (uint32_t slot = 0; slot < MAX_HANDLES; ++slot) {
        // A close clears its slot without this lock: read it as it writes it.
        if (std::atomic_ref<DeviceContext *>(HandleTable[slot]).load() !=
                nullptr ||
            (SlotUse(slot).load() & SLOT_CLOSING))
            continue;
        dev->handle = static_cast<int32_t>(slot + 1);
        std::atomic_ref<DeviceContext *>(HandleTable[slot]).store(dev);
        return true;
    }
    return false;
}

extern "C" TAVRO_EXPORT int32_t EnumDevices2List(DeviceContext ** /*list*/) {
    return 0;
}

extern "C" TAVRO_EXPORT void FreeDeviceList(DeviceContext **list) {
    if (list == nullptr) return;
    for (; *list != nullptr; ++list) {
        std::free(*list);
        *list = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Error codes
// ---------------------------------------------------------------------------

namespace {
struct ErrorEntry {
    int32_t code;
    const char *text;
};
constexpr ErrorEntry errorTable[] = {
    {ERR_OK, "No error."},
    {ERR_GENERIC, "Generic error."},
    {ERR_NO_DEVICE, "No device was found."},
    {ERR_SYSTEM, "A system API failed."},
    {ERR_NO_MEMORY, "Not enough memory."},
    {ERR_NO_ELEMENT, "No element was found."},
    {ERR_BAD_HANDLE, "The handle is not valid."},
    {ERR_IOCTL, "The ioctl failed."},
    {ERR_MUTEX, "The mutex failed."},
    {ERR_COMMAND, "The command failed."},
    {ERR_LISTEN_ONLY, "The listen only operation failed."},
    {ERR_NOT_IMPLEMENTED, "The function is not implemented."},
    {ERR_GOTO, "Goto error failed."},
};
}  // namespace

const char *ErrorText(int32_t code) {
    for (const ErrorEntry &e : errorTable)
        if (e.code == code) return e.text;
    return "Unknown error.";
}

int32_t CopyErrorText(char *buf, const char *text, uint32_t len) {
    size_t n = std::strlen(text);
    if (n > len) {
        std::memcpy(buf, text, len);
        buf[len] = '\0';
        return static_cast<int32_t>(len);
    }
    std::memcpy(buf, text, n + 1);
    return static_cast<int32_t>(n);
}

// The answer of every function given a handle that is not in use.
static int32_t UnknownHandle() {
    LOG(ERR_BAD_HANDLE, "Handle is unknown");
    return ERR_BAD_HANDLE;
}

// The answer of every function given a null pointer where it needs one.
static int32_t NullArgument(int32_t code, const char *what) {
    LOG(code, "%s is a null pointer", what);
    return code;
}

// Addresses in trace lines: at least eight upper-case hexadecimal digits.
#define ADDR(p) reinterpret_cast<unsigned long>(p)

extern "C" TAVRO_EXPORT int32_t TAVRO_GetErrorString(int32_t code, char *buf,
                                                     uint32_t len) {
    LOG(LOG_NORMAL, "TAVRO_GetErrorString(%d, %08lX, %u)", code, ADDR(buf),
        len);
    if (buf == nullptr) return NullArgument(ERR_GENERIC, "buffer");
    return CopyErrorText(buf, ErrorText(code), len);
}

// ---------------------------------------------------------------------------
// Open and close
// ---------------------------------------------------------------------------

// A device's life: SetUpDevice takes the steps of DeviceStage in order and
// records each one reached; ReleaseDevice undoes them in reverse order from
// there.  The open, each of its failures and the close all end in
// ReleaseDevice, so the order lives here only.

int32_t SetUpDevice(DeviceContext *dev, bool identified) {
    dev->txBuffer = static_cast<uint8_t *>(std::malloc(TX_BUFFER_SIZE));
    dev->readBuffer = static_cast<uint8_t *>(std::malloc(RX_READ_SIZE));
    dev->ringStorage =
        static_cast<CanMessage *>(std::malloc(RING_SIZE * sizeof(CanMessage)));
    dev->rxSplitter =
        static_cast<LineSplitter *>(std::calloc(1, sizeof(LineSplitter)));
    dev->ringTimeCodes = static_cast<uint32_t *>(std::malloc(RING_TIMES_BYTES));
    if (dev->ringTimeCodes != nullptr)
        dev->ringFarTimes =
            reinterpret_cast<uint64_t *>(dev->ringTimeCodes + RING_SIZE);
    dev->stage = STAGE_BUFFERS;
    if (dev->txBuffer == nullptr || dev->readBuffer == nullptr ||
        dev->ringStorage == nullptr || dev->rxSplitter == nullptr ||
        dev->ringTimeCodes == nullptr) {
        LOG(ERR_SYSTEM, "malloc");
        return ERR_SYSTEM;
    }

    // The thread cannot be woken without its wake-up event: no event, no thread.
    dev->wakeEvent = PlatEventCreate();
    dev->stage = STAGE_EVENTS;
    if (dev->wakeEvent == -1) {
        LOG(ERR_SYSTEM, "CreateThread failed");
        return ERR_SYSTEM;
    }

    // An adapter found by enumeration has been asked already.
    if (!identified) {
        DriverOps.ResetDevice(dev);
        if (DriverOps.GetDeviceSerialNrNVersion(dev) != 0) {
            LOG(ERR_NO_DEVICE, "no device found at this location");
            return ERR_NO_DEVICE;
        }
    }
    dev->stage = STAGE_IDENTIFIED;

    // Once the open command may have reached the adapter, the release
    // closes its channel again ("C"), also when the adapter refused it.
    int32_t opened = DriverOps.OpenDevice(dev);
    if (dev->channelOpen) dev->stage = STAGE_ONBUS;
    if (opened != 0) {
        LOG(ERR_SYSTEM, "OpenDevice");
        return ERR_SYSTEM;
    }

    if (!PlatThreadStart(&dev->rxThread, DriverOps.ReceiveThread, dev,
                         RX_THREAD_STACK_SIZE)) {
        LOG(ERR_SYSTEM, "CreateThread failed");
        return ERR_SYSTEM;
    }
    dev->stage = STAGE_RUNNING;
    return ERR_OK;
}

void ReleaseDevice(DeviceContext *dev) {
    if (dev->stage >= STAGE_RUNNING) {
        // Close the adapter's CAN channel, send what is queued, give the
        // adapter a moment, and end the thread.
        DriverOps.ResetDevice(dev);
        DriverOps.FlushTransmit(dev);
        PlatSleep(100);
        StopReceiveThread(dev);
    } else if (dev->stage >= STAGE_ONBUS) {
        DriverOps.ResetDevice(dev);
    }
    if (dev->stage >= STAGE_IDENTIFIED || dev->channelOpen)
        DriverOps.CloseDevice(dev);
    if (dev->stage >= STAGE_EVENTS) {
        if (dev->wakeEvent != -1) PlatEventClose(dev->wakeEvent);
        dev->wakeEvent = -1;
    }
    if (dev->stage >= STAGE_BUFFERS) {
        std::free(dev->rxSplitter);
        std::free(dev->ringTimeCodes);
        std::free(dev->ringStorage);
        std::free(dev->readBuffer);
        std::free(dev->txBuffer);
        dev->rxSplitter = nullptr;
        dev->ringTimeCodes = nullptr;
        dev->ringFarTimes = nullptr;
        dev->ringStorage = nullptr;
        dev->readBuffer = nullptr;
        dev->txBuffer = nullptr;
    }
    if (dev->stage >= STAGE_RECORD) DestroyRecord(dev);
    std::free(dev);
}

extern "C" TAVRO_EXPORT int32_t TAVRO_Open(const char *name, int32_t mode) {
    LOG(LOG_NORMAL, "TAVRO_Open(%s)", name != nullptr ? name : "(null)");

    auto *dev =
        static_cast<DeviceContext *>(std::malloc(sizeof(DeviceContext)));
    if (dev == nullptr) {
        LOG(ERR_SYSTEM, "malloc");
        return ERR_SYSTEM;
    }
    InitRecord(dev);
    // The open command is the mode's own ("L", "Y" or "O").
    dev->openMode = mode;

    // A name is a location; a number, or no name, picks an enumerated device.
    bool found = false, identified = false;
    bool enumerate = name == nullptr;
    if (name != nullptr) {
        NormalizeDeviceName(name, dev->deviceName);
        found = GetDeviceType(dev) == 0;
        enumerate = !found && IsNumber(name);
    }
    if (enumerate) {
        DeviceContext *list[MAX_HANDLES] = {};
        int32_t n = EnumDevices2List(list);
        uint32_t serial =
            name != nullptr
                ? static_cast<uint32_t>(std::strtoul(name, nullptr, 10))
                : 0;
        for (int32_t i = 0; i < n && i < MAX_HANDLES && !found; ++i) {
            if (name != nullptr && list[i]->serialNumber != serial) continue;
            std::memcpy(dev->deviceName, list[i]->deviceName,
                        sizeof dev->deviceName);
            dev->serialNumber = list[i]->serialNumber;
            dev->hwVersion = list[i]->hwVersion;
            dev->swVersion = list[i]->swVersion;
            found = identified = GetDeviceType(dev) == 0;
        }
        FreeDeviceList(list);
    }
    if (!found) {
        ReleaseDevice(dev);
        LOG(ERR_NO_DEVICE, "no device found");
        return ERR_NO_DEVICE;
    }

    int32_t r = SetUpDevice(dev, identified);
    if (r == ERR_OK && !PublishDevice(dev)) {
        LOG(ERR_SYSTEM, "no free handle");
        r = ERR_SYSTEM;
    }
    if (r != ERR_OK) {
        ReleaseDevice(dev);
        return r;
    }
    return dev->handle;
}

extern "C" TAVRO_EXPORT int32_t TAVRO_Close(int32_t handle) {
    LOG(LOG_NORMAL, "TAVRO_Close(%d)", handle);
    uint32_t index = static_cast<uint32_t>(handle) - 1u;
    DeviceContext *dev = nullptr;
    if (index < MAX_HANDLES) {
        // One close per device: the first marks the slot, from then on no
        // call gets the device and other closes find no handle.
        PlatLock lock(handleLock);
        dev = HandleTable[index];
        if (dev != nullptr &&
            (SlotUse(index).fetch_or(SLOT_CLOSING) & SLOT_CLOSING))
            dev = nullptr;
    }
    if (dev == nullptr) return UnknownHandle();

    // Blocked readers return; every call in progress leaves within its own
    // time limit.
    {
        PlatLock lock(dev->rxMutex);
        dev->closing = 1;
        dev->rxCond.Broadcast();
    }
    {
        PlatLock lock(leaveLock);
        while (SlotUse(index).load() != SLOT_CLOSING) leaveCond.Wait(leaveLock);
    }

    std::atomic_ref<DeviceContext *>(HandleTable[index]).store(nullptr);
    ReleaseDevice(dev);
    PlatLock lock(handleLock);
    SlotUse(index).fetch_and(~SLOT_CLOSING);
    return ERR_OK;
}

// ---------------------------------------------------------------------------
// Read, write, flush and receive event
// ---------------------------------------------------------------------------

// The body of TAVRO_Read and TAVRO_ReadTimed; times may be null (TAVRO_Read).
static int32_t ReadFrames(DeviceContext *dev, CanMessage *msgs, uint64_t *times,
                          uint32_t count, uint32_t *numRead) {
    // The ring is tested and the wait begun under rxMutex, under which the
    // receive thread signals and the close and a lost link wake every
    // waiter: neither a frame stored after the test, nor the close, nor the
    // loss of the link is missed.
    bool closed = false;
    {
        PlatLock lock(dev->rxMutex);
        if (dev->closing == 0 && Shared(dev->ringCount).load() == 0 &&
            Shared(dev->blockingRead).load() != 0 &&
            Shared(dev->linkLost).load() == 0) {
            ++dev->rxWaiters;
            dev->rxCond.Wait(dev->rxMutex);
            --dev->rxWaiters;
        }
        closed = dev->closing != 0;
    }

    uint32_t available = Shared(dev->ringCount).load();
    if (count != 0) std::memset(msgs, 0, size_t{count} * sizeof(CanMessage));
    if (times != nullptr && count != 0)
        std::memset(times, 0, size_t{count} * sizeof(uint64_t));
    uint32_t n = available < count ? available : count;
    // Only readers take from the ring, so all n are there unless another
    // reader took some meanwhile.
    int32_t taken = n == 0 ? 0 : RingTake(dev, msgs, n, times);
    *numRead = static_cast<uint32_t>(taken);
    // A receive thread that waits for the application to catch up goes on.
    WakeReceiveThreadIfMarked(dev, dev->rxPacing);
    if (closed) {
        // Closed while this read was on its way: it takes what was there.
        LOG(ERR_BAD_HANDLE, "Handle closed during the read");
        return ERR_BAD_HANDLE;
    }
    if (static_cast<uint32_t>(taken) < n) {
        LOG(ERR_NO_ELEMENT, "GetMsgFromBuf");
        return ERR_NO_ELEMENT;
    }
    // Once a lost link's frames are all read, reads fail as writes do, so
    // that a read loop ends.
    if (taken == 0 && Shared(dev->linkLost).load() != 0 &&
        Shared(dev->ringCount).load() == 0) {
        LOG(ERR_GENERIC, "nothing read: the link to the adapter is lost");
        return ERR_GENERIC;
    }
    return ERR_OK;
}

extern "C" TAVRO_EXPORT int32_t TAVRO_Read(int32_t handle, CanMessage *msgs,
                                           uint32_t count, uint32_t *numRead) {
    DeviceUse use(handle);
    DeviceContext *dev = use.dev();
    LOG(LOG_NORMAL, "TAVRO_Read(%d, %08lX, %d, %08lX)", handle, ADDR(msgs),
        static_cast<int>(count), ADDR(numRead));
    if (numRead == nullptr) return NullArgument(ERR_GENERIC, "count pointer");
    *numRead = 0;
    if (dev == nullptr) return UnknownHandle();
    if (msgs == nullptr && count != 0)
        return NullArgument(ERR_GENERIC, "record array");
    return ReadFrames(dev, msgs, nullptr, count, numRead);
}

extern "C" TAVRO_EXPORT int32_t TAVRO_ReadTimed(int32_t handle,
                                                CanMessage *msgs,
                                                uint64_t *times, uint32_t count,
                                                uint32_t *numRead) {
    DeviceUse use(handle);
    DeviceContext *dev = use.dev();
    LOG(LOG_NORMAL, "TAVRO_ReadTimed(%d, %08lX, %08lX, %d, %08lX)", handle,
        ADDR(msgs), ADDR(times), static_cast<int>(count), ADDR(numRead));
    if (numRead == nullptr) return NullArgument(ERR_GENERIC, "count pointer");
    *numRead = 0;
    if (dev == nullptr) return UnknownHandle();
    if (msgs == nullptr && count != 0)
        return NullArgument(ERR_GENERIC, "record array");
    if (times == nullptr && count != 0)
        return NullArgument(ERR_GENERIC, "time array");
    return ReadFrames(dev, msgs, times, count, numRead);
}

extern "C" TAVRO_EXPORT int32_t TAVRO_Write(int32_t handle,
                                            const CanMessage *msgs,
                                            uint32_t count,
                                            uint32_t *numWritten) {
    DeviceUse use(handle);
    DeviceContext *dev = use.dev();
    LOG(LOG_NORMAL, "TAVRO_Write(%d, %08lX, %d, %08lX)", handle, ADDR(msgs),
        static_cast<int>(count), ADDR(numWritten));
    if (numWritten == nullptr)
        return NullArgument(ERR_GENERIC, "count pointer");
    *numWritten = 0;
    if (dev == nullptr) return UnknownHandle();
    if (dev->openMode == MODE_LISTEN_ONLY) {
        LOG(ERR_LISTEN_ONLY, "Listen-Only-Mode");
        return ERR_LISTEN_ONLY;
    }
    if (msgs == nullptr && count != 0)
        return NullArgument(ERR_GENERIC, "record array");
    return DriverOps.WriteMessages(dev, msgs, count, numWritten);
}

extern "C" TAVRO_EXPORT int32_t TAVRO_Flush(int32_t handle) {
    DeviceUse use(handle);
    DeviceContext *dev = use.dev();
    LOG(LOG_NORMAL, "TAVRO_Flush(%d)", handle);
    if (dev == nullptr) return UnknownHandle();
    return DriverOps.FlushTransmit(dev);
}

extern "C" TAVRO_EXPORT int32_t TAVRO_SetRcvEvent(int32_t handle,
                                                  intptr_t event) {
    DeviceUse use(handle);
    DeviceContext *dev = use.dev();
    LOG(LOG_NORMAL, "TAVRO_SetRcvEvent(%d, %08lX)", handle,
        static_cast<unsigned long>(event));
    if (dev == nullptr) return UnknownHandle();
    Shared(dev->rxEvent).store(event);
    return ERR_OK;
}

// ---------------------------------------------------------------------------
// Control requests
// ---------------------------------------------------------------------------

namespace {

uint8_t LinkType(int32_t deviceType) {
    switch (deviceType) {
    case DEVTYPE_SERIAL: return LINK_SERIAL;
    case DEVTYPE_NETWORK: return LINK_NETWORK;
    case DEVTYPE_CAN: return LINK_CAN;
    default: return LINK_NONE;
    }
}

}  // namespace

extern "C" TAVRO_EXPORT int32_t TAVRO_Ioctl(int32_t handle, uint32_t request,
                                            uintptr_t arg) {
    DeviceUse use(handle);
    DeviceContext *dev = use.dev();
    LOG(LOG_NORMAL, "TAVRO_Ioctl(%d, %d, %08lX)", handle,
        static_cast<int>(request), static_cast<unsigned long>(arg));
    bool global = request == REQ_SET_LOG_LEVEL ||
                  request == REQ_SET_LOG_OUTPUT ||
                  request == REQ_GET_API_VERSION;
    if (dev == nullptr && !global) return UnknownHandle();
    // Requests that take a record's address refuse a null one.
    bool takesRecord =
        request == REQ_GET_HWINFO || request == REQ_SET_BTR ||
        request == REQ_GET_STATUS || request == REQ_SET_CODE_MASK ||
        request == REQ_GET_API_VERSION || request == REQ_SET_FILTERS;
    if (takesRecord && arg == 0)
        return NullArgument(ERR_IOCTL, "the request's record");

    switch (request) {
    case REQ_SET_LOG_LEVEL:
        SetLogThreshold(static_cast<int32_t>(static_cast<intptr_t>(arg)));
        return ERR_OK;
    case REQ_GET_HWINFO: {
        // Bytes 0 to 6 only; byte 7 is the caller's padding.
        auto *info = reinterpret_cast<HardwareInfo *>(arg);
        info->SerialNumber = dev->serialNumber;
        info->HwVersion = dev->hwVersion;
        info->SwVersion = dev->swVersion;
        info->LinkType = LinkType(dev->deviceType);
        return ERR_OK;
    }
    case REQ_SET_SPEED:
        return DriverOps.SetSpeed(dev, static_cast<uint32_t>(arg));
    case REQ_SET_BTR:
        return DriverOps.SetBtr(dev, reinterpret_cast<const BitTiming *>(arg));
    case REQ_GET_STATUS:
        return DriverOps.GetStatus(dev, reinterpret_cast<uint32_t *>(arg));
    case REQ_SET_CODE_MASK:
        return DriverOps.SetAccCodeMask(
            dev, reinterpret_cast<const CodeMask *>(arg));
    case REQ_SET_TIMESTAMP:
        return DriverOps.SetTimestamp(dev, arg != 0 ? 1 : 0);
    case REQ_SET_LOG_OUTPUT:
        CloseLog();
        return OpenLog(arg == LOG_OUTPUT_FILE ? LOG_OUTPUT_FILE
                                              : LOG_OUTPUT_STDERR);
    case REQ_SET_BLOCKING_READ:
        Shared(dev->blockingRead).store(arg != 0 ? 1 : 0);
        return ERR_OK;
    case REQ_SET_OPTION_D: return DriverOps.SetOptionD(dev, arg == 2 ? 2 : 0);
    case REQ_GET_API_VERSION: {
        auto *v = reinterpret_cast<ApiVersion *>(arg);
        v->Major = TAVRO_VERSION_MAJOR;
        v->Minor = TAVRO_VERSION_MINOR;
        v->Patch = TAVRO_VERSION_PATCH;
        return ERR_OK;
    }
    case REQ_SET_FILTERS: {
        auto *list = reinterpret_cast<const FilterList *>(arg);
        return DriverOps.SetFilters(dev, list, list->Count);
    }
    default: return ERR_IOCTL;
    }
}
