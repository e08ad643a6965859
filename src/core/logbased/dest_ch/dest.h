#pragma once
// The texts and small rules that shape the ClickHouse tables of change
// capture beside the plain replica: the insert-only replica (a
// ReplacingMergeTree whose rows carry a version and a tombstone flag) and
// the change log with its current-state view.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/logbased/change_store.h"
#include "core/logbased/dest_ch/store.h"
#include "core/logbased/replay.h"

namespace quarry::logbased::dest_ch {

// Adds _quarry_ver and _quarry_deleted to `table` where missing.
[[nodiscard]] std::string insert_only_columns_ddl(std::string_view table);
// The columns followed by _quarry_ver and _quarry_deleted.
[[nodiscard]] std::vector<std::string> insert_only_cols(std::span<const std::string> columns);
// Ends the TabSeparated line in `line` with the version and the tombstone flag.
void insert_only_suffix(std::string& line, uint64_t version, uint8_t deleted);
// The "{table}__current" view of a change log: after the newest truncate
// marker, each key's latest row (a base row losing a tie), deletes left out.
[[nodiscard]] std::string current_view_sql(std::string_view table, std::span<const std::string> key_columns);
// The change-log rows written before (lsn, seq), with the base rows at lsn.
[[nodiscard]] std::string before_window(uint64_t lsn, uint32_t seq);
// The change log's partition expression: toYYYYMM(_quarry_at) without one,
// toYYYYMM of the column for a bare (or backquoted) name, any other
// expression as given once check_changelog_clause passed it.
[[nodiscard]] std::string ch_partition_expr(std::optional<std::string_view> expr);
// Refuses (InvalidInput) a changelog clause of option `option` (partition_by,
// order_by) that would not stay one clause in the DDL it is pasted into: a
// ";", a comment opener, an unterminated quoted text or unbalanced
// parentheses, read as ClickHouse reads them.
void check_changelog_clause(std::string_view option, std::string_view clause);
// The type of a change-log column that can hold NULL; none where the
// column keeps its own type (already Nullable, or a composite type).
[[nodiscard]] std::optional<std::string> cl_nullable(std::string_view type);
// Whether `engine` may take change apply on `table`: a replicated engine only
// with QUARRY_CH_CDC_ALLOW_REPLICATED=1 exactly (then with a note);
// InvalidInput otherwise.
void ch_engine_ok(std::string_view table, std::string_view engine);

// The state rows a unit's close writes: each member's current position, with
// the fence, in one statement per mark.
[[nodiscard]] std::string state_set_sql(std::string_view table, std::string_view source_id, std::string_view watermark,
                                        uint64_t rows, std::string_view predicate);
[[nodiscard]] inline std::string state_set_sql(std::string_view table, std::string_view source_id, uint64_t position,
                                               uint64_t rows, std::string_view predicate) {
    return state_set_sql(table, source_id, std::to_string(position), rows, predicate);
}

// What the database keeps to be known by (ChangeStore::kept_identity): the
// row of `_quarry_state` under no table's name whose source is
// "quarry-destination", holding the address of the call that first kept
// change-capture state there. Its cursor_col records the uuid of the state
// table that holds it: a copy of that table (into another database, or a
// backup restored on another server) holds a row that is not its own, which
// is read as none and replaced. The read answers the count of the table's
// own rows and the newest one's value, in TabSeparated.
[[nodiscard]] std::string identity_read_sql();
// The value of an identity_read_sql answer; none without an own row.
// Throws Transfer for an answer of another shape.
[[nodiscard]] std::optional<std::string> identity_of_answer(std::string_view answer);
// Writes `value` as that row where the table has no own row yet, and only
// where `predicate` (the unit's fence) holds when the server runs it.
[[nodiscard]] std::string identity_keep_sql(std::string_view value, std::string_view predicate);

// The state rows of several members in one fenced insert: each row of the
// body (render_state_batch_row) is written only while its own lease key is
// held by `token` for more than `spare_secs`, and only while the server's
// time plus `spare_us` lies before the unit's pin expiry.
[[nodiscard]] std::string state_batch_sql(std::string_view token, uint64_t spare_secs, uint64_t pin_expires_us,
                                          uint64_t spare_us);
// One body line of state_batch_sql: key, table and source escaped, then the
// position and the row count. A row that holds a text (lease::Watermark::text)
// is written alone, by state_set_sql.
void render_state_batch_row(std::string_view dest_key, std::string_view dest_table, std::string_view source_id,
                            uint64_t lsn, uint64_t rows, std::string& out);

// The ClickHouse change-capture destination: the store every apply unit of
// the call shares, with the replay bookkeeping of the change-log apply
// beside it. Connecting sends nothing; the first operation makes the first
// request.
//
// A member is a replica (apply.h) or, in a changelog=True call, a change
// log (changelog.h).
class ChDest final : public StoreOf<ChDest, ChUnit> {
public:
    // Throws the URL refusals of the connection (InvalidInput) unchanged.
    // `lease_ttl`: the call's lease time-to-live in seconds (the expiry of a
    // collecting row the peer guard writes); 0 reads QUARRY_LEASE_TTL_SECS.
    [[nodiscard]] static std::shared_ptr<ChDest> connect(std::string_view url, uint64_t lease_ttl = 0,
                                                         Clock clock = {});
    ChDest(clickhouse::ChConn conn, uint64_t lease_ttl, Clock clock);

    [[nodiscard]] ChStore& store() noexcept { return store_; }
    [[nodiscard]] const clickhouse::ChConn& conn() const noexcept { return store_.conn(); }
    [[nodiscard]] replay::Memo& memo() noexcept { return memo_; }

    // ---- claims ----
    // "{database}.{table}".
    [[nodiscard]] std::string lease_key(std::string_view table) const override;
    void lease_open(std::span<const std::string> keys, std::string_view token,
                    const platform::CancelToken& cancel) override;
    [[nodiscard]] uint64_t lease_renew(std::span<const std::string> keys, std::string_view token,
                                       const platform::CancelToken& cancel) override;
    // The keys whose latest row of `token` is not collected; none without the
    // lease table.
    [[nodiscard]] std::vector<std::string> lease_unclaimed(std::string_view token,
                                                           const platform::CancelToken& cancel) override;
    [[nodiscard]] lease::TableGuard guard(std::string_view table) override;
    // Nothing belongs to a ClickHouse run as a whole; the guard sweeps its
    // working tables table by table.
    void close_run(std::string_view /*token*/, const platform::CancelToken& /*cancel*/) override {}

    // ---- units ----
    // A unit over `keys`, from the store's fresh pin or a new one; with
    // `bound`, a new pin within it (ChStore::open_unit_at).
    [[nodiscard]] ChUnit open_tx(std::span<const std::string> keys, std::string_view token,
                                 const platform::CancelToken& cancel, std::optional<uint64_t> bound = std::nullopt);
    // Writes the marks' state rows under the fence and proves each was
    // written; without rows to write, pins again to prove the claims still
    // hold. A shortfall is the lost-claim error.
    void close_tx(ChUnit unit, std::span<const lease::Watermark> marks, std::string_view token,
                  const platform::CancelToken& cancel);
    // A new pin of `keys`, accepted only within `pin` (ChStore::pin).
    [[nodiscard]] uint64_t hold_pin(std::span<const std::string> keys, std::string_view token, uint64_t pin,
                                    const platform::CancelToken& cancel) override {
        return store_.pin(pin, keys, token, cancel).expires_us;
    }

    // ---- before the lease ----
    void reach(const platform::CancelToken& cancel) override;
    // Member names are bare tables of the URL's database. Refuses a
    // replicated member table (ch_engine_ok) and, in a replica run, a change
    // log (precheck_mode). A change-log run checks a member's kind when it
    // reads the member's state (read_state).
    void resolve_names(std::span<const std::string> tables, const platform::CancelToken& cancel) override;
    // Refuses (InvalidInput) a target whose kind differs from the run's: a
    // change log (it has _quarry_op) for a replica run, a replica for a
    // change-log run. A missing table counts as a replica.
    void precheck_mode(std::string_view table, bool changelog, const platform::CancelToken& cancel);
    [[nodiscard]] std::optional<naming::StateRow> read_state(std::string_view table, std::string_view source_id,
                                                             const platform::CancelToken& cancel) override;
    // The database's identity row (identity_read_sql); none without the
    // state table.
    [[nodiscard]] std::optional<std::string> kept_identity(std::string_view table,
                                                           const platform::CancelToken& cancel) override;
    // How a PostgreSQL source column's type is judged against the table's
    // (the kind's record answers with it).
    [[nodiscard]] static const PgTypeFit* type_fit() noexcept;
    [[nodiscard]] std::vector<DestColumn> columns_of(std::string_view table,
                                                     const platform::CancelToken& cancel) override;
    // Refuses the change-log clauses that would not stay one clause in the
    // table's DDL (check_changelog_clause); a bare column name for
    // `partition_by` passes as it is.
    static void validate_changelog_ddl(std::optional<std::string_view> partition_by,
                                       std::optional<std::string_view> order_by);
    // The same, then each given clause probed against the loaded table.
    void validate_changelog_ddl(std::string_view table, const ChangelogDdl& ddl,
                                const platform::CancelToken& cancel) override;

    // ---- inside a unit ----
    // Drops older runs' working tables; a ReplacingMergeTree replica gains
    // its version and tombstone columns (an insert-only replica from now on).
    void bootstrap_finish(ChangeUnit& unit, std::string_view table, std::span<const std::string> key_columns,
                          const platform::CancelToken& cancel) override;
    // Rebuilds the loaded copy as the member's change log (changelog.h).
    void changelog_finish(ChangeUnit& unit, std::string_view table, std::string_view source_id,
                          std::span<const std::string> key_columns, uint64_t position, const ChangelogDdl& ddl,
                          const platform::CancelToken& cancel) override;
    [[nodiscard]] Applied apply(ChangeUnit& unit, std::string_view dest_table, std::string_view source_table,
                                std::string_view source_id, const DrainOutcome& window,
                                const platform::CancelToken& cancel) override;
    // A change-log member's plan of its last window goes into the replay
    // memo when its unit closed, and the memo forgets the member when it
    // failed (its next window probes the table again).
    void settle(std::string_view table, std::string_view source_id, bool ok) override;

private:
    void ensure_state_table(const platform::CancelToken& cancel);
    void write_marks(ChUnit& unit, std::span<const lease::Watermark> marks, std::string_view token,
                     const platform::CancelToken& cancel);

    ChStore store_;
    uint64_t lease_ttl_;
    replay::Memo memo_;
};

}  // namespace quarry::logbased::dest_ch
