#pragma once
// The binary NUMERIC value (PostgreSQL's send format), read in place:
// int16 ndigits, int16 weight, uint16 sign, uint16 dscale, then ndigits
// base-10000 digits, most significant first; the value is
// sign × Σ digit[i] × 10000^(weight − i).

#include <cstdint>
#include <optional>
#include <string>

#include "core/wire/codec/byte_order.h"
#include "core/wire/codec/decimal_digits.h"

namespace quarry::wire {

inline constexpr uint16_t kNumericPos = 0x0000;
inline constexpr uint16_t kNumericNeg = 0x4000;
inline constexpr uint16_t kNumericNaN = 0xC000;
inline constexpr uint16_t kNumericPinf = 0xD000;
inline constexpr uint16_t kNumericNinf = 0xF000;

struct NumericView {
    uint16_t ndigits;
    int16_t weight;
    uint16_t sign;
    uint16_t dscale;
    const char* digits;  // 2 × ndigits bytes, present once the caller checked the length

    // `p` holds at least the 8 header bytes.
    [[nodiscard]] static NumericView parse(const char* p) noexcept {
        return {load_be16(p), static_cast<int16_t>(load_be16(p + 2)), load_be16(p + 4), load_be16(p + 6), p + 8};
    }
    // Digit i, 0 before the first and past the last stored digit.
    [[nodiscard]] uint16_t digit(int64_t i) const noexcept {
        return i >= 0 && i < ndigits ? load_be16(digits + 2 * i) : 0;
    }
    // The first digit of 10000 or more: such a digit would alias another value.
    [[nodiscard]] std::optional<uint16_t> first_bad_digit() const noexcept {
        for (uint16_t i = 0; i < ndigits; ++i) {
            const uint16_t d = load_be16(digits + 2 * i);
            if (d >= 10000) return d;
        }
        return std::nullopt;
    }
};

// A base-10000 digit as exactly four decimal digits.
void append_4digits(uint16_t v, std::string& out);

// The digits of the integer part: "0" when the value has none. Inline: the
// transcoders write one per value.
inline void append_integer_part(const NumericView& n, std::string& out) {
    if (n.ndigits == 0 || n.weight < 0) {
        out.push_back('0');
        return;
    }
    append_decimal(n.digit(0), out);
    for (int i = 1; i <= n.weight; ++i) append_4digits(n.digit(i), out);
}

// "." and exactly `scale` fraction digits of the value (nothing for scale 0):
// the four-digit groups after the integer part, the last one cut short.
void append_fraction(const NumericView& n, uint32_t scale, std::string& out);

}  // namespace quarry::wire
