#include "core/logbased/rowtext_ch.h"

#include <cstring>
#include <vector>

#include "core/common/dialect.h"
#include "core/common/error.h"
#include "core/logbased/rowtext.h"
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

void render_ch_row_rb(const Tuple& row, std::span<const RbColumn> columns, std::string& out) {
    const size_t n = columns.size();
    if (row.size() != n) {
        throw Error::transfer("log_based: row has " + std::to_string(row.size()) +
                              " columns but the destination table declared " + std::to_string(n));
    }
    // The row is written into a buffer on the stack and goes out in one
    // append (more only for values that do not fit it): no length check and
    // no growth check per byte.
    constexpr size_t kStage = 2048;
    // A Nullable marker, a string's length and a value of bound size.
    constexpr size_t kFieldRoom = 1 + 10 + wire::rowbinary::kFixedRoom;
    char stage[kStage];
    char* p = stage;
    const auto flush = [&] {
        out.append(stage, static_cast<size_t>(p - stage));
        p = stage;
    };
    // A row image's cells and its bytes are allocations of their own, in a
    // large window each likely a cache miss: the bytes are asked for before
    // the cells are read, so that the two misses overlap.
    const uint8_t* const bytes = row.buf().data();
    __builtin_prefetch(bytes);
    __builtin_prefetch(bytes + 64);
    const std::vector<wire::pgoutput::CellSpan>& cells = row.cells();
    try {
        for (size_t i = 0; i < n; ++i) {
            const wire::pgoutput::CellSpan& cell = cells[i];
            const RbColumn& col = columns[i];
            if (static_cast<size_t>(stage + kStage - p) < kFieldRoom) flush();
            if (cell.kind != CellKind::Value) {
                if (cell.kind == CellKind::Unchanged) throw unchanged_cell_error();
                if (!col.nullable) throw Error::transfer("NULL in a column ClickHouse declared non-nullable");
                *p++ = '\x01';
                continue;
            }
            if (col.nullable) *p++ = '\x00';
            std::string_view v = text_of(row.cell(i).bytes);
            const auto tag = col.kind.tag;
            if (tag != wire::rowbinary::RbKind::Tag::String) {
                if (tag == wire::rowbinary::RbKind::Tag::Jsonb) {
                    flush();
                    wire::rowbinary::transcode_field(col, v, out);
                    continue;
                }
                p = wire::rowbinary::put_fixed(col, v, p);
                continue;
            }
            p = wire::rowbinary::put_leb128(p, v.size());
            if (v.empty()) continue;
            if (v.size() <= static_cast<size_t>(stage + kStage - p)) {
                std::memcpy(p, v.data(), v.size());
                p += v.size();
            } else {
                flush();
                out.append(v);
            }
        }
        flush();
    } catch (...) {
        // What was written before the refusal goes out, as it would have
        // field by field.
        flush();
        throw;
    }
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
