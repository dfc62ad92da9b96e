/*
 * Writes CAN frames to pcap or pcapng captures and reads such captures back as log records, both
 * by way of the SocketCAN frame layout. For writing, open sets the descriptor and has the file
 * headers written; add then gathers encoded frames in a buffer, which flush empties to the
 * descriptor and close drains a last time. For reading, the whole capture is held in one string,
 * its first four bytes choose the parser, and both parsers hand packet bytes to the same decoder.
 * A write error is kept and makes later flushes fail; a reading error ends the parse with a
 * message.
 */
#include "capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tools {
namespace {

// The pcap magic also tells the unit of the fraction in each packet header, microseconds or
// nanoseconds. The writer uses the first; the reader takes both.
constexpr uint32_t kPcapMagicUsec = 0xA1B2C3D4u;
constexpr uint32_t kPcapMagicNsec = 0xA1B23C4Du;
// Reads the same in either byte order, so a section header is recognised before its order is
// known.
constexpr uint32_t kPcapngSection = 0x0A0D0D0Au;
constexpr uint32_t kPcapngByteOrder = 0x1A2B3C4Du;
constexpr uint32_t kBlockInterface = 1;
constexpr uint32_t kBlockPacketObsolete = 2;
constexpr uint32_t kBlockSimplePacket = 3;
constexpr uint32_t kBlockEnhancedPacket = 6;
// A block type of the local-use range (top bit set), which readers skip:
// the padding that keeps blocks within pages.
constexpr uint32_t kBlockPadding = 0x80000001u;
constexpr size_t kPage = 4096;
constexpr uint16_t kOptEnd = 0;
constexpr uint16_t kOptComment = 1;
constexpr uint16_t kOptIfName = 2;
constexpr uint16_t kOptShbUserAppl = 4;
constexpr uint16_t kOptIfTsResol = 9;
// Gathered packets are written once this much is waiting.
constexpr size_t kFlushBytes = 64 * 1024;

// --- writing, in the host's byte order (the magic numbers tell it) ---

void Put16(std::vector<uint8_t> &b, uint16_t v) {
    const size_t at = b.size();
    b.resize(at + 2);
    std::memcpy(&b[at], &v, 2);
}

void Put32(std::vector<uint8_t> &b, uint32_t v) {
    const size_t at = b.size();
    b.resize(at + 4);
    std::memcpy(&b[at], &v, 4);
}

void PutPadded(std::vector<uint8_t> &b, const void *data, size_t len) {
    const auto *p = static_cast<const uint8_t *>(data);
    b.insert(b.end(), p, p + len);
    // The outer % 4 keeps whole words from growing: 5 bytes get 3 zeros, 8 bytes get (4 - 0) % 4 =
    // 0.
    b.resize(b.size() + (4 - len % 4) % 4, 0);
}

void PutOption(std::vector<uint8_t> &b, uint16_t code, const void *data,
               size_t len) {
    Put16(b, code);
    // The length leaves the padding out, so a reader has to round it up to find the next option.
    Put16(b, static_cast<uint16_t>(len));
    PutPadded(b, data, len);
}

// A pcapng block of the given type around body: type, total length, body,
// total length.
void PutBlock(std::vector<uint8_t> &b, uint32_t type,
              const std::vector<uint8_t> &body) {
    // 12 bytes are the type and the two lengths. The body must already be a multiple of 4 long, as
    // nothing is padded here.
    const auto total = static_cast<uint32_t>(12 + body.size());
    Put32(b, type);
    Put32(b, total);
    b.insert(b.end(), body.begin(), body.end());
    Put32(b, total);
}

bool WriteAll(int fd, const uint8_t *p, size_t len) {
    // A short write goes on from where it stopped, and one interrupted by a signal is tried again.
    while (len > 0) {
        const ssize_t n = ::write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= size_t(n);
    }
    return true;
}

// --- reading, in the byte order of the file (or section) ---

struct Reader {
    // Held by reference, so the string must outlive the reader.
    const std::string &data;
    bool swap = false;

    bool has(size_t at, size_t len) const {
        // Subtracting, once at is known to be within the data, avoids the overflow that at + len
        // could have with a huge length from the file.
        return at <= data.size() && len <= data.size() - at;
    }
    // Copies the bytes because the offset need not be aligned. Nothing is checked here: callers
    // make sure with has, or with a checked block length, that the bytes exist.
    uint32_t u32(size_t at) const {
        uint32_t v;
        std::memcpy(&v, data.data() + at, 4);
        return swap ? __builtin_bswap32(v) : v;
    }
    uint16_t u16(size_t at) const {
        uint16_t v;
        std::memcpy(&v, data.data() + at, 2);
        return swap ? __builtin_bswap16(v) : v;
    }
};

std::string PacketError(size_t number, const char *what) {
    return "packet " + std::to_string(number) + ": " + what;
}

// One SocketCAN frame into a record; *skip for an error frame.
bool DecodeSocketCan(const uint8_t *p, size_t len, size_t number, CanMessage *m,
                     bool *skip, std::string *error) {
    *m = CanMessage{};
    *skip = false;
    if (len < 8) {
        *error = PacketError(number, "shorter than a SocketCAN frame");
        return false;
    }
    // The identifier word is big-endian in this link type whatever the byte order of the capture,
    // so it does not go through Reader's swap.
    const uint32_t raw = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 |
                         uint32_t(p[2]) << 8 | uint32_t(p[3]);
    // Tested before size and identifier, so that an error frame is passed over instead of failing
    // the whole capture.
    if (raw & kCanErrFlag) {
        *skip = true;
        return true;
    }
    const uint8_t size = p[4];
    if (size > 8) {
        *error = PacketError(number,
                             "a CAN FD frame (more than 8 data bytes); only "
                             "classic CAN frames can be sent");
        return false;
    }
    const bool extended = (raw & kCanEffFlag) != 0;
    // The error flag is known to be clear here. Stray bits above a standard identifier's 11
    // survive the mask, so the test below refuses them instead of cutting them off.
    const uint32_t id = raw & ~(kCanEffFlag | kCanRtrFlag);
    if (id > (extended ? 0x1FFFFFFFu : 0x7FFu)) {
        *error =
            PacketError(number, extended ? "extended identifier above 1FFFFFFF"
                                         : "standard identifier above 7FF");
        return false;
    }
    m->Id = id;
    m->Size = size;
    m->Flags = extended ? FLAG_EXTENDED : FLAG_STANDARD;
    // A remote frame keeps its length code but carries no data, so it returns before the data
    // length is checked and Data stays zeroed.
    if (raw & kCanRtrFlag) {
        m->Flags |= FLAG_REMOTE;
        return true;
    }
    if (len < 8 + size_t(size)) {
        *error = PacketError(number, "its data is cut short");
        return false;
    }
    std::memcpy(m->Data, p + 8, size);
    return true;
}

bool ReadPcap(const std::string &data, std::vector<LogRecord> *out,
              std::string *error) {
    Reader r{data};
    if (!r.has(0, 24)) {
        *error = "the pcap file header is cut short";
        return false;
    }
    // Tried as it stands, then swapped. If the swapped value matches, swap stays set for every
    // later field.
    uint32_t magic = r.u32(0);
    if (magic != kPcapMagicUsec && magic != kPcapMagicNsec) {
        r.swap = true;
        magic = r.u32(0);
    }
    if (magic != kPcapMagicUsec && magic != kPcapMagicNsec) {
        *error = "not a pcap or pcapng file";
        return false;
    }
    const bool nsec = magic == kPcapMagicNsec;
    // Only the low 16 bits are the link type; the upper ones can hold other details.
    const uint32_t link = r.u32(20) & 0xFFFF;
    if (link != kLinkTypeSocketCan) {
        *error =
            "link type " + std::to_string(link) + ", not CAN (SocketCAN, 227)";
        return false;
    }
    size_t at = 24;
    for (size_t number = 1; at < data.size(); ++number) {
        if (!r.has(at, 16)) {
            *error = PacketError(number, "its header is cut short");
            return false;
        }
        const uint64_t sec = r.u32(at), frac = r.u32(at + 4);
        const uint32_t caplen = r.u32(at + 8);
        if (!r.has(at + 16, caplen)) {
            *error = PacketError(number, "cut short");
            return false;
        }
        LogRecord rec;
        bool skip = false;
        if (!DecodeSocketCan(
                reinterpret_cast<const uint8_t *>(data.data()) + at + 16,
                caplen, number, &rec.msg, &skip, error))
            return false;
        // Nanoseconds are cut, not rounded: a fraction of 1999 ns counts as 1 microsecond.
        rec.usec = int64_t(sec * 1000000 + (nsec ? frac / 1000 : frac));
        if (!skip) out->push_back(rec);
        // Skipped error frames are stepped over too. Packets in pcap follow each other without
        // padding.
        at += 16 + size_t(caplen);
    }
    return true;
}

struct Interface {
    uint32_t link = 0;
    // Time stamp units: 10^-exponent or 2^-exponent of a second.
    bool binary = false;
    // Microseconds, the pcapng default, which holds when the interface block has no resolution
    // option.
    unsigned exponent = 6;
    std::string name;

    // Microseconds, held to 2^62 (some 146,000 years), so that differences
    // of two of them stay in range.
    int64_t usec(uint64_t ticks) const {
        using Wide = unsigned __int128;
        // 128 bits, because 64-bit ticks times a million would overflow before the shift or the
        // limit below.
        Wide v = 0;
        if (binary) {
            v = Wide(ticks) * 1000000 >> exponent;
        } else {
            // At most one of the two loops runs. Exponent 9 gives scale 1000 and divides, so
            // 1500000 ticks become 1500; exponent 3 gives 1000 and multiplies, so 5 ticks become
            // 5000.
            Wide scale = 1;
            for (unsigned i = 6; i < exponent; ++i) scale *= 10;
            for (unsigned i = exponent; i < 6; ++i) scale *= 10;
            v = exponent >= 6 ? Wide(ticks) / scale : Wide(ticks) * scale;
        }
        const Wide limit = Wide(1) << 62;
        return int64_t(v < limit ? v : limit);
    }
};

// Walks the blocks in file order: interface blocks fill a table, packet blocks index it, and
// blocks of other types, padding included, are stepped over by their length. Packet numbers run on
// across sections and count skipped error frames, so a message gives the packet's place in the
// file.
bool ReadPcapng(const std::string &data, std::vector<LogRecord> *out,
                std::string *error) {
    Reader r{data};
    std::vector<Interface> interfaces;
    size_t at = 0, number = 0;
    // Simple packets carry no time stamp and take that of the last stamped packet, or 0 if there
    // was none.
    int64_t lastUsec = 0;
    while (at < data.size()) {
        if (!r.has(at, 12)) {
            *error = "a block is cut short at byte " + std::to_string(at);
            return false;
        }
        const uint32_t type = r.u32(at);
        if (type == kPcapngSection) {
            // Sections may differ in byte order, so it is worked out afresh for each one, and
            // before the block length is read, which depends on it.
            r.swap = false;
            if (r.u32(at + 8) != kPcapngByteOrder) r.swap = true;
            if (r.u32(at + 8) != kPcapngByteOrder) {
                *error = "bad section header at byte " + std::to_string(at);
                return false;
            }
            // Interface numbers start from 0 again in each section.
            interfaces.clear();
        }
        const uint32_t len = r.u32(at + 4);
        // The minimum of 12 guarantees that the loop moves on; a length of 0 would otherwise
        // repeat the same block for ever.
        if (len < 12 || len % 4 != 0 || !r.has(at, len)) {
            *error = "bad block length at byte " + std::to_string(at);
            return false;
        }
        const size_t end = at + len - 4;  // before the trailing length
        const auto *bytes = reinterpret_cast<const uint8_t *>(data.data());
        if (type == kBlockInterface && len >= 20) {
            Interface itf;
            itf.link = r.u16(at + 8);
            // Options start after the 8 bytes of block type and length and the 8 bytes of fixed
            // interface fields.
            for (size_t o = at + 16; o + 4 <= end;) {
                const uint16_t code = r.u16(o), olen = r.u16(o + 2);
                // An option that would run past the block ends the list without an error, and what
                // was read before it stays.
                if (code == kOptEnd || o + 4 + olen > end) break;
                if (code == kOptIfTsResol && olen >= 1) {
                    // The top bit chooses powers of two, the low seven are the exponent: 9 means
                    // nanoseconds, 0x8A means 2^-10 s. The limits below keep the shift and the
                    // power of ten in usec within 128 bits.
                    itf.binary = (bytes[o + 4] & 0x80) != 0;
                    itf.exponent = bytes[o + 4] & 0x7F;
                    if (itf.binary ? itf.exponent > 63 : itf.exponent > 24) {
                        *error = "interface " +
                                 std::to_string(interfaces.size()) +
                                 ": time stamp resolution out of range";
                        return false;
                    }
                }
                if (code == kOptIfName) itf.name.assign(data, o + 4, olen);
                // Steps over the padding as well: a 5-byte value takes 4 + 8 = 12 bytes.
                o += 4 + (olen + 3u) / 4 * 4;
            }
            interfaces.push_back(itf);
        } else if (type == kBlockEnhancedPacket ||
                   type == kBlockPacketObsolete || type == kBlockSimplePacket) {
            ++number;
            const bool simple = type == kBlockSimplePacket;
            // Fixed fields plus 12 bytes of framing: 4 + 12 for a simple packet, 20 + 12 for the
            // others. Checking this keeps end - dataAt below from wrapping under zero.
            const size_t head = simple ? 16 : 32;
            if (len < head) {
                *error = PacketError(number, "its block is cut short");
                return false;
            }
            // A simple packet belongs to interface 0 by definition. The obsolete block has only a
            // 16-bit interface number, where the enhanced one uses all 32 bits.
            const uint32_t iface = simple ? 0
                                   : type == kBlockPacketObsolete
                                       ? r.u16(at + 8)
                                       : r.u32(at + 8);
            if (iface >= interfaces.size()) {
                *error = PacketError(number, "no interface block for it");
                return false;
            }
            const Interface &itf = interfaces[iface];
            if (itf.link != kLinkTypeSocketCan) {
                *error = PacketError(number, "") + "link type " +
                         std::to_string(itf.link) +
                         ", not CAN (SocketCAN, 227)";
                return false;
            }
            uint32_t caplen = simple ? r.u32(at + 8) : r.u32(at + 20);
            const size_t dataAt = at + (simple ? 12 : 28);
            // A simple packet block states the packet's original length, which may exceed what was
            // captured, so it is held to the room in the block. For the other kinds such a length
            // is an error.
            if (simple && caplen > end - dataAt)
                caplen = uint32_t(end - dataAt);
            if (caplen > end - dataAt) {
                *error = PacketError(number, "cut short");
                return false;
            }
            LogRecord rec;
            bool skip = false;
            if (!DecodeSocketCan(bytes + dataAt, caplen, number, &rec.msg,
                                 &skip, error))
                return false;
            // The high half of the ticks comes first. This is done before the skip test, so an
            // error frame's time also serves the simple packets after it.
            if (!simple)
                lastUsec =
                    itf.usec(uint64_t(r.u32(at + 12)) << 32 | r.u32(at + 16));
            rec.usec = lastUsec;
            rec.device = itf.name;
            if (!skip) out->push_back(rec);
        }
        at += len;
    }
    return true;
}

}  // namespace

void EncodeSocketCan(const CanMessage &m, uint8_t out[kSocketCanFrameSize]) {
    // Clears the filler bytes and the data bytes that a short or remote frame leaves unset.
    std::memset(out, 0, kSocketCanFrameSize);
    const bool extended = (m.Flags & FLAG_EXTENDED) != 0;
    // Trimmed to its width before the flags go in, so stray high bits of Id cannot turn into
    // flags.
    uint32_t id = m.Id & (extended ? 0x1FFFFFFFu : 0x7FFu);
    if (extended) id |= kCanEffFlag;
    if (m.Flags & FLAG_REMOTE) id |= kCanRtrFlag;
    out[0] = uint8_t(id >> 24);
    out[1] = uint8_t(id >> 16);
    out[2] = uint8_t(id >> 8);
    out[3] = uint8_t(id);
    const uint8_t size = m.Size > 8 ? 8 : m.Size;
    out[4] = size;
    if (!(m.Flags & FLAG_REMOTE)) std::memcpy(out + 8, m.Data, size);
}

CaptureFormat CaptureFormatFor(const std::string &path) {
    const std::string ext = ".pcap";
    // The comparison minds case, and the name must be longer than the extension: both a.PCAP and a
    // bare .pcap give pcapng.
    return path.size() > ext.size() &&
                   path.compare(path.size() - ext.size(), ext.size(), ext) == 0
               ? CaptureFormat::Pcap
               : CaptureFormat::Pcapng;
}

CaptureWriter::~CaptureWriter() { close(); }

bool CaptureWriter::open(const std::string &path, CaptureFormat format,
                         const std::string &interfaceName,
                         const std::string &application, std::string *error) {
    if (path == "-") {
        fd_ = STDOUT_FILENO;
        // Standard output belongs to the process, so close flushes to it but leaves it open.
        ownFd_ = false;
    } else {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                     0644);
        if (fd_ < 0) {
            *error = "cannot write " + path + ": " + std::strerror(errno);
            return false;
        }
        ownFd_ = true;
    }
    if (start(format, interfaceName, application, error)) return true;
    *error = "writing " + path + ": " + *error;
    return false;
}

bool CaptureWriter::open(int fd, CaptureFormat format,
                         const std::string &interfaceName,
                         const std::string &application, std::string *error) {
    fd_ = fd;
    // The writer owns the descriptor from here on, even when start fails; close or the destructor
    // then closes it.
    ownFd_ = true;
    return start(format, interfaceName, application, error);
}

bool CaptureWriter::start(CaptureFormat format,
                          const std::string &interfaceName,
                          const std::string &application, std::string *error) {
    format_ = format;
    error_ = 0;
    buffer_.clear();
    // appendBlock reckons pages from the start of the file, so the count begins at the present
    // offset. A pipe has none; lseek gives -1, taken as 0.
    const off_t at = lseek(fd_, 0, SEEK_CUR);  // not 0 for a file appended to
    written_ = at > 0 ? uint64_t(at) : 0;
    if (format == CaptureFormat::Pcap) {
        Put32(buffer_, kPcapMagicUsec);
        Put16(buffer_, 2);
        Put16(buffer_, 4);
        Put32(buffer_, 0);  // time zone
        Put32(buffer_, 0);  // accuracy
        Put32(buffer_, kSocketCanFrameSize);
        Put32(buffer_, kLinkTypeSocketCan);
    } else {
        std::vector<uint8_t> body;
        Put32(body, kPcapngByteOrder);
        Put16(body, 1);
        Put16(body, 0);
        Put32(body, 0xFFFFFFFFu);  // section length unknown
        Put32(body, 0xFFFFFFFFu);
        PutOption(body, kOptShbUserAppl, application.data(),
                  application.size());
        PutOption(body, kOptEnd, nullptr, 0);
        std::vector<uint8_t> block;
        PutBlock(block, kPcapngSection, body);
        appendBlock(block);
        body.clear();
        Put16(body, kLinkTypeSocketCan);
        Put16(body, 0);
        Put32(body, kSocketCanFrameSize);
        PutOption(body, kOptIfName, interfaceName.data(), interfaceName.size());
        // Declares the unit of the packet times, which lets add store timeNs unscaled.
        const uint8_t nanoseconds = 9;
        PutOption(body, kOptIfTsResol, &nanoseconds, 1);
        PutOption(body, kOptEnd, nullptr, 0);
        block.clear();
        PutBlock(block, kBlockInterface, body);
        appendBlock(block);
    }
    // Sent at once, so that an unwritable target already fails in open and whoever reads a pipe
    // gets the headers before the first frame.
    if (flush()) return true;
    *error = std::strerror(error_);
    return false;
}

void CaptureWriter::add(const CanMessage &m, uint64_t timeNs) {
    uint8_t frame[kSocketCanFrameSize];
    EncodeSocketCan(m, frame);
    if (format_ == CaptureFormat::Pcap) {
        // 1234567890 ns are stored as 1 s and 234567 microseconds; the last 890 ns are lost in
        // this format.
        Put32(buffer_, uint32_t(timeNs / 1000000000u));
        Put32(buffer_, uint32_t(timeNs % 1000000000u / 1000u));
        Put32(buffer_, kSocketCanFrameSize);
        Put32(buffer_, kSocketCanFrameSize);
        buffer_.insert(buffer_.end(), frame, frame + sizeof frame);
    } else {
        std::vector<uint8_t> body;
        body.reserve(96);
        Put32(body, 0);  // interface 0
        Put32(body, uint32_t(timeNs >> 32));
        Put32(body, uint32_t(timeNs));
        Put32(body, kSocketCanFrameSize);
        Put32(body, kSocketCanFrameSize);
        body.insert(body.end(), frame, frame + sizeof frame);
        // The packet header has no field for the adapter's own time stamp, so it goes along as a
        // comment. The pcap branch has no place for it and drops it.
        if (m.Flags & FLAG_TIMESTAMP) {
            const std::string comment =
                "adapter timestamp " + std::to_string(m.Timestamp) + " ms";
            PutOption(body, kOptComment, comment.data(), comment.size());
            PutOption(body, kOptEnd, nullptr, 0);
        }
        std::vector<uint8_t> block;
        block.reserve(body.size() + 12);
        PutBlock(block, kBlockEnhancedPacket, body);
        appendBlock(block);
    }
    // The result can be ignored here: a failure stays in error_, and the next flush or close
    // reports it.
    if (buffer_.size() >= kFlushBytes) flush();
}

void CaptureWriter::appendBlock(const std::vector<uint8_t> &block) {
    // What is left of the page after the block must be 0 or room for a
    // padding block (12 bytes at least); so it is never 4 or 8 here either.
    const size_t room = kPage - (written_ + buffer_.size()) % kPage;
    // With 100 bytes left, a block of 92 would leave 8, too few for padding later, so 100 bytes of
    // padding go in first and the block starts the next page. A block of 88 leaves 12 and goes in
    // directly.
    const size_t after = block.size() <= room ? room - block.size() : 0;
    if (room >= 12 && (block.size() > room || after == 4 || after == 8))
        PutBlock(buffer_, kBlockPadding, std::vector<uint8_t>(room - 12, 0));
    buffer_.insert(buffer_.end(), block.begin(), block.end());
}

bool CaptureWriter::flush() {
    // An earlier error fails every later flush, so it cannot be hidden by a write that happens to
    // succeed.
    if (fd_ < 0 || error_ != 0) return false;
    if (buffer_.empty()) return true;
    const bool ok = WriteAll(fd_, buffer_.data(), buffer_.size());
    // Written and waiting bytes are counted together in appendBlock, so moving them from one to
    // the other leaves the page position unchanged.
    written_ += buffer_.size();
    buffer_.clear();
    // error_ must not stay 0 after a failure, as 0 means no error; a write that returns 0 need not
    // set errno.
    if (!ok) error_ = errno != 0 ? errno : EIO;
    return ok;
}

bool CaptureWriter::close() {
    // Makes a second call harmless, as when the destructor runs after an explicit close.
    if (fd_ < 0) return true;
    bool ok = flush();
    // The descriptor is closed even if the flush failed, and the flush's error is then the one
    // kept.
    if (ownFd_ && ::close(fd_) != 0) {
        if (error_ == 0) error_ = errno;
        ok = false;
    }
    fd_ = -1;
    return ok;
}

bool LooksLikeCapture(const std::string &data) {
    if (data.size() < 4) return false;
    uint32_t magic;
    std::memcpy(&magic, data.data(), 4);
    // Both byte orders count, since the capture may come from a host of the other kind.
    for (const uint32_t m : {kPcapMagicUsec, kPcapMagicNsec, kPcapngSection})
        if (magic == m || magic == __builtin_bswap32(m)) return true;
    return false;
}

bool ReadCapture(const std::string &data, std::vector<LogRecord> *out,
                 std::string *error) {
    uint32_t magic = 0;
    if (data.size() >= 4) std::memcpy(&magic, data.data(), 4);
    // No swapped comparison is needed, as the section type reads the same both ways. Anything
    // else, data too short for a magic included, goes to ReadPcap, which supplies the error text.
    // Records read before a failure stay in *out.
    return magic == kPcapngSection ? ReadPcapng(data, out, error)
                                   : ReadPcap(data, out, error);
}

}  // namespace tools
