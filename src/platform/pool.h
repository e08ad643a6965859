#pragma once
// A pool of PostgreSQL connections shared by the tasks of one transfer.
//
// Connections are made on demand up to `max_connections` and none is kept
// open for its own sake. Callers wait first come, first served for a free one;
// a connection that comes back goes to the longest waiter. A handed-out
// connection goes back into the pool when its handle is dropped, unless it
// failed, sits in a transaction block or a COPY, has outlived
// `max_lifetime`, or the holder discarded it: such a connection is closed,
// which also makes the server roll back whatever it left open.
//
// Idle connections are looked at whenever the pool is used: one idle longer
// than `idle_timeout`, or older than `max_lifetime`, is closed then. There is
// no background thread.
//
// Copies of a PgPool share one pool; the last copy (or handle) to go closes
// the idle connections.

#include "platform/cancel_check.h"
#include "platform/pq.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace quarry::platform {

struct PgPoolState;

struct PgPoolOptions {
    // The largest number of connections open at once (idle, lent or being made).
    uint32_t max_connections = 1;
    // A statement run on every new connection before its first use; an error
    // of it is the error of making the connection. Empty: none.
    std::string after_connect;
    // Each idle connection is tested with an empty query before it is handed
    // out; one that fails is closed and replaced.
    bool test_before_acquire = true;
    // `open` makes one connection at once, so that a wrong host, port,
    // password or database fails there.
    bool connect_at_open = true;
    // How long `acquire` may take in all: waiting, connecting and testing.
    std::chrono::milliseconds acquire_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(600)};
    std::chrono::milliseconds max_lifetime{std::chrono::seconds(1800)};
};

// A connection lent by a pool. Dropping it gives the connection back.
class PgPooledConn {
public:
    PgPooledConn() = default;
    PgPooledConn(PgPooledConn&& other) noexcept = default;
    PgPooledConn& operator=(PgPooledConn&& other) noexcept;
    PgPooledConn(const PgPooledConn&) = delete;
    PgPooledConn& operator=(const PgPooledConn&) = delete;
    ~PgPooledConn();

    [[nodiscard]] PgConn& operator*() const noexcept { return *conn_; }
    [[nodiscard]] PgConn* operator->() const noexcept { return conn_.get(); }
    [[nodiscard]] explicit operator bool() const noexcept { return conn_ != nullptr; }

    // Closes the connection when the handle goes instead of keeping it.
    void discard() noexcept { discard_ = true; }

private:
    friend class PgPool;
    friend struct PgPoolState;
    PgPooledConn(std::shared_ptr<PgPoolState> pool, std::unique_ptr<PgConn> conn,
                 std::chrono::steady_clock::time_point created) noexcept;
    void give_back() noexcept;

    std::shared_ptr<PgPoolState> pool_;
    std::unique_ptr<PgConn> conn_;
    std::chrono::steady_clock::time_point created_{};
    bool discard_ = false;
};

class PgPool {
public:
    struct Stats {
        uint32_t open = 0;     // connections counted against the limit
        uint32_t idle = 0;     // of them, waiting in the pool
        uint32_t waiting = 0;  // callers waiting in `acquire`
    };

    // Starts a pool for a URL or connection string. Throws PgError: for a
    // max_connections of 0, and with `connect_at_open` for any failure of the
    // first connection (its after-connect statement included).
    [[nodiscard]] static PgPool open(std::string conninfo, PgPoolOptions options,
                                     const CancelCheck& cancelled = {});

    // A tested connection. Throws PgError: TimedOut when `acquire_timeout`
    // passes first, Cancelled when the check fires, or the error of making a
    // new connection.
    [[nodiscard]] PgPooledConn acquire(const CancelCheck& cancelled = {}) const;

    // One statement on a connection of the pool.
    PgResult exec(std::string_view sql, const CancelCheck& cancelled = {}) const;
    PgResult exec(std::string_view sql, std::span<const PgParam> params,
                  const CancelCheck& cancelled = {}) const;
    PgResult exec(std::string_view sql, std::initializer_list<PgParam> params,
                  const CancelCheck& cancelled = {}) const {
        return exec(sql, std::span<const PgParam>(params.begin(), params.size()), cancelled);
    }

    [[nodiscard]] Stats stats() const;
    [[nodiscard]] const PgPoolOptions& options() const noexcept;

private:
    explicit PgPool(std::shared_ptr<PgPoolState> state) noexcept : state_(std::move(state)) {}
    std::shared_ptr<PgPoolState> state_;
};

}  // namespace quarry::platform
