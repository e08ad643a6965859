#pragma once
// RowBinary values written at a pointer, for a renderer that stages a whole
// row in a buffer of its own and appends it at once.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/wire/codec/rowbinary.h"

namespace quarry::wire::rowbinary {

// The most bytes put_fixed writes.
inline constexpr size_t kFixedRoom = 16;

// transcode_field of a kind whose value has a bound size (every kind but
// String and Jsonb), written at `out`, which has room for kFixedRoom bytes;
// returns the end. The same bytes and refusals.
char* put_fixed(const RbColumn& col, std::string_view value, char* out);

// An unsigned LEB128 length at `p`, which has room for 10 bytes; returns the end.
inline char* put_leb128(char* p, uint64_t n) noexcept {
    while (n >= 0x80) {
        *p++ = static_cast<char>((n & 0x7F) | 0x80);
        n >>= 7;
    }
    *p++ = static_cast<char>(n);
    return p;
}

}  // namespace quarry::wire::rowbinary
