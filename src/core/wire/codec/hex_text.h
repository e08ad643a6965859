#pragma once
// The 8-4-4-4-12 text of a 16-byte UUID; the hexadecimal digits themselves
// are platform/hex.h's.

#include <array>
#include <cstddef>
#include <cstring>
#include <string>

#include "platform/hex.h"

namespace quarry::wire {

// The two lower-case digits of every byte value, for the per-value paths.
inline constexpr std::array<char, 512> kHexPairsLower = [] {
    std::array<char, 512> t{};
    for (size_t b = 0; b < 256; ++b) {
        t[2 * b] = platform::kHexLower[b >> 4];
        t[2 * b + 1] = platform::kHexLower[b & 15];
    }
    return t;
}();

inline constexpr size_t kUuidTextLen = 36;

// Writes the 36 characters of the UUID in the 16 bytes at `p`: lower-case
// digits with a "-" before bytes 4, 6, 8 and 10.
inline void put_uuid(const char* p, char* out) {
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
        std::memcpy(out, &kHexPairsLower[2 * static_cast<unsigned char>(p[i])], 2);
        out += 2;
    }
}

// `p` holds 16 bytes; appends their put_uuid text.
inline void append_uuid(const char* p, std::string& out) {
    char buf[kUuidTextLen];
    put_uuid(p, buf);
    out.append(buf, sizeof buf);
}

}  // namespace quarry::wire
