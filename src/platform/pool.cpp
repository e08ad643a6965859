#include "platform/pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace quarry::platform {

namespace {

using Clock = std::chrono::steady_clock;

std::string describe(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
    return std::to_string(d.count()) + "ms";
}

}  // namespace

struct PgPoolState {
    struct Idle {
        std::unique_ptr<PgConn> conn;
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

    // Connections closed under the lock wait here and are closed after it:
    // closing talks to the server.
    using Doomed = std::vector<std::unique_ptr<PgConn>>;

    PgPoolState(std::string info, PgPoolOptions opt)
        : conninfo(std::move(info)), options(std::move(opt)) {}

    const std::string conninfo;
    const PgPoolOptions options;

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

    void give_back(std::unique_ptr<PgConn> conn, Clock::time_point created, bool discard) {
        Doomed doomed;
        {
            std::lock_guard lk(mu);
            const auto now = Clock::now();
            if (!discard && conn->usable() && !conn->busy() && !outlived(created, now)) {
                idle.push_back({std::move(conn), created, now});
            } else {
                doomed.push_back(std::move(conn));
                --open;
            }
            dispatch(now, doomed);
        }
    }

    // A slot whose connection could not be made, or was closed by its holder.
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
                if (gave_up) throw PgError(PgErrorKind::Cancelled, "cancelled while waiting for a connection");
                throw PgError(PgErrorKind::TimedOut,
                              "timed out after " + describe(options.acquire_timeout) +
                                  " waiting for a free connection (all " +
                                  std::to_string(options.max_connections) + " in use)");
            }
            auto until = deadline;
            if (cancelled) until = std::min(until, now + cancel_poll_interval);
            w.cv.wait_until(lk, until);
        }
    }

    std::unique_ptr<PgConn> make(Clock::time_point deadline, const CancelCheck& check) {
        auto conn = std::make_unique<PgConn>(PgConn::connect(conninfo, deadline, check));
        if (!options.after_connect.empty()) (void)conn->exec(options.after_connect, check);
        return conn;
    }
};

// ---------------------------------------------------------------------------
// PgPooledConn

PgPooledConn::PgPooledConn(std::shared_ptr<PgPoolState> pool, std::unique_ptr<PgConn> conn,
                           Clock::time_point created) noexcept
    : pool_(std::move(pool)), conn_(std::move(conn)), created_(created) {}

PgPooledConn& PgPooledConn::operator=(PgPooledConn&& other) noexcept {
    if (this != &other) {
        give_back();
        pool_ = std::move(other.pool_);
        conn_ = std::move(other.conn_);
        created_ = other.created_;
        discard_ = other.discard_;
    }
    return *this;
}

PgPooledConn::~PgPooledConn() { give_back(); }

void PgPooledConn::give_back() noexcept {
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

// ---------------------------------------------------------------------------
// PgPool

PgPool PgPool::open(std::string conninfo, PgPoolOptions options, const CancelCheck& cancelled) {
    if (options.max_connections == 0) {
        throw PgError(PgErrorKind::Client, "a connection pool needs room for one connection at least");
    }
    const bool connect_now = options.connect_at_open;
    PgPool pool(std::make_shared<PgPoolState>(std::move(conninfo), std::move(options)));
    if (connect_now) (void)pool.acquire(cancelled);
    return pool;
}

PgPooledConn PgPool::acquire(const CancelCheck& cancelled) const {
    PgPoolState& st = *state_;
    const auto deadline = Clock::now() + st.options.acquire_timeout;
    bool timed_out = false;
    const CancelCheck check = [&] {
        if (is_cancelled(cancelled)) return true;
        timed_out = Clock::now() >= deadline;
        return timed_out;
    };
    // A connection (or the test of one) cut short by the deadline fails as a time-out.
    auto rethrow = [&](const PgError& e) -> PgError {
        if (e.kind() == PgErrorKind::Cancelled && timed_out) {
            return {PgErrorKind::TimedOut,
                    "timed out after " + describe(st.options.acquire_timeout) +
                        " making a connection"};
        }
        return e;
    };

    std::optional<PgPoolState::Idle> got = st.wait_turn(deadline, cancelled);
    // From here this call holds one of the pool's places until it hands a
    // connection out; any failure gives the place back.
    struct Place {
        PgPoolState& st;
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
            if (!st.options.test_before_acquire) {
                place.held = false;
                return {state_, std::move(got->conn), got->created};
            }
            try {
                (void)got->conn->exec("", check);
                if (!got->conn->busy()) {
                    place.held = false;
                    return {state_, std::move(got->conn), got->created};
                }
            } catch (const PgError& e) {
                if (e.kind() == PgErrorKind::Cancelled) throw;
            }
            // It failed its test: close it and make a new one in its place.
            got.reset();
        }
        auto conn = st.make(deadline, check);
        place.held = false;
        return {state_, std::move(conn), Clock::now()};
    } catch (const PgError& e) {
        throw rethrow(e);
    }
}

PgResult PgPool::exec(std::string_view sql, const CancelCheck& cancelled) const {
    PgPooledConn conn = acquire(cancelled);
    return conn->exec(sql, cancelled);
}

PgResult PgPool::exec(std::string_view sql, std::span<const PgParam> params,
                      const CancelCheck& cancelled) const {
    PgPooledConn conn = acquire(cancelled);
    return conn->exec(sql, params, cancelled);
}

PgPool::Stats PgPool::stats() const {
    std::lock_guard lk(state_->mu);
    return {state_->open, static_cast<uint32_t>(state_->idle.size()),
            static_cast<uint32_t>(state_->waiters.size())};
}

const PgPoolOptions& PgPool::options() const noexcept { return state_->options; }

}  // namespace quarry::platform
