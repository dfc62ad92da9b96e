// sysfuncs_lawicel.cpp - the LAWICEL driver: the protocol (every line sent
// and received, and the codec for them), the channel to the adapter
// (opening and closing the serial line or TCP connection, moving bytes,
// transmit coalescing), the command exchange and configuration commands,
// the receive ring, delivery and the receive thread, and the driver table.
#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tavro_internal.h"

// ---------------------------------------------------------------------------
// The protocol
// ---------------------------------------------------------------------------
//
// The adapter speaks in lines of ASCII, each ended by a carriage return
// (CR, written \r below).  h is a hexadecimal digit: upper case in what the
// library sends, either case in what it reads.  Field lengths are in
// characters; the names are the constants below.
//
// Lines the library sends.  The adapter answers a command with CR when it
// takes it and with BEL when it refuses it (the exchange reads any first
// byte but CR as a refusal); a frame with "z" or "Z" when it takes it and
// with BEL when it refuses it; N, V and F with their replies.
//
//   C\r          close the CAN channel (first at the open, at the start of
//                every exchange, at the close)         C\r
//   O\r          open it (any mode but the two below)  O\r
//   L\r          open it listening only (MODE_LISTEN_ONLY)
//                                                      L\r
//   Y\r          open it in MODE_Y                     Y\r
//   Sn\r         speed: the request's value in decimal, 1 to 10 digits
//                                                      S4\r
//   shhhh\r      bit timing: Btr0 and Btr1, 2 digits each
//                                                      s031C\r
//   Mhhhhhhhh\r  acceptance code, 8 digits             M12345678\r
//   mhhhhhhhh\r  acceptance mask, 8 digits             m00ABCDEF\r
//   Zn\r         timestamps: n is 1 (on) or 0 (off)    Z1\r
//   Dn\r         option D: n is 1 (value 2) or 0       D1\r
//   f0,0\r       clears the filter list                f0,0\r
//   fhhhhhhhh,hhhhhhhh,c\r
//                one filter: the Id and the mask, 8 digits each, c "e"
//                (extended) or "s" (standard)          f00000123,000007FF,s\r
//   N\r          asks the serial number (reply N below)
//                                                      N\r
//   V\r          asks the versions (reply V below)     V\r
//   F\r          asks the status byte (reply F below)  F\r
//   tiiil<dd>\r  standard data frame: the Id in STD_ID_DIGITS, the length
//                in LENGTH_DIGITS (0 to MAX_DATA_BYTES), each data byte in
//                two digits                            t1232AABB\r
//   Tiiiiiiiil<dd>\r
//                extended data frame: the Id in EXT_ID_DIGITS
//                                                      T01ABCDEF1CD\r
//   riiil\r      standard remote frame: no data        r7FF0\r
//   Riiiiiiiil\r extended remote frame                 R123456780\r
//
// Lines and bytes the library receives:
//
//   \r           a command was taken                   \r
//   BEL (0x07)   a command or a frame was refused      \a
//   z\r, Z\r     a frame was taken (both count alike)  z\r
//   Nd...\r      the reply to "N": the serial number in decimal; the whole
//                read at most SERIAL_REPLY_MAX bytes, its CR included
//                                                      N12345678\r
//   Vhhhh...\r   the reply to "V": the hardware version in VERSION_DIGITS,
//                then the software version; at least VERSION_REPLY_MIN bytes
//                                                      V1013\r
//   Fhh\r        the reply to "F": the status byte in STATUS_DIGITS
//                                                      F20\r
//   tiiil<dd>\r, Tiiiiiiiil<dd>\r, riiil\r, Riiiiiiiil\r
//                frames, as sent               t1232AABB\r  R123456780\r
//   tiiil<dd>ssss\r, ... Riiiiiiiilssss\r
//                frames with the adapter's timestamp (TIMESTAMP_DIGITS)
//                behind them, while timestamps are on
//                                              t1232AABB1F40\r  r7FF8ABCD\r
//
// Below: the named lengths, the encoder (FormatFrame), the hexadecimal
// helpers, the acknowledgement skippers, the line splitter and the decoders
// of frame lines and of the N, V and F replies.  Everything here is pure:
// no channel, no lock.

namespace {

// A frame line's fields.
constexpr uint32_t STD_ID_DIGITS = 3;
constexpr uint32_t EXT_ID_DIGITS = 8;
constexpr uint32_t STD_ID_MAX = (1u << (4 * STD_ID_DIGITS - 1)) - 1;  // 0x7FF
constexpr uint32_t EXT_ID_MAX = 0x1FFFFFFFu;  // 29 bits in EXT_ID_DIGITS
constexpr uint32_t LENGTH_DIGITS = 1;
constexpr uint32_t MAX_DATA_BYTES = 8;
constexpr uint32_t DIGITS_PER_BYTE = 2;
constexpr uint32_t TIMESTAMP_DIGITS = 4;
static_assert(1 + EXT_ID_DIGITS + LENGTH_DIGITS +
                      DIGITS_PER_BYTE * MAX_DATA_BYTES + 1 <=
                  FRAME_LINE_SIZE,
              "the longest frame line fits FormatFrame's line");

// The replies' fields and lengths.
constexpr uint32_t STATUS_DIGITS = 2;
constexpr uint32_t SERIAL_REPLY_MAX = 13;
constexpr uint32_t VERSION_DIGITS = 2;
constexpr uint32_t VERSION_REPLY_MIN = 1 + 2 * VERSION_DIGITS;

constexpr char HEX_DIGITS[] = "0123456789ABCDEF";

}  // namespace

// ---- Encoder ----

int32_t FormatFrame(char *line, CanMessage msg) {
    // A message that the line layout cannot carry is refused rather than
    // read past Data or written past the line.
    bool extended = (msg.Flags & FLAG_EXTENDED) != 0;
    bool remote = (msg.Flags & FLAG_REMOTE) != 0;
    uint32_t idDigits = extended ? EXT_ID_DIGITS : STD_ID_DIGITS;
    if (msg.Size > MAX_DATA_BYTES ||
        msg.Id > (extended ? EXT_ID_MAX : STD_ID_MAX))
        return 0;

    // Type letter, the Id zero-filled to its digits, the length digit.
    char *p = line;
    *p++ = extended ? (remote ? 'R' : 'T') : (remote ? 'r' : 't');
    for (uint32_t digit = idDigits; digit-- > 0;)
        *p++ = HEX_DIGITS[(msg.Id >> (4 * digit)) & 0x0F];
    *p++ = HEX_DIGITS[msg.Size];
    if (!remote) {
        for (uint32_t i = 0; i < msg.Size; ++i) {
            *p++ = HEX_DIGITS[msg.Data[i] >> 4];
            *p++ = HEX_DIGITS[msg.Data[i] & 0x0F];
        }
    }
    *p++ = '\r';
    return static_cast<int32_t>(p - line);
}

// ---- Hexadecimal helpers ----

namespace {

// The value of each byte as a hexadecimal digit, -1 for a non-digit: one
// look-up in place of three range tests on the receive path.
constexpr std::array<int8_t, 256> HEX_VALUES = [] {
    std::array<int8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        t[static_cast<size_t>(c)] =
            c >= '0' && c <= '9'   ? static_cast<int8_t>(c - '0')
            : c >= 'a' && c <= 'f' ? static_cast<int8_t>(c - 'a' + 10)
            : c >= 'A' && c <= 'F' ? static_cast<int8_t>(c - 'A' + 10)
                                   : int8_t{-1};
    }
    return t;
}();

int HexValue(char c) { return HEX_VALUES[static_cast<uint8_t>(c)]; }

// The hexadecimal value of a field of up to 8 characters.  Like strtoul in
// base 16 it stops at the first character that is no digit; unlike it, it
// takes no blanks, sign or "0x", so a field never yields more than its
// digits can hold (a three-digit Id stays below 0x1000).
uint32_t HexField(const char *text, uint32_t len) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < len; ++i) {
        int digit = HexValue(text[i]);
        if (digit < 0) break;
        value = value << 4 | static_cast<uint32_t>(digit);
    }
    return value;
}

// Whether all len characters are hexadecimal digits.
bool AllHex(const char *text, uint32_t len) {
    for (uint32_t i = 0; i < len; ++i)
        if (HexValue(text[i]) < 0) return false;
    return true;
}

}  // namespace

// Fills count bytes from 2 * count characters, a pair each: a pair whose first
// character is no digit gives 0, one whose second is none gives the first's
// value alone.  The decoder calls it only on digits it has checked.
void HexToBytes(uint8_t *out, uint32_t count, const char *text) {
    for (uint32_t i = 0; i < count; ++i) {
        int hi = HexValue(text[2 * i]);
        int lo = hi < 0 ? -1 : HexValue(text[2 * i + 1]);
        out[i] = static_cast<uint8_t>(hi < 0 ? 0 : lo < 0 ? hi : hi * 16 + lo);
    }
}

// ---- Acknowledgement skippers ----

namespace {

// What the line splitter skips between lines: CR, BEL, "z" and "Z".
bool IsAcknowledgement(uint8_t c) {
    return c == '\r' || c == 0x07 || c == 'z' || c == 'Z';
}

// Where the reply starts behind acknowledgements ("z\r", "Z\r") of frames
// sent before the exchange; got when the bytes hold nothing else.  *open says
// that the bytes end in the first half of an acknowledgement, and on entry
// that the previous ones did.
uint32_t SkipAcknowledgements(const char *bytes, uint32_t got, bool *open) {
    uint32_t i = 0;
    if (*open && got != 0 && bytes[0] == '\r') i = 1;
    *open = false;
    while (i < got && (bytes[i] == 'z' || bytes[i] == 'Z')) {
        if (i + 1 == got) {
            *open = true;
            return got;
        }
        if (bytes[i + 1] != '\r') break;
        i += 2;
    }
    return i;
}

}  // namespace

// ---- Line splitter ----

void LineFeed(LineSplitter *s, const void *data, size_t len) {
    s->in = static_cast<const uint8_t *>(data);
    s->inLen = len;
}

bool LineNext(LineSplitter *s, const char **line, uint32_t *len) {
    auto consume = [s](size_t n) {
        s->in += n;
        s->inLen -= n;
    };
    while (s->inLen != 0) {
        if (s->skipping) {
            // The rest of an over-long line: drop it up to its carriage return.
            const void *cr = std::memchr(s->in, '\r', s->inLen);
            if (cr == nullptr) {
                consume(s->inLen);
                return false;
            }
            consume(
                static_cast<size_t>(static_cast<const uint8_t *>(cr) - s->in) +
                1);
            s->skipping = 0;
            continue;
        }
        if (s->carried == 0) {
            while (s->inLen != 0 && IsAcknowledgement(*s->in)) {
                uint8_t c = *s->in;
                if (c == 'z' || c == 'Z') ++s->acks;
                if (c == 0x07) ++s->bels;
                consume(1);
            }
            if (s->inLen == 0) return false;
        }
        // The line's end must come within MAX_LINE_BYTES of its start.
        // memchr, not strchr: a NUL in the stream must not hide the line end.
        size_t room = MAX_LINE_BYTES - s->carried;
        size_t look = s->inLen < room ? s->inLen : room;
        const auto *cr =
            static_cast<const uint8_t *>(std::memchr(s->in, '\r', look));
        if (cr == nullptr) {
            if (s->inLen >= room) {
                // No line is this long: drop it and resume behind its end.
                s->carried = 0;
                s->skipping = 1;
                consume(room);
                continue;
            }
            std::memcpy(s->carry + s->carried, s->in, s->inLen);
            s->carried += static_cast<uint32_t>(s->inLen);
            consume(s->inLen);
            return false;
        }
        auto n = static_cast<uint32_t>(cr - s->in);
        const char *text = reinterpret_cast<const char *>(s->in);
        uint32_t total = n;
        if (s->carried != 0) {
            std::memcpy(s->carry + s->carried, s->in, n);
            text = s->carry;
            total += s->carried;
            s->carried = 0;
        }
        consume(n + 1);
        // A NUL has no place in a line; such a line is dropped.
        if (std::memchr(text, '\0', total) != nullptr) continue;
        *line = text;
        *len = total;
        return true;
    }
    return false;
}

// ---- Decoders ----

// Frame lines from the adapter (carriage return already removed):
//
//   tiiil<dd>*l[ssss]          standard data frame    t1232AABB   t1230
//   Tiiiiiiiil<dd>*l[ssss]     extended data frame    T01ABCDEF1CD
//   riiil[ssss]                standard remote frame  r7FF0       r7FF8ABCD
//   Riiiiiiiil[ssss]           extended remote frame  R123456780
//
// i: the Id in STD_ID_DIGITS or EXT_ID_DIGITS hexadecimal digits; l: the
// length, 0 to 8; dd: each data byte as two hexadecimal digits (a remote
// frame has none); ssss: the adapter's timestamp in TIMESTAMP_DIGITS digits,
// sent when timestamps are on.  Digits may be of either case.  A line too
// short for its fields, with a length that is no digit 0 to 8, or with a
// character that is no hexadecimal digit in its Id, data or timestamp, is
// dropped, never read as a frame with zeros in place of the bad field: a corrupt
// line must not become a wrong frame.  Anything behind the data that is not
// exactly a timestamp's length is ignored.
bool DecodeFrameLine(const char *line, uint32_t len, CanMessage *msg) {
    char c = line[0];
    bool extended = c == 'T' || c == 'R';
    bool remote = c == 'r' || c == 'R';
    if (!extended && c != 't' && c != 'r') return false;
    uint32_t idDigits = extended ? EXT_ID_DIGITS : STD_ID_DIGITS;
    uint32_t dataCol = 1 + idDigits + LENGTH_DIGITS;  // behind type, Id, length
    if (len < dataCol) return false;

    // The length must be a digit 0 to 8: a data frame's record holds 8
    // bytes, and no record leaves here with a length a frame cannot have.
    auto size = static_cast<uint8_t>(line[1 + idDigits] - '0');
    if (size > MAX_DATA_BYTES) return false;
    uint32_t dataLen = remote ? 0 : DIGITS_PER_BYTE * size;
    if (len < dataCol + dataLen) return false;
    bool stamped = len == dataCol + dataLen + TIMESTAMP_DIGITS;
    if (!AllHex(line + 1, idDigits) || !AllHex(line + dataCol, dataLen) ||
        (stamped && !AllHex(line + dataCol + dataLen, TIMESTAMP_DIGITS)))
        return false;

    *msg = CanMessage{};
    msg->Size = size;
    msg->Flags =
        static_cast<uint8_t>((extended ? FLAG_EXTENDED : FLAG_STANDARD) |
                             (remote ? FLAG_REMOTE : 0));
    if (!remote) HexToBytes(msg->Data, size, line + dataCol);
    msg->Id = HexField(line + 1, idDigits);
    if (stamped) {
        msg->Timestamp = static_cast<uint16_t>(
            HexField(line + dataCol + dataLen, TIMESTAMP_DIGITS));
        msg->Flags |= FLAG_TIMESTAMP;
    }
    return true;
}

// The reply to "F": the letter and the status byte in two digits.
bool DecodeStatusLine(const char *line, uint32_t len, uint32_t *bits) {
    if (line[0] != 'F' || len != 1 + STATUS_DIGITS) return false;
    *bits = HexField(line + 1, STATUS_DIGITS);
    return true;
}

// The reply to "N" as the read brought it (its CR, and whatever came behind
// it in the same read, included): "N" first and SERIAL_REPLY_MAX bytes at
// most.  The serial number is the decimal digits right behind the "N" (0
// when there are none), taken modulo 2^32.
bool DecodeSerialReply(const char *reply, uint32_t len, uint32_t *serial) {
    if (len == 0 || reply[0] != 'N' || len > SERIAL_REPLY_MAX) return false;
    uint64_t value = 0;
    for (uint32_t i = 1; i < len && reply[i] >= '0' && reply[i] <= '9'; ++i)
        value = value * 10 + static_cast<uint64_t>(reply[i] - '0');
    *serial = static_cast<uint32_t>(value);
    return true;
}

// The reply to "V", as read: "V" first and VERSION_REPLY_MIN bytes at least.
// The hardware version is strtoul's base-16 value of the VERSION_DIGITS
// characters behind the "V", the software version that of the rest up to
// the first NUL (so blanks, a sign or "0x" in front are taken as strtoul
// takes them), each cut to a byte.
bool DecodeVersionReply(const char *reply, uint32_t len, uint8_t *hw,
                        uint8_t *sw) {
    if (len < VERSION_REPLY_MIN || reply[0] != 'V') return false;
    std::string text(reply, len);
    std::string hwText = text.substr(1, VERSION_DIGITS);
    *hw = static_cast<uint8_t>(std::strtoul(hwText.c_str(), nullptr, 16));
    *sw = static_cast<uint8_t>(
        std::strtoul(text.c_str() + 1 + VERSION_DIGITS, nullptr, 16));
    return true;
}

// ---------------------------------------------------------------------------
// Channel open and close
// ---------------------------------------------------------------------------

namespace {

// A connect that gets no answer gives up after this long.
constexpr int CONNECT_LIMIT_MS = 3000;
// The close of a TCP connection waits for the adapter to take what was sent
// and ends once everything sent is acknowledged and the adapter has been
// quiet for CLOSE_QUIET_MS.  It gives up after CLOSE_LIMIT_MS in which the
// adapter took nothing and said nothing, and after CLOSE_CEILING_MS in all
// (an adapter that never stops talking).
constexpr int CLOSE_LIMIT_MS = 1000;
constexpr int CLOSE_QUIET_MS = 200;
constexpr int CLOSE_CEILING_MS = 30000;

int ChannelFailed(DeviceContext *dev, const char *label) {
    LOG(LOG_VERBOSE, "%s (%d)", label, PlatLastError());
    if (dev->socketHandle != -1) {
        PlatSocketClose(dev->socketHandle);
        dev->socketHandle = -1;
    }
    if (dev->portHandle != -1) {
        PlatSerialClose(dev->portHandle);
        dev->portHandle = -1;
    }
    return 0;
}

int OpenNetwork(DeviceContext *dev) {
    dev->socketHandle = PlatSocketCreate();
    if (dev->socketHandle == -1) return ChannelFailed(dev, "socket");
    uint32_t addr = 0;
    if (!PlatResolveIPv4(dev->hostName, &addr))
        return ChannelFailed(dev, "gethostbyname");
    if (dev->connectTimedOut) {
        // The adapter did not answer a moment ago; the open sequence's
        // further steps do not wait for it all over again.
        LOG(LOG_VERBOSE, "connect skipped: the last one timed out");
        PlatSocketClose(dev->socketHandle);
        dev->socketHandle = -1;
        return 0;
    }
    if (!PlatConnect(dev->socketHandle, addr, dev->tcpPort, CONNECT_LIMIT_MS)) {
        if (PlatLastError() == PLAT_ERR_TIMEOUT) dev->connectTimedOut = 1;
        return ChannelFailed(dev, "connect");
    }
    if (!PlatSetNonBlocking(dev->socketHandle))
        return ChannelFailed(dev, "ioctlsocket");
    return 1;
}

// The device's path: "\$device\NAME" (the form of a name given without a
// colon) is /dev/NAME; otherwise the name, one colon at its end dropped.
void SerialPath(const char *name, char *path) {
    if (std::strncmp(name, DEVICE_PREFIX, DEVICE_PREFIX_LEN) == 0) {
        std::snprintf(path, DEVICE_NAME_SIZE, "/dev/%s",
                      name + DEVICE_PREFIX_LEN);
        return;
    }
    size_t len = std::strlen(name);
    std::memcpy(path, name, len + 1);
    if (len != 0 && path[len - 1] == ':') path[len - 1] = '\0';
}

int OpenSerial(DeviceContext *dev, int rtsCtsFlow) {
    char path[DEVICE_NAME_SIZE];
    SerialPath(dev->deviceName, path);
    dev->portHandle = PlatSerialOpen(path);
    if (dev->portHandle == -1) {
        // The open tries the channel at each of its steps: said once.
        if (PlatLastError() == PLAT_ERR_BUSY && dev->busyReported++ == 0)
            LOG(LOG_MINIMAL, "%s is in use by another handle or process",
                dev->deviceName);
        return ChannelFailed(dev, "CreateFile");
    }
    if (!PlatSerialSetTimeouts(dev->portHandle))
        return ChannelFailed(dev, "SetCommTimeouts");
    // Plain settings first; flow control, when asked, in a second step that
    // must succeed too.
    if (!PlatSerialSetLine(dev->portHandle, 0))
        return ChannelFailed(dev, "SetCommState");
    if (rtsCtsFlow == 1 && !PlatSerialSetLine(dev->portHandle, 1))
        return ChannelFailed(dev, "SetCommState");
    PlatSerialPurge(dev->portHandle);
    return 1;
}

}  // namespace

int OpenChannel(DeviceContext *dev, int overlapped, int rtsCtsFlow) {
    if (dev->channelOpen) return 1;
    if (dev->deviceType == DEVTYPE_NONE) return 0;
    if (overlapped) dev->useOverlapped = 1;
    int ok = dev->deviceType == DEVTYPE_NETWORK ? OpenNetwork(dev)
                                                : OpenSerial(dev, rtsCtsFlow);
    if (ok) dev->channelOpen = 1;
    return ok;
}

int CloseChannel(DeviceContext *dev) {
    if (!dev->channelOpen) return 0;
    dev->channelOpen = 0;
    if (dev->deviceType == DEVTYPE_NONE) return 0;
    PlatHandle &h = dev->deviceType == DEVTYPE_NETWORK ? dev->socketHandle
                                                       : dev->portHandle;
    if (h == -1) return 0;
    if (dev->deviceType == DEVTYPE_NETWORK)
        PlatSocketCloseGraceful(h, CLOSE_LIMIT_MS, CLOSE_QUIET_MS,
                                CLOSE_CEILING_MS);
    else
        PlatSerialClose(h);
    h = -1;
    return 1;
}

// ---------------------------------------------------------------------------
// Channel I/O and transmit coalescing
// ---------------------------------------------------------------------------

namespace {
constexpr int SOCKET_WAIT_MS = 2;

// One failed or abandoned channel write: its error number and what it drops.
// Anything but a stall (the adapter may read again) means the link is lost.
int WriteFailed(DeviceContext *dev, uint32_t len, uint32_t written) {
    int err = PlatLastError();
    LOG(LOG_MINIMAL, "channel write failed (%d): %u bytes dropped", err,
        len - written);
    if (err != PLAT_ERR_TIMEOUT && dev->rxThread.started != 0) LinkLost(dev);
    return 0;
}
}  // namespace

namespace {
int WriteAll(DeviceContext *dev, const void *data, uint32_t len,
             uint32_t *written);
}  // namespace

int WriteCommChannel(DeviceContext *dev, const void *data, uint32_t len,
                     uint32_t *written) {
    *written = 0;
    if (!dev->channelOpen) return 0;
    // A write that ended inside a line left a fragment at the adapter: a
    // carriage return ends it there (the adapter refuses it), so that these
    // bytes start a line of their own.
    auto cutLine = Shared(dev->txCutLine);
    if (cutLine.load() != 0 && len != 0) {
        uint32_t crWritten = 0;
        if (!WriteAll(dev, "\r", 1, &crWritten)) {
            *written = 0;
            return WriteFailed(dev, len, 0);
        }
        cutLine.store(0);
    }
    if (WriteAll(dev, data, len, written)) return 1;
    if (*written != 0)
        cutLine.store(
            static_cast<const uint8_t *>(data)[*written - 1] != '\r' ? 1 : 0);
    return WriteFailed(dev, len, *written);
}

namespace {

// The channel write proper: all len bytes, or 0 with the error number kept
// (the caller reports it).
int WriteAll(DeviceContext *dev, const void *data, uint32_t len,
             uint32_t *written) {
    *written = 0;
    const auto *p = static_cast<const uint8_t *>(data);
    PlatHandle fd = dev->deviceType == DEVTYPE_NETWORK ? dev->socketHandle
                                                       : dev->portHandle;
    // A write gives up when the channel takes no byte for WRITE_STALL_MS.
    uint32_t lastProgress = PlatTickCount();
    while (*written < len) {
        uint32_t remaining = len - *written;
        uint32_t n = 0;
        int ready = PlatWait(fd, 1, SOCKET_WAIT_MS);
        if (ready < 0) return 0;
        if (ready > 0) {
            if (dev->deviceType == DEVTYPE_NETWORK) {
                long sent = PlatSend(fd, p + *written, remaining);
                if (sent < 0) return 0;
                n = static_cast<uint32_t>(sent);
            } else if (!PlatSerialWrite(fd, p + *written, remaining, &n)) {
                return 0;
            }
        }
        *written += n;
        uint32_t now = PlatTickCount();
        if (n != 0) {
            lastProgress = now;
        } else if (now - lastProgress >= WRITE_STALL_MS) {
            PlatSetLastError(PLAT_ERR_TIMEOUT);
            return 0;
        }
    }
    return 1;
}

}  // namespace

int ReadCommChannel(DeviceContext *dev, void *buf, uint32_t size,
                    uint32_t *got) {
    *got = 0;
    auto *p = static_cast<uint8_t *>(buf);
    for (;;) {
        uint32_t n = 0;
        if (dev->deviceType == DEVTYPE_NETWORK) {
            int ready = PlatWait(dev->socketHandle, 0, SOCKET_WAIT_MS);
            if (ready < 0) return 0;
            if (ready > 0) {
                long r = PlatRecv(dev->socketHandle, p + *got, size - *got);
                if (r < 0) return 0;
                n = static_cast<uint32_t>(r);
            }
        } else if (!PlatSerialRead(dev->portHandle, p + *got, size - *got,
                                   &n)) {
            return 0;
        }
        *got += n;
        if (n == 0) return 1;
    }
}

// The transmit buffer belongs to the record's set-up (SetUpDevice allocates
// it, ReleaseDevice frees it); a record without one writes straight through.
int BufferedWrite(DeviceContext *dev, const void *data, uint32_t len,
                  uint32_t *written, int flush) {
    {
        PlatLock lock(dev->txMutex);
        auto pending = Shared(dev->txPending);
        bool buffered =
            dev->txBuffer != nullptr && len < TX_BUFFER_SIZE && !flush;
        // Appended when it fits (len is tested first, so the sum cannot wrap).
        if (buffered && pending.load() + len < TX_BUFFER_SIZE) {
            std::memcpy(dev->txBuffer + pending.load(), data, len);
            pending.store(pending.load() + len);
            *written = len;
            return 1;
        }
        // Sending now, or the bytes do not fit: what waits goes out first.
        // If that write fails, the pending frames are dropped, the status
        // word says so, and the new bytes are not taken.
        if (pending.load() != 0) {
            uint32_t dummy = 0;
            int ok =
                WriteCommChannel(dev, dev->txBuffer, pending.load(), &dummy);
            pending.store(0);
            uint32_t frames = dev->txPendingFrames;
            dev->txPendingFrames = 0;
            if (!ok) {
                Shared(dev->statusBits).fetch_or(STATUS_TX_DROPPED);
                return 0;
            }
            Shared(dev->txFramesSent).fetch_add(frames);
        }
        if (len == 0) return 1;
        if (buffered) {
            std::memcpy(dev->txBuffer, data, len);
            pending.store(len);
            *written = len;
            return 1;
        }
    }
    return WriteCommChannel(dev, data, len, written);
}

static int32_t FlushTransmit_Lawicel(DeviceContext *dev) {
    uint32_t written = 0;
    if (!BufferedWrite(dev, nullptr, 0, &written, 1)) return ERR_GENERIC;
    // Nothing reaches an adapter whose link is lost.
    if (Shared(dev->linkLost).load() != 0) {
        LOG(ERR_GENERIC, "nothing sent: the link to the adapter is lost");
        return ERR_GENERIC;
    }
    return ERR_OK;
}

int32_t WriteData(DeviceContext *dev, const void *data, uint32_t len,
                  int keepOpen) {
    InitRecordIfNeeded(dev);
    GetDeviceType(dev);
    if (dev->deviceType == DEVTYPE_NONE) return -1;
    if (!dev->channelOpen && !OpenChannel(dev, 0, 0)) return -1;

    // The count starts at 0, so a refused write never looks complete.
    uint32_t written = 0;
    int ok = BufferedWrite(dev, data, len, &written, 1);
    if (!ok && !(len != 0 && written == len)) {
        LOG(LOG_VERBOSE, "%s (%d)", "WriteCommChannel", PlatLastError());
        if (!keepOpen) CloseChannel(dev);
        return -1;
    }
    if (!keepOpen) CloseChannel(dev);
    return 0;
}

namespace {

// ReadData with a given number of attempts, 10 ms apart.
int32_t ReadAttempts(DeviceContext *dev, void *buf, uint32_t size,
                     uint32_t *got, int keepOpen, int attempts) {
    InitRecordIfNeeded(dev);
    GetDeviceType(dev);
    if (!dev->channelOpen && !OpenChannel(dev, 0, 0)) return -1;

    int32_t result = -1;
    for (int attempt = 1;; ++attempt) {
        if (!ReadCommChannel(dev, buf, size, got)) {
            LOG(LOG_VERBOSE, "%s (%d)", "ReadCommChannel", PlatLastError());
            // The open's record has no link to lose yet.
            if (dev->rxThread.started != 0) LinkLost(dev);
            break;
        }
        if (*got != 0) {
            result = 0;
            break;
        }
        if (attempt >= attempts) {
            if (size != SILENT_READ_SIZE)
                LOG(LOG_VERBOSE, "%s (%d)", "read no data", PlatLastError());
            break;
        }
        PlatSleep(10);
    }
    if (!keepOpen) CloseChannel(dev);
    return result;
}

}  // namespace

int32_t ReadData(DeviceContext *dev, void *buf, uint32_t size, uint32_t *got,
                 int keepOpen) {
    int attempts = dev->deviceType == DEVTYPE_NETWORK ? 100 : 10;
    return ReadAttempts(dev, buf, size, got, keepOpen, attempts);
}

// ---------------------------------------------------------------------------
// Driver operations and command exchange
// ---------------------------------------------------------------------------

namespace {

// The step-failure line: the call text cut to 17 characters, and the result.
int32_t StepFailed(const char *callText, int32_t r) {
    LOG(r, "%.17s... = %d", callText, r);
    return r;
}

bool ThreadAlive(const DeviceContext *dev) {
    return dev->rxThread.started != 0;
}

}  // namespace

static int32_t PurgeInput_Lawicel(DeviceContext *dev) {
    // Quiet is about 100 ms without input, on a network device too: the
    // purge keeps the adapter's CAN channel closed while it waits.
    constexpr int QUIET_ATTEMPTS = 10;
    WriteData(dev, nullptr, 0, 1);
    uint8_t scratch[SILENT_READ_SIZE];
    uint32_t got = 0;
    // A running device's receive thread is paused here, in the middle of
    // the stream: frames that reached the adapter before its channel closed
    // go on through the thread's splitter into the ring, ahead of anything
    // later.  Before the device exists (the open) everything is dropped.
    bool deliver = ThreadAlive(dev) && dev->rxSplitter != nullptr;
    // An adapter that keeps sending does not keep the purge going: it ends
    // after PURGE_LIMIT_MS, and the exchange goes on.
    uint32_t start = PlatTickCount();
    while (ReadAttempts(dev, scratch, SILENT_READ_SIZE, &got, 1,
                        QUIET_ATTEMPTS) == 0 &&
           got != 0) {
        if (deliver)
            ReceiveChunk(dev, dev->rxSplitter, scratch, got, PlatRealtimeNs());
        if (PlatTickCount() - start >= PURGE_LIMIT_MS) {
            LOG(LOG_VERBOSE, "purge ended after %u ms with input still coming",
                PURGE_LIMIT_MS);
            break;
        }
    }
    return ERR_OK;
}

namespace {

// Lets a paused receive thread go on.
void ReleaseReceiveThread(DeviceContext *dev) {
    Shared(dev->pauseRequest).store(0);
    WakeReceiveThread(dev);
}

// The reply to the open command, read a byte at a time: the frames that
// the adapter sends right behind it stay in the input for the receive
// thread.  A carriage return of its own accepts, BEL refuses; the lines
// before it (acknowledgements of earlier frames, a running device's frames)
// go through the receive thread's splitter, as the purge's do.
int32_t ReadOpenReply(DeviceContext *dev) {
    constexpr char readText[] = "ReadData(Device, &c, 1, &dwRead, 1)";
    bool deliver = ThreadAlive(dev) && dev->rxSplitter != nullptr;
    bool lineStart = true;
    uint32_t start = PlatTickCount();
    for (;;) {
        char c = 0;
        uint32_t got = 0;
        int32_t r = ReadData(dev, &c, 1, &got, 1);
        if (r != 0) return StepFailed(readText, r);
        if (c == '\a') return ERR_COMMAND;
        if (c == '\r' && lineStart) return ERR_OK;
        lineStart = c == '\r';
        if (deliver)
            ReceiveChunk(dev, dev->rxSplitter, &c, 1, PlatRealtimeNs());
        if (PlatTickCount() - start >= PURGE_LIMIT_MS)
            return StepFailed(readText, ERR_GENERIC);
    }
}

}  // namespace

static int32_t OpenDevice_Lawicel(DeviceContext *dev) {
    if (!OpenChannel(dev, 1, 1)) {
        ReleaseReceiveThread(dev);
        return -1;
    }
    const char *cmd = "O\r";
    const char *callText = "WriteData(Device, \"O\\r\", 2, 1)";
    if (dev->openMode == MODE_LISTEN_ONLY) {
        cmd = "L\r";
        callText = "WriteData(Device, \"L\\r\", 2, 1)";
    } else if (dev->openMode == MODE_Y) {
        cmd = "Y\r";
        callText = "WriteData(Device, \"Y\\r\", 2, 1)";
    }
    int32_t r = WriteData(dev, cmd, 2, 1);
    if (r != 0)
        StepFailed(callText, r);
    else
        r = ReadOpenReply(dev);
    // The thread runs again whatever the adapter said: it is what notices
    // a link that died meanwhile, and a device is never left paused.
    ReleaseReceiveThread(dev);
    return r;
}

namespace {

// Asks the receive thread to pause and waits until it has: from then on it
// touches neither the channel nor the transmit buffer.
void PauseReceiveThread(DeviceContext *dev) TAVRO_EXCLUDES(dev->pauseMutex) {
    Shared(dev->pauseRequest).store(1);
    WakeReceiveThread(dev);
    if (ThreadAlive(dev)) {
        // The thread acknowledges at the top of its loop, which it reaches
        // within the time limit of whatever it is doing.
        PlatLock lock(dev->pauseMutex);
        while (Shared(dev->pauseAck).load() == 0)
            dev->pauseCond.Wait(dev->pauseMutex);
    }
}

}  // namespace

static int32_t ResetDevice_Lawicel(DeviceContext *dev) {
    LOG(LOG_NORMAL, "ResetDevice_Lawicel");
    PauseReceiveThread(dev);
    int32_t r = WriteData(dev, "C\r", 2, 1);
    if (r != 0) return StepFailed("WriteData(Device, \"C\\r\", 2, 1)", r);
    return ERR_OK;
}

static int32_t CloseDevice_Lawicel(DeviceContext *dev) {
    return CloseChannel(dev) == 1 ? ERR_OK : -1;
}

// ---------------------------------------------------------------------------
// Configuration commands
// ---------------------------------------------------------------------------

namespace {

constexpr char READ_REPLY_TEXT[] =
    "ReadData(Device, temp, sizeof(temp), &dwRead, 1)";

// Holds the transmit path for a whole configuration exchange, so that no
// frame of the application's goes out between its commands and replies:
// exchangeMutex, then the pause handshake, then txMutex (the order at
// DeviceContext).  The receive thread is paused before txMutex is taken:
// it flushes under that lock.
class TAVRO_SCOPED_CAPABILITY ExchangeGuard {
public:
    explicit ExchangeGuard(DeviceContext *dev)
        TAVRO_ACQUIRE(dev->exchangeMutex, dev->txMutex)
        : dev_(dev) {
        // One exchange at a time: another one's end releases the thread,
        // so each exchange pauses it anew once it has the device.
        dev->exchangeMutex.Lock();
        PauseReceiveThread(dev);
        dev->txMutex.Lock();
    }
    ~ExchangeGuard() TAVRO_RELEASE() {
        dev_->txMutex.Unlock();
        dev_->exchangeMutex.Unlock();
    }
    ExchangeGuard(const ExchangeGuard &) = delete;
    ExchangeGuard &operator=(const ExchangeGuard &) = delete;

private:
    DeviceContext *dev_;
};

// Opening half of the command exchange: pause the thread, close the
// adapter's CAN channel and drop pending input.
int32_t BeginExchange(DeviceContext *dev) TAVRO_REQUIRES(dev->txMutex) {
    int32_t r = DriverOps.ResetDevice(dev);
    if (r != 0) return StepFailed("ResetDevice(Device)", r);
    DriverOps.PurgeInput(dev);
    return ERR_OK;
}

// One command and its reply, read into the same buffer.  Only the reply's
// first byte counts: a carriage return accepts, anything else refuses.
int32_t Exchange(DeviceContext *dev, char *temp, uint32_t tempSize,
                 const char *cmd, uint32_t len, const char *callText)
    TAVRO_REQUIRES(dev->txMutex) {
    int32_t r = WriteData(dev, cmd, len, 1);
    if (r != 0) return StepFailed(callText, r);
    bool ackOpen = false;
    uint32_t start = PlatTickCount();
    for (;;) {
        uint32_t got = 0;
        r = ReadData(dev, temp, tempSize, &got, 1);
        if (r != 0) return StepFailed(READ_REPLY_TEXT, r);
        uint32_t at = SkipAcknowledgements(temp, got, &ackOpen);
        if (at < got) return temp[at] == '\r' ? ERR_OK : ERR_COMMAND;
        if (PlatTickCount() - start >= PURGE_LIMIT_MS)
            return StepFailed(READ_REPLY_TEXT, ERR_GENERIC);
    }
}

// Closing half, whatever happened before: reopen the adapter's CAN channel
// and release the thread.  The exchange's result is its first failure (r),
// else the reopen's.
int32_t EndExchange(DeviceContext *dev, int32_t r)
    TAVRO_REQUIRES(dev->txMutex) {
    int32_t opened = DriverOps.OpenDevice(dev);
    if (opened != 0) StepFailed("OpenDevice(Device)", opened);
    return r != 0 ? r : opened;
}

// The whole exchange for an operation of one formatted command, inside the
// caller's ExchangeGuard.
int32_t SingleCommand(DeviceContext *dev, char *temp, uint32_t tempSize,
                      const char *cmd, uint32_t len, const char *callText)
    TAVRO_REQUIRES(dev->txMutex) {
    int32_t r = BeginExchange(dev);
    if (r == 0) r = Exchange(dev, temp, tempSize, cmd, len, callText);
    return EndExchange(dev, r);
}

uint32_t FormatLen(int n) { return n > 0 ? static_cast<uint32_t>(n) : 0; }

}  // namespace

static int32_t SetSpeed_Lawicel(DeviceContext *dev, uint32_t value) {
    char temp[16];
    uint32_t rv =
        FormatLen(std::snprintf(temp, sizeof temp, "S%" PRIu32 "\r", value));
    ExchangeGuard guard(dev);
    return SingleCommand(dev, temp, sizeof temp, temp, rv,
                         "WriteData(Device, temp, rv, 1)");
}

static int32_t SetBtr_Lawicel(DeviceContext *dev, const BitTiming *bt) {
    char temp[16];
    uint32_t rv = FormatLen(
        std::snprintf(temp, sizeof temp, "s%02X%02X\r", bt->Btr0, bt->Btr1));
    ExchangeGuard guard(dev);
    return SingleCommand(dev, temp, sizeof temp, temp, rv,
                         "WriteData(Device, temp, rv, 1)");
}

static int32_t SetAccCodeMask_Lawicel(DeviceContext *dev, const CodeMask *cm) {
    char temp[16];
    ExchangeGuard guard(dev);
    int32_t r = BeginExchange(dev);
    if (r == 0) {
        uint32_t rv = FormatLen(
            std::snprintf(temp, sizeof temp, "M%08" PRIX32 "\r", cm->Code));
        r = Exchange(dev, temp, sizeof temp, temp, rv,
                     "WriteData(Device, temp, rv, 1)");
    }
    if (r == 0) {
        uint32_t rv = FormatLen(
            std::snprintf(temp, sizeof temp, "m%08" PRIX32 "\r", cm->Mask));
        r = Exchange(dev, temp, sizeof temp, temp, rv,
                     "WriteData(Device, temp, rv, 1)");
    }
    return EndExchange(dev, r);
}

static int32_t SetTimestamp_Lawicel(DeviceContext *dev, uint32_t on) {
    char temp[16];
    ExchangeGuard guard(dev);
    return on ? SingleCommand(dev, temp, sizeof temp, "Z1\r", 3,
                              "WriteData(Device, \"Z1\\r\", 3, 1)")
              : SingleCommand(dev, temp, sizeof temp, "Z0\r", 3,
                              "WriteData(Device, \"Z0\\r\", 3, 1)");
}

static int32_t SetOptionD_Lawicel(DeviceContext *dev, uint32_t value) {
    char temp[16];
    ExchangeGuard guard(dev);
    return value == 2 ? SingleCommand(dev, temp, sizeof temp, "D1\r", 3,
                                      "WriteData(Device, \"D1\\r\", 3, 1)")
                      : SingleCommand(dev, temp, sizeof temp, "D0\r", 3,
                                      "WriteData(Device, \"D0\\r\", 3, 1)");
}

static int32_t SetFilters_Lawicel(DeviceContext *dev, const FilterList *list,
                                  uint32_t count) {
    if (count > TAVRO_MAX_FILTERS) return ERR_NO_MEMORY;
    char temp[32];
    ExchangeGuard guard(dev);
    int32_t r = BeginExchange(dev);
    if (r == 0)
        r = Exchange(dev, temp, sizeof temp, "f0,0\r", 5,
                     "WriteData(Device, \"f0,0\\r\", 5, 1)");
    for (uint32_t i = 0; r == 0 && i < count; ++i) {
        const FilterEntry &e = list->Entries[i];
        uint32_t len = FormatLen(std::snprintf(
            temp, sizeof temp, "f%08" PRIX32 ",%08" PRIX32 ",%c\r", e.Id,
            e.Mask, e.Extended ? 'e' : 's'));
        r = Exchange(dev, temp, sizeof temp, temp, len,
                     "WriteData(Device, temp, len, 1)");
    }
    return EndExchange(dev, r);
}

namespace {

// A lost link cannot answer: no reply (-1), and what is known, as it stands.
int32_t NoReplyFromLostLink(DeviceContext *dev, uint32_t *status) {
    *status = Shared(dev->statusBits).exchange(0) | STATUS_LINK_LOST;
    return -1;
}

}  // namespace

static int32_t GetStatus_Lawicel(DeviceContext *dev, uint32_t *status)
    TAVRO_EXCLUDES(dev->exchangeMutex) {
    *status = 0;
    if (Shared(dev->linkLost).load() != 0)
        return NoReplyFromLostLink(dev, status);
    // A configuration exchange in progress has the channel and the paused
    // thread: the query waits for its end, as writers do, and none begins
    // before the reply is in.  The time limit starts with the "F".
    PlatLock exchange(dev->exchangeMutex);
    int32_t r = WriteData(dev, "F\r", 2, 1);
    if (r != 0) {
        StepFailed("WriteData(Device, \"F\\r\", 2, 1)", r);
        return Shared(dev->linkLost).load() != 0
                   ? NoReplyFromLostLink(dev, status)
                   : r;
    }
    // The receive thread parses the reply: it ORs the value in first and
    // then sets bit 0 of statusFlags.
    for (int sleeps = 0;; ++sleeps) {
        if (Shared(dev->statusFlags).fetch_and(~1u) & 1u) break;
        if (Shared(dev->linkLost).load() != 0)
            return NoReplyFromLostLink(dev, status);
        if (sleeps == 200) return -1;
        PlatSleep(1);
    }
    *status = Shared(dev->statusBits).exchange(0);
    return ERR_OK;
}

namespace {

// A reply of the open's queries, up to its carriage return (or a full
// buffer) however it is split, within the reply time limit; what came by
// then is the reply.  The channel is closed behind it.
int32_t ReadQueryReply(DeviceContext *dev, char *buf, uint32_t size,
                       uint32_t *got) {
    constexpr char readText[] =
        "ReadData(Device, buf, sizeof(buf) - 1, &dwTemp, 0)";
    *got = 0;
    uint32_t start = PlatTickCount();
    int32_t r = 0;
    while (r == 0 && *got < size && std::memchr(buf, '\r', *got) == nullptr &&
           (*got == 0 || PlatTickCount() - start < PURGE_LIMIT_MS)) {
        uint32_t n = 0;
        r = ReadData(dev, buf + *got, size - *got, &n, 1);
        *got += n;
    }
    CloseChannel(dev);
    // Nothing at all is a failed read; a reply cut short is judged as it is.
    if (*got == 0) return StepFailed(readText, r != 0 ? r : -1);
    return ERR_OK;
}

}  // namespace

static int32_t GetDeviceSerialNrNVersion_Lawicel(DeviceContext *dev) {
    LOG(LOG_NORMAL, "GetDeviceSerialNrNVersion_Lawicel");
    DriverOps.PurgeInput(dev);

    char buf[64];
    uint32_t got = 0;
    int32_t r = WriteData(dev, "N\r", 2, 1);
    if (r != 0) return StepFailed("WriteData(Device, \"N\\r\", 2, 1)", r);
    r = ReadQueryReply(dev, buf, sizeof buf - 1, &got);
    if (r != 0) return r;
    if (!DecodeSerialReply(buf, got, &dev->serialNumber)) return -1;

    r = WriteData(dev, "V\r", 2, 1);
    if (r != 0) return StepFailed("WriteData(Device, \"V\\r\", 2, 1)", r);
    r = ReadQueryReply(dev, buf, sizeof buf - 1, &got);
    if (r != 0) return r;
    if (!DecodeVersionReply(buf, got, &dev->hwVersion, &dev->swVersion))
        return -1;
    return ERR_OK;
}

// ---------------------------------------------------------------------------
// Transmit
// ---------------------------------------------------------------------------

static int32_t WriteMessages_Lawicel(DeviceContext *dev, const CanMessage *msgs,
                                     uint32_t count, uint32_t *written)
    TAVRO_EXCLUDES(dev->txMutex) {
    char line[FRAME_LINE_SIZE];
    // Messages of this call that wait in the transmit buffer, and the count
    // of frames sent when the last of them was queued.
    uint32_t queued = 0, sentMark = 0;
    // Frames queued for a lost link would only be thrown away.
    if (count != 0 && Shared(dev->linkLost).load() != 0) {
        LOG(ERR_GENERIC, "message 0 not sent: the link to the adapter is lost");
        return ERR_GENERIC;
    }
    for (uint32_t i = 0; i < count; ++i) {
        int32_t len = FormatFrame(line, msgs[i]);
        if (len == 0) {
            LOG(ERR_GENERIC,
                "message %u not sent: Id %08" PRIX32 ", Size %u, Flags %02X", i,
                msgs[i].Id, msgs[i].Size, msgs[i].Flags);
            return ERR_GENERIC;
        }
        uint32_t taken = 0;
        auto ulen = static_cast<uint32_t>(len);
        // The frames sent so far, before and after, tell whether this
        // call's queued messages went out or were dropped with the buffer.
        uint32_t before = 0, after = 0;
        bool ok = false;
        {
            PlatLock lock(dev->txMutex);
            before = Shared(dev->txFramesSent).load();
            ok = BufferedWrite(dev, line, ulen, &taken, 0) && taken == ulen;
            if (ok) ++dev->txPendingFrames;
            after = Shared(dev->txFramesSent).load();
        }
        if (before != sentMark) queued = 0;  // another write sent them
        if (!ok) {
            // The messages of this call that still waited are gone too.
            *written -= queued;
            LOG(ERR_GENERIC,
                "message %u not sent: the channel write failed (%u sent)", i,
                *written);
            return ERR_GENERIC;
        }
        if (after != before) queued = 0;
        ++queued;
        sentMark = after;
        ++*written;
        // A receive thread asleep without a time-out is told that frames wait.
        WakeReceiveThreadIfMarked(dev, dev->rxIdle);
    }
    return ERR_OK;
}

// ---------------------------------------------------------------------------
// Receive ring
// ---------------------------------------------------------------------------

namespace {

// The code of a record received at `time`, behind the newest record that
// has a time; 0 (no time) is TIME_UNKNOWN.
uint32_t TimeCode(DeviceContext *dev, uint64_t time)
    TAVRO_REQUIRES(dev->ringMutex) {
    if (time == 0) return TIME_UNKNOWN;
    if (time >= dev->timeNewest && time - dev->timeNewest < TIME_UNKNOWN) {
        auto code = static_cast<uint32_t>(time - dev->timeNewest);
        dev->timeNewest = time;
        return code;
    }
    if (dev->farCount == FAR_TIMES_SIZE) return TIME_UNKNOWN;
    dev->ringFarTimes[dev->farWrite] = time;
    dev->farWrite = (dev->farWrite + 1) % FAR_TIMES_SIZE;
    ++dev->farCount;
    dev->timeNewest = time;
    return TIME_FAR;
}

// Codes n records just stored at `at`: the first of the batch gets `*lead`
// (its own code), the others the same time (0), and *lead becomes that.
void MarkTimes(DeviceContext *dev, const CanMessage *at, uint32_t n,
               uint32_t *lead) TAVRO_REQUIRES(dev->ringMutex) {
    if (n == 0) return;
    uint32_t *code = dev->ringTimeCodes + (at - dev->ringStorage);
    code[0] = *lead;
    if (*lead != TIME_UNKNOWN) *lead = 0;
    std::fill(code + 1, code + n, *lead);
}

// The times of n records about to be taken from `at`, into times unless it
// is null (0 for a record without one).
void TakeTimes(DeviceContext *dev, const CanMessage *at, uint32_t n,
               uint64_t *times) TAVRO_REQUIRES(dev->ringMutex) {
    const uint32_t *code = dev->ringTimeCodes + (at - dev->ringStorage);
    for (uint32_t i = 0; i < n; ++i) {
        // Most records share the time of the one before.
        if (code[i] == 0) {
            if (times != nullptr) times[i] = dev->timeReading;
            continue;
        }
        uint64_t t = 0;
        if (code[i] == TIME_FAR) {
            dev->timeReading = dev->ringFarTimes[dev->farRead];
            dev->farRead = (dev->farRead + 1) % FAR_TIMES_SIZE;
            --dev->farCount;
            t = dev->timeReading;
        } else if (code[i] != TIME_UNKNOWN) {
            dev->timeReading += code[i];
            t = dev->timeReading;
        }
        if (times != nullptr) times[i] = t;
    }
}

}  // namespace

int32_t RingPutBatch(DeviceContext *dev, const CanMessage *msgs, uint32_t n,
                     uint64_t time) {
    PlatLock lock(dev->ringMutex);
    uint32_t stored = 0;
    auto count = Shared(dev->ringCount);
    if (dev->ringStorage != nullptr && count.load() < RING_SIZE) {
        if (dev->ringWrite == nullptr) {
            count.store(0);
            dev->ringWrite = dev->ringStorage;
        }
        CanMessage *end = dev->ringStorage + RING_SIZE;
        uint32_t room = RING_SIZE - count.load();
        stored = n < room ? n : room;
        uint32_t lead = stored != 0 && dev->ringTimeCodes != nullptr
                            ? TimeCode(dev, time)
                            : TIME_UNKNOWN;
        // At most two runs: up to the end of the storage, then from its start.
        for (uint32_t left = stored; left != 0;) {
            if (dev->ringWrite == end) dev->ringWrite = dev->ringStorage;
            auto space = static_cast<uint32_t>(end - dev->ringWrite);
            uint32_t run = left < space ? left : space;
            std::memcpy(dev->ringWrite, msgs, run * sizeof(CanMessage));
            if (dev->ringTimeCodes != nullptr)
                MarkTimes(dev, dev->ringWrite, run, &lead);
            dev->ringWrite += run;
            msgs += run;
            left -= run;
        }
        count.store(count.load() + stored);
    }
    return static_cast<int32_t>(stored);
}

int32_t RingPut(DeviceContext *dev, CanMessage msg) {
    int32_t stored = RingPutBatch(dev, &msg, 1);
    return stored == 1 ? ERR_OK : ERR_NO_MEMORY;
}

int32_t RingTake(DeviceContext *dev, CanMessage *msgs, uint32_t n,
                 uint64_t *times) {
    PlatLock lock(dev->ringMutex);
    auto count = Shared(dev->ringCount);
    uint32_t taken = count.load() < n ? count.load() : n;
    if (taken != 0) {
        if (dev->ringRead == nullptr) dev->ringRead = dev->ringStorage;
        CanMessage *end = dev->ringStorage + RING_SIZE;
        for (uint32_t left = taken; left != 0;) {
            auto avail = static_cast<uint32_t>(end - dev->ringRead);
            uint32_t run = left < avail ? left : avail;
            std::memcpy(msgs, dev->ringRead, run * sizeof(CanMessage));
            if (dev->ringTimeCodes != nullptr)
                TakeTimes(dev, dev->ringRead, run, times);
            if (times != nullptr) times += run;
            dev->ringRead += run;
            if (dev->ringRead == end) dev->ringRead = dev->ringStorage;
            msgs += run;
            left -= run;
        }
        count.store(count.load() - taken);
    }
    return static_cast<int32_t>(taken);
}

int32_t GetMsgFromBuf(DeviceContext *dev, CanMessage *msg) {
    int32_t taken = RingTake(dev, msg, 1);
    return taken == 1 ? ERR_OK : ERR_NO_ELEMENT;
}

// ---------------------------------------------------------------------------
// Delivery
// ---------------------------------------------------------------------------

void DeliverFrames(DeviceContext *dev, const CanMessage *msgs, uint32_t n,
                   uint64_t time) {
    if (n == 0) return;
    int32_t stored = RingPutBatch(dev, msgs, n, time);
    if (stored < static_cast<int32_t>(n))
        Shared(dev->statusBits).fetch_or(STATUS_OVERRUN);
    if (stored <= 0) return;
    // As many blocked readers as there are new frames may go; the reader
    // tests the ring and begins its wait under rxMutex, so none is missed.
    {
        PlatLock lock(dev->rxMutex);
        uint32_t wake = dev->rxWaiters < static_cast<uint32_t>(stored)
                            ? dev->rxWaiters
                            : static_cast<uint32_t>(stored);
        for (uint32_t i = 0; i < wake; ++i) dev->rxCond.Signal();
    }
    PlatEvent ev = Shared(dev->rxEvent).load();
    if (ev != 0) PlatEventAdd(ev, static_cast<uint64_t>(stored));
}

namespace {

// The adapter answers every frame it is sent with "z" / "Z", or with BEL
// when it cannot take it; a BEL beyond the frames sent answers a command
// (the open command's refusal, a status query's) and is no frame's.
void CountReplies(DeviceContext *dev, uint32_t acks, uint32_t bels) {
    uint32_t sent = Shared(dev->txFramesSent).load();
    auto open = static_cast<int32_t>(sent - dev->rxFrameReplies);
    if (open < 0) open = 0;
    auto owed = static_cast<uint32_t>(open);
    uint32_t a = acks < owed ? acks : owed;
    owed -= a;
    uint32_t refused = bels < owed ? bels : owed;
    dev->rxFrameReplies = sent - (owed - refused);
    if (refused == 0) return;
    uint32_t total = Shared(dev->txRefused).fetch_add(refused) + refused;
    uint32_t old = Shared(dev->statusBits).fetch_or(STATUS_TX_REFUSED);
    if ((old & STATUS_TX_REFUSED) == 0)
        LOG(LOG_MINIMAL, "the adapter refused %u frame(s) (%u in all)", refused,
            total);
}

}  // namespace

void ReceiveChunk(DeviceContext *dev, LineSplitter *s, const void *data,
                  size_t len, uint64_t time) {
    CanMessage batch[RX_BATCH_SIZE];
    uint32_t n = 0;
    LineFeed(s, data, len);
    const char *line = nullptr;
    uint32_t lineLen = 0;
    while (LineNext(s, &line, &lineLen)) {
        uint32_t bits = 0;
        if (DecodeFrameLine(line, lineLen, &batch[n])) {
            if (++n == RX_BATCH_SIZE) {
                DeliverFrames(dev, batch, n, time);
                n = 0;
            }
        } else if (DecodeStatusLine(line, lineLen, &bits)) {
            // The frames ahead of the reply are stored before it shows, and
            // the value is in place before the flag that GetStatus waits for.
            DeliverFrames(dev, batch, n, time);
            n = 0;
            Shared(dev->statusBits).fetch_or(bits);
            Shared(dev->statusFlags).fetch_or(1u);
        }
    }
    DeliverFrames(dev, batch, n, time);
    if (s->acks != 0 || s->bels != 0) {
        CountReplies(dev, s->acks, s->bels);
        s->acks = 0;
        s->bels = 0;
    }
}

// ---------------------------------------------------------------------------
// Receive thread
// ---------------------------------------------------------------------------

namespace {

// Holds the thread while a command exchange owns the channel; false when
// the thread is to end.
bool Paused(DeviceContext *dev) TAVRO_EXCLUDES(dev->pauseMutex) {
    while (Shared(dev->pauseRequest).load() != 0) {
        {
            PlatLock lock(dev->pauseMutex);
            Shared(dev->pauseAck).store(1);
            dev->pauseCond.Broadcast();
        }
        while (Shared(dev->pauseRequest).load() != 0) {
            if (Shared(dev->stopThread).load() != 0) return false;
            // Whoever ends the pause or the thread signals the wake-up event.
            int ready = PlatWaitInput(-1, dev->wakeEvent, -1);
            if (ready < 0) PlatSleep(1);
            if (ready > 0) PlatEventDrain(dev->wakeEvent);
        }
        // The replies to frames sent before the pause were read by the
        // exchange: none is owed from here on.
        dev->rxFrameReplies = Shared(dev->txFramesSent).load();
        // Withdraw the acknowledgement, then look again: a new pause
        // request that saw the old acknowledgement is honoured here,
        // before the thread touches the channel.
        PlatLock lock(dev->pauseMutex);
        Shared(dev->pauseAck).store(0);
    }
    return true;
}

// Reads what the channel holds without waiting.
int ReadAvailable(DeviceContext *dev, PlatHandle fd, void *buf, uint32_t size,
                  uint32_t *got, int hungUp) {
    *got = 0;
    if (dev->deviceType != DEVTYPE_NETWORK)
        return PlatSerialReadNow(fd, buf, size, got, hungUp);
    long r = PlatRecv(fd, buf, size);
    if (r < 0) return 0;
    *got = static_cast<uint32_t>(r);
    return 1;
}

// With the ring more than half full, the application is behind: give it
// up to about a millisecond to take records before reading on, so that a
// reader that is merely slower than the line, or briefly held up, loses
// nothing; input waits in the channel meanwhile.  A reader that stays
// behind still finds the ring full, and frames are lost with an overrun.
void LetReadersCatchUp(DeviceContext *dev) {
    constexpr uint32_t PACING_LEVEL = RING_SIZE / 2;
    auto pacing = Shared(dev->rxPacing);
    if (Shared(dev->ringCount).load() <= PACING_LEVEL) return;
    pacing.store(1);
    int ready = 0;
    if (Shared(dev->ringCount).load() > PACING_LEVEL)
        ready = PlatWaitInput(-1, dev->wakeEvent, 1);
    pacing.store(0);
    if (ready > 0) PlatEventDrain(dev->wakeEvent);
}

}  // namespace

// A failed read or write means the adapter is gone (hang-up, reset, end of
// stream): nothing more will come or go on this channel.  Said once, under
// rxMutex and before linkLost is set: whoever sees a call fail for it, or
// notices it too, returns only once the line is written.  Readers waiting
// for frames that will never come return (a reader tests linkLost under
// rxMutex before it waits); the receive thread no longer waits on the
// channel.
void LinkLost(DeviceContext *dev) {
    if (Shared(dev->linkLost).load() != 0) return;
    PlatLock lock(dev->rxMutex);
    if (Shared(dev->linkLost).load() != 0) return;
    LOG(LOG_MINIMAL,
        "the link to the adapter is lost (%d); close and reopen the device",
        PlatLastError());
    Shared(dev->linkLost).store(1);
    dev->rxCond.Broadcast();
}

void WakeReceiveThread(DeviceContext *dev) {
    PlatEvent ev = dev->wakeEvent;
    if (ev != -1) PlatEventSet(ev);
}

void WakeReceiveThreadIfMarked(DeviceContext *dev, uint32_t &mark) {
    if (Shared(mark).load() != 0 && Shared(mark).exchange(0) != 0)
        WakeReceiveThread(dev);
}

constexpr uint32_t RX_READ_AGAIN = 2048;

static void *ReceiveThread_Lawicel(void *device) {
    auto *dev = static_cast<DeviceContext *>(device);
    LineSplitter &splitter = *dev->rxSplitter;
    uint32_t flushTick = 0;
    bool moreWaiting = false;  // the last read was large: read again at once

    while (Shared(dev->stopThread).load() == 0) {
        if (!Paused(dev)) return nullptr;

        // A lost link is not polled: it would report input for ever.
        PlatHandle fd = Shared(dev->linkLost).load() != 0    ? -1
                        : dev->deviceType == DEVTYPE_NETWORK ? dev->socketHandle
                                                             : dev->portHandle;
        int ready = PLAT_WAIT_INPUT;
        if (!moreWaiting) {
            // With frames queued the thread looks again on the next
            // millisecond; without, it sleeps until input or a wake-up.  A
            // writer that queues after the idle mark is set sees it and
            // wakes the thread.
            auto idle = Shared(dev->rxIdle);
            int timeout = 1;
            if (Shared(dev->txPending).load() == 0) {
                idle.store(1);
                if (Shared(dev->txPending).load() == 0) timeout = -1;
            }
            ready = PlatWaitInput(fd, dev->wakeEvent, timeout);
            idle.store(0);
            if (ready > 0 && (ready & PLAT_WAIT_WAKE))
                PlatEventDrain(dev->wakeEvent);
        }
        if (ready < 0) {
            PlatSleep(1);
            continue;
        }
        if (ready & PLAT_WAIT_INPUT) {
            // A pseudo-terminal hands over at most about 4 KiB a read: after
            // a large read, read on while there is room, and parse it all.
            // Every frame of these reads carries the time the first one
            // returned: they follow it within microseconds.
            uint32_t got = 0, n = 0;
            uint64_t readTime = 0;
            int ok = 1;
            do {
                ok = ReadAvailable(dev, fd, dev->readBuffer + got,
                                   RX_READ_SIZE - got, &n,
                                   ready & PLAT_WAIT_HANGUP);
                if (readTime == 0 && n != 0) readTime = PlatRealtimeNs();
                got += n;
            } while (ok && n >= RX_READ_AGAIN &&
                     RX_READ_SIZE - got >= RX_READ_AGAIN);
            moreWaiting = ok && n >= RX_READ_AGAIN;
            if (got != 0) {
                ReceiveChunk(dev, &splitter, dev->readBuffer, got, readTime);
                LetReadersCatchUp(dev);
            }
            if (!ok) {
                LinkLost(dev);
                continue;
            }
        }

        if (Shared(dev->txPending).load() != 0 &&
            PlatTickCount() != flushTick) {
            DriverOps.FlushTransmit(dev);
            flushTick = PlatTickCount();
        }
    }
    return nullptr;
}

void StopReceiveThread(DeviceContext *dev) {
    // The thread looks at the stop flag whenever it wakes, paused or not,
    // and everything it waits for otherwise has a time limit.
    Shared(dev->stopThread).store(1);
    WakeReceiveThread(dev);
    PlatThreadJoin(&dev->rxThread);
}

// ---------------------------------------------------------------------------
// The driver table (the slots' contracts: DriverOpsTable)
// ---------------------------------------------------------------------------

const DriverOpsTable DriverOps = {
    .GetDeviceSerialNrNVersion = GetDeviceSerialNrNVersion_Lawicel,
    .GetStatus = GetStatus_Lawicel,
    .SetAccCodeMask = SetAccCodeMask_Lawicel,
    .SetTimestamp = SetTimestamp_Lawicel,
    .SetOptionD = SetOptionD_Lawicel,
    .SetFilters = SetFilters_Lawicel,
    .PurgeInput = PurgeInput_Lawicel,
    .OpenDevice = OpenDevice_Lawicel,
    .ResetDevice = ResetDevice_Lawicel,
    .CloseDevice = CloseDevice_Lawicel,
    .SetSpeed = SetSpeed_Lawicel,
    .SetBtr = SetBtr_Lawicel,
    .ReceiveThread = ReceiveThread_Lawicel,
    .WriteMessages = WriteMessages_Lawicel,
    .FlushTransmit = FlushTransmit_Lawicel,
};
