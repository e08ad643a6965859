#pragma once
// The BigQuery store of a change-capture destination and its apply unit.
//
// A unit (`BqUnit`) sends nothing when it opens: it holds the run token, the
// lease keys of the tables it writes and the statements queued for its
// close, one group per target table. Writes to target tables never run
// directly: the close adds each member's state statement to that member's
// group and runs the groups in fenced scripts (scripts.h), so a table's data
// and its state row commit in one transaction that first proves the run
// still holds its claims. DDL that cannot wait for the close runs at once
// behind the guarded script.
//
// Loads into the run's staging tables, guarded DDL, the swap of a rebuilt
// table and the clustering of a replica run at once. A replica window is
// staged per member and merged at the close (apply.h).

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/logbased/change_store.h"
#include "core/logbased/table_facts.h"
#include "core/logbased/dest_bq/scripts.h"
#include "core/logbased/replay.h"
#include "core/logbased/dest_bq/staging.h"
#include "core/sink/bq/conn.h"
#include "core/sink/bq/sink.h"

namespace quarry::logbased::dest_bq {

inline constexpr std::string_view kPendingTable = "_quarry_cdc_pending";

class BqStore;

// The token-less working tables of `bare` that older runs left (staging and
// scratch), sorted, each once.
[[nodiscard]] std::vector<std::string> legacy_scratch(std::string_view bare);
// The script that, when `source` exists in the dataset, drops the target and
// renames the source to `target_bare`. Full names are backquoted paths.
[[nodiscard]] std::string swap_sql(std::string_view dataset_fq, std::string_view source, std::string_view source_fq,
                                   std::string_view target_fq, std::string_view target_bare);

// BigQuery clusters on at most this many columns.
inline constexpr size_t kClusterColumns = 4;
// Loads from this many rows up rebuild a replica clustered on its key.
inline constexpr uint64_t kClusterRows = 1000000;
// Whether a replica finish clusters its target: not when the setting is
// exactly "0", the load moved fewer than `kClusterRows` rows or there is no
// key.
[[nodiscard]] bool wants_cluster(const std::optional<std::string>& setting, uint64_t rows, size_t key_count) noexcept;

// Whether a state row's time text may be kept for later SQL, where it
// stands unescaped: digits, blanks and "+-.:" only.
[[nodiscard]] bool safe_state_time(std::string_view text) noexcept;

// The load of a unit's staging table: replaces its rows, makes it with
// `fields` where missing, and refuses any bad record.
[[nodiscard]] sink::bigquery::NdjsonLoad staging_load(std::string staging, sink::bigquery::Json fields,
                                                      std::string_view write = "WRITE_TRUNCATE");

// One apply unit: used by one thread at a time.
class BqUnit final : public ChangeUnit {
public:
    BqUnit(const BqStore& store, std::string token, std::vector<std::string> lease_keys);
    BqUnit(BqUnit&&) noexcept = default;

    // Queues `statements` for the close in the group of `dest_table`'s bare
    // name; an empty list changes nothing.
    void push(std::string_view dest_table, std::vector<std::string> statements);
    // Queues a window's per-member statements in member order; returns each
    // member's row count and watermark (staging.h, `into_groups`).
    [[nodiscard]] std::vector<std::pair<uint64_t, lease::Watermark>> take_results(std::span<const Member> members,
                                                                                  std::span<const uint64_t> positions,
                                                                                  std::vector<TableResult> results);
    // Runs one DDL statement at once, behind the guarded script (half the
    // lease time-to-live to spare). A lost claim is `lease::no_longer_holds`.
    void ddl(std::string_view statement, const platform::CancelToken& cancel) const;

    // Loads `body` (newline-delimited JSON) into the staging table of
    // `dest_table`, made with `fields` where missing; the rows there before
    // are replaced. Throws Transfer with the last attempt's failure.
    void load(std::string_view dest_table, const sink::bigquery::Json& fields, const std::string& body,
              const platform::CancelToken& cancel) const;
    // The same, the rows added to those of the earlier parts of the
    // transaction (`first`: none before, the rows there replaced).
    void load_part(std::string_view dest_table, const sink::bigquery::Json& fields, const std::string& body, bool first,
                   const platform::CancelToken& cancel) const;

    // A transaction that comes in parts: the parts of `dest_table`'s bare
    // name staged in this unit so far (0: none, it takes a window whole).
    [[nodiscard]] uint32_t parts(std::string_view dest_table) const;
    void set_parts(std::string_view dest_table, uint32_t parts);

    // Puts `source` (a table of the dataset) in the place of `target` (a bare
    // name) behind the guarded script: the target dropped, the source renamed
    // to it; nothing when the source does not exist.
    void swap(std::string_view source, std::string_view target, const platform::CancelToken& cancel) const;
    // Rebuilds the target `bare` clustered on `keys` (at most four, in key
    // order) through the run's scratch table and the swap, unless its table
    // resource already names exactly these clustering fields in this order.
    void cluster_target(std::string_view bare, std::span<const std::string> keys,
                        const platform::CancelToken& cancel) const;
    // Deletes the scratch tables that runs without tokens left for `bare`,
    // in `legacy_scratch` order; the first failure stops the walk.
    void drop_legacy_scratch(std::string_view bare, const platform::CancelToken& cancel) const;

    // "`project.dataset.{name}`" and the pending table's full name.
    [[nodiscard]] std::string fq(std::string_view name) const;
    [[nodiscard]] std::string pending_fq() const;
    // The run's working tables of `dest_table`'s bare name: its staging table
    // and its scratch table, unquoted, and the staging table's full name.
    [[nodiscard]] std::string staging(std::string_view dest_table) const;
    [[nodiscard]] std::string staging_fq(std::string_view dest_table) const;
    [[nodiscard]] std::string tmp(std::string_view dest_table) const;

    // A query's rows, and a table resource of the dataset (none when missing).
    [[nodiscard]] sink::bigquery::Rows query(std::string_view sql, const platform::CancelToken& cancel) const;
    [[nodiscard]] std::optional<sink::bigquery::Json> table_get(std::string_view table,
                                                                const platform::CancelToken& cancel) const;
    // The bound of a changelog read to the month before the member's last
    // state time (" AND _quarry_at >= …"); empty without a known time.
    [[nodiscard]] std::string prune(std::string_view bare, std::string_view source_id) const;

    [[nodiscard]] const BqStore& store() const noexcept { return *store_; }
    [[nodiscard]] const std::string& token() const noexcept { return token_; }
    [[nodiscard]] const std::vector<std::string>& lease_keys() const noexcept { return lease_keys_; }
    [[nodiscard]] const Groups& groups() const noexcept { return groups_; }

private:
    friend class BqStore;
    const BqStore* store_;
    std::string token_;
    std::vector<std::string> lease_keys_;
    Groups groups_;
    std::map<std::string, uint32_t, std::less<>> parts_;
};

// The BigQuery change-capture destination.
class BqStore final : public StoreOf<BqStore, BqUnit> {
public:
    // Parses the URL (project and dataset pass `bq_ident`) and reads the
    // credentials. `lease_ttl`: the call's lease time-to-live in seconds.
    [[nodiscard]] static std::shared_ptr<BqStore> connect(std::string_view url, uint64_t lease_ttl,
                                                          const platform::CancelToken& cancel);
    BqStore(sink::bigquery::BqConn conn, uint64_t lease_ttl) noexcept : conn_(std::move(conn)), lease_ttl_(lease_ttl) {}

    [[nodiscard]] const sink::bigquery::BqConn& conn() const noexcept { return conn_; }
    [[nodiscard]] uint64_t lease_ttl() const noexcept { return lease_ttl_; }

    // The dataset's table resource; none when the table is missing.
    [[nodiscard]] std::optional<sink::bigquery::Json> table_meta(std::string_view table,
                                                                 const platform::CancelToken& cancel) const;
    // The table resource that a window of the target `bare` under `layout`
    // is planned by: the one this call checked the source's definition
    // against (`columns_of`), else the one read now; found a target of the
    // window's kind (`precheck_meta`, `changelog`) and kept per layout. None
    // when the target is missing.
    [[nodiscard]] std::optional<sink::bigquery::Json> planned_meta(std::string_view bare,
                                                                   const std::shared_ptr<const Layout>& layout,
                                                                   bool changelog,
                                                                   const platform::CancelToken& cancel) const;
    // Reads the target `bare` again once a window's rows are staged, before
    // its unit commits, and fails (Transfer) when one of `columns` (every
    // column the window writes) is gone or not of its type in `planned` (the
    // resource the window was planned by, `changed_column`), or the target is
    // gone; a target of the other kind than the window's is refused as
    // `precheck_meta` refuses it. The kept resource is then forgotten.
    void prove_planned(std::string_view bare, const sink::bigquery::Json& planned,
                       std::span<const std::string> columns, bool changelog,
                       const platform::CancelToken& cancel) const;
    // Refuses (InvalidInput) an existing target of the other kind: a
    // changelog (it has `_quarry_op`) for a replica run, or a replica for a
    // changelog run. A missing target passes.
    void precheck_mode(std::string_view table, bool changelog, const platform::CancelToken& cancel) const;
    // The same for a table resource already read.
    static void precheck_meta(std::string_view bare, const sink::bigquery::Json& meta, bool changelog);
    // Whether `_quarry_cdc_pending` exists; once found, asked no more.
    [[nodiscard]] bool pending_exists(const platform::CancelToken& cancel) const;
    // The synced_at text of the member's state row as the last state read
    // found it ("YYYY-MM-DD HH:MM:SS.ffffff+00"), by bare name and source.
    [[nodiscard]] std::optional<std::string> state_time(std::string_view bare, std::string_view source_id) const;
    // The first caller gets false, every later one true.
    [[nodiscard]] bool take_compaction() const noexcept { return compaction_.exchange(true); }
    // Finds or creates `_quarry_cdc_pending` (once per store).
    void ensure_pending_table(const platform::CancelToken& cancel) const;
    // Deletes week-old superseded pending rows once per store, when the
    // table holds more than `kPendingCompactAbove` rows; a failure is a note.
    void compact_pending_if_bloated(const platform::CancelToken& cancel) const noexcept;

    [[nodiscard]] replay::Memo& memo() noexcept { return memo_; }

    // ---- the interface ----
    void reach(const platform::CancelToken& cancel) override;
    // The staging table's reserved names (apply.h, `check_reserved_columns`).
    void check_source_columns(std::span<const std::string> columns) const override;
    void resolve_names(std::span<const std::string> /*tables*/, const platform::CancelToken& /*cancel*/) override {}
    [[nodiscard]] std::optional<naming::StateRow> read_state(std::string_view table, std::string_view source_id,
                                                             const platform::CancelToken& cancel) override;
    // The dataset's identity row (identity_read_sql); none without the state
    // table.
    [[nodiscard]] std::optional<std::string> kept_identity(std::string_view table,
                                                           const platform::CancelToken& cancel) override;
    [[nodiscard]] std::vector<DestColumn> columns_of(std::string_view table,
                                                     const platform::CancelToken& cancel) override;
    // How a PostgreSQL source column's type is checked against the table's
    // (the kind's record answers with it).
    [[nodiscard]] static const PgTypeFit* type_fit() noexcept;
    void bootstrap_finish(ChangeUnit& unit, std::string_view table, std::span<const std::string> key_columns,
                          const platform::CancelToken& cancel) override;
    // Drops older runs' scratch tables and, from `kClusterRows` loaded rows
    // up (unless QUARRY_BQ_CLUSTER is "0"), clusters the target on its key.
    void bootstrap_finish_loaded(ChangeUnit& unit, std::string_view table, std::span<const std::string> key_columns,
                                 uint64_t rows, const platform::CancelToken& cancel) override;
    // Refuses clauses that do not fit an existing target (the reserved
    // columns counted in); a missing target takes any.
    void validate_changelog_ddl(std::string_view table, const ChangelogDdl& clauses,
                                const platform::CancelToken& cancel) override;
    // Rebuilds the loaded target into the changelog layout (or heals it)
    // and clears the member's pending rows at the unit's close.
    void changelog_finish(ChangeUnit& unit, std::string_view table, std::string_view source_id,
                          std::span<const std::string> key_columns, uint64_t position, const ChangelogDdl& clauses,
                          const platform::CancelToken& cancel) override;
    // Records a committed member's plan in the memo; forgets the member
    // after a failed unit, so its next window probes again.
    void settle(std::string_view dest_table, std::string_view source_id, bool committed) noexcept override;
    // The group apply of the one member, in one lane.
    [[nodiscard]] Applied apply(ChangeUnit& unit, std::string_view dest_table, std::string_view source_table,
                                std::string_view source_id, const DrainOutcome& window,
                                const platform::CancelToken& cancel) override;
    // A change-log window appends every member's changes (changelog.h).
    // Stages every member's part of a replica window (at most `lanes` at a
    // time; the first failure ends the others and queues nothing), then
    // queues their statements in the unit in member order. Every member's
    // watermark is the window's end.
    [[nodiscard]] std::vector<Applied> apply_group(ChangeUnit& unit, std::span<const Member> members,
                                                   const DrainOutcome& window, size_t lanes,
                                                   const platform::CancelToken& cancel) override;

    // Opening sends nothing.
    [[nodiscard]] BqUnit open_tx(std::span<const std::string> keys, std::string_view token,
                                 const platform::CancelToken& cancel);
    // The marks' state statements joined to their tables' groups, packed
    // into whole-group scripts and run fenced, one after another.
    void close_tx(BqUnit unit, std::span<const lease::Watermark> marks, std::string_view token,
                  const platform::CancelToken& cancel);
    [[nodiscard]] lease::TableGuard guard(std::string_view table) override;

    // "{dataset}.{bare name}".
    [[nodiscard]] std::string lease_key(std::string_view table) const override;
    void lease_open(std::span<const std::string> keys, std::string_view token,
                    const platform::CancelToken& cancel) override;
    [[nodiscard]] uint64_t lease_renew(std::span<const std::string> keys, std::string_view token,
                                       const platform::CancelToken& cancel) override;
    [[nodiscard]] std::vector<std::string> lease_unclaimed(std::string_view token,
                                                           const platform::CancelToken& cancel) override;
    void close_run(std::string_view token, const platform::CancelToken& cancel) override;

    // The (bare name, statement) pairs of the marks' state rows; makes sure
    // of `_quarry_state` once per store for the setting forms.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> state_pairs(std::span<const lease::Watermark> marks,
                                                                               const platform::CancelToken& cancel);

private:
    // The creation time of `_quarry_state` as its table resource gives it
    // (none without the table), which tells the table's own identity row.
    [[nodiscard]] std::optional<std::string> state_made(const platform::CancelToken& cancel) const;

    sink::bigquery::BqConn conn_;
    uint64_t lease_ttl_;
    std::optional<std::string> cluster_setting_;  // QUARRY_BQ_CLUSTER as the connecting call saw it
    mutable std::mutex times_mu_;
    std::map<std::pair<std::string, std::string>, std::string> state_times_;
    // Each only goes from false to true; a stale false repeats a lookup.
    std::atomic<bool> state_table_ready_{false};
    mutable std::atomic<bool> pending_seen_{false};
    mutable std::atomic<bool> compaction_{false};
    replay::Memo memo_;
    // Of each member table: its table resource as this call's `columns_of`
    // read it, the one the source's definition was checked against.
    mutable std::mutex checked_mu_;
    std::map<std::string, sink::bigquery::Json, std::less<>> checked_;
    // Of each target: the resource its windows are planned by
    // (`planned_meta`), per layout of its source table.
    mutable TableFacts<sink::bigquery::Json> metas_;
};

}  // namespace quarry::logbased::dest_bq
