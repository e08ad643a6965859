/*
 * Judges whether a collation keeps apart all keys that differ in their bytes, finds one on the
 * server that does, and rewrites a column's definition to use it. The judging functions work on
 * names alone, while byte_collation asks the server. with_collation takes the slice that
 * column_definition cuts out of the SHOW CREATE TABLE text, steps over the type with past_parens
 * and the old clauses with past_clause, and splices in the new ones. Nothing here alters a table
 * or keeps state.
 */
#include "core/sink/my/key_collation.h"

#include "core/common/dialect.h"
#include "platform/ascii.h"
#include "platform/cancel_check.h"

namespace quarry::sink::mysql {

namespace {

bool word_char(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Where the parenthesised part at `at` of a type ends (past its ")"), its
// quoted labels ("enum('a)', 'b''c')") skipped whole; npos when unbalanced.
size_t past_parens(std::string_view text, size_t at) {
    // `at` must stand on the opening parenthesis, so that depth is 1 before a closing one can
    // bring it back to zero.
    int depth = 0;
    bool quoted = false;
    for (size_t i = at; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            // A backslash takes the next character with it, so an escaped quote does not end the
            // label.
            if (c == '\\') {
                ++i;
            } else if (c == '\'') {
                // A doubled quote stays inside the label.
                if (i + 1 < text.size() && text[i + 1] == '\'') {
                    ++i;
                } else {
                    quoted = false;
                }
            }
            continue;
        }
        if (c == '\'') quoted = true;
        if (c == '(') ++depth;
        if (c == ')' && --depth == 0) return i + 1;
    }
    return std::string_view::npos;
}

// Past " {clause} {word}" at `at` ("CHARACTER SET utf8mb4"), or `at`.
size_t past_clause(std::string_view text, size_t at, std::string_view clause) {
    const std::string head = " " + std::string(clause) + " ";
    // Handing back `at` itself when the clause is absent lets with_collation nest the calls and
    // see when a pass moved nothing.
    if (text.size() < at + head.size() || !platform::ascii_iequals(text.substr(at, head.size()), head)) return at;
    size_t i = at + head.size();
    const size_t start = i;
    while (i < text.size() && word_char(text[i])) ++i;
    return i == start ? at : i;
}

}  // namespace

bool compares_bytes(std::string_view collation) noexcept {
    const auto ends = [&](std::string_view tail) {
        return collation.size() > tail.size() &&
               platform::ascii_iequals(collation.substr(collation.size() - tail.size()), tail);
    };
    // `utf8mb4_bin` matches neither tail and is refused, since it pads with spaces.
    return platform::ascii_iequals(collation, "binary") || ends("_nopad_bin") || ends("_0900_bin");
}

bool as_strict(const std::optional<std::string>& dest, const std::optional<std::string>& source) noexcept {
    if (!dest || compares_bytes(*dest)) return true;
    // Two different collations count as not strict enough, whichever is finer, because names alone
    // cannot rank them. Without a source collation the source compares bytes, which this `dest`
    // was just found not to do.
    return source && platform::ascii_iequals(*dest, *source);
}

std::optional<std::string> byte_collation(platform::MyConn& conn, std::string_view charset,
                                          const platform::CancelToken& cancel) {
    const std::string nopad = std::string(charset) + "_nopad_bin";
    const std::string mysql8 = std::string(charset) + "_0900_bin";
    const auto rows =
        conn.query("SELECT collation_name FROM information_schema.collations WHERE collation_name IN (?, ?)",
                   {std::string_view(nopad), std::string_view(mysql8)}, platform::check_of(cancel));
    std::optional<std::string> found;
    for (const auto& row : rows) {
        if (row.empty() || !row[0]) continue;
        // The rows come in no set order, so the `_nopad_bin` name returns at once while the other
        // is only remembered until the loop ends.
        if (platform::ascii_iequals(*row[0], nopad)) return *row[0];
        found = *row[0];
    }
    return found;
}

std::optional<std::string_view> column_definition(std::string_view create, std::string_view column) {
    // The two-space indent and the quoted name at the line's start keep key lines such as "
    // PRIMARY KEY (`k`)" from matching.
    const std::string head = "  " + dialect::mysql::my_ident(column) + " ";
    size_t at = 0;
    while (at < create.size()) {
        size_t end = create.find('\n', at);
        if (end == std::string_view::npos) end = create.size();
        std::string_view line = create.substr(at, end - at);
        at = end + 1;
        if (!line.starts_with(head)) continue;
        line.remove_prefix(head.size());
        if (line.ends_with(',')) line.remove_suffix(1);
        // A view into `create`, valid only as long as that text is.
        return line;
    }
    return std::nullopt;
}

std::optional<std::string> with_collation(std::string_view create, std::string_view column, std::string_view charset,
                                          std::string_view collation) {
    const std::optional<std::string_view> found = column_definition(create, column);
    if (!found) return std::nullopt;
    const std::string_view line = *found;
    // The type: its name, its arguments, then the clauses this replaces,
    // which SHOW CREATE TABLE puts right after it.
    size_t i = 0;
    while (i < line.size() && word_char(line[i])) ++i;
    if (i == 0) return std::nullopt;
    if (i < line.size() && line[i] == '(') {
        i = past_parens(line, i);
        if (i == std::string_view::npos) return std::nullopt;
    }
    const std::string_view type = line.substr(0, i);
    // Repeats until a pass moves nothing, so the clauses go in either order. For "varchar(20)
    // COLLATE utf8mb4_general_ci NOT NULL" the first pass skips the COLLATE clause, the second
    // stops, and " NOT NULL" is left with its leading space, which is why no separator is added
    // below.
    for (;;) {
        const size_t next = past_clause(line, past_clause(line, i, "CHARACTER SET"), "COLLATE");
        if (next == i) break;
        i = next;
    }
    return dialect::mysql::my_ident(column) + " " + std::string(type) + " CHARACTER SET " + std::string(charset) +
           " COLLATE " + std::string(collation) + std::string(line.substr(i));
}

}  // namespace quarry::sink::mysql
