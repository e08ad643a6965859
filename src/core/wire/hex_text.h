#pragma once
// Bytes as hexadecimal text, and the 8-4-4-4-12 text of a 16-byte UUID.

#include <string>
#include <string_view>

namespace quarry::wire {

inline constexpr char kHexLower[] = "0123456789abcdef";
inline constexpr char kHexUpper[] = "0123456789ABCDEF";

// Two digits per byte from `digits` (kHexLower or kHexUpper), no prefix.
inline void append_hex(std::string_view bytes, const char* digits, std::string& out) {
    const size_t at = out.size();
    out.resize(at + 2 * bytes.size());
    char* w = out.data() + at;
    for (unsigned char c : bytes) {
        *w++ = digits[c >> 4];
        *w++ = digits[c & 15];
    }
}

// `p` holds 16 bytes; lower-case digits with a "-" before bytes 4, 6, 8 and 10.
inline void append_uuid(const char* p, std::string& out) {
    char buf[36];
    char* w = buf;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) *w++ = '-';
        const auto c = static_cast<unsigned char>(p[i]);
        *w++ = kHexLower[c >> 4];
        *w++ = kHexLower[c & 15];
    }
    out.append(buf, sizeof buf);
}

}  // namespace quarry::wire
