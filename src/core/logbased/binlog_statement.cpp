#include "core/logbased/binlog_statement.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "platform/ascii.h"
#include "platform/utf8.h"

namespace quarry::logbased::mysource {

namespace {

std::string_view after_line(std::string_view s) noexcept {
    const size_t nl = s.find('\n');
    return nl == std::string_view::npos ? std::string_view{} : s.substr(nl + 1);
}

// The code point at the front of `s` (none for a broken sequence).
std::optional<uint32_t> first_code_point(std::string_view s) noexcept {
    if (s.empty()) return std::nullopt;
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) return c;
    const size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (n == 0 || s.size() < n) return std::nullopt;
    uint32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[k]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    return cp;
}

// Letters and digits of any script continue a word. Outside ASCII and
// Latin-1 the test knows the punctuation, symbol and space blocks and takes
// every other code point for a letter: a keyword is never followed by those
// in a statement a server logged, so the rough edge only shows on odd input.
bool continues_word(uint32_t cp) noexcept {
    if (cp < 0x80) {
        return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || cp == '_';
    }
    if (cp < 0xC0) {
        return cp == 0xAA || cp == 0xB2 || cp == 0xB3 || cp == 0xB5 || cp == 0xB9 || cp == 0xBA ||
               (cp >= 0xBC && cp <= 0xBE);
    }
    if (cp == 0xD7 || cp == 0xF7) return false;
    constexpr std::array<std::pair<uint32_t, uint32_t>, 8> kNotWord = {{
        {0x2000, 0x206F},  // general punctuation and spaces
        {0x2190, 0x23FF},  // arrows, mathematical and technical symbols
        {0x2500, 0x27BF},  // box drawing, shapes, dingbats
        {0x3000, 0x3004},  // ideographic space and punctuation
        {0x3008, 0x3020},
        {0xFE30, 0xFE4F},    // compatibility forms
        {0xFF01, 0xFF0F},    // full-width punctuation
        {0x1F000, 0x1FAFF},  // pictographs
    }};
    for (const auto& [lo, hi] : kNotWord)
        if (cp >= lo && cp <= hi) return false;
    return true;
}

// The rest of a statement after its first word (and the white space after it).
std::string_view after_word(std::string_view s, std::string_view word) noexcept {
    return platform::trim_unicode_start(s.substr(std::min(word.size(), s.size())));
}

// What follows "ROLLBACK [WORK]".
std::string_view after_rollback(std::string_view s) noexcept {
    s = after_word(s, "rollback");
    return starts_with_word(s, "work") ? after_word(s, "work") : s;
}

}  // namespace

std::optional<Gate> gate_of(std::string_view text) {
    // Major, minor and patch: up to two digits each after the major, as the
    // version numbers of executable comments count them.
    uint32_t parts[3] = {0, 0, 0};
    size_t at = 0;
    for (size_t k = 0; k < 3; ++k) {
        const size_t start = at;
        while (at < text.size() && at - start < 4 && text[at] >= '0' && text[at] <= '9')
            parts[k] = parts[k] * 10 + static_cast<uint32_t>(text[at++] - '0');
        if (at == start) {
            if (k == 0) return std::nullopt;
            break;
        }
        if (k == 2 || at >= text.size() || text[at] != '.') break;
        ++at;
    }
    Gate g;
    g.version = parts[0] * 10000 + std::min<uint32_t>(parts[1], 99) * 100 + std::min<uint32_t>(parts[2], 99);
    g.mariadb = platform::ascii_lower(text).find("mariadb") != std::string::npos;
    return g;
}

std::string_view statement_start(std::string_view s, Gate gate) noexcept {
    for (;;) {
        s = platform::trim_unicode_start(s);
        if (s.starts_with("/*!") || s.starts_with("/*M!")) {
            const bool mariadb_only = s[2] == 'M';
            s.remove_prefix(mariadb_only ? 4 : 3);
            std::optional<uint32_t> needs;
            while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
                const uint32_t digit = static_cast<uint32_t>(s.front() - '0');
                needs = needs.value_or(0) > (UINT32_MAX - digit) / 10 ? UINT32_MAX : needs.value_or(0) * 10 + digit;
                s.remove_prefix(1);
            }
            const size_t end = s.find("*/");
            if (!gate.runs(mariadb_only, needs)) {
                if (end == std::string_view::npos) return {};
                s.remove_prefix(end + 2);
                continue;
            }
            if (end != std::string_view::npos) s = s.substr(0, end);
            continue;
        }
        if (s.starts_with("/*")) {
            const size_t end = s.find("*/", 2);
            if (end == std::string_view::npos) return {};
            s.remove_prefix(end + 2);
            continue;
        }
        // "--" opens a comment only before white space or a control character.
        if (s.starts_with("--") && (s.size() == 2 || static_cast<unsigned char>(s[2]) <= ' ')) {
            s = after_line(s);
            continue;
        }
        if (s.starts_with("#")) {
            s = after_line(s);
            continue;
        }
        return s;
    }
}

bool starts_with_word(std::string_view text, std::string_view word) noexcept {
    if (!platform::ascii_istarts_with(text, word)) return false;
    const std::string_view rest = text.substr(word.size());
    if (rest.empty()) return true;
    // A word that ends inside a multi-byte character does not end there.
    if ((static_cast<unsigned char>(rest[0]) & 0xC0) == 0x80) return false;
    const std::optional<uint32_t> next = first_code_point(rest);
    return !next || !continues_word(*next);
}

QueryVerb query_verb(std::string_view statement, Gate gate) noexcept {
    const std::string_view s = statement_start(statement, gate);
    if (starts_with_word(s, "begin")) return QueryVerb::Begin;
    if (starts_with_word(s, "commit")) return QueryVerb::Commit;
    if (starts_with_word(s, "savepoint")) return QueryVerb::Savepoint;
    if (starts_with_word(s, "rollback"))
        return starts_with_word(after_rollback(s), "to") ? QueryVerb::RollbackTo : QueryVerb::Rollback;
    for (std::string_view w : {"alter", "create", "drop", "rename", "truncate"})
        if (starts_with_word(s, w)) return QueryVerb::Ddl;
    return QueryVerb::Other;
}

std::optional<std::string> savepoint_name(std::string_view statement, Gate gate) {
    std::string_view s = statement_start(statement, gate);
    if (starts_with_word(s, "savepoint")) {
        s = after_word(s, "savepoint");
    } else if (starts_with_word(s, "rollback")) {
        s = after_rollback(s);
        if (!starts_with_word(s, "to")) return std::nullopt;
        s = after_word(s, "to");
        if (starts_with_word(s, "savepoint")) s = after_word(s, "savepoint");
    } else {
        return std::nullopt;
    }
    if (s.empty()) return std::nullopt;
    const char q = s.front();
    if (q == '`' || q == '"') {
        // Up to the last quote: MySQL writes the name of a ROLLBACK TO
        // between backticks without doubling the ones inside it.
        const size_t end = s.rfind(q);
        if (end == 0) return std::nullopt;
        std::string name;
        const std::string_view inner = s.substr(1, end - 1);
        for (size_t i = 0; i < inner.size(); ++i) {
            name.push_back(inner[i]);
            if (inner[i] == q && i + 1 < inner.size() && inner[i + 1] == q) ++i;
        }
        return name;
    }
    size_t end = 0;
    while (end < s.size() && s[end] != ';' && platform::unicode_space_len(s, end) == 0) ++end;
    return std::string(s.substr(0, end));
}

bool writes_rows(std::string_view statement, Gate gate) noexcept {
    const std::string_view s = statement_start(statement, gate);
    for (std::string_view w : {"insert", "update", "delete", "replace", "load", "with"})
        if (starts_with_word(s, w)) return true;
    return false;
}

std::vector<std::pair<std::string, std::string>> named_tables(std::string_view s) {
    struct Token {
        std::string ident;  // empty for a "."
        bool dot = false;
    };
    std::vector<Token> tokens;
    const auto word_byte = [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x80 || (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' ||
               u == '$';
    };
    // A quoted run from `i` (at its opening quote); doubled quotes stand for
    // one, and in a string a backslash escapes the next byte.
    const auto quoted = [&](size_t& i, char q, bool escapes) {
        std::string text;
        for (++i; i < s.size(); ++i) {
            if (escapes && s[i] == '\\' && i + 1 < s.size()) {
                text.push_back(s[++i]);
            } else if (s[i] == q) {
                if (i + 1 < s.size() && s[i + 1] == q) {
                    text.push_back(q);
                    ++i;
                } else {
                    ++i;
                    break;
                }
            } else {
                text.push_back(s[i]);
            }
        }
        return text;
    };
    size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (s.compare(i, 3, "/*!") == 0 || s.compare(i, 4, "/*M!") == 0) {
            i += s[i + 2] == '!' ? 3 : 4;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        } else if (s.compare(i, 2, "/*") == 0) {
            const size_t end = s.find("*/", i + 2);
            i = end == std::string_view::npos ? s.size() : end + 2;
        } else if (c == '#' ||
                   (s.compare(i, 2, "--") == 0 && (i + 2 == s.size() || static_cast<unsigned char>(s[i + 2]) <= ' '))) {
            const size_t nl = s.find('\n', i);
            i = nl == std::string_view::npos ? s.size() : nl + 1;
        } else if (c == '\'') {
            (void)quoted(i, c, true);
        } else if (c == '`') {
            tokens.push_back({quoted(i, c, false)});
        } else if (c == '"') {
            // A string, or an identifier under ANSI_QUOTES: taken as both.
            tokens.push_back({quoted(i, c, true)});
        } else if (c == '.') {
            tokens.push_back({{}, true});
            ++i;
        } else if (word_byte(c)) {
            const size_t start = i;
            while (i < s.size() && word_byte(s[i])) ++i;
            tokens.push_back({std::string(s.substr(start, i - start))});
        } else {
            if (static_cast<unsigned char>(c) > ' ') tokens.push_back({});  // ends a qualified name
            ++i;
        }
    }
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t k = 0; k < tokens.size(); ++k) {
        if (tokens[k].dot || tokens[k].ident.empty()) continue;
        out.emplace_back(std::string(), tokens[k].ident);
        if (k >= 2 && tokens[k - 1].dot && !tokens[k - 2].dot && !tokens[k - 2].ident.empty())
            out.emplace_back(tokens[k - 2].ident, tokens[k].ident);
    }
    return out;
}

std::optional<std::string> truncate_target(std::string_view statement, std::string_view schema, Gate gate) {
    std::string_view s = statement_start(statement, gate);
    if (!platform::ascii_istarts_with(s, "truncate")) return std::nullopt;
    s = platform::trim_unicode_start(s.substr(8));
    if (starts_with_word(s, "table")) s = platform::trim_unicode_start(s.substr(5));
    std::string name;
    for (size_t i = 0; i < s.size() && s[i] != ';' && platform::unicode_space_len(s, i) == 0; ++i) {
        if (s[i] != '"' && s[i] != '`') name.push_back(s[i]);
    }
    if (name.empty()) return std::nullopt;
    if (name.find('.') != std::string::npos) return name;
    return std::string(schema) + "." + name;
}

}  // namespace quarry::logbased::mysource
