/*
 * Turns row images and key values in PostgreSQL text form into tab-separated, newline-terminated
 * lines for COPY and LOAD DATA. Two templates own the line structure, one for rows and one for
 * keys, and hand each value to a renderer: escaping alone for COPY, or a choice by type id for
 * MySQL, where a value is checked before it is written. No state is kept between calls; output
 * goes to the caller's buffer, and a refusal is thrown as a Transfer error, which can leave an
 * unfinished line there.
 */
#include "core/logbased/rowtext.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>

#include "core/common/error.h"
#include "core/wire/codec/mytsv.h"
#include "core/wire/codec/pgbindec.h"
#include "core/wire/pg/type_oids.h"
#include "core/wire/pg/pgoutput.h"
#include "platform/byte_text.h"
#include "platform/hex.h"
#include "platform/swar.h"
#include "platform/utf8.h"

namespace quarry::logbased {

namespace {

using wire::pgoutput::CellKind;
using wire::pgoutput::Tuple;

using wire::pg_oid::kBool;
using wire::pg_oid::kFloat4;
using wire::pg_oid::kFloat8;
using wire::pg_oid::kNumeric;
using wire::pg_oid::kDate;
using wire::pg_oid::kTimestamp;
constexpr uint32_t kBytea = 17;
using wire::pg_oid::kTimestamptz;
using wire::pg_oid::kTimetz;

// Whether any of the eight bytes of `w` is one of the four COPY specials.
constexpr bool has_special(uint64_t w) {
    using platform::has_byte;
    return has_byte(w, '\t') || has_byte(w, '\n') || has_byte(w, '\r') || has_byte(w, '\\');
}

// `value` is called for non-NULL cells only, with the column's index so that it can look up the
// type. The throw on an unchanged cell comes after the cells before it were appended, so the line
// is left without its newline.
template <class Value>
void render_line(const Tuple& row, std::string& out, Value&& value) {
    for (size_t i = 0; i < row.size(); ++i) {
        if (i > 0) out.push_back('\t');
        auto cell = row.cell(i);
        switch (cell.kind) {
            case CellKind::Null: out.append("\\N"); break;
            case CellKind::Unchanged: throw unchanged_cell_error();
            case CellKind::Value: value(i, platform::text_of(cell.bytes)); break;
        }
    }
    out.push_back('\n');
}

// Keys carry no cell kind, so an empty value is rendered as a value and never as \N. `type_ids` is
// indexed without a check and must be at least as long as `key`.
template <class Str>
void render_key(std::span<const Str> key, std::span<const uint32_t> type_ids, std::string& out) {
    for (size_t i = 0; i < key.size(); ++i) {
        if (i > 0) out.push_back('\t');
        render_my_value(key[i], type_ids[i], out);
    }
    out.push_back('\n');
}

}  // namespace

Error unchanged_cell_error() {
    return Error::transfer("log_based: unchanged-TOAST cell reached the bulk path — collapse bug");
}

void copy_escape(std::string_view bytes, std::string& out) {
    out.reserve(out.size() + bytes.size());
    // The first callback tests eight bytes at once for a special; the second names the letter that
    // follows the backslash, with '\0' meaning the byte needs no escape.
    platform::backslash_escape(
        bytes, out, [](uint64_t w) { return has_special(w); },
        [](char c) {
            switch (c) {
                case '\t': return 't';
                case '\n': return 'n';
                case '\r': return 'r';
                case '\\': return '\\';
                default: return '\0';
            }
        });
}

void render_copy_row(const Tuple& row, std::string& out) {
    render_line(row, out, [&](size_t, std::string_view v) { copy_escape(v, out); });
}

void render_my_row(const Tuple& row, std::span<const uint32_t> type_ids, std::string& out) {
    render_line(row, out, [&](size_t i, std::string_view v) { render_my_value(v, type_ids[i], out); });
}

void render_my_key(std::span<const std::string> key, std::span<const uint32_t> type_ids, std::string& out) {
    render_key(key, type_ids, out);
}

void render_my_key(std::span<const std::string_view> key, std::span<const uint32_t> type_ids, std::string& out) {
    render_key(key, type_ids, out);
}

// The returned views point at string literals, so they stay valid after `value` is gone.
std::optional<std::string_view> my_unholdable(std::string_view value, uint32_t type_id) noexcept {
    switch (type_id) {
        case kFloat4:
        case kFloat8:
        case kNumeric:
            if (value == "NaN" || value == "Infinity" || value == "-Infinity") return "NaN or Infinity";
            return std::nullopt;
        case kDate:
        case kTimestamp:
        case kTimestamptz: {
            // YYYY-MM-DD…: five digits and more past 9999, " BC" before year 1,
            // no digits for the infinities. Four digits pass, the years below
            // 1000 too: MySQL sources send their zero dates ("0000-00-00") and
            // early years, which MySQL holds.
            size_t digits = 0;
            while (digits < value.size() && value[digits] >= '0' && value[digits] <= '9') ++digits;
            // "10000-01-01" counts five digits and "infinity" none, so both are refused by the
            // count. "0044-03-15 BC" has four and is caught only by the suffix.
            if (digits != 4 || value.find(" BC") != std::string_view::npos)
                return "a date MySQL has no place for (past the year 9999, BC, infinity or -infinity)";
            return std::nullopt;
        }
        default: return std::nullopt;
    }
}

Error my_unholdable_error(std::string_view table, std::string_view column, std::string_view kind) {
    return Error::transfer("log_based: " + std::string(table) + "." + std::string(column) + " holds " +
                           std::string(kind) +
                           ", which MySQL cannot store, as a bulk load refuses it. The change is in the source's log "
                           "and cannot be skipped: change the row at the source to a value MySQL holds, then clear "
                           "this table's quarry state on the destination and re-run, which loads it afresh.")
        .asking_reload();
}

// The refusal comes before anything is appended, and it keeps NaN and the infinities away from the
// float4 branch below, which expects finite numbers.
void render_my_value(std::string_view value, uint32_t type_id, std::string& out) {
    if (const std::optional<std::string_view> kind = my_unholdable(value, type_id))
        throw Error::transfer("log_based: a value holds " + std::string(*kind) + ", which MySQL cannot store");
    switch (type_id) {
        case kFloat4:
            if (const std::optional<std::string> single = my_float4_text(value)) {
                out.append(*single);
                return;
            }
            wire::mytsv::tsv_escape(value, out);
            return;
        case kBool: out.push_back(value == "t" ? '1' : '0'); return;
        // The digits need no escaping: `bytea_hex` has already refused everything but hex digits.
        case kBytea: out.append(bytea_hex(value)); return;
        case kTimestamptz:
        case kTimetz: wire::mytsv::tsv_escape(strip_utc_offset(value), out); return;
        default: wire::mytsv::tsv_escape(value, out); return;
    }
}

std::optional<std::string> my_float4_text(std::string_view value) {
    const std::string text(value);
    char* end = nullptr;
    const double d = std::strtod(text.c_str(), &end);
    // "3.4028235e+38" parses as a double slightly above the largest float, so it goes on; `strtof`
    // then rounds it to that largest float, which prints as "3.4028234663852886e+38". A value such
    // as "1.5" is within range and returns none, and the caller writes its text unchanged.
    if (end != text.c_str() + text.size() || std::fabs(d) <= std::numeric_limits<float>::max()) return std::nullopt;
    char buf[32];
    const int n = std::snprintf(buf, sizeof buf, "%.17g", static_cast<double>(std::strtof(text.c_str(), nullptr)));
    return std::string(buf, static_cast<size_t>(n));
}

std::string_view bytea_hex(std::string_view value) {
    if (!value.starts_with("\\x")) throw Error::transfer("log_based: bytea value without \\x prefix");
    const std::string_view hex = value.substr(2);
    // UNHEX turns anything else into NULL or a shorter value, silently.
    if (hex.size() % 2 != 0 || !platform::all_hex_digits(hex))
        throw Error::transfer("log_based: bytea value is not \\x followed by an even number of hex digits");
    return hex;
}

// Parsing as a float first is what matters: `strtod` would read "0.1" as the double nearest 0.1,
// not as the widened single.
std::string real_as_double(std::string_view text) {
    const std::string owned(text);
    char* end = nullptr;
    const float f = std::strtof(owned.c_str(), &end);
    // For an empty text the end pointer also equals the end of the string, so emptiness needs its
    // own test.
    if (owned.empty() || end != owned.c_str() + owned.size())
        throw Error::transfer("log_based: the real '" + platform::utf8_lossy(text) + "' does not read as one");
    std::string out;
    wire::pgbindec::push_float(wire::pgbindec::FloatWidth::Double, f, out);
    return out;
}

// The result is a view into `text`. "12:00:00+00" gives "12:00:00", while "+05:30" is refused
// rather than dropped, since removing it would shift the time.
std::string_view strip_utc_offset(std::string_view text) {
    if (text.size() >= 3 && text.ends_with("+00")) return text.substr(0, text.size() - 3);
    if (text.size() >= 6 && text.ends_with("+00:00")) return text.substr(0, text.size() - 6);
    throw Error::transfer("log_based: timestamptz '" + platform::utf8_lossy(text) +
                          "' does not carry a +00 offset — the replication session should be pinned to UTC "
                          "(walsender bug?)");
}

// Gives one entry per key column, in the order of `key_columns`, so positions still line up with
// the key's type ids. An index past the row's end also gives an empty view, and callers cannot
// tell NULL, unchanged and empty text apart from the result.
std::vector<std::string_view> row_key_refs(const Tuple& row, std::span<const size_t> key_columns) {
    std::vector<std::string_view> out;
    out.reserve(key_columns.size());
    for (size_t i : key_columns) {
        if (i >= row.size()) {
            out.emplace_back();
            continue;
        }
        auto cell = row.cell(i);
        out.push_back(cell.kind == CellKind::Value ? platform::text_of(cell.bytes) : std::string_view{});
    }
    return out;
}

}  // namespace quarry::logbased
