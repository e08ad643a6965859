#pragma once
// One text field of MySQL's LOAD DATA default format (tab-separated, rows
// ended by a newline, NULL as \N): the bytes LOAD DATA would otherwise read
// as separators or escapes are written with a backslash.

#include <string>
#include <string_view>

namespace quarry::wire::mytsv {

// Appends `field` with NUL, tab, newline, carriage return, Ctrl-Z and
// backslash written as \0 \t \n \r \Z and \\; every other byte as it is.
void tsv_escape(std::string_view field, std::string& out);

}  // namespace quarry::wire::mytsv
