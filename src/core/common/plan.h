#pragma once
// Planning types: what a source reports about a table (TablePlan), the wire
// form a lane carries (Lane), and the incremental predicate (Delta).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarry {

// One column of the source table as the source's probe reports it.
struct ColumnPlan {
    std::string name;
    std::optional<std::string> native;  // full type text (PostgreSQL format_type)
    std::string udt;                    // base type name in the source's terms
    std::optional<int32_t> p;           // declared numeric precision
    std::optional<int32_t> s;           // declared numeric scale
    bool nullable = true;
    bool pk = false;  // the table's key column, as the source reports it
    // A PostgreSQL source's stored generated column: its expression.
    std::optional<std::string> generated;
    // A MySQL date, datetime or timestamp column: its zero dates (and dates
    // with a zero month or day) travel as NULL to a destination that has no
    // such dates, so a destination that creates the column makes it nullable.
    bool zero_dates = false;
    // The prepared destination refuses NULL in this column (Sink::mark_not_null).
    bool dest_not_null = false;
    // The prepared destination's text refuses a NUL character in this column
    // (Sink::mark_not_null): PostgreSQL's text types hold none.
    bool dest_no_nul = false;
};

// The SQL dialect a source's column type texts (ColumnPlan::udt and
// ::native) are written in.
enum class TypeDialect : uint8_t {
    Other,     // a dialect no destination reads the types of
    Postgres,  // PostgreSQL's type names and format_type texts
    MySql,     // MySQL's data types and column types
};

struct TablePlan {
    std::vector<ColumnPlan> columns;
    std::optional<std::string> split_col;
    std::vector<std::string> key;
    // The scheme of the source that probed the table: "postgres", "mysql",
    // "clickhouse", "gsheets", "github" or "github+api".
    std::string_view source;
    // The source can give the table on the PostgreSQL text lane (a
    // PostgreSQL source): what a destination that takes that lane alone
    // offers as an alternative.
    bool gives_pg_text = false;
    // The dialect of the columns' type texts, as the source that probed them
    // knows it: a destination of that dialect may declare the source's own
    // types and hold its columns to them, and a refusal names a cast in the
    // source's own SQL.
    TypeDialect types = TypeDialect::Other;
    // The run's cursor column. Sources leave it empty; the single-table driver
    // writes its choice here in every mode, before the destination's
    // adjust_plan, and every later step reads it from the plan.
    std::optional<std::string> cursor;
    // The widest row in lane bytes, where the source measured it
    // (Source::row_memory); its workers read rows wider than a chunk in pieces.
    std::optional<uint64_t> widest_row;

    // The name of the one column marked `pk`; none when no column or more
    // than one is marked. The default cursor, and the sources' split column.
    [[nodiscard]] std::optional<std::string> single_int_pk() const;
};

// The type in which a source delivers a column and a destination declares it.
struct Delivered {
    enum class Tag : uint8_t {
        Int = 0,
        Float32 = 1,
        Float64 = 2,
        Decimal = 3,
        Bool = 4,
        Date = 5,
        DateTime = 6,
        Uuid = 7,
        Json = 8,
        Text = 9,
        Bytes = 10,
    };
    Tag tag = Tag::Text;
    uint8_t bytes = 0;         // Int: 1, 2, 4 or 8
    bool is_unsigned = false;  // Int
    uint16_t p = 0;            // Decimal precision
    uint16_t s = 0;            // Decimal scale
    bool utc = false;          // DateTime: an instant in UTC rather than a wall-clock time
    // Text: each value arrives as PostgreSQL's binary time of day (8 bytes,
    // its microseconds since midnight), not as text, which is what the binary
    // COPY of a `time` column carries. A destination writes its text form, or
    // its own time type, or refuses the column; never the bytes as a string.
    bool time_micros = false;

    static constexpr Delivered integer(uint8_t bytes, bool is_unsigned = false) {
        Delivered d;
        d.tag = Tag::Int;
        d.bytes = bytes;
        d.is_unsigned = is_unsigned;
        return d;
    }
    static constexpr Delivered decimal(uint16_t p, uint16_t s) {
        Delivered d;
        d.tag = Tag::Decimal;
        d.p = p;
        d.s = s;
        return d;
    }
    static constexpr Delivered datetime(bool utc) {
        Delivered d;
        d.tag = Tag::DateTime;
        d.utc = utc;
        return d;
    }
    static constexpr Delivered time_of_day_micros() {
        Delivered d;
        d.time_micros = true;
        return d;
    }
    static constexpr Delivered of(Tag tag) {
        Delivered d;
        d.tag = tag;
        return d;
    }

    friend bool operator==(const Delivered&, const Delivered&) = default;
};

// "Int { bytes: 8, unsigned: false }", "Float64", "Decimal { p: 12, s: 2 }", ...
[[nodiscard]] std::string delivered_debug(const Delivered& d);

enum class LaneDialect : uint8_t {
    BinaryCopy = 0,  // PostgreSQL binary COPY tuples
    RowBinary = 1,   // ClickHouse RowBinary rows
    PgText = 2,      // PostgreSQL text COPY lines
    MySqlText = 3,   // tab-separated lines for MySQL LOAD DATA
};

// "binary COPY", "RowBinary", "PG text", "MySQL text".
[[nodiscard]] std::string_view dialect_name(LaneDialect d) noexcept;

struct LaneCol {
    std::string expr;  // select expression, already quoted and cast for the source
    Delivered delivered;
};

struct Lane {
    std::vector<LaneCol> cols;
    std::optional<std::string> filter;  // added to each span statement as " AND ({})"
    bool framed = false;                // binary COPY lanes of the read path only
    LaneDialect dialect = LaneDialect::BinaryCopy;
};

// How much column data the Parquet encoder buffers before it cuts a row group;
// the sizing picks the class from the memory model.
enum class RowGroupSize : uint8_t {
    Mib24 = 0,
    Mib8 = 1,
    Mib4 = 2,
};

// 24 MiB, 8 MiB or 4 MiB.
[[nodiscard]] constexpr uint64_t row_group_bytes(RowGroupSize size) noexcept {
    constexpr uint64_t kMiB = uint64_t{1} << 20;
    switch (size) {
        case RowGroupSize::Mib24: return 24 * kMiB;
        case RowGroupSize::Mib8: return 8 * kMiB;
        case RowGroupSize::Mib4: return 4 * kMiB;
    }
    return 24 * kMiB;
}

// The incremental predicate of an Append or Merge run: " AND {cursor} {op} {literal}".
struct Delta {
    std::string cursor;
    std::string literal;
    std::string_view op;  // ">" for Append, ">=" for Merge
};

// Watermarks travel as texts. An integer cursor's watermark reads as a signed
// 128-bit decimal: an optional "+" or "-", then one or more digits, nothing
// else; out-of-range counts as unreadable. Any other cursor compares its
// texts byte by byte.
[[nodiscard]] std::optional<__int128> parse_watermark_int(std::string_view text) noexcept;

// The larger of the stored and the data-derived watermark, the stored one on
// a tie. With an integer cursor an unreadable `stored` yields `derived`.
[[nodiscard]] std::string wm_pick(bool int_cursor, std::string stored, std::string derived);

// The larger of two optional watermarks, `a` on a tie; with an integer cursor
// a readable text beats an unreadable one, and two unreadable texts compare
// byte by byte.
[[nodiscard]] std::optional<std::string> wm_max(std::optional<std::string> a, std::optional<std::string> b,
                                                bool int_cursor);

// The watermark a destination resumes from, given this source's stored state
// row (`stored`) and the largest cursor value in the destination (`derived`).
// Throws InvalidInput when only other sources have state for the table, since
// a value derived from their rows would be wrong for this one. `dest` and
// `source_id` only word that refusal.
[[nodiscard]] std::optional<std::string> resolve_watermark(std::optional<std::string> stored,
                                                           std::optional<std::string> derived, bool other_sources,
                                                           std::optional<bool> int_cursor, std::string_view dest,
                                                           std::string_view source_id);

// The first half of resolve_watermark, for a destination that derives its
// watermark only when none is stored (an expensive read): throws its refusal
// when `other_sources` have state rows for `dest` and this source none.
void refuse_derived_watermark(bool other_sources, std::string_view dest, std::string_view source_id);

}  // namespace quarry
