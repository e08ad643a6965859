/*
 * Builds the SQL for a table of leases, one row per destination key and token, and runs the
 * statements that create the table, open, renew and list leases, and drop the table once empty. A
 * row lives on two columns: expires_at, set from the server's UTC clock so that clients' clocks
 * play no part, and collected, which once set shuts the row out of extending and holding. The
 * table must exist before lease_insert runs. Renewing and listing go through with_short_lock_wait,
 * which bounds the lock waits and resets the pooled session afterwards.
 */
#include "core/sink/my/lease.h"

#include <algorithm>
#include <utility>

#include "core/common/error.h"
#include "core/coord/lease.h"
#include "core/sink/my/bookkeeping_keys.h"
#include "core/sink/my/guard.h"

namespace quarry::sink::mysql {

using platform::check_of;
using platform::MyError;

// The primary key over both columns is what lets open_sql find an existing row and update it, and
// what lets several tokens hold rows for one dest_key.
std::string lease_table_ddl(std::string_view lease_table, bool fold_case) {
    return "CREATE TABLE IF NOT EXISTS " + std::string(lease_table) + " (dest_key " +
           key_type("dest_key", fold_case) +
           ", token VARCHAR(64) NOT NULL, expires_at DATETIME(6) NOT NULL, collected TINYINT NOT NULL DEFAULT 0, "
           "PRIMARY KEY (dest_key, token)) ENGINE=InnoDB";
}

std::string LeaseTable::ddl(bool fold_case) const { return lease_table_ddl(name_, fold_case); }

// Opening a lease again moves only its expiry. `collected` keeps its value, so a row already
// collected is not revived.
std::string LeaseTable::open_sql() const {
    return "INSERT INTO " + name_ +
           " (dest_key, token, expires_at) VALUES (?, ?, UTC_TIMESTAMP(6) + INTERVAL ? SECOND) "
           "ON DUPLICATE KEY UPDATE expires_at = VALUES(expires_at)";
}

// The seconds are bound first, then key and token, unlike in open_sql. Expiry is not tested: a
// lapsed row can still be extended until it is collected.
std::string LeaseTable::extend_sql() const {
    return "UPDATE " + name_ +
           " SET expires_at = UTC_TIMESTAMP(6) + INTERVAL ? SECOND WHERE dest_key = ? AND token = ? AND "
           "collected = 0";
}

std::string LeaseTable::unclaimed_sql() const {
    return "SELECT dest_key FROM " + name_ + " WHERE token = ? AND collected = 0";
}

// The row lock lasts until the transaction ends, so the caller needs one open for the hold to mean
// anything. No row back means the lease is collected or gone.
std::string LeaseTable::hold_sql() const {
    return "SELECT 1 FROM " + name_ + " WHERE dest_key = ? AND token = ? AND collected = 0 FOR UPDATE";
}

// The same hold, with the milliseconds left, which are negative once the lease has lapsed.
std::string LeaseTable::hold_left_sql() const {
    return "SELECT TIMESTAMPDIFF(MICROSECOND, UTC_TIMESTAMP(6), expires_at) DIV 1000 FROM " + name_ +
           " WHERE dest_key = ? AND token = ? AND collected = 0 FOR UPDATE";
}

// Takes no lock and does not filter on the flag, so a collected lease (1) can be told from a
// missing one (no row).
std::string LeaseTable::collected_sql() const {
    return "SELECT collected FROM " + name_ + " WHERE dest_key = ? AND token = ?";
}

// Only the tail of a statement: the caller puts its own head before it and binds key, then token.
std::string LeaseTable::held_from() const {
    return "FROM " + name_ + " WHERE dest_key = ? AND token = ? AND collected = 0";
}

// With 1,200,000 microseconds left the product is 1.2 and the answer 2, while a lease 300,000 past
// its end gives 0.
std::string LeaseTable::state_sql() const {
    // Whole seconds left rounded up (guard::ClaimState), where SECOND would cut
    // them down; the product is exact, where a division would round.
    return "SELECT CAST(CEILING(TIMESTAMPDIFF(MICROSECOND, UTC_TIMESTAMP(6), expires_at) * 0.000001) AS SIGNED), "
           "collected FROM " +
           name_ +
           " WHERE dest_key = ? AND token = ?";
}

// Reads flag and expiry under the row's lock, so no renewal can slip in between this look and
// collect_sql in the same transaction. A lease that ends at this very microsecond counts as
// expired.
std::string LeaseTable::lock_for_collect_sql() const {
    return "SELECT collected, expires_at <= UTC_TIMESTAMP(6) FROM " + name_ +
           " WHERE dest_key = ? AND token = ? FOR UPDATE";
}

// Tests neither expiry nor the flag, so that decision has to be made beforehand, under the lock
// from lock_for_collect_sql.
std::string LeaseTable::collect_sql() const {
    return "UPDATE " + name_ + " SET collected = 1 WHERE dest_key = ? AND token = ?";
}

// Deletes the row whether collected or not; a missing row is no error.
std::string LeaseTable::close_sql() const { return "DELETE FROM " + name_ + " WHERE dest_key = ? AND token = ?"; }

uint64_t follow_lock_wait(uint64_t ttl_secs) noexcept {
    // At least 1, because short_lock_wait reads 0 as leaving the table lock's limit alone.
    return std::max<uint64_t>(1, static_cast<uint64_t>(lease::renew_period(ttl_secs).count()));
}

// innodb_lock_wait_timeout bounds waits for row locks, lock_wait_timeout those for the table's
// metadata lock. Both stay on the session until reset, so a pooled connection should come here
// through with_short_lock_wait.
void short_lock_wait(platform::MyConn& conn, const platform::CancelCheck& check, uint64_t table_wait) {
    try {
        (void)conn.exec("SET SESSION innodb_lock_wait_timeout = 1" +
                            (table_wait == 0 ? std::string() : ", lock_wait_timeout = " + std::to_string(table_wait)),
                        check);
    } catch (const MyError& e) {
        throw Error::transfer("mysql: SET SESSION innodb_lock_wait_timeout: " + std::string(e.what()));
    }
}

void with_short_lock_wait(platform::MyPooledConn& conn, const platform::CancelCheck& check,
                          const std::function<void()>& body, uint64_t table_wait) {
    short_lock_wait(*conn, check, table_wait);
    // Resets just the settings that were changed; DEFAULT puts a session variable back to the
    // server's global value.
    const auto restore = [&] {
        try {
            (void)conn->exec(table_wait == 0
                                 ? "SET SESSION innodb_lock_wait_timeout = DEFAULT"
                                 : "SET SESSION innodb_lock_wait_timeout = DEFAULT, lock_wait_timeout = DEFAULT",
                             check);
        } catch (const MyError&) {
            // A session that could not be reset must not carry its short waits to the pool's next
            // user.
            conn.discard();
        }
    };
    try {
        body();
    } catch (...) {
        // The session is reset before the body's own exception goes on, and a failed reset does
        // not replace that exception.
        restore();
        throw;
    }
    restore();
}

platform::MyPooledConn lease_conn(const MySqlShared& shared, const platform::CancelToken& cancel) {
    // The pool's own limit of 30 s bounds the wait.
    return shared.conn(cancel);
}

bool table_exists(platform::MyConn& conn, std::string_view database, std::string_view table,
                  const platform::CancelToken& cancel) {
    return !conn.query("SELECT 1 FROM information_schema.tables WHERE table_schema = ? AND table_name = ?",
                       {database, table}, check_of(cancel))
                .empty();
}

// True when this call went on to the CREATE, false when the table was already there. The DDL's IF
// NOT EXISTS covers another session making the table between the look and the CREATE.
bool ensure_lease_table(const MySqlShared& shared, const platform::CancelToken& cancel) {
    platform::MyPooledConn conn = lease_conn(shared, cancel);
    try {
        // Looked up first: the look is no dearer than the CREATE … IF NOT
        // EXISTS it spares, and a start that fails knows it made the table.
        if (table_exists(*conn, shared.database, "_quarry_lease", cancel)) return false;
        (void)conn->exec(LeaseTable(shared.database).ddl(shared.fold_case(*conn, cancel)), check_of(cancel));
    } catch (const MyError& e) {
        throw Error::transfer("lease table: " + std::string(e.what()));
    }
    return true;
}

// Best effort, and never throws. The write lock is taken before the look for rows, so no other
// session can insert between finding the table empty and dropping it. The wait for that lock is
// limited to a second, after which the table is left in place.
void drop_if_empty(const MySqlShared& shared, std::string_view name, const platform::CancelToken& cancel) noexcept {
    try {
        platform::MyPooledConn conn = lease_conn(shared, cancel);
        // The session's lock settings are changed for this alone: it never
        // goes back to the pool.
        conn.discard();
        const platform::CancelCheck check = check_of(cancel);
        const std::string table = my_fq(shared.database, name);
        (void)conn->exec("SET SESSION lock_wait_timeout = 1", check);
        (void)conn->exec("LOCK TABLES " + table + " WRITE", check);
        // A table locked for writing may be dropped by the session holding it.
        if (conn->query("SELECT 1 FROM " + table + " LIMIT 1", check).empty())
            (void)conn->exec("DROP TABLE " + table, check);
        (void)conn->exec("UNLOCK TABLES", check);
    } catch (...) {
        // Kept: in use, or not ours to drop after all.
    }
}

// Runs on the caller's connection, under whatever lock waits and transaction that has. Keys go in
// one by one, so when a later one fails the earlier ones stay unless the caller rolls back.
void lease_insert(platform::MyConn& conn, std::string_view database, std::span<const std::string> keys,
                  std::string_view token, uint64_t ttl_secs, const platform::CancelToken& cancel) {
    const std::string sql = LeaseTable(database).open_sql();
    const std::string ttl = std::to_string(ttl_secs);
    for (const auto& key : keys) {
        try {
            (void)conn.exec(sql, {std::string_view(key), token, std::string_view(ttl)}, check_of(cancel));
        } catch (const MyError& e) {
            // A lock wait that ran out keeps its MyError type so the caller can tell it apart and
            // try again; other failures become a transfer error.
            if (e.from_server() && e.code() == kLockWaitTimeout) throw;
            throw Error::transfer("lease open: " + std::string(e.what()));
        }
    }
}

uint64_t lease_renew(const MySqlShared& shared, std::span<const std::string> keys, std::string_view token,
                     uint64_t ttl_secs, const platform::CancelToken& cancel) {
    platform::MyPooledConn conn = lease_conn(shared, cancel);
    const platform::CancelCheck check = check_of(cancel);
    const std::string sql = LeaseTable(shared.database).extend_sql();
    // Sums the counts that exec returns. A key whose row is collected, missing or locked by
    // another session adds nothing, so a total below the number of keys does not say which of
    // these happened.
    uint64_t renewed = 0;
    const std::string ttl = std::to_string(ttl_secs);
    with_short_lock_wait(
        conn, check,
        [&] {
            for (const auto& key : keys) {
                try {
                    renewed += conn->exec(sql, {std::string_view(ttl), std::string_view(key), token}, check);
                } catch (const MyError& e) {
                    // An open unit holds the row and extends it at its close.
                    if (e.code() == kLockWaitTimeout) continue;
                    // Ends the loop at the first such failure; keys renewed before it are not
                    // undone here.
                    throw Error::transfer("lease renew: " + std::string(e.what()));
                }
            }
        },
        follow_lock_wait(ttl_secs));
    return renewed;
}

// Lists the keys by token alone and does not look at expiry, so lapsed leases that nobody
// collected are included.
std::vector<std::string> lease_unclaimed(const MySqlShared& shared, std::string_view token, uint64_t ttl,
                                         const platform::CancelToken& cancel) {
    platform::MyPooledConn conn = lease_conn(shared, cancel);
    const platform::CancelCheck check = check_of(cancel);
    std::vector<std::string> out;
    with_short_lock_wait(
        conn, check,
        [&] {
            try {
                for (const auto& row : conn->query(LeaseTable(shared.database).unclaimed_sql(), {token}, check)) {
                    if (!row.empty() && row[0]) out.push_back(*row[0]);
                }
            } catch (const MyError& e) {
                // Unlike in lease_renew, a lock wait that ran out is a failure here too, as a list
                // cut short would pass for a complete one.
                throw Error::transfer("lease read: " + std::string(e.what()));
            }
        },
        follow_lock_wait(ttl));
    return out;
}

}  // namespace quarry::sink::mysql
