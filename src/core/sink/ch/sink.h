#pragma once
// The ClickHouse destination of one table, `ChSink`: what it keeps of the
// run and how it names the final and the staging table, and its state rows.
//
// The database part of a qualified destination name is dropped: "a.events"
// loads into the table events of the database the connection uses (the
// URL's), which is also where the state table lives. Every statement names
// tables through ch_ident and writes texts through ch_str.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/naming.h"
#include "core/common/state_row.h"
#include "core/net/clickhouse.h"
#include "core/sink/ch/ddl.h"

namespace quarry::platform {
class CancelToken;
}

namespace quarry::sink {

// The length past which working-table names are shortened. The server's own
// limit on table names is lower (it depends on the database engine and the
// file system): a name past it fails at its CREATE with the server's text.
inline constexpr size_t kChNameLimit = 1024;

class ChSink {
public:
    // The destination of `dest_table` over `conn`, after the options'
    // validation. No request. Throws InvalidInput for refused options and for
    // a name of the engine's own tables.
    [[nodiscard]] static std::unique_ptr<ChSink> bind(clickhouse::ChConn conn, std::string_view dest_table,
                                                      ChDdl ddl, const naming::RunId& run);
    // `bind` over the connection the URL gives. Throws InvalidInput.
    [[nodiscard]] static std::unique_ptr<ChSink> connect(std::string_view url, clickhouse::ConnConfig config,
                                                         std::string_view dest_table, ChDdl ddl,
                                                         const naming::RunId& run);

    ChSink(const ChSink&) = delete;
    ChSink& operator=(const ChSink&) = delete;

    // Creates `_quarry_state` when it is missing (on every node of the
    // cluster with on_cluster); an existing one is left as it is.
    void ensure_state_table(const platform::CancelToken& cancel) const;
    // Inserts the run's state row; the newest row of a table and source is
    // the current one. Sends nothing without a cursor column or a source
    // identity (a replace run keeps no watermark).
    void write_state(std::string_view watermark, uint64_t rows, const platform::CancelToken& cancel) const;

    clickhouse::ChConn conn;
    std::string table;         // the bare table name, unquoted
    std::string final_name;    // `table`, quoted
    std::string staging_name;  // the run's staging table, quoted
    naming::RunId run;
    ChDdl ddl;
    // Set by the incremental modes' look at the destination; the state row
    // is written only when both are.
    std::optional<std::string> source_id;
    std::optional<std::string> cursor_col;
    std::string mode_label = "replace";

private:
    ChSink(clickhouse::ChConn c, ChDdl d) : conn(std::move(c)), ddl(std::move(d)) {}
};

// The state table's name as statements write it.
inline constexpr std::string_view kChStateTable = "`_quarry_state`";

// The SELECT of the current state row of `table` (bare) and `source_id`, in
// TabSeparated.
[[nodiscard]] std::string state_read_sql(std::string_view table, std::string_view source_id);
// The state row of that SELECT's answer: its first line, three
// TabSeparated fields (watermark, cursor column, mode); none for an empty
// answer. Throws Transfer "malformed state row from ClickHouse: {}" for a
// line of another shape.
[[nodiscard]] std::optional<naming::StateRow> state_row_of(std::string_view answer);

}  // namespace quarry::sink
