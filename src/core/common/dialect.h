#pragma once
// SQL identifier quoting for PostgreSQL, MySQL and ClickHouse, ClickHouse's
// string literals, LIKE pattern escaping, and PostgreSQL's default schema.
//
// Every statement that names a database object builds the name through these
// functions; nothing else may paste a name into SQL.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarry::dialect {

// `text` as a LIKE pattern that matches only itself: each backslash, "_" and
// "%" preceded by a backslash, LIKE's default escape character in PostgreSQL and
// ClickHouse. A ClickHouse pattern then goes into its literal through ch_str.
[[nodiscard]] std::string like_literal(std::string_view text);

namespace postgres {

// "name" with every inner double quote doubled.
[[nodiscard]] std::string quote_ident(std::string_view name);
// The parts of a dotted name: split at every ".", except that a part written
// as a quoted identifier ("d.s", inner quotes doubled) is one part, taken
// without its quotes, whatever it holds. A part that only starts with a
// quote is taken as written. Empty parts are kept.
[[nodiscard]] std::vector<std::string> ident_parts(std::string_view dotted);
// Each part of `ident_parts` quoted, joined by ".".
[[nodiscard]] std::string quote_ident_path(std::string_view dotted);
// "public.{name}" for a name of one part, else the name unchanged.
[[nodiscard]] std::string canonical_table(std::string_view name);

}  // namespace postgres

namespace mysql {

// `name` with every inner backtick doubled.
[[nodiscard]] std::string my_ident(std::string_view name);
// Each "."-separated part quoted, joined by "." (empty parts kept).
[[nodiscard]] std::string my_ident_path(std::string_view dotted);
// `text` as a pattern for LIKE … ESCAPE '|': each "|", "_" and "%" preceded
// by "|", so that the pattern needs no backslash, whatever the SQL mode.
[[nodiscard]] std::string like_pipe(std::string_view text);
// True for the lower-case names of the column types that hold raw bytes.
[[nodiscard]] bool is_binary_udt(std::string_view type_name) noexcept;
// The labels of an enum(…) or set(…) column type ("enum('a','it''s')"),
// quotes undone; none for any other type.
[[nodiscard]] std::optional<std::vector<std::string>> enum_labels(std::string_view column_type);
// Whether an empty value of a column of this type is an enum's error value
// (its index 0): the type is an enum none of whose labels is empty. A
// LOAD DATA LOCAL stores it for an empty field, with warning 1265.
[[nodiscard]] bool empty_is_enum_error(std::string_view column_type);

}  // namespace mysql

namespace clickhouse {

// `name` between backticks, each backslash doubled and each backtick written
// as backslash-backtick. ClickHouse reads backslash escapes inside quoted
// names, so a name's own backslash must be escaped too: left alone, a name
// ending in a backslash would escape the closing backtick and let the rest of
// the statement be written by the name.
[[nodiscard]] std::string ch_ident(std::string_view name);
// The inside of a single-quoted ClickHouse literal: each backslash doubled,
// then each single quote written as backslash-quote. Every other byte (line
// breaks, tabs, NUL included) stays as it is, which ClickHouse accepts
// inside quotes.
[[nodiscard]] std::string ch_str(std::string_view text);

}  // namespace clickhouse

}  // namespace quarry::dialect
