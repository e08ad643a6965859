/*
 * Carries out the destination guard's work on a MySQL server: it finds, makes and drops the helper
 * tables of a run, and reads, takes and gives back claims in the lease table. Each operation
 * borrows a connection from the pool for its own length, so no transaction spans two of them. A
 * non-zero lock_wait_ makes the claim read and the give-back limit their lock waits; at zero both
 * send their statement directly. Server errors leave as Transfer errors, except in the give-back,
 * which lets none out.
 */
#include "core/sink/my/guard.h"

#include <charconv>
#include <span>
#include <utility>

#include "core/common/dialect.h"
#include "core/common/error.h"
#include "core/common/stderr.h"
#include "core/sink/my/bookkeeping_wait.h"
#include "core/sink/my/lease.h"
#include "core/sink/my/lock_limit.h"
#include "core/sink/my/privileges.h"

namespace quarry::sink {

using platform::check_of;
using platform::MyError;

namespace {

using mysql::kLockWaitTimeout;
using mysql::kNoSuchTable;

// How long the give-back of a change-capture call's claim waits for the lease
// table's locks: as long as the give-back's other statements, since a claim
// left behind only lapses.
constexpr uint64_t kGiveBackWait = 1;

// Ends the claim's transaction with `stmt`, COMMIT or ROLLBACK. A failure throws, so lease_claim
// never returns an outcome whose transaction the server did not confirm as ended.
void finish_tx(platform::MyConn& conn, const char* stmt, const platform::CancelCheck& check) {
    try {
        (void)conn.exec(stmt, check);
    } catch (const MyError& e) {
        throw Error::transfer("lease claim: " + std::string(e.what()));
    }
}

}  // namespace

namespace mysql {

std::string lease_t(std::string_view database) { return LeaseTable(database).name(); }

}  // namespace mysql

std::string MyGuard::dest_label(std::string_view table) const { return shared_.database + "." + std::string(table); }

std::vector<naming::Artifact> MyGuard::scan_kinds() const {
    return {naming::Artifact::Lock, naming::Artifact::Staging, naming::Artifact::Old};
}

// Two calls may run on different sessions, so statements that need one transaction or session
// setting cannot be sent through here.
void MyGuard::exec(const std::string& sql, const platform::CancelToken& cancel) const {
    platform::MyPooledConn conn = shared_.conn(cancel);
    try {
        (void)conn->exec(sql, check_of(cancel));
    } catch (const MyError& e) {
        throw Error::transfer("mysql exec [" + sql + "]: " + e.what());
    }
}

// Sends one query for each kind and gathers the names in the order of `kinds`. The result may hold
// tables of other destinations, so a caller must not drop what it lists unsorted.
std::vector<guard::Listed> MyGuard::list(std::string_view table, std::span<const naming::Artifact> kinds,
                                         const platform::CancelToken& cancel) {
    platform::MyPooledConn conn = shared_.conn(cancel);
    std::vector<guard::Listed> out;
    for (naming::Artifact kind : kinds) {
        const auto [head, suffix] = naming::artifact_match(table, kind, limit());
        // "%" also matches other tables that share the head; the guard's
        // classification sorts those out.
        const std::string pattern = dialect::mysql::like_pipe(head) + "%" + dialect::mysql::like_pipe(suffix);
        try {
            // The ESCAPE character has to be the one like_pipe writes. An underscore is a wildcard
            // in LIKE: unescaped, `a_b` would also match `axb`.
            const auto rows = conn->query(
                "SELECT table_name FROM information_schema.tables WHERE table_schema = ? AND table_type = "
                "'BASE TABLE' AND table_name LIKE ? ESCAPE '|'",
                {shared_.database, pattern}, check_of(cancel));
            for (const auto& row : rows) {
                std::string name = row.empty() ? std::string() : row[0].value_or("");
                out.push_back({name, name});
            }
        } catch (const MyError& e) {
            throw Error::transfer("staging scan: " + std::string(e.what()));
        }
    }
    return out;
}

void MyGuard::create_marker(std::string_view name, const platform::CancelToken& cancel) {
    // An existing table of that name is no error, so success does not tell whether this call made
    // the marker.
    exec("CREATE TABLE IF NOT EXISTS " + my_fq(shared_.database, name) + " (t TINYINT) ENGINE=MEMORY", cancel);
}

void MyGuard::drop_object(std::string_view name, const platform::CancelToken& cancel) {
    exec("DROP TABLE IF EXISTS " + my_fq(shared_.database, name), cancel);
}

// Gives nullopt when the lease table does not exist, when no row matches, or when either column is
// NULL; other failures throw.
std::optional<guard::ClaimState> MyGuard::lease_get(std::string_view dest_key, std::string_view token,
                                                    const platform::CancelToken& cancel) {
    const platform::CancelCheck check = check_of(cancel);
    platform::MyPooledConn conn = shared_.conn(cancel);
    std::optional<guard::ClaimState> out;
    const auto read = [&] {
        // bounded_bookkeeping may run this body several times, so each try starts with no result.
        out.reset();
        try {
            const auto rows = conn->query(mysql::LeaseTable(shared_.database).state_sql(), {dest_key, token}, check);
            if (rows.empty() || rows[0].size() < 2 || !rows[0][0] || !rows[0][1]) return;
            int64_t secs = 0;
            // The server sends text: "37" gives 37, while text that does not begin with a number
            // leaves secs at 0.
            const std::string& s = *rows[0][0];
            (void)std::from_chars(s.data(), s.data() + s.size(), secs);
            out = guard::ClaimState{secs, *rows[0][1] != "0"};
        } catch (const MyError& e) {
            if (e.code() == kNoSuchTable) return;
            // Passed on as MyError because bounded_bookkeeping retries on that type alone; wrapped
            // as a Transfer error, the first wait that ran out would end the call.
            if (lock_wait_ != 0 && mysql::waited_out(e)) throw;
            throw Error::transfer("lease read: " + std::string(e.what()));
        }
    };
    if (lock_wait_ == 0) {
        read();
        return out;
    }
    mysql::with_short_lock_wait(
        conn, check,
        [&] {
            mysql::bounded_bookkeeping(shared_, *conn, "log_based: mysql claim read", mysql::kLeaseTable, lock_wait_,
                                       cancel, read);
        },
        lock_wait_);
    return out;
}

// Looks at the claim's row and takes it within one transaction, so that the decision and the write
// rest on the same locked state. Busy means another session holds the lock or the claim has not
// lapsed, and Absent that there is no table or no row. Unlike lease_get, it does not try again
// after a lock wait runs out: that is an answer here, not a failure.
guard::ClaimOutcome MyGuard::lease_claim(std::string_view dest_key, std::string_view token,
                                         const platform::CancelToken& cancel) {
    const platform::CancelCheck check = check_of(cancel);
    platform::MyPooledConn conn = shared_.conn(cancel);
    const mysql::LeaseTable table(shared_.database);
    const auto decide = [&]() -> guard::ClaimOutcome {
        try {
            (void)conn->exec("START TRANSACTION", check);
        } catch (const MyError& e) {
            throw Error::transfer("lease claim: " + std::string(e.what()));
        }
        std::vector<platform::MyTextRow> rows;
        try {
            rows = conn->query(table.lock_for_collect_sql(), {dest_key, token}, check);
        } catch (const MyError& e) {
            const bool busy = e.code() == kLockWaitTimeout;
            const bool absent = !busy && e.code() == kNoSuchTable;
            // A lock wait that ran out undoes the statement by default, not the transaction, so
            // the transaction is closed before the connection goes back to the pool. If the
            // ROLLBACK fails too, Busy and Absent can no longer be answered and its error is
            // thrown; for other failures the first error, thrown below, tells more.
            try {
                (void)conn->exec("ROLLBACK", check);
            } catch (const MyError& r) {
                if (busy || absent) throw Error::transfer("lease claim: " + std::string(r.what()));
            }
            if (busy) return guard::ClaimOutcome::Busy;
            if (absent) return guard::ClaimOutcome::Absent;
            throw Error::transfer("lease claim: " + std::string(e.what()));
        }
        if (rows.empty()) {
            finish_tx(*conn, "ROLLBACK", check);
            return guard::ClaimOutcome::Absent;
        }
        // NULL reads as "0" in both columns. A row of ("1", "0") is Taken with nothing left to
        // write, ("0", "0") is Busy, and ("0", "1") goes on to collect_sql. The first column is
        // tested first, so ("1", "1") is Taken without a second write.
        const bool collected = rows[0].size() > 0 && rows[0][0].value_or("0") != "0";
        const bool lapsed = rows[0].size() > 1 && rows[0][1].value_or("0") != "0";
        if (collected) {
            finish_tx(*conn, "COMMIT", check);
            return guard::ClaimOutcome::Taken;
        }
        if (!lapsed) {
            finish_tx(*conn, "ROLLBACK", check);
            return guard::ClaimOutcome::Busy;
        }
        try {
            (void)conn->exec(table.collect_sql(), {dest_key, token}, check);
        } catch (const MyError& e) {
            // A failed ROLLBACK is ignored here so that the error of the collecting statement is
            // the one reported.
            try {
                (void)conn->exec("ROLLBACK", check);
            } catch (const MyError&) {
            }
            throw Error::transfer("lease claim: " + std::string(e.what()));
        }
        // Taken is returned only after COMMIT succeeded; before that the claim could still be
        // undone.
        finish_tx(*conn, "COMMIT", check);
        return guard::ClaimOutcome::Taken;
    };
    guard::ClaimOutcome outcome = guard::ClaimOutcome::Busy;
    mysql::with_short_lock_wait(conn, check, [&] { outcome = decide(); }, lock_wait_);
    return outcome;
}

// Being noexcept, it swallows every failure, down to getting a connection, so that giving back a
// claim cannot change how the run ends.
void MyGuard::lease_close(std::string dest_key, std::string token, const platform::CancelToken& cancel) noexcept {
    try {
        const platform::CancelCheck check = check_of(cancel);
        platform::MyPooledConn conn = shared_.pool->acquire(check);
        const auto close = [&] {
            (void)conn->exec(mysql::LeaseTable(shared_.database).close_sql(),
                             {std::string_view(dest_key), std::string_view(token)}, check);
        };
        if (lock_wait_ == 0) {
            close();
            return;
        }
        std::string note;
        // Sent once, with no retry: a wait that runs out after kGiveBackWait (1 second) only fills
        // `note`. Other errors go to the outer catch and stay silent, as does a failed lookup of
        // the lock holders, which leaves `note` empty.
        mysql::with_short_lock_wait(
            conn, check,
            [&] {
                try {
                    close();
                } catch (const MyError& e) {
                    if (!mysql::waited_out(e)) throw;
                    const std::string table(mysql::kLeaseTable);
                    const std::string holders =
                        my_lock_holders(*conn, shared_.database, std::span(&table, 1), check);
                    note = "quarry: " + dest_key + ": the give-back of this run's claim waited " +
                           std::to_string(kGiveBackWait) + "s for a lock on " + mysql::lease_t(shared_.database) +
                           " \u2014 " + (holders.empty() ? "the server does not say which session holds it" : holders) +
                           "; the claim stays there and lapses by itself (QUARRY_LEASE_TTL_SECS), which holds "
                           "back no later run: nothing for you to do\n";
                }
            },
            kGiveBackWait);
        // Written only once with_short_lock_wait has returned normally.
        if (!note.empty()) progress::write_stderr(note);
    } catch (...) {
        // A claim that survives lapses after its time-to-live.
    }
}

}  // namespace quarry::sink
