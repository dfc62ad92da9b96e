// tavro-send - sends frames through an adapter.
//
//   tavro-send DEVICE FRAME...
//
// FRAME: 123#11223344 (standard), 1ABCDEF0#AB (extended: more than three id
// digits), 123#R (remote).  Every frame is checked before the device opens.
#include <cstdio>
#include <vector>

#include "frame_text.h"
#include "report_error.h"
#include "tavro_api.h"

namespace {

int Fail(const char *what, int32_t code) { return tools::ReportError("tavro-send", what, code); }

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fputs("usage: tavro-send DEVICE FRAME...  (FRAME: 123#1122, 1ABCDEF0#AB, 123#R)\n", stderr);
        return 2;
    }
    std::vector<CanMessage> frames(static_cast<size_t>(argc - 2));
    for (int i = 2; i < argc; ++i) {
        if (!tools::ParseFrame(argv[i], &frames[static_cast<size_t>(i - 2)])) {
            std::fprintf(stderr, "tavro-send: bad frame '%s'\n"
                                 "usage: tavro-send DEVICE FRAME...  (FRAME: 123#1122, 1ABCDEF0#AB, 123#R)\n",
                         argv[i]);
            return 2;
        }
    }

    const int32_t h = TAVRO_Open(argv[1], MODE_NORMAL);
    if (h < 0) return Fail(argv[1], h);
    int rc = 0;
    uint32_t n = 0;
    int32_t r = TAVRO_Write(h, frames.data(), static_cast<uint32_t>(frames.size()), &n);
    if (r != ERR_OK) {
        rc = Fail("write", r);
    } else if (n != frames.size()) {
        std::fprintf(stderr, "tavro-send: write: %u of %zu frames queued\n", n, frames.size());
        rc = 1;
    }
    r = TAVRO_Flush(h);
    if (r != ERR_OK && rc == 0) rc = Fail("flush", r);
    r = TAVRO_Close(h);
    if (r != ERR_OK && rc == 0) rc = Fail("close", r);
    return rc;
}
