// sysfuncs.cpp - diagnostic log, device names and device types.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "tavro_internal.h"

// ---------------------------------------------------------------------------
// Diagnostic log
// ---------------------------------------------------------------------------

int32_t logThreshold = 0;  // 0: off; otherwise the lowest level written

namespace {

constexpr char LOG_FILE_NAME[] = "tavro_api.log";

// The stream and the lock that keeps writers away from a stream that is
// being closed.  Holding it for a whole line also keeps lines whole.  Lock
// order: innermost; LOG may be called under any lock, and no lock is taken
// under this one.
PlatMutex logLock = PLAT_MUTEX_INIT;
FILE *logStream TAVRO_GUARDED_BY(logLock) = nullptr;

const char *BaseName(const char *path) {
    if (const char *bs = std::strrchr(path, '\\')) return bs + 1;
    if (const char *sl = std::strrchr(path, '/')) return sl + 1;
    return path;
}

const char *Marker(int32_t level) {
    if (level == LOG_VERBOSE) return "*** ";
    if (level == LOG_NORMAL) return "+++ ";
    return "--- ";
}

}  // namespace

void SetLogThreshold(int32_t threshold) {
    std::atomic_ref<int32_t>(logThreshold).store(threshold);
}

void LogMessage(int32_t level, const char *sourceFile, int line,
                const char *format, ...) {
    int32_t threshold =
        std::atomic_ref<int32_t>(logThreshold).load(std::memory_order_relaxed);
    if (threshold == 0 || level < threshold) return;

    // A prefix that does not fit is cut; the library's own never comes near.
    char prefix[128];
    std::snprintf(prefix, sizeof prefix, "%s[%d]: ", BaseName(sourceFile),
                  line);

    PlatLock guard(logLock);
    if (logStream == nullptr) logStream = stderr;
    std::fputs(Marker(level), logStream);
    std::fprintf(logStream, "%-29s", prefix);
    va_list args;
    va_start(args, format);
    std::vfprintf(logStream, format, args);
    va_end(args);
    std::fputc('\n', logStream);
    std::fflush(logStream);
}

int32_t OpenLog(int32_t destination) {
    {
        PlatLock guard(logLock);
        if (destination != LOG_OUTPUT_FILE) {
            logStream = stderr;
            return 0;
        }
        FILE *f = std::fopen(LOG_FILE_NAME, "we");
        logStream = f != nullptr ? f : stderr;
        if (f != nullptr) return 0;
    }
    LOG(LOG_MINIMAL, "couldn't open/create the log file");
    return -1;
}

void CloseLog() {
    PlatLock guard(logLock);
    if (logStream != nullptr && logStream != stderr) std::fclose(logStream);
    logStream = stderr;
}

// ---------------------------------------------------------------------------
// Device location and type
// ---------------------------------------------------------------------------

void InitRecord(DeviceContext *dev) {
    std::memset(static_cast<void *>(dev), 0, sizeof *dev);
    dev->magic = DEVICE_MAGIC;
    dev->portHandle = -1;
    dev->socketHandle = -1;
    dev->wakeEvent = -1;
    dev->txMutex.Init(true);
    dev->pauseMutex.Init();
    dev->pauseCond.Init();
    dev->exchangeMutex.Init();
    dev->ringMutex.Init();
    dev->rxMutex.Init();
    dev->rxCond.Init();
    dev->stage = STAGE_RECORD;
}

void DestroyRecord(DeviceContext *dev) {
    dev->rxCond.Destroy();
    dev->rxMutex.Destroy();
    dev->ringMutex.Destroy();
    dev->exchangeMutex.Destroy();
    dev->pauseCond.Destroy();
    dev->pauseMutex.Destroy();
    dev->txMutex.Destroy();
    dev->stage = STAGE_NONE;
}

void InitRecordIfNeeded(DeviceContext *dev) {
    if (dev->magic != DEVICE_MAGIC) InitRecord(dev);
}

int32_t NormalizeDeviceName(const char *name, char *dest) {
    size_t len = std::strlen(name);
    bool hasColon = std::strchr(name, ':') != nullptr;
    bool addPrefix =
        !hasColon && std::strncmp(name, DEVICE_PREFIX, DEVICE_PREFIX_LEN) != 0;
    size_t total = len + (addPrefix ? DEVICE_PREFIX_LEN : 0);
    if (total >= DEVICE_NAME_SIZE) {
        dest[0] = '\0';
        LOG(ERR_NO_DEVICE, "device name too long (%zu characters)", total);
        return -1;
    }
    char *p = dest;
    if (addPrefix) {
        std::memcpy(p, DEVICE_PREFIX, DEVICE_PREFIX_LEN);
        p += DEVICE_PREFIX_LEN;
    }
    std::memcpy(p, name, len + 1);
    if (hasColon) return 0;

    // Upper-case the part after the last backslash (ASCII letters only).
    for (char *c = dest + total; c-- > dest && *c != '\\';)
        if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
    return 0;
}

int32_t IsNumber(const char *text) {
    for (; *text != '\0'; ++text)
        if (*text < '0' || *text > '9') return 0;
    return 1;
}

int32_t GetDeviceType(DeviceContext *dev) {
    InitRecordIfNeeded(dev);
    if (dev->deviceType != DEVTYPE_NONE) return 0;
    LOG(LOG_NORMAL, "GetDeviceType");
    dev->deviceType = DEVTYPE_NONE;

    const char *name = dev->deviceName;
    if (std::strstr(name, "COM") != nullptr ||
        std::strstr(name, "tty") != nullptr) {
        dev->deviceType = DEVTYPE_SERIAL;
        return 0;
    }
    if (std::strstr(name, "CAN") != nullptr) {
        dev->deviceType = DEVTYPE_CAN;
        return 0;
    }
    const char *colon = std::strchr(name, ':');
    if (colon == nullptr) return -1;

    size_t hostLen = static_cast<size_t>(colon - name);
    if (hostLen >= HOST_NAME_SIZE) {
        LOG(ERR_NO_DEVICE, "host name too long (%zu characters)", hostLen);
        return -1;
    }
    std::memcpy(dev->hostName, name, hostLen);
    dev->hostName[hostLen] = '\0';
    // The port is 1 to 65535 in decimal digits and nothing else: a name
    // must not reach a port it does not name.
    const char *digits = colon + 1;
    uint32_t port = 0;
    bool valid = *digits != '\0';
    for (const char *c = digits; valid && *c != '\0'; ++c) {
        valid = *c >= '0' && *c <= '9';
        port = port * 10 + static_cast<uint32_t>(*c - '0');
        if (port > 65535) valid = false;
    }
    if (!valid || port == 0) {
        LOG(ERR_NO_DEVICE, "port \"%.16s\" is not a number from 1 to 65535",
            digits);
        return 0;
    }
    dev->tcpPort = static_cast<uint16_t>(port);
    if (hostLen != 0) dev->deviceType = DEVTYPE_NETWORK;
    return 0;
}
