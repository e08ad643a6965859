#pragma once
// What every SQL destination does with its run's announcement to the peer
// guard: holds it while its marker stands, gives it back once the run's own
// working objects mark it (or at the run's end), and refuses destination
// tables that are the engine's own bookkeeping.

#include <mutex>
#include <optional>
#include <string_view>

#include "core/coord/guard.h"
#include "platform/cancel.h"

namespace quarry::sink {

// The announcement a destination holds. Its lock is held only to put the
// announcement in or take it out, never across a statement. One still held
// when the slot goes (a run abandoned by a cancel) is abandoned: its marker
// stays, and the next run names it.
class AnnouncementSlot {
public:
    AnnouncementSlot() = default;
    AnnouncementSlot(const AnnouncementSlot&) = delete;
    AnnouncementSlot& operator=(const AnnouncementSlot&) = delete;
    ~AnnouncementSlot();

    // Holds `announced`; one held before is abandoned.
    void hold(guard::Announced announced);
    [[nodiscard]] bool holds() const;
    // The held announcement, leaving the slot empty.
    [[nodiscard]] std::optional<guard::Announced> take();

private:
    mutable std::mutex mu_;
    std::optional<guard::Announced> held_;
};

// Gives `announced` back through `store`. Never fails: markers that stay are
// named on standard error. A run whose caller cancelled (after its commit, or
// on its way out) still gives its marker back, under a time limit of its own,
// since a marker left behind would refuse the next run.
void give_back(guard::GuardStore& store, guard::Announced announced, const platform::CancelToken& cancel) noexcept;

// Throws InvalidInput when the table part `bare` of the destination `name`
// is one of the engine's own tables (state, run markers, working tables): a
// load into one would replace or corrupt the run's own bookkeeping.
void refuse_own_table(std::string_view name, std::string_view bare);

}  // namespace quarry::sink
