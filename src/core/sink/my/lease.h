#pragma once
// The lease rows of a MySQL destination as the change-capture side keeps
// them: the lease table's creation, opening a run's claims, their background
// renewal and the read of the claims a run still holds. The peer guard
// (my_guard.h) collects and closes the same rows.
//
// Values are bound parameters; only the quoted table name is spliced.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sink/my/sink.h"
#include "platform/cancel.h"
#include "platform/my_pool.h"

namespace quarry::sink::mysql {

// A lock-wait timeout and a missing table, as the server numbers them.
inline constexpr unsigned kLockWaitTimeout = 1205;
inline constexpr unsigned kNoSuchTable = 1146;

// The `_quarry_lease` table of one database and the statements on it: the
// change store opens, renews and proves its claims with them, and the peer
// guard reads, collects and closes the same rows. Values are bound (`?`, in
// the order given).
class LeaseTable {
public:
    explicit LeaseTable(std::string_view database) : name_(my_fq(database, "_quarry_lease")) {}

    // The quoted database, "." and the quoted `_quarry_lease`.
    [[nodiscard]] const std::string& name() const noexcept { return name_; }
    // The table's definition (lease_table_ddl).
    [[nodiscard]] std::string ddl(bool fold_case) const;
    // key, token, seconds: a claim expiring that many seconds from now; an
    // existing one gets the new expiry and keeps its collected mark.
    [[nodiscard]] std::string open_sql() const;
    // seconds, key, token: extends an uncollected claim from the server's clock.
    [[nodiscard]] std::string extend_sql() const;
    // token: the keys of its uncollected claims.
    [[nodiscard]] std::string unclaimed_sql() const;
    // key, token: locks the uncollected claim until the transaction ends.
    [[nodiscard]] std::string hold_sql() const;
    // The same lock, answering the milliseconds the claim has left by the
    // destination's clock (below 0 once lapsed).
    [[nodiscard]] std::string hold_left_sql() const;
    // key, token: the claim's collected mark.
    [[nodiscard]] std::string collected_sql() const;
    // key, token: "FROM … WHERE …", one row while the claim is uncollected,
    // for a statement that is to change something only then.
    [[nodiscard]] std::string held_from() const;
    // key, token: (seconds left, collected).
    [[nodiscard]] std::string state_sql() const;
    // key, token: (collected, lapsed), the row locked for the collect.
    [[nodiscard]] std::string lock_for_collect_sql() const;
    // key, token.
    [[nodiscard]] std::string collect_sql() const;
    // key, token.
    [[nodiscard]] std::string close_sql() const;

private:
    std::string name_;
};

// The lease table's definition, its key comparing as the server compares
// table names (bookkeeping_keys.h): without regard to letter case where it
// folds them (`fold_case`).
[[nodiscard]] std::string lease_table_ddl(std::string_view lease_table, bool fold_case);

// The longest a follow's statement waits for a lock at the destination (a
// table's metadata lock, a row lock), in whole seconds, under claims that
// last `ttl_secs`: one renewal period of theirs (lease::renew_period). A
// unit locks its claim rows from its start to its commit, where the keeper
// cannot renew them, and extends them at its close once a period has
// passed: a unit that waits out a lock or two still commits well within
// its claims' life, and one whose wait ran out is taken back and applied
// again, so that a DBA's statement queued behind a window waits no longer
// than that window.
[[nodiscard]] uint64_t follow_lock_wait(uint64_t ttl_secs) noexcept;

// Row locks on `conn` wait at most a second, and with `table_wait` a
// table's metadata lock at most that many seconds. Throws Transfer
// "mysql: SET SESSION innodb_lock_wait_timeout: {}".
void short_lock_wait(platform::MyConn& conn, const platform::CancelCheck& check, uint64_t table_wait = 0);
// Runs `body` with those lock waits and restores the server's defaults
// afterwards; a connection whose defaults could not be restored is closed
// instead of going back to the pool, so that the next holder never gives
// up on a lock that soon.
void with_short_lock_wait(platform::MyPooledConn& conn, const platform::CancelCheck& check,
                          const std::function<void()>& body, uint64_t table_wait = 0);

// A pooled connection for the lease statements (MySqlShared::conn).
[[nodiscard]] platform::MyPooledConn lease_conn(const MySqlShared& shared, const platform::CancelToken& cancel);

// Whether the database has a table of that name (unquoted), as the catalog
// says. Throws platform::MyError.
[[nodiscard]] bool table_exists(platform::MyConn& conn, std::string_view database, std::string_view table,
                                const platform::CancelToken& cancel);
// Creates the lease table when missing; true when it was missing. Throws
// Transfer "lease table: {}".
bool ensure_lease_table(const MySqlShared& shared, const platform::CancelToken& cancel);
// One claim of `token` per key in the lease table of `database` (there
// already), expiring `ttl` seconds from now; an existing claim gets the new
// expiry and keeps its collected mark, so that it may be sent again. A
// statement that waited out the session's lock wait is thrown as it came
// (platform::MyError); other failures throw Transfer "lease open: {}" (later
// keys get no row).
void lease_insert(platform::MyConn& conn, std::string_view database, std::span<const std::string> keys,
                  std::string_view token, uint64_t ttl, const platform::CancelToken& cancel);
// Drops the table `name` (unquoted) of the database when it holds no row and
// no other session uses it: the table locked for writing, waiting a second
// at most, for the look and the drop. Best effort: a table in use, or one the
// drop fails on, stays.
void drop_if_empty(const MySqlShared& shared, std::string_view name, const platform::CancelToken& cancel) noexcept;
// Extends the token's uncollected claims of `keys` by `ttl` seconds. A claim
// whose row an open unit holds is skipped after a second's wait and not
// counted; the table's metadata lock is waited for at most as long as a
// follow's statement waits (follow_lock_wait). Throws Transfer "lease
// renew: {}".
[[nodiscard]] uint64_t lease_renew(const MySqlShared& shared, std::span<const std::string> keys, std::string_view token,
                                   uint64_t ttl, const platform::CancelToken& cancel);
// The keys of the token's claims that are not collected, read under the
// same wait for the table's metadata lock as `lease_renew` for claims of
// `ttl` seconds. Throws Transfer "lease read: {}".
[[nodiscard]] std::vector<std::string> lease_unclaimed(const MySqlShared& shared, std::string_view token,
                                                       uint64_t ttl, const platform::CancelToken& cancel);

}  // namespace quarry::sink::mysql
