#pragma once
// Where a first load from MariaDB starts, beside an application that keeps
// two-phase XA transactions in flight.
//
// A transaction prepared before the load's position and without an outcome
// there is outside both the load, which cannot see its changes, and the log
// after the position, which holds only its outcome. One that changed no
// followed table does not matter. For one that did, the load waits for its
// outcome, reading the log on, for kLoadXaWait at most; once the outcome is
// in the log, the load starts from before that transaction's XA PREPARE: the
// follow then reads the prepare and the outcome, and applies again what
// committed between the two positions (a change applied again lands as it
// stands). One whose prepare the log the server holds does not show counts
// as one that changed a followed table; once the server no longer lists it,
// the position is read anew.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/common/error.h"
#include "core/logbased/binlog_xa_scan.h"

namespace quarry::platform {
class CancelToken;
}

namespace quarry::logbased::mysource {

// How long a first load waits for the outcomes of the prepared transactions
// that hold it back before it refuses.
inline constexpr std::chrono::seconds kLoadXaWait{5};

// The position a first load of `scan`'s tables starts from (packed as
// pack_pos packs it), read with `position_form` (master_position's form).
// Refuses (load_held_back) where transactions that hold the load back stay
// prepared for kLoadXaWait.
[[nodiscard]] uint64_t load_position(const LoadScan& scan, size_t& position_form, const platform::CancelToken& cancel);

// The refusal of a first load that prepared transactions held back (`held`,
// those whose outcome did not come): it names each, what it changed, and
// says to wait for the application to end it, ending it by hand only if it
// is abandoned.
[[nodiscard]] Error load_held_back(std::span<const PreparedAtLoad> held);

}  // namespace quarry::logbased::mysource
