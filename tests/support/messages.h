// messages.h - the one builder of CanMessage records for the tests.
#ifndef TAVRO_TEST_MESSAGES_H
#define TAVRO_TEST_MESSAGES_H

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "tavro_api.h"

namespace testing_support {

// A CanMessage from its fields.  Size is taken as given, whatever the data:
// a remote frame's requested length, or a length no line can carry; the
// data bytes not given are 0.
inline CanMessage Msg(uint32_t id, uint8_t size, std::array<uint8_t, 8> data,
                      uint8_t flags = 0, uint16_t ts = 0) {
    CanMessage m{};
    m.Id = id;
    m.Size = size;
    std::memcpy(m.Data, data.data(), 8);
    m.Flags = flags;
    m.Timestamp = ts;
    return m;
}

// The same with Size the number of data bytes given (at most 8).
inline CanMessage Frame(uint32_t id, std::initializer_list<uint8_t> data,
                        uint8_t flags = 0) {
    std::array<uint8_t, 8> bytes{};
    size_t n = 0;
    for (uint8_t b : data)
        if (n < bytes.size()) bytes[n++] = b;
    return Msg(id, static_cast<uint8_t>(data.size()), bytes, flags);
}

}  // namespace testing_support

#endif
