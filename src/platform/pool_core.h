#pragma once
// The mechanism every connection pool of the engine shares, whatever the
// database: a limit on open connections, callers served first come, first
// served, idle and lifetime retirement, a time limit on `acquire`, and a
// test of an idle connection before it is lent again.
//
// Connections are made on demand up to `max_connections`. A handed-out
// connection goes back into the pool when its handle is dropped, unless the
// driver says it cannot be reused, it has outlived `max_lifetime`, or the
// holder discarded it: such a connection is closed. Idle connections are
// looked at whenever the pool is used: one idle longer than `idle_timeout`, or
// older than `max_lifetime`, is closed then. There is no background thread.
//
// A `Driver` supplies what differs between databases:
//   using Conn; using Error;                      (Error is thrown by everything)
//   std::unique_ptr<Conn> make(deadline, check)   a new connection, ready for use
//   bool healthy(Conn&, check)                    the test before reuse; throws
//                                                 Error only when the check fired
//   bool reusable(const Conn&)                    may go back to the idle list
//   static Error no_room(text), timed_out(text), cancelled(text)
//   static bool is_cancel(const Error&)           the error of a fired check

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/cancel_check.h"

namespace quarry::platform {

struct PoolOptions {
    // The largest number of connections open at once (idle, lent or being made).
    uint32_t max_connections = 1;
    // Each idle connection is tested before it is handed out; one that fails
    // is closed and replaced.
    bool test_before_acquire = true;
    // `open` makes one connection at once, so that a wrong host, port,
    // password or database fails there.
    bool connect_at_open = true;
    // How long `acquire` may take in all: waiting, connecting and testing.
    std::chrono::milliseconds acquire_timeout{std::chrono::seconds(30)};
    // Whether a caller waits for its turn for as long as its cancel check
    // lets it; `acquire_timeout` then bounds only the making and testing of
    // a connection. For callers that hold their connection as long as their
    // work takes and whose waiting is bounded by their run, not by a clock.
    bool wait_without_limit = false;
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(600)};
    std::chrono::milliseconds max_lifetime{std::chrono::seconds(1800)};
};

struct PoolStats {
    uint32_t open = 0;     // connections counted against the limit
    uint32_t idle = 0;     // of them, waiting in the pool
    uint32_t waiting = 0;  // callers waiting in `acquire`
};

namespace pool_detail {

inline std::string describe(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
    return std::to_string(d.count()) + "ms";
}

template <class Driver>
struct State {
    using Conn = typename Driver::Conn;
    using Clock = std::chrono::steady_clock;

    struct Idle {
        std::unique_ptr<Conn> conn;
        Clock::time_point created;
        Clock::time_point since;  // when it came back
    };

    // A caller in `acquire` that found nothing free. `dispatch` hands it
    // either an idle connection or the right to make one (a slot).
    struct Waiter {
        std::condition_variable cv;
        std::optional<Idle> handed;
        bool slot = false;
    };

    // Connections retired under the lock wait here and are closed after it:
    // closing talks to the server.
    using Doomed = std::vector<std::unique_ptr<Conn>>;

    State(Driver drv, PoolOptions opt) : driver(std::move(drv)), options(opt) {}

    Driver driver;
    const PoolOptions options;

    std::mutex mu;
    std::deque<Idle> idle;  // the back came back last
    std::deque<Waiter*> waiters;
    uint32_t open = 0;  // idle + lent + being made

    bool outlived(Clock::time_point created, Clock::time_point now) const {
        return now - created >= options.max_lifetime;
    }

    // Under the lock: closes what has idled or lived too long, then serves
    // the waiters in order while something is free.
    void dispatch(Clock::time_point now, Doomed& doomed) {
        for (auto it = idle.begin(); it != idle.end();) {
            if (now - it->since >= options.idle_timeout || outlived(it->created, now)) {
                doomed.push_back(std::move(it->conn));
                it = idle.erase(it);
                --open;
            } else {
                ++it;
            }
        }
        while (!waiters.empty()) {
            Waiter* w = waiters.front();
            if (!idle.empty()) {
                w->handed = std::move(idle.back());
                idle.pop_back();
            } else if (open < options.max_connections) {
                ++open;
                w->slot = true;
            } else {
                break;
            }
            waiters.pop_front();
            w->cv.notify_one();
        }
    }

    void give_back(std::unique_ptr<Conn> conn, Clock::time_point created, bool discard) {
        Doomed doomed;
        std::lock_guard lk(mu);
        const auto now = Clock::now();
        if (!discard && driver.reusable(*conn) && !outlived(created, now)) {
            idle.push_back({std::move(conn), created, now});
        } else {
            doomed.push_back(std::move(conn));
            --open;
        }
        dispatch(now, doomed);
    }

    // A slot whose connection could not be made.
    void free_slot() {
        Doomed doomed;
        std::lock_guard lk(mu);
        --open;
        dispatch(Clock::now(), doomed);
    }

    // Waits for an idle connection or a slot, first come, first served.
    // Returns the idle connection, or nullopt for a slot.
    std::optional<Idle> wait_turn(Clock::time_point deadline, const CancelCheck& cancelled) {
        std::unique_lock lk(mu);
        {
            Doomed doomed;
            dispatch(Clock::now(), doomed);
            if (!doomed.empty()) {
                lk.unlock();
                doomed.clear();
                lk.lock();
            }
        }
        if (waiters.empty()) {
            if (!idle.empty()) {
                Idle got = std::move(idle.back());
                idle.pop_back();
                return got;
            }
            if (open < options.max_connections) {
                ++open;
                return std::nullopt;
            }
        }
        Waiter w;
        waiters.push_back(&w);
        for (;;) {
            if (w.handed) return std::move(*w.handed);
            if (w.slot) return std::nullopt;
            const bool gave_up = is_cancelled(cancelled);
            const auto now = Clock::now();
            if (gave_up || now >= deadline) {
                std::erase(waiters, &w);
                if (gave_up) throw Driver::cancelled("cancelled while waiting for a connection");
                throw Driver::timed_out("timed out after " + describe(options.acquire_timeout) +
                                        " waiting for a free connection (all " +
                                        std::to_string(options.max_connections) + " in use)");
            }
            // A wait without a limit still wakes now and then: a far deadline
            // is no instant a condition variable should be asked to reach.
            auto until = deadline == Clock::time_point::max() ? now + std::chrono::seconds(1) : deadline;
            if (cancelled) until = std::min(until, now + cancel_poll_interval);
            w.cv.wait_until(lk, until);
        }
    }
};

}  // namespace pool_detail

// A connection lent by a pool. Dropping it gives the connection back.
template <class Driver>
class PooledConn {
public:
    using Conn = typename Driver::Conn;
    using Clock = std::chrono::steady_clock;

    PooledConn() = default;
    PooledConn(PooledConn&& other) noexcept = default;
    PooledConn& operator=(PooledConn&& other) noexcept {
        if (this != &other) {
            give_back();
            pool_ = std::move(other.pool_);
            conn_ = std::move(other.conn_);
            created_ = other.created_;
            discard_ = other.discard_;
        }
        return *this;
    }
    PooledConn(const PooledConn&) = delete;
    PooledConn& operator=(const PooledConn&) = delete;
    ~PooledConn() { give_back(); }

    [[nodiscard]] Conn& operator*() const noexcept { return *conn_; }
    [[nodiscard]] Conn* operator->() const noexcept { return conn_.get(); }
    [[nodiscard]] explicit operator bool() const noexcept { return conn_ != nullptr; }

    // Closes the connection when the handle goes instead of keeping it.
    void discard() noexcept { discard_ = true; }

private:
    template <class>
    friend class Pool;
    PooledConn(std::shared_ptr<pool_detail::State<Driver>> pool, std::unique_ptr<Conn> conn,
               Clock::time_point created) noexcept
        : pool_(std::move(pool)), conn_(std::move(conn)), created_(created) {}

    void give_back() noexcept {
        if (pool_ && conn_) {
            try {
                pool_->give_back(std::move(conn_), created_, discard_);
            } catch (...) {
                // Only allocation can fail here; the connection is closed with conn_.
            }
        }
        conn_.reset();
        pool_.reset();
        discard_ = false;
    }

    std::shared_ptr<pool_detail::State<Driver>> pool_;
    std::unique_ptr<Conn> conn_;
    Clock::time_point created_{};
    bool discard_ = false;
};

// Copies of a Pool share one pool; the last copy (or lent handle) to go
// closes the idle connections.
template <class Driver>
class Pool {
public:
    using Conn = typename Driver::Conn;
    using Error = typename Driver::Error;
    using Clock = std::chrono::steady_clock;

    // Throws Error: for a max_connections of 0, and with `connect_at_open`
    // for any failure of the first connection.
    [[nodiscard]] static Pool open(Driver driver, PoolOptions options, const CancelCheck& cancelled = {}) {
        if (options.max_connections == 0) {
            throw Driver::no_room("a connection pool needs room for one connection at least");
        }
        Pool pool(std::make_shared<pool_detail::State<Driver>>(std::move(driver), options));
        if (options.connect_at_open) (void)pool.acquire(cancelled);
        return pool;
    }

    // A tested connection. Throws Error: the driver's time-out when
    // `acquire_timeout` passes first, its cancellation when the check fires,
    // or the error of making a new connection.
    // `test` false skips the test of an idle connection: for a caller whose
    // first statement tests it as well, and that tries again on a tested
    // connection when that statement finds it dead.
    [[nodiscard]] PooledConn<Driver> acquire(const CancelCheck& cancelled = {}, bool test = true) const {
        auto& st = *state_;
        auto deadline =
            st.options.wait_without_limit ? Clock::time_point::max() : Clock::now() + st.options.acquire_timeout;
        bool timed_out = false;
        const CancelCheck check = [&] {
            if (is_cancelled(cancelled)) return true;
            timed_out = Clock::now() >= deadline;
            return timed_out;
        };

        auto got = st.wait_turn(deadline, cancelled);
        if (st.options.wait_without_limit) deadline = Clock::now() + st.options.acquire_timeout;
        // From here this call holds one of the pool's places until it hands a
        // connection out; any failure gives the place back.
        struct Place {
            pool_detail::State<Driver>& st;
            bool held = true;
            ~Place() {
                if (!held) return;
                try {
                    st.free_slot();
                } catch (...) {
                    // Only allocation can fail there; the place stays counted.
                }
            }
        } place{st};
        try {
            if (got) {
                if (!test || !st.options.test_before_acquire || st.driver.healthy(*got->conn, check)) {
                    place.held = false;
                    return {state_, std::move(got->conn), got->created};
                }
                // It failed its test: close it and make a new one in its place.
                got.reset();
            }
            auto conn = st.driver.make(deadline, check);
            place.held = false;
            return {state_, std::move(conn), Clock::now()};
        } catch (const Error& e) {
            // A connection (or the test of one) cut short by the deadline fails as a time-out.
            if (Driver::is_cancel(e) && timed_out) {
                throw Driver::timed_out("timed out after " + pool_detail::describe(st.options.acquire_timeout) +
                                        " making a connection");
            }
            throw;
        }
    }

    [[nodiscard]] PoolStats stats() const {
        std::lock_guard lk(state_->mu);
        return {state_->open, static_cast<uint32_t>(state_->idle.size()),
                static_cast<uint32_t>(state_->waiters.size())};
    }
    [[nodiscard]] const PoolOptions& limits() const noexcept { return state_->options; }
    [[nodiscard]] const Driver& driver() const noexcept { return state_->driver; }

private:
    explicit Pool(std::shared_ptr<pool_detail::State<Driver>> state) noexcept : state_(std::move(state)) {}
    std::shared_ptr<pool_detail::State<Driver>> state_;
};

}  // namespace quarry::platform
