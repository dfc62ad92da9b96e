// What every command-line tool does the same way: stop signals, the
// library's trace, opening a device so that Ctrl-C still ends the tool, the
// error report and the device's short name.  Public header only.
#pragma once

#include <cstdint>
#include <string>

#include "tavro_api.h"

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

// A usage error: "<program>: <problem>" (when there is one) and the usage
// text on standard error; returns 2, the exit status of a usage error.
int UsageError(const char *program, const char *usage, const char *problem);

// "<program>: <what>: <message> (<code>)" on standard error; returns 1.
int ReportError(const char *program, const char *what, int32_t code);

// Opens the device on a thread of its own while waiting for the stop
// signals.  Returns the handle, or 0 once the failure (with a hint at the
// device-name forms) or the interruption has been reported.  A stop signal
// during the open waits a moment for the open to end and then closes the
// device; an open that still does not end (or a second signal) leaves the
// process at once, and the system closes what the open had opened.
int32_t OpenOrStop(const char *program, const char *device, int32_t mode,
                   StopSignals &stop);

// The device as the interface column shows it: the file name of a serial
// device without its colon ("ttyUSB0"), a network adapter's host:port as is.
std::string ShortName(const char *device);

// An unsigned number in base 10 or 16, at most max: digits only.
bool ParseNumber(const char *text, int base, unsigned long max,
                 unsigned long *out);

}  // namespace tools
