#pragma once
// What the BigQuery replica and changelog applies share, free of
// I/O: the newline-delimited JSON rows of a window's staging body, the
// staging tables' schemas, the target's column types and the casts that turn
// a staged text into a target column's type, and the hand-over of a window's
// per-table statements to the unit with the members' watermarks.
//
// Every staged value is the text the change stream delivered, in a JSON
// string; a NULL cell, and an unchanged-TOAST cell, is left out of its row.
// Object keys are written in ascending byte order.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/coord/lease.h"
#include "core/logbased/change_store.h"
#include "core/logbased/dest_bq/scripts.h"
#include "core/sink/bq/conn.h"
#include "core/wire/pg/pgoutput.h"
#include "platform/cancel.h"

namespace quarry::logbased::dest_bq {

inline constexpr std::string_view kOpField = "_quarry_op";
inline constexpr std::string_view kMaskField = "_quarry_mask";
inline constexpr std::string_view kFromField = "_quarry_from_";
inline constexpr std::string_view kSeqField = "_quarry_seq";
// The part of a transaction a staged row came in (a name the `_quarry_from_`
// reservation already covers).
inline constexpr std::string_view kPartField = "_quarry_from_part";

// The replica rows of one table's window, written by a plan made once: the
// fields in their byte order with their quoted names, so that a row is one
// pass over its cells into a line buffer, appended to the body whole. Not
// shared between threads.
class RowEncoder {
public:
    // Rows of the columns `names` (of `type_ids`, when given), upserts with
    // up to `from_count` old-key fields, deletes by the keys `key_names`. A
    // real's value goes as the double it is (real_as_double): its column is
    // a FLOAT64.
    RowEncoder(std::span<const std::string> names, size_t from_count, std::span<const std::string> key_names,
               std::span<const uint32_t> type_ids = {});

    // As `push_upsert`; no mask when `mask` is null, no old key when
    // `old_key` is empty (at most `from_count` values). Given `key_values`
    // (in the order of the key names), the key columns take them instead of
    // their cells.
    void upsert(std::string& out, std::span<const wire::pgoutput::Cell> cells, const std::string_view* mask,
                std::span<const std::string> old_key, std::span<const std::string> key_values = {});
    // As `push_delete`, for the key names given at construction.
    void remove(std::string& out, std::span<const std::string> key_values);
    // Reserves room in `out` for `rows` more rows whose values (masks and
    // old keys included) take `value_bytes` in all: enough unless values
    // need escapes. Room never written takes no memory; a large room is
    // asked for in huge pages, so that filling it faults a page per 2 MiB.
    void reserve(std::string& out, size_t rows, size_t value_bytes) const;

private:
    enum class Slot : uint8_t { Op, Mask, From, Column };
    struct Field {
        Slot slot;
        uint32_t index;  // column, old-key or key position
        uint32_t at, n;  // the `"name":"` text in `names_`
        int32_t key;     // a column's place among the key names, or -1
        bool real;       // the value is a real's
    };
    [[nodiscard]] static std::vector<Field> plan(std::vector<std::pair<std::string, Field>> fields, std::string& texts);
    char* room(char* p, size_t more);

    std::vector<std::string> columns_;
    size_t from_count_ = 0;
    std::vector<Field> upsert_;
    std::vector<Field> delete_;
    size_t row_room_ = 0;  // the most a row takes beside its values
    std::string upsert_names_;
    std::string delete_names_;
    std::unique_ptr<char[]> line_;
    size_t line_cap_ = 0;
};

// One replica upsert row ("U"): the row's value cells by name, the mask when
// given (even empty), and the old key's values as `_quarry_from_{i}` when
// given. Throws Transfer for a value or key that is not UTF-8; `out` then
// keeps what it held.
void push_upsert(std::string& out, std::span<const std::string> names, std::span<const wire::pgoutput::Cell> cells,
                 const std::optional<std::string>& mask, const std::optional<std::vector<std::string>>& old_key);
// One replica delete row ("D"): the key values by key name only.
void push_delete(std::string& out, std::span<const std::string> key_names, std::span<const std::string> key_values);
// One changelog row: the operation, the sequence number and the image's
// value cells by name (none without an image); the values of reals (of
// `type_ids`, when given) as the doubles they are.
void push_change(std::string& out, std::span<const std::string> names, const wire::pgoutput::Tuple* row,
                 std::string_view op, uint32_t seq, std::span<const uint32_t> type_ids = {});

// One table's plan for one window.
struct ApplyPlan {
    std::vector<std::string> cols;        // source columns, layout order
    std::vector<std::string> cast_plain;  // the cast of "`{col}`" into the target type
    std::vector<std::string> cast_s;      // the cast of "S.`{col}`"
    std::vector<std::string> key_join;    // "F.`{key}` = {cast of S.`_quarry_from_{i}`}", key order
    std::vector<std::string> keys;
    std::vector<std::pair<uint32_t, std::string>> col_types;  // (source type id, BigQuery type)
    std::vector<size_t> key_pos;                              // each key's position in `cols`

    // The plan of the target `table` (a bare name) for a window of these
    // columns (names, type ids, key names), cast into `target` (the target's
    // column types). Every name passes `bq_ident`; a column missing at the
    // target is InvalidInput, a key missing from the columns Transfer, and a
    // type the casts cannot fill the cast's refusal (apply.cpp).
    [[nodiscard]] static ApplyPlan build(std::string_view table, std::span<const std::string> columns,
                                         std::span<const uint32_t> type_ids, std::span<const std::string> key_names,
                                         const std::map<std::string, std::string>& target);
    // The MERGE of the staging table into the target (full names), without
    // its ";". `delete_unmatched`: the window truncated the table, so target
    // rows no staged row matches go. `masked`: some staged row of a changed
    // key still misses cells, taken from the target row under its old key.
    // Assumes at least one column and one key (apply.cpp).
    [[nodiscard]] std::string merge_sql(std::string_view target_fq, std::string_view staging_fq, bool delete_unmatched,
                                        bool masked) const;

    // `_quarry_op`, `_quarry_mask`, the columns, then one old-key field per key.
    [[nodiscard]] sink::bigquery::Json staging_fields() const;
    // The same, then the part field.
    [[nodiscard]] sink::bigquery::Json staging_fields_parts() const;
    // `_quarry_op`, `_quarry_seq`, then the columns.
    [[nodiscard]] sink::bigquery::Json staging_fields_changelog() const;
};

// A column type of a table resource by its standard name: the legacy names
// FLOAT, INTEGER and BOOLEAN as FLOAT64, INT64 and BOOL.
[[nodiscard]] std::string standard_type(std::string type);

// The column types of a table resource by column name (`standard_type`).
// Throws Transfer for a resource without schema fields.
[[nodiscard]] std::map<std::string, std::string> column_types(const sink::bigquery::Json& table);

// The type of each column of a table resource as a window's writes rely on
// it, by column name: its standard name (`standard_type`), the parameters
// that bound its values ("NUMERIC(20, 3)", "STRING(10)") and a collation
// (" COLLATE 'und:ci'"), which decides what a key matches. A column's mode
// is left out: its values are written the same whether it is REQUIRED or
// not. Throws Transfer as `column_types` does.
[[nodiscard]] std::map<std::string, std::string> column_shapes(const sink::bigquery::Json& table);

// The first of `columns` whose shape (`column_shapes`) in `now` is not the
// one in `kept`: "column 'c' is now FLOAT64, was INT64", or "column 'c' is
// gone"; none when every one `kept` has is as it was there.
[[nodiscard]] std::optional<std::string> changed_column(const sink::bigquery::Json& kept,
                                                        const sink::bigquery::Json& now,
                                                        std::span<const std::string> columns);

// `expr` (SQL yielding the staged text) as SQL of the target type `bq_type`;
// `type_id` 16 marks a boolean source column. Throws InvalidInput for a type
// the apply cannot fill. A decimal that NUMERIC or BIGNUMERIC cannot hold
// exactly fails the statement, its text naming `table` and the column.
[[nodiscard]] std::string cast_expr_of(std::string_view expr, std::string_view column, uint32_t type_id,
                                       std::string_view bq_type, std::string_view table = {});

// What one member's apply of a window produced.
struct TableResult {
    size_t member = 0;  // index into the group's members
    uint64_t rows = 0;
    std::vector<std::string> statements;
};

// Runs `stage` for every member index below `count`, at most `lanes` at a
// time, and returns the results in member order. The first failure cancels
// the stages still running (they are joined) and starts no other; `what`
// names the stage in a cancellation's text.
[[nodiscard]] std::vector<TableResult> stage_members(
    size_t count, size_t lanes, std::string_view what,
    const std::function<TableResult(size_t, const platform::CancelToken&)>& stage, const platform::CancelToken& cancel);

// Appends the results' statements to `groups` in member order under the
// members' bare names (a member without any gets no group) and returns, per
// member, its row count and its watermark at `positions[i]`. A unit hands
// its own groups in (`BqUnit::take_results`).
[[nodiscard]] std::vector<std::pair<uint64_t, lease::Watermark>> into_groups(Groups& groups,
                                                                             std::span<const Member> members,
                                                                             std::span<const uint64_t> positions,
                                                                             std::vector<TableResult> results);

}  // namespace quarry::logbased::dest_bq
