#pragma once
// The coordinating connection of one table's read: a REPEATABLE READ, READ
// ONLY transaction on a pooled connection in which the spans are planned,
// and whose snapshot every span of the table then imports.
//
// Without a snapshot of the caller's the session exports its own
// (pg_export_snapshot) and must stay open until the spans have been read;
// with one it imports that snapshot, so the spans are planned over exactly
// the rows they will read.

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "platform/cancel_check.h"
#include "platform/pool.h"

namespace quarry::source {

class PgReadSession {
public:
    // Borrows a connection and opens the transaction. `imported` null: export
    // a snapshot. Throws PgError, except for a failed import, which throws
    // `snapshot_failed`'s error so that every caller reports it alike.
    [[nodiscard]] static PgReadSession begin(const platform::PgPool& pool, std::shared_ptr<const std::string> imported,
                                             const platform::CancelCheck& cancelled);

    PgReadSession(PgReadSession&&) noexcept = default;
    PgReadSession& operator=(PgReadSession&&) noexcept;
    PgReadSession(const PgReadSession&) = delete;
    PgReadSession& operator=(const PgReadSession&) = delete;
    // Ends the transaction if `end` was not called.
    ~PgReadSession();

    [[nodiscard]] platform::PgConn& conn() const noexcept { return *conn_; }
    // The snapshot the spans import.
    [[nodiscard]] const std::shared_ptr<const std::string>& snapshot() const noexcept { return snapshot_; }
    // True when the snapshot is this session's own, valid only while it lives.
    [[nodiscard]] bool exported() const noexcept { return exported_; }

    // Commits (the transaction only read) and gives the connection back; a
    // connection that cannot commit is closed instead. Never throws.
    void end() noexcept;

private:
    PgReadSession(platform::PgPooledConn conn, std::shared_ptr<const std::string> snapshot, bool exported)
        : conn_(std::move(conn)), snapshot_(std::move(snapshot)), exported_(exported) {}

    platform::PgPooledConn conn_;
    std::shared_ptr<const std::string> snapshot_;
    bool exported_ = false;
};

// The sessions whose exported snapshot is held open between the planning of
// a table's spans and the run that reads them, found by their statements.
class PgHeldReads {
public:
    void hold(std::vector<std::string> stmts, PgReadSession session);
    // The session held for exactly these statements, taken out.
    [[nodiscard]] std::optional<PgReadSession> take(const std::vector<std::string>& stmts);
    [[nodiscard]] size_t size() const;

private:
    mutable std::mutex mu_;
    std::list<std::pair<std::vector<std::string>, PgReadSession>> items_;
};

// The Transfer error of a snapshot that could not be imported: the caller's
// snapshot belongs to a session that exported it and must still be open, which
// the hint asks about (the change-capture bootstrap reads with the snapshot of
// its slot's session and relies on this error).
[[nodiscard]] Error snapshot_failed(std::string_view cause);

// "SET TRANSACTION SNAPSHOT '{}'" with the id's single quotes doubled.
[[nodiscard]] std::string set_snapshot_sql(std::string_view id);

inline constexpr std::string_view kBeginSnapshotRead = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";

}  // namespace quarry::source
