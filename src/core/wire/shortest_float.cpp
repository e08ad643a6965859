#include "core/wire/shortest_float.h"

#include <charconv>
#include <cmath>

namespace quarry::wire {
namespace {

// std::to_chars without a precision gives the shortest round-trip form;
// the scientific layout "d.ddde±xx" separates digits and exponent cleanly.
template <class F>
ShortestDecimal shortest(F v) noexcept {
    char buf[48];
    const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
    ShortestDecimal d{};
    const char* p = buf;
    for (; p < res.ptr && *p != 'e'; ++p) {
        if (*p != '.') d.digits[d.ndigits++] = *p;
    }
    while (d.ndigits > 1 && d.digits[d.ndigits - 1] == '0') --d.ndigits;
    int exp = 0;
    if (p < res.ptr) {
        ++p;  // 'e'
        const bool neg = *p == '-';
        ++p;  // sign
        for (; p < res.ptr; ++p) exp = exp * 10 + (*p - '0');
        if (neg) exp = -exp;
    }
    d.exp10 = exp;
    return d;
}

}  // namespace

ShortestDecimal shortest_decimal(double v) noexcept { return shortest(v); }
ShortestDecimal shortest_decimal(float v) noexcept { return shortest(v); }

}  // namespace quarry::wire
