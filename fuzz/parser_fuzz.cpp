// The receive side over arbitrary adapter bytes, cut into reads of sizes
// the input chooses.  A plain byte-at-a-time splitter and decoder, written
// from the line rules alone, say what must come out:
//   - the line splitter gives exactly the reference's lines, however the
//     stream is cut;
//   - the frame-line decoder accepts exactly the lines the reference reads
//     as frames, each with the reference's record;
//   - a record set up like an open device's, fed the same reads, holds
//     exactly those records in order, and the status word holds the OR of
//     the status replies;
//   - the decoders of the "N" and "V" replies take the stream's start (as
//     one read of the open's would bring it) exactly when it begins with
//     their letter and has their length, and never read past it.
// Build with -DTAVRO_FUZZ=ON and clang; run: scripts/test.sh fuzz
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rx_record.h"
#include "tavro_internal.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

// ---- Reference ----

// Lines of a whole stream.  Between lines, CR, BEL, 'z' and 'Z' are
// skipped; a line is what comes before the next CR; a line that reaches
// MAX_LINE_BYTES bytes without its CR is dropped up to and including that
// CR; a line holding a NUL is dropped; an unfinished last line is kept back.
std::vector<std::string> ReferenceLines(const uint8_t *data, size_t size) {
    std::vector<std::string> lines;
    std::string cur;
    bool skipping = false;
    for (size_t i = 0; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (skipping) {
            skipping = c != '\r';
            continue;
        }
        if (cur.empty() && (c == '\r' || c == '\a' || c == 'z' || c == 'Z'))
            continue;
        if (c == '\r') {
            if (cur.find('\0') == std::string::npos) lines.push_back(cur);
            cur.clear();
            continue;
        }
        cur += c;
        if (cur.size() >= MAX_LINE_BYTES) {
            cur.clear();
            skipping = true;
        }
    }
    return lines;
}

int Digit(char c) {
    if ('0' <= c && c <= '9') return c - '0';
    if ('a' <= c && c <= 'f') return c - 'a' + 10;
    if ('A' <= c && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of a field's leading hexadecimal digits (0 when there are none).
uint32_t Leading(const std::string &s, size_t at, size_t n) {
    uint32_t v = 0;
    for (size_t i = at; i < at + n && Digit(s[i]) >= 0; ++i)
        v = v * 16 + static_cast<uint32_t>(Digit(s[i]));
    return v;
}

bool AllDigits(const std::string &s, size_t at, size_t n) {
    for (size_t i = at; i < at + n; ++i)
        if (Digit(s[i]) < 0) return false;
    return true;
}

// A frame line: type letter, Id (3 or 8 digits), length digit 0-8, the data
// (none for a remote frame), then a 4-digit timestamp or anything that is not
// exactly 4 characters long (ignored).  Every character of the Id, the data
// and the timestamp is a hexadecimal digit, or the line is no frame.
bool ReferenceFrame(const std::string &l, CanMessage *m) {
    if (l.empty()) return false;
    const char type = l[0];
    if (type != 't' && type != 'T' && type != 'r' && type != 'R') return false;
    const bool ext = type == 'T' || type == 'R',
               rtr = type == 'r' || type == 'R';
    const size_t idLen = ext ? 8 : 3;
    if (l.size() < idLen + 2) return false;
    const char len = l[idLen + 1];
    if (len < '0' || len > '8') return false;
    const size_t size = static_cast<size_t>(len - '0');
    const size_t data = idLen + 2, dataLen = rtr ? 0 : 2 * size;
    if (l.size() < data + dataLen) return false;
    const size_t tail = l.size() - data - dataLen;
    if (!AllDigits(l, 1, idLen) || !AllDigits(l, data, dataLen) ||
        (tail == 4 && !AllDigits(l, data + dataLen, 4)))
        return false;

    *m = CanMessage{};
    m->Id = Leading(l, 1, idLen);
    m->Size = static_cast<uint8_t>(size);
    m->Flags = static_cast<uint8_t>((ext ? FLAG_EXTENDED : FLAG_STANDARD) |
                                    (rtr ? FLAG_REMOTE : 0));
    for (size_t i = 0; i < dataLen / 2; ++i)
        m->Data[i] = static_cast<uint8_t>(Leading(l, data + 2 * i, 2));
    if (tail == 4) {
        m->Timestamp = static_cast<uint16_t>(Leading(l, data + dataLen, 4));
        m->Flags |= FLAG_TIMESTAMP;
    }
    return true;
}

bool ReferenceStatus(const std::string &l, uint32_t *bits) {
    if (l.size() != 3 || l[0] != 'F') return false;
    *bits = Leading(l, 1, 2);
    return true;
}

bool Same(const CanMessage &a, const CanMessage &b) {
    return a.Id == b.Id && a.Size == b.Size &&
           std::memcmp(a.Data, b.Data, 8) == 0 && a.Flags == b.Flags &&
           a.Timestamp == b.Timestamp;
}

// ---- Read sizes ----

// Cuts the stream: the first input byte picks the largest read (from one
// byte to a whole stream) and seeds the sizes between 1 and that.
struct Cutter {
    uint32_t state;
    size_t limit;
    explicit Cutter(uint8_t seed) : state(seed * 2654435761u + 1u) {
        static constexpr size_t kLimits[] = {1,  2,  5,   13,
                                             64, 70, 200, 1u << 20};
        limit = kLimits[seed & 7];
    }
    size_t next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return 1 + state % limit;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
    if (size == 0) return 0;
    const uint8_t *data = input + 1;
    const size_t len = size - 1;
    const std::vector<std::string> want = ReferenceLines(data, len);

    // The splitter, cut one way; the delivery path, cut another way.
    std::vector<std::string> got;
    LineSplitter s{};
    Cutter cut(input[0]);
    for (size_t at = 0; at < len;) {
        const size_t n = std::min(cut.next(), len - at);
        LineFeed(&s, data + at, n);
        at += n;
        const char *line = nullptr;
        uint32_t lineLen = 0;
        while (LineNext(&s, &line, &lineLen)) {
            Check(lineLen > 0 && lineLen < MAX_LINE_BYTES);
            got.emplace_back(line, lineLen);
        }
        Check(s.carried < MAX_LINE_BYTES);
    }
    Check(got == want);

    RxRecord rx;
    Cutter cut2(static_cast<uint8_t>(input[0] ^ 0x5A));
    for (size_t at = 0; at < len;) {
        const size_t n = std::min(cut2.next(), len - at);
        rx.read(data + at, n);
        at += n;
    }

    std::vector<CanMessage> frames;
    uint32_t status = 0;
    bool anyStatus = false;
    for (const std::string &l : want) {
        CanMessage ref{}, lib{};
        const bool isFrame = ReferenceFrame(l, &ref);
        Check(DecodeFrameLine(l.data(), static_cast<uint32_t>(l.size()),
                              &lib) == isFrame);
        if (isFrame) {
            Check(Same(lib, ref));
            frames.push_back(ref);
            continue;
        }
        uint32_t refBits = 0, libBits = 0;
        const bool isStatus = ReferenceStatus(l, &refBits);
        Check(DecodeStatusLine(l.data(), static_cast<uint32_t>(l.size()),
                               &libBits) == isStatus);
        if (isStatus) {
            Check(libBits == refBits);
            status |= refBits;
            anyStatus = true;
        }
    }

    // The open reads a query's reply into 63 bytes at most.
    const auto reply = static_cast<uint32_t>(std::min<size_t>(len, 63));
    std::vector<char> copy(data, data + reply);  // exactly its length
    uint32_t serial = 0;
    uint8_t hw = 0, sw = 0;
    Check(DecodeSerialReply(copy.data(), reply, &serial) ==
          (reply != 0 && copy[0] == 'N' && reply <= 13));
    Check(DecodeVersionReply(copy.data(), reply, &hw, &sw) ==
          (reply >= 5 && copy[0] == 'V'));

    std::vector<CanMessage> stored;
    CanMessage buf[256];
    for (int32_t n; (n = RingTake(&rx.dev, buf, 256)) > 0;)
        stored.insert(stored.end(), buf, buf + n);
    const bool overrun = frames.size() > RING_SIZE;
    Check(stored.size() == (overrun ? RING_SIZE : frames.size()));
    for (size_t i = 0; i < stored.size(); ++i)
        Check(Same(stored[i], frames[i]));
    Check(rx.dev.statusBits == (status | (overrun ? STATUS_OVERRUN : 0)));
    Check((rx.dev.statusFlags & 1u) == (anyStatus ? 1u : 0u));
    return 0;
}
