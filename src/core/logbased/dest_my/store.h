#pragma once
// The MySQL store of a change-capture destination and its apply unit.
//
// A unit (`MyTx`) is one pooled connection with at most one transaction on
// it. The transaction begins by locking the run's claim rows (in ascending
// key order, so that units over overlapping keys cannot deadlock) and holds
// them until the unit's close writes the state rows, extends and re-reads the
// claims and commits; a run whose claim was collected therefore cannot write.
// Temporary tables and DDL on the destination table cannot run inside that
// transaction (DDL would commit it), so they have doors of their own: the
// temporary-table DDL runs before the transaction, and owned DDL runs under a
// short plan of its own that locks, extends and re-checks the claims first.
//
// A unit that takes a member's changes in several applies (the parts of a
// transaction too big to hold) cannot make working tables once its
// transaction is open: its first apply makes every working table the
// member's changes may need, and each apply after it empties and reuses them
// inside the transaction.
//
// A unit opened over several member tables carries a window's parts of all
// of them in its one transaction, one table after another, so that a group
// of any size commits together on one connection. Each table it carries has
// working tables of its own (`temp_name`). The tables after the first make
// theirs inside the transaction, which MySQL and MariaDB do not commit for
// temporary-table DDL; a unit of one table still makes all of its own before
// its transaction.
//
// A unit dropped unfinished rolls back and drops its temporary tables at once
// under a short time limit; when that fails its connection is closed instead
// of pooled, so that neither claim locks nor temporary tables reach the next
// holder.
//
// A closed unit's connection stays with the store for its next unit (see
// UnitConns): the session settings, the kept statements and the lease
// extension (made only once a renewal is due, the claim rows being locked
// from the unit's start) cost a window nothing once the first has paid.
//
// The session waits for a lock (a table's metadata lock, a row lock) no
// longer than its claims allow (sink::mysql::follow_lock_wait). A statement
// whose wait ran out, or whose transaction the server ended as a deadlock's
// victim, fails the unit with LockEnded: the apply task drops the window's
// units, so that the lock's other party (a DBA's OPTIMIZE or ALTER TABLE
// queued behind them) goes on, and applies the window again. The statements
// a call's start sends on quarry's own tables outside a unit (the state
// reads, the opening of the claims) go on a session of the units' kind and
// wait as long: a wait that ran out is tried again, and then fails the call
// naming who holds the table, nothing of it made (on_bookkeeping).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/common/state_row.h"
#include "core/coord/lease.h"
#include "core/logbased/change_store.h"
#include "core/logbased/dest_my/key_compare.h"
#include "core/logbased/schema_check.h"
#include "core/logbased/table_facts.h"
#include "core/sink/my/lease.h"
#include "core/sink/my/sink.h"
#include "platform/cancel.h"
#include "platform/my_pool.h"

namespace quarry::logbased::dest_my {

// One step of an owned-DDL plan: a statement, with the values of its `?`
// marks when it has any.
struct Step {
    enum class Kind : uint8_t {
        Run,    // sent for its effect
        Lock,   // a claim-row lock that must return a row
        Check,  // a collected test that must return 0
        Ddl,    // the DDL itself
    };
    Kind kind = Kind::Run;
    std::string sql;
    std::vector<std::string> params;
    bool operator==(const Step&) const = default;
};

// The order every unit locks its claim rows in: ascending by bytes, so that
// units over overlapping keys cannot deadlock.
[[nodiscard]] std::vector<std::string> lock_order(std::span<const std::string> keys);

// The plan that runs `ddl` while the run provably holds its claims on `keys`
// in `table`:
// a transaction that locks every claim row (keys ascending), extends each by
// `ttl` seconds and re-checks it, then the DDL (which commits that
// transaction) under the unit's session's metadata-lock wait, which is
// shorter than the claims' life (sink::mysql::follow_lock_wait).
[[nodiscard]] std::vector<Step> my_owned_ddl_plan(const sink::mysql::LeaseTable& table,
                                                  std::span<const std::string> keys, std::string_view token,
                                                  uint64_t ttl, std::string_view ddl);

// What a load does with a row whose key the table already holds: refuse it
// (LOAD DATA LOCAL skips it with a warning) or replace that row.
enum class Duplicates : uint8_t { Refuse, Replace };

// The LOAD DATA statement of stream `id` into `table`: bytea columns arrive
// as hex through a user variable and UNHEX.
[[nodiscard]] std::string load_sql(uint64_t id, std::string_view table, std::span<const std::string> columns,
                                   std::span<const uint32_t> types, Duplicates duplicates = Duplicates::Refuse);

// Whether the server ended the statement on a lock: a wait that ran out, or
// a deadlock it broke by ending the statement's transaction.
[[nodiscard]] bool ended_on_lock(const platform::MyError& e);

// "log_based: mysql {label}: {error}", and what to do where the server ran
// out of room for the unit's row locks, or where a unique index of `table`
// (`database`.`table`, quoted; empty: not known) refused a row.
[[nodiscard]] Error step_error(std::string_view label, const std::exception& e, std::string_view table = {});

// The unique index a duplicate-entry message of the server names, as the
// server's own text has it ("… for key 'code_u'", or 'orders.code_u' where
// the server puts the table first); none for another text or for the
// primary key.
[[nodiscard]] std::optional<std::string> duplicate_key(std::string_view said, std::string_view table);

// The refusal of a follow into `table` (`fq`, quoted), whose engine cannot
// roll back; `done` says what was applied of it.
[[nodiscard]] Error untransactional(std::string_view table, std::string_view fq, std::string_view engine,
                                    std::string_view done);

class MyDest;

// The connections a store's units have used, kept for its next units with
// the units' session settings and kept statements, so that a window sends
// neither again; closed when the store goes, never handed to anyone else.
struct UnitConns {
    std::mutex mu;
    std::vector<platform::MyPooledConn> idle;

    UnitConns() = default;
    UnitConns(const UnitConns&) = delete;
    UnitConns& operator=(const UnitConns&) = delete;
    ~UnitConns() {
        for (auto& conn : idle) conn.discard();
    }
};

// A column as the destination declares it (see catalog.h): its type, with
// the character set and collation of a text column, and whether it refuses
// NULL.
struct MyColumnDecl {
    std::string type;
    bool not_null = false;
    bool operator==(const MyColumnDecl&) const = default;
};
// Column name → its declaration.
using MyCatalog = std::map<std::string, MyColumnDecl, std::less<>>;

// A table's unique indexes, as they bear on how a window goes in.
struct MyUniqueIndexes {
    // The primary key over exactly the key columns is the table's one unique
    // index: REPLACE of an image removes nothing but the row of its own key.
    bool own_keys_only = false;
    // The unique indexes besides the primary key, by name.
    std::vector<std::string> others;
    bool operator==(const MyUniqueIndexes&) const = default;
};

// What the applies learned of each member table's catalogue. Neither is
// taken on trust by a later window: a REPLACE that removed rows proves they
// were its own, and a window whose working tables are typed by the catalogue
// reads it again inside its transaction (see dest_my/catalog.h).
struct MyTableFacts {
    TableFacts<MyUniqueIndexes> unique;
    TableFacts<MyCatalog> catalog;
    // The key comparison each table's first check accepted; a window holds
    // the table to it (see key_compare.h).
    MyKeyRules keys;
    // The source columns of each table that may hold NULL, as the call's
    // start found them; a window that carries a NULL holds the table to them
    // (a column altered since to store something else for one takes none).
    MyCallRules<std::vector<std::string>> nullable;
};

// One apply unit. Its operations run one after another on one thread.
class MyTx final : public ChangeUnit {
public:
    // `lease_ttl`: the call's lease time-to-live in seconds.
    MyTx(sink::MySqlShared shared, std::vector<std::string> lease_keys, std::string token, platform::MyPooledConn conn,
         uint64_t lease_ttl, std::shared_ptr<UnitConns> home = nullptr) noexcept;
    MyTx(MyTx&& other) noexcept;
    MyTx& operator=(MyTx&& other) noexcept;
    MyTx(const MyTx&) = delete;
    MyTx& operator=(const MyTx&) = delete;
    ~MyTx() override { clean_up(); }

    // `database`.`table` of the unit's database.
    [[nodiscard]] std::string fq(std::string_view table) const;
    // Opens the transaction and locks the claim rows; nothing when already
    // open. Throws Locked (lost claim) or Transfer.
    void begin(const platform::CancelToken& cancel);
    // `begin`, then the statement; gives its affected rows. Throws Transfer
    // "log_based: mysql {label}: {}".
    uint64_t exec(std::string_view label, std::string_view sql, const platform::CancelToken& cancel);
    // The same with values bound to the statement's `?` marks.
    uint64_t exec(std::string_view label, std::string_view sql, std::span<const platform::MyParam> params,
                  const platform::CancelToken& cancel);
    // `begin`, then one LOAD DATA LOCAL INFILE of `content` into `table`;
    // gives its affected rows (under REPLACE, the rows loaded and the rows
    // they removed). Throws Transfer "log_based: mysql {label}: {}".
    uint64_t load(std::string_view label, std::string_view table, std::span<const std::string> columns,
                  std::span<const uint32_t> types, std::string content, const platform::CancelToken& cancel,
                  Duplicates duplicates = Duplicates::Refuse);
    // The same from a stream read while the statement runs.
    uint64_t load(std::string_view label, std::string_view table, std::span<const std::string> columns,
                  std::span<const uint32_t> types, std::unique_ptr<platform::MyInfileStream> content,
                  const platform::CancelToken& cancel, Duplicates duplicates = Duplicates::Refuse);
    // Undoes everything the transaction did and ends it; the claim rows are
    // locked again by the next statement, the temporary tables stay (but are
    // no longer the unit's tables for applies in parts). For an apply that
    // finds, before it is done, that it must go another way.
    void roll_back(const platform::CancelToken& cancel);
    // Marks where the transaction stands, so that what the table the unit
    // carries now sends after it can be taken back alone (`back_to_mark`),
    // leaving the other tables' parts in the transaction.
    void mark(const platform::CancelToken& cancel);
    // Takes back everything since `mark`: that table's statements, what its
    // applies in parts made and what it left for the close.
    void back_to_mark(const platform::CancelToken& cancel);
    // One CREATE or DROP of a temporary table, before the transaction; inside
    // it too once the unit carries several tables.
    void temp_ddl(std::string_view sql, const platform::CancelToken& cancel);
    // DDL on a destination table, under the owned-DDL plan, before the
    // transaction.
    void owned_ddl(std::string_view ddl, const platform::CancelToken& cancel);
    // The plan `owned_ddl` runs, for the lease time-to-live in force.
    [[nodiscard]] std::vector<Step> owned_plan(std::string_view ddl) const;
    // Refuses when the last statement left warnings (a value changed to fit),
    // but for `enum_errors` of them: the loads of that many enum error
    // values (index 0, an empty field), each stored as it was sent.
    void no_warnings(std::string_view label, const platform::CancelToken& cancel, uint64_t enum_errors = 0);

    [[nodiscard]] const std::vector<std::string>& lease_keys() const noexcept { return lease_keys_; }
    [[nodiscard]] const sink::MySqlShared& shared() const noexcept { return shared_; }
    [[nodiscard]] bool began() const noexcept { return began_; }
    [[nodiscard]] bool temps() const noexcept { return temps_; }
    // The member table the unit's statements are for from now on (an apply
    // says so before it sends any): the working tables below and their
    // names are that table's.
    void carrying(std::string_view table);
    // The name of the working table `base` (`_qy_del`, …) of the table the
    // unit carries now: `base` itself for the unit's first table, so a unit
    // of one table names them as ever, and with the table's place in the
    // unit after it for the others.
    [[nodiscard]] std::string temp_name(std::string_view base) const;
    // Whether the unit holds every working table of its member, made for
    // applies in parts; set by the apply that made them, cleared at close.
    // `working_copy`: those applies change a working copy of the rows they
    // touch, which the close moves into the table. Of the table the unit
    // carries now.
    [[nodiscard]] bool in_parts() const noexcept { return slots_[slot_].in_parts; }
    [[nodiscard]] bool working_copy() const noexcept { return slots_[slot_].working_copy; }
    void set_in_parts(bool working_copy) noexcept {
        slots_[slot_].in_parts = true;
        slots_[slot_].working_copy = working_copy;
    }
    // A statement the close sends first, before the state rows: moving a
    // working copy's rows into their table. Forgotten on a rollback.
    // It writes the table the unit writes now (`writing`).
    void at_close(std::string sql) { at_close_.push_back({writing_, std::move(sql)}); }
    // The table (`database`.`table`, quoted) the unit's statements write
    // from now on: a unique index of it that refuses a row is named with the
    // statement that drops it.
    void writing(std::string table) { writing_ = std::move(table); }
    // The unit's connection, for statements the caller words itself.
    [[nodiscard]] platform::MyConn& conn() noexcept { return *conn_; }
    // Throws the failure of the unit's statement `label`: LockEnded where
    // the server ended it on a lock (naming the sessions that hold one on
    // the table the unit carries now or on quarry's own tables `on`, by
    // bare name), else step_error's.
    [[noreturn]] void failed(std::string_view label, const platform::MyError& e, const platform::CancelToken& cancel,
                             std::initializer_list<std::string_view> on = {});

private:
    friend class MyDest;
    void clean_up() noexcept;
    // The LOAD DATA of the stream registered under `id`, which it withdraws
    // when the server never asked for it.
    uint64_t load_registered(std::string_view label, uint64_t id, std::string_view table,
                             std::span<const std::string> columns, std::span<const uint32_t> types,
                             const platform::CancelToken& cancel, Duplicates duplicates);
    [[nodiscard]] Error lost() const { return lease::no_longer_holds(lease_keys_); }
    // Runs a lock or check step; true when it returned a row holding `want`
    // (any value when `want` is empty). Throws Transfer "log_based: fence: {}".
    [[nodiscard]] bool fenced_read(const Step& step, std::optional<std::string_view> want,
                                   const platform::CancelToken& cancel);

    sink::MySqlShared shared_;
    std::vector<std::string> lease_keys_;
    std::string token_;
    platform::MyPooledConn conn_;
    uint64_t lease_ttl_;
    // The statement that drops every temporary table the unit made.
    [[nodiscard]] std::string drop_temps_sql() const;

    bool began_ = false;
    bool temps_ = false;
    // Its close committed it: the connection may go back to the pool.
    bool closed_ = false;
    // Everything of its close but the commit has run (MyDest::prepare_close).
    bool prepared_ = false;
    // The member tables the unit has carried, in the order it took them, and
    // which of them it carries now.
    struct Slot {
        std::string table;
        bool in_parts = false;
        bool working_copy = false;
    };
    std::vector<Slot> slots_ = std::vector<Slot>(1);
    size_t slot_ = 0;
    // Forgets what every table's applies in parts made.
    void forget_parts() noexcept;
    // The statements of the close, each with the table it writes.
    std::vector<std::pair<std::string, std::string>> at_close_;
    // How many of them there were at the `mark`.
    size_t at_close_marked_ = 0;
    std::string writing_;
    std::vector<std::string> more_temps_;  // temporary tables besides _qy_del and _qy_up
    // Where a closed unit's connection goes back to; none: to the pool.
    std::shared_ptr<UnitConns> home_;
    // Of each lease key: the milliseconds its claim had left when `begin`
    // locked it, by the destination's clock.
    std::vector<std::pair<std::string, int64_t>> left_;
    std::chrono::steady_clock::time_point held_at_{};
};

// The MySQL change-capture destination.
class MyDest final : public StoreOf<MyDest, MyTx> {
public:
    // Builds the pool from the URL, without I/O. Throws InvalidInput.
    // `lease_ttl` is the call's lease time-to-live in seconds (0: read
    // QUARRY_LEASE_TTL_SECS here).
    [[nodiscard]] static std::shared_ptr<MyDest> connect(std::string_view url, uint64_t lease_ttl = 0);
    MyDest(sink::MySqlShared shared, uint64_t lease_ttl) noexcept : shared_(std::move(shared)), lease_ttl_(lease_ttl) {}

    [[nodiscard]] const sink::MySqlShared& shared() const noexcept { return shared_; }
    [[nodiscard]] MyTableFacts& facts() noexcept { return facts_; }

    // Opens the pool's first connection (the store connects only when a
    // group asks).
    void reach(const platform::CancelToken& cancel) override;
    [[nodiscard]] std::optional<ConnRoom> connection_room(const platform::CancelToken& cancel) override {
        return shared_.conn_room(cancel);
    }
    // Member names are taken as given: the database is the URL's.
    void resolve_names(std::span<const std::string> /*tables*/, const platform::CancelToken& /*cancel*/) override {}
    // What the login lacks for a follow of `tables` (the claim and state
    // tables, the first load, the temporary working tables of every window
    // after it), and local_infile, which every load needs.
    void refuse_lacking(std::span<const std::string> tables, const platform::CancelToken& cancel) override;
    // The identity row of the database's state table.
    [[nodiscard]] std::optional<std::string> kept_identity(std::string_view table,
                                                           const platform::CancelToken& cancel) override;
    [[nodiscard]] std::string clear_state_statement(std::span<const std::string> tables) const override;
    // The member's state row, under its full name or else its short one
    // (the full name's row wins).
    [[nodiscard]] std::optional<naming::StateRow> read_state(std::string_view table, std::string_view source_id,
                                                             const platform::CancelToken& cancel) override;
    // The member table's columns as the catalogue has them (no type ids).
    [[nodiscard]] std::vector<DestColumn> columns_of(std::string_view table,
                                                     const platform::CancelToken& cancel) override;
    // Refuses a table whose key compares more loosely than the source's,
    // with the ALTER TABLE that makes it compare as the source does, and
    // keeps the key's comparison for the call's windows.
    void check_keys(std::string_view table, std::span<const DestColumn> columns, std::span<const SourceKey> key,
                    const platform::CancelToken& cancel) override;
    // Refuses a table with a column that stores something else for a NULL
    // (sink/my/null_fill.h) where the source's may hold one, with the ALTER
    // TABLE that makes it take NULL, and keeps the source's nullable columns
    // for the call's windows.
    void check_nulls(std::string_view table, std::span<const DestColumn> columns,
                     std::span<const std::string> nullable, const platform::CancelToken& cancel) override;
    // How a PostgreSQL source column's type is judged against the table's
    // (the kind's record answers with it).
    [[nodiscard]] static const PgTypeFit* type_fit() noexcept;
    // Refuses a PostgreSQL key that the first load would declare as a key
    // MySQL cannot index (a type no key takes whole, or more bytes than an
    // index takes), with the statement that bounds it at the source.
    void check_key_index(std::string_view schema, std::string_view table,
                         std::span<const PgKeyColumn> key) const override;
    // Refuses a PostgreSQL column of a type the MySQL text lane, the one
    // lane into MySQL, cannot carry, with the statement that makes it text
    // at the source.
    void check_column_types(std::string_view schema, std::string_view table,
                            std::span<const PgColumn> columns) const override;
    // Creates the state table on `conn`, once per store.
    void ensure_state_table(platform::MyConn& conn, const platform::CancelToken& cancel);

    // After a member's bootstrap load: gives a table without a primary key the
    // source's key; refuses a table keyed otherwise.
    void bootstrap_finish(ChangeUnit& unit, std::string_view table, std::span<const std::string> key_columns,
                          const platform::CancelToken& cancel) override;
    [[nodiscard]] Applied apply(ChangeUnit& unit, std::string_view dest_table, std::string_view source_table,
                                std::string_view source_id, const DrainOutcome& window,
                                const platform::CancelToken& cancel) override;
    // A unit holds a connection until it closes: a follow holds one per
    // apply lane, and a group of more tables than that takes a window in one
    // unit that carries them all.
    [[nodiscard]] size_t units_at_once() const noexcept override { return apply_lanes(); }

    // The unit of the store's own kind, as `open_unit` and `close_unit` open
    // and close it.
    [[nodiscard]] MyTx open_tx(std::span<const std::string> keys, std::string_view token,
                               const platform::CancelToken& cancel);
    void close_tx(MyTx unit, std::span<const lease::Watermark> marks, std::string_view token,
                  const platform::CancelToken& cancel);
    // Everything `close_tx` sends before the COMMIT: the statements the
    // applies left for the close (a working copy moved into its table), the
    // state rows, the proof of the claims.
    void prepare_close(ChangeUnit& unit, std::span<const lease::Watermark> marks, std::string_view token,
                       const platform::CancelToken& cancel) override;
    [[nodiscard]] lease::TableGuard guard(std::string_view table) override;

    [[nodiscard]] std::string lease_key(std::string_view table) const override;
    void take_back_made(const platform::CancelToken& cancel) noexcept override;
    void lease_open(std::span<const std::string> keys, std::string_view token,
                    const platform::CancelToken& cancel) override;
    [[nodiscard]] uint64_t lease_renew(std::span<const std::string> keys, std::string_view token,
                                       const platform::CancelToken& cancel) override;
    [[nodiscard]] std::vector<std::string> lease_unclaimed(std::string_view token,
                                                           const platform::CancelToken& cancel) override;
    void close_run(std::string_view token, const platform::CancelToken& cancel) override;

private:
    void prepare_tx(MyTx& unit, std::span<const lease::Watermark> marks, const platform::CancelToken& cancel);
    // A connection of the store's own (UnitConns): one its units left, else
    // one from the pool given the units' session, whose lock waits last at
    // most a follow's (sink::mysql::follow_lock_wait).
    [[nodiscard]] platform::MyPooledConn unit_conn(const platform::CancelToken& cancel);
    // Runs `body`'s statements on quarry's own `table` outside a unit (at the
    // call's start) on such a connection, which goes back to the store's
    // units afterwards: a wait for a lock that runs out is tried again, and
    // then fails the call with Locked, `step`'s, naming who holds the table
    // (sink::mysql::bounded_bookkeeping).
    void on_bookkeeping(std::string_view step, std::string_view table, const platform::CancelToken& cancel,
                        const std::function<void(platform::MyConn&)>& body);

    sink::MySqlShared shared_;
    uint64_t lease_ttl_;
    std::atomic<bool> state_table_ready_{false};
    // Whether this store created the lease and the state table.
    std::atomic<bool> made_lease_{false};
    std::atomic<bool> made_state_{false};
    std::shared_ptr<UnitConns> unit_conns_ = std::make_shared<UnitConns>();
    MyTableFacts facts_;
};

}  // namespace quarry::logbased::dest_my
