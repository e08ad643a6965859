#include "core/logbased/rowtext_ch.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

#include "core/common/dialect.h"
#include "core/common/error.h"
#include "core/logbased/rowtext.h"
#include "core/wire/codec/byte_order.h"
#include "core/wire/codec/numeric_view.h"
#include "core/wire/codec/pg_datetime.h"
#include "core/wire/codec/pgbindec.h"
#include "core/wire/pg/type_oids.h"
#include "core/wire/codec/rowbinary_put.h"
#include "platform/byte_text.h"
#include "platform/hex.h"
#include "platform/utf8.h"

namespace quarry::logbased {

namespace {

using wire::pgoutput::Cell;
using wire::pgoutput::CellKind;
using wire::pgoutput::NullCell;
using wire::pgoutput::Tuple;
using wire::pgoutput::UnchangedCell;
using wire::rowbinary::RbColumn;

using wire::pg_oid::kBool;
constexpr uint32_t kInt8 = 20;
constexpr uint32_t kInt2 = 21;
constexpr uint32_t kInt4 = 23;
constexpr uint32_t kOid = 26;
using wire::pg_oid::kFloat4;
using wire::pg_oid::kFloat8;
using wire::pg_oid::kNumeric;
using wire::pg_oid::kDate;
constexpr uint32_t kTime = 1083;
using wire::pg_oid::kTimestamp;
using wire::pg_oid::kTimestamptz;
using wire::pg_oid::kTimetz;
constexpr uint32_t kUuid = 2950;

bool is_number_type(uint32_t type_id) {
    switch (type_id) {
        case kInt8:
        case kInt2:
        case kInt4:
        case kOid:
        case kFloat4:
        case kFloat8:
        case kNumeric: return true;
        default: return false;
    }
}

// The cells of a line, whatever holds them: (kind, bytes) by index.
template <class CellAt, class Value>
void render_tsv_line(size_t n, CellAt&& cell_at, std::string& out, Value&& value) {
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) out.push_back('\t');
        const auto [kind, bytes] = cell_at(i);
        switch (kind) {
            case CellKind::Null: out.append("\\N"); break;
            case CellKind::Unchanged: throw unchanged_cell_error();
            case CellKind::Value: value(i, bytes); break;
        }
    }
    out.push_back('\n');
}

std::pair<CellKind, std::string_view> tuple_cell(const Tuple& row, size_t i) {
    const auto cell = row.cell(i);
    return {cell.kind, platform::text_of(cell.bytes)};
}

std::pair<CellKind, std::string_view> owned_cell(std::span<const Cell> cells, size_t i) {
    const Cell& c = cells[i];
    if (std::holds_alternative<NullCell>(c)) return {CellKind::Null, {}};
    if (std::holds_alternative<UnchangedCell>(c)) return {CellKind::Unchanged, {}};
    return {CellKind::Value, platform::text_of(std::get<wire::SharedBytes>(c).span())};
}

// A binary value as its PostgreSQL text in `scratch`, then as a field.
void render_binary_value(std::string_view value, uint32_t type_id, std::string& scratch, std::string& out) {
    scratch.clear();
    wire::pgbindec::render(type_id, value, scratch);
    render_ch_value(scratch, type_id, out);
}

template <class Str>
void render_tsv_key(std::span<const Str> key, std::span<const uint32_t> type_ids, std::string& out) {
    for (size_t i = 0; i < key.size(); ++i) {
        if (i > 0) out.push_back('\t');
        render_ch_value(key[i], type_ids[i], out);
    }
    out.push_back('\n');
}

// Whether a date or timestamp text is one ClickHouse reads as written:
// a four-digit year, not BC, not an infinity.
bool plain_year(std::string_view value) {
    size_t digits = 0;
    while (digits < value.size() && value[digits] >= '0' && value[digits] <= '9') ++digits;
    return digits == 4 && value.find(" BC") == std::string_view::npos;
}

}  // namespace

std::optional<std::string_view> ch_unholdable(std::string_view value, uint32_t type_id) noexcept {
    switch (type_id) {
        case kNumeric:
            // Decimal columns have neither; the bulk load refuses them too.
            if (value == "NaN" || value == "Infinity" || value == "-Infinity") return "a numeric NaN or Infinity";
            return std::nullopt;
        case kDate:
        case kTimestamp:
        case kTimestamptz:
            if (!plain_year(value)) return "a date ClickHouse has no value for (infinity, BC or past the year 9999)";
            return std::nullopt;
        default: return std::nullopt;
    }
}

void render_ch_value(std::string_view value, uint32_t type_id, std::string& out) {
    if (const std::optional<std::string_view> kind = ch_unholdable(value, type_id)) {
        throw Error::transfer("log_based: the value '" + platform::utf8_lossy(value) + "' is " + std::string(*kind) +
                              ", which ClickHouse cannot store as it is");
    }
    switch (type_id) {
        case kBool: out.push_back(value == "t" ? '1' : '0'); return;
        case kInt8:
        case kInt2:
        case kInt4:
        case kOid:
        case kFloat4:
        case kFloat8:
        case kNumeric:
        case kDate:
        case kTime:
        case kTimestamp:
        case kTimestamptz:
        case kTimetz:
        case kUuid: out.append(value); return;
        case kMyBytesType: {
            const std::string_view hex = bytea_hex(value);
            std::string bytes(hex.size() / 2, '\0');
            for (size_t i = 0; i < bytes.size(); ++i) {
                const int high = platform::hex_value(hex[2 * i]);
                bytes[i] = static_cast<char>(high << 4 | platform::hex_value(hex[2 * i + 1]));
            }
            copy_escape(bytes, out);
            return;
        }
        default: copy_escape(value, out); return;
    }
}

void render_ch_row(const Tuple& row, std::span<const uint32_t> type_ids, std::string& out) {
    render_tsv_line(
        row.size(), [&](size_t i) { return tuple_cell(row, i); }, out,
        [&](size_t i, std::string_view v) { render_ch_value(v, type_ids[i], out); });
}

void render_ch_row_binary_as_text(const Tuple& row, std::span<const uint32_t> type_ids, std::string& out) {
    std::string scratch;
    render_tsv_line(
        row.size(), [&](size_t i) { return tuple_cell(row, i); }, out,
        [&](size_t i, std::string_view v) { render_binary_value(v, type_ids[i], scratch, out); });
}

void render_ch_row_cells(std::span<const Cell> cells, std::span<const uint32_t> type_ids, std::string& out) {
    render_tsv_line(
        cells.size(), [&](size_t i) { return owned_cell(cells, i); }, out,
        [&](size_t i, std::string_view v) { render_ch_value(v, type_ids[i], out); });
}

void render_ch_row_cells_binary(std::span<const Cell> cells, std::span<const uint32_t> type_ids, std::string& out) {
    std::string scratch;
    render_tsv_line(
        cells.size(), [&](size_t i) { return owned_cell(cells, i); }, out,
        [&](size_t i, std::string_view v) { render_binary_value(v, type_ids[i], scratch, out); });
}

void render_ch_key(std::span<const std::string> key, std::span<const uint32_t> type_ids, std::string& out) {
    render_tsv_key(key, type_ids, out);
}

void render_ch_key(std::span<const std::string_view> key, std::span<const uint32_t> type_ids, std::string& out) {
    render_tsv_key(key, type_ids, out);
}

void render_ch_key_binary(std::span<const std::string> key, std::span<const uint32_t> type_ids, std::string& out) {
    std::vector<std::string> texts(key.size());
    for (size_t i = 0; i < key.size(); ++i) wire::pgbindec::render(type_ids[i], key[i], texts[i]);
    // Rendered into a line of its own first, so that a refusal of any value
    // leaves the caller's buffer as it was.
    std::string line;
    render_tsv_key(std::span<const std::string>(texts), type_ids, line);
    out.append(line);
}

namespace {

using wire::pgoutput::CellSpan;
using wire::rowbinary::RbKind;

// How a column's cells are written, decided once per call rather than per
// cell: a fast case for each common kind, which takes a value of the shape it
// expects and leaves every other cell to the checked writer.
enum class RbOp : uint8_t {
    Fixed2,
    Fixed4,
    Fixed8,
    Bool,
    Timestamp,
    Uuid,
    Decimal4,
    Decimal8,
    Decimal16,
    String,
    Other,
    End
};

RbOp rb_op(const RbKind& kind) {
    switch (kind.tag) {
        case RbKind::Tag::Fixed:
            return kind.width == 2   ? RbOp::Fixed2
                   : kind.width == 4 ? RbOp::Fixed4
                   : kind.width == 8 ? RbOp::Fixed8
                                     : RbOp::Other;
        case RbKind::Tag::Bool: return RbOp::Bool;
        case RbKind::Tag::Timestamp: return RbOp::Timestamp;
        case RbKind::Tag::Uuid: return RbOp::Uuid;
        case RbKind::Tag::String: return RbOp::String;
        case RbKind::Tag::Decimal:
            return kind.width == 4    ? RbOp::Decimal4
                   : kind.width == 8  ? RbOp::Decimal8
                   : kind.width == 16 ? RbOp::Decimal16
                                      : RbOp::Other;
        default: return RbOp::Other;
    }
}

// A short string's bytes are copied as this many, whatever its length, the
// bytes past it overwritten by what follows.
constexpr size_t kShortCopy = 32;
// The most a cell other than a long string's bytes takes: the Nullable
// marker, then a value of bound size or a string's length, or a short
// string's length byte and its fixed copy.
constexpr size_t kCellRoom = std::max<size_t>(1 + 10 + wire::rowbinary::kFixedRoom, 1 + 1 + kShortCopy);
// What the output grows by at a time: the rows are written straight into
// it, and it is cut back to what was written when the call ends.
constexpr size_t kGrowBy = 64 * 1024;
// Rows whose cells and bytes are asked for ahead of the one being written.
constexpr size_t kAhead = 16;
// Timestamps whose count (microseconds since 2000-01-01) is within this
// many microseconds, about 1900 years either way, are inside what DateTime64
// holds; the rest take the checked path.
constexpr int64_t kPlainMicros = 60'000'000'000'000'000;

void store64(char* out, uint64_t v) { std::memcpy(out, &v, 8); }

constexpr uint64_t kTens[] = {1,
                              10,
                              100,
                              1000,
                              10000,
                              100000,
                              1000000,
                              10000000,
                              100000000,
                              1000000000,
                              10000000000,
                              100000000000,
                              1000000000000,
                              10000000000000,
                              100000000000000,
                              1000000000000000,
                              10000000000000000,
                              100000000000000000,
                              1000000000000000000};

// A binary numeric's sign (positive or negative) and display scale, the low
// half of its header, as `want` holds them for a column of scale `scale`
// (none for a scale no numeric has).
uint32_t decimal_want(int32_t scale) {
    return scale >= 0 && scale <= 0x3FFF ? static_cast<uint32_t>(scale) : UINT32_MAX;
}

// A binary numeric of the column's display scale, of at most four base-10000
// digits and no bytes past them, as the column's integer (the value times
// 10^scale, what is past the scale dropped as the checked path drops it) when
// that fits 64 bits; none for everything else, which the checked path takes.
// The 16 bytes at `v` may be read whatever the length.
[[gnu::always_inline]] inline bool plain_decimal(const char* v, uint32_t len, uint32_t want, int32_t scale,
                                                 int64_t& value) {
    const uint64_t head = wire::load_be64(v);
    const auto ndigits = static_cast<uint32_t>(head >> 48);
    // The sign's 0x4000 (negative) masked off: the rest must be the scale.
    // The length says how many digits there are, at most four.
    if ((static_cast<uint32_t>(head) & 0xBFFF'FFFFu) != want || len != 8 + 2 * ndigits || len > 16) return false;
    // The digits as four 16-bit lanes, the last one lowest, zeros above; no
    // lanes at all for no digits (a shift by 64 being none).
    const uint32_t shift = 64 - 16 * ndigits;
    const uint64_t lanes = (wire::load_be64(v + 8) >> (shift & 63)) & -static_cast<uint64_t>(ndigits != 0);
    // A lane of 10000 or more sets its top bit, by itself or once 22768 is
    // added (which carries out of no lane below 32768).
    if (((lanes | (lanes + 0x58F0'58F0'58F0'58F0)) & 0x8000'8000'8000'8000) != 0) return false;
    constexpr uint64_t kLow = 0x0000'FFFF'0000'FFFF;
    const uint64_t pairs = ((lanes >> 16) & kLow) * 10000 + (lanes & kLow);
    const uint64_t digits = (pairs >> 32) * 100'000'000 + (pairs & 0xFFFF'FFFF);
    const int64_t e = 4 * (int64_t{static_cast<int16_t>(head >> 32)} - ndigits + 1) + scale;
    uint64_t mag = 0;
    if (e >= 0) [[likely]] {
        if (e > 18 || __builtin_mul_overflow(digits, kTens[e], &mag)) return false;
    } else {
        // Past the scale: the places of the last digit beyond it (divisions by
        // constants, which compile to multiplications).
        switch (e) {
            case -1: mag = digits / 10; break;
            case -2: mag = digits / 100; break;
            case -3: mag = digits / 1000; break;
            default: return false;
        }
    }
    if (mag > static_cast<uint64_t>(INT64_MAX)) return false;
    value = (head & 0x4000'0000u) != 0 ? -static_cast<int64_t>(mag) : static_cast<int64_t>(mag);
    return true;
}

// Grows `out` past the writing position `p` by at least `need` bytes (by
// more while rows are left); the new position and end of the room.
[[gnu::noinline]] std::pair<char*, char*> make_room(std::string& out, char* p, size_t need, size_t rows_left,
                                                    size_t row_room) {
    const size_t at = static_cast<size_t>(p - out.data());
    out.resize(at + std::max(need, std::min(kGrowBy, rows_left * row_room)));
    return {out.data() + at, out.data() + out.size()};
}

// A cell no fast case took, written at `p` (past its Nullable marker for a
// value): a NULL, a string too long for the short copy, or a value of any
// other kind or shape, through the checked writer, its bytes and refusals.
// The new position and end of the room.
[[gnu::noinline]] std::pair<char*, char*> checked_cell(const RbColumn& col, const CellSpan cell, const char* base,
                                                       std::string& out, char* p, char* end, size_t rows_left,
                                                       size_t row_room) {
    if (cell.kind != CellKind::Value) {
        if (cell.kind == CellKind::Unchanged) throw unchanged_cell_error();
        if (!col.nullable)
            throw Error::transfer("column " + col.name +
                                  ": a NULL, but its ClickHouse column is not Nullable \u2014 make the column "
                                  "Nullable at the destination, then run again");
        *p = '\x01';
        return {p + 1, end};
    }
    std::string_view text(base + cell.start, cell.len);
    switch (col.kind.tag) {
        case RbKind::Tag::Jsonb:
            if (text.empty() || text[0] != 1) {
                std::string refused;
                wire::rowbinary::transcode_field(col, text, refused);  // throws its refusal
            }
            text.remove_prefix(1);
            [[fallthrough]];
        case RbKind::Tag::String:
            // Room for the rest of the row besides these bytes.
            if (static_cast<size_t>(end - p) < text.size() + row_room)
                std::tie(p, end) = make_room(out, p, text.size() + row_room, rows_left, row_room);
            p = wire::rowbinary::put_leb128(p, text.size());
            std::memcpy(p, text.data(), text.size());
            return {p + text.size(), end};
        default: return {wire::rowbinary::put_fixed(col, text, p), end};
    }
}

// One step of the column plan: how its cells are written, and what of the
// column the fast cases need. A last step ends the row.
struct RbStep {
    RbOp op = RbOp::End;
    uint8_t nullable = 0;
    uint8_t at = 2 * static_cast<uint8_t>(RbOp::End);  // its case in fast_rows
    uint32_t want = 0;                                 // Decimal: decimal_want of the scale
    int32_t scale = 0;                                 // Decimal
};

// The window's rows, and what the fast cases need of the call.
struct RbRows {
    const RbStep* plan;
    const Tuple* end;
    size_t cells_bytes;  // of a row's cell spans: the plan's columns
    size_t row_room;     // the most a row other than its long strings' bytes takes
    std::string_view suffix;
    const Tuple* prefetch_end;  // the last row whose row kAhead on is asked for ahead, and past it
};

// Where the fast cases stopped: the row, the step of the cell they leave to
// the checked writer (none when the row is one to check first, or the
// window's end), and the writing position.
struct RbStop {
    const Tuple* row;
    const RbStep* step;
    char* p;
};

// The cells of the window from `row`'s cell at `step` on, written at `p` by
// the fast cases until a cell they do not take, a row whose width or room
// the caller must see to, or the window's end; the room up to `end` holds
// what `row` writes. Each case goes straight on to the next step's, and the
// row's last step on to the next row's first, so that the positions stay in
// registers from row to row.
[[gnu::noinline]] RbStop fast_rows(const RbRows& rows, const Tuple* row, const RbStep* step, char* p, char* const end) {
    // By RbStep::at: each RbOp's case for a column that is not Nullable, then
    // for one that is.
    static const void* const kAt[] = {
        &&fixed2,    &&fixed2_n,    &&fixed4, &&fixed4_n, &&fixed8,   &&fixed8_n,   &&boolean,  &&boolean_n,
        &&timestamp, &&timestamp_n, &&uuid,   &&uuid_n,   &&decimal4, &&decimal4_n, &&decimal8, &&decimal8_n,
        &&decimal16, &&decimal16_n, &&string, &&string_n, &&stop,     &&stop,       &&row_end,  &&row_end_suffix};
    static_assert(std::size(kAt) == 2 * (static_cast<size_t>(RbOp::End) + 1));
    // A cell and its step are at the same offset from the row's first cell
    // and the plan's first step, so that one offset walks both.
    static_assert(sizeof(RbStep) == sizeof(CellSpan));
    const auto* const plan = reinterpret_cast<const char*>(rows.plan);
    const char* cells = reinterpret_cast<const char*>(row->cells().data());
    size_t at = static_cast<size_t>(reinterpret_cast<const char*>(step) - plan);
    const char* base = reinterpret_cast<const char*>(row->buf().data());
    size_t base_size = row->buf().size();
    int64_t decimal = 0;
#define QUARRY_STEP (*reinterpret_cast<const RbStep*>(plan + at))
    goto* kAt[QUARRY_STEP.at];

// A case twice over, for a column that is not Nullable and for one that is
// (its marker written first): a value cell of the shape `cond` asks for is
// written by the statements that follow, at `q`, which set `p` past it;
// every other cell stops. The cell is read before anything is written, since
// a write through `p` could be one to it as far as the compiler knows.
#define QUARRY_CASE(label, cond, ...)                                      \
    label : {                                                              \
        const CellSpan c = *reinterpret_cast<const CellSpan*>(cells + at); \
        const char* const v = base + c.start;                              \
        if (c.kind != CellKind::Value || !(cond)) [[unlikely]]             \
            goto stop;                                                     \
        char* const q = p;                                                 \
        __VA_ARGS__;                                                       \
        at += sizeof(RbStep);                                              \
        goto* kAt[QUARRY_STEP.at];                                         \
    }                                                                      \
    label##_n : {                                                          \
        const CellSpan c = *reinterpret_cast<const CellSpan*>(cells + at); \
        const char* const v = base + c.start;                              \
        if (c.kind != CellKind::Value || !(cond)) [[unlikely]]             \
            goto stop;                                                     \
        *p = '\x00';                                                       \
        char* const q = p + 1;                                             \
        __VA_ARGS__;                                                       \
        at += sizeof(RbStep);                                              \
        goto* kAt[QUARRY_STEP.at];                                         \
    }
    QUARRY_CASE(fixed8, c.len == 8, store64(q, wire::load_be64(v)); p = q + 8)
    QUARRY_CASE(fixed4, c.len == 4, const uint32_t x = wire::load_be32(v); std::memcpy(q, &x, 4); p = q + 4)
    QUARRY_CASE(fixed2, c.len == 2, const uint16_t x = wire::load_be16(v); std::memcpy(q, &x, 2); p = q + 2)
    QUARRY_CASE(boolean, c.len != 0, *q = v[0]; p = q + 1)
    // Far from both ends and from the infinities: no overflow, nothing to
    // refuse.
    QUARRY_CASE(timestamp, c.len == 8 && wire::load_be64(v) + uint64_t{kPlainMicros} <= uint64_t{2} * kPlainMicros,
                const int64_t micros = static_cast<int64_t>(wire::load_be64(v)) + wire::kPgEpochMicros;
                std::memcpy(q, &micros, 8); p = q + 8)
    QUARRY_CASE(uuid, c.len == 16, const uint64_t hi = wire::load_be64(v); const uint64_t lo = wire::load_be64(v + 8);
                store64(q, hi); store64(q + 8, lo); p = q + 16)
    QUARRY_CASE(
        decimal8,
        size_t{c.start} + 16 <= base_size && plain_decimal(v, c.len, QUARRY_STEP.want, QUARRY_STEP.scale, decimal),
        std::memcpy(q, &decimal, 8);
        p = q + 8)
    QUARRY_CASE(decimal4,
                size_t{c.start} + 16 <= base_size &&
                    plain_decimal(v, c.len, QUARRY_STEP.want, QUARRY_STEP.scale, decimal) && decimal >= INT32_MIN &&
                    decimal <= INT32_MAX,
                const auto x = static_cast<int32_t>(decimal);
                std::memcpy(q, &x, 4); p = q + 4)
    QUARRY_CASE(
        decimal16,
        size_t{c.start} + 16 <= base_size && plain_decimal(v, c.len, QUARRY_STEP.want, QUARRY_STEP.scale, decimal),
        const auto x = static_cast<__int128>(decimal);
        std::memcpy(q, &x, 16); p = q + 16)
    // A short string whose next kShortCopy bytes lie in the image's buffer
    // goes as one fixed copy of them, after its LEB128 length of one byte.
    QUARRY_CASE(string, c.len < kShortCopy && size_t{c.start} + kShortCopy <= base_size, *q = static_cast<char>(c.len);
                std::memcpy(q + 1, v, kShortCopy); p = q + 1 + c.len)
#undef QUARRY_CASE
row_end_suffix:
    std::memcpy(p, rows.suffix.data(), rows.suffix.size());
    p += rows.suffix.size();
row_end:
    if (++row == rows.end) [[unlikely]]
        return {row, nullptr, p};
    if (row < rows.prefetch_end) {
        const Tuple& next = row[kAhead];
        const auto* cells = reinterpret_cast<const char*>(next.cells().data());
        const auto* bytes = reinterpret_cast<const char*>(next.buf().data());
        __builtin_prefetch(cells);
        __builtin_prefetch(cells + 64);
        __builtin_prefetch(bytes);
        __builtin_prefetch(bytes + 64);
        __builtin_prefetch(bytes + 128);
    }
    {
        const std::span<const CellSpan> row_cells = row->cells();
        // A row of another width, or one the room may not hold, goes back to
        // the caller.
        if (reinterpret_cast<const char*>(row_cells.data() + row_cells.size()) -
                    reinterpret_cast<const char*>(row_cells.data()) !=
                static_cast<ptrdiff_t>(rows.cells_bytes) ||
            static_cast<size_t>(end - p) < rows.row_room) [[unlikely]]
            return {row, nullptr, p};
        cells = reinterpret_cast<const char*>(row_cells.data());
    }
    base = reinterpret_cast<const char*>(row->buf().data());
    base_size = row->buf().size();
    at = 0;
    goto* kAt[QUARRY_STEP.at];
stop:
    return {row, &QUARRY_STEP, p};
#undef QUARRY_STEP
}

// The rows of `rows` as RowBinary, each followed by `suffix`: each row's
// cells by the fast cases, and the cells they stop at by the checked writer.
void rows_rb(std::span<const Tuple> rows, std::span<const RbColumn> columns, std::string_view suffix,
             std::string& out) {
    const size_t n = columns.size();
    constexpr size_t kOnStack = 64;
    RbStep on_stack[kOnStack + 1];
    std::vector<RbStep> on_heap;
    RbStep* plan = on_stack;
    if (n > kOnStack) {
        on_heap.resize(n + 1);
        plan = on_heap.data();
    }
    for (size_t i = 0; i < n; ++i) {
        const RbKind& kind = columns[i].kind;
        const RbOp op = rb_op(kind);
        plan[i] = {op, columns[i].nullable, static_cast<uint8_t>(2 * static_cast<uint8_t>(op) + columns[i].nullable),
                   decimal_want(kind.scale), kind.scale};
    }
    plan[n] = {};
    plan[n].at += !suffix.empty();
    const RbRows window{plan,
                        rows.data() + rows.size(),
                        n * sizeof(CellSpan),
                        n * kCellRoom + suffix.size(),
                        suffix,
                        rows.data() + (rows.size() > kAhead ? rows.size() - kAhead : 0)};

    // Writing position and end of the room made so far, kept in locals (a
    // closure over them would keep them in memory).
    char* p = out.data() + out.size();
    char* end = p;
    const Tuple* row = rows.data();
    const RbStep* step = nullptr;
    try {
        for (;;) {
            if (step == nullptr) {
                // A row's start: its width, and room for it.
                if (row == window.end) break;
                if (row->size() != n) {
                    throw Error::transfer("log_based: row has " + std::to_string(row->size()) +
                                          " columns but the destination table declared " + std::to_string(n));
                }
                if (static_cast<size_t>(end - p) < window.row_room)
                    std::tie(p, end) =
                        make_room(out, p, window.row_room, static_cast<size_t>(window.end - row), window.row_room);
                step = plan;
            }
            const RbStop stop = fast_rows(window, row, step, p, end);
            row = stop.row;
            step = stop.step;
            p = stop.p;
            if (step == nullptr) continue;
            const auto i = static_cast<size_t>(step - plan);
            const CellSpan cell = row->cells()[i];
            // The marker first, so that it stays with the row's bytes on a
            // refusal, as it would field by field.
            if (cell.kind == CellKind::Value) {
                *p = '\x00';
                p += step->nullable;
            }
            std::tie(p, end) = checked_cell(columns[i], cell, reinterpret_cast<const char*>(row->buf().data()), out, p,
                                            end, static_cast<size_t>(window.end - row), window.row_room);
            ++step;
        }
    } catch (...) {
        // What was written before the refusal stays, as it would have field
        // by field.
        out.resize(static_cast<size_t>(p - out.data()));
        throw;
    }
    out.resize(static_cast<size_t>(p - out.data()));
}

}  // namespace

void render_ch_row_rb(const Tuple& row, std::span<const RbColumn> columns, std::string& out) {
    rows_rb(std::span<const Tuple>(&row, 1), columns, {}, out);
}

void render_ch_rows_rb(std::span<const Tuple> rows, std::span<const RbColumn> columns, std::string_view suffix,
                       std::string& out) {
    rows_rb(rows, columns, suffix, out);
}

std::string ch_key_literal(std::string_view value, uint32_t type_id) {
    if (type_id == kMyBytesType) return "unhex('" + std::string(bytea_hex(value)) + "')";
    if (!platform::is_valid_utf8(value)) throw Error::transfer("log_based: non-UTF8 key value");
    if (is_number_type(type_id)) {
        for (const char c : value) {
            const bool ok = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'E' || c == 'e';
            if (!ok) {
                throw Error::transfer("log_based: numeric key value '" + std::string(value) +
                                      "' has unexpected characters");
            }
        }
        // An empty text is no number; unquoted it would leave the predicate
        // without an operand.
        if (value.empty()) throw Error::transfer("log_based: numeric key value '' has unexpected characters");
        return std::string(value);
    }
    return "'" + dialect::clickhouse::ch_str(value) + "'";
}

}  // namespace quarry::logbased
