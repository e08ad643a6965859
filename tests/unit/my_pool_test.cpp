// The MySQL pool on the real server, in the two configurations the engine
// opens it with: the source's (bounded, one eager connection, tested before
// reuse, time-zone statement) and the destination's (no size of its own,
// lazy, LOCAL INFILE served from memory).

#include "platform/my_pool.h"

#include "my_live.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarry::platform {
namespace {

using quarry::testing::eventually;
using quarry::testing::my_deadline;
using quarry::testing::my_options;
using std::chrono::milliseconds;

constexpr const char* kTimeZone = "SET time_zone = '+00:00'";

// Leaves connect_at_open at its default, under which opening the pool makes the first connection.
MyPoolOptions source_like(uint32_t n) {
    MyPoolOptions o;
    o.max_connections = n;
    o.after_connect = kTimeZone;
    return o;
}

MyPoolOptions destination_like() {
    MyPoolOptions o;
    o.max_connections = kMyPoolUnbounded;
    // With no connection made at open, a bad login shows only at the first acquire.
    o.connect_at_open = false;
    o.after_connect = kTimeZone;
    return o;
}

// The server's own connection id tells a reused connection from a new one.
uint64_t id_of(const MyPooledConn& c) { return c->connection_id(); }

// Asks over a separate connection, so that the check neither takes from the pool under test nor
// revives anything in it.
bool connection_alive(uint64_t id) {
    MyConn admin = MyConn::connect(my_options(), my_deadline());
    return admin.query("SELECT COUNT(*) FROM information_schema.processlist WHERE id = ?",
                       {std::to_string(id)})[0][0] == "1";
}

class StringInfile final : public MyInfileStream {
public:
    explicit StringInfile(std::string data) : data_(std::move(data)) {}
    size_t read(std::span<uint8_t> buf) override {
        // Hands out at most what is left and returns 0 once everything is read, which ends the
        // stream: 10 bytes through a 4-byte buffer go as 4, 4, 2, 0.
        const size_t n = std::min(buf.size(), data_.size() - at_);
        std::copy_n(data_.data() + at_, n, reinterpret_cast<char*>(buf.data()));
        at_ += n;
        return n;
    }

private:
    std::string data_;
    size_t at_ = 0;
};

TEST(LiveMyPool, EagerAndLazyOpeningWithTheTimeZoneOnEveryConnection) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_MY_URL");
    const MyPool pool = MyPool::open(my_options(), source_like(3));
    EXPECT_EQ(pool.stats().open, 1u);
    EXPECT_EQ(pool.stats().idle, 1u);
    {
        std::vector<MyPooledConn> held;
        // Holding all three at once forces two more connections besides the eager one, so the time
        // zone is checked on each.
        for (int i = 0; i < 3; ++i) held.push_back(pool.acquire());
        for (auto& c : held) EXPECT_EQ(c->query("SELECT @@session.time_zone")[0][0], "+00:00");
    }
    // The statement's error is the error of making the connection.
    MyPoolOptions bad = source_like(1);
    bad.after_connect = "SET time_zone = 'Nowhere/Else'";
    try {
        (void)MyPool::open(my_options(), bad);
        ADD_FAILURE() << "a failing after-connect statement was accepted";
    } catch (const MyError& e) {
        EXPECT_EQ(e.code(), 1298u) << e.what();  // unknown or incorrect time zone
    }
    // A refused login fails at open, unless the pool is lazy.
    MyConnectOptions wrong = my_options();
    wrong.password += "x";
    EXPECT_THROW((void)MyPool::open(wrong, source_like(2)), MyError);
    const MyPool lazy = MyPool::open(wrong, destination_like());
    EXPECT_EQ(lazy.stats().open, 0u);
    EXPECT_THROW((void)lazy.acquire(), MyError);
    // The failed login must not stay counted as an open connection.
    EXPECT_EQ(lazy.stats().open, 0u);
    const MyPool lazy_ok = MyPool::open(my_options(), destination_like());
    EXPECT_EQ(lazy_ok.stats().open, 0u);
    EXPECT_EQ(lazy_ok.acquire()->query("SELECT @@session.time_zone")[0][0], "+00:00");
}

TEST(LiveMyPool, AcquireTimeLimitAndFirstComeFirstServed) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_MY_URL");
    MyPoolOptions opt = source_like(2);
    // Short, so the third acquire gives up quickly while a and b hold both connections.
    opt.acquire_timeout = milliseconds(300);
    const MyPool pool = MyPool::open(my_options(), opt);
    MyPooledConn a = pool.acquire();
    MyPooledConn b = pool.acquire();
    EXPECT_NE(id_of(a), id_of(b));
    try {
        (void)pool.acquire();
        ADD_FAILURE() << "a third connection out of a pool of two";
    } catch (const MyError& e) {
        EXPECT_EQ(e.kind(), MyErrorKind::TimedOut) << e.what();
    }
    // A waiter that timed out has to leave the queue.
    EXPECT_EQ(pool.stats().waiting, 0u);

    const MyPool one = MyPool::open(my_options(), source_like(1));
    MyPooledConn held = one.acquire();
    const uint64_t id = id_of(held);
    std::mutex mu;
    std::vector<int> order;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            // c is declared before the lock, so it is given back after the lock is released and
            // the index recorded. The next waiter cannot get the connection earlier, which makes
            // the recorded order the order of service.
            MyPooledConn c = one.acquire();
            std::lock_guard lk(mu);
            order.push_back(i);
            EXPECT_EQ(id_of(c), id);
        });
        // Each thread must be queued before the next one starts; otherwise the scheduler, not the
        // index, would decide who came first.
        ASSERT_TRUE(eventually([&] { return one.stats().waiting == static_cast<uint32_t>(i + 1); }));
    }
    // Assigning an empty handle gives the connection back and starts the chain: each waiter in
    // turn gets the same connection from the one before.
    held = MyPooledConn();
    for (auto& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(LiveMyPool, WaitingIsCancellable) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_MY_URL");
    const MyPool pool = MyPool::open(my_options(), source_like(1));
    MyPooledConn held = pool.acquire();
    std::atomic<bool> stop{false};
    std::thread canceller([&] {
        // The flag is raised only once the acquire is counted as waiting, so the cancellation
        // meets a real wait and not a call yet to begin.
        EXPECT_TRUE(eventually([&] { return pool.stats().waiting == 1; }));
        stop = true;
    });
    try {
        (void)pool.acquire([&] { return stop.load(); });
        ADD_FAILURE() << "acquired from a full pool";
    } catch (const MyError& e) {
        EXPECT_EQ(e.kind(), MyErrorKind::Cancelled) << e.what();
    }
    canceller.join();
    held = MyPooledConn();
    // The cancelled waiter must leave nothing behind that blocks a later acquire.
    EXPECT_NO_THROW((void)pool.acquire());
}

TEST(LiveMyPool, AKilledConnectionIsReplacedNotHandedOut) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_MY_URL");
    MyConn admin = MyConn::connect(my_options(), my_deadline());
    for (MyPoolOptions opt : {source_like(1), destination_like()}) {
        const MyPool pool = MyPool::open(my_options(), opt);
        // The temporary handle goes back at the end of this statement, so the connection is idle
        // in the pool when it is killed.
        const uint64_t first = id_of(pool.acquire());
        admin.exec("KILL " + std::to_string(first));
        // KILL can return before the connection is gone, so wait until the server no longer lists
        // it.
        ASSERT_TRUE(eventually([&] { return !connection_alive(first); }));
        MyPooledConn c = pool.acquire();
        EXPECT_NE(id_of(c), first);
        EXPECT_EQ(c->query("SELECT @@session.time_zone")[0][0], "+00:00");
        // The replacement takes the dead connection's place in the count instead of adding to it.
        EXPECT_EQ(pool.stats().open, 1u);
    }
    // A connection given back with its stream unread is closed, not kept.
    const MyPool pool = MyPool::open(my_options(), source_like(1));
    uint64_t id = 0;
    {
        MyPooledConn c = pool.acquire();
        id = id_of(c);
        // One row of 100000 is read, so the result is still unfinished when the block ends. rows
        // is declared after c and is therefore destroyed first.
        MyRowStream rows = c->stream("SELECT seq FROM seq_1_to_100000");
        ASSERT_TRUE(rows.next());
    }
    EXPECT_EQ(pool.stats().open, 0u);
    EXPECT_NE(id_of(pool.acquire()), id);
}

TEST(LiveMyPool, IdleAndOldConnectionsAreRetired) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_MY_URL");
    MyPoolOptions idle = source_like(2);
    idle.idle_timeout = milliseconds(200);
    const MyPool a = MyPool::open(my_options(), idle);
    const uint64_t first = id_of(a.acquire());
    EXPECT_EQ(id_of(a.acquire()), first);  // reused while fresh
    // Longer than the 200 ms idle limit, so the next acquire must replace the connection.
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_NE(id_of(a.acquire()), first);
    EXPECT_EQ(a.stats().open, 1u);
    // Retiring also closes the connection on the server, not just in the pool's count.
    EXPECT_TRUE(eventually([&] { return !connection_alive(first); }));

    MyPoolOptions aging = destination_like();
    aging.max_lifetime = milliseconds(400);
    const MyPool b = MyPool::open(my_options(), aging);
    const uint64_t old = id_of(b.acquire());
    {
        MyPooledConn c = b.acquire();
        EXPECT_EQ(id_of(c), old);
        // The connection outlives its 400 ms while in use: it stays usable by its holder and is
        // closed when given back, which is why open then drops to 0.
        std::this_thread::sleep_for(milliseconds(450));
    }
    EXPECT_EQ(b.stats().open, 0u);
    EXPECT_NE(id_of(b.acquire()), old);
}

TEST(LiveMyPool, TheDestinationConfigurationServesLocalInfileFromMemory) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_MY_URL");
    MyConnectOptions o = my_options();
    std::atomic<int> asked{0};
    // Called with the file name of each LOAD DATA LOCAL statement. It captures asked by reference,
    // so asked is declared before the pool and outlives it.
    o.infile = [&](std::string_view name) -> std::unique_ptr<MyInfileStream> {
        ++asked;
        if (name != "quarry:7") throw std::runtime_error("no infile stream for " + std::string(name));
        std::string rows;
        // Tab between fields and newline after each row is the default format of LOAD DATA.
        for (int i = 0; i < 50000; ++i) rows += std::to_string(i) + "\tvalue " + std::to_string(i) + "\n";
        return std::make_unique<StringInfile>(std::move(rows));
    };
    const MyPool pool = MyPool::open(o, destination_like());
    // More connections than a bounded pool would give, all at once.
    std::vector<MyPooledConn> many;
    for (int i = 0; i < 12; ++i) many.push_back(pool.acquire());
    EXPECT_EQ(pool.stats().open, 12u);
    // Gives all twelve back before the next acquire.
    many.clear();

    MyPooledConn c = pool.acquire();
    c->exec("DROP TABLE IF EXISTS pool_infile");
    c->exec("CREATE TABLE pool_infile (id INT PRIMARY KEY, t TEXT)");
    EXPECT_EQ(c->exec("LOAD DATA LOCAL INFILE 'quarry:7' INTO TABLE pool_infile"), 50000u);
    try {
        // The exception thrown by the callback comes out as a MyError carrying its text.
        c->exec("LOAD DATA LOCAL INFILE 'quarry:8' INTO TABLE pool_infile");
        ADD_FAILURE();
    } catch (const MyError& e) {
        EXPECT_NE(std::string(e.what()).find("no infile stream for quarry:8"), std::string::npos) << e.what();
    }
    EXPECT_EQ(asked.load(), 2);
    // After the refused load the same connection must still answer, with the protocol in step.
    EXPECT_TRUE(c->ping());
    // MAX compares t as text: "value 9999" beats "value 49999" because 9 sorts after 4 at the
    // first digit, and beats "value 999" by being longer.
    EXPECT_EQ(c->query("SELECT COUNT(*), MAX(t) FROM pool_infile")[0], (MyTextRow{"50000", "value 9999"}));
    c->exec("DROP TABLE pool_infile");
}

}  // namespace
}  // namespace quarry::platform
