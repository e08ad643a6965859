#pragma once
// Whole rows in a stream of ClickHouse RowBinary: where the last complete row
// of a piece ends, found by walking the markers, widths and length prefixes
// alone, so a reader can hand on whole rows without decoding a value.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/common/plan.h"

namespace quarry::wire::rowbinary {

// How one column's values lie in a row.
struct RowCol {
    uint8_t width = 0;      // bytes of a fixed-width value; 0: a LEB128 length, then that many bytes
    bool nullable = false;  // a marker byte comes first (1: NULL, no value)
    friend bool operator==(const RowCol&, const RowCol&) = default;
};

// The fixed width of a delivered type in RowBinary as ClickHouse writes it
// (Date32, DateTime64, Decimal by precision, UUID); 0 for the length-prefixed
// types (Text, Json, Bytes).
[[nodiscard]] uint8_t row_width(const Delivered& d) noexcept;

struct WholeRows {
    uint64_t rows = 0;
    size_t bytes = 0;  // the length of those rows, from the start
    friend bool operator==(const WholeRows&, const WholeRows&) = default;
};

// Moves `at` past one value of `col` in the `end` bytes at `p`; false when
// the value runs past `end`.
[[nodiscard]] bool skip_value(const unsigned char* p, size_t end, size_t& at, const RowCol& col) noexcept;

// The complete rows at the start of `bytes`. A row is incomplete when a
// marker, a value, a length or the data it announces runs past the end, or
// when a length's tenth byte still has its high bit set. `layout` is not empty.
[[nodiscard]] WholeRows count_rows(std::string_view bytes, std::span<const RowCol> layout) noexcept;

}  // namespace quarry::wire::rowbinary
