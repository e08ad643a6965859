#pragma once
// SQL identifier quoting for PostgreSQL and MySQL, PostgreSQL's default
// schema, and the MySQL TLS rule: a connection to a host that is not loopback
// and whose URL sets no ssl mode of its own must use verified TLS.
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

// True when the URL's host is localhost, 127.0.0.0/8 or ::1.
[[nodiscard]] bool host_is_loopback(std::string_view url);
// True when the query has a key "sslmode" or "ssl-mode", whatever its value.
[[nodiscard]] bool has_explicit_ssl_mode(std::string_view url);
// The message that explains the TLS requirement for the URL's host.
[[nodiscard]] std::string tls_required_hint(std::string_view url);

}  // namespace mysql

}  // namespace quarry::dialect
