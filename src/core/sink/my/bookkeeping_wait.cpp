#include "core/sink/my/bookkeeping_wait.h"

#include <span>
#include <string>

#include "core/common/error.h"
#include "core/sink/lock_wait.h"
#include "core/sink/my/lease.h"
#include "core/sink/my/lock_limit.h"

namespace quarry::sink::mysql {

bool waited_out(const platform::MyError& e) noexcept { return e.from_server() && e.code() == kLockWaitTimeout; }

void bounded_bookkeeping(const MySqlShared& shared, platform::MyConn& conn, std::string_view step,
                         std::string_view table, uint64_t wait_secs, const platform::CancelToken& cancel,
                         const std::function<void()>& body, std::string_view outcome) {
    for (int attempt = 1;; ++attempt) {
        try {
            body();
            return;
        } catch (const platform::MyError& e) {
            if (!waited_out(e)) throw;
        }
        // The server undid the statement alone: with no transaction open,
        // nothing else of the try stays to take back.
        if (attempt < lock_wait::kTries && lock_wait::pause_after(attempt, cancel)) continue;
        if (cancel.cancelled()) throw Error::cancelled(std::string(step) + ": cancelled while waiting for a lock");
        // Asked now, while whoever held the lock most likely still does.
        const std::string one(table);
        std::string holders;
        try {
            holders = my_lock_holders(conn, shared.database, std::span(&one, 1), platform::check_of(cancel));
        } catch (const std::exception&) {
            // The failure does without them.
        }
        throw lock_wait::exhausted(step, my_fq(shared.database, table), attempt, std::to_string(wait_secs) + "s",
                                   holders.empty() ? "the server does not say which session" : holders, outcome);
    }
}

}  // namespace quarry::sink::mysql
