// Feeds arbitrary adapter bytes to the line parser, in reads of the sizes
// the receive thread uses, and checks that every stored record is sound.
// Build with -DTAVRO_FUZZ=ON and clang; run: scripts/test.sh fuzz
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "rx_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static RxRecord rx;
    DeviceContext &dev = rx.dev;
    rx.parser = LineParser{0, 0};
    // The first byte chooses the read size, so lines are cut anywhere.
    size_t chunk = size != 0 ? data[0] % 63 + 1 : 1;
    // The parser must always leave room for the next read.
    if (size > 1 && !rx.stream(data + 1, size - 1, chunk)) std::abort();
    CanMessage m;
    while (GetMsgFromBuf(&dev, &m) == ERR_OK) {
        if (m.Size > 8) std::abort();
        if ((m.Flags & FLAG_EXTENDED) == 0 && m.Id > 0xFFF) std::abort();
    }
    return 0;
}
