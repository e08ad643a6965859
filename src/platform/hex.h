#pragma once
// Hexadecimal digits, both ways: the row transcoders, digests, working names
// and URLs all write and read them here.

#include <string>
#include <string_view>

namespace quarry::platform {

inline constexpr char kHexLower[] = "0123456789abcdef";
inline constexpr char kHexUpper[] = "0123456789ABCDEF";

// The value of one hexadecimal digit (either case), or -1.
[[nodiscard]] constexpr int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether every byte of `text` is a hexadecimal digit (either case). One
// pass without early exit, which the compiler turns into vector code.
[[nodiscard]] constexpr bool all_hex_digits(std::string_view text) noexcept {
    bool ok = true;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const auto letter = static_cast<unsigned char>(c | 0x20);
        ok &= static_cast<unsigned char>(c - '0') < 10 || static_cast<unsigned char>(letter - 'a') < 6;
    }
    return ok;
}

// Two digits per byte from `digits` (kHexLower or kHexUpper), no prefix.
// Inline: the transcoders write one value at a time.
inline void append_hex(std::string_view bytes, const char* digits, std::string& out) {
    const size_t at = out.size();
    out.resize(at + 2 * bytes.size());
    char* w = out.data() + at;
    for (unsigned char c : bytes) {
        *w++ = digits[c >> 4];
        *w++ = digits[c & 15];
    }
}

}  // namespace quarry::platform
