/*
 * Runs the clean-up as a chain in which a failed step keeps the later ones from happening. A
 * failure of `close_run` ends the work for all tables, while a failure inside `give_back_table`
 * ends it for that table alone. Each path consumes the marker handle, by release or by `abandon`,
 * because a handle destroyed unfinished writes an internal warning of its own.
 */
#include "core/coord/give_back.h"

#include <exception>
#include <optional>

#include "core/common/stderr.h"

namespace quarry::lease {
namespace {

// Rethrowing is the way to reach the message behind an `exception_ptr`; anything not derived from
// `std::exception` has no text to give.
std::string display(std::exception_ptr err) {
    try {
        std::rethrow_exception(std::move(err));
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

void abandon_all(std::vector<AnnouncedTable>& announced) {
    for (auto& [table, marker] : announced) std::move(marker).abandon();
}

// One table: sweep its scratch, release its markers, close its claim.
void give_back_table(Fence& fence, std::string_view token, AnnouncedTable& entry, const platform::CancelToken& cancel) {
    auto& [table, marker] = entry;
    TableGuard g;
    try {
        // Without a guard there is no store to sweep or release through, so the markers are left
        // in place.
        g = fence.guard(table);
    } catch (...) {
        std::move(marker).abandon();
        return;
    }
    try {
        g.store->sweep_run(g.table, token, cancel);
    } catch (...) {
        progress::write_stderr("quarry: " + g.store->dest_label(g.table) + ": could not drop this run's scratch (" +
                               display(std::current_exception()) +
                               "); its claim is kept so the next run collects it after the TTL "
                               "and retries the drop\n");
        std::move(marker).abandon();
        return;
    }
    // An empty result means at least one marker could not be dropped. The handle was then
    // abandoned already, and the claim must stay open.
    std::optional<guard::Released> released = guard::release_or_abandon(*g.store, std::move(marker), cancel);
    if (released) g.store->lease_close(std::move(released->label), std::move(released->token), cancel);
}

}  // namespace

void give_back_run(Fence& fence, LeaseStore& leases, std::string_view token, std::vector<AnnouncedTable> announced,
                   const platform::CancelToken& cancel) noexcept {
    try {
        leases.close_run(token, cancel);
    } catch (...) {
        progress::write_stderr("quarry: could not drop run " + std::string(token) + "'s own objects (" +
                               display(std::current_exception()) +
                               "); every claim is kept so the next run collects them after the "
                               "TTL\n");
        abandon_all(announced);
        return;
    }
    for (auto& entry : announced) {
        try {
            give_back_table(fence, token, entry, cancel);
        } catch (...) {
            // Only a failure to allocate a warning gets here; the marker is
            // given up on so that no handle is dropped unreleased.
            if (!entry.second.done()) std::move(entry.second).abandon();
        }
    }
}

}  // namespace quarry::lease
