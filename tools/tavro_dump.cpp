// tavro-dump - prints the frames an adapter receives.
//
//   tavro-dump [-b VALUE] [-n COUNT] [-t] DEVICE
//
// -b sets the bit rate (the adapter's S command, e.g. 6), -n stops after
// COUNT frames, -t prints the adapter's timestamp of frames that carry one.
// Runs until SIGINT or SIGTERM otherwise.  Frames are printed one per line:
// "  can0  123   [2]  11 22".
#include <getopt.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "frame_text.h"
#include "report_error.h"
#include "tavro_api.h"

namespace {

int Usage() {
    std::fputs("usage: tavro-dump [-b VALUE] [-n COUNT] [-t] DEVICE\n", stderr);
    return 2;
}

int Fail(const char *what, int32_t code) { return tools::ReportError("tavro-dump", what, code); }

bool Number(const char *text, unsigned long *out) {
    if (!std::isdigit(static_cast<unsigned char>(*text))) return false;
    char *end = nullptr;
    errno = 0;
    *out = std::strtoul(text, &end, 10);
    return errno == 0 && *end == '\0' && *out <= UINT32_MAX;
}

}  // namespace

int main(int argc, char **argv) {
    unsigned long speed = 0, limit = 0;
    bool setSpeed = false, timestamps = false;
    for (int c; (c = getopt(argc, argv, "b:n:t")) != -1;) {
        switch (c) {
        case 'b':
            if (!Number(optarg, &speed)) return Usage();
            setSpeed = true;
            break;
        case 'n':
            if (!Number(optarg, &limit) || limit == 0) return Usage();
            break;
        case 't': timestamps = true; break;
        default: return Usage();
        }
    }
    if (optind != argc - 1) return Usage();
    const char *device = argv[optind];

    // Blocked before the library starts its receive thread, so that the
    // signals are only ever taken from the signalfd.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    const int sigFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    const int ev = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (sigFd < 0 || ev < 0) {
        std::perror("tavro-dump");
        return 1;
    }

    const int32_t h = TAVRO_Open(device, MODE_NORMAL);
    if (h < 0) return Fail(device, h);
    int rc = 0;
    int32_t r = setSpeed ? TAVRO_Ioctl(h, REQ_SET_SPEED, speed) : ERR_OK;
    if (r != ERR_OK) rc = Fail("set speed", r);
    if (rc == 0) TAVRO_SetRcvEvent(h, ev);

    unsigned long printed = 0;
    while (rc == 0 && (limit == 0 || printed < limit)) {
        pollfd fds[2] = {{ev, POLLIN, 0}, {sigFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            std::perror("tavro-dump: poll");
            rc = 1;
            break;
        }
        if (fds[1].revents != 0) break;
        uint64_t events = 0;
        if (read(ev, &events, sizeof events) < 0 && errno != EAGAIN) {
            std::perror("tavro-dump: eventfd");
            rc = 1;
            break;
        }
        // The event may run ahead of or behind the ring: take what is there.
        CanMessage rx[64];
        uint32_t n = 0;
        do {
            r = TAVRO_Read(h, rx, 64, &n);
            if (r != ERR_OK) {
                rc = Fail("read", r);
                break;
            }
            for (uint32_t i = 0; i < n && (limit == 0 || printed < limit); ++i, ++printed)
                tools::PrintFrame("can0", rx[i], timestamps);
        } while (n == 64 && (limit == 0 || printed < limit));
        std::fflush(stdout);
    }

    TAVRO_SetRcvEvent(h, 0);
    r = TAVRO_Close(h);
    if (r != ERR_OK && rc == 0) rc = Fail("close", r);
    close(ev);
    close(sigFd);
    return rc;
}
