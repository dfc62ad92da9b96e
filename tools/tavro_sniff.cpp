// tavro-sniff - a terminal view of the bus: one row per identifier with its
// cycle time, its data (the bytes that just changed marked) and its data as
// text, and the bus load in the status line.  Redraws a few times a second.
#include <getopt.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "busload.h"
#include "tavro_api.h"
#include "tool_common.h"

namespace {

constexpr char kProgram[] = "tavro-sniff";
constexpr char kUsage[] =
    "Usage: tavro-sniff [options] DEVICE\n"
    "\n"
    "Shows the traffic of the adapter DEVICE in the terminal, one row per\n"
    "identifier, sorted: its cycle time (ms between its last two frames),\n"
    "its data in hex with the bytes that just changed marked, and its data\n"
    "as text.  Identifiers that fall silent fade and then go.  The status\n"
    "line shows the frames per second and the bus load.\n"
    "\n"
    "Keys: q quit, space pause/resume, c clear, 1-8 stop (or start again)\n"
    "watching that data byte for changes, 0 watch every byte.\n"
    "\n"
    "Options:\n"
    "  -b BITRATE  the bus's bit rate, for the load (500000, 500k, 1M)\n"
    "  -s CODE     sets the adapter's bit rate, its S command 0-8 (10k 20k\n"
    "              50k 100k 125k 250k 500k 800k 1M), and takes it for the\n"
    "              load unless -b is given\n"
    "  -l          listen-only mode\n"
    "  -c WHEN     colours: on, off or auto (default: on a terminal whose\n"
    "              TERM is not dumb); without them a changed byte is\n"
    "              followed by *\n"
    "  -t MSECS    an identifier silent this long goes (default 5000); it\n"
    "              fades after half of it\n"
    "  -r MSECS    redraw interval (50-5000, default 200)\n"
    "  -v, --trace the library's trace on standard error\n"
    "  -h, --help  this text\n"
    "  --version   the version\n"
    "\n"
    "With TERM=dumb the screen is written anew, without cursor movement,\n"
    "once a second.\n"
    "\n" TOOLS_DEVICE_HELP;

constexpr uint64_t kMs = 1000000;  // ns
// The upper limit of the main loop's sleep. The adapter has no descriptor in the poll set, so
// frames wait for the next pass: a tick at most while no key is pressed. A redraw can be late by
// the same amount.
constexpr int kTickMs = 20;        // frames are taken this often

int Usage(const char *problem = nullptr) {
    return tools::UsageError(kProgram, kUsage, problem);
}

// What is kept of one identifier between redraws. A row with seen at 0 has just been made by the
// map's operator[] and holds no frame yet, so the first frame sets neither a cycle nor a change
// mark.
struct Row {
    CanMessage last{};
    uint64_t seen = 0;         // reception time of the last frame, ns
    uint64_t cycle = 0;        // between the last two frames, ns; 0: one frame
    // Reception times rather than flags, so that a mark expires by itself as the clock moves on; 0
    // means the byte has not changed since the row was made.
    uint64_t changed[8] = {};  // when each byte last changed
};

// Rows sort by identifier, standard frames before extended ones of the
// same number.
uint64_t Key(const CanMessage &m) {
    // The shift leaves the lowest bit free for the frame format, so both formats of one number get
    // rows of their own. Standard 123 hex becomes 246 hex and extended 123 hex becomes 247 hex,
    // right after it.
    return uint64_t(m.Id) << 1 | ((m.Flags & FLAG_EXTENDED) ? 1 : 0);
}

// One screen line, cut at the terminal's width; escape sequences take no
// room.
class Line {
public:
    Line(int width, bool colour) : left_(width), colour_(colour) {}
    // Only text counts against the width. Once left_ reaches 0 further text is dropped without an
    // error, so callers may append without measuring first. The count is in bytes, which equals
    // columns for the ASCII built here.
    Line &text(const std::string &s) {
        const size_t n = left_ > 0 ? std::min(s.size(), size_t(left_)) : 0;
        out_.append(s, 0, n);
        left_ -= int(n);
        return *this;
    }
    // Sequences are added even when the width is used up, so the reset at the end of a cut line
    // still gets out and its colour does not run into the next line.
    Line &attr(const char *sequence) {
        if (colour_) out_ += sequence;
        return *this;
    }
    const std::string &str() const { return out_; }

private:
    std::string out_;
    int left_;
    bool colour_;
};

constexpr char kReset[] = "\x1b[0m";
constexpr char kMarked[] = "\x1b[1;31m";
constexpr char kFaded[] = "\x1b[2m";
constexpr char kBold[] = "\x1b[1m";
constexpr char kReverse[] = "\x1b[7m";

// Holds the terminal's changed state for as long as it lives: the constructor switches keys and
// screen over, the destructor puts them back. main gives it a scope of its own for that reason,
// and messages for the user have to be printed after that scope ends.
class Terminal {
public:
    Terminal(bool positioning) : positioning_(positioning) {
        // With input from a pipe or a file there are no settings to change; keys are then read
        // from it as they come.
        if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_) == 0) {
            termios raw = saved_;
            // Without ICANON a key arrives at once instead of after Enter, and without ECHO it
            // does not show up in the middle of the table. ISIG is left alone, which is what keeps
            // Ctrl-C working.
            raw.c_lflag &= ~tcflag_t(ICANON | ECHO);  // Ctrl-C stays a signal
            // With both at 0 a read returns at once with whatever is there, so reading keys cannot
            // hold up the taking of frames.
            raw.c_cc[VMIN] = 0;
            raw.c_cc[VTIME] = 0;
            rawKeys_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
        }
        // The alternate screen, without a cursor.
        if (positioning_) Write("\x1b[?1049h\x1b[?25l\x1b[H\x1b[2J");
    }
    // Undoes the constructor in the order attributes, cursor, screen: leaving the alternate screen
    // brings back what the user saw before. The key settings go back only if they were really
    // changed, since saved_ is otherwise not to be relied on.
    ~Terminal() {
        if (positioning_) Write("\x1b[0m\x1b[?25h\x1b[?1049l");
        if (rawKeys_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
    // A copy would restore the terminal a second time, and possibly too early.
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    // Asked again before each redraw, so a resized window is followed without handling a signal.
    // The order is the terminal itself, then COLUMNS and LINES, then 80 by 24; the two variables
    // are taken independently of each other.
    void size(int *width, int *height) const {
        winsize ws{};
        *width = 80;
        *height = 24;
        if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 &&
            ws.ws_row > 0) {
            *width = ws.ws_col;
            *height = ws.ws_row;
            return;
        }
        if (const char *c = std::getenv("COLUMNS"); c && std::atoi(c) > 0)
            *width = std::atoi(c);
        if (const char *l = std::getenv("LINES"); l && std::atoi(l) > 0)
            *height = std::atoi(l);
    }

    // Writes the whole string or returns false. write may accept only part of a long screen, so
    // the rest is offered again from where it stopped, and a signal in between just repeats the
    // call.
    static bool Write(const std::string &s) {
        const char *p = s.data();
        size_t left = s.size();
        while (left > 0) {
            const ssize_t n = write(STDOUT_FILENO, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            p += n;
            left -= size_t(n);
        }
        return true;
    }

private:
    bool positioning_;
    bool rawKeys_ = false;
    termios saved_{};
};

// The model and its drawing. take and tally bring in frames and time, forgetSilent removes old
// rows, and the const methods turn the state into text without changing it. Times are passed in,
// so one redraw uses one moment for fading, marks and the removal of rows.
struct View {
    std::string device;
    uint32_t bitRate = 0;
    bool colour = false, positioning = true;
    uint64_t dropNs = 5000 * kMs;
    // How long a change stays marked: a second, and two redraws at least.
    uint64_t markNs = 1000 * kMs;
    bool paused = false;
    // Applied when drawing, not in take: changes of an unwatched byte are still recorded, so a
    // byte watched again shows a change that is recent enough.
    uint8_t ignored = 0;  // bit i: byte i is not watched for changes
    // The map's order is the order on the screen, which comes from Key.
    std::map<uint64_t, Row> rows;
    // The status line's figures, over the last whole second.
    tools::BusLoad window;
    uint64_t windowStart = 0;
    double framesPerSecond = 0, loadPercent = 0, bitsPerSecond = 0;

    void take(const CanMessage &m, uint64_t t) {
        // Counted before the test for the pause, so the frame rate and the load stay live while
        // the rows stand still.
        window.add(m);
        if (paused) return;
        Row &row = rows[Key(m)];
        if (row.seen != 0) {
            // Frames of one read of the channel share their time: the
            // cycle stays the last one measured.
            if (t > row.seen) row.cycle = t - row.seen;
            const bool remote = (m.Flags & FLAG_REMOTE) != 0;
            for (unsigned i = 0; i < 8 && !remote; ++i) {
                // A byte counts as new when the last frame was too short for it or was a remote
                // request. Going from 2 to 3 bytes marks the third one; going from 3 to 2 marks
                // nothing, as the lost byte has no place to show a mark.
                const bool had =
                    i < row.last.Size && !(row.last.Flags & FLAG_REMOTE);
                const bool has = i < m.Size;
                if (has && (!had || row.last.Data[i] != m.Data[i]))
                    row.changed[i] = t;
            }
        }
        // Replaced only after the comparison above, which needs the previous frame.
        row.last = m;
        row.seen = t;
    }

    // Called on every pass, but closes a window only after a full second, so the figures do not
    // jump with each redraw. The real span is divided by, not a nominal second: 1,530 frames in
    // 1.02 s give 1,500 frames/s. The first call just starts the window.
    void tally(uint64_t now) {
        if (windowStart == 0) windowStart = now;
        const uint64_t span = now - windowStart;
        if (span < 1000 * kMs) return;
        const double seconds = double(span) / 1e9;
        framesPerSecond = double(window.frames) / seconds;
        bitsPerSecond = double(window.bits) / seconds;
        loadPercent = window.percent(bitRate, seconds);
        window = tools::BusLoad{};
        windowStart = now;
    }

    // While paused nothing is removed, because rows then get no frames and would all look silent
    // in the end.
    void forgetSilent(uint64_t now) {
        if (paused) return;
        // erase returns the next element, so the iterator moves on by one of the two branches and
        // is not used after its row is gone.
        for (auto it = rows.begin(); it != rows.end();)
            it = now - it->second.seen > dropNs ? rows.erase(it) : ++it;
    }

    std::string status() const {
        char buf[160];
        std::string load;
        // A percentage needs the bus's bit rate. Without one the measured bits per second are
        // shown, with the options that would give the load.
        if (bitRate != 0) {
            std::snprintf(buf, sizeof buf, "load %.1f %% of %u bit/s",
                          loadPercent, bitRate);
            load = buf;
        } else {
            std::snprintf(buf, sizeof buf, "%.0f bit/s (load: -b or -s)",
                          bitsPerSecond);
            load = buf;
        }
        std::snprintf(buf, sizeof buf, " %s  %zu ids  %.0f frames/s  %s",
                      device.c_str(), rows.size(), framesPerSecond,
                      load.c_str());
        std::string s = buf;
        if (ignored != 0) {
            s += "  unwatched:";
            for (unsigned i = 0; i < 8; ++i)
                if (ignored & (1u << i)) {
                    s += ' ';
                    s += char('1' + i);
                }
        }
        if (paused) s += "  PAUSED";
        return s + "  (q quit, space pause, c clear, 1-8 watch)";
    }

    // Builds one row from left to right through Line, which does the cutting. The data part keeps
    // its width for short frames, so the text column stays in place.
    std::string row(const Row &r, uint64_t now, int width) const {
        Line line(width, colour);
        const CanMessage &m = r.last;
        // Half of the drop time, so with the default of 5,000 ms a row fades after 2.5 s and goes
        // after 5 s.
        const bool faded = now - r.seen > dropNs / 2;
        if (faded) line.attr(kFaded);
        char buf[32];
        // Both forms are nine characters wide: eight digits after a blank, or three digits padded
        // with five blanks.
        std::snprintf(buf, sizeof buf,
                      (m.Flags & FLAG_EXTENDED) ? " %08X" : " %03X     ", m.Id);
        line.text(buf);
        // A cycle of 0 means it has not been measured, so a dash stands there rather than a time
        // of 0.0.
        if (r.cycle == 0)
            std::snprintf(buf, sizeof buf, "  %8s  ", "-");
        else
            std::snprintf(buf, sizeof buf, "  %8.1f  ", double(r.cycle) / 1e6);
        line.text(buf);
        if (m.Flags & FLAG_REMOTE) {
            std::snprintf(buf, sizeof buf, "remote request [%u]", m.Size);
            line.text(buf);
        } else {
            std::string ascii;
            for (unsigned i = 0; i < 8; ++i) {
                if (i >= m.Size) {
                    line.text("   ");
                    continue;
                }
                // The zero test tells a byte that has not changed from one with a time. A mark
                // then lasts for markNs counted from the change itself, whether or not more frames
                // with the same value follow.
                const bool marked = !(ignored & (1u << i)) &&
                                    r.changed[i] != 0 &&
                                    now - r.changed[i] < markNs;
                std::snprintf(buf, sizeof buf, "%02X", m.Data[i]);
                if (marked && colour) {
                    // The reset after a marked byte ends the fading too, so a faded row has to
                    // switch it on again for the bytes that follow.
                    line.attr(kMarked).text(buf).attr(kReset);
                    if (faded) line.attr(kFaded);
                    line.text(" ");
                } else {
                    line.text(buf).text(marked ? "*" : " ");
                }
                // Control bytes are replaced by a dot; sent as they are, they could move the
                // cursor or start an escape sequence.
                ascii += std::isprint(m.Data[i]) ? char(m.Data[i]) : '.';
            }
            line.text(" ").text(ascii);
        }
        if (faded) line.attr(kReset);
        return line.str();
    }

    // Returns the whole picture as one string for a single Write, so the terminal does not show
    // half-built states for long. The two heading lines come first, then as many rows as the
    // height allows.
    std::string screen(uint64_t now, int width, int height) const {
        std::vector<std::string> lines;
        lines.push_back(Line(width, colour)
                            .attr(kReverse)
                            .text(status())
                            .attr(kReset)
                            .str());
        lines.push_back(Line(width, colour)
                            .attr(kBold)
                            .text(" Id         cycle ms  data                "
                                  "     text")
                            .attr(kReset)
                            .str());
        // Without cursor movement every line ends in a newline, and the
        // cursor's line below the last one takes a line of the height.
        const size_t room = size_t(std::max(height - (positioning ? 0 : 1), 3));
        size_t shown = 0;
        for (const auto &[key, r] : rows) {
            // The last line is given up for the count only if more than one row is left, since a
            // single one fits there itself. With 24 lines and positioning, 22 rows are all shown;
            // with 23 rows, 21 are shown and the line says 2 more.
            if (lines.size() + 1 == room && shown + 1 < rows.size()) {
                char more[48];
                std::snprintf(more, sizeof more, " ... %zu more",
                              rows.size() - shown);
                lines.push_back(Line(width, colour).text(more).str());
                break;
            }
            lines.push_back(row(r, now, width));
            ++shown;
        }
        std::string s;
        if (!positioning) {
            for (const std::string &l : lines) s += l + "\n";
            return s;
        }
        // The cursor goes home and the old picture is written over instead of being cleared first,
        // which would flicker. Each line clears its own tail.
        s = "\x1b[H";
        for (size_t i = 0; i < lines.size(); ++i)
            s += (i > 0 ? "\x1b[K\r\n" : "") + lines[i];
        // Clears the rest of the last line and everything below it, where rows of a longer earlier
        // picture may still stand. No newline follows, as one on the bottom line would scroll the
        // screen.
        return s + "\x1b[K\x1b[J";
    }
};

}  // namespace

int main(int argc, char **argv) {
    View view;
    tools::BitRateOptions rate;
    unsigned long value = 0, redrawMs = 200;
    bool listenOnly = false, verbose = false;
    const char *colour = "auto";
    const option longOptions[] = {{"trace", no_argument, nullptr, 'v'},
                                  TOOLS_LAST_OPTIONS};
    opterr = 0;
    // The colon at the front of the option string makes getopt return ':' for a missing argument
    // and '?' for an unknown option; both end up in the default branch below.
    for (int c; (c = getopt_long(argc, argv, ":b:s:lc:t:r:vh", longOptions,
                                 nullptr)) != -1;) {
        switch (c) {
        case 'b':
        case 's':
            if (const char *problem = rate.take(c, optarg))
                return Usage(problem);
            break;
        case 'l': listenOnly = true; break;
        case 'c':
            if (std::strcmp(optarg, "on") != 0 &&
                std::strcmp(optarg, "off") != 0 &&
                std::strcmp(optarg, "auto") != 0)
                return Usage("-c takes on, off or auto");
            colour = optarg;
            break;
        case 't':
            if (!tools::ParseNumber(optarg, 10, 86400000, &value) || value == 0)
                return Usage("-t takes milliseconds, 1 or more");
            view.dropNs = value * kMs;
            break;
        case 'r':
            if (!tools::ParseNumber(optarg, 10, 5000, &redrawMs) ||
                redrawMs < 50)
                return Usage("-r takes milliseconds, 50 to 5000");
            break;
        case 'v': verbose = true; break;
        case 'h': std::fputs(kUsage, stdout); return 0;
        case tools::kVersionOption: return tools::PrintVersion(kProgram);
        default: return Usage(tools::OptionProblem(c, argv).c_str());
        }
    }
    if (optind != argc - 1)
        return Usage(optind == argc ? "no DEVICE given" : "one DEVICE only");
    const char *device = argv[optind];
    view.bitRate = rate.forLoad();
    view.device = tools::ShortName(device);
    const char *term = std::getenv("TERM");
    const bool dumb =
        term == nullptr || *term == '\0' || std::strcmp(term, "dumb") == 0;
    view.positioning = !dumb;
    // An explicit "on" wins even over a pipe or a dumb terminal, while "auto" needs a real
    // terminal that understands colours.
    view.colour =
        std::strcmp(colour, "on") == 0 ||
        (std::strcmp(colour, "auto") == 0 && !dumb && isatty(STDOUT_FILENO));
    if (dumb) redrawMs = std::max(redrawMs, 1000ul);
    // Must follow the line that may raise redrawMs. With -r 2000 a mark lasts 4 s, so a change is
    // not already over by the time it would first be drawn.
    view.markNs = std::max<uint64_t>(view.markNs, 2 * redrawMs * kMs);

    tools::StopSignals stop;
    if (verbose) tools::EnableTrace();
    const int32_t h = tools::OpenOrStop(
        kProgram, device, listenOnly ? MODE_LISTEN_ONLY : MODE_NORMAL, stop);
    if (h == 0) return 1;
    // From here on the handle has to be closed, so a failure is kept in rc instead of returning:
    // the loop below is then skipped and the code runs on to the close.
    int rc =
        rate.apply(h, kProgram) && tools::SetNoFilters(h, kProgram) ? 0 : 1;
    tools::StatusWatch status(h);

    // What ended the view, told once the terminal is back to its own state.
    int32_t readError = ERR_OK;
    bool lost = false, pollFailed = false;
    {
        Terminal terminal(view.positioning);
        // Standard input at its end would be reported ready on every poll and turn the loop into a
        // busy one. Its slot then gets -1, which poll ignores, and the view runs on without keys.
        bool keys = true;  // until standard input ends
        uint64_t nextDraw = 0;
        while (rc == 0) {
            pollfd fds[2] = {{stop.fd(), POLLIN, 0},
                             {keys ? STDIN_FILENO : -1, POLLIN, 0}};
            const int n = poll(fds, 2, kTickMs);
            // An interrupted poll is not an error: the pass goes on to take frames, and the checks
            // for n > 0 keep it from looking at revents.
            if (n < 0 && errno != EINTR) {
                pollFailed = true;
                rc = 1;
                break;
            }
            if (n > 0 && fds[0].revents != 0) break;
            bool quit = false, redraw = false;
            if (n > 0 && fds[1].revents != 0) {
                char k[16];
                const ssize_t got = read(STDIN_FILENO, k, sizeof k);
                if (got <= 0) keys = false;
                for (ssize_t i = 0; i < got; ++i) {
                    // Any key redraws at once, so its effect is seen without waiting for the
                    // interval.
                    redraw = true;
                    if (k[i] == 'q' || k[i] == 'Q') quit = true;
                    if (k[i] == ' ') view.paused = !view.paused;
                    if (k[i] == 'c' || k[i] == 'C') view.rows.clear();
                    if (k[i] == '0') view.ignored = 0;
                    if (k[i] >= '1' && k[i] <= '8')
                        view.ignored ^= uint8_t(1u << (k[i] - '1'));
                }
            }
            if (quit) break;
            // Looked at before the read, so that a lost link is reported as such and not as a
            // failed read.
            if (status.poll() && status.lost()) {
                lost = true;
                rc = 1;
                break;
            }
            // Runs on every pass, also between redraws, so that frames do not pile up while the
            // screen is left alone.
            readError = tools::TakeFrames(
                h, [&](const CanMessage &m, uint64_t t) { view.take(m, t); });
            if (readError != ERR_OK) {
                rc = 1;
                break;
            }
            const uint64_t now = tools::NowNs(CLOCK_REALTIME);
            view.tally(now);
            // Most passes end here, with their frames taken and counted but nothing drawn.
            if (!redraw && now < nextDraw) continue;
            nextDraw = now + redrawMs * kMs;
            view.forgetSilent(now);
            int width = 0, height = 0;
            terminal.size(&width, &height);
            if (!Terminal::Write(view.screen(now, width, height))) break;
        }
    }
    if (pollFailed) std::perror("tavro-sniff: poll");
    if (lost) tools::ReportLinkLost(kProgram, device);
    if (readError != ERR_OK)
        tools::ReportCallFailed(kProgram, device, status, "read", readError);
    // A failed close changes the exit code only if nothing went wrong before, so the first failure
    // is the one reported.
    const int32_t r = TAVRO_Close(h);
    if (r != ERR_OK && rc == 0) rc = tools::ReportError(kProgram, "close", r);
    return rc;
}
