#pragma once
// Powers of ten as signed 128-bit integers: 10^0 to 10^38, all that fit.

#include <array>

namespace quarry::wire {

inline constexpr int kPow10Count = 39;

inline constexpr std::array<__int128, kPow10Count> kPow10 = [] {
    std::array<__int128, kPow10Count> t{};
    t[0] = 1;
    for (int i = 1; i < kPow10Count; ++i) t[i] = t[i - 1] * 10;
    return t;
}();

}  // namespace quarry::wire
