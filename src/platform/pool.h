#pragma once
// A pool of PostgreSQL connections shared by the tasks of one transfer, on
// the mechanism of platform/pool_core.h.
//
// Besides the common rules, a connection given back while it sits in a
// transaction block or a COPY, or after it failed, is closed, which also makes
// the server roll back whatever it left open. The test before reuse is an
// empty query.

#include "platform/cancel_check.h"
#include "platform/pool_core.h"
#include "platform/pq.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace quarry::platform {

struct PgPoolOptions : PoolOptions {
    // A statement run on every new connection before its first use; an error
    // of it is the error of making the connection. Empty: none.
    std::string after_connect;
};

// What the shared pool mechanism needs to know about libpq connections.
struct PgPoolDriver {
    using Conn = PgConn;
    using Error = PgError;

    std::string conninfo;
    PgPoolOptions options;

    [[nodiscard]] std::unique_ptr<PgConn> make(std::chrono::steady_clock::time_point deadline,
                                               const CancelCheck& check) const;
    [[nodiscard]] bool healthy(PgConn& conn, const CancelCheck& check) const;
    [[nodiscard]] bool reusable(const PgConn& conn) const noexcept { return conn.usable() && !conn.busy(); }
    [[nodiscard]] static PgError no_room(std::string text) { return {PgErrorKind::Client, std::move(text)}; }
    [[nodiscard]] static PgError timed_out(std::string text) { return {PgErrorKind::TimedOut, std::move(text)}; }
    [[nodiscard]] static PgError cancelled(std::string text) { return {PgErrorKind::Cancelled, std::move(text)}; }
    [[nodiscard]] static bool is_cancel(const PgError& e) noexcept { return e.kind() == PgErrorKind::Cancelled; }
};

// A connection lent by a pool. Dropping it gives the connection back.
using PgPooledConn = PooledConn<PgPoolDriver>;

class PgPool {
public:
    using Stats = PoolStats;

    // Starts a pool for a URL or connection string. Throws PgError: for a
    // max_connections of 0, and with `connect_at_open` for any failure of the
    // first connection (its after-connect statement included).
    [[nodiscard]] static PgPool open(std::string conninfo, PgPoolOptions options, const CancelCheck& cancelled = {});

    // A tested connection. Throws PgError: TimedOut when `acquire_timeout`
    // passes first, Cancelled when the check fires, or the error of making a
    // new connection.
    [[nodiscard]] PgPooledConn acquire(const CancelCheck& cancelled = {}) const { return pool_.acquire(cancelled); }
    // The same without testing an idle connection first (see Pool::acquire).
    [[nodiscard]] PgPooledConn acquire_untested(const CancelCheck& cancelled = {}) const {
        return pool_.acquire(cancelled, false);
    }

    // One statement on a connection of the pool.
    PgResult exec(std::string_view sql, const CancelCheck& cancelled = {}) const;
    PgResult exec(std::string_view sql, std::span<const PgParam> params, const CancelCheck& cancelled = {}) const;
    PgResult exec(std::string_view sql, std::initializer_list<PgParam> params,
                  const CancelCheck& cancelled = {}) const {
        return exec(sql, std::span<const PgParam>(params.begin(), params.size()), cancelled);
    }

    [[nodiscard]] Stats stats() const { return pool_.stats(); }
    [[nodiscard]] const PgPoolOptions& options() const noexcept { return pool_.driver().options; }

private:
    explicit PgPool(Pool<PgPoolDriver> pool) noexcept : pool_(std::move(pool)) {}
    Pool<PgPoolDriver> pool_;
};

}  // namespace quarry::platform
