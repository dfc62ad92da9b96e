// tavro_internal.h - records and functions shared by the library sources.
#ifndef TAVRO_INTERNAL_H
#define TAVRO_INTERNAL_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "tavro_api.h"
#include "platform/platform.h"

// ---- Constants ----
constexpr uint32_t DEVICE_MAGIC = 0xDEADBEEF;
constexpr int MAX_HANDLES = 256;
constexpr uint32_t TX_BUFFER_SIZE = 512;
constexpr uint32_t RING_SIZE = 10000;
// Reception times beside the ring (see DeviceContext::ringTimeCodes): the
// codes that are no time difference, the far times kept, and the block.
constexpr uint32_t TIME_FAR = 0xFFFFFFFFu;
constexpr uint32_t TIME_UNKNOWN = 0xFFFFFFFEu;
constexpr uint32_t FAR_TIMES_SIZE = 256;
constexpr size_t RING_TIMES_BYTES =
    RING_SIZE * sizeof(uint32_t) + FAR_TIMES_SIZE * sizeof(uint64_t);
// The receive thread reads up to this many bytes at once.
constexpr uint32_t RX_READ_SIZE = 16384;
// Frames handed to the ring in one step at most.
constexpr uint32_t RX_BATCH_SIZE = 256;
// The receive thread's stack (it needs a few kilobytes; sanitizers more).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t RX_THREAD_STACK_SIZE = 1024 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr size_t RX_THREAD_STACK_SIZE = 1024 * 1024;
#else
constexpr size_t RX_THREAD_STACK_SIZE = 64 * 1024;
#endif
#else
constexpr size_t RX_THREAD_STACK_SIZE = 64 * 1024;
#endif
// The size of the purge's scratch reads (PurgeInput).  ReadData writes no
// "read no data" line for a read of exactly this size, so that a purge of a
// quiet line logs nothing; a read of any other size that finds nothing is
// logged.
constexpr uint32_t SILENT_READ_SIZE = 666;
// The normalised device name's buffer, its NUL included: at most 263
// characters once the \$device\ prefix is added (NormalizeDeviceName
// refuses a longer name).
constexpr uint32_t DEVICE_NAME_SIZE = 264;
constexpr uint32_t HOST_NAME_SIZE = 256;
// A channel write that moves no byte for this long fails.
constexpr uint32_t WRITE_STALL_MS = 1000;
// The purge of input before a command, and the wait for a command's reply
// behind acknowledgements, end after this long.
constexpr uint32_t PURGE_LIMIT_MS = 1000;
// Put in front of device names that carry no colon: \$device\ .
constexpr char DEVICE_PREFIX[] = "\\$device\\";
constexpr size_t DEVICE_PREFIX_LEN = sizeof(DEVICE_PREFIX) - 1;

// The library's device types.  The public LINK_ values
// (HardwareInfo.LinkType) have the same names after the prefix but not
// all the same numbers (LINK_NETWORK is 3, LINK_CAN 4); LinkType() in
// tavro_api.cpp maps these to those.
constexpr int32_t DEVTYPE_NONE = 0;
constexpr int32_t DEVTYPE_SERIAL = 2;
constexpr int32_t DEVTYPE_NETWORK = 4;
constexpr int32_t DEVTYPE_CAN = 5;

// ---- Records ----

struct LineSplitter;

// How far a device's set-up has got; ReleaseDevice undoes the steps in
// reverse order from there.
enum DeviceStage : uint32_t {
    STAGE_NONE = 0,
    STAGE_RECORD,      // the record's locks (InitRecord)
    STAGE_BUFFERS,     // transmit buffer, read buffer, ring
    STAGE_EVENTS,      // the receive thread's wake-up event
    STAGE_IDENTIFIED,  // the channel is open, the adapter answered C, N and V
    STAGE_ONBUS,       // the adapter's CAN channel is open (O, L or Y sent)
    STAGE_RUNNING,     // the receive thread runs
};

// One open device.  A plain record, set up by SetUpDevice and released by
// ReleaseDevice.  Words marked (shared) are used by the receive thread and
// the application's threads without a lock; access them through Shared()
// only.
struct DeviceContext {
    uint32_t magic;                     // DEVICE_MAGIC once initialised
    int32_t handle;                     // slot index + 1; 0 until published
    uint32_t stage;                     // DeviceStage reached
    char deviceName[DEVICE_NAME_SIZE];  // normalised name
    uint32_t serialNumber;              // from the "N" reply
    uint8_t hwVersion;                  // from the "V" reply
    uint8_t swVersion;
    int32_t deviceType;             // DEVTYPE_
    PlatHandle portHandle;          // serial device, -1 when closed
    PlatHandle socketHandle;        // TCP socket, -1 when closed
    char hostName[HOST_NAME_SIZE];  // host part of host:port
    uint16_t tcpPort;
    uint32_t connectTimedOut;  // the last connect got no answer
    uint32_t useOverlapped;    // the channel was opened for overlapped use
    uint8_t *readBuffer;       // RX_READ_SIZE bytes, receive thread only
    // The receive thread's line splitter; an exchange's purge goes on with
    // it while the thread is paused.
    LineSplitter *rxSplitter;
    PlatThread rxThread;
    uint32_t blockingRead;  // (shared)
    // The transmit path: buffer and pending count.  Recursive, so that one
    // holder may send through BufferedWrite.  The receive thread tests
    // txPending without the lock to decide whether to flush.
    // Lock order: txMutex comes after exchangeMutex and the pause handshake;
    // under it only pauseMutex (ResetDevice, which then does not wait),
    // ringMutex or rxMutex (delivery during an exchange, LinkLost on a
    // failed write) are taken, one at a time.
    PlatMutex txMutex;
    uint8_t *txBuffer TAVRO_PT_GUARDED_BY(txMutex);  // TX_BUFFER_SIZE bytes
    uint32_t txPending;  // (shared) written under txMutex
    // Frame lines among the pending bytes (only frames are ever pending),
    // and the frame lines written to the channel so far.
    uint32_t txPendingFrames TAVRO_GUARDED_BY(txMutex);
    uint32_t txFramesSent;  // (shared) written under txMutex
    // The last channel write ended inside a line: the next one first sends
    // a carriage return, so that the adapter drops the fragment.
    uint32_t txCutLine;  // (shared)
    // Receive thread only: replies ("z", "Z" or BEL) counted against the
    // frames sent, so that a BEL is told from a command's refusal.
    uint32_t rxFrameReplies;
    uint32_t txRefused;     // (shared) frames the adapter refused (BEL)
    uint32_t busyReported;  // the "in use" line of this open is written
    uint32_t channelOpen;
    int32_t openMode;
    uint32_t stopThread;  // (shared)
    // The pause handshake: a command exchange sets pauseRequest and waits
    // on pauseCond until the receive thread has set pauseAck.
    uint32_t pauseRequest;  // (shared)
    uint32_t pauseAck;      // (shared) written under pauseMutex
    // Lock order: the handshake's wait under pauseMutex comes after
    // exchangeMutex and before txMutex, because the receive thread flushes
    // under txMutex; the thread takes pauseMutex alone, never while it
    // flushes, and no lock is taken under it.
    PlatMutex pauseMutex;
    PlatCond pauseCond;
    // One configuration exchange at a time (ExchangeGuard; GetStatus waits
    // for it).  Lock order: exchangeMutex is the first device lock taken,
    // never under another lock.
    PlatMutex exchangeMutex;
    CanMessage *ringStorage;  // RING_SIZE records
    // Reception times (CLOCK_REALTIME, ns), 4 bytes a record: at the index
    // of each record of ringStorage, its time less that of the record
    // stored before it; TIME_FAR: its time is the next of ringFarTimes (a
    // gap of 4.3 s or more, or a clock set back); TIME_UNKNOWN: none was
    // kept (FAR_TIMES_SIZE far times wait unread already).  One block,
    // ringFarTimes behind the codes; null: no times kept.
    uint32_t *ringTimeCodes;
    uint64_t *ringFarTimes;
    uint32_t farWrite TAVRO_GUARDED_BY(ringMutex);
    uint32_t farRead TAVRO_GUARDED_BY(ringMutex);
    uint32_t farCount TAVRO_GUARDED_BY(ringMutex);
    uint64_t timeNewest TAVRO_GUARDED_BY(ringMutex);   // the last stored
    uint64_t timeReading TAVRO_GUARDED_BY(ringMutex);  // the last taken
    // Lock order: ringMutex is a leaf (nothing is taken under it) and is
    // never held together with rxMutex.
    PlatMutex ringMutex;
    uint32_t ringCount;  // (shared) written under ringMutex
    CanMessage *ringWrite TAVRO_GUARDED_BY(ringMutex);
    CanMessage *ringRead TAVRO_GUARDED_BY(ringMutex);
    // Blocked readers wait on rxCond; the receive thread and the close
    // wake them.  Lock order: rxMutex is a leaf (only the log's lock is
    // taken under it, by LinkLost) and is never held together with
    // ringMutex.
    PlatMutex rxMutex;
    PlatCond rxCond;
    uint32_t rxWaiters TAVRO_GUARDED_BY(rxMutex);  // readers in the wait
    uint32_t closing TAVRO_GUARDED_BY(rxMutex);    // the close has begun
    PlatEvent rxEvent;     // (shared) the application's event
    uint32_t statusFlags;  // (shared) bit 0: status reply arrived
    uint32_t statusBits;   // (shared) accumulated status word
    uint32_t linkLost;     // (shared) the channel has died (said once)
    PlatEvent wakeEvent;   // wakes the receive thread; -1: none
    uint32_t rxIdle;       // (shared) thread sleeps without a time-out
    uint32_t rxPacing;     // (shared) thread waits for readers to catch up
};
static_assert(std::is_trivially_copyable_v<DeviceContext>);

// Atomic access to a shared word of a DeviceContext.
template <typename T>
inline std::atomic_ref<T> Shared(T &word) {
    return std::atomic_ref<T>(word);
}

// ---- Diagnostic log (sysfuncs) ----
extern int32_t logThreshold;
void LogMessage(int32_t level, const char *sourceFile, int line,
                const char *format, ...) __attribute__((format(printf, 4, 5)));
int32_t OpenLog(int32_t destination);
void CloseLog();
void SetLogThreshold(int32_t threshold);
#define LOG(level, ...) LogMessage((level), __FILE__, __LINE__, __VA_ARGS__)

// ---- Device location and type (sysfuncs) ----
// Writes the normalised name into dest (DEVICE_NAME_SIZE bytes).  Returns 0,
// or -1 when the normalised name would not fit (dest is then empty).
int32_t NormalizeDeviceName(const char *name, char *dest);
int32_t GetDeviceType(DeviceContext *dev);
int32_t IsNumber(const char *text);
// Clears and marks a new record and initialises its locks (STAGE_RECORD);
// DestroyRecord destroys the locks again.
void InitRecord(DeviceContext *dev);
void DestroyRecord(DeviceContext *dev);
void InitRecordIfNeeded(DeviceContext *dev);

// ---- Library frame (tavro_api) ----
extern "C" int DllMain(void *module, uint32_t reason, void *reserved);
extern int32_t attachCount;
extern DeviceContext *HandleTable[MAX_HANDLES];
// The record a handle stands for, or null.  No claim on it: the interface
// functions go through DeviceUse (tavro_api.cpp) instead.
DeviceContext *FindHandle(int32_t handle);
// Puts a set-up record into the lowest free slot and gives it its handle;
// false when every slot is taken.
bool PublishDevice(DeviceContext *dev);
// Sets up a device record step by step (dev->stage says how far it got)
// and releases it in reverse order from wherever that was; ReleaseDevice
// frees the record too.
int32_t SetUpDevice(DeviceContext *dev, bool identified);
void ReleaseDevice(DeviceContext *dev);
int32_t CopyErrorText(char *buf, const char *text, uint32_t len);
const char *ErrorText(int32_t code);

// ---- Channel (sysfuncs_lawicel) ----
// overlapped is only recorded (useOverlapped): Linux I/O completes within
// the call.
int OpenChannel(DeviceContext *dev, int overlapped, int rtsCtsFlow);
int CloseChannel(DeviceContext *dev);
int WriteCommChannel(DeviceContext *dev, const void *data, uint32_t len,
                     uint32_t *written);
int ReadCommChannel(DeviceContext *dev, void *buf, uint32_t size,
                    uint32_t *got);
int BufferedWrite(DeviceContext *dev, const void *data, uint32_t len,
                  uint32_t *written, int flush);
int32_t WriteData(DeviceContext *dev, const void *data, uint32_t len,
                  int keepOpen);
int32_t ReadData(DeviceContext *dev, void *buf, uint32_t size, uint32_t *got,
                 int keepOpen);

// ---- Protocol driver (sysfuncs_lawicel) ----
// The operations of a driver, one slot each; the LAWICEL driver's
// implementations are the static <Slot>_Lawicel functions of
// sysfuncs_lawicel.cpp, and the table DriverOps at its end is the only way
// to them.  Every int32_t slot returns ERR_OK or a negative result (a
// step's own result, -1 when the adapter did not answer, ERR_COMMAND when
// it refused).  "App" means any application thread inside an interface
// call that holds the device (the close waits for it).  The locks are
// those of DeviceContext, taken in the order written there.
struct DriverOpsTable {
    // Callers: SetUpDevice (the open), before the receive thread exists.
    // Locking: none held; the channel writes take txMutex.
    // Purges input, asks "N" and "V", stores the serial number and
    // versions.  -1 when a reply is no "N" or "V" reply, or none came.
    int32_t (*GetDeviceSerialNrNVersion)(DeviceContext *);
    // Callers: App (request 5).  Locking: none held; holds exchangeMutex,
    // so that it waits for a configuration exchange in progress.
    // Sends "F" and waits up to about 200 ms for the receive thread to
    // parse the reply; *status gets the bits ORed since the last query.  On
    // a lost link it answers at once: -1, with the bits and STATUS_LINK_LOST.
    int32_t (*GetStatus)(DeviceContext *, uint32_t *status);
    // Callers: App (requests 6, 7, 10, 12; SetSpeed and SetBtr below are 3
    // and 4): one configuration exchange each.  Locking: none held; holds exchangeMutex, pauses the receive
    // thread and then holds txMutex (ExchangeGuard) for the whole exchange.
    // Whatever its outcome, it ends with the adapter's channel reopened and
    // the thread released, and returns the first failure (a refusal,
    // ERR_COMMAND, included).  SetFilters refuses a count above
    // TAVRO_MAX_FILTERS (ERR_NO_MEMORY) before anything is sent.
    int32_t (*SetAccCodeMask)(DeviceContext *, const CodeMask *);
    int32_t (*SetTimestamp)(DeviceContext *, uint32_t on);
    int32_t (*SetOptionD)(DeviceContext *, uint32_t value);
    int32_t (*SetFilters)(DeviceContext *, const FilterList *, uint32_t count);
    // Callers: GetDeviceSerialNrNVersion (the open) and the start of every
    // exchange, with the thread paused.  Locking: the exchange's locks when
    // called from one; takes txMutex (recursive) for its write.
    // Reads pending input until the channel is quiet, for at most
    // PURGE_LIMIT_MS.  A running device's frames go to the ring; the open's
    // input is dropped.  Always ERR_OK.
    int32_t (*PurgeInput)(DeviceContext *);
    // Callers: SetUpDevice (the open) and the end of every exchange.
    // Locking: the exchange's locks when called from one; takes txMutex
    // for its write.  Sends the mode's command ("O", "L" or "Y"), reads its
    // reply (ERR_COMMAND when refused) and then releases a paused receive
    // thread, whatever the outcome.
    int32_t (*OpenDevice)(DeviceContext *);
    // Callers: SetUpDevice, ReleaseDevice (no lock held) and the start of
    // every exchange (its locks held).  Locking: takes pauseMutex for the
    // pause handshake, then txMutex for its write.  Pauses the receive
    // thread (waits for its acknowledgement, no spinning) and sends "C".
    int32_t (*ResetDevice)(DeviceContext *);
    // Callers: ReleaseDevice only, with no receive thread.  Locking: none.
    // Closes the channel (a TCP connection gracefully, bounded).  -1 when
    // none was open.
    int32_t (*CloseDevice)(DeviceContext *);
    // As SetAccCodeMask: one exchange each (requests 3 and 4).
    int32_t (*SetSpeed)(DeviceContext *, uint32_t value);
    int32_t (*SetBtr)(DeviceContext *, const BitTiming *);
    // Callers: started by SetUpDevice as the receive thread's body; ends
    // once stopThread is set and it is woken.  Locking: takes pauseMutex
    // alone at the top of its loop, txMutex when it flushes, ringMutex and
    // then rxMutex (each alone) when it delivers.
    void *(*ReceiveThread)(void *device);
    // Callers: App (TAVRO_Write).  Locking: none held; takes txMutex for
    // each message.  Encodes and queues, waking an idle receive thread;
    // *written counts the messages taken.  ERR_GENERIC for a message that
    // cannot be encoded or a failed write.
    int32_t (*WriteMessages)(DeviceContext *, const CanMessage *,
                             uint32_t count, uint32_t *written);
    // Callers: App (TAVRO_Flush), the receive thread's tick and the close.
    // Locking: none held; takes txMutex.  Sends what is queued now.
    // ERR_GENERIC when that write failed or the link is lost.
    int32_t (*FlushTransmit)(DeviceContext *);
};
extern const DriverOpsTable DriverOps;

// ---- The protocol's codec (sysfuncs_lawicel; pure, exposed for tests) ----
// The lines themselves are listed at the top of sysfuncs_lawicel.cpp.
constexpr uint32_t FRAME_LINE_SIZE = 64;
// A message's frame line, its CR included, into line (FRAME_LINE_SIZE
// bytes); its length, or 0 when the line layout cannot carry the message.
int32_t FormatFrame(char *line, CanMessage msg);
void HexToBytes(uint8_t *out, uint32_t count, const char *text);

// The receive ring.  RingPut stores one record, RingPutBatch up to n under
// one lock (it returns how many it stored), each with reception time `time`
// (0: none);
// RingTake takes up to n, oldest first, under one lock (returns how many),
// and their times into `times` unless that is null.
int32_t RingPut(DeviceContext *dev, CanMessage msg);
int32_t RingPutBatch(DeviceContext *dev, const CanMessage *msgs, uint32_t n,
                     uint64_t time = 0) TAVRO_EXCLUDES(dev->ringMutex);
int32_t RingTake(DeviceContext *dev, CanMessage *msgs, uint32_t n,
                 uint64_t *times = nullptr) TAVRO_EXCLUDES(dev->ringMutex);
int32_t GetMsgFromBuf(DeviceContext *dev, CanMessage *msg);

// ---- Receive side: splitter and decoders (the codec), delivery ----

// The longest line, its carriage return included.  A longer one is dropped
// up to and including its carriage return.
constexpr uint32_t MAX_LINE_BYTES = 63;

// Cuts the adapter's byte stream into lines.  Feed it each chunk as it is
// read, then take lines until LineNext says the chunk is used up; a line cut
// by the chunk's end is kept for the next one.  Between lines, carriage
// returns, BEL and the 'z' / 'Z' acknowledgements are skipped; a line that
// holds a NUL is dropped.  Lines come without their carriage return and are
// valid until the next call.
struct LineSplitter {
    const uint8_t *in;  // unread part of the current chunk
    size_t inLen;
    uint32_t carried;   // bytes of an unfinished line in `carry`
    uint32_t skipping;  // dropping an over-long line up to its carriage return
    char carry[MAX_LINE_BYTES + 1];
    // Added up as they are skipped between lines: 'z' / 'Z' and BEL.
    uint32_t acks;
    uint32_t bels;
};
void LineFeed(LineSplitter *s, const void *data, size_t len);
bool LineNext(LineSplitter *s, const char **line, uint32_t *len);

// A frame line to its record; false (msg undefined) for anything else.
bool DecodeFrameLine(const char *line, uint32_t len, CanMessage *msg);
// A status reply ("F" and two digits) to its status byte; false otherwise.
bool DecodeStatusLine(const char *line, uint32_t len, uint32_t *bits);
// The replies to "N" and "V" as one read brought them, their CR included:
// true with the serial number, or the hardware and software versions;
// false (nothing written) for anything else.
bool DecodeSerialReply(const char *reply, uint32_t len, uint32_t *serial);
bool DecodeVersionReply(const char *reply, uint32_t len, uint8_t *hw,
                        uint8_t *sw);

// Stores a batch of frames received at `time` and wakes readers and the
// application's event once; frames that find no room set STATUS_OVERRUN.
void DeliverFrames(DeviceContext *dev, const CanMessage *msgs, uint32_t n,
                   uint64_t time = 0)
    TAVRO_EXCLUDES(dev->ringMutex, dev->rxMutex);
// Everything one read brought: splits, decodes, delivers frames in batches
// (each with the read's time) and status replies as they come.
void ReceiveChunk(DeviceContext *dev, LineSplitter *s, const void *data,
                  size_t len, uint64_t time = 0);

// The link to the adapter has died (a failed read, a failed write other
// than a stall, a hang-up): said once, kept in linkLost for the status word
// and for every later write, flush and read, and blocked readers are woken.
void LinkLost(DeviceContext *dev) TAVRO_EXCLUDES(dev->rxMutex);

// Wakes the receive thread (no-op on a record without a thread).
void WakeReceiveThread(DeviceContext *dev);
// Wakes it only when it has set `mark` (rxIdle, rxPacing) to say that it
// waits for this, and clears the mark: one load while it is not set.
void WakeReceiveThreadIfMarked(DeviceContext *dev, uint32_t &mark);

// Ends a device's receive thread; see the definition for the sequence.
void StopReceiveThread(DeviceContext *dev);

#endif
