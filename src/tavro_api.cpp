// tavro_api.cpp - the exported interface, the handle table and the
// library's entry function.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "tavro_internal.h"

// ---------------------------------------------------------------------------
// Library lifecycle
// ---------------------------------------------------------------------------

namespace {
int32_t initialised = 0;
}
int32_t attachCount = 0;
DeviceContext *HandleTable[MAX_HANDLES];

// Opens and closes on different threads may meet in the table.
static std::mutex handleLock;

extern "C" int DllMain(void * /*module*/, uint32_t reason, void * /*reserved*/) {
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

DeviceContext *AllocHandle(DeviceContext *tmpl) {
    if (tmpl->magic != DEVICE_MAGIC) return nullptr;
    std::lock_guard<std::mutex> guard(handleLock);
    int slot = 0;
    while (slot < MAX_HANDLES && HandleTable[slot] != nullptr) ++slot;
    if (slot == MAX_HANDLES) return nullptr;
    auto *dev = static_cast<DeviceContext *>(std::malloc(sizeof(DeviceContext)));
    if (dev == nullptr) return nullptr;

    std::memcpy(static_cast<void *>(dev), tmpl, sizeof *dev);
    dev->handle = slot + 1;
    // A mutex is not copied: the new record gets a fresh one, and the
    // template's (unlocked, never used again) is destroyed.
    if (tmpl->txMutexReady) {
        pthread_mutex_destroy(&tmpl->txMutex);
        tmpl->txMutexReady = 0;
        InitTxMutex(&dev->txMutex);
    }
    std::atomic_ref<DeviceContext *>(HandleTable[slot]).store(dev);
    return dev;
}

int32_t ReleaseHandle(DeviceContext *dev) {
    int32_t handle = dev->handle;
    std::lock_guard<std::mutex> guard(handleLock);
    for (DeviceContext *&slot : HandleTable) {
        if (slot != nullptr && slot->handle == handle) {
            DeviceContext *rec = slot;
            std::atomic_ref<DeviceContext *>(slot).store(nullptr);
            std::memset(static_cast<void *>(rec), 0, sizeof *rec);
            std::free(rec);
            return ERR_OK;
        }
    }
    return ERR_NO_ELEMENT;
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

namespace {

// Releases what a device record holds, in the order that close requires:
// events, the receive side's mutexes (when Open got that far), the transmit
// mutex, the channel, the buffers, and last the slot.  Serves the template
// of a failed open too, whose handle no slot carries.
void ReleaseDevice(DeviceContext *dev, bool syncReady) {
    if (dev->readOverlap.event != 0) PlatEventClose(dev->readOverlap.event);
    if (dev->writeOverlap.event != 0) PlatEventClose(dev->writeOverlap.event);
    dev->readOverlap.event = dev->writeOverlap.event = 0;
    if (syncReady) {
        pthread_mutex_destroy(&dev->ringMutex);
        pthread_mutex_destroy(&dev->rxMutex);
        pthread_cond_destroy(&dev->rxCond);
    }
    if (dev->txMutexReady) {
        pthread_mutex_destroy(&dev->txMutex);
        dev->txMutexReady = 0;
    }
    DriverOps.CloseDevice(dev);
    std::free(dev->ringStorage);
    std::free(dev->txBuffer);
    std::free(dev->readBuffer);
    dev->ringStorage = nullptr;
    dev->txBuffer = nullptr;
    dev->readBuffer = nullptr;
    if (dev->wakeEvent != 0) PlatEventClose(dev->wakeEvent);
    dev->wakeEvent = 0;
    if (dev->handle != 0) ReleaseHandle(dev);
}

// A failure after the adapter's CAN channel was opened: close it again
// ("C") and release everything the open created.
int32_t AbortOpen(DeviceContext *dev, bool syncReady, const char *what) {
    DriverOps.ResetDevice(dev);
    ReleaseDevice(dev, syncReady);
    LOG(ERR_SYSTEM, "%s", what);
    return ERR_SYSTEM;
}

}  // namespace

extern "C" TAVRO_EXPORT int32_t TAVRO_Open(const char *name, int32_t mode) {
    LOG(LOG_NORMAL, "TAVRO_Open(%s)", name != nullptr ? name : "(null)");

    DeviceContext *list[MAX_HANDLES] = {};
    DeviceContext tmpl;
    InitRecord(&tmpl);
    DeviceContext *selected = nullptr;

    if (name == nullptr) {
        if (EnumDevices2List(list) != 0) selected = list[0];
    } else {
        NormalizeDeviceName(name, tmpl.deviceName);
        if (GetDeviceType(&tmpl) == 0) {
            SelectDriver(&tmpl);
            DriverOps.ResetDevice(&tmpl);
            if (DriverOps.GetDeviceSerialNrNVersion(&tmpl) != 0) {
                ReleaseDevice(&tmpl, false);
                LOG(ERR_NO_DEVICE, "no device found at this location");
                return ERR_NO_DEVICE;
            }
            selected = &tmpl;
        } else if (IsNumber(name)) {
            auto serial = static_cast<uint32_t>(std::strtoul(name, nullptr, 10));
            int32_t n = EnumDevices2List(list);
            for (int32_t i = 0; i < n && i < MAX_HANDLES; ++i)
                if (list[i]->serialNumber == serial) selected = list[i];
        }
    }
    if (selected != &tmpl) {
        SelectDriver(selected);
        if (selected == nullptr) {
            FreeDeviceList(list);
            LOG(ERR_NO_DEVICE, "no device found");
            return ERR_NO_DEVICE;
        }
    }

    // The open command is the mode's own ("L", "Y" or "O").
    selected->openMode = mode;
    if (DriverOps.OpenDevice(selected) != 0) {
        ReleaseDevice(selected, false);
        FreeDeviceList(list);
        LOG(ERR_SYSTEM, "OpenDevice");
        return ERR_SYSTEM;
    }

    // From here on the new record owns the channel and transmit buffer.  The
    // list goes only after the record is copied (or the copy has failed).
    DeviceContext *dev = AllocHandle(selected);
    int32_t refused = dev == nullptr ? AbortOpen(selected, false, "no free handle") : ERR_OK;
    FreeDeviceList(list);
    if (dev == nullptr) return refused;

    dev->readBuffer = static_cast<uint8_t *>(std::malloc(RX_READ_SIZE));
    if (dev->readBuffer == nullptr) return AbortOpen(dev, false, "malloc");
    dev->readOverlap.event = PlatEventCreate();
    dev->writeOverlap.event = PlatEventCreate();
    dev->ringStorage = static_cast<CanMessage *>(
        std::malloc(RING_SIZE * sizeof(CanMessage)));
    if (dev->ringStorage == nullptr) return AbortOpen(dev, false, "malloc");
    pthread_mutex_init(&dev->ringMutex, nullptr);
    pthread_mutex_init(&dev->rxMutex, nullptr);
    pthread_cond_init(&dev->rxCond, nullptr);

    // The thread cannot be woken without its wake-up event: no event, no thread.
    dev->wakeEvent = PlatEventCreate();
    if (dev->wakeEvent == 0 ||
        !PlatThreadStart(&dev->rxThread, DriverOps.ReceiveThread, dev,
                         RX_THREAD_STACK_SIZE)) {
        dev->rxThread = pthread_t{};
        return AbortOpen(dev, true, "CreateThread failed");
    }
    return dev->handle;
}

extern "C" TAVRO_EXPORT int32_t TAVRO_Close(int32_t handle) {
    DeviceContext *dev = FindHandle(handle);
    LOG(LOG_NORMAL, "TAVRO_Close(%d)", handle);
    if (dev == nullptr) return UnknownHandle();
    DriverOps.ResetDevice(dev);
    DriverOps.FlushTransmit(dev);
    PlatSleep(100);
    StopReceiveThread(dev);
    ReleaseDevice(dev, true);
    return ERR_OK;
}

// ---------------------------------------------------------------------------
// Read, write, flush and receive event
// ---------------------------------------------------------------------------

extern "C" TAVRO_EXPORT int32_t TAVRO_Read(int32_t handle, CanMessage *msgs,
                                           uint32_t count, uint32_t *numRead) {
    DeviceContext *dev = FindHandle(handle);
    LOG(LOG_NORMAL, "TAVRO_Read(%d, %08lX, %d, %08lX)", handle, ADDR(msgs),
        static_cast<int>(count), ADDR(numRead));
    if (numRead == nullptr) return NullArgument(ERR_GENERIC, "count pointer");
    *numRead = 0;
    if (dev == nullptr) return UnknownHandle();
    if (msgs == nullptr && count != 0) return NullArgument(ERR_GENERIC, "record array");

    // The ring is tested and the wait begun under rxMutex, under which the
    // receive thread signals: a frame stored after the test is not missed.
    pthread_mutex_lock(&dev->rxMutex);
    if (Shared(dev->ringCount).load() == 0 && Shared(dev->blockingRead).load() != 0) {
        ++dev->rxWaiters;
        pthread_cond_wait(&dev->rxCond, &dev->rxMutex);
        --dev->rxWaiters;
    }
    pthread_mutex_unlock(&dev->rxMutex);

    uint32_t available = Shared(dev->ringCount).load();
    if (count != 0) std::memset(msgs, 0, size_t{count} * sizeof(CanMessage));
    uint32_t n = available < count ? available : count;
    if (n == 0) return ERR_OK;
    // Only readers take from the ring, so all n are there unless another
    // reader took some meanwhile.
    int32_t taken = RingTake(dev, msgs, n);
    if (taken < 0 || static_cast<uint32_t>(taken) < n) {
        int32_t r = taken < 0 ? ERR_MUTEX : ERR_NO_ELEMENT;
        *numRead = taken < 0 ? 0 : static_cast<uint32_t>(taken);
        LOG(r, "GetMsgFromBuf");
        return r;
    }
    *numRead = n;
    return ERR_OK;
}

extern "C" TAVRO_EXPORT int32_t TAVRO_Write(int32_t handle, const CanMessage *msgs,
                                            uint32_t count, uint32_t *numWritten) {
    DeviceContext *dev = FindHandle(handle);
    LOG(LOG_NORMAL, "TAVRO_Write(%d, %08lX, %d, %08lX)", handle, ADDR(msgs),
        static_cast<int>(count), ADDR(numWritten));
    if (numWritten == nullptr) return NullArgument(ERR_GENERIC, "count pointer");
    *numWritten = 0;
    if (dev == nullptr) return UnknownHandle();
    if (msgs == nullptr && count != 0) return NullArgument(ERR_GENERIC, "record array");
    if (dev->openMode == MODE_LISTEN_ONLY) {
        LOG(ERR_LISTEN_ONLY, "Listen-Only-Mode");
        return ERR_LISTEN_ONLY;
    }
    return DriverOps.WriteMessages(dev, msgs, count, numWritten);
}

extern "C" TAVRO_EXPORT int32_t TAVRO_Flush(int32_t handle) {
    DeviceContext *dev = FindHandle(handle);
    LOG(LOG_NORMAL, "TAVRO_Flush(%d)", handle);
    if (dev == nullptr) return UnknownHandle();
    return DriverOps.FlushTransmit(dev);
}

extern "C" TAVRO_EXPORT int32_t TAVRO_SetRcvEvent(int32_t handle, intptr_t event) {
    DeviceContext *dev = FindHandle(handle);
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
    DeviceContext *dev = FindHandle(handle);
    LOG(LOG_NORMAL, "TAVRO_Ioctl(%d, %d, %08lX)", handle,
        static_cast<int>(request), static_cast<unsigned long>(arg));
    bool global = request == REQ_SET_LOG_LEVEL || request == REQ_SET_LOG_OUTPUT ||
                  request == REQ_GET_API_VERSION;
    if (dev == nullptr && !global) return UnknownHandle();
    // Requests that take a record's address refuse a null one.
    bool takesRecord = request == REQ_GET_HWINFO || request == REQ_SET_BTR ||
                       request == REQ_GET_STATUS || request == REQ_SET_CODE_MASK ||
                       request == REQ_GET_API_VERSION || request == REQ_SET_FILTERS;
    if (takesRecord && arg == 0) return NullArgument(ERR_IOCTL, "the request's record");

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
        return DriverOps.SetAccCodeMask(dev, reinterpret_cast<const CodeMask *>(arg));
    case REQ_SET_TIMESTAMP:
        return DriverOps.SetTimestamp(dev, arg != 0 ? 1 : 0);
    case REQ_SET_LOG_OUTPUT:
        CloseLog();
        return OpenLog(arg == LOG_OUTPUT_FILE ? LOG_OUTPUT_FILE : LOG_OUTPUT_STDERR);
    case REQ_SET_BLOCKING_READ:
        Shared(dev->blockingRead).store(arg != 0 ? 1 : 0);
        return ERR_OK;
    case REQ_SET_OPTION_D:
        return DriverOps.SetOptionD(dev, arg == 2 ? 2 : 0);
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
    default:
        return ERR_IOCTL;
    }
}
