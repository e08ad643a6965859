#pragma once
// The `_quarry_state` table of one ClickHouse database (the connection's):
// where the bulk loads of a table in that database and the change-capture
// runs into it keep their state rows, under one definition and one set of
// statements.
//
// A ReplacingMergeTree on (dest_table, source_id) whose newest row by
// synced_at is the current one: writes only insert (a row written twice is
// the same row), and reads use FINAL, or argMax over synced_at, so that rows
// not yet merged away are never seen. Tables go by their bare name; texts go
// into the statements through ch_str.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/common/state_row.h"
#include "core/net/clickhouse.h"

namespace quarry::platform {
class CancelToken;
}

namespace quarry::sink {

// The state table's name, bare (for the helpers that quote a name) and as
// statements write it.
inline constexpr std::string_view kChStateName = "_quarry_state";
inline constexpr std::string_view kChStateTable = "`_quarry_state`";

// One state row as a write gives it.
struct ChStateWrite {
    std::string_view dest_table;
    std::string_view source_id;
    std::string_view cursor_col;
    std::string_view watermark;
    std::string_view mode;
    uint64_t last_rows = 0;
};

class ChStateTable {
public:
    // The table of a destination whose DDL carries `on_cluster_clause` (empty
    // for one that is not clustered): created replicated on every node there.
    explicit ChStateTable(std::string on_cluster_clause = {}) : on_cluster_(std::move(on_cluster_clause)) {}

    // ---- the texts ----
    // The CREATE where it is missing.
    [[nodiscard]] std::string ddl() const;
    // The current row of `table` and `source_id`, in TabSeparated.
    [[nodiscard]] static std::string read_sql(std::string_view table, std::string_view source_id);
    // The state row of that SELECT's answer: its first line, three
    // TabSeparated fields (watermark, cursor column, mode); none for an empty
    // answer. Throws Transfer "malformed state row from ClickHouse: {}" for a
    // line of another shape.
    [[nodiscard]] static std::optional<naming::StateRow> row_of(std::string_view answer);
    // The newest watermark of `table` and `source_id` without FINAL, as
    // TabSeparatedRaw (empty without a row).
    [[nodiscard]] static std::string watermark_sql(std::string_view table, std::string_view source_id);
    // How many sources hold a current row of `table`.
    [[nodiscard]] static std::string count_sql(std::string_view table);
    // One row.
    [[nodiscard]] static std::string insert_sql(const ChStateWrite& row);
    // One row, written only where `predicate` holds when the server runs it.
    [[nodiscard]] static std::string insert_where_sql(const ChStateWrite& row, std::string_view predicate);
    // The log-based rows of a TabSeparated body of (dest_key, dest_table,
    // source_id, lsn, rows) lines, each written only where `predicate` (over
    // those columns) holds.
    [[nodiscard]] static std::string insert_log_rows_sql(std::string_view predicate);
    // The condition that picks the rows of `table`: of one source, or of
    // every source.
    [[nodiscard]] static std::string match(std::string_view table, std::optional<std::string_view> source_id);
    // Deletes the rows `match` picks.
    [[nodiscard]] static std::string clear_sql(std::string_view table, std::optional<std::string_view> source_id);

    // ---- the statements ----
    void create(const clickhouse::ChConn& conn, const platform::CancelToken& cancel) const;
    // The current row; the server's failures (a missing table among them)
    // are thrown unchanged.
    [[nodiscard]] std::optional<naming::StateRow> read(const clickhouse::ChConn& conn, std::string_view table,
                                                       std::string_view source_id,
                                                       const platform::CancelToken& cancel) const;
    // Writes `row` as the current one (a retried insert is harmless).
    void upsert(const clickhouse::ChConn& conn, const ChStateWrite& row, const platform::CancelToken& cancel) const;
    void clear(const clickhouse::ChConn& conn, std::string_view table, std::optional<std::string_view> source_id,
               const platform::CancelToken& cancel) const;
    // How many sources hold a current row of `table`.
    [[nodiscard]] uint64_t count(const clickhouse::ChConn& conn, std::string_view table,
                                 const platform::CancelToken& cancel) const;

private:
    std::string on_cluster_;
};

}  // namespace quarry::sink
