#pragma once
// SQL identifier quoting for PostgreSQL and MySQL, and PostgreSQL's default
// schema.
//
// Every statement that names a database object builds the name through these
// functions; nothing else may paste a name into SQL.

#include <string>
#include <string_view>
#include <vector>

namespace quarry::dialect {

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
// True for the lower-case names of the column types that hold raw bytes.
[[nodiscard]] bool is_binary_udt(std::string_view type_name) noexcept;

}  // namespace mysql

}  // namespace quarry::dialect
