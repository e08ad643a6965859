/*
 * Checks, repairs, escapes and trims UTF-8 held in plain byte strings. One decoder, step,
 * classifies the sequence at an index: utf8_check follows it to the first error, and utf8_lossy
 * follows it through the whole text once utf8_check has found something to repair. debug_quoted
 * escapes the output of utf8_lossy and so relies on well-formed text. The trimming and prefix
 * functions do not validate; they match byte patterns and return views into the caller's buffer,
 * which must outlive the result.
 */
#include "platform/utf8.h"

#include <cstdio>

namespace quarry::platform {

namespace {

// Length of the valid sequence at `s[i]`, or the error: length of the
// maximal invalid prefix (at least 1) with `incomplete` when input ran out.
struct Step {
    size_t len;
    bool ok;
    bool incomplete;
};

// Needs i < s.size(), since the first byte is read unchecked.
Step step(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    if (c < 0x80) return {1, true, false};
    size_t need;
    // These bounds apply to the second byte only; later ones may be anything in 80..BF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 3;
        // E0 80..9F would be an overlong form of a code point below U+0800, and ED A0..BF would
        // encode a surrogate.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
        // F0 90 starts at U+10000, the first code point needing four bytes; F4 8F ends at
        // U+10FFFF, the last one there is.
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        // Stray continuation bytes, C0 and C1 (overlong ASCII) and F5..FF can start nothing.
        return {1, false, false};
    }
    for (size_t k = 1; k < need; ++k) {
        if (i + k >= s.size()) return {k, false, true};
        unsigned char x = b(k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        // The offending byte is not counted, so the caller examines it again as a new start: in E2
        // 41 only E2 is bad and the "A" survives.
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

std::optional<Utf8Error> utf8_check(std::string_view s) noexcept {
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

// Does not check cp. U+20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string utf8_lossy(std::string_view s) {
    if (!utf8_check(s)) return std::string(s);
    std::string out;
    // Only a hint: U+FFFD takes three bytes and may replace a single one, so the output can
    // outgrow the input.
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

std::string debug_quoted(std::string_view bytes) {
    const std::string text = utf8_lossy(bytes);
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        // The C1 controls are U+0080..U+009F: C2 80..C2 9F.
        const bool c1 = b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        switch (b) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\0': out += "\\0"; break;
            default:
                if (b < 0x20 || b == 0x7F || c1) {
                    const unsigned cp = c1 ? static_cast<unsigned char>(text[i + 1]) : b;
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
                    out += buf;
                    if (c1) ++i;
                } else {
                    out.push_back(text[i]);
                }
        }
        ++i;
    }
    out += '"';
    return out;
}

// Needs i < s.size(). A character cut off by the end of s counts as no space.
size_t unicode_space_len(std::string_view s, size_t i) noexcept {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c == 0xC2 && i + 1 < s.size()) {
        auto d = static_cast<unsigned char>(s[i + 1]);
        return d == 0x85 || d == 0xA0 ? 2 : 0;
    }
    if ((c == 0xE1 || c == 0xE2 || c == 0xE3) && i + 2 < s.size()) {
        auto d = static_cast<unsigned char>(s[i + 1]), e = static_cast<unsigned char>(s[i + 2]);
        // U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
        bool space = (c == 0xE1 && d == 0x9A && e == 0x80) ||
                     (c == 0xE2 && d == 0x80 && (e <= 0x8A || e == 0xA8 || e == 0xA9 || e == 0xAF)) ||
                     (c == 0xE2 && d == 0x81 && e == 0x9F) || (c == 0xE3 && d == 0x80 && e == 0x80);
        return space ? 3 : 0;
    }
    return 0;
}

std::string_view trim_unicode_start(std::string_view s) noexcept {
    while (!s.empty()) {
        const size_t n = unicode_space_len(s, 0);
        if (n == 0) break;
        s.remove_prefix(n);
    }
    return s;
}

std::string_view trim_unicode(std::string_view s) noexcept {
    s = trim_unicode_start(s);
    for (;;) {
        size_t cut = 0;
        for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
            // A match counts only if it reaches exactly to the end. For a final E3 80 80, one and
            // two bytes back give 0, three back gives 3.
            size_t n = unicode_space_len(s, s.size() - back);
            if (n == back) {
                cut = n;
                break;
            }
        }
        if (cut == 0) return s;
        s.remove_suffix(cut);
    }
}

std::string_view utf8_prefix(std::string_view s, size_t limit) noexcept {
    if (s.size() <= limit) return s;
    // s[cut] is the first byte left out; if it is a continuation byte, the cut splits a character.
    // C3 A9 with limit 1 backs up to 0.
    size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    return s.substr(0, cut);
}

std::string_view utf8_char_prefix(std::string_view s, size_t chars) noexcept {
    size_t i = 0;
    for (size_t seen = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
        // Stops at the lead byte after the last wanted character, so that character keeps its
        // continuation bytes.
        if (seen == chars) break;
        ++seen;
    }
    return s.substr(0, i);
}

}  // namespace quarry::platform
