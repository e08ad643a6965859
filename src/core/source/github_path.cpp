#include "core/source/github_path.h"

#include <cstdint>
#include <cstdlib>

#include "core/error.h"

namespace quarry::source::github {

namespace {

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The offset of the first byte that breaks UTF-8 (overlong forms, surrogates
// and code points above U+10FFFF included), or none.
std::optional<size_t> first_invalid_utf8(std::string_view s) noexcept {
    size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<uint8_t>(s[i]);
        size_t len = 0;
        uint32_t lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
        if (b0 < 0x80) {
            ++i;
            continue;
        } else if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            return i;
        }
        if (i + len > s.size()) return i;
        for (size_t k = 1; k < len; ++k) {
            const auto b = static_cast<uint8_t>(s[i + k]);
            const uint32_t min = k == 1 ? lo : 0x80;
            const uint32_t max = k == 1 ? hi : 0xBF;
            if (b < min || b > max) return i;
        }
        i += len;
    }
    return std::nullopt;
}

}  // namespace

std::string decode_component(std::string_view segment) {
    std::string out;
    out.reserve(segment.size());
    for (size_t i = 0; i < segment.size(); ++i) {
        char c = segment[i];
        if (c == '%') {
            const int h = i + 1 < segment.size() ? hex_value(segment[i + 1]) : -1;
            const int l = i + 2 < segment.size() ? hex_value(segment[i + 2]) : -1;
            if (h < 0 || l < 0) {
                throw Error::invalid_input("github url: invalid percent-escape in '" +
                                           std::string(segment) + "'");
            }
            c = static_cast<char>(h * 16 + l);
            i += 2;
            if (c == '/' || c == '\0') {
                throw Error::invalid_input("github url: refusing encoded '/' or NUL in path segment '" +
                                           std::string(segment) + "'");
            }
        }
        out += c;
    }
    if (const auto bad = first_invalid_utf8(out)) {
        throw Error::invalid_input("github url path is not UTF-8: invalid byte at offset " +
                                   std::to_string(*bad));
    }
    return out;
}

std::optional<std::string> env_nonempty(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::string text(value);
    if (first_invalid_utf8(text)) return std::nullopt;
    return text;
}

}  // namespace quarry::source::github
