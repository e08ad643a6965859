#pragma once
// MySQL values to the bytes of each lane form.
//
// A cell is one column of one row in the binary protocol's value form,
// whichever client read it: integers little-endian in their column's width,
// FLOAT and DOUBLE as IEEE bytes, DECIMAL as its text, strings and bytes
// without their length prefix, and DATE, DATETIME and TIMESTAMP as the packed
// value after the protocol's length byte (0, 4, 7 or 11 bytes). The length
// byte is not part of the cell: the pooled client keeps cells without it, and
// the row walk cuts it off, so both hand the encoders the same bytes. An
// empty date cell is a zero date ('0000-00-00'): no typed lane has a value
// for it, so those lanes write NULL; the MySQL text lane writes its zero
// text. So is a date with a zero month or day (is_zero_date).
//
// The choosers bind each column to its encoder once per lane, from the
// catalog facts alone; the encoders then run once per cell, appending to the
// lane buffer without allocating.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/common/error.h"
#include "core/common/plan.h"
#include "core/wire/codec/rowbinary.h"

namespace quarry::wire::mycell {

using Cell = std::optional<std::string_view>;  // none is NULL

// How a column is written as one binary COPY field.
enum class PgKind : uint8_t {
    TinyInt,
    TinyIntUnsigned,
    SmallInt,
    Year,
    SmallIntUnsigned,
    Int,
    IntUnsigned,
    BigInt,
    BigIntUnsigned,
    Float,
    Double,
    Decimal,
    Date,
    DateTime,
    Timestamp,
    Text,
    Json,
    Bytes,
};

// How a column is written as one MySQL text field.
struct TsvKind {
    // Year: four digits, since LOAD DATA reads the text "0" as the year 2000.
    // Bytes: raw bytes, escaped as text is (LOAD DATA stores them as they are
    // into a binary column, whatever the statement's character set).
    enum class Tag : uint8_t { Int, Float, Double, Text, Date, DateTime, Bytes, Year };
    Tag tag = Tag::Text;
    bool is_unsigned = false;  // Int
    uint8_t width = 0;         // Int: 1, 2, 4 or 8
    friend bool operator==(const TsvKind&, const TsvKind&) = default;
};

// The shape of a column's cell in a binary-protocol row, and the value an
// Arrow column takes from it.
struct ArKind {
    enum class Tag : uint8_t {
        TinyInt,
        TinyIntUnsigned,
        SmallInt,
        SmallIntUnsigned,
        Int,
        IntUnsigned,
        BigInt,
        BigIntUnsigned,
        Float,
        Double,
        Decimal,
        Date,
        DateTime,  // DATETIME and TIMESTAMP
        Year,
        Text,
        Bytes,
    };
    Tag tag = Tag::Text;
    int32_t scale = 0;  // Decimal, never negative
    friend bool operator==(const ArKind&, const ArKind&) = default;
};

template <class Kind>
struct Chosen {
    Kind kind;
    Delivered delivered;
};

// The choosers refuse a type no lane can carry with InvalidInput
// "mysql type '{}' is not supported yet"; the three refuse the same types.
// RowBinary's Fixed kind means here: the little-endian cell as it is.
[[nodiscard]] Chosen<rowbinary::RbKind> my_rb(const ColumnPlan& col);
[[nodiscard]] Chosen<PgKind> my_pg(const ColumnPlan& col);
[[nodiscard]] Chosen<ArKind> my_ar(const ColumnPlan& col);
// Never refuses: raw-byte types as Bytes, unknown ones as Text.
[[nodiscard]] TsvKind my_tsv(const ColumnPlan& col);

// The cell width of a fixed-width kind, 0 for a length-prefixed one and -1
// for a date (a length byte, then that many bytes).
[[nodiscard]] int fixed_width(ArKind::Tag tag) noexcept;

// One RowBinary value, with the Nullable marker of a nullable column.
// `col` (0-based) only words the errors.
void encode_value(Cell cell, size_t col, const rowbinary::RbColumn& kind, std::string& out);
// One binary COPY field, its length word included; NULL is the length -1.
void encode_pg(Cell cell, size_t col, PgKind kind, std::string& out);
// One MySQL text field without separators; the caller writes NULL (\N).
void tsv_write(TsvKind kind, std::string_view cell, std::string& out);

// Whether a date, datetime or timestamp cell holds MySQL's zero date or a
// date with a zero month or day: NULL on every typed lane.
[[nodiscard]] bool is_zero_date(std::string_view cell) noexcept;
// Such a cell as MySQL writes it; `with_time` adds the time of day.
[[nodiscard]] std::string zero_date_text(std::string_view cell, bool with_time);
// YYYY-MM-DD of a date or datetime cell; "0000-00-00" for a zero date.
void write_date(std::string_view cell, std::string& out);
// Microseconds since 1970-01-01 00:00:00 of a date, datetime or timestamp
// cell, its fields read as UTC. A zero date, and a day no calendar has, are
// refused.
[[nodiscard]] int64_t bin_datetime_micros(std::string_view cell);
// Days since 1970-01-01 of a date cell. A zero date, and a day no calendar
// has, are refused.
[[nodiscard]] int32_t bin_date_days(std::string_view cell);
// The decimal text times 10^scale, exactly: fraction digits beyond the scale
// must be zeros. "malformed decimal '{}'" otherwise, and on overflow.
[[nodiscard]] __int128 dec_bytes_to_scaled_i128(std::string_view text, uint32_t scale);
// "mysql binary numeric: unexpected width".
[[nodiscard]] Error bad_int();

}  // namespace quarry::wire::mycell
