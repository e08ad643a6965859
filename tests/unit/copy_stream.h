#pragma once
// Helpers for tests of the binary COPY readers: value bytes in PostgreSQL's
// send format, whole streams, and feeding a stream in chosen pieces.

#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/wire/codec/pgcopy.h"

namespace quarry::testing {

inline std::string be16(int16_t v) {
    const auto u = static_cast<uint16_t>(v);
    return {static_cast<char>(u >> 8), static_cast<char>(u)};
}

inline std::string be32(int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    return {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8), static_cast<char>(u)};
}

inline std::string be64(int64_t v) {
    const auto u = static_cast<uint64_t>(v);
    return be32(static_cast<int32_t>(u >> 32)) + be32(static_cast<int32_t>(u));
}

inline std::string f4(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return be32(static_cast<int32_t>(bits));
}

inline std::string f8(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return be64(static_cast<int64_t>(bits));
}

// The NUMERIC value bytes (no length word) of a decimal text.
inline std::string numeric(std::string_view text) {
    std::string field;
    wire::pgcopy::numeric_field_from_str(text, field);
    return field.substr(4);
}

// A NUMERIC from its parts, for values the text encoder never writes.
inline std::string numeric_raw(uint16_t ndigits, int16_t weight, uint16_t sign, uint16_t dscale,
                               std::vector<uint16_t> digits = {}) {
    std::string s = be16(static_cast<int16_t>(ndigits)) + be16(weight) + be16(static_cast<int16_t>(sign)) +
                    be16(static_cast<int16_t>(dscale));
    for (uint16_t d : digits) s += be16(static_cast<int16_t>(d));
    return s;
}

using Cell = std::optional<std::string>;  // none is NULL

inline void append_tuple(const std::vector<Cell>& cells, std::string& out) {
    wire::pgcopy::tuple_start(static_cast<int16_t>(cells.size()), out);
    for (const Cell& c : cells) {
        if (c) {
            wire::pgcopy::field(*c, out);
        } else {
            out.append("\xff\xff\xff\xff", 4);
        }
    }
}

inline std::string copy_stream(const std::vector<std::vector<Cell>>& rows) {
    std::string s;
    wire::pgcopy::header(s);
    for (const auto& r : rows) append_tuple(r, s);
    wire::pgcopy::trailer(s);
    return s;
}

// Feeds `stream` to `push(piece)` in pieces: cuts[i] is the length of piece i
// (0 allowed); whatever is left after the cuts goes in one last piece.
template <class Push>
void feed(std::string_view stream, const std::vector<size_t>& cuts, Push&& push) {
    for (size_t len : cuts) {
        const size_t n = std::min(len, stream.size());
        push(stream.substr(0, n));
        stream.remove_prefix(n);
    }
    push(stream);
}

inline std::vector<size_t> one_byte_cuts(size_t n) { return std::vector<size_t>(n, 1); }

// Pieces from empty to a few MiB, most of them small, so that rows straddle
// pieces in every possible place and large pieces still arrive mid-row.
inline std::vector<size_t> random_cuts(size_t total, std::mt19937_64& rng) {
    std::vector<size_t> cuts;
    size_t sum = 0;
    while (sum < total) {
        const unsigned pick = rng() % 10;
        size_t len = pick < 2 ? rng() % 3 : pick < 6 ? rng() % 64 : pick < 9 ? rng() % 20000 : rng() % (3 << 20);
        cuts.push_back(len);
        sum += len;
    }
    return cuts;
}

}  // namespace quarry::testing
