#include "core/wire/pg/pgmsg.h"

#include <cstdio>

#include "platform/utf8.h"

namespace quarry::wire::walsender {

namespace {

void append_hex_escape(std::string& out, uint32_t cp) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
    out += buf;
}

// C0 and C1 controls, DEL and the soft hyphen do not print.
bool prints(uint32_t cp) { return !(cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD); }

// The escape of one code point inside a literal quoted with `quote`.
void append_escaped(std::string& out, uint32_t cp, char quote) {
    switch (cp) {
        case 0: out += "\\0"; return;
        case '\t': out += "\\t"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\\': out += "\\\\"; return;
        default: break;
    }
    if (cp == static_cast<uint32_t>(quote)) {
        out += '\\';
        out += quote;
        return;
    }
    if (!prints(cp)) {
        append_hex_escape(out, cp);
        return;
    }
    platform::append_utf8(out, cp);
}

}  // namespace

std::string quote_tag(uint8_t tag) {
    std::string out = "'";
    // The byte read as the code point of the same number.
    append_escaped(out, tag, '\'');
    out += '\'';
    return out;
}

std::string quote_text(std::string_view text) {
    std::string out = "\"";
    size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            append_escaped(out, c, '"');
            ++i;
            continue;
        }
        // Callers pass valid UTF-8: decode one code point.
        size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        uint32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
        for (size_t k = 1; k < n && i + k < text.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        append_escaped(out, cp, '"');
        i += n;
    }
    out += '"';
    return out;
}

Error parse_error(std::span<const uint8_t> body) {
    std::string code, message;
    size_t i = 0;
    while (i < body.size()) {
        uint8_t type = body[i];
        if (type == 0 || i + 1 >= body.size()) break;
        size_t start = i + 1, end = start;
        while (end < body.size() && body[end] != 0) ++end;
        if (end >= body.size()) break;  // unterminated field: not used
        std::string_view raw(reinterpret_cast<const char*>(body.data() + start), end - start);
        if (type == 'C') code = platform::utf8_lossy(raw);
        if (type == 'M') message = platform::utf8_lossy(raw);
        i = end + 1;
    }
    // The server's error, not the client's: callers say what they were doing.
    return Error::transfer("server error " + code + ": " + message);
}

bool decode_data_row(std::span<const uint8_t> body, Row& row) {
    row.clear();
    if (body.size() < 2) return false;
    size_t n = (size_t{body[0]} << 8) | body[1];
    // A count the body cannot hold must not cause a large reservation.
    row.reserve(std::min(n, body.size() / 2 + 1));
    size_t pos = 2;
    for (size_t col = 0; col < n; ++col) {
        if (body.size() - pos < 4) return false;
        auto len = static_cast<int32_t>(be32(body.data() + pos));
        pos += 4;
        if (len < 0) {
            row.emplace_back(std::nullopt);
            continue;
        }
        if (body.size() - pos < static_cast<size_t>(len)) return false;
        row.emplace_back(platform::utf8_lossy(
            std::string_view(reinterpret_cast<const char*>(body.data() + pos), static_cast<size_t>(len))));
        pos += static_cast<size_t>(len);
    }
    return true;
}

Error too_large(std::string_view prefix, uint32_t len) {
    return Error::transfer(std::string(prefix) + "message announces " + std::to_string(len) +
                           " bytes, past the 1 GB protocol limit — the peer on this socket is not "
                           "answering the Postgres frontend protocol");
}

}  // namespace quarry::wire::walsender
