#include "frame_text.h"

#include <cstdio>

namespace tools {
namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool Parse(const char *text, CanMessage *m) {
    const char *p = text;
    int digits = 0;
    for (; *p != '#'; ++p, ++digits) {
        const int d = HexDigit(*p);
        if (d < 0 || digits == 8) return false;
        m->Id = m->Id << 4 | static_cast<uint32_t>(d);
    }
    if (digits == 0) return false;
    if (digits > 3) m->Flags |= FLAG_EXTENDED;
    ++p;
    if (*p == 'R') {
        m->Flags |= FLAG_REMOTE;
        return p[1] == '\0';
    }
    for (; *p != '\0'; p += 2) {
        const int hi = HexDigit(p[0]);
        const int lo = hi < 0 ? -1 : HexDigit(p[1]);
        if (lo < 0 || m->Size == 8) return false;
        m->Data[m->Size++] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

}  // namespace

bool ParseFrame(const char *text, CanMessage *m) {
    *m = CanMessage{};
    if (Parse(text, m)) return true;
    *m = CanMessage{};
    return false;
}

std::string FrameText(const char *dev, const CanMessage &m, bool withTimestamp) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "  %0*X   [%u] ", (m.Flags & FLAG_EXTENDED) ? 8 : 3, m.Id,
                  unsigned{m.Size});
    std::string s = std::string("  ") + dev + buf;
    if (m.Flags & FLAG_REMOTE) {
        s += " remote request";
    } else {
        for (unsigned i = 0; i < m.Size && i < 8; ++i) {
            std::snprintf(buf, sizeof buf, " %02X", unsigned{m.Data[i]});
            s += buf;
        }
    }
    if (withTimestamp && (m.Flags & FLAG_TIMESTAMP)) {
        std::snprintf(buf, sizeof buf, "   (ts %u)", unsigned{m.Timestamp});
        s += buf;
    }
    return s;
}

void PrintFrame(const char *dev, const CanMessage &m, bool withTimestamp) {
    std::printf("%s\n", FrameText(dev, m, withTimestamp).c_str());
}

}  // namespace tools
