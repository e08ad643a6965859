#include "platform/pool.h"

#include "pg_live.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarry::platform {
namespace {

using quarry::testing::eventually;
using quarry::testing::live_env;
using quarry::testing::pg_deadline;
using quarry::testing::pg_url;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

PgPoolOptions sized(uint32_t n) {
    PgPoolOptions o;
    o.max_connections = n;
    return o;
}

int pid_of(const PgPooledConn& c) { return c->backend_pid(); }

// Whether a server process with this pid still exists, asked on a connection of its own.
bool backend_alive(int pid) {
    PgConn conn = PgConn::connect(pg_url(), pg_deadline());
    return conn.exec("SELECT count(*) FROM pg_stat_activity WHERE pid = $1::int", {std::to_string(pid)}).int64(0, 0) ==
           1;
}

TEST(PgPool, RefusesAPoolWithoutRoom) {
    EXPECT_THROW((void)PgPool::open("postgres://127.0.0.1:1/x", sized(0)), PgError);
}

TEST(PgPool, DefaultsAreTheDocumentedLimits) {
    const PgPoolOptions o;
    EXPECT_EQ(o.acquire_timeout, std::chrono::seconds(30));
    EXPECT_EQ(o.idle_timeout, std::chrono::seconds(600));
    EXPECT_EQ(o.max_lifetime, std::chrono::seconds(1800));
    EXPECT_TRUE(o.test_before_acquire);
    EXPECT_TRUE(o.connect_at_open);
    EXPECT_TRUE(o.after_connect.empty());
}

TEST(LivePgPool, OpenConnectsAtOnceAndRunsTheAfterConnectStatement) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_PG_URL");
    // The session default is another zone, so only the statement can make it UTC.
    const std::string url = pg_url("options=-c%20timezone%3DAsia/Tokyo");
    PgPoolOptions opt = sized(3);
    opt.after_connect = "SET timezone = 'UTC'";
    const PgPool pool = PgPool::open(url, opt);
    EXPECT_EQ(pool.stats().open, 1u);
    EXPECT_EQ(pool.stats().idle, 1u);
    {
        std::vector<PgPooledConn> held;
        for (int i = 0; i < 3; ++i) held.push_back(pool.acquire());
        for (auto& c : held) EXPECT_EQ(c->exec("SHOW timezone").text(0, 0), "UTC");
    }
    const PgPool plain = PgPool::open(url, sized(1));
    EXPECT_EQ(plain.exec("SHOW timezone").text(0, 0), "Asia/Tokyo");

    // An error of the statement is the error of making the connection.
    opt.after_connect = "SET timezone = 'Nowhere/Else'";
    try {
        (void)PgPool::open(url, opt);
        ADD_FAILURE() << "a failing after-connect statement was accepted";
    } catch (const PgError& e) {
        EXPECT_EQ(e.sqlstate(), "22023") << e.what();
    }
    opt.connect_at_open = false;
    const PgPool lazy = PgPool::open(url, opt);
    EXPECT_EQ(lazy.stats().open, 0u);
    EXPECT_THROW((void)lazy.acquire(), PgError);
    EXPECT_EQ(lazy.stats().open, 0u);

    // A refused login fails at open, unless the pool is told to wait.
    std::string bad = live_env("QUARRY_TEST_PG_URL");
    const size_t colon = bad.find(':', bad.find("://") + 3);
    bad.insert(colon + 1, "x");
    EXPECT_THROW((void)PgPool::open(bad, sized(2)), PgError);
    PgPoolOptions later = sized(2);
    later.connect_at_open = false;
    EXPECT_NO_THROW((void)PgPool::open(bad, later));
}

TEST(LivePgPool, SizeLimitTimeOutAndFirstComeFirstServed) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_PG_URL");
    PgPoolOptions opt = sized(2);
    opt.acquire_timeout = milliseconds(300);
    const PgPool pool = PgPool::open(pg_url(), opt);
    PgPooledConn a = pool.acquire();
    PgPooledConn b = pool.acquire();
    EXPECT_NE(pid_of(a), pid_of(b));
    try {
        (void)pool.acquire();
        ADD_FAILURE() << "a third connection out of a pool of two";
    } catch (const PgError& e) {
        EXPECT_EQ(e.kind(), PgErrorKind::TimedOut) << e.what();
    }
    EXPECT_EQ(pool.stats().open, 2u);
    EXPECT_EQ(pool.stats().waiting, 0u);

    // Waiters are served in the order they came, each with the connection
    // given back before it.
    const PgPool one = PgPool::open(pg_url(), sized(1));
    PgPooledConn held = one.acquire();
    const int pid = pid_of(held);
    std::mutex mu;
    std::vector<int> order;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            PgPooledConn c = one.acquire();
            std::lock_guard lk(mu);
            order.push_back(i);
            EXPECT_EQ(pid_of(c), pid);
        });
        ASSERT_TRUE(eventually([&] { return one.stats().waiting == static_cast<uint32_t>(i + 1); }));
    }
    held = PgPooledConn();
    for (auto& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(one.stats().open, 1u);

    // A copy of the pool is the same pool.
    const PgPool copy = one;  // NOLINT(performance-unnecessary-copy-initialization)
    PgPooledConn c = copy.acquire();
    EXPECT_EQ(pid_of(c), pid);
    EXPECT_EQ(one.stats().idle, 0u);
}

TEST(LivePgPool, WaitingIsCancellable) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_PG_URL");
    const PgPool pool = PgPool::open(pg_url(), sized(1));
    PgPooledConn held = pool.acquire();
    std::atomic<bool> stop{false};
    std::thread canceller([&] {
        EXPECT_TRUE(eventually([&] { return pool.stats().waiting == 1; }));
        stop = true;
    });
    try {
        (void)pool.acquire([&] { return stop.load(); });
        ADD_FAILURE() << "acquired from a full pool";
    } catch (const PgError& e) {
        EXPECT_EQ(e.kind(), PgErrorKind::Cancelled) << e.what();
    }
    canceller.join();
    EXPECT_EQ(pool.stats().waiting, 0u);
    // The place the cancelled waiter queued for is not lost.
    held = PgPooledConn();
    EXPECT_NO_THROW((void)pool.acquire());
}

TEST(LivePgPool, AWaitWithoutLimitOutlastsTheTimeOutAndEndsOnlyWithItsCaller) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_PG_URL");
    PgPoolOptions opt = sized(1);
    opt.acquire_timeout = milliseconds(100);
    opt.wait_without_limit = true;
    const PgPool pool = PgPool::open(pg_url(), opt);
    PgPooledConn held = pool.acquire();
    const int pid = pid_of(held);
    std::atomic<int> got{0};
    std::thread waiter([&] {
        PgPooledConn c = pool.acquire([] { return false; });
        got = pid_of(c);
    });
    ASSERT_TRUE(eventually([&] { return pool.stats().waiting == 1; }));
    // Many times the time-out later the waiter still waits, for as long as its holder needs.
    std::this_thread::sleep_for(milliseconds(600));
    EXPECT_EQ(pool.stats().waiting, 1u);
    EXPECT_EQ(got.load(), 0);
    held = PgPooledConn();
    waiter.join();
    EXPECT_EQ(got.load(), pid);

    // Its caller's cancel ends it.
    held = pool.acquire();
    std::atomic<bool> stop{false};
    std::thread canceller([&] {
        EXPECT_TRUE(eventually([&] { return pool.stats().waiting == 1; }));
        std::this_thread::sleep_for(milliseconds(300));
        stop = true;
    });
    try {
        (void)pool.acquire([&] { return stop.load(); });
        ADD_FAILURE() << "acquired from a full pool";
    } catch (const PgError& e) {
        EXPECT_EQ(e.kind(), PgErrorKind::Cancelled) << e.what();
    }
    canceller.join();
    EXPECT_EQ(pool.stats().waiting, 0u);
}

TEST(LivePgPool, BrokenConnectionsAreReplacedNotHandedOut) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_PG_URL");
    PgConn admin = PgConn::connect(pg_url(), pg_deadline());
    auto terminate = [&](int pid) {
        admin.exec("SELECT pg_terminate_backend($1::int)", {std::to_string(pid)});
        ASSERT_TRUE(eventually([&] { return !backend_alive(pid); }));
    };

    const PgPool pool = PgPool::open(pg_url(), sized(1));
    const int first = pid_of(pool.acquire());
    terminate(first);
    {
        PgPooledConn c = pool.acquire();
        EXPECT_NE(pid_of(c), first);
        EXPECT_EQ(c->exec("SELECT 1").text(0, 0), "1");
    }
    EXPECT_EQ(pool.stats().open, 1u);

    // Without the test the dead connection would have been handed out.
    PgPoolOptions untested = sized(1);
    untested.test_before_acquire = false;
    const PgPool raw = PgPool::open(pg_url(), untested);
    const int pid = pid_of(raw.acquire());
    terminate(pid);
    {
        PgPooledConn c = raw.acquire();
        EXPECT_EQ(pid_of(c), pid);
        EXPECT_THROW(c->exec("SELECT 1"), PgError);
    }
    // It is not kept after it failed.
    EXPECT_EQ(raw.stats().open, 0u);
    EXPECT_NE(pid_of(raw.acquire()), pid);
}

TEST(LivePgPool, ConnectionsLeftInTransactionOrCopyAreClosed) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_PG_URL");
    const PgPool pool = PgPool::open(pg_url(), sized(2));
    pool.exec("DROP TABLE IF EXISTS pool_tx; CREATE TABLE pool_tx (t text)");
    auto rows = [&] { return pool.exec("SELECT count(*) FROM pool_tx").int64(0, 0); };

    // Given back clean: kept and handed out again.
    int pid = 0;
    {
        PgPooledConn c = pool.acquire();
        pid = pid_of(c);
        c->exec("BEGIN");
        c->exec("INSERT INTO pool_tx VALUES ('kept')");
        c->exec("COMMIT");
    }
    EXPECT_EQ(pool.stats().idle, 1u);
    EXPECT_EQ(pid_of(pool.acquire()), pid);

    struct Case {
        const char* name;
        void (*leave)(PgConn&);
    };
    const Case cases[] = {
        {"open transaction",
         [](PgConn& c) {
             c.exec("BEGIN");
             c.exec("INSERT INTO pool_tx VALUES ('lost')");
         }},
        {"failed transaction",
         [](PgConn& c) {
             c.exec("BEGIN");
             c.exec("INSERT INTO pool_tx VALUES ('lost')");
             EXPECT_THROW(c.exec("SELECT 1/0"), PgError);
         }},
        {"unfinished COPY",
         [](PgConn& c) {
             c.copy_in_start("COPY pool_tx FROM STDIN");
             const std::string line = "lost\n";
             c.copy_in_send({reinterpret_cast<const uint8_t*>(line.data()), line.size()});
         }},
        {"unread COPY OUT",
         [](PgConn& c) {
             c.copy_out_start("COPY (SELECT generate_series(1, 100000)) TO STDOUT");
             (void)c.copy_out_next();
         }},
    };
    for (const auto& c : cases) {
        {
            PgPooledConn conn = pool.acquire();
            pid = pid_of(conn);
            c.leave(*conn);
        }
        EXPECT_EQ(pool.stats().open, 0u) << c.name;
        EXPECT_EQ(rows(), 1) << c.name;
        EXPECT_TRUE(eventually([&] { return !backend_alive(pid); })) << c.name;
    }

    // A holder may throw a healthy connection away too.
    {
        PgPooledConn conn = pool.acquire();
        pid = pid_of(conn);
        conn.discard();
    }
    EXPECT_EQ(pool.stats().open, 0u);
    EXPECT_NE(pid_of(pool.acquire()), pid);
    pool.exec("DROP TABLE pool_tx");
}

TEST(LivePgPool, IdleAndOldConnectionsAreRetired) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_PG_URL");
    PgPoolOptions idle = sized(2);
    idle.idle_timeout = milliseconds(200);
    const PgPool a = PgPool::open(pg_url(), idle);
    const int first = pid_of(a.acquire());
    EXPECT_EQ(pid_of(a.acquire()), first);  // reused while fresh
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(a.stats().idle, 1u);  // retired when the pool is next used
    EXPECT_NE(pid_of(a.acquire()), first);
    EXPECT_EQ(a.stats().open, 1u);
    EXPECT_TRUE(eventually([&] { return !backend_alive(first); }));

    PgPoolOptions aging = sized(2);
    aging.max_lifetime = milliseconds(400);
    const PgPool b = PgPool::open(pg_url(), aging);
    const int old = pid_of(b.acquire());
    {
        // Busy past its lifetime: closed when given back, not kept.
        PgPooledConn c = b.acquire();
        EXPECT_EQ(pid_of(c), old);
        std::this_thread::sleep_for(milliseconds(450));
    }
    EXPECT_EQ(b.stats().open, 0u);
    const int young = pid_of(b.acquire());
    EXPECT_NE(young, old);
    EXPECT_TRUE(eventually([&] { return !backend_alive(old); }));
    std::this_thread::sleep_for(milliseconds(450));
    EXPECT_NE(pid_of(b.acquire()), young);  // idle past its lifetime
}

TEST(LivePgPool, ManyThreadsNeverExceedTheLimit) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_PG_URL");
    const PgPool pool = PgPool::open(pg_url("application_name=pool_stress"), sized(3));
    std::atomic<int> lent{0};
    std::atomic<int> most{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                PgPooledConn c = pool.acquire();
                const int now = ++lent;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                EXPECT_EQ(c->exec("SELECT $1::int + 1", {std::to_string(i)}).int64(0, 0), i + 1);
                if ((t + i) % 13 == 0) c.discard();
                --lent;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_LE(most.load(), 3);
    EXPECT_LE(pool.stats().open, 3u);
    EXPECT_LE(pool.exec("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'pool_stress'").int64(0, 0), 3);
}

}  // namespace
}  // namespace quarry::platform
