// The binlog follow phase against a private MariaDB of its own
// (tests/integration/test_binlog_drain.py starts it and sets
// QUARRY_TEST_BINLOG_MY_URL): these tests reset, flush and purge the binary
// log and change its checksum, which no shared server may see.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/common/error.h"
#include "core/logbased/binlog_drain.h"
#include "core/logbased/binlog_event.h"
#include "core/logbased/binlog_follow.h"
#include "core/logbased/binlog_statement.h"
#include "core/logbased/myrun.h"
#include "core/logbased/mysource.h"
#include "core/wire/my/mybinlog.h"
#include "core/wire/my/mygtid.h"
#include "core/wire/my/mywire.h"
#include "live.h"
#include "my_live.h"
#include "platform/my_pool.h"
#include "platform/queue.h"
#include "platform/socket.h"
#include "platform/watch.h"
#include "scoped_env.h"

namespace quarry::logbased::myrun {
namespace {

constexpr const char* kVar = "QUARRY_TEST_BINLOG_MY_URL";

platform::MyPool open_pool() { return control_pool(testing::live_env(kVar)); }

std::vector<MyCtx> members_of(std::initializer_list<std::pair<const char*, const char*>> tables) {
    std::vector<MyCtx> out;
    for (const auto& [qualified, key] : tables) {
        MyCtx m;
        m.qualified = qualified;
        m.keys = {key};
        out.push_back(m);
    }
    return out;
}

void sql(const platform::MyPool& pool, std::initializer_list<std::string_view> statements) {
    auto conn = pool.acquire();
    for (std::string_view s : statements) conn->exec(s);
}

uint64_t head(const platform::MyPool& pool) {
    const auto [file, pos] = mysource::master_position(pool);
    return mysource::pack_pos(file, pos);
}

// The server writes the binlog checkpoints of a rotation after it; once
// the one that names its newest file is there, it writes nothing more of
// itself, and the log stays where it is while no one writes.
void settle_checkpoints(const platform::MyPool& pool) {
    const std::string newest = mysource::master_position(pool).first;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        for (const platform::MyTextRow& e : pool.acquire()->query("SHOW BINLOG EVENTS IN '" + newest + "'")) {
            if (e.size() > 5 && e[2] == "Binlog_checkpoint" && e[5] == newest) return;
        }
        if (std::chrono::steady_clock::now() > limit) {
            ADD_FAILURE() << "no binlog checkpoint for " << newest;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

struct Followed {
    std::vector<DrainOutcome> windows;
    uint64_t last = 0;
    std::optional<Error> error;
};

// `stall`: how long the receiving side (the apply task) takes before it takes its first window.
// `via`: the URL the dump connects to (the server's own when empty).
Followed follow(const platform::MyPool& pool, const std::vector<MyCtx>& members, uint64_t start,
                uint64_t budget = 1 << 24, std::chrono::milliseconds stall = std::chrono::milliseconds(0),
                const std::string& via = "", uint64_t window_secs = 30) {
    FollowInputs in;
    const std::string url = via.empty() ? testing::live_env(kVar) : via;
    in.source_url = url;
    in.window_secs = window_secs;
    in.members = members;
    in.replica_key = "live";
    in.start = start;
    in.budget = budget;
    auto [tx, rx] = platform::channel<DrainOutcome>(1);
    platform::CancelToken cancel;
    Followed out;
    std::thread phase([&, sender = tx]() mutable {
        try {
            out.last = drain_windows(in, pool, sender, cancel);
        } catch (const Error& e) {
            out.error = e;
        }
        sender.close();  // for every copy: the receiver sees the end
    });
    std::this_thread::sleep_for(stall);
    while (auto w = rx.recv(cancel)) out.windows.push_back(std::move(*w));
    phase.join();
    return out;
}

// A TCP relay on 127.0.0.1 in front of the server that passes the server's
// bytes on at most `rate` bytes a second (a slow link between the dump and
// its server when low). It serves one connection, which must not use TLS
// for `holds` to see the dump's events.
class Relay {
public:
    Relay(uint16_t upstream, size_t rate) : upstream_(upstream), rate_(rate) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 1) != 0)
            throw std::runtime_error("relay listen");
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        relay_ = std::thread([this] { run(); });
    }
    ~Relay() {
        stop_ = true;
        relay_.join();
        ::close(listener_);
    }
    [[nodiscard]] uint16_t port() const { return port_; }

    // The dump's client holds every event of the current binlog file that
    // ends at or before `pos`: the relay passed them on and the client's
    // kernel acknowledged them, so a read there returns them at once. The
    // server's own word for this, its dump thread's state, is stale until
    // that thread has woken for the latest commit.
    [[nodiscard]] bool holds(uint32_t pos) const {
        int unacked = 0;
        return passed_.load() >= pos && ::ioctl(client_.load(), SIOCOUTQ, &unacked) == 0 && unacked == 0;
    }

private:
    void run() {
        pollfd l{listener_, POLLIN, 0};
        while (!stop_ && ::poll(&l, 1, 50) <= 0) {
        }
        if (stop_) return;
        const int client = ::accept(listener_, nullptr, nullptr);
        client_ = client;
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(upstream_);
        if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) stop_ = true;
        std::vector<char> buf(65536);
        double allowance = 0;
        auto last = std::chrono::steady_clock::now();
        while (!stop_) {
            const auto now = std::chrono::steady_clock::now();
            allowance = std::min<double>(allowance + std::chrono::duration<double>(now - last).count() * rate_,
                                         static_cast<double>(rate_) / 10);
            last = now;
            pollfd fds[2] = {{client, POLLIN, 0}, {server, static_cast<short>(allowance >= 1 ? POLLIN : 0), 0}};
            if (::poll(fds, 2, 10) < 0) break;
            if (fds[0].revents & (POLLIN | POLLHUP)) {
                const ssize_t n = ::read(client, buf.data(), buf.size());
                if (n <= 0 || ::send(server, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
            }
            if (fds[1].revents & (POLLIN | POLLHUP)) {
                const ssize_t n = ::read(server, buf.data(), std::min(buf.size(), static_cast<size_t>(allowance)));
                if (n <= 0) break;
                allowance -= static_cast<double>(n);
                for (ssize_t sent = 0; sent < n;) {
                    const ssize_t k = ::send(client, buf.data() + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
                    if (k <= 0) {
                        stop_ = true;
                        break;
                    }
                    sent += k;
                }
                note(buf.data(), static_cast<size_t>(n));
            }
        }
        client_ = -1;
        ::close(client);
        ::close(server);
    }

    // Follows the server's packets; one that is a binlog event (an OK byte,
    // then a header whose size is the rest) moves `passed_` to the event's
    // end position.
    void note(const char* data, size_t n) {
        pending_.append(data, n);
        size_t at = 0;
        const auto le = [&](size_t i, int bytes) {
            uint32_t v = 0;
            for (int b = bytes - 1; b >= 0; --b) v = v << 8 | static_cast<uint8_t>(pending_[i + b]);
            return v;
        };
        while (pending_.size() - at >= 4) {
            const uint32_t len = le(at, 3);
            if (pending_.size() - at - 4 < len) break;
            const size_t p = at + 4;
            if (len >= 20 && pending_[p] == 0 && le(p + 10, 4) == len - 1)
                passed_ = std::max(passed_.load(), le(p + 14, 4));
            at = p + len;
        }
        pending_.erase(0, at);
    }

    uint16_t upstream_;
    size_t rate_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> client_{-1};
    std::atomic<uint32_t> passed_{0};
    std::string pending_;
    std::thread relay_;
};

// `url` with its port replaced by `port`.
std::string with_port(const std::string& url, uint16_t port) {
    const size_t at = url.find('@');
    const size_t colon = url.find(':', at);
    const size_t end = url.find('/', colon);
    return url.substr(0, colon + 1) + std::to_string(port) + url.substr(end);
}

uint16_t port_of(const std::string& url) {
    const size_t colon = url.find(':', url.find('@'));
    return static_cast<uint16_t>(std::stoi(url.substr(colon + 1)));
}

const TableWindow<Collapsed>* part(const DrainOutcome& w, const std::string& table) {
    const auto& t = std::get<ReplicaTables>(w.tables).tables;
    const auto it = t.find(table);
    return it == t.end() ? nullptr : &it->second;
}

std::vector<std::string> rows_of(const DrainOutcome& w, const std::string& table) {
    std::vector<std::string> out;
    const auto* p = part(w, table);
    if (p == nullptr) return out;
    for (const auto& row : p->body.rows) {
        std::string s;
        for (size_t j = 0; j < row.size(); ++j) {
            const auto c = row.cell(j);
            if (j) s += ':';
            s += c.kind == wire::CellKind::Value
                     ? std::string(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size())
                     : "NULL";
        }
        out.push_back(s);
    }
    std::sort(out.begin(), out.end());
    return out;
}

class LiveBinlogDrain : public ::testing::Test {
protected:
    void SetUp() override {
        QUARRY_REQUIRE_LIVE("QUARRY_TEST_BINLOG_MY_URL");
        pool_.emplace(open_pool());
        sql(*pool_, {"CREATE DATABASE IF NOT EXISTS bd"});
    }
    std::optional<platform::MyPool> pool_;
};

TEST_F(LiveBinlogDrain, TruncatesEndTheWindowAndTruncateTheMember) {
    const auto& pool = *pool_;
    sql(pool, {"DROP TABLE IF EXISTS bd.t", "CREATE TABLE bd.t (id INT PRIMARY KEY, v INT)"});
    const uint64_t start = head(pool);
    sql(pool, {"INSERT INTO bd.t VALUES (1, 1), (2, 2)", "TRUNCATE bd.t", "INSERT INTO bd.t VALUES (3, 3)",
               "TRUNCATE TABLE `bd`.`t`", "INSERT INTO bd.t VALUES (4, 4)", "USE bd", "/* app */ TRUNCATE TABLE t",
               "INSERT INTO bd.t VALUES (5, 5)"});
    const uint64_t end = head(pool);
    const Followed f = follow(pool, members_of({{"bd.t", "id"}}), start);
    ASSERT_FALSE(f.error) << f.error->message();
    ASSERT_EQ(f.windows.size(), 4u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto* p = part(f.windows[i], "bd.t");
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(p->body.truncate);
        EXPECT_TRUE(p->body.rows.empty());
        EXPECT_TRUE(f.windows[i].budget_hit);
    }
    EXPECT_EQ(rows_of(f.windows[3], "bd.t"), (std::vector<std::string>{"5:5"}));
    EXPECT_FALSE(part(f.windows[3], "bd.t")->body.truncate);
    EXPECT_EQ(f.windows[3].end, end);
    EXPECT_EQ(f.last, end);
}

TEST_F(LiveBinlogDrain, AColumnAddedMidStreamIsRefusedByItsCount) {
    const auto& pool = *pool_;
    sql(pool, {"DROP TABLE IF EXISTS bd.a", "CREATE TABLE bd.a (id INT PRIMARY KEY, v INT)"});
    const uint64_t start = head(pool);
    sql(pool,
        {"INSERT INTO bd.a VALUES (1, 1)", "ALTER TABLE bd.a ADD COLUMN c INT", "INSERT INTO bd.a VALUES (2, 2, 2)"});
    const Followed f = follow(pool, members_of({{"bd.a", "id"}}), start);
    ASSERT_TRUE(f.error);
    EXPECT_EQ(f.error->kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(f.error->message().rfind("log_based: bd.a has 3 columns in the source catalog but the binlog events in "
                                       "this window describe 2 \u2014 the table's definition changed",
                                       0),
              0u)
        << f.error->message();
    EXPECT_TRUE(f.windows.empty());
}

TEST_F(LiveBinlogDrain, ATransactionLargerThanTheBudgetLandsWhole) {
    const auto& pool = *pool_;
    sql(pool, {"DROP TABLE IF EXISTS bd.big", "CREATE TABLE bd.big (id INT PRIMARY KEY, v INT)"});
    const uint64_t start = head(pool);
    std::string many = "INSERT INTO bd.big VALUES (0, 0)";
    for (int i = 1; i < 500; ++i) many += ", (" + std::to_string(i) + ", " + std::to_string(i) + ")";
    sql(pool,
        {"BEGIN", many, "UPDATE bd.big SET v = -1 WHERE id < 10", "COMMIT", "INSERT INTO bd.big VALUES (1000, 1000)"});
    testing::ScopedEnv debug("QUARRY_DEBUG", "1");
    ::testing::internal::CaptureStderr();
    const Followed f = follow(pool, members_of({{"bd.big", "id"}}), start, 1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(f.error) << f.error->message();
    // One line per window: its number, its tables, its drain time, its change events, its more flag, its weight.
    EXPECT_NE(err.find("[log_based] window=1 tables=1 drain="), std::string::npos) << err;
    EXPECT_NE(err.find("s events=510 budget_hit=true bytes="), std::string::npos) << err;
    EXPECT_NE(err.find("[log_based] window=2 tables=1 drain="), std::string::npos) << err;
    EXPECT_NE(err.find("s events=1 budget_hit=false bytes="), std::string::npos) << err;
    ASSERT_EQ(f.windows.size(), 2u);
    EXPECT_EQ(rows_of(f.windows[0], "bd.big").size(), 500u);
    EXPECT_TRUE(f.windows[0].budget_hit);
    EXPECT_EQ(rows_of(f.windows[1], "bd.big"), (std::vector<std::string>{"1000:1000"}));
    EXPECT_FALSE(f.windows[1].budget_hit);
    EXPECT_EQ(f.last, head(pool));
}

TEST_F(LiveBinlogDrain, ATransactionLongerToReadThanTheWindowTimeLandsInOneCall) {
    // Over a link that passes the server's bytes slowly the transaction
    // takes several times the window's time limit to read; the one call
    // still ends at its commit with every row of it.
    const auto& pool = *pool_;
    sql(pool, {"DROP TABLE IF EXISTS bd.slow", "CREATE TABLE bd.slow (id INT PRIMARY KEY, v VARCHAR(64))"});
    const uint64_t start = head(pool);
    std::string many = "INSERT INTO bd.slow VALUES (0, '" + std::string(60, 'x') + "')";
    for (int i = 1; i < 20000; ++i) many += ", (" + std::to_string(i) + ", '" + std::string(60, 'x') + "')";
    sql(pool, {many});
    const std::string url = testing::live_env(kVar);
    const Relay link(port_of(url), 400 * 1024);
    const auto t0 = std::chrono::steady_clock::now();
    const Followed f = follow(pool, members_of({{"bd.slow", "id"}}), start, 1 << 30, std::chrono::milliseconds(0),
                              with_port(url, link.port()), 1);
    ASSERT_FALSE(f.error) << f.error->message();
    ASSERT_GT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));  // the link was slow enough
    ASSERT_EQ(f.windows.size(), 1u);
    EXPECT_EQ(rows_of(f.windows[0], "bd.slow").size(), 20000u);
    EXPECT_EQ(f.last, head(pool));
}

TEST_F(LiveBinlogDrain, WindowsWithoutChecksumsEqualThoseWithThem) {
    const auto& pool = *pool_;
    sql(pool, {"DROP TABLE IF EXISTS bd.c1", "DROP TABLE IF EXISTS bd.c2",
               "CREATE TABLE bd.c1 (id INT PRIMARY KEY, v VARCHAR(40))",
               "CREATE TABLE bd.c2 (id INT PRIMARY KEY, v VARCHAR(40))"});
    const uint64_t start = head(pool);
    const std::string work = " VALUES (1, 'COMMIT'), (2, 'TRUNCATE orders'), (3, NULL), (4, 'é')";
    sql(pool, {"INSERT INTO bd.c1" + work, "UPDATE bd.c1 SET v = 'x' WHERE id = 3", "DELETE FROM bd.c1 WHERE id = 4"});
    sql(pool, {"SET GLOBAL binlog_checksum = 'NONE'"});
    sql(pool, {"INSERT INTO bd.c2" + work, "UPDATE bd.c2 SET v = 'x' WHERE id = 3", "DELETE FROM bd.c2 WHERE id = 4"});
    sql(pool, {"SET GLOBAL binlog_checksum = 'CRC32'"});
    const uint64_t end = head(pool);
    const Followed f = follow(pool, members_of({{"bd.c1", "id"}, {"bd.c2", "id"}}), start);
    ASSERT_FALSE(f.error) << f.error->message();
    ASSERT_EQ(f.windows.size(), 1u);
    const auto c1 = rows_of(f.windows[0], "bd.c1");
    EXPECT_EQ(c1, (std::vector<std::string>{"1:COMMIT", "2:TRUNCATE orders", "3:x"}));
    EXPECT_EQ(rows_of(f.windows[0], "bd.c2"), c1);
    // The server may still add its checkpoint to the new file: a window ends at the first position past its target.
    EXPECT_GE(f.last, end);
    EXPECT_EQ(f.last >> 32, end >> 32);
}

TEST_F(LiveBinlogDrain, AStoredPositionAheadOfTheServerIsRefused) {
    const auto& pool = *pool_;
    sql(pool, {"FLUSH BINARY LOGS", "FLUSH BINARY LOGS"});
    const auto [file, pos] = mysource::master_position(pool);
    const uint64_t stored = mysource::pack_pos(file, pos) + 1;
    sql(pool, {"RESET MASTER"});
    const auto [now_file, now_pos] = mysource::master_position(pool);
    const Followed f = follow(pool, members_of({{"bd.t", "id"}}), stored);
    ASSERT_TRUE(f.error);
    EXPECT_EQ(f.error->kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(f.error->message(), ahead_of_server(file, pos + 1, now_file, now_pos).message());
    EXPECT_NE(f.error->message().find("(" + file + ", " + std::to_string(pos + 1) +
                                      ") is AHEAD of the server's "
                                      "current one (binlog.000001, "),
              std::string::npos);
}

TEST_F(LiveBinlogDrain, AResumeFileThatWasPurgedIsRefused) {
    const auto& pool = *pool_;
    sql(pool, {"DROP TABLE IF EXISTS bd.p", "CREATE TABLE bd.p (id INT PRIMARY KEY)", "FLUSH BINARY LOGS"});
    const auto [file, pos] = mysource::master_position(pool);
    sql(pool, {"INSERT INTO bd.p VALUES (1)", "FLUSH BINARY LOGS", "FLUSH BINARY LOGS"});
    // The server keeps a file until its transactions are checkpointed and no dump reads it: purge until it is gone.
    const auto gone = [&] {
        for (const auto& row : pool.acquire()->query("SHOW BINARY LOGS"))
            if (row[0] == file) return false;
        return true;
    };
    for (int i = 0; i < 100 && !gone(); ++i) {
        const auto [now_file, now_pos] = mysource::master_position(pool);
        sql(pool, {"PURGE BINARY LOGS TO '" + now_file + "'"});
        if (!gone()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(gone());
    const Followed f = follow(pool, members_of({{"bd.p", "id"}}), mysource::pack_pos(file, pos));
    ASSERT_TRUE(f.error);
    EXPECT_EQ(f.error->kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(f.error->message(), purged(file, pos).message());
    EXPECT_NE(f.error->message().find("(" + file + ",              position " + std::to_string(pos) + ")"),
              std::string::npos);
}

TEST_F(LiveBinlogDrain, TheRetentionReportAndTheOldestWarning) {
    const auto& pool = *pool_;
    testing::ScopedEnv json("QUARRY_PROGRESS", "json");
    sql(pool, {"DROP TABLE IF EXISTS bd.r", "CREATE TABLE bd.r (id INT PRIMARY KEY)", "RESET MASTER"});
    uint64_t start = head(pool);
    sql(pool, {"INSERT INTO bd.r VALUES (1)"});
    ::testing::internal::CaptureStderr();
    Followed f = follow(pool, members_of({{"bd.r", "id"}}), start);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(f.error) << f.error->message();
    EXPECT_NE(err.find("\"event\":\"binlog.retention\",\"resume_file\":\"binlog.000001\",\"files_retained\":1,"
                       "\"files_before_ours\":0,\"retained_bytes\":"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("OLDEST"), std::string::npos) << err;

    start = head(pool);
    sql(pool, {"INSERT INTO bd.r VALUES (2)", "FLUSH BINARY LOGS", "INSERT INTO bd.r VALUES (3)", "FLUSH BINARY LOGS"});
    ::testing::internal::CaptureStderr();
    f = follow(pool, members_of({{"bd.r", "id"}}), start);
    err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(f.error) << f.error->message();
    EXPECT_NE(err.find("\"files_retained\":3,\"files_before_ours\":0,"), std::string::npos) << err;
    EXPECT_NE(err.find("\"at_purge_edge\":\"true\""), std::string::npos) << err;
    EXPECT_NE(err.find("binlog retention: this pipeline resumes from binlog.000001, which is the OLDEST binlog the "
                       "server still has (3 retained)."),
              std::string::npos)
        << err;
    // Both windows' rows arrived; the second file's rotation did not stop the phase.
    std::vector<std::string> ids;
    for (const auto& w : f.windows)
        for (const auto& r : rows_of(w, "bd.r")) ids.push_back(r);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"2", "3"}));
}

TEST_F(LiveBinlogDrain, AnApplyThatKeepsTheChannelFullDoesNotLoseTheDump) {
    const auto& pool = *pool_;
    sql(pool, {"DROP TABLE IF EXISTS bd.s", "CREATE TABLE bd.s (id INT PRIMARY KEY, v VARCHAR(9000))",
               "SET GLOBAL net_write_timeout = 5"});
    const uint64_t start = head(pool);
    // Far more than the socket buffers hold once the drain stops reading.
    for (int t = 0; t < 30; ++t) {
        const int lo = t * 100 + 1;
        sql(pool, {"INSERT INTO bd.s SELECT seq, REPEAT(CHAR(65 + seq % 26), 8000) FROM seq_" + std::to_string(lo) +
                   "_to_" + std::to_string(lo + 99)});
    }
    const uint64_t end = head(pool);
    const Followed f = follow(pool, members_of({{"bd.s", "id"}}), start, 1, std::chrono::seconds(12));
    sql(pool, {"SET GLOBAL net_write_timeout = 60"});
    ASSERT_FALSE(f.error) << f.error->message();
    size_t rows = 0;
    for (const auto& w : f.windows) rows += part(w, "bd.s") ? part(w, "bd.s")->body.rows.size() : 0;
    EXPECT_EQ(rows, 3000u);
    EXPECT_EQ(f.windows.size(), 30u);
    EXPECT_EQ(f.last, end);
}

TEST_F(LiveBinlogDrain, AFollowTimeKeepsStartingWindowsUntilItPasses) {
    const auto& pool = *pool_;
    sql(pool, {"DROP TABLE IF EXISTS bd.f", "CREATE TABLE bd.f (id INT PRIMARY KEY, v INT)"});
    const uint64_t start = head(pool);
    sql(pool, {"INSERT INTO bd.f VALUES (1, 1)"});
    testing::ScopedEnv follow_secs("QUARRY_FOLLOW_SECS", "3");
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        sql(pool, {"INSERT INTO bd.f VALUES (2, 2)"});
    });
    const auto t0 = std::chrono::steady_clock::now();
    const Followed f = follow(pool, members_of({{"bd.f", "id"}}), start);
    const auto took = std::chrono::steady_clock::now() - t0;
    later.join();
    ASSERT_FALSE(f.error) << f.error->message();
    std::vector<std::string> rows;
    for (const auto& w : f.windows)
        for (const auto& r : rows_of(w, "bd.f")) rows.push_back(r);
    EXPECT_EQ(rows, (std::vector<std::string>{"1:1", "2:2"}));
    EXPECT_EQ(f.last, head(pool));
    // Past the follow time by little: a window idle at its end ends there.
    EXPECT_GE(took, std::chrono::seconds(3));
    EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(LiveBinlogDrain, MariaDbSendsItsGtidEventsAsWrittenToAReplicaThatAnnouncesTheCapability) {
    const auto& pool = *pool_;
    sql(pool, {"DROP TABLE IF EXISTS bd.g", "CREATE TABLE bd.g (id INT PRIMARY KEY)", "FLUSH BINARY LOGS"});
    settle_checkpoints(pool);
    const auto [file, pos] = mysource::master_position(pool);
    sql(pool, {"INSERT INTO bd.g VALUES (1)", "ALTER TABLE bd.g ADD COLUMN c INT"});
    {
        auto conn = pool.acquire();
        for (std::string_view q : {"XA START 'live'", "INSERT INTO bd.g VALUES (2, 2)", "XA END 'live'",
                                   "XA PREPARE 'live'", "XA COMMIT 'live'"})
            conn->exec(q);
    }
    const auto [end_file, end_pos] = mysource::master_position(pool);
    ASSERT_EQ(end_file, file);
    wire::MyWire w = wire::MyWire::connect(testing::live_env(kVar));
    w.binlog_dump(file, 4, replica_server_id("probe", 0, 0, 0), 1);
    Checksum checksum = Checksum::Crc32;
    // Each event after the file's header: its type, and for a GTID its flags
    // and whether it carries the xid.
    std::vector<std::string> seen;
    bool header = false;
    for (;;) {
        const wire::MyBinlogRead r =
            w.read_binlog_event(std::chrono::steady_clock::now() + std::chrono::seconds(10), std::nullopt, -1);
        ASSERT_EQ(r.status, wire::MyEventStatus::Event);
        if (r.event[4] == event_type::kFormatDescription) checksum = announced_checksum(r.event);
        const BinlogEvent ev = split_event(r.event, checksum);
        // The file's header: the GTID list and the checkpoint come as their own events.
        if (ev.log_pos <= pos) {
            header = header || ev.type == 163;
            continue;
        }
        // The stream went quiet at the end of the log: heartbeats still come.
        if (ev.type == event_type::kHeartbeat) {
            EXPECT_EQ(ev.log_pos, end_pos);
            break;
        }
        std::string text = std::to_string(ev.type);
        if (ev.type == event_type::kMariaGtid) {
            const wire::mybinlog::MariaGtid g = wire::mybinlog::parse_maria_gtid(ev.body);
            text += ":" + std::to_string(g.flags & 0xc1) + (g.xid ? ":" + wire::mybinlog::xid_text(*g.xid) : "");
        }
        if (ev.type == event_type::kXaPrepare)
            text += ":" + wire::mybinlog::xid_text(wire::mybinlog::parse_xa_prepare(ev.body).xid);
        if (ev.type == event_type::kQuery) text += ":" + wire::mybinlog::parse_query(ev.body).second;
        seen.push_back(text);
    }
    EXPECT_TRUE(header);
    // No BEGIN opens a transaction: its GTID does. The ALTER stands alone.
    // The XA transaction's prepare is a group that ends in XA_PREPARE, its
    // commit a group of the statement alone.
    const std::string xid = "X'6c697665',X'',1";
    EXPECT_EQ(seen, (std::vector<std::string>{"162:0", "19", "23", "16", "162:1",
                                              "2:ALTER TABLE bd.g ADD COLUMN c INT", "162:64:" + xid, "19", "23",
                                              "2:XA END " + xid, "38:" + xid, "162:129:" + xid,
                                              "2:XA COMMIT " + xid}));
}

TEST_F(LiveBinlogDrain, AWindowEndsAtATargetPastRotationsAsSoonAsTheStreamCarriedIt) {
    // The dump asks for a heartbeat once an hour: a window that does not
    // know its target from the events of the log runs into the silence
    // refusal instead of ending.
    const auto& pool = *pool_;
    sql(pool, {"DROP TABLE IF EXISTS bd.rot", "CREATE TABLE bd.rot (id INT PRIMARY KEY)"});
    struct Case {
        const char* name;
        std::vector<std::string_view> before_target;  // run before the window's target is read
        std::vector<std::string_view> after_target;   // run after it, as if during the call
        std::vector<std::string> window;              // what the window holds
        std::vector<std::string> next;                // what the next one holds with the row written after it
    };
    const std::vector<Case> cases = {
        {"one rotation", {"FLUSH BINARY LOGS"}, {}, {}, {"10"}},
        {"two rotations", {"FLUSH BINARY LOGS", "FLUSH BINARY LOGS"}, {}, {}, {"20"}},
        {"a rotation, then a write", {"FLUSH BINARY LOGS", "INSERT INTO bd.rot VALUES (31)"}, {}, {"31"}, {"30"}},
        {"a rotation during the call",
         {"INSERT INTO bd.rot VALUES (41)"},
         {"FLUSH BINARY LOGS", "INSERT INTO bd.rot VALUES (42)"},
         {"41"},
         {"40", "42"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        n += 10;
        const auto [file, pos] = mysource::master_position(pool);
        for (std::string_view q : c.before_target) sql(pool, {q});
        const uint64_t target = head(pool);
        for (std::string_view q : c.after_target) sql(pool, {q});
        mysource::BinlogDump dump(wire::MyWire::connect(testing::live_env(kVar)));
        dump.wire.binlog_dump(file, pos, replica_server_id("live", 0, 0, 0), 3600);
        mysource::MySession session(file, members_of({{"bd.rot", "id"}}));
        DrainOutcome w;
        try {
            w = mysource::drain_binlog(dump, session, pool, mysource::pack_pos(file, pos), target, 60, 1 << 24, false);
        } catch (const Error& e) {
            ADD_FAILURE() << e.message();
            continue;
        }
        EXPECT_EQ(w.end, target);
        EXPECT_EQ(rows_of(w, "bd.rot"), c.window);
        // Nothing after the target was lost on the way to it.
        sql(pool, {"INSERT INTO bd.rot VALUES (" + std::to_string(n) + ")"});
        const uint64_t now = head(pool);
        try {
            w = mysource::drain_binlog(dump, session, pool, w.end, now, 60, 1 << 24, false);
        } catch (const Error& e) {
            ADD_FAILURE() << e.message();
            continue;
        }
        EXPECT_EQ(w.end, now);
        EXPECT_EQ(rows_of(w, "bd.rot"), c.next);
    }
    settle_checkpoints(pool);
}

TEST_F(LiveBinlogDrain, AStoredPositionAtTheHeadReturnsAtOnceUnlessAFollowTimeHolds) {
    const auto& pool = *pool_;
    const uint64_t at = head(pool);
    auto t0 = std::chrono::steady_clock::now();
    Followed f = follow(pool, members_of({{"bd.t", "id"}}), at);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    ASSERT_FALSE(f.error) << f.error->message();
    EXPECT_EQ(f.last, at);
    EXPECT_TRUE(f.windows.empty());

    // A quiet log does not cut a follow time short.
    testing::ScopedEnv follow_secs("QUARRY_FOLLOW_SECS", "3");
    t0 = std::chrono::steady_clock::now();
    f = follow(pool, members_of({{"bd.t", "id"}}), at);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    ASSERT_FALSE(f.error) << f.error->message();
    EXPECT_EQ(f.last, at);
    EXPECT_TRUE(f.windows.empty());
}

TEST_F(LiveBinlogDrain, WhileFollowingAWindowIsSealedOnceCaughtUpAndTheOneBeforeItIsApplied) {
    // The receiving side stands in for the apply task: it publishes each
    // window's end when it chooses. A window that has caught up waits for
    // that, gathering what comes meanwhile; once the apply is free, a
    // transaction alone makes a window, long before the follow time is over.
    const auto& pool = *pool_;
    sql(pool, {"DROP TABLE IF EXISTS bd.w", "CREATE TABLE bd.w (id INT PRIMARY KEY, v INT)"});
    const uint64_t start = head(pool);
    sql(pool, {"INSERT INTO bd.w VALUES (1, 1)"});
    testing::ScopedEnv follow_secs("QUARRY_FOLLOW_SECS", "600");
    const std::vector<MyCtx> members = members_of({{"bd.w", "id"}});
    FollowInputs in;
    // The dump goes through a relay that shows what its client holds.
    const std::string url = testing::live_env(kVar);
    const Relay relay(port_of(url), size_t{1} << 30);
    const std::string via =
        with_port(url, relay.port()) + (url.find('?') == std::string::npos ? "?" : "&") + "ssl-mode=disabled";
    in.source_url = via;
    in.members = members;
    in.replica_key = "live";
    in.start = start;
    in.budget = 1 << 24;
    auto [tx, rx] = platform::channel<DrainOutcome>(1);
    auto [applied_tx, applied_rx] = platform::watch_channel(start);
    platform::Interrupt gone;
    platform::CancelToken cancel;
    std::optional<Error> error;
    std::thread phase([&, sender = tx]() mutable {
        try {
            (void)drain_windows(in, pool, sender, cancel, &gone, nullptr, &applied_rx);
        } catch (const Error& e) {
            error = e;
        }
        sender.close();
    });
    std::vector<std::vector<std::string>> rows;
    const auto next = [&] {
        std::optional<DrainOutcome> w = rx.recv(cancel);
        EXPECT_TRUE(w.has_value());
        if (!w) return uint64_t{0};
        rows.push_back(rows_of(*w, "bd.w"));
        return w->end;
    };
    const uint64_t first = next();  // up to where the log stood
    sql(pool, {"BEGIN", "INSERT INTO bd.w VALUES (2, 2)", "INSERT INTO bd.w VALUES (3, 3)", "COMMIT"});
    sql(pool, {"INSERT INTO bd.w VALUES (4, 4)"});
    const uint32_t sent_to = mysource::master_position(pool).second;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!relay.holds(sent_to) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(relay.holds(sent_to)) << "the dump's client never held the log's last commit";
    applied_tx.send(first);
    applied_tx.send(next());
    sql(pool, {"INSERT INTO bd.w VALUES (5, 5)"});
    (void)next();
    gone.fire();
    phase.join();
    ASSERT_FALSE(error) << error->message();
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"1:1"}, {"2:2", "3:3", "4:4"}, {"5:5"}}));
}

}  // namespace
}  // namespace quarry::logbased::myrun
