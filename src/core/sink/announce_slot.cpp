/*
 * Keeps a run's guard announcement until someone takes it: hold() fills the slot, take() empties
 * it, and the destructor abandons what is left. give_back() releases a taken announcement through
 * the store and swallows failures. refuse_own_table() is independent of the slot.
 */
#include "core/sink/announce_slot.h"

#include <chrono>
#include <string>
#include <utility>

#include "core/common/error.h"
#include "core/common/naming.h"
#include "platform/time_limit.h"

namespace quarry::sink {
AnnouncementSlot::~AnnouncementSlot() {
    if (std::optional<guard::Announced> left = take()) std::move(*left).abandon();
}

void AnnouncementSlot::hold(guard::Announced announced) {
    // take() locks mu_ itself and the mutex is not recursive, so it must run before the lock
    // below; the earlier announcement is thus abandoned without the lock held.
    std::optional<guard::Announced> earlier = take();
    if (earlier) std::move(*earlier).abandon();
    std::lock_guard lock(mu_);
    held_.emplace(std::move(announced));
}

bool AnnouncementSlot::holds() const {
    std::lock_guard lock(mu_);
    return held_.has_value();
}

std::optional<guard::Announced> AnnouncementSlot::take() {
    std::optional<guard::Announced> out;
    std::lock_guard lock(mu_);
    // Swapping with an empty optional leaves held_ empty, whereas moving from it would leave it
    // engaged and holds() true.
    out.swap(held_);
    return out;
}

void give_back(guard::GuardStore& store, guard::Announced announced, const platform::CancelToken& cancel) noexcept {
    try {
        const platform::CleanupToken cleanup(cancel);
        (void)guard::release_or_abandon(store, std::move(announced), cleanup.token());
    } catch (...) {
        // The give-back never changes its caller's outcome; release_or_abandon
        // has already warned about whatever stays.
    }
}

void refuse_own_table(std::string_view name, std::string_view bare) {
    if (!naming::is_artifact(bare)) return;
    throw Error::invalid_input("dest_table '" + std::string(name) +
                               "' names one of quarry's own tables (its "
                               "incremental state, run markers or working tables): choose another destination table");
}

}  // namespace quarry::sink
