#include "core/sink/my/lock_limit.h"

#include <array>
#include <span>
#include <vector>

#include "core/sink/my/lease.h"

namespace quarry::sink {

using platform::check_of;
using platform::MyError;
using platform::MyErrorKind;

namespace {

// ER_LOCK_WAIT_TIMEOUT: a metadata lock or a row lock waited out its limit;
// the statement did nothing.
using mysql::kLockWaitTimeout;

// Who holds a table's metadata lock, where the server says: MariaDB's
// METADATA_LOCK_INFO plugin, else performance_schema (MySQL, or MariaDB with
// it on). Without either only the open transactions are known, and they are
// named as what they are, but for those waiting for a lock themselves (a
// renewal of the run's own claims behind its unit, say). Each set ends with
// the list of tables' names.
constexpr std::string_view kSessions =
    "SELECT ID, USER, HOST, COMMAND, STATE, TIME, INFO FROM information_schema.PROCESSLIST WHERE ID <> "
    "CONNECTION_ID() AND ID IN ";
constexpr std::array<std::string_view, 2> kHolderSets = {
    "(SELECT THREAD_ID FROM information_schema.METADATA_LOCK_INFO WHERE TABLE_SCHEMA = ? AND TABLE_NAME IN ",
    "(SELECT t.PROCESSLIST_ID FROM performance_schema.metadata_locks m JOIN performance_schema.threads t ON "
    "t.THREAD_ID = m.OWNER_THREAD_ID WHERE m.OBJECT_TYPE = 'TABLE' AND m.LOCK_STATUS = 'GRANTED' AND "
    "m.OBJECT_SCHEMA = ? AND m.OBJECT_NAME IN ",
};
constexpr std::string_view kOpenTransactions =
    "(SELECT trx_mysql_thread_id FROM information_schema.INNODB_TRX WHERE trx_state <> 'LOCK WAIT')";
constexpr std::string_view kOrder = " ORDER BY ID LIMIT 3";

std::vector<lock_wait::Holder> holders_of(const std::vector<platform::MyTextRow>& rows) {
    std::vector<lock_wait::Holder> out;
    for (const platform::MyTextRow& r : rows) {
        if (r.size() < 7) continue;
        std::string doing = r[3].value_or("");
        if (const std::string state = r[4].value_or(""); !state.empty()) doing += " (" + state + ")";
        if (r[5]) doing += " for " + *r[5] + " s";
        out.push_back({"id " + r[0].value_or("?"),
                       {{"user ", r[1].value_or("")}, {"host ", r[2].value_or("")}, {"", doing}},
                       r[6].value_or("")});
    }
    return out;
}

}  // namespace

MyLockLimited::MyLockLimited(const MySqlShared& shared, const platform::CancelToken& cancel)
    : shared_(shared), cancel_(cancel), conn_(shared.conn(cancel)) {
    const std::string limit = std::to_string(lock_wait::kWait.count());
    last_ =
        "SELECT @@session.lock_wait_timeout, @@session.innodb_lock_wait_timeout, LEAST(@@session.lock_wait_timeout, "
        "@@session.innodb_lock_wait_timeout, " +
        limit + ")";
    try {
        const auto rows = conn_->query(last_, check_of(cancel_));
        if (rows.size() != 1 || rows[0].size() != 3 || !rows[0][0] || !rows[0][1] || !rows[0][2]) {
            throw MyError(MyErrorKind::Client, "no answer about the lock wait limits");
        }
        const std::string& wait = *rows[0][2];
        restore_ = "SET SESSION lock_wait_timeout = " + *rows[0][0] + ", innodb_lock_wait_timeout = " + *rows[0][1];
        waited_ = wait + "s";
        last_ = "SET SESSION lock_wait_timeout = " + wait + ", innodb_lock_wait_timeout = " + wait;
        (void)conn_->exec(last_, check_of(cancel_));
    } catch (const MyError& e) {
        conn_.discard();
        throw statement_failed(shared_, *conn_, "mysql exec [" + last_ + "]: ", e);
    }
}

MyLockLimited::~MyLockLimited() {
    if (!conn_ || !conn_->usable()) return;
    try {
        (void)conn_->exec(restore_, check_of(cancel_));
    } catch (...) {
        conn_.discard();  // its limits stay short: no one else may get it so
    }
}

void MyLockLimited::exec(const std::string& sql) {
    last_ = sql;
    (void)conn_->exec(sql, check_of(cancel_));
}

void MyLockLimited::run(std::string_view step, std::string_view table, const std::function<void()>& unit,
                        std::string_view outcome) {
    for (int attempt = 1;; ++attempt) {
        try {
            unit();
            return;
        } catch (const MyError& e) {
            if (!e.from_server() || e.code() != kLockWaitTimeout) {
                conn_.discard();
                throw statement_failed(shared_, *conn_, "mysql exec [" + last_ + "]: ", e);
            }
        } catch (...) {
            conn_.discard();
            throw;
        }
        // A lock wait ran out. The server undid the statement; what the unit
        // did before it in its transaction goes too, so a try starts afresh.
        try {
            last_ = "ROLLBACK";
            (void)conn_->exec(last_, check_of(cancel_));
        } catch (const MyError& e) {
            conn_.discard();
            throw statement_failed(shared_, *conn_, "mysql exec [" + last_ + "]: ", e);
        }
        if (attempt < lock_wait::kTries && lock_wait::pause_after(attempt, cancel_)) continue;
        if (cancel_.cancelled()) throw Error::cancelled(std::string(step) + ": cancelled while waiting for a lock");
        throw lock_wait::exhausted(step, my_fq(shared_.database, table), attempt, waited_, holders(table), outcome);
    }
}

std::string MyLockLimited::holders(std::string_view table) {
    const std::string one(table);
    std::string found = my_lock_holders(*conn_, shared_.database, std::span(&one, 1), check_of(cancel_));
    // A MariaDB without the metadata-lock views names no holder of a
    // LOCK TABLES; the lock may well still be held.
    return found.empty() ? "the server does not say which session holds it" : found;
}

std::string my_lock_holders(platform::MyConn& conn, std::string_view database, std::span<const std::string> tables,
                            const platform::CancelCheck& check) {
    std::string names = "(";
    std::vector<platform::MyParam> params = {database};
    for (const std::string& t : tables) {
        names += params.size() > 1 ? ", ?" : "?";
        params.emplace_back(t);
    }
    names += "))";
    for (std::string_view set : tables.empty() ? std::span<const std::string_view>{} : kHolderSets) {
        try {
            const auto rows =
                conn.query(std::string(kSessions) + std::string(set) + names + std::string(kOrder), params, check);
            if (!rows.empty()) return lock_wait::holders_text(holders_of(rows));
        } catch (const MyError& e) {
            if (!e.from_server()) return {};  // the message does without them
        }
    }
    try {
        const auto rows =
            conn.query(std::string(kSessions) + std::string(kOpenTransactions) + std::string(kOrder), check);
        if (rows.empty()) return {};
        return "the server does not say which session holds it; these have a transaction open: " +
               lock_wait::holders_text(holders_of(rows));
    } catch (const MyError&) {
        return {};
    }
}

}  // namespace quarry::sink
