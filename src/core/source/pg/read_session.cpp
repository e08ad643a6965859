#include "core/source/pg/read_session.h"

#include <algorithm>
#include <chrono>

namespace quarry::source {

std::string set_snapshot_sql(std::string_view id) {
    std::string sql = "SET TRANSACTION SNAPSHOT '";
    for (const char c : id) {
        if (c == '\'') sql += '\'';
        sql += c;
    }
    sql += '\'';
    return sql;
}

Error snapshot_failed(std::string_view cause) {
    return Error::transfer("SET TRANSACTION SNAPSHOT: " + std::string(cause) +
                           " — is the slot's walsender session still open?");
}

PgReadSession PgReadSession::begin(const platform::PgPool& pool, std::shared_ptr<const std::string> imported,
                                   const platform::CancelCheck& cancelled) {
    platform::PgPooledConn conn = pool.acquire(cancelled);
    conn->exec(kBeginSnapshotRead, cancelled);
    if (imported) {
        try {
            conn->exec(set_snapshot_sql(*imported), cancelled);
        } catch (const platform::PgError& e) {
            // The transaction is aborted; the pool closes such a connection.
            throw snapshot_failed(e.what());
        }
        return PgReadSession(std::move(conn), std::move(imported), false);
    }
    const platform::PgResult res = conn->exec("SELECT pg_export_snapshot()", cancelled);
    auto id = std::make_shared<const std::string>(res.text(0, 0).value_or(""));
    return PgReadSession(std::move(conn), std::move(id), true);
}

PgReadSession& PgReadSession::operator=(PgReadSession&& other) noexcept {
    if (this != &other) {
        end();
        conn_ = std::move(other.conn_);
        snapshot_ = std::move(other.snapshot_);
        exported_ = other.exported_;
    }
    return *this;
}

PgReadSession::~PgReadSession() { end(); }

void PgReadSession::end() noexcept {
    if (!conn_) return;
    // Bounded: a server that does not answer must not hold up the end of a run.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    try {
        conn_->exec("COMMIT", [limit] { return std::chrono::steady_clock::now() >= limit; });
    } catch (...) {
        conn_.discard();
    }
    conn_ = platform::PgPooledConn();
}

void PgHeldReads::hold(std::vector<std::string> stmts, PgReadSession session) {
    std::lock_guard lock(mu_);
    items_.emplace_back(std::move(stmts), std::move(session));
}

std::optional<PgReadSession> PgHeldReads::take(const std::vector<std::string>& stmts) {
    std::optional<PgReadSession> out;
    std::lock_guard lock(mu_);
    const auto it = std::find_if(items_.begin(), items_.end(), [&](const auto& e) { return e.first == stmts; });
    if (it == items_.end()) return out;
    out.emplace(std::move(it->second));
    items_.erase(it);
    return out;
}

size_t PgHeldReads::size() const {
    std::lock_guard lock(mu_);
    return items_.size();
}

}  // namespace quarry::source
