#pragma once
// PostgreSQL binary COPY to the tab-separated text of MySQL's LOAD DATA:
// which PostgreSQL columns can travel that way, how each value is written,
// and the stream transcoder that the PostgreSQL source runs on a MySQL text
// lane.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/wire/codec/pgcopy.h"
#include "core/wire/codec/tuple_carry.h"

namespace quarry::wire::pgmytsv {

// The MySQL column of a numeric without a precision: MySQL's widest DECIMAL
// and widest scale, DECIMAL(65,30). A value it cannot hold exactly fails
// the run.
inline constexpr uint32_t kUnconstrainedPrecision = 65;
inline constexpr uint32_t kUnconstrainedScale = 30;

// How one column is written.
enum class MyType : uint8_t {
    Integer,    // int2, int4, int8: signed decimal
    Float4,     // shortest round-trip text of a single
    Float8,     // shortest round-trip text of a double
    Bool,       // 1 or 0
    Date,       // YYYY-MM-DD
    Timestamp,  // timestamp, timestamptz: YYYY-MM-DD HH:MM:SS.ffffff (UTC for timestamptz)
    Decimal,    // numeric(p, s) that MySQL's DECIMAL can hold: decimal text
    Numeric,    // numeric without a precision: decimal text that DECIMAL(65,30) holds exactly
    Text,       // text, name, json, varchar, bpchar: escaped bytes
    Jsonb,      // escaped JSON text after the version byte
    Uuid,       // 8-4-4-4-12 lower-case hexadecimal
    Bytea,      // escaped raw bytes
};

struct MyColumn {
    MyType type;
    std::string name;  // for refusal texts only
};

// The kind of a PostgreSQL column of type `udt` with its declared numeric
// precision and scale, or none when it cannot travel as MySQL text.
[[nodiscard]] std::optional<MyType> my_tsv_type(std::string_view udt, std::optional<int32_t> p,
                                                std::optional<int32_t> s);

// Writes the tuple at the start of `bytes` as one tab-separated line. An
// incomplete tuple, and a negative field length, leave `out` as it was.
[[nodiscard]] pgcopy::TupleStep try_tuple_at(std::span<const MyColumn> cols, std::string_view bytes, std::string& out);

// The shortest text that reads back as the same finite float (`single`) or
// double: plain up to 13 (16) integer digits, down to 0.00000ddd (0.0000ddd),
// otherwise with an exponent ("1e21", "1.5e-7"); MySQL writes the same.
void push_float(double value, bool single, std::string& out);

// A binary NUMERIC as plain decimal text with exactly its display scale.
void render_numeric(std::string_view column, std::string_view value, std::string& out);
// YYYY-MM-DD; the year is one MySQL accepts (1000 to 9999).
void push_date(int64_t year, unsigned month, unsigned day, std::string& out);
// The refusal of a timestamp whose shift to 1970 leaves the 64-bit range.
[[nodiscard]] Error bad(std::string_view column);

// One binary COPY stream (header, tuples, trailer) to MySQL text lines.
class Transcoder {
public:
    explicit Transcoder(std::vector<MyColumn> columns) : columns_(std::move(columns)) {}

    // Appends the lines of every tuple this piece completes. After a refusal
    // the transcoder must not be used again.
    void push(std::string_view bytes, std::string& out);
    // The trailer was met; later input is ignored.
    [[nodiscard]] bool finished() const noexcept { return carry_.finished(); }
    [[nodiscard]] const std::vector<MyColumn>& columns() const noexcept { return columns_; }

private:
    std::vector<MyColumn> columns_;
    TupleCarry carry_;
};

}  // namespace quarry::wire::pgmytsv
