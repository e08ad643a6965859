#pragma once
// The shortest decimal digit string that reads back as the same float or
// double, which both PostgreSQL's float output and the MySQL text lane build on.

#include <cstdint>

namespace quarry::wire {

struct ShortestDecimal {
    char digits[24];  // no leading or trailing zeros, except the single digit of zero
    int ndigits;
    int exp10;        // the power of ten of the first digit
};

// `v` must be finite; its sign is ignored.
[[nodiscard]] ShortestDecimal shortest_decimal(double v) noexcept;
[[nodiscard]] ShortestDecimal shortest_decimal(float v) noexcept;

}  // namespace quarry::wire
