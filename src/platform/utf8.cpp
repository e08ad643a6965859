#include "platform/utf8.h"

namespace quarry::platform {

namespace {

// Length of the valid sequence at `s[i]`, or the error: length of the
// maximal invalid prefix (at least 1) with `incomplete` when input ran out.
struct Step {
    size_t len;
    bool ok;
    bool incomplete;
};

Step step(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    if (c < 0x80) return {1, true, false};
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return {1, false, false};
    }
    for (size_t k = 1; k < need; ++k) {
        if (i + k >= s.size()) return {k, false, true};
        unsigned char x = b(k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (x < l || x > h) return {k, false, false};
    }
    return {need, true, false};
}

}  // namespace

std::string Utf8Error::describe() const {
    if (error_len)
        return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
               std::to_string(valid_up_to);
    return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

std::optional<Utf8Error> utf8_check(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        // Fast path over ASCII.
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        Step st = step(s, i);
        if (!st.ok) {
            if (st.incomplete) return Utf8Error{i, std::nullopt};
            return Utf8Error{i, st.len};
        }
        i += st.len;
    }
    return std::nullopt;
}

std::string utf8_lossy(std::string_view s) {
    if (!utf8_check(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    size_t i = 0;
    while (i < s.size()) {
        Step st = step(s, i);
        if (st.ok) {
            out.append(s.substr(i, st.len));
        } else {
            out.append("\xEF\xBF\xBD");
        }
        i += st.len;
    }
    return out;
}

}  // namespace quarry::platform
