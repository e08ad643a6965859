#include "core/common/sql_clause.h"

#include <cstdint>

namespace quarry::sql_clause {

namespace {

constexpr std::string_view kSemicolon = "';'";
constexpr std::string_view kComment = "a comment";
constexpr std::string_view kUnterminated = "an unterminated quoted text";
constexpr std::string_view kUnbalanced = "unbalanced parentheses";
constexpr size_t kOpen = static_cast<size_t>(-1);

bool ident_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// The length of a dollar-quote tag ("$", an optional identifier, "$") at `i`, or 0.
size_t dollar_tag(std::string_view s, size_t i) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] >= '0' && s[j] <= '9')) return 0;  // a parameter such as $1
    while (j < s.size() && s[j] != '$') {
        if (!ident_char(s[j]) || s[j] == '$') return 0;
        ++j;
    }
    return j < s.size() ? j - i + 1 : 0;
}

// The end of the quoted text that opens at `i`, kOpen when it does not
// close: a doubled quote stays inside; with `escapes` a backslash takes the
// next byte.
size_t quoted_end(std::string_view s, size_t i, bool escapes) {
    const char quote = s[i];
    for (size_t j = i + 1; j < s.size(); ++j) {
        if (escapes && s[j] == '\\') {
            ++j;
            continue;
        }
        if (s[j] == quote) {
            if (j + 1 < s.size() && s[j + 1] == quote) {
                ++j;
                continue;
            }
            return j;
        }
    }
    return kOpen;
}

// Where the PostgreSQL quoted text at `i` ends (kOpen when it does not), or
// `i` itself when nothing opens there.
size_t pg_quoted_end(std::string_view s, size_t i) {
    const char c = s[i];
    if (c == '\'') {
        // E'…' strings take backslash escapes; plain ones only doubled quotes.
        const bool escapes = i > 0 && (s[i - 1] == 'E' || s[i - 1] == 'e') && !(i > 1 && ident_char(s[i - 2]));
        return quoted_end(s, i, escapes);
    }
    if (c == '"') {
        const size_t j = s.find('"', i + 1);
        return j == std::string_view::npos ? kOpen : j;  // a doubled quote reads as two quoted parts
    }
    if (c == '$' && !(i > 0 && ident_char(s[i - 1]))) {
        const size_t tag = dollar_tag(s, i);
        if (tag == 0) return i;
        const size_t close = s.find(s.substr(i, tag), i + tag);
        return close == std::string_view::npos ? kOpen : close + tag - 1;
    }
    return i;
}

bool ch_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The end of the ClickHouse heredoc ($tag$ … $tag$, the tag of word
// characters or empty) that opens at `i` (its last byte), or `i` when none
// does: without a closing tag the server reads a plain word.
size_t ch_heredoc_end(std::string_view s, size_t i) {
    const size_t tag_end = s.find('$', i + 1);
    if (tag_end == std::string_view::npos) return i;
    for (size_t j = i + 1; j < tag_end; ++j)
        if (!ch_word_char(s[j])) return i;
    const std::string_view tag = s.substr(i, tag_end + 1 - i);
    const size_t close = s.find(tag, tag_end + 1);
    return close == std::string_view::npos ? i : close + tag.size() - 1;
}

// A clause read token by token as ClickHouse's lexer reads it, so that no
// quoted text, heredoc or word hides a ";" or a comment from this scan that
// the server sees, nor the other way round where it matters: a "$" opens a
// heredoc only where a token starts (inside a word it is part of the word),
// and ‘…’ and “…” are quoted texts too.
std::optional<std::string_view> ch_hazard(std::string_view s) noexcept {
    int64_t depth = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const char next = i + 1 < s.size() ? s[i + 1] : '\0';
        if (c == '\'' || c == '"' || c == '`') {
            const size_t end = quoted_end(s, i, true);
            if (end == kOpen) return kUnterminated;
            i = end;
            continue;
        }
        if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\x98' || s[i + 2] == '\x9C')) {
            const char close[] = {'\xE2', '\x80', static_cast<char>(s[i + 2] + 1)};
            const size_t end = s.find(std::string_view(close, 3), i + 3);
            if (end == std::string_view::npos) return kUnterminated;
            i = end + 2;
            continue;
        }
        if (c == '$') {
            // A heredoc, else a word when a word character follows, else a
            // "$" alone (the next "$" may open a heredoc).
            const size_t end = ch_heredoc_end(s, i);
            if (end != i || !ch_word_char(next)) {
                i = end;
                continue;
            }
        }
        if (ch_word_char(c) || c == '$') {
            // A word: one that starts with a digit (a number) ends at a "$",
            // any other takes "$" in.
            const bool number = c >= '0' && c <= '9';
            size_t j = i + 1;
            while (j < s.size() && (ch_word_char(s[j]) || (number ? s[j] == '.' : s[j] == '$'))) ++j;
            i = j - 1;
            continue;
        }
        if (c == ';') return kSemicolon;
        if ((c == '-' && next == '-') || (c == '/' && (next == '*' || next == '/')) || c == '#') return kComment;
        if (c == '(') ++depth;
        if (c == ')' && --depth < 0) return kUnbalanced;
    }
    if (depth != 0) return kUnbalanced;
    return std::nullopt;
}

}  // namespace

std::optional<std::string_view> hazard(std::string_view s, Dialect dialect) noexcept {
    if (dialect == Dialect::ClickHouse) return ch_hazard(s);
    int64_t depth = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const char next = i + 1 < s.size() ? s[i + 1] : '\0';
        size_t end = i;
        if (dialect == Dialect::Postgres) {
            end = pg_quoted_end(s, i);
        } else if (c == '\'' || c == '"' || c == '`') {
            end = quoted_end(s, i, c != '`');
        }
        if (end == kOpen) return kUnterminated;
        if (end != i) {
            i = end;
            continue;
        }
        if (c == ';') return kSemicolon;
        if ((c == '-' && next == '-') || (c == '/' && next == '*') || (c == '#' && dialect != Dialect::Postgres)) {
            return kComment;
        }
        if (c == '(') ++depth;
        if (c == ')' && --depth < 0) return kUnbalanced;
    }
    if (depth != 0) return kUnbalanced;
    return std::nullopt;
}

}  // namespace quarry::sql_clause
