#pragma once
// Row images and keys as lines of the destinations' bulk streams: the text
// format of PostgreSQL COPY and MySQL LOAD DATA. Renderers append to a
// buffer the caller owns and never clear it; on failure what they appended
// stays, and the caller abandons the window.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"

namespace quarry::wire {
class Tuple;
}

namespace quarry::logbased {

// The refusal of an unchanged-TOAST cell that reached a bulk renderer.
[[nodiscard]] Error unchanged_cell_error();
// Tab, newline, carriage return and backslash as \t \n \r \\; every other
// byte as it is.
void copy_escape(std::string_view bytes, std::string& out);
// One COPY text line of a text-form row image: \N for NULL, tab-separated,
// newline-terminated. An unchanged-TOAST cell is a Transfer error.
void render_copy_row(const wire::Tuple& row, std::string& out);
// One LOAD DATA line of a text-form row image, one type id per cell.
void render_my_row(const wire::Tuple& row, std::span<const uint32_t> type_ids, std::string& out);
// One LOAD DATA line of key values, one type id per value.
void render_my_key(std::span<const std::string> key, std::span<const uint32_t> type_ids, std::string& out);
void render_my_key(std::span<const std::string_view> key, std::span<const uint32_t> type_ids, std::string& out);
// One non-NULL text value as a LOAD DATA field: bool as 1/0, bytea as its
// hex digits, timestamptz and timetz without their UTC offset, a real past
// the largest single as the exact double of its single. A value MySQL cannot
// hold (my_unholdable) is a Transfer error.
void render_my_value(std::string_view value, uint32_t type_id, std::string& out);
// What a PostgreSQL text value is that no MySQL column holds, as the bulk
// load refuses it: NaN or an infinity of a number, a date or timestamp past
// the year 9999, BC or infinite; none for the rest.
[[nodiscard]] std::optional<std::string_view> my_unholdable(std::string_view value, uint32_t type_id) noexcept;
// The refusal of such a value in `column` of `table`.
[[nodiscard]] Error my_unholdable_error(std::string_view table, std::string_view column, std::string_view kind);
// The hex digits of a bytea text value; a Transfer error unless the value is
// \x followed by an even number of hex digits.
[[nodiscard]] std::string_view bytea_hex(std::string_view value);
// A real past the largest single as it prints (3.4028235e+38 reads back as a
// double just past it, out of range for a FLOAT column): the single itself
// as a double's text; none for any other value.
[[nodiscard]] std::optional<std::string> my_float4_text(std::string_view value);
// A real's text as that of the double it is exactly ("0.1" as
// "0.10000000149011612"), for a column of doubles, which a bulk load fills
// with the real widened; NaN and the infinities stay. A text that reads as no
// real is a Transfer error.
[[nodiscard]] std::string real_as_double(std::string_view text);
// The text without its "+00" or "+00:00"; any other ending is a Transfer error.
[[nodiscard]] std::string_view strip_utc_offset(std::string_view text);
// The key values of a row image, borrowed from it; NULL and unchanged-TOAST
// cells give empty values.
[[nodiscard]] std::vector<std::string_view> row_key_refs(const wire::Tuple& row,
                                                         std::span<const size_t> key_columns);

}  // namespace quarry::logbased
