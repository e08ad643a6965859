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
#include <string_view>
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

        [[nodiscard]] UnitStore::Unit& unit() { return *unit_; }
        [[nodiscard]] const std::vector<std::string>& tables() const noexcept { return tables_; }

    private:
        friend class Tenure;
        Held(UnitStore::Unit unit, std::vector<std::string> tables, platform::RwGate::Hold share)
            : unit_(std::move(unit)), tables_(std::move(tables)), share_(std::move(share)) {}

        std::optional<UnitStore::Unit> unit_;
        std::vector<std::string> tables_;
        platform::RwGate::Hold share_;
    };

    // Claims `tables` (destination names, member order) for `run`. Throws
    // quarry::Error; a failure after the first marker gives the run back first.
    // `drain`: why two runs from the run's source cannot share a table, for
    // the refusal of a peer (guard::check_peers).
    [[nodiscard]] static std::unique_ptr<Tenure> acquire(std::shared_ptr<UnitStore> dest, naming::RunId run,
                                                         std::vector<std::string> tables,
                                                         const platform::CancelToken& cancel,
                                                         std::string_view drain = {});

    Tenure(const Tenure&) = delete;
    Tenure& operator=(const Tenure&) = delete;
    ~Tenure();

    // Opens a unit for the given member tables; `pin` is handed on to the
    // destination's open (UnitStore::open_unit). Throws quarry::Error:
    // Locked while winding down or once a claim is known lost.
    [[nodiscard]] Held open_inner(std::span<const std::string> tables, const platform::CancelToken& cancel,
                                  std::optional<uint64_t> pin = std::nullopt);
    // The pin of units over the given member tables read again within it
    // (UnitStore::hold_pin). Throws quarry::Error: Locked once a claim is
    // known lost.
    [[nodiscard]] uint64_t hold_pin(std::span<const std::string> tables, uint64_t pin,
                                    const platform::CancelToken& cancel);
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
    Tenure(std::shared_ptr<UnitStore> dest, naming::RunId run, std::vector<std::string> keys,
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
    std::shared_ptr<UnitStore> dest_;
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

}  // namespace quarry::lease
