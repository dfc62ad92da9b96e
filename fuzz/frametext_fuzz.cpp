// Feeds arbitrary text to the tools' frame, log-line and filter readers and
// checks what they accept: a frame a tool could send, written back as the
// same frame.  Build with -DTAVRO_FUZZ=ON and clang.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frame_text.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

void CheckFrame(const CanMessage &m) {
    const bool extended = (m.Flags & FLAG_EXTENDED) != 0;
    Check(m.Size <= 8);
    Check(m.Id <= (extended ? 0x1FFFFFFFu : 0x7FFu));
    Check((m.Flags & ~(FLAG_STANDARD | FLAG_EXTENDED | FLAG_REMOTE)) == 0);
    Check(!tools::AdapterLine(m).empty());
    CanMessage again;
    Check(tools::ParseFrame(tools::FrameSyntax(m).c_str(), &again));
    Check(std::memcmp(&again, &m, sizeof m) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);

    CanMessage m;
    if (tools::ParseFrame(text.c_str(), &m)) CheckFrame(m);

    tools::LogRecord rec;
    if (tools::ParseLogLine(text, &rec)) {
        CheckFrame(rec.msg);
        Check(rec.usec >= 0 && !rec.device.empty());
    }
    // A line is a sendable frame exactly when the parser takes it.
    tools::LogRecord classified;
    Check((tools::ClassifyLogLine(text, &classified) ==
           tools::LogLineKind::kFrame) == tools::ParseLogLine(text, &rec));

    tools::FilterSet set;
    if (tools::ParseFilters(text.c_str(), &set)) {
        Check(!set.filters.empty() || set.join);
        tools::Passes(set, m);
    } else {
        Check(set.filters.empty() && !set.join);
    }
    return 0;
}
