#pragma once
// SQL identifier quoting for PostgreSQL and MySQL, and PostgreSQL's default
// schema.
//
// Every statement that names a database object builds the name through these
// functions; nothing else may paste a name into SQL.

#include <string>
#include <string_view>

namespace quarry::dialect {

namespace postgres {

// "name" with every inner double quote doubled.
[[nodiscard]] std::string quote_ident(std::string_view name);
// Each "."-separated part quoted, joined by "." (empty parts kept).
[[nodiscard]] std::string quote_ident_path(std::string_view dotted);
// "public.{name}" for a name without a dot, else the name unchanged.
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
