#pragma once
// Tab-separated lane text (the backslash-escaped rows of the PostgreSQL and
// MySQL text dialects) to RFC 4180 CSV, field by field according to each
// column's delivered type, for CSV load files and CSV objects.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/common/error.h"
#include "core/common/plan.h"

namespace quarry::wire::csvout {

// 1 for the bytes that force a text field to be quoted: newline, carriage
// return, double quote and comma.
inline constexpr std::array<uint8_t, 256> CSV_NEEDS_QUOTE = [] {
    std::array<uint8_t, 256> t{};
    t['\n'] = 1;
    t['\r'] = 1;
    t['"'] = 1;
    t[','] = 1;
    return t;
}();

// How the cursor column's values compare while the running maximum is kept.
enum class CursorKind : uint8_t {
    None,  // no cursor is tracked
    Int,   // texts that read as 128-bit integers compare as numbers
    Text,  // texts compare byte by byte
};

// A value that the CSV's reader could not take exactly: thrown by
// tsv_to_csv with the column's position, so the caller can name the column.
// Its message never holds the value.
class UnfitValue : public Error {
public:
    UnfitValue(size_t column, std::string why)
        : Error(ErrorKind::Transfer, "tsv column " + std::to_string(column) + ": " + why),
          column_(column),
          why_(std::move(why)) {}
    [[nodiscard]] size_t column() const noexcept { return column_; }
    [[nodiscard]] const std::string& why() const noexcept { return why_; }

private:
    size_t column_;
    std::string why_;
};

// A decimal of no declared precision (Decimal with p = 0) is written for
// BigQuery's BIGNUMERIC: at most 38 digits after the point (zeros past them
// are dropped) and a magnitude within its range; NaN, an infinity or a value
// past those is refused with UnfitValue rather than rounded by the reader.
// Appends the field to `out`; the column position is for the refusal.
void bignumeric_into(std::string_view value, size_t column, std::string& out);

// Converts the whole lines of `text` (a last line without a newline counts,
// a carriage return before a newline is dropped) and returns how many rows
// it wrote to `out`. `types` has one entry per planned column. With
// `null_marker` a NULL (\N) is written as \N and the text "\N" as "\N" in
// quotes; without it a NULL is an empty field. When a cursor is tracked, the
// lane text of column `cursor_col` of every non-NULL row is folded into
// `cursor_max` (larger wins, the current maximum on a tie). `scratch` holds
// one field's unescaped text at a time. Refuses a row with more or fewer
// fields than planned, and bytea text that is not hexadecimal.
[[nodiscard]] size_t tsv_to_csv(std::string_view text, std::span<const Delivered> types, bool null_marker,
                                size_t cursor_col, CursorKind cursor_kind, std::optional<std::string>& cursor_max,
                                std::string& out, std::string& scratch);

// Appends `field` as one quoted CSV field, its double quotes doubled.
void csv_quote_into(std::string_view field, std::string& out);

}  // namespace quarry::wire::csvout
