#include "core/coord/tenure.h"

#include <algorithm>

namespace quarry::lease {

Error winding_down(std::span<const std::string> keys) {
    std::string joined;
    for (const auto& key : keys) {
        if (!joined.empty()) joined += ", ";
        joined += key;
    }
    return Error::locked(joined + ": the run is winding down");
}

void check_marks(std::span<const std::string> tables, std::span<const Watermark> marks) {
    for (const auto& mark : marks)
        if (std::find(tables.begin(), tables.end(), mark.dest_table) == tables.end())
            throw Error::transfer("internal: mark for unheld table " + mark.dest_table);
}

std::unique_ptr<Tenure> Tenure::acquire(std::shared_ptr<UnitStore> dest, naming::RunId run,
                                        std::vector<std::string> tables, const platform::CancelToken& cancel,
                                        std::string_view drain) {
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
        // Every table is looked at before any is refused: a killed group
        // left its objects on each of them, and one refusal names them all.
        std::vector<guard::PeerRefusal> refusals;
        for (const auto& t : tables) {
            TableGuard g = dest->guard(t);
            guard::check_peers(*g.store, g.table, run, false, cancel, drain, &refusals);
        }
        if (!refusals.empty()) throw guard::group_refusal(refusals);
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

Tenure::~Tenure() {
    stop_keeper();
    for (auto& [table, marker] : take_announced()) std::move(marker).abandon();
}

Tenure::Held Tenure::open_inner(std::span<const std::string> tables, const platform::CancelToken& cancel,
                                std::optional<uint64_t> pin) {
    const std::vector<std::string> keys = keys_of(tables);
    if (closing_.load()) throw winding_down(keys);
    if (lost_->load()) throw no_longer_holds(keys);
    std::optional<platform::RwGate::Hold> share = gate_.read(cancel);
    if (!share) throw Error::cancelled("the run was cancelled");
    if (closing_.load()) throw winding_down(keys);
    UnitStore::Unit unit = dest_->open_unit(keys, run_.token, pin, cancel);
    return Held(std::move(unit), std::vector<std::string>(tables.begin(), tables.end()), std::move(*share));
}

uint64_t Tenure::hold_pin(std::span<const std::string> tables, uint64_t pin, const platform::CancelToken& cancel) {
    const std::vector<std::string> keys = keys_of(tables);
    if (lost_->load()) throw no_longer_holds(keys);
    return dest_->hold_pin(keys, run_.token, pin, cancel);
}

void Tenure::close(Held held, std::span<const Watermark> marks, const platform::CancelToken& cancel) {
    check_marks(held.tables_, marks);
    std::optional<platform::RwGate::Hold> serial;
    if (dest_->serial_closes()) {
        serial = close_lock_.write(cancel);
        if (!serial) throw Error::cancelled("the run was cancelled");
    }
    UnitStore::Unit unit = std::move(*held.unit_);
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

void Tenure::release(const platform::CancelToken& cancel) noexcept {
    if (closing_.exchange(true)) return;
    std::optional<platform::RwGate::Hold> all = gate_.write(cancel);
    stop_keeper();
    if (!all) return;  // units may still write: the drop abandons the markers
    const platform::CleanupToken cleanup(cancel);
    give_back_run(*dest_, *dest_, run_.token, take_announced(), cleanup.token());
}

}  // namespace quarry::lease
