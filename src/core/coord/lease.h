#pragma once
// The claims of a change-capture run on its destination tables.
//
// Every destination table that such a run writes is covered by a claim: one
// row of the destination's lease table, keyed by the table's lease key and
// the run token, whose expiry the destination's own clock computes. The run
// renews its claims in the background (keeper.h), writes only inside units
// that re-check them (tenure.h), and gives them back at its end
// (give_back.h).
//
// Every change-capture destination kind implements `UnitStore` below (through
// the change store); the keeper, the tenure and the give-back see nothing
// else of it.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/coord/guard.h"
#include "platform/cancel.h"

namespace quarry::lease {

// The lease time-to-live in whole seconds: QUARRY_LEASE_TTL_SECS, read at
// every call so that claims opened or renewed later see a changed value.
[[nodiscard]] uint64_t ttl_secs();
// The same for one raw setting (nullptr: unset): blanks trimmed, one leading
// "+" accepted, clamped to 30..3600; anything unusable gives 300.
[[nodiscard]] uint64_t ttl_from(const char* raw);
// How often the keeper renews: a tenth of the time-to-live, whole seconds.
[[nodiscard]] std::chrono::seconds renew_period(uint64_t ttl_secs) noexcept;

// Whether a unit's close must extend a claim it has held locked (so that no
// run could collect it) for `held_for`, which had `left_ms` left when the
// unit took it: once a renewal period has passed since the claim was last
// extended, so that a claim is renewed as often as the keeper would, also
// where the units hold it whenever the keeper comes.
[[nodiscard]] bool extend_due(int64_t left_ms, std::chrono::steady_clock::duration held_for,
                              uint64_t ttl_secs) noexcept;

// The refusal of a write whose run no longer holds the claims on `keys`.
[[nodiscard]] Error no_longer_holds(std::span<const std::string> keys);

// The new stored position of one member table that a unit makes durable when
// it closes, or the removal of its stored position. A row may hold a text
// instead of a position (`text`: the slot a PostgreSQL source's member
// follows). `Keep` writes what the destination keeps to be known by
// (ChangeStore::kept_identity), only where it keeps none of its own yet: a
// row of the state table that `dest_table`'s state is kept in under no
// table's name (an empty dest_table), or an Iceberg namespace's property;
// only a store whose kind keeps one (ChangeStoreOps::keeps_identity) is
// given it.
struct Watermark {
    enum class Kind : uint8_t { Set, Clear, Keep };
    Kind kind = Kind::Set;
    std::string dest_table;  // the name the unit was opened for
    std::string source_id;
    uint64_t position = 0;  // Set only
    uint64_t rows = 0;      // Set only
    std::string text;       // Set: the row's value in place of the position's digits; Keep: the row's value

    [[nodiscard]] static Watermark set(std::string dest_table, std::string source_id, uint64_t position,
                                       uint64_t rows) {
        return {Kind::Set, std::move(dest_table), std::move(source_id), position, rows, {}};
    }
    [[nodiscard]] static Watermark set_text(std::string dest_table, std::string source_id, std::string text) {
        return {Kind::Set, std::move(dest_table), std::move(source_id), 0, 0, std::move(text)};
    }
    [[nodiscard]] static Watermark keep(std::string dest_table, std::string source_id, std::string text) {
        return {Kind::Keep, std::move(dest_table), std::move(source_id), 0, 0, std::move(text)};
    }
    [[nodiscard]] static Watermark clear(std::string dest_table, std::string source_id) {
        return {Kind::Clear, std::move(dest_table), std::move(source_id), 0, 0, {}};
    }
    bool operator==(const Watermark&) const = default;
};

// What a Set or Keep row holds in its watermark column: its text, else its
// position's digits.
[[nodiscard]] inline std::string stored_value(const Watermark& mark) {
    return mark.text.empty() ? std::to_string(mark.position) : mark.text;
}

// A member table's peer-guard store, with the name under which the store
// addresses that table.
struct TableGuard {
    std::unique_ptr<guard::GuardStore> store;
    std::string table;
};

// Write units under the run's claims.
class Fence {
public:
    Fence() = default;
    Fence(const Fence&) = delete;
    Fence& operator=(const Fence&) = delete;
    virtual ~Fence() = default;

    // The guard store of the member table's destination and its name there.
    [[nodiscard]] virtual TableGuard guard(std::string_view table) = 0;
};

// The claims themselves.
class LeaseStore {
public:
    LeaseStore() = default;
    LeaseStore(const LeaseStore&) = delete;
    LeaseStore& operator=(const LeaseStore&) = delete;
    virtual ~LeaseStore() = default;

    // Removes what belongs to run `token` as a whole at the destination
    // (nothing for most kinds). Throws quarry::Error.
    virtual void close_run(std::string_view token, const platform::CancelToken& cancel) = 0;
};

// What the keeper and the tenure need of the claims. Every operation throws
// quarry::Error.
//  - lease_key: the key of a member table's claim.
//  - lease_open: creates the lease table where missing and opens one claim per
//    key; afterwards every key has an uncollected claim of the token.
//  - lease_renew: extends the token's uncollected claims of the keys (never
//    waiting for a row a unit holds); the count renewed.
//  - lease_unclaimed: the keys of the token's claims that are not collected.
template <class S>
concept ClaimStore = requires(S& s, std::string_view text, std::span<const std::string> keys,
                              const platform::CancelToken& cancel) {
    { s.lease_key(text) } -> std::same_as<std::string>;
    s.lease_open(keys, text, cancel);
    { s.lease_renew(keys, text, cancel) } -> std::same_as<uint64_t>;
    { s.lease_unclaimed(text, cancel) } -> std::same_as<std::vector<std::string>>;
};

// One open write unit of a run's destination: one transaction (or job) under
// the run's claims. Each destination kind has its own; dropping one unclosed
// discards everything written in it.
class Unit {
public:
    Unit() = default;
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;
    virtual ~Unit() = default;

    // The instant (µs since the epoch, by the destination's clock) up to
    // which the unit's claims were last known to hold, for a kind whose
    // units carry one; 0 for the others.
    [[nodiscard]] virtual uint64_t unit_pin() const noexcept { return 0; }

protected:
    Unit(Unit&&) noexcept = default;
    Unit& operator=(Unit&&) noexcept = default;
};

// What the keeper and the tenure need of a destination: its claims
// (`ClaimStore` above), the guard stores of its tables and run (`Fence`,
// `LeaseStore`) and its write units. Every operation throws quarry::Error.
class UnitStore : public Fence, public LeaseStore {
public:
    using Unit = std::unique_ptr<lease::Unit>;

    [[nodiscard]] virtual std::string lease_key(std::string_view table) const = 0;
    virtual void lease_open(std::span<const std::string> keys, std::string_view token,
                            const platform::CancelToken& cancel) = 0;
    [[nodiscard]] virtual uint64_t lease_renew(std::span<const std::string> keys, std::string_view token,
                                               const platform::CancelToken& cancel) = 0;
    [[nodiscard]] virtual std::vector<std::string> lease_unclaimed(std::string_view token,
                                                                   const platform::CancelToken& cancel) = 0;

    // Opens one unit for the keys under the token's claims; a lost claim
    // fails with `no_longer_holds`. With `pin` (the smallest `unit_pin` of
    // units whose writes this one completes) a kind whose units carry pins
    // opens only while that pin still holds, and writes within it; the
    // others ignore it.
    [[nodiscard]] virtual Unit open_unit(std::span<const std::string> keys, std::string_view token,
                                         std::optional<uint64_t> pin, const platform::CancelToken& cancel) = 0;
    [[nodiscard]] Unit open_unit(std::span<const std::string> keys, std::string_view token,
                                 const platform::CancelToken& cancel) {
        return open_unit(keys, token, std::nullopt, cancel);
    }
    // Consumes the unit, makes it durable with the marks' state rows and
    // proves in the same commit that the claims still hold.
    virtual void close_unit(Unit unit, std::span<const Watermark> marks, std::string_view token,
                            const platform::CancelToken& cancel) = 0;
    // For a kind whose units carry pins: the claims of `keys` read again
    // while `pin` (a `unit_pin` of units over them) still holds, so that they
    // held without a break since that pin; the instant up to which they are
    // now known to hold (the lost-claim error when they are not). The others
    // answer `pin`.
    [[nodiscard]] virtual uint64_t hold_pin(std::span<const std::string> /*keys*/, std::string_view /*token*/,
                                            uint64_t pin, const platform::CancelToken& /*cancel*/) {
        return pin;
    }
    // Whether two closes of one run must never overlap (a destination whose
    // commits go through one run-wide fence); most close units concurrently.
    [[nodiscard]] virtual bool serial_closes() const { return false; }
};

static_assert(ClaimStore<UnitStore>);

}  // namespace quarry::lease
