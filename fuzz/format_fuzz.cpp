// FormatFrame over arbitrary records.  A record the line layout cannot carry,
// or with an identifier no CAN frame has, is refused; any other gives exactly the line of an independent encoder,
// which reads only the first Size bytes of Data, and nothing is written
// behind the line.
// Build with -DTAVRO_FUZZ=ON and clang; run: build/fuzz/fuzz/format_fuzz -max_total_time=60
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tavro_internal.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

std::string Encode(const CanMessage &m) {
    const bool ext = (m.Flags & FLAG_EXTENDED) != 0,
               rtr = (m.Flags & FLAG_REMOTE) != 0;
    // An identifier beyond its format's 11 or 29 bits is no CAN frame.
    if (m.Size > 8 || m.Id > (ext ? 0x1FFFFFFFu : 0x7FFu)) return "";
    char head[16];
    std::snprintf(head, sizeof head, ext ? "%c%08X%u" : "%c%03X%u",
                  ext ? (rtr ? 'R' : 'T') : (rtr ? 'r' : 't'),
                  static_cast<unsigned>(m.Id), static_cast<unsigned>(m.Size));
    std::string line = head;
    for (unsigned i = 0; !rtr && i < m.Size; ++i) {
        char byte[3];
        std::snprintf(byte, sizeof byte, "%02X", m.Data[i]);
        line += byte;
    }
    return line + "\r";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    CanMessage msg;
    std::memset(&msg, 0, sizeof msg);
    std::memcpy(&msg, data, size < sizeof msg ? size : sizeof msg);

    // The line in a block of its own size, filled with a marker: a write
    // past the block is caught by the sanitizer, one past the line here.
    constexpr uint8_t MARK = 0xA5;
    auto *line = static_cast<char *>(std::malloc(FRAME_LINE_SIZE));
    std::memset(line, MARK, FRAME_LINE_SIZE);
    int32_t len = FormatFrame(line, msg);

    const std::string want = Encode(msg);
    Check(len >= 0 && static_cast<size_t>(len) == want.size());
    Check(std::memcmp(line, want.data(), want.size()) == 0);
    for (uint32_t i = static_cast<uint32_t>(len); i < FRAME_LINE_SIZE; ++i)
        Check(static_cast<uint8_t>(line[i]) == MARK);
    std::free(line);
    return 0;
}
