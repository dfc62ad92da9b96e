// Feeds arbitrary adapter bytes to the line splitter, in reads of a size
// the input chooses, and the lines to the decoders; checks that every line
// keeps the length rule and every decoded record is sound.
// Build with -DTAVRO_FUZZ=ON and clang; run: scripts/test.sh fuzz
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tavro_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the read size, so lines are cut anywhere.
    size_t chunk = data[0] % 64 + 1;
    LineSplitter s{};
    for (size_t at = 1; at < size; at += chunk) {
        LineFeed(&s, data + at, std::min(chunk, size - at));
        const char *line = nullptr;
        uint32_t len = 0;
        while (LineNext(&s, &line, &len)) {
            if (len == 0 || len >= MAX_LINE_BYTES) std::abort();
            if (std::memchr(line, '\r', len) != nullptr || std::memchr(line, '\0', len) != nullptr)
                std::abort();
            CanMessage m;
            if (DecodeFrameLine(line, len, &m)) {
                if (m.Size > 8) std::abort();
                if ((m.Flags & FLAG_EXTENDED) == 0 && m.Id > 0xFFF) std::abort();
                if ((m.Flags & FLAG_REMOTE) != 0 && std::any_of(m.Data, m.Data + 8, [](uint8_t b) { return b != 0; }))
                    std::abort();
            }
            uint32_t bits = 0;
            if (DecodeStatusLine(line, len, &bits) && bits > 0xFF) std::abort();
        }
        if (s.carried >= MAX_LINE_BYTES) std::abort();
    }
    return 0;
}
