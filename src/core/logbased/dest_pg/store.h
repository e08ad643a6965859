#pragma once
// The PostgreSQL store of a change-capture destination: its connections, the
// schema of every member table, and the unit and claim statements.
//
// A unit is one transaction on a connection of the apply pool that first
// locks the run's claim rows (in ascending key order, so that units over
// overlapping keys cannot deadlock) and holds them until its close, which
// writes the state rows (into the `_quarry_state` table of each member's
// schema, where the bulk loads of that table keep theirs too), extends the
// claims and commits in one go. A unit dropped unclosed gives back a
// connection in a transaction, which the pool closes: the server rolls the
// unit back and frees the claim rows at once.
//
// The keeper's statements run on a lease pool of their own, so a renewal
// never waits for a connection that a unit holds; the renewal also never
// waits for a claim row a unit holds (SKIP LOCKED), since the unit's close
// extends it.
//
// The apply pool has a connection for every apply lane and one for the
// statements beside the units, as far as the server has room for them; a
// lane waits for its connection as long as the run lives (its cancel ends
// the wait), since another lane's unit may rightly hold one for as long as
// its window takes.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/common/state_row.h"
#include "core/coord/lease.h"
#include "core/logbased/change_store.h"
#include "core/logbased/table_facts.h"
#include "core/logbased/pg_error.h"
#include "core/sink/pg/sink.h"
#include "platform/cancel.h"
#include "platform/pool.h"

namespace quarry::logbased {

// One open apply unit. Dropping it unclosed rolls its transaction back
// before the connection goes back to the pool, so its claim rows are free
// the moment the drop returns (closing the connection alone would leave them
// locked until the server notices the disconnect).
struct PgUnit final : ChangeUnit {
    // Of each lease key, in the order the unit was opened for them.
    std::vector<sink::PgParts> parts;
    // The unit's connection, inside its transaction.
    platform::PgPooledConn tx;
    // Of each lease key the unit holds: the milliseconds its claim had left
    // when the unit took it, by the destination's clock.
    std::vector<std::pair<std::string, int64_t>> left;
    std::chrono::steady_clock::time_point held_at{};
    // A direct load's savepoint is open: the next one releases it first, so
    // that the parts of a unit never nest them.
    bool savepoint = false;
    // Statements held back to go with the unit's next round trip, and what
    // is to be done with their answers then (`statements` point into what
    // `answered` holds). A statement that fails is its apply's failure.
    struct Held {
        std::vector<platform::PgConn::Batched> statements;
        std::function<void(platform::PgConn&, std::span<const platform::PgResult>, const platform::CancelCheck&)>
            answered;
    };
    std::vector<Held> held;
    // Everything of its close but the commit has run (PgStore::prepare_close).
    bool prepared = false;

    PgUnit(std::vector<sink::PgParts> p, platform::PgPooledConn c) noexcept : parts(std::move(p)), tx(std::move(c)) {}
    PgUnit(PgUnit&& other) noexcept
        : ChangeUnit(std::move(other)),
          parts(std::move(other.parts)),
          tx(std::move(other.tx)),
          left(std::move(other.left)),
          held_at(other.held_at),
          savepoint(std::exchange(other.savepoint, false)),
          held(std::move(other.held)),
          prepared(std::exchange(other.prepared, false)) {}
    PgUnit& operator=(PgUnit&& other) noexcept;
    PgUnit(const PgUnit&) = delete;
    PgUnit& operator=(const PgUnit&) = delete;
    ~PgUnit() override { roll_back(); }

    // The unit's connection, what was held back sent and settled first.
    platform::PgConn& conn(const platform::CancelCheck& check);
    // What was held back, then `then`, in one round trip: the answers to
    // `then`. A failure of `then` is thrown as the server's; one of what was
    // held back (or of settling it) as its apply's.
    std::vector<platform::PgResult> send_held(std::span<const platform::PgConn::Batched> then,
                                              const platform::CancelCheck& check);

private:
    void roll_back() noexcept;
};

// What a store takes from its call, read once on the call's thread.
struct PgStoreOptions {
    size_t lanes = 1;        // apply lanes the call asks for
    uint64_t lease_ttl = 0;  // seconds; 0 reads QUARRY_LEASE_TTL_SECS here
};

class PgStore final : public StoreOf<PgStore, PgUnit> {
public:
    // Opens the lease pool (1 connection, made at once) and the apply pool
    // (one per lane and one more, as far as the server has room, made as
    // units need them). Throws Transfer "log_based: dest connect: {}";
    // Connect when the server has no connection left for the apply pool.
    [[nodiscard]] static std::shared_ptr<PgStore> connect(const std::string& url, const PgStoreOptions& options,
                                                          const platform::CancelToken& cancel);
    [[nodiscard]] static std::shared_ptr<PgStore> connect(const std::string& url, const platform::CancelToken& cancel) {
        return connect(url, PgStoreOptions{}, cancel);
    }

    // The schema and table of a member name: as resolved, else split at the
    // last ".", else ("public", name).
    [[nodiscard]] sink::PgParts parts_of(std::string_view name) const;
    // The distinct schemas of the resolved names, ascending.
    [[nodiscard]] std::vector<std::string> schemas() const;
    // Records where name resolution found a member table.
    void remember(std::string name, sink::PgParts parts);
    // Resolves each name's schema in the destination's catalogue and records
    // it, in order; a failure keeps what was recorded before it. Refuses
    // first (InvalidInput) a schema or table name the database would cut or
    // cannot write (sink::postgres::PgKeptName).
    void resolve_schemas(std::span<const std::string> names, const platform::CancelToken& cancel);
    // `resolve_schemas`, then refuses a member that a foreign key references
    // (InvalidInput): the apply turns a changed key into a delete and an
    // insert, which would fire the reference.
    void resolve_names(std::span<const std::string> names, const platform::CancelToken& cancel) override;
    // What the login lacks for a follow of `tables` (its schemas, quarry's
    // tables there, the first load of a member that is there already, the
    // windows into the others), refused before anything is made at either
    // end (sink::postgres::refuse_lacking).
    void refuse_lacking(std::span<const std::string> tables, const platform::CancelToken& cancel) override;
    // The member's state row under its bare spelling, else its qualified one;
    // none without a row or without the state table. Throws Transfer
    // "log_based: {}".
    [[nodiscard]] std::optional<naming::StateRow> read_state(std::string_view table, std::string_view source_id,
                                                             const platform::CancelToken& cancel) override;
    // The identity row of the state table of `table`'s schema.
    [[nodiscard]] std::optional<std::string> kept_identity(std::string_view table,
                                                           const platform::CancelToken& cancel) override;
    // A DELETE from the state table of each schema of `tables`.
    [[nodiscard]] std::string clear_state_statement(std::span<const std::string> tables) const override;
    // The member table's columns as the catalogue has them; none when it is missing.
    [[nodiscard]] std::vector<DestColumn> columns_of(std::string_view table,
                                                     const platform::CancelToken& cancel) override;
    // The store connects when it is built.
    void reach(const platform::CancelToken& /*cancel*/) override {}
    // Asked on the lease pool's connection.
    [[nodiscard]] std::optional<ConnRoom> connection_room(const platform::CancelToken& cancel) override;
    [[nodiscard]] std::optional<std::string> wal_system(const platform::CancelToken& cancel) override;
    // A unit holds a connection of the apply pool.
    [[nodiscard]] size_t units_at_once() const noexcept override { return units_; }
    // The apply pool, for the statements outside any unit.
    [[nodiscard]] const platform::PgPool& apply_pool() const noexcept { return apply_; }
    // How many lanes the apply pool serves at once (at least 1).
    [[nodiscard]] size_t lanes() const noexcept { return lanes_; }

    // Creates the state table of `schema` once per store.
    void ensure_state_table(std::string_view schema, const platform::CancelToken& cancel);

    // The unit of the store's own kind, as `open_unit` and `close_unit` open
    // and close it.
    [[nodiscard]] PgUnit open_tx(std::span<const std::string> keys, std::string_view token,
                                 const platform::CancelToken& cancel);
    void close_tx(PgUnit unit, std::span<const lease::Watermark> marks, std::string_view token,
                  const platform::CancelToken& cancel);
    // Everything `close_tx` sends before the COMMIT: what the unit held
    // back, the state rows, the proof of the claims.
    void prepare_close(ChangeUnit& unit, std::span<const lease::Watermark> marks, std::string_view token,
                       const platform::CancelToken& cancel) override;
    [[nodiscard]] lease::TableGuard guard(std::string_view table) override;

    [[nodiscard]] std::string lease_key(std::string_view table) const override;
    void lease_open(std::span<const std::string> keys, std::string_view token,
                    const platform::CancelToken& cancel) override;
    [[nodiscard]] uint64_t lease_renew(std::span<const std::string> keys, std::string_view token,
                                       const platform::CancelToken& cancel) override;
    [[nodiscard]] std::vector<std::string> lease_unclaimed(std::string_view token,
                                                           const platform::CancelToken& cancel) override;
    void close_run(std::string_view token, const platform::CancelToken& cancel) override;
    void take_back_made(const platform::CancelToken& cancel) noexcept override;

    // Gives the member's table the source's primary key inside the unit:
    // none yet → added; the same columns in the same order → left; any other
    // → InvalidInput naming both column lists.
    void bootstrap_finish(ChangeUnit& unit, std::string_view table, std::span<const std::string> key_columns,
                          const platform::CancelToken& cancel) override;
    [[nodiscard]] Applied apply(ChangeUnit& unit, std::string_view dest_table, std::string_view source_table,
                                std::string_view source_id, const DrainOutcome& window,
                                const platform::CancelToken& cancel) override;

    // `units`: the apply pool's connections.
    PgStore(platform::PgPool apply, platform::PgPool lease, size_t lanes, size_t units, uint64_t lease_ttl) noexcept
        : apply_(std::move(apply)),
          lease_(std::move(lease)),
          lanes_(lanes),
          units_(std::max<size_t>(units, 1)),
          ttl_(std::to_string(lease_ttl)),
          ttl_secs_(lease_ttl) {}

private:
    void prepare_tx(PgUnit& unit, std::span<const lease::Watermark> marks, std::string_view token,
                    const platform::CancelToken& cancel);

    platform::PgPool apply_;
    platform::PgPool lease_;
    size_t lanes_;
    size_t units_;
    // The lease time-to-live of the call, as the statements bind it.
    std::string ttl_;
    uint64_t ttl_secs_;
    mutable std::mutex parts_mu_;
    // The schemas whose lease and state tables this store created (under parts_mu_).
    std::set<std::string, std::less<>> made_lease_;
    std::set<std::string, std::less<>> made_state_;
    std::map<std::string, sink::PgParts, std::less<>> parts_;
    // Of each resolved name: the limit of the names derived from its table
    // (under parts_mu_).
    std::map<std::string, size_t, std::less<>> name_limits_;
    // The schemas whose state table is known to exist (under parts_mu_).
    std::set<std::string, std::less<>> state_ready_;
    // Of each member table: whether a key already there refuses a new row
    // at once, so that new rows may go straight in. It only chooses the way:
    // a window that takes it proves it (see dest_pg/apply.cpp).
    TableFacts<bool> direct_;

    // The state writes of a unit's close, in mark order, on its transaction,
    // each into the state table of its member's schema; but the mark at
    // `skip`, which the close writes with its claim's proof.
    void write_marks(platform::PgConn& tx, std::span<const lease::Watermark> marks,
                     const platform::CancelToken& cancel, std::optional<size_t> skip = std::nullopt) const;
};

// Names grouped under the schema before their last "." ("public" without
// one), schemas ascending, names whole and in input order.
[[nodiscard]] std::map<std::string, std::vector<std::string>> by_schema(std::span<const std::string> names);

// The lease table of a schema, quoted.
[[nodiscard]] std::string lease_table(std::string_view schema);

}  // namespace quarry::logbased
