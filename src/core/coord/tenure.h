#pragma once
// The tenure of a change-capture run: the claims it holds on its member
// tables, and the write units its apply lanes open under them.
//
// `acquire` opens the claims, announces the run on every member table,
// checks for peer runs and starts the keeper; lanes then open and close units
// concurrently (`open_inner`, `close`); `release` waits for the open units,
// refuses new ones, stops the keeper and gives the run back. Every open unit
// holds a read share of the tenure's gate, and `release` takes its write
// side; the gate is fair, so opens that arrive while `release` waits queue
// behind it and then find the run winding down.
//
// Dropping a tenure without `release` stops the keeper too, abandons the
// markers (with the guard's warning) and leaves the claims to lapse, for a
// later run to collect.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/common/naming.h"
#include "core/coord/give_back.h"
#include "core/coord/guard.h"
#include "core/coord/keeper.h"
#include "core/coord/lease.h"
#include "platform/cancel.h"
#include "platform/rw_gate.h"
#include "platform/time_limit.h"

namespace quarry::lease {

// "{keys}: the run is winding down".
[[nodiscard]] Error winding_down(std::span<const std::string> keys);
// Throws Transfer "internal: mark for unheld table {}" for the first mark
// that names none of `tables`.
void check_marks(std::span<const std::string> tables, std::span<const Watermark> marks);

template <UnitFence F>
class Tenure {
public:
    // One open write unit, owned by the lane that opened it until `close`
    // consumes it. Dropping it drops the unit (its transaction rolls back) and
    // gives the read share back.
    class Held {
    public:
        Held(Held&&) noexcept = default;
        Held& operator=(Held&&) noexcept = default;
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        ~Held() {
            // The unit goes before the share: nothing of it may outlive the
            // share that `release` waits for.
            unit_.reset();
        }

        [[nodiscard]] typename F::Unit& unit() { return *unit_; }
        [[nodiscard]] const std::vector<std::string>& tables() const noexcept { return tables_; }

    private:
        friend class Tenure;
        Held(typename F::Unit unit, std::vector<std::string> tables, platform::RwGate::Hold share)
            : unit_(std::move(unit)), tables_(std::move(tables)), share_(std::move(share)) {}

        std::optional<typename F::Unit> unit_;
        std::vector<std::string> tables_;
        platform::RwGate::Hold share_;
    };

    // Claims `tables` (destination names, member order) for `run`. Throws
    // quarry::Error; a failure after the first marker gives the run back first.
    [[nodiscard]] static std::unique_ptr<Tenure> acquire(std::shared_ptr<F> dest, naming::RunId run,
                                                         std::vector<std::string> tables,
                                                         const platform::CancelToken& cancel);

    Tenure(const Tenure&) = delete;
    Tenure& operator=(const Tenure&) = delete;
    ~Tenure();

    // Opens a unit for the given member tables. Throws quarry::Error: Locked
    // while winding down or once a claim is known lost.
    [[nodiscard]] Held open_inner(std::span<const std::string> tables, const platform::CancelToken& cancel);
    // Closes the unit with the marks; the unit is consumed either way.
    void close(Held held, std::span<const Watermark> marks, const platform::CancelToken& cancel);
    // Winds the run down and gives it back. Never fails. When `cancel` fires
    // before the open units are gone, the run is not given back: the keeper
    // stops, the markers are abandoned and the claims lapse.
    void release(const platform::CancelToken& cancel) noexcept;

    [[nodiscard]] const naming::RunId& run() const noexcept { return run_; }
    [[nodiscard]] bool lost() const noexcept { return lost_->load(); }
    // Cancelled once a claim is known lost (after `lost` turns true): waits
    // that must end at the loss register on it.
    [[nodiscard]] const platform::CancelToken& lost_signal() const noexcept { return lost_signal_; }
    // The refusal of every write once a claim is lost, naming all the run's claims.
    [[nodiscard]] Error lost_error() const { return no_longer_holds(keys_); }

private:
    Tenure(std::shared_ptr<F> dest, naming::RunId run, std::vector<std::string> keys,
           std::shared_ptr<std::atomic<bool>> lost, platform::CancelToken lost_signal,
           std::vector<AnnouncedTable> announced, Keeper keeper)
        : run_(std::move(run)),
          dest_(std::move(dest)),
          keys_(std::move(keys)),
          lost_(std::move(lost)),
          lost_signal_(std::move(lost_signal)),
          announced_(std::move(announced)),
          keeper_(std::move(keeper)) {}

    [[nodiscard]] std::vector<std::string> keys_of(std::span<const std::string> tables) const {
        std::vector<std::string> keys;
        keys.reserve(tables.size());
        for (const auto& t : tables) keys.push_back(dest_->lease_key(t));
        return keys;
    }
    void stop_keeper() noexcept {
        std::optional<Keeper> keeper;
        {
            std::lock_guard lock(keeper_mu_);
            keeper = std::exchange(keeper_, std::nullopt);
        }
        if (keeper) keeper->stop();
    }
    [[nodiscard]] std::vector<AnnouncedTable> take_announced() noexcept {
        std::lock_guard lock(announced_mu_);
        return std::exchange(announced_, {});
    }

    naming::RunId run_;
    std::shared_ptr<F> dest_;
    std::vector<std::string> keys_;
    std::shared_ptr<std::atomic<bool>> lost_;
    platform::CancelToken lost_signal_;
    platform::RwGate gate_;
    std::mutex announced_mu_;
    std::vector<AnnouncedTable> announced_;
    platform::RwGate close_lock_;  // used on its write side only, as a mutex
    std::mutex keeper_mu_;
    std::optional<Keeper> keeper_;
    std::atomic<bool> closing_{false};
};

template <UnitFence F>
std::unique_ptr<Tenure<F>> Tenure<F>::acquire(std::shared_ptr<F> dest, naming::RunId run,
                                              std::vector<std::string> tables, const platform::CancelToken& cancel) {
    const auto period = renew_period(ttl_secs());
    std::vector<std::string> keys;
    keys.reserve(tables.size());
    for (const auto& t : tables) keys.push_back(dest->lease_key(t));
    dest->lease_open(keys, run.token, cancel);

    std::vector<AnnouncedTable> announced;
    // The give-back is clean-up: a cancel of the claim does not leave the
    // markers behind, and a hung statement does not hold the run.
    const auto give_back = [&] {
        const platform::CleanupToken cleanup(cancel);
        give_back_run(*dest, *dest, run.token, std::move(announced), cleanup.token());
    };
    auto lost = std::make_shared<std::atomic<bool>>(false);
    const platform::CancelToken lost_signal;
    std::optional<Keeper> keeper;
    try {
        for (const auto& t : tables) {
            TableGuard g = dest->guard(t);
            auto marker = guard::announce(*g.store, g.table, run, cancel);
            announced.emplace_back(t, std::move(marker));
        }
        for (const auto& t : tables) {
            TableGuard g = dest->guard(t);
            guard::check_peers(*g.store, g.table, run, false, cancel);
        }
        // A run whose claims nobody renews would lose them while it writes:
        // a keeper that cannot start fails the run here, with its reason.
        keeper.emplace(Keeper::for_tenure(dest, keys, run.token, lost, period, lost_signal));
    } catch (...) {
        give_back();
        throw;
    }
    return std::unique_ptr<Tenure>(new Tenure(std::move(dest), std::move(run), std::move(keys), std::move(lost),
                                              lost_signal, std::move(announced), std::move(*keeper)));
}

template <UnitFence F>
Tenure<F>::~Tenure() {
    stop_keeper();
    for (auto& [table, marker] : take_announced()) std::move(marker).abandon();
}

template <UnitFence F>
typename Tenure<F>::Held Tenure<F>::open_inner(std::span<const std::string> tables,
                                               const platform::CancelToken& cancel) {
    const std::vector<std::string> keys = keys_of(tables);
    if (closing_.load()) throw winding_down(keys);
    if (lost_->load()) throw no_longer_holds(keys);
    std::optional<platform::RwGate::Hold> share = gate_.read(cancel);
    if (!share) throw Error::cancelled("the run was cancelled");
    if (closing_.load()) throw winding_down(keys);
    typename F::Unit unit = dest_->open_unit(keys, run_.token, cancel);
    return Held(std::move(unit), std::vector<std::string>(tables.begin(), tables.end()), std::move(*share));
}

template <UnitFence F>
void Tenure<F>::close(Held held, std::span<const Watermark> marks, const platform::CancelToken& cancel) {
    check_marks(held.tables_, marks);
    std::optional<platform::RwGate::Hold> serial;
    if (closes_serially(*dest_)) {
        serial = close_lock_.write(cancel);
        if (!serial) throw Error::cancelled("the run was cancelled");
    }
    typename F::Unit unit = std::move(*held.unit_);
    held.unit_.reset();
    try {
        dest_->close_unit(std::move(unit), marks, run_.token, cancel);
    } catch (...) {
        held.share_.reset();
        throw;
    }
    // The read share goes back before the close lock.
    held.share_.reset();
}

template <UnitFence F>
void Tenure<F>::release(const platform::CancelToken& cancel) noexcept {
    if (closing_.exchange(true)) return;
    std::optional<platform::RwGate::Hold> all = gate_.write(cancel);
    stop_keeper();
    if (!all) return;  // units may still write: the drop abandons the markers
    const platform::CleanupToken cleanup(cancel);
    give_back_run(*dest_, *dest_, run_.token, take_announced(), cleanup.token());
}

}  // namespace quarry::lease
