#pragma once
// Unsigned LEB128, the length prefix of RowBinary strings: 7 bits per byte,
// least significant group first, the high bit set on all bytes but the last.

#include <cstdint>
#include <string>

namespace quarry::wire {

inline void append_leb128(std::string& out, uint64_t n) {
    while (n >= 0x80) {
        out.push_back(static_cast<char>((n & 0x7F) | 0x80));
        n >>= 7;
    }
    out.push_back(static_cast<char>(n));
}

}  // namespace quarry::wire
