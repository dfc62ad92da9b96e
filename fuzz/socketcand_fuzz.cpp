// The socketcand protocol's readers against any client bytes: the element
// splitter over reads of every size, against a byte-at-a-time reference
// splitter; every element's words through the frame, Id and bit-timing
// readers; every frame they accept written back and read again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The protocol's text is a part of the server, not of the library: built
// in here.
#include "socketcand_protocol.cpp"

namespace {

void Check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "socketcand_fuzz: %s\n", what);
        std::abort();
    }
}

// The splitter's rule, one byte at a time: "<" opens (and drops an element
// not closed), ">" closes, an element longer than the limit is dropped up
// to its ">".
std::vector<std::string> Reference(const uint8_t *data, size_t size,
                                   size_t *bad) {
    std::vector<std::string> out;
    std::string cur;
    bool inside = false, skipping = false;
    for (size_t i = 0; i < size; ++i) {
        const char c = char(data[i]);
        if (skipping) {
            skipping = c != '>';
        } else if (!inside) {
            if (c == '<') {
                inside = true;
                cur.clear();
            }
        } else if (c == '>') {
            inside = false;
            out.push_back(cur);
        } else if (c == '<') {
            ++*bad;
            cur.clear();
        } else if (cur.size() + 2 >= socketcand::kMaxElement) {
            ++*bad;
            inside = false;
            skipping = true;
        } else {
            cur += c;
        }
    }
    return out;
}

void Words(const std::string &element) {
    const auto w = socketcand::Words(element);
    for (size_t at = 0; at < w.size() && at < 3; ++at) {
        CanMessage m;
        const char *why = nullptr;
        if (!socketcand::ParseFrame(w, at, &m, &why)) {
            Check(why != nullptr, "a refused frame without a reason");
            continue;
        }
        Check(m.Size <= 8, "a frame of more than 8 bytes");
        Check((m.Flags & FLAG_EXTENDED) ? m.Id <= 0x1FFFFFFF : m.Id <= 0x7FF,
              "an Id out of range for its kind");
        // Written back in the send form and read again: the same frame.
        char text[64];
        std::snprintf(text, sizeof text, "%0*X %u",
                      (m.Flags & FLAG_EXTENDED) ? 8 : 3, unsigned(m.Id),
                      unsigned(m.Size));
        std::string again = text;
        for (unsigned i = 0; i < m.Size; ++i) {
            std::snprintf(text, sizeof text, " %x", unsigned(m.Data[i]));
            again += text;
        }
        const auto w2 = socketcand::Words(again);
        CanMessage m2;
        Check(socketcand::ParseFrame(w2, 0, &m2, &why) &&
                  std::memcmp(&m, &m2, sizeof m) == 0,
              "a frame does not read back");
        std::string out;
        socketcand::AppendFrame(&out, m, 1700000000123456789ull, true);
        socketcand::AppendFrame(&out, m, 0, false);
        Check(out.rfind(" < frame ", 0) == 0 && out.back() == '>' &&
                  std::count(out.begin(), out.end(), '<') == 2 &&
                  std::count(out.begin(), out.end(), '>') == 2,
              "a frame element is not whole");
    }
    if (w.size() == 8) {
        uint64_t v[8];
        bool numbers = true;
        for (size_t i = 0; i < 8 && numbers; ++i)
            numbers = socketcand::Number(w[i], 10, UINT32_MAX, &v[i]);
        socketcand::Timing t;
        const char *why = nullptr;
        if (numbers && socketcand::MapTiming(v, &t, &why))
            Check(!t.byCode || t.code <= 8, "an S code above 8");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the read size, as the kernel would cut a stream.
    const size_t cut = size_t(data[0] % 64) + 1;
    ++data;
    --size;
    size_t refBad = 0, bad = 0;
    const std::vector<std::string> want = Reference(data, size, &refBad);
    std::vector<std::string> got;
    socketcand::Splitter s;
    const char *p = reinterpret_cast<const char *>(data);
    const char *end = p + size;
    while (p != end) {
        const char *stop = p + std::min<size_t>(cut, size_t(end - p));
        while (p != stop) {
            switch (s.next(&p, stop)) {
            case socketcand::Splitter::Result::kElement:
                Check(s.element().size() + 2 <= socketcand::kMaxElement,
                      "an element over the limit");
                got.push_back(s.element());
                Words(s.element());
                break;
            case socketcand::Splitter::Result::kTooLong:
            case socketcand::Splitter::Result::kUnclosed: ++bad; break;
            case socketcand::Splitter::Result::kNone: break;
            }
        }
    }
    Check(got == want, "the splitter differs from the reference");
    Check(bad == refBad, "the bad elements differ from the reference");
    return 0;
}
