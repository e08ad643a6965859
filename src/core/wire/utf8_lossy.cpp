#include "core/wire/utf8_lossy.h"

#include <cstdint>

namespace quarry::wire {
namespace {

struct Scan {
    size_t len;  // bytes taken
    bool valid;  // a whole valid sequence; otherwise its maximal invalid prefix
};

// One sequence at the start of `s`: either valid, or the longest prefix of a
// sequence that could have been valid, which becomes one U+FFFD (the usual
// "maximal subpart" replacement).
Scan scan(std::string_view s) noexcept {
    const auto b0 = static_cast<uint8_t>(s[0]);
    if (b0 < 0x80) return {1, true};
    size_t len;
    uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return {1, false};
    }
    for (size_t i = 1; i < len; ++i) {
        if (i >= s.size()) return {i, false};
        const auto b = static_cast<uint8_t>(s[i]);
        const bool ok = i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok) return {i, false};
    }
    return {len, true};
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const Scan sc = scan(bytes);
        if (sc.valid) {
            out.append(bytes.data(), sc.len);
        } else {
            out += "\xEF\xBF\xBD";
        }
        bytes.remove_prefix(sc.len);
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const Scan sc = scan(bytes);
        if (!sc.valid) return false;
        bytes.remove_prefix(sc.len);
    }
    return true;
}

}  // namespace quarry::wire
