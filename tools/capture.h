// Capture files of CAN frames that packet analysers open: classic pcap and
// pcapng, link type LINKTYPE_CAN_SOCKETCAN (227).  Each packet is the
// 16-byte SocketCAN frame: the identifier in network byte order with
// CAN_EFF_FLAG (extended) and CAN_RTR_FLAG (remote) in its top bits, the
// data length, three bytes of padding and reserved space, and eight data
// bytes.  Public header only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frame_text.h"
#include "tavro_api.h"

namespace tools {

constexpr uint32_t kLinkTypeSocketCan = 227;
constexpr uint32_t kCanEffFlag = 0x80000000u;
constexpr uint32_t kCanRtrFlag = 0x40000000u;
constexpr uint32_t kCanErrFlag = 0x20000000u;
constexpr size_t kSocketCanFrameSize = 16;

// The SocketCAN frame of a message (extended, remote flags as SocketCAN
// sets them; a remote frame carries its requested length and no data).
void EncodeSocketCan(const CanMessage &m, uint8_t out[kSocketCanFrameSize]);

enum class CaptureFormat { Pcap, Pcapng };

// Classic pcap for a name ending in ".pcap", pcapng for anything else.
CaptureFormat CaptureFormatFor(const std::string &path);

// Writes a capture file.  Packets are gathered in memory and reach the file
// as whole blocks only, in one write each time flush() is called (and when
// the buffer grows large), so that the file is a valid capture at every
// moment between writes.  In pcapng no block crosses a 4 KiB boundary of
// the file (a padding block fills the rest of a page where one would), so
// that the file ends between blocks even while a write is under way: the
// kernel makes a file grow page by page.
class CaptureWriter {
public:
    CaptureWriter() = default;
    ~CaptureWriter();
    CaptureWriter(const CaptureWriter &) = delete;
    CaptureWriter &operator=(const CaptureWriter &) = delete;

    // Creates (or truncates) path; "-" is standard output.  interfaceName
    // goes into the pcapng interface block, application into its section
    // header.  Writes the file header at once.  On failure false and
    // *error says why.
    bool open(const std::string &path, CaptureFormat format,
              const std::string &interfaceName, const std::string &application,
              std::string *error);
    // Takes an open descriptor (a fifo, say), which close() closes.
    bool open(int fd, CaptureFormat format, const std::string &interfaceName,
              const std::string &application, std::string *error);

    // Adds one frame received at timeNs (nanoseconds since the epoch).  A
    // pcapng packet of a frame with an adapter time stamp carries it in its
    // comment ("adapter timestamp 12345 ms").
    void add(const CanMessage &m, uint64_t timeNs);
    // Writes what has been added.  False on a failed write (see error()).
    bool flush();
    // Flushes and closes; false when anything failed.
    bool close();

    bool isOpen() const { return fd_ >= 0; }
    // The errno of the first failure; 0 when nothing failed.
    int error() const { return error_; }
    int fd() const { return fd_; }

private:
    bool start(CaptureFormat format, const std::string &interfaceName,
               const std::string &application, std::string *error);
    void appendBlock(const std::vector<uint8_t> &block);

    int fd_ = -1;
    bool ownFd_ = false;
    int error_ = 0;
    CaptureFormat format_ = CaptureFormat::Pcapng;
    std::vector<uint8_t> buffer_;
    uint64_t written_ = 0;  // the file's size before buffer_
};

// True when data starts like a pcap or pcapng file.
bool LooksLikeCapture(const std::string &data);

// Reads the frames of a pcap or pcapng file held in data.  Packets must
// have link type 227 and be classic CAN frames (at most 8 data bytes);
// error frames are skipped.  Each record gets the packet's time (usec) and
// its interface's name (pcapng if_name; empty otherwise).  False with
// *error ("packet 12: ...") for anything else.
bool ReadCapture(const std::string &data, std::vector<LogRecord> *out,
                 std::string *error);

}  // namespace tools
