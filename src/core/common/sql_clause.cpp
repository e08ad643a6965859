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

}  // namespace

std::optional<std::string_view> hazard(std::string_view s, Dialect dialect) noexcept {
    int64_t depth = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const char next = i + 1 < s.size() ? s[i + 1] : '\0';
        size_t end = i;
        if (dialect == Dialect::Postgres) {
            end = pg_quoted_end(s, i);
        } else if (c == '\'' || c == '"' || c == '`') {
            end = quoted_end(s, i, dialect == Dialect::ClickHouse || c != '`');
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
