#pragma once
// The statement texts of a PostgreSQL table's spans: COPY ... TO STDOUT over
// a range of an integer key, a range of heap pages, the whole table, or
// nothing. Pure text building; PgSource::span_stmts measures the table and
// picks the cut.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/plan.h"

namespace quarry::source::postgres {

// The pieces every statement of one call shares.
struct SpanTexts {
    std::string select_list;  // the lane's select expressions joined by ", "
    std::string table;        // the table name, quoted part by part
    std::string format;       // "FORMAT text" for the PG text lane, else "FORMAT binary"
    std::string delta;        // " AND {cursor} {op} {literal}", or empty
    std::string condition;    // `delta`, then " AND ({filter})" when the lane has a filter
};

[[nodiscard]] SpanTexts span_texts(std::string_view table, const Lane& lane, const std::optional<Delta>& delta);

// Rows whose quoted `key` lies in the inclusive range [from, to].
[[nodiscard]] std::string key_range_stmt(const SpanTexts& t, std::string_view quoted_key, int64_t from, int64_t to);
// Rows whose quoted `key` is NULL (the key ranges never hold them).
[[nodiscard]] std::string null_key_stmt(const SpanTexts& t, std::string_view quoted_key);
// Rows stored on heap pages first..last.
[[nodiscard]] std::string page_range_stmt(const SpanTexts& t, int64_t first, int64_t last);
[[nodiscard]] std::string whole_stmt(const SpanTexts& t);
// A statement that returns no row.
[[nodiscard]] std::string empty_stmt(const SpanTexts& t);

// The query of the split column's bounds over the rows the delta admits.
[[nodiscard]] std::string key_bounds_sql(const SpanTexts& t, std::string_view quoted_key);
// $1 = the quoted table: the server version number, the table's whole pages,
// and whether other tables inherit from it (a query of the table reads their
// rows too, and their pages are numbered on their own, so page ranges of the
// table do not cover them).
inline constexpr std::string_view kSizingSql =
    "SELECT current_setting('server_version_num')::int4, (pg_relation_size($1::regclass) / 8192)::int8, "
    "(SELECT c.relhassubclass FROM pg_class c WHERE c.oid = $1::regclass)";

// Pages 0..pages-1 in at most n ranges of equal length (the last may be shorter).
[[nodiscard]] std::vector<std::pair<int64_t, int64_t>> page_ranges(int64_t pages, uint64_t n);

// The plan column the table is split on: the first one named as the plan's
// cursor, when its type is int2, int4 or int8.
[[nodiscard]] const ColumnPlan* split_column(const TablePlan& plan);

}  // namespace quarry::source::postgres
