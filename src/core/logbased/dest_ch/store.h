#pragma once
// The ClickHouse store of a change-capture destination: the connection, the
// caches every apply unit of a call shares, and the fenced writes.
//
// ClickHouse has no transactions to hold a claim with, so every write a unit
// makes carries a fence: a condition that reads the run's lease rows in
// `_quarry_lease` when the server executes the statement. A run whose claim
// another run collected writes nothing; the statement still succeeds, and
// the caller learns of it from the counts or a read-back, and from the next
// pin, which fails with the lost-claim error.
//
// A pin is a reading of a unit's lease rows, by the server's clock: the
// earliest expiry over its keys. Within an eighth of the time it may be
// relied on (the expiry less half the lease time-to-live, measured on the
// local monotonic clock from when it was taken) a unit writes without
// reading the lease table again; the fence's own pin condition keeps every
// write inside the pinned expiry less half the time-to-live.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/logbased/change_store.h"
#include "core/logbased/layout.h"
#include "core/net/clickhouse.h"
#include "core/sink/ch/dates.h"
#include "platform/cancel.h"

namespace quarry::logbased::dest_ch {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// A pin of one key set.
struct CachedPin {
    uint64_t expires_us = 0;  // the earliest latest expiry over the keys, server clock, µs since the epoch
    std::chrono::steady_clock::time_point taken_at{};
    std::chrono::microseconds valid_for{0};  // expires_us − the server's time of the reading − TTL/2
};

// Half the lease time-to-live (QUARRY_LEASE_TTL_SECS, read now), in whole seconds.
[[nodiscard]] uint64_t half_ttl_secs();

// The settings every owned statement is sent with: the server's execution
// and its wait for request data bounded by half the lease time-to-live, and
// no insert deduplication.
[[nodiscard]] clickhouse::Settings owned_settings();

// The fence of `keys` held by `token` under a pin expiring at `expires_us`,
// with half the time-to-live `half_ttl` seconds.
[[nodiscard]] std::string fence_predicate(std::span<const std::string> keys, std::string_view token,
                                          uint64_t expires_us, uint64_t half_ttl);

// The query that reads a pin of `keys` held by `token`.
[[nodiscard]] std::string pin_sql(std::span<const std::string> keys, std::string_view token);
// The same reading as one field of another query: a scalar subquery whose
// text is the three fields of pin_sql's answer, tab-separated.
[[nodiscard]] std::string pin_field_sql(std::span<const std::string> keys, std::string_view token);
// What a pin query's answer allows: the accepted pin's (expires_us,
// valid_for) when every distinct key is held, and the server's time plus
// `half_ttl_us` lies below the earliest expiry and below `bound` when given;
// none otherwise. Fields that do not read count as 0.
[[nodiscard]] std::optional<std::pair<uint64_t, std::chrono::microseconds>> pin_of_answer(
    std::string_view answer, std::span<const std::string> keys, std::optional<uint64_t> bound, uint64_t half_ttl_us);
// Whether a pin taken `elapsed` ago may still be relied on: less than an
// eighth of its valid_for has passed.
[[nodiscard]] bool pin_fresh(const CachedPin& pin, std::chrono::steady_clock::time_point now) noexcept;

// The structure text of the columns `columns` of a table of `shape` for the
// input() table function: "`name` Type" joined by ", ". Transfer "log_based:
// column {} is not in the destination table" for the first missing column.
[[nodiscard]] std::string structure(std::span<const std::string> columns,
                                    const std::map<std::string, std::string>& shape);
// The columns (name, type) of a system.columns answer in TabSeparatedRaw:
// the type is the whole rest of a line after its first tab; lines without a
// tab are skipped.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> columns_of_answer(std::string_view answer);

// The owned inserts: every row of the body read through input(), filtered by
// the fence, in TabSeparated or RowBinary.
[[nodiscard]] std::string insert_owned_sql(std::string_view table, std::span<const std::string> columns,
                                           std::string_view structure, std::string_view predicate);
[[nodiscard]] std::string insert_owned_rb_sql(std::string_view table, std::span<const std::string> columns,
                                              std::string_view structure, std::string_view predicate);

// Whether a detection answer (engine, count of _quarry_ver, count of
// _quarry_deleted) is an insert-only replica.
[[nodiscard]] bool insert_only_of_answer(std::string_view answer);

// The marker of a kind, with a name for the per-table kinds.
[[nodiscard]] std::string marker(std::string_view kind, std::optional<std::string_view> name = std::nullopt);

class ChStore;

// Member tables and the column types (name, type) kept of each.
using KeptShapes = std::map<std::string, std::map<std::string, std::string>, std::less<>>;

// The run's key table of a member table, where the keys a window deletes go
// under a tag of their own: one table serves all the run's windows without
// being emptied between them.
struct KeyTable {
    std::string name;
    std::string tag_column;  // a name none of the key columns has
    uint64_t tag = 0;
    // "SELECT {keys} FROM {name} WHERE {tag_column} = {tag}".
    [[nodiscard]] std::string select(std::span<const std::string> key_columns) const;
};

// Whether a key table that took `rows` keys over `windows` windows since it
// was last emptied is emptied before it takes more: past 4,000,000 keys or
// 1,000 windows.
[[nodiscard]] bool key_table_due(uint64_t rows, uint64_t windows) noexcept;

// A transaction that reaches the unit in parts: every part goes into the
// run's working table of the member (its changes numbered in order) and
// only the window of its commit applies what that table holds to the member
// table, so the member table shows nothing of the transaction before then.
struct ChStaging {
    std::string dest_table;  // the member table
    std::string table;       // the working table
    std::shared_ptr<const Layout> layout;
    uint64_t next = 1;       // the number of the next staged change
    uint64_t truncated = 0;  // the number of the last staged truncate; 0: none
    uint64_t from = 0;       // the start of the window of its first part
    // The working tables of other runs whose kept rows its reads may take
    // (their covered positions reach past `from`).
    std::vector<std::string> sources;
    // One of them cleared the member table for a truncate later than
    // `from`: the member table holds no row as the transaction found it.
    bool cleared_later = false;
};

// A working table of a member table: its name, and where the positions it
// covers end (none: its run changed nothing of the member table while it
// kept rows), so that it goes once a position that far is durable; and
// where the truncate commits for which its run cleared the member table,
// if it did.
struct WorkTable {
    std::string name;
    std::optional<uint64_t> to;
    std::optional<uint64_t> cleared;
};

// One open apply unit: the lease keys of the tables it writes, the run token
// and its pin. Used by one task at a time; the store outlives it.
class ChUnit final : public ChangeUnit {
public:
    ChUnit(ChStore& store, std::vector<std::string> keys, std::string token, CachedPin pin)
        : store_(&store), keys_(std::move(keys)), token_(std::move(token)), pin_(pin) {}
    ChUnit(ChUnit&&) noexcept = default;
    ChUnit& operator=(ChUnit&&) noexcept = default;
    ~ChUnit() override = default;

    // Takes a fresh pin unless the current one is fresh (or with `force`);
    // after a write under the current pin, only within its expiry less
    // TTL/2. The lost-claim error (Locked) leaves the unit unchanged.
    void keep(bool force, const platform::CancelToken& cancel);
    // Whether the unit holds a pin: one opened without (ChStore::open_unit_at
    // with `defer`) takes its first from keep or from pin_from.
    [[nodiscard]] bool pinned() const noexcept { return pin_.expires_us != 0; }
    // The subquery that reads this unit's pin (pin_field_sql).
    [[nodiscard]] std::string pin_field() const { return pin_field_sql(keys_, token_); }
    // Takes the pin a pin_field read answered (its three fields); the
    // lost-claim error (Locked) when the claim does not allow one.
    void pin_from(std::string_view answer);
    [[nodiscard]] std::string pred() const;
    // The statement as it stands (the caller embeds pred()), with the owned settings.
    [[nodiscard]] std::string exec_owned(std::string_view sql, const platform::CancelToken& cancel);
    [[nodiscard]] std::optional<uint64_t> written_owned(std::string_view sql, const platform::CancelToken& cancel);
    // DELETE FROM table WHERE (condition) AND the fence.
    void delete_where(std::string_view table, std::string_view condition, const platform::CancelToken& cancel);
    void delete_owned(std::string_view table, std::string_view condition, const platform::CancelToken& cancel) {
        delete_where(table, condition, cancel);
    }
    // The settings of every delete of `table`: patch deletes when patch_ok
    // (the table's settings made ready the first time), else none.
    [[nodiscard]] std::string_view delete_mode(std::string_view table, const platform::CancelToken& cancel);
    // How an owned insert reads its body beyond the table's own shape.
    struct ReadAs {
        // Columns read as these types rather than the table's (converted on
        // the way in).
        std::map<std::string, std::string> types;
        // The insert runs under this id (to end it by, should its body be
        // broken off); none when empty.
        std::string query_id;
    };
    // The body's rows (TabSeparated, or RowBinary, whole or in pieces) into
    // `columns` of `table`, fenced.
    void insert_owned(std::string_view table, std::span<const std::string> columns, std::string body,
                      const platform::CancelToken& cancel, const ReadAs& as = {});
    void insert_owned_rb(std::string_view table, std::span<const std::string> columns, clickhouse::InsertBody body,
                         const platform::CancelToken& cancel, const ReadAs& as = {});
    // An INSERT of `body`'s rows with the owned settings (the caller embeds
    // pred()); the written_rows the server reports, or none.
    [[nodiscard]] std::optional<uint64_t> insert_summary_owned(std::string_view sql, std::string body,
                                                               const platform::CancelToken& cancel);
    [[nodiscard]] std::string read(std::string_view sql, const platform::CancelToken& cancel) const;
    // The kept types of member table `table`, which the window's writes are
    // shaped by: the unit's close reads them again (ChStore::changed_since).
    [[nodiscard]] std::map<std::string, std::string> column_types(std::string_view table,
                                                                  const platform::CancelToken& cancel);
    // Removes every row of `table` under the fence (a window's truncate; the
    // table itself is never truncated).
    void clear_owned(std::string_view table, const platform::CancelToken& cancel);
    // The `rows` keys of `body` (RowBinary, or TabSeparated) into the run's
    // key table of `table` under a new tag, fenced. The key table is made the
    // first time this store asks and emptied only once it is due
    // (key_table_due); one found missing is made again while the claim holds.
    [[nodiscard]] KeyTable insert_keys(std::string_view table, std::span<const std::string> key_columns,
                                       std::string body, bool rowbinary, uint64_t rows,
                                       const platform::CancelToken& cancel);
    // The same, the keys read by the server: "SELECT {keys} FROM {from_where}
    // AND {fence}"; `rows` bounds how many there are.
    [[nodiscard]] KeyTable insert_keys_from(std::string_view table, std::span<const std::string> key_columns,
                                            std::string_view from_where, uint64_t rows,
                                            const platform::CancelToken& cancel);
    // Refuses, naming table and column, a Date32 or DateTime64 value of
    // `rows` (whole rows of `columns` in RowBinary, or TabSeparated) that the
    // server holds no value for: a server whose range is narrower than the
    // encoders' (the inserts check their bodies so too).
    void check_dates(std::string_view table, std::span<const std::string> columns, std::string_view rows,
                     bool rowbinary, const platform::CancelToken& cancel) const;
    // Drops the token-less working tables older runs left for `table`.
    void drop_legacy_scratch(std::string_view table, const platform::CancelToken& cancel) const;

    [[nodiscard]] const std::vector<std::string>& keys() const noexcept { return keys_; }
    [[nodiscard]] const CachedPin& pin() const noexcept { return pin_; }
    [[nodiscard]] uint64_t unit_pin() const noexcept override { return pin_.expires_us; }
    [[nodiscard]] bool wrote() const noexcept { return wrote_; }
    [[nodiscard]] const std::string& token() const noexcept { return token_; }
    [[nodiscard]] ChStore& store() const noexcept { return *store_; }
    // The transaction staged in parts, once its first part went in.
    [[nodiscard]] std::optional<ChStaging>& staging() noexcept { return staging_; }
    // The member tables whose kept types shaped this unit's writes, each with
    // the types as first taken.
    [[nodiscard]] const KeptShapes& relied() const noexcept { return relied_; }
    // `table` was altered or made anew by this unit itself: what the store
    // and the unit learned of it goes (ChStore::forget_shape).
    void remade(std::string_view table);
    // The rows of `table` this unit appended that no later attempt at the
    // window writes again (a change log's: a replay appends only the rows
    // missing), as a condition a DELETE takes; set after they went in.
    void appended(std::string_view table, std::string condition) {
        appended_.insert_or_assign(std::string(table), std::move(condition));
    }
    [[nodiscard]] const std::map<std::string, std::string, std::less<>>& appended() const noexcept {
        return appended_;
    }

private:
    void insert(std::string_view table, std::span<const std::string> columns, clickhouse::InsertBody body,
                bool rowbinary, const platform::CancelToken& cancel, const ReadAs& as);
    // The check of check_dates over `table` of `shape`; none where it would
    // find nothing.
    [[nodiscard]] std::optional<sink::ChDateGuard> date_guard(std::string_view table,
                                                              std::span<const std::string> columns,
                                                              const std::map<std::string, std::string>& shape,
                                                              bool rowbinary,
                                                              const platform::CancelToken& cancel) const;
    // check_dates of an insert's body into `table` of `shape`; a body of
    // pieces is checked piece by piece as it goes.
    void check_body_dates(std::string_view table, std::span<const std::string> columns,
                          const std::map<std::string, std::string>& shape, clickhouse::InsertBody& body,
                          bool rowbinary, const platform::CancelToken& cancel) const;
    // Takes the next tag of the run's key table of `table` (made, or emptied
    // once due) and sends the keys through `send`, once more into a table
    // made again when the first try finds it missing.
    [[nodiscard]] KeyTable fill_key_table(std::string_view table, std::span<const std::string> key_columns,
                                          uint64_t rows, const platform::CancelToken& cancel,
                                          const std::function<void(const KeyTable&, bool last_try)>& send);
    // Makes the run's key table `kt` of `table` (again).
    void make_key_table(const KeyTable& kt, std::string_view table, std::span<const std::string> key_columns,
                        const platform::CancelToken& cancel);

    ChStore* store_;
    std::vector<std::string> keys_;
    std::string token_;
    CachedPin pin_;
    bool wrote_ = false;
    std::optional<ChStaging> staging_;
    KeptShapes relied_;
    std::map<std::string, std::string, std::less<>> appended_;
};

class ChStore {
public:
    // `clock` is the monotonic clock of the pins (steady_clock when empty).
    explicit ChStore(clickhouse::ChConn conn, Clock clock = {});

    [[nodiscard]] const clickhouse::ChConn& conn() const noexcept { return conn_; }

    // Reads a pin of `keys` held by `token` and caches it; the lost-claim
    // error (Locked) when the claim does not allow one.
    [[nodiscard]] CachedPin pin(std::optional<uint64_t> bound, std::span<const std::string> keys,
                                std::string_view token, const platform::CancelToken& cancel);
    // The pin of a pin query's answer, cached; Locked when it allows none.
    [[nodiscard]] CachedPin pin_of(std::string_view answer, std::optional<uint64_t> bound,
                                   std::span<const std::string> keys);
    // The cached pin of `keys`, re-dated to now, while it is fresh.
    [[nodiscard]] std::optional<CachedPin> cached_pin(std::span<const std::string> keys) const;
    // Whether `marker` is new; it is remembered either way.
    [[nodiscard]] bool first_time(const std::string& marker);
    [[nodiscard]] bool seen(const std::string& marker) const;
    // Forgets what was learned of `table`'s columns and engine (its types,
    // whether it is an insert-only replica): the next use reads them anew.
    void forget_shape(std::string_view table);
    // Caches `shape` as the types of `table` (a table this run made).
    void remember_shape(std::string_view table, std::map<std::string, std::string> shape);
    // A unit of `keys` for `token`: pinned within `bound` when given (a new
    // pin, accepted only while the server's time plus TTL/2 lies below
    // `bound`, and whose expiry is taken as at most `bound`, so the unit's
    // writes also stay within it), else from the cached pin while it is
    // fresh. With `defer` and no bound, a unit without a fresh cached pin
    // is opened without one: its first read may carry the pin's reading
    // (pin_from), and its first write takes one (keep) otherwise.
    [[nodiscard]] ChUnit open_unit_at(std::span<const std::string> keys, std::string_view token,
                                      std::optional<uint64_t> bound, const platform::CancelToken& cancel,
                                      bool defer = false);

    // The columns of `table` (name, type) in position order; none for a missing table.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> columns(std::string_view table,
                                                                           const platform::CancelToken& cancel) const;
    // The same as a map, cached until forget_shape.
    [[nodiscard]] std::map<std::string, std::string> types(std::string_view table, const platform::CancelToken& cancel);
    // Refuses a replicated table (ch_engine_ok); an existing table that passed is not asked again.
    void refuse_clustered(std::string_view table, const platform::CancelToken& cancel);
    // A table of `relied` that changed since the follow learned it, and how.
    struct KeptChange {
        std::string table;
        std::string what;  // "column 'v' is now Int32, was Int64", …
    };
    // Reads the tables of `relied` again, in one query: those that changed
    // since the follow learned them, by a column whose type is not the one
    // taken (or that is gone), or an engine other than the one
    // detect_insert_only read. What was learned of each is forgotten.
    // Columns added since are no change: no write names them.
    [[nodiscard]] std::vector<KeptChange> changed_since(const KeptShapes& relied, const platform::CancelToken& cancel);
    // Whether `table` is a ReplacingMergeTree with _quarry_ver and
    // _quarry_deleted; a failed query answers no. Asked once per table (until
    // forget_shape); the answer also carries the server's version and
    // whether the table's patch-delete columns are set, so neither is asked
    // again.
    [[nodiscard]] bool detect_insert_only(std::string_view table, const platform::CancelToken& cancel);

    // Whether lightweight deletes may run as patch deletes: off with
    // QUARRY_PATCH_DELETE=0, else from server 25.7 on (asked once per store;
    // a failed question answers no).
    [[nodiscard]] bool patch_ok(const platform::CancelToken& cancel);
    // The engine of `table`, empty when the table is missing or the question failed.
    [[nodiscard]] std::string engine_of(std::string_view table, const platform::CancelToken& cancel) const;

    [[nodiscard]] std::chrono::steady_clock::time_point now() const { return clock_(); }

    // A tag no key-table insert of this store had before.
    [[nodiscard]] uint64_t next_key_tag() noexcept { return ++key_tag_; }
    // Counts `rows` more keys in one more window of key table `name`; true
    // when the table must be emptied first (it then counts only these).
    [[nodiscard]] bool key_table_grows(const std::string& name, uint64_t rows);
    // The key table `name` was made: its counts start again.
    void key_table_emptied(const std::string& name);

    // The working tables other runs left of a member `table`, as listed once
    // per store (none before), less those dropped since.
    [[nodiscard]] std::optional<std::vector<WorkTable>> left_tables(std::string_view table) const;
    void set_left_tables(std::string_view table, std::vector<WorkTable> left);
    // A working table this store made for `table`, to go once `to` is durable.
    void own_table(std::string_view table, std::string name, uint64_t to);
    // Removes and gives the working tables of `table`, other runs' and this
    // store's own, that a durable `position` has made of no more use: those
    // whose covered positions end there or before, and other runs' that
    // changed nothing of the table.
    [[nodiscard]] std::vector<std::string> take_durable(std::string_view table, uint64_t position);

private:
    clickhouse::ChConn conn_;
    Clock clock_;
    mutable std::mutex seen_mu_;
    std::set<std::string> seen_;
    mutable std::mutex shapes_mu_;
    std::map<std::string, std::map<std::string, std::string>, std::less<>> shapes_;
    mutable std::mutex pins_mu_;
    std::map<std::string, CachedPin> pins_;
    mutable std::mutex insert_only_mu_;
    std::map<std::string, bool, std::less<>> insert_only_;
    // The engines detect_insert_only read, for refuse_clustered.
    std::map<std::string, std::string, std::less<>> engines_;
    std::mutex patch_mu_;
    std::optional<bool> patch_answer_;
    std::atomic<uint64_t> key_tag_{0};
    std::mutex key_tables_mu_;
    // Per key table: the keys and windows it took since it was last emptied.
    std::map<std::string, std::pair<uint64_t, uint64_t>> key_tables_;
    mutable std::mutex left_mu_;
    std::map<std::string, std::vector<WorkTable>, std::less<>> left_;
    std::map<std::string, std::vector<WorkTable>, std::less<>> own_;
};

// Whether a table's engine text (system.tables.engine_full) sets both
// columns patch deletes need: enable_block_number_column = 1 and
// enable_block_offset_column = 1 in its SETTINGS clause.
[[nodiscard]] bool patch_columns_ready(std::string_view engine_full);

// Whether a `SELECT version()` answer is 25.7 or later.
[[nodiscard]] bool patch_version_ok(std::string_view version);

}  // namespace quarry::logbased::dest_ch
