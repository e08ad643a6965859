#include "core/wire/codec/shortest_float.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace quarry::wire {
namespace {

using u128 = unsigned __int128;

// A decimal candidate: digits × 10^k.
struct Candidate {
    uint64_t digits;
    int k;
};

// A positive binary value m × 2^e, and the bounds of its rounding interval,
// each written as an odd number times a power of two.
struct Binary {
    uint64_t m;
    int e;
    uint64_t lo_odd, hi_odd;
    int lo_exp, hi_exp;
};

template <class F>
Binary decompose(F v) noexcept {
    constexpr bool is_double = sizeof(F) == 8;
    constexpr int frac_bits = is_double ? 52 : 23;
    constexpr int bias = is_double ? 1075 : 150;  // exponent bias plus the fraction bits
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof v);
    const uint64_t frac = bits & ((uint64_t{1} << frac_bits) - 1);
    const int biased = static_cast<int>((bits >> frac_bits) & (is_double ? 0x7FF : 0xFF));
    Binary b{};
    if (biased == 0) {
        b.m = frac;
        b.e = 1 - bias;
    } else {
        b.m = frac | (uint64_t{1} << frac_bits);
        b.e = biased - bias;
    }
    b.hi_odd = 2 * b.m + 1;
    b.hi_exp = b.e - 1;
    if (frac == 0 && biased > 1) {
        // At a power of two the neighbour below is half as far away.
        b.lo_odd = 4 * b.m - 1;
        b.lo_exp = b.e - 2;
    } else {
        b.lo_odd = 2 * b.m - 1;
        b.lo_exp = b.e - 1;
    }
    return b;
}

// digits × 10^k == odd × 2^exp, exactly.
bool equals(Candidate c, uint64_t odd, int exp) noexcept {
    if (c.digits == 0) return false;
    const int twos = __builtin_ctzll(c.digits);
    const uint64_t d_odd = c.digits >> twos;
    if (twos + c.k != exp) return false;
    // With k >= 0 the odd parts are d_odd × 5^k and odd; with k < 0, d_odd and odd × 5^-k.
    u128 lhs = d_odd, rhs = odd;
    u128& scaled = c.k >= 0 ? lhs : rhs;
    for (int i = 0; i < std::abs(c.k); ++i) {
        scaled *= 5;
        if (scaled > (u128{1} << 64)) return false;  // both sides are below 2^64
    }
    return lhs == rhs;
}

// Just enough unsigned big-integer arithmetic to compare A × 2^p × 5^q exactly.
class Big {
public:
    explicit Big(uint64_t v) {
        words_[0] = static_cast<uint32_t>(v);
        words_[1] = static_cast<uint32_t>(v >> 32);
        size_ = 2;
    }
    void mul(uint32_t f) {
        uint64_t carry = 0;
        for (int i = 0; i < size_; ++i) {
            const uint64_t t = uint64_t{words_[i]} * f + carry;
            words_[i] = static_cast<uint32_t>(t);
            carry = t >> 32;
        }
        if (carry != 0) words_[size_++] = static_cast<uint32_t>(carry);
    }
    void mul_pow5(int n) {
        for (; n >= 13; n -= 13) mul(1220703125);  // 5^13
        uint32_t f = 1;
        for (; n > 0; --n) f *= 5;
        mul(f);
    }
    void shl(int bits) {
        const int words = bits / 32;
        const int rest = bits % 32;
        for (int i = size_ - 1; i >= 0; --i) words_[i + words] = words_[i];
        std::fill(words_.begin(), words_.begin() + words, 0u);
        size_ += words;
        if (rest != 0) {
            uint32_t carry = 0;
            for (int i = words; i < size_; ++i) {
                const uint32_t next = words_[i] >> (32 - rest);
                words_[i] = words_[i] << rest | carry;
                carry = next;
            }
            if (carry != 0) words_[size_++] = carry;
        }
    }
    [[nodiscard]] int cmp(const Big& o) const {
        int a = size_, b = o.size_;
        while (a > 0 && words_[a - 1] == 0) --a;
        while (b > 0 && o.words_[b - 1] == 0) --b;
        if (a != b) return a < b ? -1 : 1;
        for (int i = a - 1; i >= 0; --i) {
            if (words_[i] != o.words_[i]) return words_[i] < o.words_[i] ? -1 : 1;
        }
        return 0;
    }

private:
    // 2^2200 × 5^400 at most: under 3200 bits.
    std::array<uint32_t, 112> words_{};
    int size_;
};

// Sign of (a × 2^a2 × 5^a5) − (b × 2^b2 × 5^b5).
int compare(uint64_t a, int a2, int a5, uint64_t b, int b2, int b5) {
    const int m2 = std::min(a2, b2), m5 = std::min(a5, b5);
    Big x(a), y(b);
    x.mul_pow5(a5 - m5);
    x.shl(a2 - m2);
    y.mul_pow5(b5 - m5);
    y.shl(b2 - m2);
    return x.cmp(y);
}

int compare(Candidate c, uint64_t odd, int exp) { return compare(c.digits, c.k, c.k, odd, exp, 0); }

bool strictly_inside(Candidate c, const Binary& b) {
    return compare(c, b.lo_odd, b.lo_exp) > 0 && compare(c, b.hi_odd, b.hi_exp) < 0;
}

// Digits and exponent of std::to_chars' scientific output "d.ddde±xx".
Candidate parse_scientific(const char* p, const char* end, int* ndigits) {
    uint64_t digits = 0;
    int n = 0;
    for (; p < end && *p != 'e'; ++p) {
        if (*p == '.') continue;
        digits = digits * 10 + static_cast<uint64_t>(*p - '0');
        ++n;
    }
    int exp = 0;
    if (p < end) {
        ++p;  // 'e'
        const bool neg = *p == '-';
        for (++p; p < end; ++p) exp = exp * 10 + (*p - '0');
        if (neg) exp = -exp;
    }
    *ndigits = n;
    return {digits, exp - (n - 1)};
}

template <class F>
ShortestDecimal shortest(F v) noexcept {
    constexpr int max_digits = sizeof(F) == 8 ? 17 : 9;
    const F a = std::fabs(v);
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
    int n = 0;
    Candidate c = parse_scientific(buf, res.ptr, &n);

    if (c.digits != 0) {
        const Binary b = decompose(a);
        if (equals(c, b.lo_odd, b.lo_exp) || equals(c, b.hi_odd, b.hi_exp)) {
            // The shortest string is a halfway point: take the shortest one
            // strictly inside, the nearer of the two that bracket the value.
            for (int len = n + 1; len <= max_digits; ++len) {
                res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific, len - 1);
                int got = 0;
                const Candidate near = parse_scientific(buf, res.ptr, &got);
                if (strictly_inside(near, b)) {
                    c = near;
                    break;
                }
                const int side = compare(near, b.m, b.e);
                const Candidate other{side > 0 ? near.digits - 1 : near.digits + 1, near.k};
                if (strictly_inside(other, b)) {
                    c = other;
                    break;
                }
            }
        }
    }

    while (c.digits >= 10 && c.digits % 10 == 0) {
        c.digits /= 10;
        ++c.k;
    }
    ShortestDecimal d{};
    const auto r = std::to_chars(d.digits, d.digits + sizeof d.digits, c.digits);
    d.ndigits = static_cast<int>(r.ptr - d.digits);
    d.exp10 = c.digits == 0 ? 0 : c.k + d.ndigits - 1;
    return d;
}

}  // namespace

ShortestDecimal shortest_decimal(double v) noexcept { return shortest(v); }
ShortestDecimal shortest_decimal(float v) noexcept { return shortest(v); }

}  // namespace quarry::wire
