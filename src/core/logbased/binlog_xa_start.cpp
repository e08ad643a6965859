#include "core/logbased/binlog_xa_start.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/logbased/binlog_xa.h"
#include "core/logbased/mysource.h"
#include "platform/cancel.h"
#include "platform/cancel_check.h"
#include "platform/joined.h"
#include "platform/sleep.h"

namespace quarry::logbased::mysource {

namespace {

using wire::mybinlog::Xid;
using Clock = std::chrono::steady_clock;

// Waits while the server lists any of `held` whose prepare the log does not
// show, asking every kXaPollMillis until `deadline`; each one it no longer
// lists has ended.
void await_unlisted(const platform::MyPool& pool, std::span<PreparedAtLoad> held, Clock::time_point deadline,
                    const platform::CancelToken& cancel) {
    const auto unplaced = [](const PreparedAtLoad& p) { return p.start == 0 && !p.ended; };
    if (std::none_of(held.begin(), held.end(), unplaced)) return;
    for (;;) {
        const std::vector<Xid> listed = prepared_xas(pool);
        bool waiting = false;
        for (PreparedAtLoad& p : held) {
            if (!unplaced(p)) continue;
            p.ended = std::find(listed.begin(), listed.end(), p.xid) == listed.end();
            waiting = waiting || !p.ended;
        }
        const Clock::time_point now = Clock::now();
        if (!waiting || now >= deadline) return;
        const auto left = std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(kXaPollMillis));
        if (!platform::sleep_for(left, cancel)) throw Error::cancelled("log_based: first load cancelled");
    }
}

}  // namespace

uint64_t load_position(const LoadScan& scan, size_t& position_form, const platform::CancelToken& cancel) {
    const platform::CancelCheck check = platform::check_of(cancel);
    // From the first wait on: reading the log up to the position is no part of it.
    std::optional<Clock::time_point> deadline;
    for (;;) {
        // The list is read after the position: a transaction it shows was
        // logged before the list was read, so the log up to the position
        // read after it shows its prepare or its outcome, unless its prepare
        // lies before the stretch the log is read from.
        const std::pair<std::string, uint32_t> at = master_position(scan.pool, position_form, check);
        const std::vector<Xid> listed = prepared_xas(scan.pool);
        const std::pair<std::string, uint32_t> until = master_position(scan.pool, position_form, check);
        LoadLog log = prepared_at_load(scan, at, until, listed, cancel);
        std::vector<PreparedAtLoad> held;
        for (PreparedAtLoad& p : log.prepared)
            if (p.holds_load()) held.push_back(std::move(p));
        const uint64_t position = pack_pos(at.first, at.second);
        if (held.empty()) return position;

        if (!deadline) deadline = Clock::now() + kLoadXaWait;
        read_outcomes(scan, until, held, *deadline, cancel);
        await_unlisted(scan.pool, held, *deadline, cancel);
        if (cancel.cancelled()) throw Error::cancelled("log_based: first load cancelled");
        std::vector<PreparedAtLoad> still;
        for (const PreparedAtLoad& p : held)
            if (!p.ended) still.push_back(p);
        if (!still.empty()) throw load_held_back(still);
        // One whose prepare the log does not show has ended: the position is
        // read anew, past its outcome.
        if (std::any_of(held.begin(), held.end(), [](const PreparedAtLoad& p) { return p.start == 0; })) continue;
        uint64_t start = position;
        for (const PreparedAtLoad& p : held) start = std::min(start, p.start);
        // A definition change of a followed table after that prepare would
        // meet the follow behind the held transaction, where it cannot be
        // applied: the position is read anew, past it. Every transaction
        // waited for has ended, and those prepared since lie past it.
        if (log.redefined > start) continue;
        return start;
    }
}

Error load_held_back(std::span<const PreparedAtLoad> held) {
    const bool one = held.size() == 1;
    std::vector<std::string> named;
    std::vector<std::string> ends;
    for (const PreparedAtLoad& p : held) {
        const std::string xid = wire::mybinlog::xid_text(p.xid);
        named.push_back(xid + (p.start == 0 ? ", whose XA PREPARE lies in no binary log file the server still holds, "
                                              "so which tables it changed cannot be told"
                                            : ", which changed " + platform::joined(p.members, ", ")));
        ends.push_back("XA COMMIT " + xid + " or XA ROLLBACK " + xid);
    }
    return Error::invalid_input(
        std::string("log_based: the source holds ") +
        (one ? "a prepared XA transaction (" : "prepared XA transactions (") + platform::joined(named, "; ") +
        ") from before the first load's position, and " + (one ? "its" : "their") +
        " XA COMMIT or XA ROLLBACK did not come within the " + std::to_string(kLoadXaWait.count()) +
        " seconds a first load waits: the load cannot start while a change of a followed table that it does not "
        "see has no outcome in the binary log. Nothing was loaded. Wait for the application that prepared " +
        (one ? "it to end it" : "them to end them") + ", then run again. Only if " + (one ? "it is" : "one is") +
        " abandoned (its application will never end it), end it by hand, as its application would have: " +
        platform::joined(ends, "; ") + ", then run again.");
}

}  // namespace quarry::logbased::mysource
