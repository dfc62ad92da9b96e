// platform.h - the operating-system services the library needs.
//
// The three library sources reach the OS only through these functions; a new
// platform is one more source file in this folder.  Results follow the
// channel's convention: 1 for success and 0 for failure unless a function
// says otherwise.  A failing call keeps its error number for PlatLastError()
// before anything else can overwrite it.
#ifndef TAVRO_PLATFORM_H
#define TAVRO_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include "sync.h"

// An OS file or socket descriptor; -1 means none.
using PlatHandle = int;
// An event handle (pointer-sized): the library's own events are
// descriptors, -1 for none.  The application's event (TAVRO_SetRcvEvent)
// is one of these too, but there 0 means none, as the interface says.
using PlatEvent = intptr_t;

// Library start-up and clean-up (socket and thread library steps).
int PlatStartup();
void PlatCleanup();

// Error number of the last failed platform call on this thread.
int PlatLastError();
// The error numbers the library tells apart (the system's own numbers, so
// that log lines show them as before): a device another descriptor holds,
// and a time limit that ran out (a connect, a stalled write).
constexpr int PLAT_ERR_BUSY = 16;
constexpr int PLAT_ERR_TIMEOUT = 110;
// Sets it, for a failure found above the platform calls (a time-out).
void PlatSetLastError(int err);

// ---- Serial devices ----
// Opens an existing device by its path, read-write, non-blocking and
// exclusive: the device also carries an exclusive advisory lock for as long
// as it is open, and a device that another descriptor holds fails with
// PLAT_ERR_BUSY (for every user, root too).
PlatHandle PlatSerialOpen(const char *path);
// Reads return after about 1 ms with whatever has arrived.
int PlatSerialSetTimeouts(PlatHandle fd);
// Raw, 3,000,000 bit/s, 8N1, DTR off, RTS on; with rtsCtsFlow also RTS/CTS
// hardware flow control.  A device without modem lines is no failure.
int PlatSerialSetLine(PlatHandle fd, int rtsCtsFlow);
void PlatSerialPurge(PlatHandle fd);
// One write of up to len bytes; *written gets the count, 0 when the device
// takes nothing now.
int PlatSerialWrite(PlatHandle fd, const void *data, uint32_t len,
                    uint32_t *written);
// Waits up to 1 ms for input, then reads what is there (possibly nothing).
int PlatSerialRead(PlatHandle fd, void *buf, uint32_t len, uint32_t *got);
void PlatSerialClose(PlatHandle fd);

// ---- Sockets (IPv4, TCP) ----
PlatHandle PlatSocketCreate();
// Resolves a host name or dotted address; *addr is in network byte order.
int PlatResolveIPv4(const char *host, uint32_t *addr);
// Gives up after timeoutMs with error number PLAT_ERR_TIMEOUT.
int PlatConnect(PlatHandle s, uint32_t addr, uint16_t port, int timeoutMs);
int PlatSetNonBlocking(PlatHandle s);
// Count sent, or -1.  Never raises SIGPIPE.
long PlatSend(PlatHandle s, const void *data, uint32_t len);
// Count received (0 only when len is 0 or nothing is waiting), or -1 on
// error and when the peer has closed the connection.
long PlatRecv(PlatHandle s, void *buf, uint32_t len);
void PlatSocketClose(PlatHandle s);
// Ends a connection without a reset: stops sending, reads and discards what
// still comes until the peer closes its side, or until the send queue is
// empty and nothing has come for quietMs; gives up after limitMs in which
// the peer neither took a byte nor sent one, and after ceilingMs in all;
// then closes.
void PlatSocketCloseGraceful(PlatHandle s, int limitMs, int quietMs,
                             int ceilingMs);

// Waits up to timeoutMs for a descriptor to become readable (forWrite 0) or
// writable (forWrite 1): -1 on error, 0 on time-out, 1 when ready (errors and
// hang-ups count as ready).
int PlatWait(PlatHandle fd, int forWrite, int timeoutMs);

// ---- Events (manual reset; an eventfd on Linux) ----
// The new event, or -1 (error number kept).  Any descriptor, 0 included,
// is a valid event.
PlatEvent PlatEventCreate();
// Signals the event: adds 1 to an eventfd's counter.
int PlatEventSet(PlatEvent ev);
void PlatEventClose(PlatEvent ev);
// Adds n to an eventfd's counter in one write (n of 0 writes nothing).
int PlatEventAdd(PlatEvent ev, uint64_t n);
// Reads an eventfd's counter back to zero; nothing happens when it is zero.
void PlatEventDrain(PlatEvent ev);

// ---- Waiting for input or a wake-up ----
// Result bits of PlatWaitInput.
constexpr int PLAT_WAIT_INPUT = 1;   // fd has input, an error or a hang-up
constexpr int PLAT_WAIT_HANGUP = 2;  // fd reports a hang-up or an error
constexpr int PLAT_WAIT_WAKE = 4;    // the wake-up event is signalled
// Sleeps until fd (-1: none) has input, the wake-up event (-1: none) is
// signalled, or timeoutMs (-1: no limit) have passed.  Returns the bits
// above, 0 on time-out, -1 on failure.  A cancellation point.
int PlatWaitInput(PlatHandle fd, PlatEvent wake, int timeoutMs);
// Reads what a serial device holds without waiting (possibly nothing).
// hungUp: the wait reported a hang-up, so an empty read is a dead line.
int PlatSerialReadNow(PlatHandle fd, void *buf, uint32_t len, uint32_t *got,
                      int hungUp);

// ---- Threads and locks: sync.h ----

// ---- Time ----
// Sleeps ms milliseconds; 0 yields the processor.
void PlatSleep(uint32_t ms);
// Milliseconds from a monotonic clock, wrapping at 2^32.
uint32_t PlatTickCount();
// The wall clock (CLOCK_REALTIME) in nanoseconds since 1970-01-01 UTC.
uint64_t PlatRealtimeNs();

// ---- Test seam ----
// Makes a call that cannot be provoked for real fail: after `skip` further
// successful calls of op, the next one fails with error number err.
enum PlatOp {
    PLAT_OP_NONE = 0,
    PLAT_OP_SERIAL_LINE,  // PlatSerialSetLine with the plain settings
    PLAT_OP_SERIAL_FLOW,  // PlatSerialSetLine with rtsCtsFlow 1
    PLAT_OP_SERIAL_TIMEOUTS,
    PLAT_OP_SOCKET_CREATE,
    PLAT_OP_NONBLOCK,
};
void PlatFailCall(PlatOp op, int skip, int err);

#endif
