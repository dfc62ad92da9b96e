// Feeds arbitrary bytes to the capture file reader of tavro-play and checks
// what it accepts: frames a tool could send, which a pcap file written from
// them gives back unchanged.  Build with -DTAVRO_FUZZ=ON and clang.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

void Put32(std::string &s, uint32_t v) {
    s.append(reinterpret_cast<const char *>(&v), 4);
}

// A classic pcap file of the records, microseconds, host byte order.
std::string Pcap(const std::vector<tools::LogRecord> &records) {
    std::string s;
    Put32(s, 0xA1B2C3D4u);
    Put32(s, 0x00040002u);  // version 2.4
    Put32(s, 0);
    Put32(s, 0);
    Put32(s, 16);
    Put32(s, tools::kLinkTypeSocketCan);
    for (const tools::LogRecord &r : records) {
        Put32(s, uint32_t(r.usec / 1000000));
        Put32(s, uint32_t(r.usec % 1000000));
        Put32(s, tools::kSocketCanFrameSize);
        Put32(s, tools::kSocketCanFrameSize);
        uint8_t frame[tools::kSocketCanFrameSize];
        tools::EncodeSocketCan(r.msg, frame);
        s.append(reinterpret_cast<const char *>(frame), sizeof frame);
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    std::vector<tools::LogRecord> records;
    std::string error;
    if (!tools::ReadCapture(bytes, &records, &error)) {
        Check(!error.empty());
        return 0;
    }
    Check(tools::LooksLikeCapture(bytes));
    for (tools::LogRecord &r : records) {
        const CanMessage &m = r.msg;
        const bool extended = (m.Flags & FLAG_EXTENDED) != 0;
        Check(m.Size <= 8);
        Check(m.Id <= (extended ? 0x1FFFFFFFu : 0x7FFu));
        Check((m.Flags & ~(FLAG_STANDARD | FLAG_EXTENDED | FLAG_REMOTE)) == 0);
        if (m.Flags & FLAG_REMOTE)
            for (uint8_t b : m.Data) Check(b == 0);
        // Times the classic format can hold.
        r.usec = int64_t(uint64_t(r.usec) % (uint64_t(UINT32_MAX) * 1000000));
        r.device.clear();
    }
    std::vector<tools::LogRecord> again;
    Check(tools::ReadCapture(Pcap(records), &again, &error));
    Check(again.size() == records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        Check(std::memcmp(&again[i].msg, &records[i].msg, sizeof(CanMessage)) ==
              0);
        Check(again[i].usec == records[i].usec);
    }
    return 0;
}
