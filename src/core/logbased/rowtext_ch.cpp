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
#include "core/wire/codec/rowbinary_put.h"
#include "platform/utf8.h"

namespace quarry::logbased {

namespace {

using wire::pgoutput::Cell;
using wire::pgoutput::CellKind;
using wire::pgoutput::NullCell;
using wire::pgoutput::Tuple;
using wire::pgoutput::UnchangedCell;
using wire::rowbinary::RbColumn;

constexpr uint32_t kBool = 16;
constexpr uint32_t kInt8 = 20;
constexpr uint32_t kInt2 = 21;
constexpr uint32_t kInt4 = 23;
constexpr uint32_t kOid = 26;
constexpr uint32_t kFloat4 = 700;
constexpr uint32_t kFloat8 = 701;
constexpr uint32_t kNumeric = 1700;
constexpr uint32_t kDate = 1082;
constexpr uint32_t kTime = 1083;
constexpr uint32_t kTimestamp = 1114;
constexpr uint32_t kTimestamptz = 1184;
constexpr uint32_t kTimetz = 1266;
constexpr uint32_t kUuid = 2950;

std::string_view text_of(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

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
void render_line(size_t n, CellAt&& cell_at, std::string& out, Value&& value) {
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
    return {cell.kind, text_of(cell.bytes)};
}

std::pair<CellKind, std::string_view> owned_cell(std::span<const Cell> cells, size_t i) {
    const Cell& c = cells[i];
    if (std::holds_alternative<NullCell>(c)) return {CellKind::Null, {}};
    if (std::holds_alternative<UnchangedCell>(c)) return {CellKind::Unchanged, {}};
    return {CellKind::Value, text_of(std::get<wire::SharedBytes>(c).span())};
}

// A binary value as its PostgreSQL text in `scratch`, then as a field.
void render_binary_value(std::string_view value, uint32_t type_id, std::string& scratch, std::string& out) {
    scratch.clear();
    wire::pgbindec::render(type_id, value, scratch);
    render_ch_value(scratch, type_id, out);
}

template <class Str>
void render_key(std::span<const Str> key, std::span<const uint32_t> type_ids, std::string& out) {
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
        default: copy_escape(value, out); return;
    }
}

void render_ch_row(const Tuple& row, std::span<const uint32_t> type_ids, std::string& out) {
    render_line(
        row.size(), [&](size_t i) { return tuple_cell(row, i); }, out,
        [&](size_t i, std::string_view v) { render_ch_value(v, type_ids[i], out); });
}

void render_ch_row_binary_as_text(const Tuple& row, std::span<const uint32_t> type_ids, std::string& out) {
    std::string scratch;
    render_line(
        row.size(), [&](size_t i) { return tuple_cell(row, i); }, out,
        [&](size_t i, std::string_view v) { render_binary_value(v, type_ids[i], scratch, out); });
}

void render_ch_row_cells(std::span<const Cell> cells, std::span<const uint32_t> type_ids, std::string& out) {
    render_line(
        cells.size(), [&](size_t i) { return owned_cell(cells, i); }, out,
        [&](size_t i, std::string_view v) { render_ch_value(v, type_ids[i], out); });
}

void render_ch_row_cells_binary(std::span<const Cell> cells, std::span<const uint32_t> type_ids, std::string& out) {
    std::string scratch;
    render_line(
        cells.size(), [&](size_t i) { return owned_cell(cells, i); }, out,
        [&](size_t i, std::string_view v) { render_binary_value(v, type_ids[i], scratch, out); });
}

void render_ch_key(std::span<const std::string> key, std::span<const uint32_t> type_ids, std::string& out) {
    render_key(key, type_ids, out);
}

void render_ch_key(std::span<const std::string_view> key, std::span<const uint32_t> type_ids, std::string& out) {
    render_key(key, type_ids, out);
}

void render_ch_key_binary(std::span<const std::string> key, std::span<const uint32_t> type_ids, std::string& out) {
    std::vector<std::string> texts(key.size());
    for (size_t i = 0; i < key.size(); ++i) wire::pgbindec::render(type_ids[i], key[i], texts[i]);
    // Rendered into a line of its own first, so that a refusal of any value
    // leaves the caller's buffer as it was.
    std::string line;
    render_key(std::span<const std::string>(texts), type_ids, line);
    out.append(line);
}

namespace {

using wire::rowbinary::RbKind;

// How a column is written, decided once per call rather than per cell.
enum class RbOp : uint8_t { Fixed2, Fixed4, Fixed8, Bool, Timestamp, Uuid, Decimal, String, Jsonb, Other };

struct RbPlan {
    RbOp op = RbOp::Other;
    bool nullable = false;
    uint8_t width = 0;  // Decimal
    int32_t scale = 0;  // Decimal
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
        case RbKind::Tag::Jsonb: return RbOp::Jsonb;
        case RbKind::Tag::Decimal: return RbOp::Decimal;
        default: return RbOp::Other;
    }
}

// The most a cell other than a string's bytes takes: the Nullable marker, a
// string's length, a value of bound size.
constexpr size_t kCellRoom = 1 + 10 + wire::rowbinary::kFixedRoom;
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

// A binary numeric whose display scale is the column's, of at most four
// base-10000 digits, as the column's integer (the value times 10^scale, what
// is past the scale dropped as the checked path drops it) when that fits 64
// bits; none for everything else, which the checked path takes.
std::optional<int64_t> plain_decimal(const char* v, uint32_t len, int32_t scale) {
    if (len < 8) return std::nullopt;
    const wire::NumericView num = wire::NumericView::parse(v);
    if (num.dscale != scale || (num.sign != wire::kNumericPos && num.sign != wire::kNumericNeg) || num.ndigits > 4 ||
        len < 8 + 2 * size_t{num.ndigits}) {
        return std::nullopt;
    }
    // The digits as one integer (below 10^16), then times 10^e.
    uint64_t digits = 0;
    for (int i = 0; i < num.ndigits; ++i) {
        const uint64_t d = wire::load_be16(num.digits + 2 * i);
        if (d >= 10000) return std::nullopt;
        digits = digits * 10000 + d;
    }
    const int64_t e = 4 * (int64_t{num.weight} - num.ndigits + 1) + scale;
    uint64_t mag = 0;
    switch (e) {
        // Past the scale: the places of the last digit beyond it (divisions by
        // constants, which compile to multiplications).
        case -1: mag = digits / 10; break;
        case -2: mag = digits / 100; break;
        case -3: mag = digits / 1000; break;
        default:
            if (e < 0 || e > 18 || __builtin_mul_overflow(digits, kTens[e], &mag)) return std::nullopt;
    }
    if (mag > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    const auto value = static_cast<int64_t>(mag);
    return num.sign == wire::kNumericNeg ? -value : value;
}

// Grows `out` past the writing position `p` by at least `need` bytes (by
// more while rows are left); the new position and end of the room.
[[gnu::noinline]] std::pair<char*, char*> make_room(std::string& out, char* p, size_t need, size_t rows_left,
                                                    size_t row_room) {
    const size_t at = static_cast<size_t>(p - out.data());
    out.resize(at + std::max(need, std::min(kGrowBy, rows_left * row_room)));
    return {out.data() + at, out.data() + out.size()};
}

// The rows of `rows` as RowBinary, each followed by `suffix`.
void rows_rb(std::span<const Tuple> rows, std::span<const RbColumn> columns, std::string_view suffix,
             std::string& out) {
    const size_t n = columns.size();
    constexpr size_t kOnStack = 64;
    RbPlan on_stack[kOnStack];
    std::vector<RbPlan> on_heap;
    RbPlan* plan = on_stack;
    if (n > kOnStack) {
        on_heap.resize(n);
        plan = on_heap.data();
    }
    for (size_t i = 0; i < n; ++i) {
        const RbKind& kind = columns[i].kind;
        plan[i] = {rb_op(kind), columns[i].nullable, kind.width, kind.scale};
    }
    const size_t row_room = n * kCellRoom + suffix.size();

    // Writing position and end of the room made so far, kept in locals (a
    // closure over them would keep them in memory).
    char* p = out.data() + out.size();
    char* end = p;
    try {
        for (size_t r = 0; r < rows.size(); ++r) {
            if (r + kAhead < rows.size()) {
                const Tuple& next = rows[r + kAhead];
                const auto* cells = reinterpret_cast<const char*>(next.cells().data());
                const auto* bytes = reinterpret_cast<const char*>(next.buf().data());
                __builtin_prefetch(cells);
                __builtin_prefetch(cells + 64);
                __builtin_prefetch(bytes);
                __builtin_prefetch(bytes + 64);
                __builtin_prefetch(bytes + 128);
            }
            const Tuple& row = rows[r];
            if (row.size() != n) {
                throw Error::transfer("log_based: row has " + std::to_string(row.size()) +
                                      " columns but the destination table declared " + std::to_string(n));
            }
            if (static_cast<size_t>(end - p) < row_room) [[unlikely]]
                std::tie(p, end) = make_room(out, p, row_room, rows.size() - r, row_room);
            const wire::pgoutput::CellSpan* cells = row.cells().data();
            const char* base = reinterpret_cast<const char*>(row.buf().data());
            const size_t base_size = row.buf().size();
            for (size_t i = 0; i < n; ++i) {
                const wire::pgoutput::CellSpan cell = cells[i];
                const RbPlan& c = plan[i];
                if (cell.kind != CellKind::Value) [[unlikely]] {
                    if (cell.kind == CellKind::Unchanged) throw unchanged_cell_error();
                    if (!c.nullable) throw Error::transfer("NULL in a column ClickHouse declared non-nullable");
                    *p++ = '\x01';
                    continue;
                }
                *p = '\x00';
                p += c.nullable;
                const char* v = base + cell.start;
                const uint32_t len = cell.len;
                if (c.op > RbOp::Other) __builtin_unreachable();
                switch (c.op) {
                    case RbOp::Fixed8:
                        if (len != 8) break;
                        store64(p, wire::load_be64(v));
                        p += 8;
                        continue;
                    case RbOp::Fixed4:
                        if (len != 4) break;
                        {
                            const uint32_t x = wire::load_be32(v);
                            std::memcpy(p, &x, 4);
                        }
                        p += 4;
                        continue;
                    case RbOp::Fixed2:
                        if (len != 2) break;
                        {
                            const uint16_t x = wire::load_be16(v);
                            std::memcpy(p, &x, 2);
                        }
                        p += 2;
                        continue;
                    case RbOp::Bool:
                        if (len == 0) break;
                        *p++ = v[0];
                        continue;
                    case RbOp::Timestamp: {
                        if (len != 8) break;
                        const auto t = static_cast<int64_t>(wire::load_be64(v));
                        // Far from both ends and from the infinities: no
                        // overflow, nothing to refuse.
                        if (t < -kPlainMicros || t > kPlainMicros) break;
                        const int64_t micros = t + wire::kPgEpochMicros;
                        std::memcpy(p, &micros, 8);
                        p += 8;
                        continue;
                    }
                    case RbOp::Uuid:
                        if (len != 16) break;
                        store64(p, wire::load_be64(v));
                        store64(p + 8, wire::load_be64(v + 8));
                        p += 16;
                        continue;
                    case RbOp::Decimal: {
                        const std::optional<int64_t> d = plain_decimal(v, len, c.scale);
                        if (!d) break;
                        if (c.width == 8) {
                            std::memcpy(p, &*d, 8);
                            p += 8;
                            continue;
                        }
                        if (c.width == 4) {
                            if (*d < INT32_MIN || *d > INT32_MAX) break;
                            const auto x = static_cast<int32_t>(*d);
                            std::memcpy(p, &x, 4);
                            p += 4;
                            continue;
                        }
                        if (c.width != 16) break;
                        const auto x = static_cast<__int128>(*d);
                        std::memcpy(p, &x, 16);
                        p += 16;
                        continue;
                    }
                    case RbOp::String:
                        // A short string whose next 32 bytes lie in the
                        // image's buffer goes as one fixed copy of them, the
                        // bytes past it overwritten by what follows.
                        if (len < 32 && size_t{cell.start} + 32 <= base_size &&
                            static_cast<size_t>(end - p) >= 32 + row_room) {
                            *p = static_cast<char>(len);  // its LEB128 length, one byte
                            std::memcpy(p + 1, v, 32);
                            p += 1 + len;
                            continue;
                        }
                        [[fallthrough]];
                    case RbOp::Jsonb: {
                        std::string_view text(v, len);
                        if (c.op == RbOp::Jsonb) {
                            if (len == 0 || v[0] != 1) {
                                std::string refused;
                                wire::rowbinary::transcode_field(columns[i], text, refused);  // throws its refusal
                            }
                            text.remove_prefix(1);
                        }
                        // Room for the rest of the row besides these bytes.
                        if (static_cast<size_t>(end - p) < text.size() + row_room)
                            std::tie(p, end) = make_room(out, p, text.size() + row_room, rows.size() - r, row_room);
                        p = wire::rowbinary::put_leb128(p, text.size());
                        std::memcpy(p, text.data(), text.size());
                        p += text.size();
                        continue;
                    }
                    case RbOp::Other: break;
                }
                // Every other kind, and every value the cases above do not
                // take as they are: the checked writer, its bytes and its
                // refusals.
                p = wire::rowbinary::put_fixed(columns[i], std::string_view(v, len), p);
            }
            if (!suffix.empty()) {
                std::memcpy(p, suffix.data(), suffix.size());
                p += suffix.size();
            }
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
