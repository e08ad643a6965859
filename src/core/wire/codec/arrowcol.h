#pragma once
// The Arrow batch builder: one read lane's rows, arriving as PostgreSQL
// binary COPY (in buffers cut anywhere, or as the raw CopyData messages of a
// connection) or as decoded cells, become Arrow columns sealed into batches
// of about a target size in bytes.
//
// Tuples are staged 64 at a time as positions in the input and decoded
// column by column, so each column's loop touches one buffer; framed input
// is decoded straight out of the connection's receive buffer. Only a header
// or tuple cut by a buffer boundary is copied, into the carry.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/common/framed_answer.h"
#include "platform/byte_buf.h"

namespace quarry::wire::arrowcol {

// The output kinds of a read column (the numbering is shared with the read
// path's field descriptions and the export's formats).
enum class Kind : uint8_t {
    Int16 = 0,
    Int32 = 1,
    Int64 = 2,
    Float32 = 3,
    Float64 = 4,
    Bool = 5,
    Decimal = 6,
    Date = 7,
    TimestampUtc = 8,
    Timestamp = 9,
    Text = 10,
    Binary = 11,
};

// One column's kind with its decimal precision and scale.
struct ColumnKind {
    Kind kind = Kind::Text;
    uint8_t precision = 0;
    int8_t scale = 0;
};

// How a sealed column's values are laid out.
enum class Layout : uint8_t {
    I16 = 0,
    I32 = 1,  // also dates
    I64 = 2,  // also both timestamps
    F32 = 3,
    F64 = 4,
    Bits = 5,
    I128 = 6,
    Text = 7,
    Binary = 8,
};

[[nodiscard]] Layout layout_of(Kind kind) noexcept;

// A sealed column. `values` holds the values (offsets for text and binary),
// `bytes` the value bytes of text and binary. A column without `validity`
// has no NULL; with it, bit r (least significant first) is set when row r
// holds a value.
struct FinishedCol {
    Layout layout = Layout::I64;
    std::optional<platform::ByteBuf> validity;
    platform::ByteBuf values;
    platform::ByteBuf bytes;
};

struct ArrowBatch {
    std::vector<FinishedCol> columns;
    uint64_t rows = 0;
};

// One decoded cell for `append_cell`; its alternative matches the column's
// kind (dates as days since 1970-01-01, timestamps as microseconds since
// 1970-01-01 00:00:00, decimals unscaled at the column's scale).
struct Days {
    int32_t v;
};
struct Micros {
    int64_t v;
};
struct BinaryCell {
    std::string_view v;
};
using ArrowCell = std::variant<std::monostate, int16_t, int32_t, int64_t, float, double, bool, __int128, Days, Micros,
                               std::string_view, BinaryCell>;

class BatchBuilder {
public:
    // `target`: the estimated batch size in bytes at which take_ready seals.
    BatchBuilder(std::vector<ColumnKind> kinds, uint64_t target);

    // Takes the next bytes of a binary COPY stream (cut anywhere; several
    // streams may follow each other). Refusals are Transfer errors.
    void push(std::string_view bytes);

    // Takes raw COPY OUT protocol messages starting at a message boundary and
    // decodes the whole rows of their CopyData payloads in place. Nothing past
    // the consumed position has been decoded.
    [[nodiscard]] sink::FramedAnswer push_framed(std::span<const uint8_t> frames);

    // Appends one cell to column `col`; after the row's last cell, `end_row`.
    void append_cell(size_t col, const ArrowCell& cell);
    void end_row() noexcept { ++rows_; }

    // The current batch, sealed, once its estimated size reached the target.
    [[nodiscard]] std::optional<ArrowBatch> take_ready();
    // The current rows as a batch (possibly of 0 rows).
    [[nodiscard]] ArrowBatch seal();

    // True when the input ended where a stream may end: no header without
    // its trailer, no partial tuple carried.
    [[nodiscard]] bool input_complete() const noexcept { return !header_seen_ && carry_.empty(); }
    [[nodiscard]] uint64_t rows_pending() const noexcept { return rows_; }
    [[nodiscard]] uint64_t rows_sealed() const noexcept { return sealed_; }
    [[nodiscard]] size_t columns() const noexcept { return cols_.size(); }

private:
    static constexpr size_t kStage = 64;

    struct ColB {
        ColumnKind kind;
        Layout layout;
        std::optional<platform::ByteBuf> validity;
        platform::ByteBuf values;
        platform::ByteBuf bytes;
    };

    size_t walk(std::string_view in);
    // Stages the tuple at `at` that must lie within [at, end); returns its end,
    // or none when it is incomplete there.
    std::optional<size_t> stage_tuple(std::string_view in, size_t at, size_t end);
    void decode_staged(const char* base);
    void decode_col(size_t c, const char* base);
    void mark(ColB& col, uint64_t row, bool valid);
    void fresh_buffers(ColB& col, const FinishedCol* used);
    [[nodiscard]] uint64_t batch_size() const noexcept;

    std::vector<ColB> cols_;
    std::string carry_;
    std::vector<size_t> stage_pos_;
    std::vector<int32_t> stage_len_;
    uint64_t target_;
    uint64_t rows_ = 0;
    uint64_t sealed_ = 0;
    size_t staged_ = 0;
    uint64_t msg_left_ = 0;
    bool header_seen_ = false;
};

}  // namespace quarry::wire::arrowcol
