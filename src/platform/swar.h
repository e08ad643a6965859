#pragma once
// Eight bytes at a time: scanners load a word and ask whether any of its
// bytes is one they must stop at, and step over the word when none is.

#include <cstdint>

namespace quarry::platform {

// Whether any byte of `w` equals `b`. Exact: a word without `b` never answers
// true, so a scanner that steps over such words misses nothing.
[[nodiscard]] constexpr bool has_byte(uint64_t w, uint8_t b) noexcept {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    const uint64_t x = w ^ (kOnes * b);
    return ((x - kOnes) & ~x & kHigh) != 0;
}

}  // namespace quarry::platform
