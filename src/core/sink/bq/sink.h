#pragma once
// The BigQuery destination of one table: `BqSink` and its lanes' `BqLoader`s.
//
// Nothing reaches the final table before `finalize`. Each loader streams its
// lane, as Parquet files (binary COPY lanes) or gzip CSV files (PG text
// lanes), through resumable uploads into load jobs that append to a staging
// table of the loader's own; `finalize` copies every staging table into the
// final table with one copy job, deletes them and appends the state rows to
// `_quarry_state`. `_quarry_state` is append-only here: readers take the
// newest row of a (table, source) pair after the table's newest replace
// barrier, and the times come from BigQuery's clock, never the local one.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/naming.h"
#include "core/common/plan.h"
#include "core/common/state_row.h"
#include "core/sink/announce_slot.h"
#include "core/sink/bq/conn.h"
#include "core/sink/bq/state_table.h"
#include "core/sink/resumable_file.h"
#include "core/sink/sink.h"
#include "core/sink/staged_run.h"
#include "platform/cancel.h"

namespace quarry::sink::bigquery {

// What one table's loaders share with their destination. The locks are held
// only to append one name or fold one value.
struct BqShared {
    std::mutex mu;
    std::vector<std::string> registry;     // staging tables loaded into, in registration order
    std::optional<std::string> watermark;  // highest cursor value any loader sent
};

// The BigQuery column type of a delivered type.
[[nodiscard]] std::string_view bq_type_of(const Delivered& d) noexcept;
// The type a load gives column `c` that its lane delivers as `d`: `d`, but a
// numeric delivered as a float (no declared precision, or one too wide for a
// decimal) as an unbounded decimal, its exact text loading into BIGNUMERIC,
// each value checked to fit, never into FLOAT64.
[[nodiscard]] Delivered bq_load_delivered(const ColumnPlan& c, const Delivered& d) noexcept;
// [A-Za-z_][A-Za-z0-9_]{0,299}. Throws InvalidInput naming the remedy.
void check_col_name(std::string_view name);
// The SQL of the destination's own cursor maximum, as watermark text, for a
// cursor whose type is `source_type` in the dialect `types`.
// Throws InvalidInput for a cursor name `bq_ident` refuses.
[[nodiscard]] std::string cursor_max_expr(TypeDialect types, std::string_view source_type, std::string_view cursor);

// "%Y-%m-%dT%H:%M:%S.ffffffZ" of microseconds since the epoch.
[[nodiscard]] std::string rfc3339_micros(int64_t micros);
// Microseconds since the epoch of "YYYY-MM-DDTHH:MM:SS[.f]Z" (or "+00:00").
// Throws Transfer "bigquery CURRENT_TIMESTAMP parse: {}".
[[nodiscard]] int64_t parse_rfc3339_micros(std::string_view text);

// One multipart load job of newline-delimited JSON rows into a table of the
// connection's dataset, and how it writes there.
struct NdjsonLoad {
    std::string table;
    std::string_view write = "WRITE_APPEND";
    // Given: the table is made where missing (CREATE_IF_NEEDED) with these
    // fields, and the rows are read by them.
    std::optional<Json> fields;
    // The words the request's own failures begin with.
    std::string_view label = "bigquery state load";
    std::string_view boundary = "quarry_state_boundary";
    // The wait before a retry; scaled_sleep when empty.
    std::function<void(std::chrono::milliseconds, const platform::CancelToken&)> wait;
};

// Sends the rows with a multipart load job, retrying transient failures at
// most five times, 800 ms to 12.8 s apart. The job goes in under an id minted
// once for all attempts, so a resend whose first answer was lost adopts the
// job that ran instead of loading the rows twice; a job that BigQuery ran and
// failed for a passing reason is sent again under a fresh id. A job id that
// belongs to another job is refused at once. Throws the last failure.
void load_rows(const BqConn& conn, const NdjsonLoad& load, const std::string& rows,
               const platform::CancelToken& cancel);
// Appends the rows to an existing table.
void load_rows(const BqConn& conn, std::string_view table, const std::string& rows,
               const platform::CancelToken& cancel);
// What `_quarry_state` says of one (table, source) pair, counting only the
// rows written after the table's newest replace barrier (source "*").
struct StateRead {
    std::optional<naming::StateRow> row;   // the newest such row of the source
    bool fan_in = false;                   // such rows of other sources exist
    std::optional<std::string> synced_at;  // the row's time, "YYYY-MM-DD HH:MM:SS.ffffff+00"
};
// One query. Throws what the query throws (a missing state table included).
[[nodiscard]] StateRead read_state_row(const BqConn& conn, std::string_view table, std::string_view source,
                                       const platform::CancelToken& cancel);
// Deletes superseded state rows once the table holds more than 512. Never
// fails: the outcome is a note.
void compact_state_if_bloated(const BqConn& conn, const platform::CancelToken& cancel) noexcept;

class BqSink final : public Sink {
public:
    // The destination of `dest_table` ("table" or "dataset.table", the dataset
    // being the URL's). No I/O. Throws InvalidInput.
    [[nodiscard]] static std::unique_ptr<BqSink> bind(BqConn conn, std::string_view dest_table, size_t workers,
                                                      RowGroupSize row_group, const naming::RunId& run);
    ~BqSink() override;

    // ---- Sink ----
    [[nodiscard]] std::vector<LaneDialect> accepts() const override { return lanes_; }
    [[nodiscard]] bool lane_ok(const TablePlan& plan, LaneDialect dialect) const override;
    [[nodiscard]] std::vector<std::string> vetoed_cols(const TablePlan& plan, LaneDialect dialect) const override;
    // Refuses (InvalidInput) a mode this destination takes from no source:
    // a multi-table call refuses it before any table moves.
    static void refuse_mode(Mode mode);
    [[nodiscard]] DestState dest_state(std::string_view cursor, std::string_view source_id, TablePlan& plan, Mode mode,
                                       const platform::CancelToken& cancel) override;
    void prepare(const TablePlan& plan, const Lane& lane, Mode mode, bool durable,
                 const platform::CancelToken& cancel) override;
    [[nodiscard]] std::unique_ptr<Loader> loader(const platform::CancelToken& cancel) override;
    void finalize(uint64_t rows, Mode mode, const platform::CancelToken& cancel) override;
    void discard(const platform::CancelToken& cancel) override;
    void release_lock(const platform::CancelToken& cancel) override { release(cancel); }

    // ---- state (bq_state.cpp) ----
    // One state row of the table: `source`'s, with this run's cursor column.
    [[nodiscard]] StateWrite state_write(std::string_view source, const std::optional<std::string>& watermark,
                                         std::string_view mode, uint64_t last_rows) const;

    // Withdraws the run's announcement when held. Never fails.
    void release(const platform::CancelToken& cancel) noexcept { staged_.release(*this, cancel); }

    BqConn conn;
    std::string table;
    std::string staging;
    naming::RunId run;

private:
    friend class quarry::sink::StagedRun;
    BqSink(BqConn c, std::string t, std::string s, naming::RunId r);

    // ---- the staging sequence's steps (staged_run.h) ----
    // No staging table exists before the first lane's load, so the
    // announcement marks the run until the run ends; an empty publish loads
    // no rows into the final table instead of copying.
    static constexpr bool kStagingMarksRun = false;
    static constexpr bool kPublishesEmpty = true;
    [[nodiscard]] std::unique_ptr<guard::GuardStore> guard() const;
    [[nodiscard]] std::string_view guarded_table() const noexcept { return table; }
    [[nodiscard]] const naming::RunId& run_id() const noexcept { return run; }
    [[nodiscard]] std::string state_key() const { return conn.dataset + "." + table; }
    [[nodiscard]] std::optional<naming::StateRow> read_state_row(const platform::CancelToken& cancel) const {
        return read_state(source_id_.value_or(""), cancel).row;
    }
    // The staging tables registered so far, in registration order.
    [[nodiscard]] std::vector<std::string> stagings() const;
    // The mode's copy job and state rows, without giving the run marker back.
    void publish(uint64_t rows, Mode mode, const platform::CancelToken& cancel);
    void drop_unpublished(const platform::CancelToken& cancel);
    void drop_staging(const platform::CancelToken& cancel);

    struct StoredState {
        std::optional<naming::StateRow> row;
        bool fan_in = false;
    };
    [[nodiscard]] StoredState read_state(std::string_view source, const platform::CancelToken& cancel) const;
    // Whether a job resource is a copy into this sink's table.
    [[nodiscard]] bool same_copy(const Json& job) const;
    void copy_stagings_into_final(const std::vector<std::string>& names, std::string_view disposition,
                                  const platform::CancelToken& cancel) const;
    void write_barrier_and_state(uint64_t rows, const std::optional<std::string>& wm,
                                 const platform::CancelToken& cancel) const;
    void write_state(uint64_t rows, const std::optional<std::string>& wm, const platform::CancelToken& cancel) const;

    std::vector<std::string> cols_;
    std::vector<Delivered> types_;
    std::optional<std::string> source_id_;
    std::optional<std::string> cursor_col_;
    std::optional<std::pair<size_t, bool>> cursor_;  // position, numeric
    Json job_template_;
    std::shared_ptr<BqShared> shared_ = std::make_shared<BqShared>();
    std::string mode_label_ = "replace";
    std::atomic<uint64_t> next_loader_{0};
    std::vector<LaneDialect> lanes_;
    bool parquet_ = false;
    RowGroupSize row_group_ = RowGroupSize::Mib24;
    bool debug_ = false;
    StagedRun staged_;
};

// The loader of one lane. See bq_loader.cpp.
struct LoaderSetup {
    BqConn conn;
    Json config;  // the destination's load template
    std::string staging_table;
    std::shared_ptr<BqShared> shared;
    FileSetup file;  // the files' format, columns and cursor
    bool debug = false;
};
[[nodiscard]] std::unique_ptr<Loader> open_loader(LoaderSetup setup);

}  // namespace quarry::sink::bigquery
