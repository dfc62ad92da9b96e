// tavro-extcap - a live capture interface for Wireshark and tshark (their
// extcap interface): lists one interface, "tavro", and captures the frames
// of an adapter into the fifo the analyser names, as pcapng with link type
// 227 (SocketCAN).
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "busload.h"
#include "capture.h"
#include "tavro_api.h"
#include "tool_common.h"

namespace {

constexpr char kProgram[] = "tavro-extcap";
// This name is printed in the interface list and comes back from the analyser as the value of
// --extcap-interface, where main compares the two; a changed name therefore has to pass through
// this one constant.
constexpr char kInterface[] = "tavro";
constexpr char kUsage[] =
    "Usage: tavro-extcap --extcap-interfaces\n"
    "       tavro-extcap --extcap-interface tavro --extcap-dlts\n"
    "       tavro-extcap --extcap-interface tavro --extcap-config\n"
    "       tavro-extcap --extcap-interface tavro --capture --fifo FIFO\n"
    "                    --device DEVICE [--bitrate CODE] [--listen-only]\n"
    "                    [--adapter-timestamps]\n"
    "\n"
    "Live capture of a CAN adapter in Wireshark and tshark: they run this\n"
    "program from their extcap folder, list its interface \"tavro\" and\n"
    "capture from it.  The capture (pcapng, link type 227) goes to FIFO\n"
    "until the analyser stops it (SIGTERM, SIGINT, or the fifo closes).\n"
    "\n"
    "Options:\n"
    "  --device DEVICE        the adapter to open\n"
    "  --bitrate CODE         bit rate, the adapter's S command, 0-8 (10k 20k\n"
    "                         50k 100k 125k 250k 500k 800k 1M); default: the\n"
    "                         adapter's setting\n"
    "  --listen-only          listen-only mode\n"
    "  --adapter-timestamps   the adapter's time stamps (Z1), kept in each\n"
    "                         packet's comment\n"
    "  -v, --trace            the library's trace on standard error\n"
    "  -h, --help             this text\n"
    "  --version              the version\n"
    "  --extcap-version       the extcap version line alone\n"
    "\n" TOOLS_DEVICE_HELP;

int Usage(const char *problem = nullptr) {
    return tools::UsageError(kProgram, kUsage, problem);
}
// Lets a message be put together from pieces, as the one for an unknown interface is; the string
// outlives the inner call, so the pointer passed on stays valid throughout.
int Usage(const std::string &problem) { return Usage(problem.c_str()); }

void PrintExtcapVersion() {
    std::printf("extcap {version=%d.%d.%d}{display=tavro_api CAN adapter}\n",
                TAVRO_VERSION_MAJOR, TAVRO_VERSION_MINOR, TAVRO_VERSION_PATCH);
}

void PrintInterfaces() {
    PrintExtcapVersion();
    std::printf(
        "interface {value=%s}{display=CAN bus through a tavro_api adapter}\n",
        kInterface);
}

void PrintDlts() {
    std::printf(
        "dlt {number=%u}{name=CAN_SOCKETCAN}{display=CAN (SocketCAN "
        "frames)}\n",
        tools::kLinkTypeSocketCan);
}

// The text here is a contract with main: each {call=...} must be spelled as in longOptions, and a
// selector's {value=...} arrives as that option's argument. A boolflag is passed without an
// argument when ticked, which is why --listen-only and --adapter-timestamps are declared
// no_argument. The value lines belong to the arg line whose number they repeat.
void PrintConfig() {
    std::printf(
        "arg {number=0}{call=--device}{display=Device}{type=string}"
        "{required=true}{placeholder=/dev/ttyUSB0: or host:port}"
        "{tooltip=A serial device with a colon behind (/dev/ttyUSB0:), or "
        "host:port for a network adapter}\n"
        "arg {number=1}{call=--bitrate}{display=Bit rate}{type=selector}"
        "{tooltip=Sets the adapter's bit rate (S command) before the "
        "capture}\n"
        "value {arg=1}{value=keep}{display=the adapter's setting}"
        "{default=true}\n");
    // Runs over the same codes 0 to 8 that main accepts for --bitrate, and continues the value
    // list of argument 1 begun above, so it has to come before the line for argument 2.
    for (unsigned code = 0; code <= 8; ++code)
        std::printf("value {arg=1}{value=%u}{display=%u bit/s (S%u)}\n", code,
                    tools::BitRateOfCode(code), code);
    std::printf(
        "arg {number=2}{call=--listen-only}{display=Listen only}"
        "{type=boolflag}{default=false}{tooltip=Opens the adapter in "
        "listen-only mode: it acknowledges nothing and sends nothing}\n"
        "arg {number=3}{call=--adapter-timestamps}{display=Adapter time "
        "stamps}{type=boolflag}{default=false}{tooltip=Switches the "
        "adapter's time stamps on; each packet's comment keeps its own}\n");
}

struct Options {
    // More than one of these may be set by a command line; main answers the first that applies, in
    // the order interfaces, dlts, config, capture.
    bool interfaces = false, dlts = false, config = false, capture = false;
    std::string interface, fifo, device;
    // setSpeed is kept apart from speed because code 0 is a valid bit rate, so a speed of 0 cannot
    // stand for "not given".
    bool setSpeed = false, listenOnly = false, adapterTime = false;
    unsigned long speed = 0;
    bool verbose = false, extcapVersion = false;
};

// Opens the fifo for writing once the analyser has opened it for reading
// (it does so at once), watching the stop signals meanwhile; -1 when that
// fails or a signal comes first.
int OpenFifo(const std::string &path, tools::StopSignals &stop) {
    constexpr int kRetryMs = 10;
    for (;;) {
        // With O_NONBLOCK, opening a fifo for writing fails with ENXIO while nobody has it open
        // for reading. A blocking open would sleep in the kernel instead, and the loop could not
        // look at the stop signals.
        const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            // Non-blocking mode was needed for the open alone. With it cleared, a write to a full
            // fifo waits for the reader instead of failing with EAGAIN.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        // Only ENXIO means "no reader yet" and is worth another try; an error such as a missing
        // path is reported and ends the wait at once.
        if (errno != ENXIO) {
            std::fprintf(stderr, "%s: cannot open the fifo %s: %s\n", kProgram,
                         path.c_str(), std::strerror(errno));
            return -1;
        }
        // A stop returns -1 without a message, so the caller has to ask stop.stopped() to tell it
        // from a failure.
        if (stop.wait(kRetryMs)) return -1;
    }
}

// Captures until a stop signal, the fifo's reader going away or a failure.
// The fifo is open before the device, so that the analyser, which waits on
// it, sees the end of a capture that could not start and shows the error.
int Capture(const Options &o) {
    // Built before anything that can wait, since the fifo open, the device open and the capture
    // loop all take their stop request from this one object.
    tools::StopSignals stop;
    if (o.verbose) tools::EnableTrace();
    const int fd = OpenFifo(o.fifo, stop);
    // Being stopped while still waiting for the reader counts as a normal end, with exit status 0;
    // a fifo that could not be opened gives 1.
    if (fd < 0) return stop.stopped() ? 0 : 1;
    const int32_t h =
        tools::OpenOrStop(kProgram, o.device.c_str(),
                          o.listenOnly ? MODE_LISTEN_ONLY : MODE_NORMAL, stop);
    if (h == 0) {
        close(fd);
        return 1;
    }
    int rc = 0;
    // Does nothing once rc is set, so the first failing request is the only one reported and the
    // later ones are never sent to the adapter.
    auto configure = [&](const char *what, uint32_t req, uintptr_t arg) {
        if (rc == 0 && !tools::Request(h, kProgram, what, req, arg)) rc = 1;
    };
    // The argument is the code and not a rate in bit/s: --bitrate 6, listed in the usage text as
    // 500k, sends 6.
    if (o.setSpeed) configure("set bit rate", REQ_SET_SPEED, o.speed);
    if (rc == 0 && !tools::SetNoFilters(h, kProgram)) rc = 1;
    if (o.adapterTime) configure("switch time stamps on", REQ_SET_TIMESTAMP, 1);

    // The capture's header goes out once the device is ready.
    tools::CaptureWriter out;
    std::string error;
    // After a failed setup the writer never receives the descriptor, so it is closed here;
    // otherwise it is handed to out, and the loop and the cleanup reach it through out from then
    // on.
    if (rc != 0)
        close(fd);
    else if (!out.open(fd, tools::CaptureFormat::Pcapng,
                       tools::ShortName(o.device.c_str()), kProgram, &error))
        rc = 1;  // the reader went away before the capture began
    // Frames are taken every few milliseconds; the fifo's error event shows
    // the reader going away even without traffic.
    constexpr int kTickMs = 10;
    tools::StatusWatch status(h);
    // A failed setup skips the loop altogether and falls through to the cleanup below, which
    // closes the device on every path from here.
    while (rc == 0) {
        // The fifo is polled with no events requested because poll reports errors and hang-ups
        // regardless. Asking for POLLOUT would make poll return at once whenever the fifo had
        // room, and the loop would spin instead of ticking.
        pollfd fds[2] = {{stop.fd(), POLLIN, 0}, {out.fd(), 0, 0}};
        const int n = poll(fds, 2, kTickMs);
        // An interrupted poll leaves n at -1, so neither revents test below applies and the pass
        // goes on as if the tick had run out.
        if (n < 0 && errno != EINTR) {
            std::perror("tavro-extcap: poll");
            rc = 1;
            break;
        }
        // Leaves rc at 0, as the analyser ending the capture is the normal way out; the same holds
        // for the reader closing the fifo.
        if (n > 0 && fds[0].revents != 0) break;
        if (n > 0 && fds[1].revents != 0) break;  // the reader closed
        if (status.poll() && status.lost()) {
            rc = tools::ReportLinkLost(kProgram, o.device.c_str());
            break;
        }
        // Each frame taken is added to the writer with its time, and the whole pass is then
        // written out by the single flush below.
        const int32_t r = tools::TakeFrames(
            h, [&](const CanMessage &m, uint64_t t) { out.add(m, t); });
        // There is no break here: the frames added before the error are still flushed, and the
        // loop ends when its condition sees rc.
        if (r != ERR_OK)
            rc = tools::ReportCallFailed(kProgram, o.device.c_str(), status,
                                         "read", r);
        if (!out.flush()) break;  // the reader closed
    }
    out.close();
    // Undoes the switch made during setup, and so must come before the handle is closed. It is
    // skipped after a failure, and its own result does not affect the exit status.
    if (o.adapterTime && rc == 0) TAVRO_Ioctl(h, REQ_SET_TIMESTAMP, 0);
    const int32_t r = TAVRO_Close(h);
    // A close error is reported only when nothing failed earlier, so the first failure keeps its
    // exit status.
    if (r != ERR_OK && rc == 0) rc = tools::ReportError(kProgram, "close", r);
    return rc;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    // The codes start at 256 to stay clear of the characters getopt_long returns: 'v', 'h', ':'
    // and '?'. They run up to 267, and tools::kVersionOption must lie outside them, since a
    // duplicate case label does not compile.
    enum {
        kInterfaces = 256,
        kInterfaceName,
        kDlts,
        kConfig,
        kCapture,
        kFifo,
        kDevice,
        kBitrate,
        kListenOnly,
        kAdapterTime,
        kExtcapVersion,
        kIgnoredArg,
    };
    const option longOptions[] = {
        {"extcap-interfaces", no_argument, nullptr, kInterfaces},
        {"extcap-interface", required_argument, nullptr, kInterfaceName},
        {"extcap-dlts", no_argument, nullptr, kDlts},
        {"extcap-config", no_argument, nullptr, kConfig},
        {"capture", no_argument, nullptr, kCapture},
        {"fifo", required_argument, nullptr, kFifo},
        {"device", required_argument, nullptr, kDevice},
        {"bitrate", required_argument, nullptr, kBitrate},
        {"listen-only", no_argument, nullptr, kListenOnly},
        {"adapter-timestamps", no_argument, nullptr, kAdapterTime},
        // The analyser's version, passed with the other requests.
        {"extcap-version", optional_argument, nullptr, kExtcapVersion},
        // What the analysers pass besides; this interface has no use for it.
        {"extcap-capture-filter", required_argument, nullptr, kIgnoredArg},
        {"extcap-control-in", required_argument, nullptr, kIgnoredArg},
        {"extcap-control-out", required_argument, nullptr, kIgnoredArg},
        {"trace", no_argument, nullptr, 'v'},
        TOOLS_LAST_OPTIONS,
    };
    // With opterr at 0 and the leading ':' in the option string, getopt_long prints nothing
    // itself; it returns ':' for a missing argument and '?' for an unknown option, and the default
    // case words the message.
    opterr = 0;
    for (int c;
         (c = getopt_long(argc, argv, ":vh", longOptions, nullptr)) != -1;) {
        switch (c) {
        case kInterfaces: o.interfaces = true; break;
        case kInterfaceName: o.interface = optarg; break;
        case kDlts: o.dlts = true; break;
        case kConfig: o.config = true; break;
        case kCapture: o.capture = true; break;
        case kFifo: o.fifo = optarg; break;
        case kDevice: o.device = optarg; break;
        case kBitrate:
            // "keep" is the default entry of the selector in PrintConfig; it leaves setSpeed
            // alone, so no bit rate request is made for it.
            if (std::strcmp(optarg, "keep") == 0) break;
            if (!tools::ParseNumber(optarg, 10, 8, &o.speed))
                return Usage("--bitrate takes a bit rate code 0-8");
            o.setSpeed = true;
            break;
        case kListenOnly: o.listenOnly = true; break;
        case kAdapterTime: o.adapterTime = true; break;
        case kExtcapVersion: o.extcapVersion = true; break;
        case kIgnoredArg: break;
        case 'v': o.verbose = true; break;
        case 'h': std::fputs(kUsage, stdout); return 0;
        case tools::kVersionOption: return tools::PrintVersion(kProgram);
        default: return Usage(tools::OptionProblem(c, argv).c_str());
        }
    }
    if (optind != argc) return Usage("no arguments are taken besides options");
    // Answered before the interface name is checked, because the analyser asks for the list before
    // it knows any name.
    if (o.interfaces) {
        PrintInterfaces();
        return 0;
    }
    // Asked alone, the version is the interface list's first line.
    if (o.extcapVersion && !o.dlts && !o.config && !o.capture) {
        PrintExtcapVersion();
        return 0;
    }
    if (!o.dlts && !o.config && !o.capture)
        return Usage(
            "--extcap-interfaces, --extcap-dlts, --extcap-config or "
            "--capture is needed");
    // Applies to the three requests about one interface; a missing --extcap-interface leaves the
    // name empty and is refused here too.
    if (o.interface != kInterface)
        return Usage("unknown interface \"" + o.interface + "\" (the one is " +
                     kInterface + ")");
    if (o.dlts) {
        PrintDlts();
        return 0;
    }
    if (o.config) {
        PrintConfig();
        return 0;
    }
    if (o.fifo.empty()) return Usage("--capture needs --fifo FIFO");
    // An unset device is a matter of the analyser's settings, so the message names the Device
    // option there and does not go through Usage.
    if (o.device.empty()) {
        std::fprintf(stderr,
                     "%s: no device given: set the interface's Device option "
                     "(--device), e.g. /dev/ttyUSB0: or host:port\n",
                     kProgram);
        return 1;
    }
    return Capture(o);
}
