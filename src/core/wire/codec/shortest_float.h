#pragma once
// The shortest decimal digit string that reads back as the same float or
// double, which both PostgreSQL's float output and the MySQL text lane build
// on.
//
// Like PostgreSQL's own float output, a digit string that lies exactly
// halfway between two floats is never chosen, even when the round-half-even
// rule of a careful reader would map it back correctly: such values get the
// shortest string strictly inside the rounding interval instead (1e23 is
// written 9.999999999999999e+22). This keeps the texts identical to the
// server's and spares readers the tie case.

#include <cstdint>

namespace quarry::wire {

struct ShortestDecimal {
    char digits[24];  // no leading or trailing zeros, except the single digit of zero
    int ndigits;
    int exp10;  // the power of ten of the first digit
};

// `v` must be finite; its sign is ignored.
[[nodiscard]] ShortestDecimal shortest_decimal(double v) noexcept;
[[nodiscard]] ShortestDecimal shortest_decimal(float v) noexcept;

}  // namespace quarry::wire
