#pragma once
// One text field of the tab-separated formats (MySQL's LOAD DATA default,
// ClickHouse's TabSeparated; rows ended by a newline, NULL as \N): the bytes
// a reader would otherwise take as separators or escapes are written with a
// backslash. The escape and its reading live side by side.

#include <optional>
#include <string>
#include <string_view>

namespace quarry::wire::mytsv {

// Appends `field` with NUL, tab, newline, carriage return, Ctrl-Z and
// backslash written as \0 \t \n \r \Z and \\; every other byte as it is.
void tsv_escape(std::string_view field, std::string& out);

// One field of a TabSeparated answer decoded: none for exactly \N (NULL);
// otherwise \' \0 \\ \b \f \n \r \t become the byte they stand for, any
// other backslash pair and a lone trailing backslash stay as they are. An
// empty field is an empty value. Never fails.
[[nodiscard]] std::optional<std::string> tsv_unescape(std::string_view field);

}  // namespace quarry::wire::mytsv
