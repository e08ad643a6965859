#pragma once
// Small readings and renderings of the ClickHouse destination's statements
// and answers.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quarry::sink {

// The lines of an answer, without their line ends.
[[nodiscard]] std::vector<std::string_view> lines_of(std::string_view answer);
// The fields of one line of a TabSeparated answer, split at every tab (one
// field for a line without a tab).
[[nodiscard]] std::vector<std::string_view> tab_fields(std::string_view line);
// A count answer, trimmed, as an unsigned decimal number (an optional "+").
// Throws Transfer "{what}: {why}" for anything else: an unreadable count
// never stands for 0.
[[nodiscard]] uint64_t parse_count(std::string_view answer, std::string_view what);
// The names of a key text (a sorting key, the order_by option): the pieces
// between commas, spaces and backticks removed, empty pieces dropped.
[[nodiscard]] std::vector<std::string> column_list(std::string_view text);
// ["a", "b"] and {"a", "b"}.
[[nodiscard]] std::string debug_list(const std::vector<std::string>& names);
[[nodiscard]] std::string debug_set(const std::set<std::string>& names);

}  // namespace quarry::sink
