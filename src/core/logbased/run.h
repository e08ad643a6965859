#pragma once
// The change-capture destination: one value through which a log-based group
// addresses whichever destination it writes, and the units it applies in.
//
// `Dest` holds one store per destination kind that this build has and
// dispatches every operation to it; the rules that all kinds share (the
// scheme table, window and lane sizing, the position check of a stored
// state row, the changelog refusals, the unit/destination pairing) live here
// once. A kind's arm is one alternative of `Dest::Store` and of `Unit::Arm`
// plus one branch in each operation of run.cpp; a scheme whose kind is not
// built yet is refused by `connect` with the engine's not-built refusal.
//
// A `Dest` is shared (behind a shared_ptr) by the group driver, the lease
// tenure (it is the tenure's `UnitFence`), the keeper and the apply lanes;
// every operation may run concurrently with the others. Operations throw
// quarry::Error.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/coord/lease.h"
#include "core/logbased/applied.h"
#include "core/logbased/dest_kind.h"
#include "core/logbased/dest_my/store.h"
#include "core/logbased/dest_pg/store.h"
#include "core/logbased/run_sizing.h"
#include "core/logbased/window.h"
#include "platform/cancel.h"

namespace quarry::logbased {

namespace resolve {
// A pooled connection to a PostgreSQL source through which rows whose
// unchanged out-of-line values the stream did not carry are read back.
class Source;
}  // namespace resolve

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

// One open apply unit of a `Dest`, of the same kind as the destination that
// opened it. Moving a unit leaves the source holding no unit at all, which
// every operation refuses as a mismatch.
class Unit {
public:
    // std::monostate: no unit (moved from).
    using Arm = std::variant<std::monostate, PgUnit, dest_my::MyTx>;

    Unit() = default;
    explicit Unit(PgUnit unit) : arm_(std::move(unit)) {}
    explicit Unit(dest_my::MyTx unit) : arm_(std::move(unit)) {}
    Unit(Unit&& other) noexcept : arm_(std::exchange(other.arm_, std::monostate{})) {}
    Unit& operator=(Unit&& other) noexcept {
        if (this != &other) arm_ = std::exchange(other.arm_, std::monostate{});
        return *this;
    }
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;
    ~Unit() = default;

    // The unit of kind U, or nullptr when it is of another kind (or none).
    template <class U>
    [[nodiscard]] U* get() noexcept {
        return std::get_if<U>(&arm_);
    }
    [[nodiscard]] Arm& arm() noexcept { return arm_; }

private:
    Arm arm_;
};

class Dest final : public lease::Fence, public lease::LeaseStore {
public:
    using Unit = logbased::Unit;
    // One alternative per destination kind that is built.
    using Store = std::variant<std::shared_ptr<PgStore>, std::shared_ptr<dest_my::MyDest>>;

    // Builds the destination of `url` by its scheme (the text before the
    // first "://", compared exactly). Throws InvalidInput "log_based:
    // unsupported destination scheme '{}' — …" for a scheme of no kind, the
    // not-built refusal for a kind this build lacks, and the kind's own
    // connection errors unchanged.
    // `settings` are the call's, read on its thread: the lease time-to-live
    // and the apply lanes of every unit and renewal come from them.
    [[nodiscard]] static std::shared_ptr<Dest> connect(std::string_view url, const run::CallSettings& settings,
                                                       const platform::CancelToken& cancel);
    [[nodiscard]] static std::shared_ptr<Dest> connect(std::string_view url,
                                                       const platform::CancelToken& cancel) {
        return connect(url, run::CallSettings::read(), cancel);
    }
    explicit Dest(Store store, size_t lanes = 1) noexcept : store_(std::move(store)), lanes_(lanes) {}

    [[nodiscard]] DestKind kind() const noexcept;
    // The store of kind S, or nullptr for a destination of another kind.
    template <class S>
    [[nodiscard]] S* store() const noexcept {
        const auto* p = std::get_if<std::shared_ptr<S>>(&store_);
        return p ? p->get() : nullptr;
    }

    // ---- sizing (no request) ----
    // The byte budget of one window; environment and limits read afresh.
    [[nodiscard]] uint64_t cdc_window_bytes() const;
    // How many members of a window apply concurrently; at least 1. Fixed
    // when the destination was connected.
    [[nodiscard]] size_t apply_lanes() const noexcept { return lanes_; }

    // ---- fencing and claims (lease::UnitFence) ----
    [[nodiscard]] lease::TableGuard guard(std::string_view table) override;
    [[nodiscard]] std::string lease_key(std::string_view table) const;
    void lease_open(std::span<const std::string> keys, std::string_view token,
                    const platform::CancelToken& cancel);
    [[nodiscard]] uint64_t lease_renew(std::span<const std::string> keys, std::string_view token,
                                       const platform::CancelToken& cancel);
    [[nodiscard]] std::vector<std::string> lease_unclaimed(std::string_view token,
                                                           const platform::CancelToken& cancel);
    void close_run(std::string_view token, const platform::CancelToken& cancel) override;
    [[nodiscard]] Unit open_unit(std::span<const std::string> keys, std::string_view token,
                                 const platform::CancelToken& cancel);
    // Consumes the unit whatever the outcome; a unit of another kind is
    // refused (Transfer "internal: unit/dest mismatch") with nothing written.
    void close_unit(Unit unit, std::span<const lease::Watermark> marks, std::string_view token,
                    const platform::CancelToken& cancel);
    [[nodiscard]] bool serial_closes() const noexcept;

    // ---- state and prechecks, before the group's lease is taken ----
    // Resolves the members' names and refuses members the destination cannot
    // follow (PostgreSQL: a member referenced by a foreign key).
    void resolve_names(std::span<const std::string> tables, const platform::CancelToken& cancel);
    // The stored log position of a member; none without state.
    [[nodiscard]] std::optional<uint64_t> read_state(std::string_view table,
                                                     std::string_view source_id,
                                                     const platform::CancelToken& cancel);
    // The member table's columns at the destination, for the schema check.
    [[nodiscard]] std::vector<DestColumn> columns_of(std::string_view table, const platform::CancelToken& cancel);
    // Refuses an existing target built for the other mode.
    void precheck_mode(std::string_view table, bool changelog, const platform::CancelToken& cancel);
    // Refuses changelog clauses that do not fit the target.
    void validate_changelog_ddl(std::string_view table, std::optional<std::string_view> partition_by,
                                std::optional<std::string_view> order_by,
                                const platform::CancelToken& cancel);

    // ---- bootstrap ----
    // Makes a freshly loaded member fit to follow, inside its unit; returns
    // the member's first mark (table, source id, position, rows).
    [[nodiscard]] lease::Watermark bootstrap_finish(Unit& unit, std::string_view table,
                                                    std::string_view source_id,
                                                    std::span<const std::string> key_columns,
                                                    uint64_t position, uint64_t rows, bool changelog,
                                                    std::optional<std::string_view> partition_by,
                                                    std::optional<std::string_view> order_by,
                                                    const platform::CancelToken& cancel);

    // ---- window apply ----
    // Applies one member's part of `window` inside its unit. `refetch` is the
    // PostgreSQL source's read-back, nullptr for a MySQL source.
    [[nodiscard]] Applied apply(Unit& unit, std::string_view dest_table,
                                std::string_view source_table, std::string_view source_id,
                                const DrainOutcome& window, const resolve::Source* refetch,
                                const platform::CancelToken& cancel);
    // Applies `window` to every member at once inside one unit (BigQuery);
    // one result per member, in member order.
    [[nodiscard]] std::vector<Applied> apply_group(Unit& unit, std::span<const Member> members,
                                                   const DrainOutcome& window, size_t lanes,
                                                   const platform::CancelToken& cancel);
    // Keeps the replay bookkeeping of a member current after its unit was
    // closed (`committed`) or its apply or close failed.
    void settle(std::string_view dest_table, std::string_view source_id, bool committed);

private:
    Store store_;
    size_t lanes_;
};

static_assert(lease::UnitFence<Dest>);

// The part of a destination table name after its last "." (all of it
// without one): how the MySQL, BigQuery and Iceberg arms key a member.
[[nodiscard]] std::string_view short_name(std::string_view table) noexcept;
// InvalidInput: the member's table already has a primary key other than the
// source's (the apply would match rows on the wrong identity).
[[nodiscard]] Error other_primary_key(std::string_view table, std::span<const std::string> existing,
                                      std::span<const std::string> source_key);
// Transfer "internal: unit/dest mismatch".
[[nodiscard]] Error unit_mismatch();
// InvalidInput "log_based: changelog=True lands in ClickHouse and BigQuery — …".
[[nodiscard]] Error changelog_not_here();

}  // namespace quarry::logbased
