#pragma once
// A pool of MariaDB Connector/C connections, on the mechanism that the
// PostgreSQL pool uses too (platform/pool_core.h). The test before reuse is
// `MyConn::alive` (a look at the socket, a ping only when the server sent
// something); a connection given back broken, or with a row stream still
// open, is closed.

#include "platform/cancel_check.h"
#include "platform/mysql.h"
#include "platform/pool_core.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>

namespace quarry::platform {

struct MyPoolOptions : PoolOptions {
    // A statement run on every new connection before its first use; an error
    // of it is the error of making the connection. Empty: none.
    std::string after_connect;
};

// The configuration a source reads through: at most `max_connections`, one
// made at open, each tested before it is lent again, `after_connect` run on
// every new one; the time limits of PoolOptions.
[[nodiscard]] inline MyPoolOptions source_pool_options(uint32_t max_connections, std::string after_connect) {
    MyPoolOptions o;
    o.max_connections = max_connections;
    o.test_before_acquire = true;
    o.connect_at_open = true;
    o.after_connect = std::move(after_connect);
    return o;
}

// No limit of the pool's own: the callers' lanes bound it.
inline constexpr uint32_t kMyPoolUnbounded = std::numeric_limits<uint32_t>::max();

struct MyPoolDriver {
    using Conn = MyConn;
    using Error = MyError;

    MyConnectOptions connect;
    MyPoolOptions options;

    [[nodiscard]] std::unique_ptr<MyConn> make(std::chrono::steady_clock::time_point deadline,
                                               const CancelCheck& check) const;
    [[nodiscard]] bool healthy(MyConn& conn, const CancelCheck& check) const;
    [[nodiscard]] bool reusable(const MyConn& conn) const noexcept { return conn.usable() && !conn.streaming(); }
    [[nodiscard]] static MyError no_room(std::string text) { return {MyErrorKind::Client, std::move(text)}; }
    [[nodiscard]] static MyError timed_out(std::string text) { return {MyErrorKind::TimedOut, std::move(text)}; }
    [[nodiscard]] static MyError cancelled(std::string text) { return {MyErrorKind::Cancelled, std::move(text)}; }
    [[nodiscard]] static bool is_cancel(const MyError& e) noexcept { return e.kind() == MyErrorKind::Cancelled; }
};

using MyPooledConn = PooledConn<MyPoolDriver>;

class MyPool {
public:
    // Throws MyError: for a max_connections of 0, and with `connect_at_open`
    // for any failure of the first connection (its after-connect statement included).
    [[nodiscard]] static MyPool open(MyConnectOptions connect, MyPoolOptions options,
                                     const CancelCheck& cancelled = {});

    // A tested connection. Throws MyError: TimedOut when `acquire_timeout`
    // passes first, Cancelled when the check fires, or the error of making a
    // new connection.
    [[nodiscard]] MyPooledConn acquire(const CancelCheck& cancelled = {}) const { return pool_.acquire(cancelled); }

    [[nodiscard]] PoolStats stats() const { return pool_.stats(); }
    [[nodiscard]] const MyPoolOptions& options() const noexcept { return pool_.driver().options; }

private:
    explicit MyPool(Pool<MyPoolDriver> pool) noexcept : pool_(std::move(pool)) {}
    Pool<MyPoolDriver> pool_;
};

}  // namespace quarry::platform
