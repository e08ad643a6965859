#pragma once
// Where a table's rows came from, without credentials: the origin of a source
// URL (normalised scheme, host, port, database) and the identity of one of its
// tables. The same source written in different ways (scheme alias, default
// port spelled out, another password) yields the same texts, which the
// destinations store beside their watermarks and the run tokens hash.

#include <string>
#include <string_view>

namespace quarry {

// "{scheme}://{host}:{port}/{database}"; for a text that does not parse as a
// URL, the part after its last "@".
[[nodiscard]] std::string source_origin(std::string_view url);

// "{origin}::{table}", the table schema-qualified for PostgreSQL sources.
[[nodiscard]] std::string source_identity(std::string_view url, std::string_view table);

}  // namespace quarry
