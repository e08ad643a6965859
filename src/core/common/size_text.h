#pragma once
// The byte sizes and whole numbers the settings are written in.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quarry {

// A byte size: trimmed (Unicode white space) digits with an optional "+" and
// an optional K/M/G suffix (1024-based) in either case, blanks allowed
// between number and suffix; an overflowing product saturates. None for
// anything else (a sign alone, a decimal point, "KB", a number past 64 bits).
[[nodiscard]] std::optional<uint64_t> parse_size(std::string_view text) noexcept;
// A plain whole number: an optional "+" and digits, nothing else.
[[nodiscard]] std::optional<uint64_t> parse_whole(std::string_view text) noexcept;

}  // namespace quarry
