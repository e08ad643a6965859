#pragma once
// How a change-capture call's statements on quarry's own tables
// (`_quarry_state`, `_quarry_lease`) outside its units wait for a lock: at
// its start (the state reads, the opening of its claims, the look at a
// peer's claim) and at its end (the give-back of its claims). Another
// session may hold those tables (a DBA's `LOCK TABLES … WRITE`, an open
// transaction that read them with an `OPTIMIZE TABLE` queued behind it), and
// the server would let such a statement wait for its own lock_wait_timeout,
// a day by default. The session that sends them bounds its waits, as a
// unit's does (follow_lock_wait); a statement whose wait ran out is sent
// again, for lock_wait::kTries tries in all, and then the call fails with
// Locked naming the sessions that hold the table.

#include <cstdint>
#include <functional>
#include <string_view>

#include "core/sink/my/sink.h"
#include "platform/cancel.h"
#include "platform/mysql.h"

namespace quarry::sink::mysql {

// What a call refused for a lock at its start leaves, and what to do.
inline constexpr std::string_view kHeldAtStart =
    "Nothing has been created or copied yet. End or commit that session, then run again.";

// Whether the server ended the statement on its lock-wait limit (a metadata
// lock or a row lock): the statement did nothing.
[[nodiscard]] bool waited_out(const platform::MyError& e) noexcept;

// Runs `body`, whose statements go to `conn`, a session of `shared` whose
// lock waits last at most `wait_secs`, and which opens no transaction of
// its own. When one of them waited out its limit (waited_out, thrown by
// `body` as it came), `body` runs again after a pause, lock_wait::kTries
// times in all; then throws Locked for `step` on `table` (a bare name in
// the destination's database), naming the sessions that hold it, and ending
// with `outcome`. Anything else `body` throws passes unchanged.
void bounded_bookkeeping(const MySqlShared& shared, platform::MyConn& conn, std::string_view step,
                         std::string_view table, uint64_t wait_secs, const platform::CancelToken& cancel,
                         const std::function<void()>& body, std::string_view outcome = kHeldAtStart);

}  // namespace quarry::sink::mysql
