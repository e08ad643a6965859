/*
 * Turns a list of column descriptions into rows of cells holding PostgreSQL's binary send format.
 * A row draws NULL or a value for each column; the value is chosen by the type's name and encoded
 * by the helpers of copy_stream.h. All draws come from one seeded engine, so the same seed and the
 * same calls give the same rows, and one draw more or less changes the values after it.
 */
#pragma once
// Random tuples of every type the binary COPY transcoders carry, NULLs and
// extreme values included, for the split-invariance tests. Values stay
// within what every lane accepts: finite floats, years 1000 to 9999,
// numerics within their precision and 38 digits.

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "copy_stream.h"

namespace quarry::testing {

// The precision and scale matter to numeric columns alone; the other types ignore them.
struct GenCol {
    GenCol(std::string udt_, std::optional<int32_t> p_ = {}, std::optional<int32_t> s_ = {}, bool nullable_ = true)
        : udt(std::move(udt_)), p(p_), s(s_), nullable(nullable_) {}
    std::string udt;
    std::optional<int32_t> p;
    std::optional<int32_t> s;
    bool nullable;
};

class TupleGen {
public:
    explicit TupleGen(uint64_t seed) : rng_(seed) {}

    // This is the engine the values come from, not a copy: a test that draws cuts from it also
    // shifts the rows generated later.
    std::mt19937_64& rng() { return rng_; }

    std::vector<Cell> row(const std::vector<GenCol>& cols, bool allow_huge = false) {
        std::vector<Cell> cells;
        for (const GenCol& c : cols) {
            // About one nullable cell in eight is NULL. A column that is not nullable makes no
            // draw here, so changing that flag changes the values that follow.
            if (c.nullable && rng_() % 8 == 0) {
                cells.emplace_back(std::nullopt);
            } else {
                cells.emplace_back(value(c, allow_huge));
            }
        }
        return cells;
    }

    std::string value(const GenCol& c, bool allow_huge) {
        // Drawn for every type, also those that ignore it, such as bool and text. About one value
        // in six takes the extreme branch.
        const bool extreme = rng_() % 6 == 0;
        const std::string& t = c.udt;
        if (t == "int2")
            return be16(extreme ? pick<int16_t>({INT16_MIN, INT16_MAX, 0, -1}) : static_cast<int16_t>(rng_()));
        if (t == "int4") return be32(extreme ? pick<int32_t>({INT32_MIN, INT32_MAX, 0}) : static_cast<int32_t>(rng_()));
        if (t == "int8") return be64(extreme ? pick<int64_t>({INT64_MIN, INT64_MAX, 0}) : static_cast<int64_t>(rng_()));
        if (t == "float4")
            return f4(extreme ? pick<float>({std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                                             std::numeric_limits<float>::denorm_min(), -0.0f, 0.0f, 1e-6f, 1e13f})
                              : random_finite<float, uint32_t>());
        if (t == "float8")
            return f8(extreme
                          ? pick<double>({std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
                                          -0.0, 0.1, 1e16, 1e15, 1e-5, 1e-6})
                          : random_finite<double, uint64_t>());
        if (t == "bool") return std::string(1, static_cast<char>(rng_() % 2));
        if (t == "date") return be32(days(extreme));
        if (t == "timestamp" || t == "timestamptz") return be64(micros(extreme));
        if (t == "numeric") return numeric_value(c, extreme);
        if (t == "text" || t == "varchar" || t == "bpchar" || t == "name" || t == "json") return text(allow_huge);
        // The send format of jsonb puts a version byte, 1, before the text. The string inside is
        // filtered so that the quotes around it still close the object.
        if (t == "jsonb") return "\x01{\"k\": \"" + json_safe(text(false)) + "\"}";
        if (t == "uuid" || t == "bytea") {
            // A uuid has exactly 16 bytes; a bytea has 0 to 39, so an empty value that is not NULL
            // occurs too.
            std::string s(t == "uuid" ? 16 : rng_() % 40, '\0');
            for (char& ch : s) ch = static_cast<char>(rng_());
            return s;
        }
        return text(false);
    }

private:
    template <class T>
    T pick(std::initializer_list<T> options) {
        // The list must not be empty, as its size is the divisor.
        return options.begin()[rng_() % options.size()];
    }

    template <class F, class Bits>
    F random_finite() {
        // Random bits reach subnormals and every exponent, which a uniform range would hardly do.
        // Infinities and NaNs are drawn again; they are 1 in 256 float patterns, so the loop
        // rarely repeats.
        for (;;) {
            const auto bits = static_cast<Bits>(rng_());
            F f;
            std::memcpy(&f, &bits, sizeof f);
            if (std::isfinite(f)) return f;
        }
    }

    // Days since 2000-01-01 within the years both lanes accept (1000 to 9999).
    int32_t days(bool extreme) {
        constexpr int32_t lo = -365242;  // 1000-01-01
        constexpr int32_t hi = 2921939;  // 9999-12-31
        // -10957 is 1970-01-01, and -1 the day before the format's own epoch.
        if (extreme) return pick<int32_t>({lo, hi, 0, -1, -10957});
        return lo + static_cast<int32_t>(rng_() % static_cast<uint64_t>(hi - lo + 1));
    }

    int64_t micros(bool extreme) {
        constexpr int64_t lo = -365242LL * 86400000000LL;
        // The last microsecond of 9999-12-31: the start of day 2921940, less one.
        constexpr int64_t hi = 2921940LL * 86400000000LL - 1;
        // The last option is one microsecond before 1970-01-01, where a reader that truncates
        // toward zero would land on the wrong second.
        if (extreme) return pick<int64_t>({lo, hi, 0, -1, -946684800000000LL - 1});
        return lo + static_cast<int64_t>(rng_() % static_cast<uint64_t>(hi - lo));
    }

    std::string digits(size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i) s += static_cast<char>('0' + rng_() % 10);
        return s;
    }

    std::string numeric_value(const GenCol& c, bool extreme) {
        // Unconstrained values stay within 38 digits, what a 128-bit integer holds.
        const int32_t p = c.p.value_or(38);
        // A precision without a scale means scale 0. With neither, 18 of the 38 digits go to the
        // fraction and 20 stay before the point.
        const int32_t s = c.s.value_or(c.p ? 0 : 18);
        const int32_t int_digits = p - s;
        std::string text = rng_() % 2 ? "-" : "";
        if (extreme) {
            // The largest magnitude the column holds: precision 5 and scale 2 give 999.99, with
            // either sign.
            text += std::string(static_cast<size_t>(int_digits), '9');
            if (s > 0) text += "." + std::string(static_cast<size_t>(s), '9');
            if (int_digits == 0 && s == 0) text += "0";
            return numeric(text);
        }
        text += int_digits > 0 ? digits(1 + rng_() % static_cast<uint64_t>(int_digits)) : "0";
        // A declared scale is filled exactly. Otherwise 0 to 18 digits follow, and with 0 the text
        // ends in the point.
        if (s > 0) text += "." + digits(static_cast<size_t>(c.s ? s : static_cast<int32_t>(rng_() % (s + 1))));
        return numeric(text);
    }

    std::string text(bool allow_huge) {
        static const std::string specials[] = {
            "",     "\t", "\n", "\r", "\\", std::string(1, '\0'), "\x1a", "\\N", "a,b", "\"q\"", "\xc3\xa9\xe2\x82\xac",
            "plain"};
        // With huge values allowed, 1 in 100 exceeds a megabyte and 2 in 100 have 90,000 bytes or
        // more. Values of 128 to 427 bytes take the rest of the first ten; the others join up to
        // four specials, and none at all gives an empty string.
        const unsigned r = rng_() % 100;
        if (allow_huge && r == 0) return std::string(1200000 + rng_() % 1000, 'h');
        if (allow_huge && r < 3) return std::string(90000 + rng_() % 50000, 'b');
        if (r < 10) return std::string(128 + rng_() % 300, 'x');
        std::string s;
        const size_t parts = rng_() % 5;
        for (size_t i = 0; i < parts; ++i) s += specials[rng_() % std::size(specials)];
        return s;
    }

    static std::string json_safe(const std::string& s) {
        std::string out;
        for (char c : s) {
            // Drops what JSON would need escaped. The cast keeps bytes from 0x80 up, which a
            // signed char would make negative, so UTF-8 sequences stay whole.
            if (static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\') out += c;
        }
        return out;
    }

    std::mt19937_64 rng_;
};

}  // namespace quarry::testing
