/*
 * tavro_api.h - C interface of the tavro_api CAN library.
 *
 * The library talks to a CAN adapter that speaks the LAWICEL CAN ASCII
 * protocol, over a serial device or a TCP connection.  An application opens
 * a device by name, gets a small integer handle back, and configures, writes,
 * reads and closes through that handle.  Every function returns one of the
 * ERR_ codes below (TAVRO_Open returns the new handle on success).
 *
 * This header is plain C (C99 or later) and may also be included from C++.
 */
#ifndef TAVRO_API_H
#define TAVRO_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Interface version, reported by REQ_GET_API_VERSION. */
#define TAVRO_VERSION_MAJOR 1
#define TAVRO_VERSION_MINOR 8
#define TAVRO_VERSION_PATCH 0

#if defined(__GNUC__) || defined(__clang__)
#define TAVRO_EXPORT __attribute__((visibility("default")))
#else
#define TAVRO_EXPORT
#endif

/* ---- Error codes (TAVRO_GetErrorString gives the English message) ---- */
#define ERR_OK              0      /* "No error." */
#define ERR_GENERIC         (-1)   /* "Generic error."; a driver step failed */
#define ERR_NO_DEVICE       (-2)   /* "No device was found." */
#define ERR_SYSTEM          (-3)   /* "A system API failed." */
#define ERR_NO_MEMORY       (-4)   /* "Not enough memory."; also > 64 filters */
#define ERR_NO_ELEMENT      (-5)   /* "No element was found." */
#define ERR_BAD_HANDLE      (-6)   /* "The handle is not valid." */
#define ERR_IOCTL           (-7)   /* "The ioctl failed."; unknown request */
#define ERR_MUTEX           (-8)   /* "The mutex failed." */
#define ERR_COMMAND         (-9)   /* "The command failed."; adapter refused */
#define ERR_LISTEN_ONLY     (-10)  /* "The listen only operation failed." */
#define ERR_NOT_IMPLEMENTED (-11)  /* "The function is not implemented." */
#define ERR_GOTO            (-101) /* "Goto error failed." */

/* ---- Open modes (second argument of TAVRO_Open) ---- */
#define MODE_NORMAL      0 /* adapter opened with "O"; also any value but 1, 2 */
#define MODE_LISTEN_ONLY 1 /* adapter opened with "L"; writes are refused */
#define MODE_Y           2 /* adapter opened with "Y" */

/* ---- CanMessage.Flags ---- */
#define FLAG_STANDARD  0x01 /* received: standard (11-bit) frame */
#define FLAG_EXTENDED  0x02 /* extended (29-bit) frame; selects it on send */
#define FLAG_REMOTE    0x04 /* remote frame; selects it on send */
#define FLAG_TIMESTAMP 0x08 /* received: Timestamp is valid */

/* ---- Status word (REQ_GET_STATUS) ---- */
/* Bits 0-7: the adapter's status byte, ORed over every reply since the last
 * query.  STATUS_OVERRUN: a received frame was lost to a full receive ring.
 * STATUS_TX_DROPPED: queued frames were dropped because the channel write
 * that should have sent them failed.  STATUS_LINK_LOST: the link to the
 * adapter is gone (it hung up, reset or ended the connection); it stays set
 * until the handle is closed, and the query then answers without asking the
 * adapter: -1 (no reply), with the bits in the word.  STATUS_TX_REFUSED: the
 * adapter refused a frame it was sent (answered BEL in place of "z" / "Z":
 * FIFO full, bus off). */
#define STATUS_OVERRUN    0x10000u
#define STATUS_TX_DROPPED 0x20000u
#define STATUS_LINK_LOST  0x40000u
#define STATUS_TX_REFUSED 0x80000u

/* ---- HardwareInfo.LinkType ----
 * Not the library's internal device types, which have the same names after
 * their DEVTYPE_ prefix but other numbers (network 4, CAN 5): the library
 * maps one to the other when it fills HardwareInfo; these are the numbers
 * applications see. */
#define LINK_NONE    0
#define LINK_SERIAL  2 /* serial device (tty, COM) */
#define LINK_NETWORK 3 /* TCP connection (host:port) */
#define LINK_CAN     4 /* CAN device opened like a serial device */

/* ---- Log thresholds (REQ_SET_LOG_LEVEL); 0 switches the log off ---- */
#define LOG_OFF     0
#define LOG_MINIMAL (-1)   /* failures only */
#define LOG_NORMAL  (-51)  /* plus a trace line for every call */
#define LOG_VERBOSE (-101) /* plus the failing system calls and errno */

/* ---- Log destinations (REQ_SET_LOG_OUTPUT) ---- */
#define LOG_OUTPUT_STDERR 1 /* any value but 2: standard error */
#define LOG_OUTPUT_FILE   2 /* "tavro_api.log" in the working directory */

/* ---- Control requests of TAVRO_Ioctl; (h) needs an open handle ---- */
#define REQ_SET_LOG_LEVEL     1  /* arg: threshold (signed number) */
#define REQ_GET_HWINFO        2  /* (h) arg: HardwareInfo * */
#define REQ_SET_SPEED         3  /* (h) arg: value of the "S" command */
#define REQ_SET_BTR           4  /* (h) arg: const BitTiming * */
#define REQ_GET_STATUS        5  /* (h) arg: uint32_t *, status word */
#define REQ_SET_CODE_MASK     6  /* (h) arg: const CodeMask * */
#define REQ_SET_TIMESTAMP     7  /* (h) arg: non-zero switches timestamps on */
#define REQ_SET_LOG_OUTPUT    8  /* arg: LOG_OUTPUT_FILE or LOG_OUTPUT_STDERR */
#define REQ_SET_BLOCKING_READ 9  /* (h) arg: non-zero makes TAVRO_Read wait */
#define REQ_SET_OPTION_D      10 /* (h) arg: 2 sends "D1", others "D0" */
#define REQ_GET_API_VERSION   11 /* arg: ApiVersion * */
#define REQ_SET_FILTERS       12 /* (h) arg: const FilterList * */

/* ---- Records; layouts are part of the interface ---- */

/* One CAN frame, 16 bytes. */
typedef struct CanMessage {
    uint32_t Id;     /* identifier, right-aligned (11 or 29 bits) */
    uint8_t Size;    /* data length 0..8; requested length of a remote frame */
    uint8_t Data[8]; /* the first Size bytes count */
    uint8_t Flags;   /* FLAG_ bits */
    uint16_t Timestamp; /* adapter timestamp when FLAG_TIMESTAMP, else 0 */
} CanMessage;

/* Filled by REQ_GET_HWINFO; byte 7 is padding and is left untouched. */
typedef struct HardwareInfo {
    uint32_t SerialNumber;
    uint8_t HwVersion;
    uint8_t SwVersion;
    uint8_t LinkType; /* LINK_ value */
} HardwareInfo;

/* Filled by REQ_GET_API_VERSION: 1, 8, 0. */
typedef struct ApiVersion {
    uint8_t Major;
    uint8_t Minor;
    uint8_t Patch;
} ApiVersion;

/* Acceptance code ("M" command) and mask ("m" command). */
typedef struct CodeMask {
    uint32_t Code;
    uint32_t Mask;
} CodeMask;

/* Bit-timing registers sent with the "s" command, Btr0 first. */
typedef struct BitTiming {
    uint8_t Btr0;
    uint8_t Btr1;
} BitTiming;

#define TAVRO_MAX_FILTERS 64

/* One filter: sent as "f<Id>,<Mask>,<e|s>". Bytes 9-15 are not read. */
typedef struct FilterEntry {
    uint32_t Id;
    uint32_t Mask;
    uint8_t Extended; /* non-zero: extended frames */
    uint8_t Reserved[7];
} FilterEntry;

/* Count entries (at most 64) follow from byte 4 on, 16 bytes each. */
typedef struct FilterList {
    uint8_t Count;
    uint8_t Reserved[3];
    FilterEntry Entries[TAVRO_MAX_FILTERS];
} FilterList;

/* Device record of an enumerated adapter (opaque to applications). */
struct DeviceContext;

/* ---- Functions ---- */

/* Opens a device.  name: a serial device path followed by one colon, such as
 * "/dev/ttyUSB0:", or "host:port" for a network adapter (see the README).
 * mode: MODE_NORMAL, MODE_LISTEN_ONLY or MODE_Y.  Returns the handle (1..256)
 * once the adapter has answered the open command, or ERR_NO_DEVICE /
 * ERR_SYSTEM (also when the adapter refuses the open command). */
TAVRO_EXPORT int32_t TAVRO_Open(const char *name, int32_t mode);

/* Closes the device: sends what is queued, closes the adapter's CAN channel
 * ("C"), ends the receive thread and frees the handle.  Calls in progress on
 * the handle end first (a blocked TAVRO_Read at once); calls that start
 * after the close began, and a second close, get ERR_BAD_HANDLE.  ERR_OK or
 * ERR_BAD_HANDLE. */
TAVRO_EXPORT int32_t TAVRO_Close(int32_t handle);

/* Takes up to count received frames, oldest first.  The whole array (count
 * records) is cleared first; *numRead gets the number taken.  With blocking
 * reads on (REQ_SET_BLOCKING_READ) an empty ring makes it wait for the next
 * frame, or for the close of the handle, which ends the read with the frames
 * there were and ERR_BAD_HANDLE, or for the loss of the link.  Once the link
 * is lost and its frames are read, a read returns at once with none and
 * ERR_GENERIC.  ERR_OK, ERR_BAD_HANDLE, ERR_NO_ELEMENT, or ERR_GENERIC for a
 * lost link or a null pointer (a null array with count 0 is no mistake). */
TAVRO_EXPORT int32_t TAVRO_Read(int32_t handle, CanMessage *msgs,
                                uint32_t count, uint32_t *numRead);

/* TAVRO_Read that also gives each frame's reception time: times[i] gets the
 * moment msgs[i] arrived from the adapter, in nanoseconds since 1970-01-01
 * UTC (CLOCK_REALTIME), taken by the receive thread when it read the frame
 * from the channel; frames of one channel read share one time (0: none kept,
 * for a frame 4.3 s or more behind the one before while 256 such frames wait
 * unread).  The whole times array (count entries) is cleared first, like
 * msgs.  Results as TAVRO_Read; a null times with a non-zero count is
 * ERR_GENERIC. */
TAVRO_EXPORT int32_t TAVRO_ReadTimed(int32_t handle, CanMessage *msgs,
                                     uint64_t *times, uint32_t count,
                                     uint32_t *numRead);

/* Queues count frames for sending; *numWritten gets the number queued.
 * Frames leave within about a millisecond, or at once with TAVRO_Flush.
 * ERR_OK, ERR_BAD_HANDLE, ERR_LISTEN_ONLY (before any other test), or
 * ERR_GENERIC for a message that cannot be encoded (Size above 8, standard
 * Id above 0x7FF, extended Id above 0x1FFFFFFF; *numWritten: the messages
 * before it), for a channel write of this call that failed (*numWritten:
 * the messages the channel took or still holds queued, not those the failed
 * write dropped), and for a null pointer. */
TAVRO_EXPORT int32_t TAVRO_Write(int32_t handle, const CanMessage *msgs,
                                 uint32_t count, uint32_t *numWritten);

/* Sends the queued frames now.  ERR_OK, ERR_BAD_HANDLE, or ERR_GENERIC when
 * the write failed (the frames are dropped; see STATUS_TX_DROPPED). */
TAVRO_EXPORT int32_t TAVRO_Flush(int32_t handle);

/* Registers the application's receive event, an eventfd descriptor cast to
 * intptr_t (0: none).  The library adds 1 to its counter for every frame it
 * stores, and never reads, resets or closes it.  The event follows the frame
 * into the ring, so a read may take a frame before its event is set: after a
 * wake-up, read until the ring is empty.  ERR_OK or ERR_BAD_HANDLE. */
TAVRO_EXPORT int32_t TAVRO_SetRcvEvent(int32_t handle, intptr_t event);

/* Control request (REQ_ values).  arg is a number or a record's address, as
 * the request says.  Requests 1, 8 and 11 need no handle.  ERR_OK,
 * ERR_BAD_HANDLE, ERR_IOCTL (also for a null record address), or the result
 * of the adapter command. */
TAVRO_EXPORT int32_t TAVRO_Ioctl(int32_t handle, uint32_t request,
                                 uintptr_t arg);

/* Writes the message of an error code into buf, at most len characters plus
 * a NUL (buf must hold len + 1 bytes).  Returns the characters placed, or
 * ERR_GENERIC for a null buf. */
TAVRO_EXPORT int32_t TAVRO_GetErrorString(int32_t code, char *buf,
                                          uint32_t len);

/* Lists attached adapters into a caller-cleared array of 256 pointers.
 * This library lists none and returns 0. */
TAVRO_EXPORT int32_t EnumDevices2List(struct DeviceContext **list);

/* Frees the entries of a device list up to the first null one; a null list
 * is left alone. */
TAVRO_EXPORT void FreeDeviceList(struct DeviceContext **list);

#ifdef __cplusplus
}
#endif

#endif /* TAVRO_API_H */
