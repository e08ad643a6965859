#include "core/sink/my/guard.h"

#include <charconv>
#include <utility>

#include "core/common/dialect.h"
#include "core/common/error.h"
#include "core/sink/my/lease.h"

namespace quarry::sink {

using platform::check_of;
using platform::MyError;

namespace {

using mysql::kLockWaitTimeout;
using mysql::kNoSuchTable;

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

void MyGuard::exec(const std::string& sql, const platform::CancelToken& cancel) const {
    platform::MyPooledConn conn = shared_.conn(cancel);
    try {
        (void)conn->exec(sql, check_of(cancel));
    } catch (const MyError& e) {
        throw Error::transfer("mysql exec [" + sql + "]: " + e.what());
    }
}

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
    exec("CREATE TABLE IF NOT EXISTS " + my_fq(shared_.database, name) + " (t TINYINT) ENGINE=MEMORY", cancel);
}

void MyGuard::drop_object(std::string_view name, const platform::CancelToken& cancel) {
    exec("DROP TABLE IF EXISTS " + my_fq(shared_.database, name), cancel);
}

std::optional<guard::ClaimState> MyGuard::lease_get(std::string_view dest_key, std::string_view token,
                                                    const platform::CancelToken& cancel) {
    platform::MyPooledConn conn = shared_.conn(cancel);
    try {
        const auto rows =
            conn->query(mysql::LeaseTable(shared_.database).state_sql(), {dest_key, token}, check_of(cancel));
        if (rows.empty() || rows[0].size() < 2 || !rows[0][0] || !rows[0][1]) return std::nullopt;
        int64_t secs = 0;
        const std::string& s = *rows[0][0];
        (void)std::from_chars(s.data(), s.data() + s.size(), secs);
        return guard::ClaimState{secs, *rows[0][1] != "0"};
    } catch (const MyError& e) {
        if (e.code() == kNoSuchTable) return std::nullopt;
        throw Error::transfer("lease read: " + std::string(e.what()));
    }
}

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
            try {
                (void)conn->exec("ROLLBACK", check);
            } catch (const MyError&) {
            }
            throw Error::transfer("lease claim: " + std::string(e.what()));
        }
        finish_tx(*conn, "COMMIT", check);
        return guard::ClaimOutcome::Taken;
    };
    guard::ClaimOutcome outcome = guard::ClaimOutcome::Busy;
    mysql::with_short_lock_wait(conn, check, [&] { outcome = decide(); });
    return outcome;
}

void MyGuard::lease_close(std::string dest_key, std::string token, const platform::CancelToken& cancel) noexcept {
    try {
        platform::MyPooledConn conn = shared_.pool->acquire(check_of(cancel));
        (void)conn->exec(mysql::LeaseTable(shared_.database).close_sql(),
                         {std::string_view(dest_key), std::string_view(token)}, check_of(cancel));
    } catch (...) {
        // A claim that survives lapses after its time-to-live.
    }
}

}  // namespace quarry::sink
