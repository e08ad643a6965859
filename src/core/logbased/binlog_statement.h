#pragma once
// What the binlog change source reads from the text of a QUERY event: the
// class of the statement, and the table a TRUNCATE names.
//
// Leading white space and comments (/* … */, "-- ", "#" to the end of the
// line) are skipped first, and a leading executable comment (/*!NNNNN … */,
// /*M!NNNNN … */) counts as the statement it holds: tools put their own
// comment before statements, and a TRUNCATE or ALTER hidden that way would
// otherwise let the copy diverge unnoticed.

#include <optional>
#include <string>
#include <string_view>

namespace quarry::logbased::mysource {

enum class QueryVerb : uint8_t { Begin, Commit, Ddl, Other };

// The statement after leading white space and comments; inside a leading
// executable comment, its content without the closing "*/".
[[nodiscard]] std::string_view statement_start(std::string_view statement) noexcept;

[[nodiscard]] QueryVerb query_verb(std::string_view statement) noexcept;

// True when `text` begins with `word` (ASCII letters without regard to
// case) and the word ends there: at the end of the text, or before a
// character that is neither a letter, a digit nor "_".
[[nodiscard]] bool starts_with_word(std::string_view text, std::string_view word) noexcept;

// "db.table" of a TRUNCATE [TABLE] statement, an unqualified name taken in
// `schema`; none when the statement is no TRUNCATE or names nothing.
[[nodiscard]] std::optional<std::string> truncate_target(std::string_view statement, std::string_view schema);

}  // namespace quarry::logbased::mysource
