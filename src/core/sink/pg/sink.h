#pragma once
// The PostgreSQL destination: one `PgSink` per destination table.
//
// A run loads every lane with one binary COPY into a staging table named from
// the table and the run token, then at finalization swaps it in (replace),
// inserts its rows (append) or upserts them on the primary key (merge), in
// one transaction that also writes the table's row in `_quarry_state`. A
// replace builds what the old table had (pg_carry.h) on the staging table
// before its swap and re-attaches the rest inside it, so the published table
// always carries its definitions. The peer guard sees the run through its
// marker table until the staging table exists, and through the staging table
// after that. Each finalization transaction waits for the table's lock only
// for a limited time, a few times, and then names who holds it.
//
// Names: the destination name is cut at its last "."; the text before it is
// the schema (every trailing "." removed, "public" when nothing is left), the
// text after it the table. An unqualified name is looked up on the search
// path once (`resolve_schema`); the staging table is then created in the
// schema found there, so a replace never moves the table to another schema.
//
// Every statement runs on the destination's pool outside any transaction,
// except finalization's one transaction. Values are bound as parameters;
// names reach SQL only through the identifier quoting of core/dialect.h.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/naming.h"
#include "core/common/options.h"
#include "core/common/plan.h"
#include "core/common/state_row.h"
#include "core/coord/guard.h"
#include "core/sink/announce_slot.h"
#include "core/sink/pg/carry.h"
#include "core/sink/pg/names.h"
#include "core/sink/sink.h"
#include "core/sink/staged_run.h"
#include "platform/cancel.h"
#include "platform/pool.h"

namespace quarry::sink {

// The schema and table of a name cut at its last ".".
struct PgParts {
    std::string schema;
    std::string table;

    // None when the name holds no "."; either part may be empty.
    [[nodiscard]] static std::optional<PgParts> split(std::string_view name);
    // The quoted schema and the quoted table joined by ".".
    [[nodiscard]] std::string qualified() const;
};

// How an append or merge writes the destination's columns, read from its
// definition: identity columns take the source's values, stored generated
// columns are left for the destination to compute.
struct PgWrittenColumns {
    std::vector<std::string> names;  // every column but the generated ones, in table order
    // GENERATED ALWAYS identities: the insert overrides them, no update may set them.
    std::vector<std::string> always_identity;
    bool identity = false;  // some column is an identity of either kind

    // " OVERRIDING SYSTEM VALUE" when some column is an identity, else "".
    [[nodiscard]] std::string_view overriding() const noexcept;
};

class PgSink final : public Sink {
public:
    // A pool of at most `max_connections` for the URL, connected once before
    // it returns. Throws Connect ("postgres destination: {}").
    [[nodiscard]] static platform::PgPool shared_pool(std::string_view url, uint32_t max_connections,
                                                      const platform::CancelToken& cancel);

    // The destination of `name` (as the caller wrote it) for run `run`. No
    // I/O. `spawned`: each lane's COPY runs in a task of its own, fed
    // through a channel, instead of in the lane's worker. Throws InvalidInput
    // for a table name the engine keeps for its own tables.
    [[nodiscard]] static std::unique_ptr<PgSink> bind(platform::PgPool pool, std::string_view name, bool spawned,
                                                      naming::RunId run);

    ~PgSink() override;

    // ---- Sink ----
    [[nodiscard]] std::vector<LaneDialect> accepts() const override;
    [[nodiscard]] DestState dest_state(std::string_view cursor, std::string_view source_id, TablePlan& plan, Mode mode,
                                       const platform::CancelToken& cancel) override;
    void prepare(const TablePlan& plan, const Lane& lane, Mode mode, bool durable,
                 const platform::CancelToken& cancel) override;
    void mark_not_null(TablePlan& plan) const override;
    [[nodiscard]] std::unique_ptr<Loader> loader(const platform::CancelToken& cancel) override;
    [[nodiscard]] std::optional<ConnRoom> connection_room(const platform::CancelToken& cancel) override;
    void finalize(uint64_t rows, Mode mode, const platform::CancelToken& cancel) override;
    void discard(const platform::CancelToken& cancel) override;
    void release_lock(const platform::CancelToken& cancel) override { release(cancel); }

    // ---- names ----
    // Refuses (InvalidInput) a schema or table name the database would cut
    // or cannot write (postgres::PgKeptName), then looks an unqualified
    // destination's schema up, once; later calls do nothing. A failure
    // leaves the record as it was.
    void resolve_schema(const platform::CancelToken& cancel);
    // The quoted `schema`, "." and the quoted `_quarry_state`.
    [[nodiscard]] std::string state_table() const;
    // Whether the final table exists. Throws Transfer "dest lookup: {}".
    [[nodiscard]] bool final_exists(const platform::CancelToken& cancel) const;

    // ---- rights ----
    // Refuses (InvalidInput) what the login lacks for `mode` (postgres::
    // refuse_lacking), once per run and before the run makes anything; a
    // change-capture call's first load was checked with its call.
    void refuse_lacking(Mode mode, const platform::CancelToken& cancel);

    // ---- state ----
    // Creates the state table when it is missing. Throws Transfer "state table: {}".
    void ensure_state_table(const platform::CancelToken& cancel) const;
    // The largest cursor value of `table` (a quoted path) as watermark text;
    // none without a statement when no cursor was recorded. Throws Transfer
    // "watermark: {}".
    [[nodiscard]] std::optional<std::string> table_watermark(std::string_view table,
                                                             const platform::CancelToken& cancel) const;
    // Upserts this destination's and source's state row on `conn`, inside the
    // caller's transaction; nothing when no cursor or source was recorded.
    // Throws Transfer "state write: {}".
    void write_state(platform::PgConn& conn, std::string_view watermark, Mode mode, int64_t rows,
                     const platform::CancelToken& cancel) const;

    // ---- finalization ----
    // Gives the run's announcement back if the sink still holds it. Never
    // fails: markers that stay are named on standard error.
    void release(const platform::CancelToken& cancel) noexcept { staged_.release(*this, cancel); }

    // ---- the record ----
    platform::PgPool pool;
    std::string target;   // the destination name as a quoted path
    std::string staging;  // the staging table as a quoted path
    std::string table;    // the bare table name
    std::string schema;   // the destination's schema, resolved once
    naming::RunId run;
    postgres::PgCarry carry;  // replace: what the new table keeps of the old one
    std::vector<std::string> not_null;  // the columns the loaded rows land in NOT NULL
    std::vector<std::string> merge_keys;
    std::optional<std::string> cursor_col;
    std::optional<std::string> source_id;
    std::optional<std::string> cursor_type;  // the source's type name of the cursor column
    std::string dest_key;                    // "{schema}.{table}", unquoted: the state row's key
    std::vector<std::string> columns;        // the plan's column names, in plan order
    PgWrittenColumns written;                // append and merge: what their insert writes
    std::string copy_sql;                    // every lane's COPY statement
    bool merge_bootstrap = false;            // a merge found no destination table: the source key is added
    bool qualified = false;                  // the name held a "."
    bool schema_resolved = false;
    bool spawned = false;

    // The columns an append or merge inserts: those dest_state read from the
    // destination's definition, else the plan's.
    [[nodiscard]] const std::vector<std::string>& written_names() const noexcept {
        return written.names.empty() ? columns : written.names;
    }
    // The staging table's bare name (head, run token, suffix).
    [[nodiscard]] const std::string& staging_name() const noexcept { return staging_name_; }
    // Whether the sink still holds the run's announcement.
    [[nodiscard]] bool holds_announcement() const { return staged_.holds_announcement(); }

private:
    friend class StagedRun;
    explicit PgSink(platform::PgPool pool) : pool(std::move(pool)) {}

    // ---- the staging sequence's steps (staged_run.h) ----
    static constexpr bool kStagingMarksRun = true;
    static constexpr bool kPublishesEmpty = true;
    [[nodiscard]] std::unique_ptr<guard::GuardStore> guard() const;
    [[nodiscard]] std::string_view guarded_table() const noexcept { return table; }
    [[nodiscard]] const naming::RunId& run_id() const noexcept { return run; }
    [[nodiscard]] std::string state_key() const { return dest_key; }
    // The mode's publication and state row, without giving the run marker back.
    void publish(uint64_t rows, Mode mode, const platform::CancelToken& cancel);
    void drop_unpublished(const platform::CancelToken& cancel);
    void drop_staging(const platform::CancelToken& cancel);

    // The names a replace's capture works with.
    [[nodiscard]] postgres::CarryNames carry_names() const;
    // This destination's and source's state row. Throws Transfer "state read: {}".
    [[nodiscard]] std::optional<naming::StateRow> read_state_row(const platform::CancelToken& cancel) const;
    void swap(std::optional<std::string> watermark, uint64_t rows, Mode mode, const platform::CancelToken& cancel);
    void append(std::optional<std::string> watermark, uint64_t rows, Mode mode, const platform::CancelToken& cancel);
    void merge(std::optional<std::string> watermark, uint64_t rows, Mode mode, const platform::CancelToken& cancel);
    // Refuses (InvalidInput) an append whose insert on `conn` met a row
    // already there under the unique key `key`, naming the key and the
    // remedy; rolls the insert's transaction back first.
    [[noreturn]] void refuse_key_met(platform::PgConn& conn, std::string_view key,
                                     const platform::CancelToken& cancel) const;

    // Names the staging table (and its COPY) under `limit` (naming::artifact_*).
    void name_staging(size_t limit);

    std::string staging_name_;
    std::string path_prefix_;  // a qualified name's text before its table, the "." included
    // The table's name as the database keeps it; set by resolve_schema.
    std::optional<postgres::PgKeptName> kept_;
    StagedRun staged_;
    bool lacking_checked_ = false;
};

namespace postgres {

// The schema and table of `name`: its parts when it holds a ".", else the
// schema the search path finds it in, else the current schema. Throws
// InvalidInput "no schema on search_path resolves {}" and Transfer
// "resolve schema: {}".
[[nodiscard]] std::pair<std::string, std::string> resolve_parts(const platform::PgPool& pool, std::string_view name,
                                                                const platform::CancelToken& cancel);

// A type text with its leading "schema." taken off; none when it names no
// schema ("numeric(12,2)", "double precision").
[[nodiscard]] std::optional<std::string_view> type_without_schema(std::string_view type);

// The staging definition's type text of each column that carries a native
// PostgreSQL type (none for the others): the source's text when this database
// knows it, else the text without its schema when the search path finds that.
// The source's texts go into the definition, so each must be exactly one type
// name here, or a source could add clauses or whole statements to it. Throws
// Transfer "create staging: the source's column type {} is no type name here"
// and "create staging: {}".
[[nodiscard]] std::vector<std::optional<std::string>> resolve_native_types(const platform::PgPool& pool,
                                                                           std::span<const ColumnPlan> columns,
                                                                           const platform::CancelToken& cancel);

// The PostgreSQL column type of a delivered type, for sources without a
// declared PostgreSQL type.
[[nodiscard]] std::string pg_type_of(const Delivered& d);

// The statement that reads the largest value of `column` (quoted) in `table`
// as watermark text, chosen by the cursor's source type name.
[[nodiscard]] std::string wm_expr(std::string_view type, std::string_view column, std::string_view table);

// Whether a CREATE … IF NOT EXISTS failed only because a concurrent session
// created the same table first: the loser can still fail on the relation, on
// the catalog's unique indexes or on the table's row type, and the table is
// there all the same.
[[nodiscard]] bool created_meanwhile(const platform::PgError& e);

}  // namespace postgres
}  // namespace quarry::sink
