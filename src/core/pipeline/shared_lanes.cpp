/*
 * Takes a load's lanes from the budget of the calling thread's current share and hands the grant
 * to the caller, whose object holds them.
 */
#include "core/pipeline/shared_lanes.h"

#include <string>

#include "core/common/error.h"
#include "core/common/progress.h"

namespace quarry::pipeline {

std::optional<ConnBudget::Lanes> shared_lanes(uint64_t workers, bool asked, const platform::CancelToken& cancel) {
    const ConnShare* share = ConnShare::current();
    if (share == nullptr) return std::nullopt;
    std::optional<ConnBudget::Lanes> lanes = share->budget->lanes(share->group, workers, cancel);
    // An empty grant becomes an error here, so the caller's nullopt can only mean that there is no
    // share.
    if (!lanes) throw Error::cancelled("the run was cancelled before it finished");
    // With 8 workers and 3 lanes granted the text starts "8 lanes lowered to 3"; a full grant says
    // nothing.
    if (lanes->count() < workers) {
        progress::warn_or_note(std::to_string(workers) + " lanes lowered to " + std::to_string(lanes->count()) +
                                   ": the call's " + std::to_string(share->budget->groups()) +
                                   " slot groups share the connections the servers had left when it started (" +
                                   share->budget->deciding() + ")",
                               asked);
    }
    return lanes;
}

}  // namespace quarry::pipeline
