// What every command-line tool does the same way: stop signals, the
// library's trace, opening a device so that Ctrl-C still ends the tool, the
// error report and the device's short name.  Public header only.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "tavro_api.h"
#include "tool_usage.h"

// The device-name paragraph of every tool's usage text.
#define TOOLS_DEVICE_HELP                                               \
    "DEVICE: a serial device with a colon behind (/dev/ttyUSB0:), or\n" \
    "host:port for a network adapter.\n"

namespace tools {

// SIGINT, SIGTERM and SIGHUP, blocked and taken from a descriptor.  Made in
// main() before any thread starts, so that every thread (the library's too)
// inherits the mask and no signal interrupts anything.  SIGPIPE is ignored:
// a reader that goes away shows as a failed write.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

    int fd() const { return fd_; }  // readable once a signal is pending
    // Waits up to timeoutMs (-1: for ever); true once a signal has come.
    bool wait(int timeoutMs);
    bool stopped() const { return stopped_; }

private:
    int fd_ = -1;
    bool stopped_ = false;
};

// -v: the library's trace, failing system calls included, on standard error.
void EnableTrace();

// The status word in words: "00000025 (receive queue full, error warning,
// error passive)"; "00000000 (no errors)".  Bits 0-7 are the adapter's
// status byte as the LAWICEL protocol defines it.
std::string StatusText(uint32_t status);
// Only the words, or "" for no bits.
std::string StatusWords(uint32_t status);
// The bits of the adapter's status byte that tell of errors on the bus
// (error warning, data overrun, error passive, arbitration lost, bus error).
constexpr uint32_t kBusErrorBits = 0xEC;

// Asks for the status word at most every kStatusPollMs while a tool stays
// on a device: that is how a lost link (STATUS_LINK_LOST) is noticed while
// nothing else is happening.  The adapter reports the bits seen since the
// last query, so all() collects them for the summary.
constexpr int kStatusPollMs = 250;
class StatusWatch {
public:
    explicit StatusWatch(int32_t handle) : handle_(handle) {}
    // Queries when due (or at once with force); true when it did, with the
    // answer in last().
    bool poll(bool force = false);
    // Milliseconds until the next query is due (0: now).
    int dueInMs() const;
    uint32_t last() const { return last_; }
    uint32_t all() const { return all_; }
    bool known() const { return known_; }
    bool lost() const { return (all_ & STATUS_LINK_LOST) != 0; }

private:
    int32_t handle_;
    int64_t nextMs_ = 0;
    uint32_t last_ = 0, all_ = 0;
    bool known_ = false;
};

// "<program>: lost the link to <device> ..." on standard error; returns 1.
int ReportLinkLost(const char *program, const char *device);

// A failed call on a device: the lost link when the status word shows one
// (asked at once), else "<program>: <what>: <message> (<code>)"; returns 1.
int ReportCallFailed(const char *program, const char *device,
                     StatusWatch &status, const char *what, int32_t r);

// Nanoseconds of a clock (CLOCK_MONOTONIC, CLOCK_REALTIME: since the epoch).
uint64_t NowNs(clockid_t clock);

// Monotonic milliseconds.
int64_t NowMs();

// A reception time from TAVRO_ReadTimed, or the wall clock now (in ns since
// the epoch) for a frame whose time the library could not keep (0).
uint64_t ReceptionTime(uint64_t ns);

// "<program>: <what>: <message> (<code>)" on standard error; returns 1.
int ReportError(const char *program, const char *what, int32_t code);

// Opens the device on a thread of its own while waiting for the stop
// signals.  Returns the handle, or 0 once the failure or the interruption
// has been reported.  The library's verbose log of the open is taken from
// standard error while it runs, so that a failure can say in words why
// (no such file, permission denied, in use, connection refused, unknown
// host, no answer); with -v (EnableTrace) the log is shown as well, with
// the Linux call behind each of its labels.  A stop signal
// during the open waits a moment for the open to end and then closes the
// device; an open that still does not end (or a second signal) leaves the
// process at once, and the system closes what the open had opened.
int32_t OpenOrStop(const char *program, const char *device, int32_t mode,
                   StopSignals &stop);

// Sets the adapter's filter list (an empty one, which passes everything,
// when list is null): a list left in the adapter by an earlier session
// would narrow what this one receives.
int32_t SetFilterList(int32_t handle, const FilterList *list);
// The empty list, for a tool that takes every frame; false once the
// failure is reported.
bool SetNoFilters(int32_t handle, const char *program);

// One control request; a failure is reported as "<program>: <what>: ..."
// (ReportError).  True when it succeeded.
bool Request(int32_t handle, const char *program, const char *what,
             uint32_t request, uintptr_t arg);

// The device as the interface column shows it: the file name of a serial
// device without its colon ("ttyUSB0"), a network adapter's host:port as is.
std::string ShortName(const char *device);

// An unsigned number in base 10 or 16, at most max: digits only.
bool ParseNumber(const char *text, int base, unsigned long max,
                 unsigned long *out);

}  // namespace tools
