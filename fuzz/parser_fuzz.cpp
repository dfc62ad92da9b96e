// Feeds arbitrary adapter bytes to the line parser, in reads of the sizes
// the receive thread uses, and checks that every stored record is sound.
// Build with -DTAVRO_FUZZ=ON and clang; run: build/fuzz/fuzz/parser_fuzz -max_total_time=60
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tavro_internal.h"

namespace {

struct FuzzDevice {
    DeviceContext dev;
    FuzzDevice() {
        InitRecord(&dev);
        dev.lineBuffer = static_cast<uint8_t *>(std::malloc(LINE_BUFFER_SIZE));
        dev.ringStorage = static_cast<CanMessage *>(std::malloc(RING_SIZE * sizeof(CanMessage)));
        pthread_mutex_init(&dev.ringMutex, nullptr);
        pthread_mutex_init(&dev.rxMutex, nullptr);
        pthread_cond_init(&dev.rxCond, nullptr);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static FuzzDevice f;
    DeviceContext &dev = f.dev;
    LineParser parser{0, 0};
    // The first byte chooses the read size, so lines are cut anywhere.
    size_t chunk = size != 0 ? data[0] % 63 + 1 : 1;
    for (size_t pos = 1; pos < size;) {
        uint32_t room = LINE_BUFFER_SIZE - 1 - parser.carry;
        if (room == 0) std::abort();  // the parser must always leave room
        size_t n = std::min<size_t>({size_t{room}, chunk, size - pos});
        std::memcpy(dev.lineBuffer + parser.carry, data + pos, n);
        pos += n;
        ParseReceived(&dev, &parser, static_cast<uint32_t>(n));
        if (parser.carry >= LINE_BUFFER_SIZE - 1) std::abort();
    }
    CanMessage m;
    while (GetMsgFromBuf(&dev, &m) == ERR_OK) {
        bool remote = (m.Flags & FLAG_REMOTE) != 0;
        if (!remote && m.Size > 8) std::abort();
        if ((m.Flags & FLAG_EXTENDED) == 0 && m.Id > 0xFFF) std::abort();
    }
    return 0;
}
