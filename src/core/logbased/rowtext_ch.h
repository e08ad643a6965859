#pragma once
// Row images and keys as rows of ClickHouse inserts: TabSeparated lines from
// text or binary values, RowBinary rows from binary values, and keys as SQL
// literals for key predicates. Like the other renderers they append to a
// buffer the caller owns and never clear it; on failure what they appended
// stays, and the caller abandons the window.
//
// A value reaches ClickHouse as the bulk load carries it, or the renderer
// refuses it: a text ClickHouse would read as another value (a date outside
// what Date32 and DateTime64 hold, an infinite date, a numeric NaN) is a
// Transfer error, never a clamped or zeroed cell.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/wire/codec/rowbinary.h"
#include "core/wire/pg/pgoutput.h"

namespace quarry::logbased {

// The type id under which the ClickHouse apply renders a MySQL source's
// binary columns: their values come as a bytea's text, and the column holds
// the bytes themselves, as the bulk load writes them. It is the pseudo-type
// void's, which no table column has.
inline constexpr uint32_t kMyBytesType = 2278;

// One non-NULL text value as a TabSeparated field for the column type id:
// bool as 1/0, the float specials as ClickHouse spells them, numbers, dates,
// times and uuids as they are, a MySQL source's binary value as its bytes,
// every other value through copy_escape. A value
// ClickHouse cannot hold as it is (ch_unholdable) is a Transfer error.
void render_ch_value(std::string_view value, uint32_t type_id, std::string& out);
// What a PostgreSQL text value is that the ClickHouse column for its type
// cannot hold as it is: NaN or an infinity of a numeric, a date or timestamp
// that is infinite, BC or past the year 9999; none for the rest.
[[nodiscard]] std::optional<std::string_view> ch_unholdable(std::string_view value, uint32_t type_id) noexcept;

// One TabSeparated line of a text-form row image, one type id per cell.
void render_ch_row(const wire::pgoutput::Tuple& row, std::span<const uint32_t> type_ids, std::string& out);
// The same of a binary-form row image: each value becomes PostgreSQL's text
// of it first.
void render_ch_row_binary_as_text(const wire::pgoutput::Tuple& row, std::span<const uint32_t> type_ids,
                                  std::string& out);
// The same over owned cells (text, then binary form).
void render_ch_row_cells(std::span<const wire::pgoutput::Cell> cells, std::span<const uint32_t> type_ids,
                         std::string& out);
void render_ch_row_cells_binary(std::span<const wire::pgoutput::Cell> cells, std::span<const uint32_t> type_ids,
                                std::string& out);
// One TabSeparated line of key values, one type id per value.
void render_ch_key(std::span<const std::string> key, std::span<const uint32_t> type_ids, std::string& out);
void render_ch_key(std::span<const std::string_view> key, std::span<const uint32_t> type_ids, std::string& out);
// The same of binary key values; a failure appends nothing.
void render_ch_key_binary(std::span<const std::string> key, std::span<const uint32_t> type_ids, std::string& out);
// One RowBinary row of a binary-form row image, one column per cell, as the
// bulk load transcodes a binary COPY tuple. A width mismatch appends nothing.
void render_ch_row_rb(const wire::pgoutput::Tuple& row, std::span<const wire::rowbinary::RbColumn> columns,
                      std::string& out);
// The rows of a window of binary-form row images, in order, each followed by
// `suffix` (none when empty): the bytes render_ch_row_rb gives row by row,
// written straight into `out` with the column plan made once. On a refusal
// the rows before it and what its row had written stay.
void render_ch_rows_rb(std::span<const wire::pgoutput::Tuple> rows, std::span<const wire::rowbinary::RbColumn> columns,
                       std::string_view suffix, std::string& out);
// A key value as a ClickHouse SQL literal: numbers unquoted (digits, sign,
// point and exponent only), a MySQL source's binary value as the bytes of its
// hex digits, everything else quoted. Refuses a value that is not UTF-8 and
// a number with any other character (NaN, Infinity).
[[nodiscard]] std::string ch_key_literal(std::string_view value, uint32_t type_id);

}  // namespace quarry::logbased
