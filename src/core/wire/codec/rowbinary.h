#pragma once
// PostgreSQL binary COPY to ClickHouse RowBinary, tuple by tuple as the
// bytes arrive, whatever the buffer boundaries.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/wire/codec/pgcopy.h"
#include "core/wire/codec/tuple_carry.h"

namespace quarry::wire::rowbinary {

// How one column travels as RowBinary.
struct RbKind {
    enum class Tag : uint8_t {
        Fixed = 0,          // the value bytes reversed: little-endian integer or IEEE float
        Bool = 1,           // one byte
        Date = 2,           // Date32: int32 days since 1970-01-01
        Timestamp = 3,      // DateTime64(6): int64 microseconds since 1970-01-01 00:00:00
        Decimal = 4,        // two's-complement integer of `width` bytes, the value × 10^scale
        NumericDouble = 5,  // Float64
        String = 6,         // LEB128 length, then the bytes
        Jsonb = 7,          // String of the JSON text after the jsonb version byte
        Uuid = 8,           // two little-endian UInt64 halves
    };
    Tag tag = Tag::String;
    uint8_t width = 0;  // Fixed: 2, 4 or 8; Decimal: 4, 8 or 16
    int32_t scale = 0;  // Decimal

    static constexpr RbKind of(Tag t) { return RbKind{t, 0, 0}; }
    static constexpr RbKind fixed(uint8_t width) { return RbKind{Tag::Fixed, width, 0}; }
    static constexpr RbKind decimal(uint8_t width, int32_t scale) { return RbKind{Tag::Decimal, width, scale}; }
    friend bool operator==(const RbKind&, const RbKind&) = default;
};

// One column of a transcoder: a nullable column's value is preceded by the
// Nullable marker byte (0 a value follows, 1 NULL).
struct RbColumn {
    RbKind kind;
    bool nullable = true;
    std::string name;  // the column's name, for the messages of values it refuses
    friend bool operator==(const RbColumn&, const RbColumn&) = default;
};

// The kind a PostgreSQL column of type `udt` (the catalog's type name, with
// the declared numeric precision and scale) travels as, or none when it
// cannot travel as RowBinary.
[[nodiscard]] std::optional<RbKind> rb_type(std::string_view udt, std::optional<int32_t> p, std::optional<int32_t> s);

// Appends the RowBinary value of one non-NULL binary COPY field, without the
// Nullable marker.
void transcode_field(const RbColumn& col, std::string_view value, std::string& out);

// Transcodes the tuple at the start of `bytes` into one RowBinary row. On an
// incomplete tuple, and on the NULL and length refusals, `out` is cut back
// to where the row began.
[[nodiscard]] pgcopy::TupleStep try_tuple_at(std::span<const RbColumn> cols, std::string_view bytes, std::string& out);

// One binary COPY stream (header, tuples, trailer) to RowBinary rows.
class Transcoder {
public:
    explicit Transcoder(std::vector<RbColumn> columns) : columns_(std::move(columns)) {}

    // Appends the rows of every tuple this piece completes. After a refusal
    // the transcoder must not be used again.
    void push(std::string_view bytes, std::string& out);
    // Tuples transcoded since the last call.
    [[nodiscard]] uint64_t take_tuples() noexcept { return carry_.take_rows(); }
    // The trailer was met; later input is ignored.
    [[nodiscard]] bool finished() const noexcept { return carry_.finished(); }
    [[nodiscard]] const std::vector<RbColumn>& columns() const noexcept { return columns_; }

private:
    std::vector<RbColumn> columns_;
    TupleCarry carry_;
};

}  // namespace quarry::wire::rowbinary
