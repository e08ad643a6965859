#pragma once
// Giving back a change-capture run at its end: the objects of the run as a
// whole, then for each table its scratch objects, its markers and its claim.
//
// It never fails. Every failure becomes one "quarry: " warning on standard
// error that says what stays behind; what stays is left to a later run, which
// collects the lapsed claim after the time-to-live and finishes the clean-up.
// A claim is closed only once everything it protects is gone.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/coord/guard.h"
#include "core/coord/lease.h"
#include "platform/cancel.h"

namespace quarry::lease {

// One member table and the markers announced on it.
using AnnouncedTable = std::pair<std::string, guard::Announced>;

// Gives the run back, tables one at a time in list order. Every marker handle
// ends released or abandoned. `cancel` should be one that has not fired.
void give_back_run(Fence& fence, LeaseStore& leases, std::string_view token, std::vector<AnnouncedTable> announced,
                   const platform::CancelToken& cancel) noexcept;

}  // namespace quarry::lease
