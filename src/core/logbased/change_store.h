#pragma once
// The change-capture destination: what a log-based group needs of whichever
// destination it writes, and the unit it writes one member's window in.
//
// A destination kind that applies changes is one `ChangeStore` subclass (most
// simply through `StoreOf`, which opens and closes the kind's own unit type
// for the interface) and one `ChangeUnit` subclass, plus the `ChangeStoreOps`
// of its scheme's record (how to build it, how its windows and lanes are
// sized, and its answers about itself, one table per kind). Everything else
// (the group drivers, the lease tenure and keeper, the apply task) talks to
// the interface below and never asks which kind it holds; the interface
// keeps behaviour only.
//
// The interface is virtual per unit and per member, never per row:
//  - claims (lease.h): `lease_key`, `lease_open`, `lease_renew`,
//    `lease_unclaimed`, `guard` and `close_run`;
//  - units: `open_unit` opens one transaction (or job) under the run's claims,
//    `close_unit` makes it durable together with the given state rows and
//    proves in the same commit that the claims still hold;
//  - before the lease: `resolve_names`, `refuse_lacking`, `read_state`, `columns_of`,
//    `check_keys`, `check_nulls`, `reach`;
//  - inside a unit: `bootstrap_finish` after a member's full load, `apply`
//    for one member's part of a window, and for a kind whose windows go into
//    one unit (`window_units`), `apply_group` for every member's part.
// A kind that needs more (a whole-group apply, replay bookkeeping, changelog
// DDL) adds its hook here together with its store.
//
// A store is shared (behind a shared_ptr) by the group driver, the tenure,
// the keeper and the apply lanes; every operation may run concurrently with
// the others, except that one unit is used by one thread at a time.
// Operations throw quarry::Error.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/common/scheme.h"
#include "core/common/server_room.h"
#include "core/common/state_row.h"
#include "core/coord/lease.h"
#include "core/logbased/applied.h"
#include "core/logbased/run_sizing.h"
#include "core/logbased/schema_check.h"
#include "core/logbased/window.h"
#include "platform/cancel.h"

namespace quarry::logbased {

namespace resolve {
class Source;
}  // namespace resolve

// The clauses a change-log member's table is built with: its partition
// expression and its ordering, each as the caller gave it (none: the
// destination's own).
struct ChangelogDdl {
    std::optional<std::string> partition_by;
    std::optional<std::string> order_by;
};

// One member of a group as the apply sees it.
struct Member {
    std::string dest_table;    // as the group driver resolved it
    std::string source_table;  // the key of the member's part in a window
    std::string source_id;     // the second half of its state row's key
    // The member's watermark as the run found it: a window that ends there or
    // before is already applied to it (another member's unit failed after
    // its unit committed), so the member skips that window.
    uint64_t stored = 0;
};

// One open write unit of a store: one transaction (or job) of one member's
// window. Dropping it unclosed discards everything written in it.
using ChangeUnit = lease::Unit;

// How the apply task spreads a window over units: one per member, or one for
// the whole window (every member's part and watermark commit together), or
// one per member closed without its watermark and then one more unit for the
// watermarks of all the members that succeeded (`MarksAfter`, for a group
// of two or more; a single member goes in one unit with its watermark), or
// one per member, each with its watermark, committed only once every
// member's unit has applied its part and run all its close short of the
// commit (`Together`, ChangeStore::prepare_close): the members of a window
// commit together or not at all, but for a commit that fails after another
// member's went through.
enum class WindowUnits : uint8_t { PerMember, Whole, MarksAfter, Together };

// A unit that the destination ended on a lock before anything of its window
// committed: a lock wait that ran out (a store bounds its units' waits by
// the claims' life), or a deadlock whose victim the server chose. Once the
// window's other units are dropped too, nothing of the window stays, and the
// apply task applies it again (apply_task.h). Its message says what ended
// it; the rest is for the failure of a window that every try ended so.
class LockEnded final : public Error {
public:
    // `step`: the statement's step as a message names it ("log_based: mysql
    // load rows"); `relation`: the table or tables the lock was on, quoted;
    // `waited`: one wait's limit as text ("3s"), empty for a deadlock;
    // `holders`: who held the lock, as sink::lock_wait::holders_text names
    // them (empty: the server did not say).
    LockEnded(std::string message, std::string step, std::string relation, std::string waited, std::string holders)
        : Error(ErrorKind::Transfer, std::move(message)),
          step_(std::move(step)),
          relation_(std::move(relation)),
          waited_(std::move(waited)),
          holders_(std::move(holders)) {}

    [[nodiscard]] const std::string& step() const noexcept { return step_; }
    [[nodiscard]] const std::string& relation() const noexcept { return relation_; }
    [[nodiscard]] const std::string& waited() const noexcept { return waited_; }
    [[nodiscard]] const std::string& holders() const noexcept { return holders_; }

private:
    std::string step_;
    std::string relation_;
    std::string waited_;
    std::string holders_;
};

class ChangeStore : public lease::UnitStore {
public:
    // Builds the store of `url` by its scheme's record (the text before the
    // first "://", compared exactly). Throws InvalidInput "log_based: unsupported
    // destination scheme '{}' — …" for a scheme of no kind, the not-built
    // refusal for a kind this build lacks, and the kind's own connection
    // errors unchanged. `settings` are the call's, read on its thread: the
    // lease time-to-live and the apply lanes come from them.
    [[nodiscard]] static std::shared_ptr<ChangeStore> connect(std::string_view url, const run::CallSettings& settings,
                                                              const platform::CancelToken& cancel);
    [[nodiscard]] static std::shared_ptr<ChangeStore> connect(std::string_view url,
                                                              const platform::CancelToken& cancel) {
        return connect(url, run::CallSettings::read(), cancel);
    }

    // ---- sizing (no request) ----
    // The byte budget of one window; environment and limits read afresh.
    [[nodiscard]] uint64_t cdc_window_bytes() const { return run::window_bytes(sizing_); }
    // How many members of a window apply concurrently; at least 1. Fixed
    // when the store was connected.
    [[nodiscard]] size_t apply_lanes() const noexcept { return lanes_; }
    // Whether a window goes into one unit per member or one for all of them.
    [[nodiscard]] WindowUnits window_units() const noexcept { return units_; }

    // ---- claims and units: lease::UnitStore ----
    // `open_unit` opens one unit over the claims of `keys`; a lost claim
    // fails with `lease::no_longer_holds`. `close_unit` consumes the unit
    // whatever the outcome; a unit this store did not open (or none) is
    // refused with `unit_mismatch` and nothing written.

    // ---- before the group's lease is taken ----
    // Proves the destination answers (a store that connects lazily opens its
    // first connection here), making first what a group would make before
    // it works there (BigQuery's dataset).
    virtual void reach(const platform::CancelToken& cancel) = 0;
    // What the destination's server will still give this client, asked on
    // one of the store's connections (counted in use); none where the
    // destination keeps no connection limit.
    [[nodiscard]] virtual std::optional<ConnRoom> connection_room(const platform::CancelToken& /*cancel*/) {
        return std::nullopt;
    }
    // Refuses (InvalidInput) a source column whose name the destination
    // reserves for its own working columns.
    virtual void check_source_columns(std::span<const std::string> /*columns*/) const {}
    // Resolves the members' names and refuses members the destination cannot
    // follow.
    virtual void resolve_names(std::span<const std::string> tables, const platform::CancelToken& cancel) = 0;
    // Refuses (InvalidInput), before the call makes anything at the
    // destination, what its statements there would fail on: a privilege the
    // login lacks (for the claim and state tables, a first load of `tables`,
    // the windows after it) or a server setting they need. Nothing by
    // default.
    virtual void refuse_lacking(std::span<const std::string> /*tables*/,
                                           const platform::CancelToken& /*cancel*/) {}
    // The member's state row; none without one (or without the state table).
    [[nodiscard]] virtual std::optional<naming::StateRow> read_state(std::string_view table, std::string_view source_id,
                                                                     const platform::CancelToken& cancel) = 0;
    // The member's stored log position: its state row's, checked; none
    // without state.
    [[nodiscard]] std::optional<uint64_t> stored_position(std::string_view table, std::string_view source_id,
                                                          const platform::CancelToken& cancel);
    // What the destination keeps to be known by whatever address reaches it
    // (a PostgreSQL source names its slots by it): the row that no table's
    // name keys in the state table that `table`'s state is kept in (into
    // Iceberg, its namespace's property), which a unit writes from a
    // lease::Watermark::keep mark and which stays when a table's rows are
    // deleted. None where none is kept yet (also where the row came with a
    // copy of the state table: a copied database or dataset, a restored
    // dump or backup), and always where the kind keeps none
    // (`keeps_identity`). Throws Transfer.
    [[nodiscard]] virtual std::optional<std::string> kept_identity(std::string_view /*table*/,
                                                                   const platform::CancelToken& /*cancel*/) {
        return std::nullopt;
    }
    // What tells this destination apart from every other one that the
    // call's URL `url` could name, as the text it is to keep to be known by
    // and that slot names derive from where it keeps none yet: by default
    // the URL's origin (`source_origin`: scheme, host, port, database).
    [[nodiscard]] virtual std::string own_origin(std::string_view url) const;
    // The words by which a refusal asks for a fresh load of `table` whose
    // columns at the destination no longer fit the source's: by default
    // "clear the table's state and re-run to bootstrap it", where that load
    // makes the table anew.
    [[nodiscard]] virtual std::string refit_reload(std::string_view table) const;
    // The statements by which the destination's login clears the state of
    // `tables` (every row under each of their names), as a refusal prints
    // them to be run as printed; empty where none does, and the refusal says
    // it in words.
    [[nodiscard]] virtual std::string clear_state_statement(std::span<const std::string> /*tables*/) const {
        return {};
    }
    // After a call whose group failed: drops the lease and state tables this
    // store created in the call where no row is left in them and nothing
    // else uses them, so that a start that failed leaves the destination as
    // it found it. Best effort, under the clean-up's time limit; never throws.
    virtual void take_back_made(const platform::CancelToken& /*cancel*/) noexcept {}
    // The member table's columns at the destination, for the schema check;
    // none when the table is missing.
    [[nodiscard]] virtual std::vector<DestColumn> columns_of(std::string_view table,
                                                             const platform::CancelToken& cancel) = 0;
    // Refuses (InvalidInput), at the start of a follow and before any of its
    // windows, a member table whose key `columns` (as `columns_of` read them)
    // compare more loosely than the source compares `key`: two keys the
    // source holds apart would meet in one row there, and a change of one
    // would replace or delete the other's. The store holds each window of
    // the call to what it accepted here. Nothing by default.
    virtual void check_keys(std::string_view /*table*/, std::span<const DestColumn> /*columns*/,
                            std::span<const SourceKey> /*key*/, const platform::CancelToken& /*cancel*/) {}
    // Refuses (InvalidInput), at the start of a follow and before any of its
    // windows, a member table with a column that stores something else for
    // a NULL put into it (`DestColumn::fills_null`, as `columns_of` read
    // them) where the source's column of its name may hold NULL (`nullable`):
    // a window would report success over a value the source never had. The
    // store holds each window of the call to it. Nothing by default.
    virtual void check_nulls(std::string_view /*table*/, std::span<const DestColumn> /*columns*/,
                             std::span<const std::string> /*nullable*/, const platform::CancelToken& /*cancel*/) {}
    // What the kind answers about itself, as its record's table
    // (`ChangeStoreOps`) has it; see there.
    [[nodiscard]] const PgTypeFit* pg_type_fit() const noexcept { return type_fit_; }
    [[nodiscard]] bool computes_generated() const noexcept;
    [[nodiscard]] bool keeps_zero_dates() const noexcept;
    [[nodiscard]] bool text_holds_nul() const noexcept;
    [[nodiscard]] bool takes_binary_values() const noexcept;
    [[nodiscard]] bool keeps_identity() const noexcept;
    // Refuses (InvalidInput), before anything is loaded, a member whose
    // source key (PostgreSQL column names and type ids, key order) the
    // destination cannot follow.
    virtual void check_source_key(std::span<const std::string> /*key_columns*/,
                                  std::span<const uint32_t> /*key_types*/) const {}
    // Refuses (InvalidInput), before anything is made at either end, a member
    // whose PostgreSQL key (`key`, in key order, of the source table `schema`.
    // `table`) the destination could not make its primary key of. Nothing by
    // default.
    virtual void check_key_index(std::string_view /*schema*/, std::string_view /*table*/,
                                 std::span<const PgKeyColumn> /*key*/) const {}
    // Refuses (InvalidInput), before anything is made at either end, a member
    // with a PostgreSQL column (`columns`, every one of the source table
    // `schema`.`table`, in order) of a type no load into the destination
    // carries: its first load would fail once the slot was made. Nothing by
    // default.
    virtual void check_column_types(std::string_view /*schema*/, std::string_view /*table*/,
                                    std::span<const PgColumn> /*columns*/) const {}
    [[nodiscard]] bool reads_back() const noexcept;
    // The source `reads_back` reads from; the group keeps it until its apply
    // task has ended.
    virtual void read_back_from(std::shared_ptr<const resolve::Source> /*source*/) {}
    // By the form the members take (`changelog`).
    [[nodiscard]] bool applies_in_parts() const noexcept;
    [[nodiscard]] bool applies_parts_in_place() const noexcept;
    // How many units may be open at once, each holding what it needs (a
    // connection) until it closes; no limit where nothing is scarce. It is
    // a count the store is given when it connects (the connections its
    // server grants, or one per apply lane), not an answer of its kind. A
    // store with a limit takes a transaction in parts over more members than
    // that in one unit opened over all their tables, `apply` called for each
    // member in turn.
    [[nodiscard]] virtual size_t units_at_once() const noexcept { return SIZE_MAX; }
    [[nodiscard]] bool marks_alone_cost() const noexcept;
    [[nodiscard]] bool unit_spans_tables() const noexcept;
    // The system identifier of the PostgreSQL server whose WAL the store's
    // units write (pg_wal.h), for a store that writes into one; none for any
    // other, or when the server does not say.
    [[nodiscard]] virtual std::optional<std::string> wal_system(const platform::CancelToken& /*cancel*/) {
        return std::nullopt;
    }

    // ---- inside a unit ----
    // Makes a freshly loaded member fit to follow (its primary key), inside
    // `unit`.
    virtual void bootstrap_finish(ChangeUnit& unit, std::string_view table, std::span<const std::string> key_columns,
                                  const platform::CancelToken& cancel) = 0;
    // `bootstrap_finish` told how many rows the full load moved; a store
    // whose finish depends on that count overrides it.
    virtual void bootstrap_finish_loaded(ChangeUnit& unit, std::string_view table,
                                         std::span<const std::string> key_columns, uint64_t /*rows*/,
                                         const platform::CancelToken& cancel) {
        bootstrap_finish(unit, table, key_columns, cancel);
    }
    // `bootstrap_finish` (`changelog_finish` for a change-log member), and
    // the member's first mark (table, source id, position, rows).
    [[nodiscard]] lease::Watermark finish_member(ChangeUnit& unit, std::string_view table, std::string_view source_id,
                                                 std::span<const std::string> key_columns, uint64_t position,
                                                 uint64_t rows, const std::optional<ChangelogDdl>& changelog,
                                                 const platform::CancelToken& cancel);
    // The same with the destination's own clauses for a change log.
    [[nodiscard]] lease::Watermark finish_member(ChangeUnit& unit, std::string_view table, std::string_view source_id,
                                                 std::span<const std::string> key_columns, uint64_t position,
                                                 uint64_t rows, bool changelog, const platform::CancelToken& cancel) {
        return finish_member(unit, table, source_id, key_columns, position, rows,
                             changelog ? std::optional<ChangelogDdl>(ChangelogDdl{}) : std::nullopt, cancel);
    }

    // ---- change logs (changelog=True) ----
    // Whether the call's members are change logs; set once, before the
    // store's first request, by the group driver.
    void set_changelog(bool on) noexcept { changelog_ = on; }
    [[nodiscard]] bool changelog() const noexcept { return changelog_; }
    // Checks a freshly loaded member's change-log clauses against its table,
    // before any finish. Nothing to check by default.
    virtual void validate_changelog_ddl(std::string_view /*table*/, const ChangelogDdl& /*ddl*/,
                                        const platform::CancelToken& /*cancel*/) {}
    // Turns a freshly loaded member into its change log, inside `unit`. A
    // destination that keeps replicas only refuses (`changelog_not_here`).
    virtual void changelog_finish(ChangeUnit& unit, std::string_view table, std::string_view source_id,
                                  std::span<const std::string> key_columns, uint64_t position, const ChangelogDdl& ddl,
                                  const platform::CancelToken& cancel);
    // Told once a member's unit of a window has closed (`ok`) or failed, so
    // that bookkeeping kept between the apply and the close can be settled.
    virtual void settle(std::string_view /*table*/, std::string_view /*source_id*/, bool /*ok*/) {}
    // Applies the member's part of `window` (its slice under `source_table`;
    // none is a part too) inside `unit`.
    [[nodiscard]] virtual Applied apply(ChangeUnit& unit, std::string_view dest_table, std::string_view source_table,
                                        std::string_view source_id, const DrainOutcome& window,
                                        const platform::CancelToken& cancel) = 0;
    // For a kind whose windows go `Together`: runs in `unit` everything its
    // close with `marks` runs short of the commit (what the unit's applies
    // left for the close, the state rows, the proof that the run's claims
    // hold), so that closing the unit after it, with the same marks, only
    // commits. A failure leaves the unit for its drop to discard. Any other
    // kind refuses with `unit_mismatch`.
    virtual void prepare_close(ChangeUnit& unit, std::span<const lease::Watermark> marks, std::string_view token,
                               const platform::CancelToken& cancel);
    // Applies every member's part of `window` inside the one `unit` opened
    // for all of them, at most `lanes` members at a time: one result per
    // member, in member order, each to be closed with the unit. A failure
    // leaves nothing of the window to close. Only a kind whose windows go
    // into one unit has it; any other refuses with `unit_mismatch`.
    [[nodiscard]] virtual std::vector<Applied> apply_group(ChangeUnit& unit, std::span<const Member> members,
                                                           const DrainOutcome& window, size_t lanes,
                                                           const platform::CancelToken& cancel);

protected:
    ChangeStore() noexcept;
    // `connect` sets the sizing its scheme's record gives the kind.
    void size_as(run::Sizing sizing, size_t lanes, WindowUnits units = WindowUnits::PerMember) noexcept {
        sizing_ = sizing;
        lanes_ = lanes == 0 ? 1 : lanes;
        units_ = units;
    }

private:
    // `connect` points the store at its kind's answers, read once here.
    void answer_as(const ChangeStoreOps& ops) noexcept;

    const ChangeStoreOps* ops_;
    const PgTypeFit* type_fit_ = nullptr;
    run::Sizing sizing_;
    size_t lanes_ = 1;
    WindowUnits units_ = WindowUnits::PerMember;
    bool changelog_ = false;
};

// The sizing of a scheme's kind (aliases folded); none for a scheme of no
// kind.
[[nodiscard]] std::optional<run::Sizing> sizing_of(std::string_view scheme) noexcept;

// What a destination kind does with a changelog=True call.
enum class ChangelogTake : uint8_t {
    No,          // the destination stays a replica: the call is refused
    Yes,         // the changes land as a change log
    PlainTable,  // a change log in a table the store rebuilds itself, which
                 // takes no engine= or on_cluster= options
};
// The changelog rule of a scheme's kind (aliases folded); `No` for a scheme
// of no kind.
[[nodiscard]] ChangelogTake changelog_of(std::string_view scheme) noexcept;

// A store as its builder made it, with the lanes it serves.
struct BuiltStore {
    std::shared_ptr<ChangeStore> store;
    size_t lanes = 1;
};

// In which of its forms a store takes one member's window in parts.
enum class InParts : uint8_t { Never, ReplicaOnly, Always };

}  // namespace quarry::logbased

namespace quarry {

// What a scheme's record holds of its change store: the builder of its store
// for `lanes` apply lanes asked for (null: not built yet), its sizing, what
// it does with a changelog request, how its windows are spread over units,
// and the kind's answers about itself. Each kind's record is the one table
// of its answers; the store reads them once, when it is connected.
struct ChangeStoreOps {
    logbased::BuiltStore (*build)(std::string_view url, const logbased::run::CallSettings& settings, size_t lanes,
                                  const platform::CancelToken& cancel) = nullptr;
    logbased::run::Sizing sizing;
    logbased::ChangelogTake changelog = logbased::ChangelogTake::No;
    logbased::WindowUnits units = logbased::WindowUnits::PerMember;
    // Whether a member's full load orders the table by the source's key
    // where the call gives no order_by.
    bool load_orders_by_key = false;
    // Whether it takes a MySQL source's binary-log changes.
    bool takes_binlog = true;
    // How the destination judges a PostgreSQL source column's type against a
    // column of its own; null where its types are PostgreSQL's or the
    // destination keeps whatever the source's types become.
    const logbased::PgTypeFit* (*pg_type_fit)() noexcept = nullptr;
    // Whether the destination computes a source's generated columns itself
    // (the change stream never carries their values).
    bool computes_generated = false;
    // Whether the destination keeps a MySQL source's zero dates as they are
    // (every other destination receives them as NULL, as its bulk load does).
    bool keeps_zero_dates = false;
    // Whether the destination's text holds a NUL character (PostgreSQL's
    // holds none: a MySQL source's text with one is refused by its row).
    bool text_holds_nul = true;
    // Whether the destination applies a replica's PostgreSQL binary values
    // as they come: its change stream is then binary unless QUARRY_PG_BINARY
    // says otherwise, and its windows keep the binary cells.
    bool takes_binary_values = false;
    // Whether `apply` reads rows back from a PostgreSQL source (the values
    // of unchanged TOAST columns), through the source `read_back_from` gave
    // it.
    bool reads_back = false;
    // Whether one unit may take several `apply` calls for one member, the
    // parts of a window too big to hold (see DrainOutcome::partial), each
    // applied after the ones before it.
    logbased::InParts applies_in_parts = logbased::InParts::Never;
    // Whether each part goes straight into its table inside the unit's one
    // transaction, nothing staged for the commit: a transaction that goes in
    // parts costs no more at its commit than one held whole.
    bool applies_parts_in_place = false;
    // Whether a unit that carries only watermarks costs the destination
    // something that adds up (an Iceberg properties commit, a BigQuery job):
    // a quiet follow then moves its stored position on less often (see
    // drain::IdleAdvance).
    bool marks_alone_cost = false;
    // Whether one unit may hold several member tables, each applied in turn
    // and all closed with their watermarks in one commit.
    bool unit_spans_tables = false;
    // Whether it keeps what it is known by beside its state rows
    // (ChangeStore::kept_identity) and its units take lease::Watermark::keep
    // marks.
    bool keeps_identity = false;
};

}  // namespace quarry

namespace quarry::logbased {

// The change store of the scheme `scheme` (aliases folded), or null.
[[nodiscard]] const ChangeStoreOps* change_store_of(std::string_view scheme) noexcept;

// Transfer "internal: unit/dest mismatch".
[[nodiscard]] Error unit_mismatch();

// The unit as the store's own kind; `unit_mismatch` for any other.
template <class U>
[[nodiscard]] U& unit_as(ChangeUnit& unit) {
    auto* own = dynamic_cast<U*>(&unit);
    if (own == nullptr) throw unit_mismatch();
    return *own;
}
template <class U>
[[nodiscard]] U& unit_as(const ChangeStore::Unit& unit) {
    if (!unit) throw unit_mismatch();
    return unit_as<U>(*unit);
}

// The unit calls of a store `Self` whose own unit is `U`: `Self::open_tx`
// opens one, `Self::close_tx` consumes one.
// A `Self::open_tx` that takes a fourth argument is given the open's pin.
template <class Self, class U>
class StoreOf : public ChangeStore {
public:
    using ChangeStore::open_unit;
    [[nodiscard]] Unit open_unit(std::span<const std::string> keys, std::string_view token, std::optional<uint64_t> pin,
                                 const platform::CancelToken& cancel) final {
        if constexpr (requires(Self & s) { s.open_tx(keys, token, cancel, pin); }) {
            return std::make_unique<U>(self().open_tx(keys, token, cancel, pin));
        } else {
            return std::make_unique<U>(self().open_tx(keys, token, cancel));
        }
    }
    void close_unit(Unit unit, std::span<const lease::Watermark> marks, std::string_view token,
                    const platform::CancelToken& cancel) final {
        U& own = unit_as<U>(unit);
        self().close_tx(std::move(own), marks, token, cancel);
    }

private:
    [[nodiscard]] Self& self() noexcept { return static_cast<Self&>(*this); }
};

// The member's replica slice of `window` (nullptr: no change in the window);
// refuses a changelog window with `changelog_not_here`.
[[nodiscard]] const TableWindow<Collapsed>* replica_part(const DrainOutcome& window, std::string_view source_table);

// The part of a destination table name after its last "." (all of it
// without one): how the MySQL store keys a member.
[[nodiscard]] std::string_view short_name(std::string_view table) noexcept;
// InvalidInput: the member's table already has a primary key other than the
// source's (the apply would match rows on the wrong identity).
[[nodiscard]] Error other_primary_key(std::string_view table, std::span<const std::string> existing,
                                      std::span<const std::string> source_key);
// InvalidInput "log_based: changelog=True lands in ClickHouse and BigQuery — …".
[[nodiscard]] Error changelog_not_here();

}  // namespace quarry::logbased
