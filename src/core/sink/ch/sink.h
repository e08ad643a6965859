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
#include <utility>
#include <vector>

#include "core/common/naming.h"
#include "core/common/state_row.h"
#include "core/net/clickhouse.h"
#include "core/sink/ch/ddl.h"
#include "core/sink/ch/loader.h"
#include "core/sink/ch/state_table.h"
#include "core/sink/sink.h"
#include "core/sink/staged_run.h"

namespace quarry::platform {
class CancelToken;
}

namespace quarry::sink {

class ChDateGuard;

// The length past which working-table names are shortened. The server's own
// limit on table names is lower (it depends on the database engine and the
// file system): a name past it fails at its CREATE with the server's text.
inline constexpr size_t kChNameLimit = 1024;

// The run's steps, in the driver's order: adjust_plan, dest_state (append),
// prepare (announce, check peers, create the staging table, give the
// announcement back), one streamed INSERT per lane into the staging table,
// rows_staged, finalize (ATTACH the staged parts in append, EXCHANGE the
// tables in replace, then the state row) or discard.
class ChSink final : public Sink {
public:
    // The destination of `dest_table` over `conn`, after the options'
    // validation. No request. Throws InvalidInput for refused options and for
    // a name of the engine's own tables.
    [[nodiscard]] static std::unique_ptr<ChSink> bind(clickhouse::ChConn conn, std::string_view dest_table, ChDdl ddl,
                                                      const naming::RunId& run);
    // `bind` over the connection the URL gives. Throws InvalidInput.
    [[nodiscard]] static std::unique_ptr<ChSink> connect(std::string_view url, clickhouse::ConnConfig config,
                                                         std::string_view dest_table, ChDdl ddl,
                                                         const naming::RunId& run);

    ~ChSink() override;

    // ---- Sink ----
    // RowBinary, then the PG text lane (read as TabSeparated).
    [[nodiscard]] std::vector<LaneDialect> accepts() const override;
    // Keeps the sorting key's columns and the cursor out of Nullable.
    void adjust_plan(TablePlan& plan) const override;
    // Refuses (InvalidInput) a mode this destination takes from no source:
    // a multi-table call refuses it before any table moves.
    static void refuse_mode(Mode mode);
    [[nodiscard]] DestState dest_state(std::string_view cursor, std::string_view source_id, TablePlan& plan, Mode mode,
                                       const platform::CancelToken& cancel) override;
    void prepare(const TablePlan& plan, const Lane& lane, Mode mode, bool durable,
                 const platform::CancelToken& cancel) override;
    [[nodiscard]] std::unique_ptr<Loader> loader(const platform::CancelToken& cancel) override;
    // The rows the staging table holds (or, for a staging engine that
    // collapses rows, the workers' count checked against the server's
    // acknowledgements).
    [[nodiscard]] uint64_t rows_staged(uint64_t counted, const platform::CancelToken& cancel) override;
    void finalize(uint64_t rows, Mode mode, const platform::CancelToken& cancel) override;
    void discard(const platform::CancelToken& cancel) override;
    void release_lock(const platform::CancelToken& cancel) override { release(cancel); }

    // Gives the peer guard's announcement back when one is held. Never fails.
    void release(const platform::CancelToken& cancel) noexcept;
    // SYSTEM SYNC REPLICA of the staging table on the cluster; nothing without one.
    void sync_cluster_replicas(const platform::CancelToken& cancel) const;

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
    // Filled by dest_state for an existing table, (name, type) in order.
    std::vector<std::pair<std::string, std::string>> existing_cols;
    std::optional<std::string> existing_sorting_key;
    std::optional<std::string> existing_primary_key;
    // Built by prepare.
    std::string insert_sql;
    std::string col_defs;
    std::string order_by_expr;
    // QUARRY_CH_MAX_BODY: a body limit per INSERT, 0 for none.
    uint64_t max_body = 0;

private:
    friend class StagedRun;

    ChSink(clickhouse::ChConn c, ChDdl d);

    // ---- the staging sequence's hooks ----
    static constexpr bool kStagingMarksRun = true;
    static constexpr bool kPublishesEmpty = true;
    [[nodiscard]] std::unique_ptr<guard::GuardStore> guard() const;
    [[nodiscard]] std::string_view guarded_table() const { return table; }
    [[nodiscard]] const naming::RunId& run_id() const { return run; }
    [[nodiscard]] std::string state_key() const { return table; }
    [[nodiscard]] std::optional<naming::StateRow> read_state_row(const platform::CancelToken& cancel) const;
    // The state table as this destination creates it (on its cluster, if any).
    [[nodiscard]] ChStateTable state_table() const;
    // ATTACH the staged parts (append) or EXCHANGE the tables (replace),
    // then the state row.
    void publish(uint64_t rows, Mode mode, const platform::CancelToken& cancel);
    void drop_unpublished(const platform::CancelToken& cancel);
    // Drops the run's staging and new tables, both attempted; throws the first failure.
    void drop_staging(const platform::CancelToken& cancel);

    void replace_steps(const std::optional<std::string>& watermark, uint64_t rows, const platform::CancelToken& cancel);
    void state_steps(const std::optional<std::string>& watermark, uint64_t rows,
                     const platform::CancelToken& cancel) const;
    // " SETTINGS select_sequential_consistency = 1" with on_cluster, else empty.
    [[nodiscard]] std::string settings_suffix() const;
    // Refuses a column whose values no ClickHouse type of the destination
    // holds exactly.
    void refuse_inexact(const ColumnPlan& col, const Delivered& d) const;
    // Whether the final table exists; an unreadable answer is an error.
    [[nodiscard]] bool final_exists(const platform::CancelToken& cancel) const;

    std::shared_ptr<ChAcks> acks_ = std::make_shared<ChAcks>();
    // Checks every lane buffer's dates, for a server that holds fewer than
    // the encoders keep to; none otherwise.
    std::shared_ptr<const ChDateGuard> date_guard_;
    // The staging table was created with the user's engine, which may
    // collapse rows: its count() is then no measure of what was sent.
    bool collapsing_staging_ = false;
    StagedRun staged_;
};

// The rows a run reports as staged. A plain staging table's count() is
// exact: `stored` is the answer. A staging table built with an engine that
// folds rows (`collapsing`) may already hold fewer rows than arrived, so the
// workers' `counted` stands, checked against what the server acknowledged:
// fewer acknowledged rows fail (Transfer); requests answered without a
// summary leave it unchecked, with a warning on standard error.
[[nodiscard]] uint64_t staged_rows(std::string_view table, uint64_t stored, uint64_t counted, const ChAcks& acks,
                                   bool collapsing);

}  // namespace quarry::sink
