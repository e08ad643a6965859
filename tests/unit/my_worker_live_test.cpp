// The MySQL lane workers against the private MariaDB: both planes give the
// same lane bytes in every form, the choice of plane and the connections it
// opens, failures of a loader and of a span's connection, and the worker's
// buffer edges.

#include "core/source/my/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/source/my/source.h"
#include "core/wire/codec/pgcopy.h"
#include "live_servers.h"
#include "my_live.h"
#include "recording_loader.h"
#include "scoped_env.h"

namespace quarry::source {
namespace {

using quarry::testing::LaneRecord;
using quarry::testing::live_env;
using quarry::testing::LiveMy;
using quarry::testing::my_url;
using quarry::testing::RecordScript;
using quarry::testing::ScopedEnv;

struct LaneRun {
    uint64_t rows = 0;
    std::vector<std::string> stmts;
    std::vector<std::shared_ptr<LaneRecord>> records;
    std::optional<Error> error;
};

int64_t status(LiveMy& my, const std::string& name) {
    return std::stoll(*my.query("SHOW GLOBAL STATUS LIKE '" + name + "'")[0][1]);
}

class LiveMyWorker : public ::testing::Test {
protected:
    void SetUp() override {
        QUARRY_REQUIRE_LIVE("QUARRY_TEST_MY_URL");
        my_ = std::make_unique<LiveMy>();
        my_->exec("SET SESSION sql_mode = ''");
        my_->exec("DROP TABLE IF EXISTS wk_t");
        my_->exec(
            "CREATE TABLE wk_t (id INT NOT NULL PRIMARY KEY, u BIGINT UNSIGNED, d DECIMAL(12,2), f DOUBLE, "
            "dt DATE, ts DATETIME(6), tm TIME, v VARCHAR(64), b BLOB, y YEAR)");
        my_->exec(
            "INSERT INTO wk_t SELECT seq, seq * 1000003, seq / 7, seq / 3, "
            "IF(seq % 11 = 0, NULL, DATE('2020-01-01') + INTERVAL seq DAY), "
            "IF(seq % 13 = 0, NULL, TIMESTAMP('2020-01-01 00:00:00.5') + INTERVAL seq SECOND), "
            "SEC_TO_TIME(CAST(seq AS SIGNED) * 37 - 20000), CONCAT('v', seq, '\\t\\\\'), UNHEX(HEX(seq)), 1901 + seq % "
            "200 "
            "FROM seq_1_to_500");
    }

    std::unique_ptr<MySqlSource> source(const char* var = "QUARRY_TEST_MY_URL", uint32_t n = 8) {
        return MySqlSource::connect(my_url(var), n, platform::CancelToken());
    }

    LaneRun run(MySqlSource& src, const std::string& table, LaneDialect dialect, size_t spans, size_t lanes,
                RecordScript script = {}, size_t chunk = 1 << 16, std::vector<std::string> stmts = {},
                const std::function<void(TablePlan&)>& destination = {}) {
        LaneRun r;
        TablePlan plan = src.probe(table, platform::CancelToken());
        plan.cursor = plan.single_int_pk();
        if (destination) destination(plan);
        const Lane lane = src.plan_lane(plan, dialect);
        r.stmts = stmts.empty() ? src.span_stmts(table, plan, lane, spans, std::nullopt, platform::CancelToken())
                                : std::move(stmts);
        Pipes pipes = quarry::testing::recording_pipes(std::min(lanes, r.stmts.size()), script, r.records);
        try {
            r.rows = src.run_workers(plan, lane, r.stmts, std::move(pipes), chunk, platform::CancelToken());
        } catch (const Error& e) {
            r.error = e;
        }
        return r;
    }

    std::unique_ptr<LiveMy> my_;
};

TEST_F(LiveMyWorker, BothPlanesGiveTheSameBytesInEveryForm) {
    const auto src = source();
    for (LaneDialect d : {LaneDialect::BinaryCopy, LaneDialect::RowBinary, LaneDialect::MySqlText}) {
        SCOPED_TRACE(std::string(dialect_name(d)));
        std::vector<std::string> streams;
        for (const char* raw : {static_cast<const char*>(nullptr), "0", "1"}) {
            ScopedEnv env("QUARRY_MY_RAW", raw);
            // One lane reads the spans in order, so its bytes are comparable.
            const LaneRun r = run(*src, "wk_t", d, 4, 1, {}, 4096);
            ASSERT_FALSE(r.error) << r.error->display();
            EXPECT_EQ(r.stmts.size(), 4u);
            EXPECT_GT(r.records[0]->sends.size(), 1u);  // handed over in chunks
            streams.push_back(r.records[0]->data);
        }
        EXPECT_EQ(streams[0], streams[1]);
        EXPECT_EQ(streams[0], streams[2]);
        if (d == LaneDialect::MySqlText) {
            // The MySQL text lane loads back as the same table.
            my_->exec("DROP TABLE IF EXISTS wk_back");
            my_->exec("CREATE TABLE wk_back LIKE wk_t");
            EXPECT_EQ(my_->load_local("LOAD DATA LOCAL INFILE 'x' INTO TABLE wk_back CHARACTER SET utf8mb4 "
                                      "(id, u, d, f, dt, ts, tm, v, b, y)",
                                      streams[0]),
                      0u);
            const std::string all = "SELECT id, u, d, f, CAST(dt AS CHAR), ts, tm, v, HEX(b), y FROM ";
            EXPECT_EQ(my_->query(all + "wk_back ORDER BY id"), my_->query(all + "wk_t ORDER BY id"));
        }
    }
}

TEST_F(LiveMyWorker, AZeroDateIsNullOnTheTypedFormsOfBothPlanesWhereTheDestinationTakesOne) {
    // The session keeps them (sql_mode ''). No typed form has a value for
    // them: they travel as NULL, the same bytes as a NULL on either plane.
    my_->exec("INSERT INTO wk_t (id, dt, ts) VALUES (1000, '0000-00-00', '2024-00-15 10:00:00')");
    my_->exec("INSERT INTO wk_t (id, dt, ts) VALUES (1001, '2024-05-00', '0000-00-00 00:00:00')");
    my_->exec("DROP TABLE IF EXISTS wk_nulls");
    my_->exec("CREATE TABLE wk_nulls LIKE wk_t");
    my_->exec("INSERT INTO wk_nulls SELECT * FROM wk_t");
    my_->exec("UPDATE wk_nulls SET dt = NULL, ts = NULL WHERE id >= 1000");
    const auto src = source();
    const auto not_null = [](std::string_view column) {
        return [column](TablePlan& plan) {
            for (ColumnPlan& c : plan.columns) c.dest_not_null = c.name == column;
        };
    };
    for (LaneDialect d : {LaneDialect::BinaryCopy, LaneDialect::RowBinary}) {
        ScopedEnv env("QUARRY_MY_RAW", "1");
        const LaneRun nulls = run(*src, "wk_nulls", d, 1, 1);
        ASSERT_FALSE(nulls.error) << nulls.error->display();
        for (const char* raw : {"0", "1"}) {
            ScopedEnv plane("QUARRY_MY_RAW", raw);
            SCOPED_TRACE(std::string(dialect_name(d)) + " raw=" + raw);
            const LaneRun r = run(*src, "wk_t", d, 1, 1);
            ASSERT_FALSE(r.error) << r.error->display();
            EXPECT_EQ(r.records[0]->data, nulls.records[0]->data);
            // A destination column that takes no NULL refuses the row by its key.
            const LaneRun refused = run(*src, "wk_t", d, 1, 1, {}, 1 << 16, {}, not_null("ts"));
            ASSERT_TRUE(refused.error);
            EXPECT_EQ(refused.error->message().rfind("mysql table `wk_t`, column `ts`: the row (`id`)=(1000) holds "
                                                     "the date 2024-00-15 10:00:00, a zero month or day",
                                                     0),
                      0u)
                << refused.error->message();
        }
    }
    // RowBinary has no NULL for a column carried without its marker.
    my_->exec("DROP TABLE IF EXISTS wk_z");
    my_->exec("CREATE TABLE wk_z (a INT, id INT, dt DATE, PRIMARY KEY (id, a))");
    my_->exec("INSERT INTO wk_z VALUES (1, 1, '2024-01-01'), (2, 1000, '0000-00-00')");
    for (const char* raw : {"0", "1"}) {
        ScopedEnv plane("QUARRY_MY_RAW", raw);
        const LaneRun rb = run(*src, "wk_z", LaneDialect::RowBinary, 1, 1, {}, 1 << 16, {}, [](TablePlan& plan) {
            for (ColumnPlan& c : plan.columns) c.nullable = false;
        });
        ASSERT_TRUE(rb.error) << raw;
        // The key in its declared order.
        EXPECT_EQ(rb.error->message().rfind("mysql table `wk_z`, column `dt`: the row (`id`, `a`)=(1000, 2) holds "
                                            "the date 0000-00-00, a zero month or day",
                                            0),
                  0u)
            << rb.error->message();
    }
    // The MySQL text form carries them as they are, whatever the destination says.
    const LaneRun text = run(*src, "wk_t", LaneDialect::MySqlText, 1, 1, {}, 1 << 16, {}, not_null("dt"));
    ASSERT_FALSE(text.error) << text.error->display();
    EXPECT_NE(text.records[0]->data.find("1000\t\\N\t\\N\t\\N\t0000-00-00\t2024-00-15 10:00:00"),
              std::string::npos);
}

TEST_F(LiveMyWorker, RawLanesOpenOneConnectionEachAfterTheProbe) {
    const auto src = source("QUARRY_TEST_MY_URL", 1);
    ScopedEnv env("QUARRY_MY_RAW", nullptr);
    const int64_t conns = status(*my_, "Connections");
    const int64_t aborted = status(*my_, "Aborted_clients");
    const LaneRun r = run(*src, "wk_t", LaneDialect::BinaryCopy, 3, 3);
    ASSERT_FALSE(r.error) << r.error->display();
    EXPECT_EQ(r.records.size(), 3u);
    EXPECT_EQ(status(*my_, "Connections") - conns, 4);        // three lanes and the probe
    EXPECT_EQ(status(*my_, "Aborted_clients") - aborted, 0);  // each said goodbye

    ScopedEnv pooled("QUARRY_MY_RAW", "0");
    const int64_t before = status(*my_, "Connections");
    const LaneRun p = run(*src, "wk_t", LaneDialect::BinaryCopy, 3, 3);
    ASSERT_FALSE(p.error) << p.error->display();
    EXPECT_EQ(status(*my_, "Connections") - before, 0);  // the pool's one connection serves every lane
}

TEST_F(LiveMyWorker, AUserTheEnginesClientCannotLogInReadsPooled) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_MY_URL_ED25519_USER");
    const auto src = source("QUARRY_TEST_MY_URL_ED25519_USER");
    ScopedEnv raw("QUARRY_MY_RAW", nullptr);
    ScopedEnv debug("QUARRY_DEBUG", "1");
    ::testing::internal::CaptureStderr();
    const LaneRun r = run(*src, "wk_t", LaneDialect::BinaryCopy, 4, 4);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.error) << r.error->display();
    size_t declines = 0;
    size_t pooled_lines = 0;
    for (size_t at = 0; (at = err.find("[quarry] mysql raw transfer plane declined: ", at)) != std::string::npos;
         ++at) {
        ++declines;
    }
    for (size_t at = 0; (at = err.find("[my worker] fetch(wire+parse)=", at)) != std::string::npos; ++at)
        ++pooled_lines;
    EXPECT_EQ(declines, 1u) << err;
    EXPECT_EQ(pooled_lines, 4u) << err;
    EXPECT_EQ(err.find("[my raw transfer]"), std::string::npos) << err;
}

TEST_F(LiveMyWorker, AFailingLoaderCancelsTheOtherLanes) {
    const auto src = source();
    for (const char* raw : {"0", "1"}) {
        ScopedEnv env("QUARRY_MY_RAW", raw);
        RecordScript failing;
        failing.fail_at_send = 0;
        const LaneRun r = run(*src, "wk_t", LaneDialect::BinaryCopy, 6, 3, failing, 1024);
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->message(), "loader refused") << raw;
        for (const auto& rec : r.records) EXPECT_TRUE(rec->aborted.has_value()) << raw;
    }
}

TEST_F(LiveMyWorker, AKilledSpanFailsItsLane) {
    my_->exec("DROP TABLE IF EXISTS wk_big");
    my_->exec("CREATE TABLE wk_big (id INT PRIMARY KEY, pad LONGTEXT)");
    my_->exec("INSERT INTO wk_big SELECT seq, REPEAT('x', 100000) FROM seq_1_to_200");
    const auto src = source();
    for (const char* raw : {"0", "1"}) {
        SCOPED_TRACE(raw);
        ScopedEnv env("QUARRY_MY_RAW", raw);
        RecordScript slow;
        slow.delay = std::chrono::milliseconds(100);
        std::atomic<bool> done{false};
        std::thread killer([&] {
            LiveMy admin;
            while (!done) {
                const auto rows = admin.query(
                    "SELECT id FROM information_schema.processlist WHERE info LIKE 'SELECT `id`, `pad` FROM%'");
                if (!rows.empty()) {
                    for (const auto& row : rows) {
                        try {
                            admin.exec("KILL " + *row[0]);
                        } catch (const std::exception&) {
                        }
                    }
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        const LaneRun r = run(*src, "wk_big", LaneDialect::BinaryCopy, 1, 1, slow, 1 << 20);
        done = true;
        killer.join();
        ASSERT_TRUE(r.error);
        if (std::string(raw) == "0") {
            EXPECT_EQ(r.error->message().rfind("mysql read: ", 0), 0u) << r.error->message();
        } else {
            EXPECT_EQ(r.error->message().rfind("mysql ", 0), 0u) << r.error->message();
            EXPECT_EQ(r.error->message().rfind("mysql read: ", 0), std::string::npos) << r.error->message();
        }
    }
}

// With a server that drops a stalled reader after a second, a destination
// slower than that still gets every row: the reading sessions raise it.
TEST_F(LiveMyWorker, ASlowDestinationOutlastsTheServersWriteTimeout) {
    my_->exec("DROP TABLE IF EXISTS wk_wide");
    my_->exec("CREATE TABLE wk_wide (id INT PRIMARY KEY, pad LONGTEXT)");
    my_->exec("INSERT INTO wk_wide SELECT seq, REPEAT('y', 1000000) FROM seq_1_to_16");
    const std::string old = *my_->query("SELECT @@global.net_write_timeout")[0][0];
    my_->exec("SET GLOBAL net_write_timeout = 1");
    for (const char* raw : {"0", "1"}) {
        SCOPED_TRACE(raw);
        ScopedEnv env("QUARRY_MY_RAW", raw);
        const auto src = source();  // new sessions, which see the low global value
        RecordScript slow;
        slow.delay = std::chrono::milliseconds(1300);
        const LaneRun r = run(*src, "wk_wide", LaneDialect::MySqlText, 1, 1, slow, 4 << 20);
        EXPECT_FALSE(r.error) << r.error->display();
        size_t lines = 0;
        for (char c : r.records[0]->data) lines += c == '\n';
        EXPECT_EQ(lines, 16u);
    }
    my_->exec("SET GLOBAL net_write_timeout = " + old);
}

TEST_F(LiveMyWorker, BufferEdges) {
    my_->exec("DROP TABLE IF EXISTS wk_small");
    my_->exec("CREATE TABLE wk_small (id INT PRIMARY KEY, v VARCHAR(10), big LONGTEXT)");
    my_->exec("INSERT INTO wk_small VALUES (1, 'aaaa', NULL), (2, 'bbbb', NULL), (3, 'cccc', REPEAT('z', 200000))");
    const auto src = source();
    const std::string cols = "SELECT `id`, `v`, `big` FROM `wk_small`";
    // "1\taaaa\t\N\n": ten bytes a row.
    struct Case {
        const char* name;
        LaneDialect dialect;
        std::vector<std::string> stmts;
        size_t chunk;
        std::vector<size_t> sends;  // none: only the errors
        std::string error;          // on the raw plane
        std::string pooled_error;   // on the pooled plane
    };
    const Case cases[] = {
        {"a row that reaches the chunk exactly goes at once",
         LaneDialect::MySqlText,
         {cols + " WHERE id <= 2 ORDER BY id"},
         10,
         {10, 10},
         "",
         ""},
        {"chunk 0: every row on its own",
         LaneDialect::MySqlText,
         {cols + " WHERE id <= 2 ORDER BY id"},
         0,
         {10, 10},
         "",
         ""},
        {"spans without rows send nothing",
         LaneDialect::MySqlText,
         {cols + " WHERE false", cols + " WHERE false"},
         10,
         {},
         "",
         ""},
        {"binary COPY without rows: header and trailer",
         LaneDialect::BinaryCopy,
         {cols + " WHERE false"},
         1 << 16,
         {21},
         "",
         ""},
        {"binary COPY, chunk 0: the trailer alone last",
         LaneDialect::BinaryCopy,
         {cols + " WHERE id = 1"},
         0,
         {19 + 2 + 3 * 4 + 4 + 4, 2},
         "",
         ""},
        {"a span of more columns than planned",
         LaneDialect::MySqlText,
         {"SELECT `id`, `v`, `big`, 1 FROM `wk_small`"},
         1 << 16,
         {},
         "mysql wire: span returned 4 columns, planned 3",
         ""},
        {"a span of fewer columns than planned",
         LaneDialect::MySqlText,
         {"SELECT `id`, `v` FROM `wk_small`"},
         1 << 16,
         {},
         "mysql wire: span returned 2 columns, planned 3",
         "column 2: index out of range: the row has 2 columns"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env("QUARRY_MY_RAW", "1");
        const LaneRun r = run(*src, "wk_small", c.dialect, 1, 1, {}, c.chunk, c.stmts);
        if (!c.error.empty()) {
            ASSERT_TRUE(r.error);
            EXPECT_EQ(r.error->message(), c.error);
            if (!c.pooled_error.empty()) {
                ScopedEnv pooled("QUARRY_MY_RAW", "0");
                const LaneRun p = run(*src, "wk_small", c.dialect, 1, 1, {}, c.chunk, c.stmts);
                ASSERT_TRUE(p.error);
                EXPECT_EQ(p.error->message(), c.pooled_error);
            }
            continue;
        }
        ASSERT_FALSE(r.error) << r.error->display();
        EXPECT_EQ(r.records[0]->sends, c.sends);
        // The pooled plane hands over the same buffers.
        ScopedEnv pooled("QUARRY_MY_RAW", "0");
        const LaneRun p = run(*src, "wk_small", c.dialect, 1, 1, {}, c.chunk, c.stmts);
        ASSERT_FALSE(p.error) << p.error->display();
        EXPECT_EQ(p.records[0]->sends, c.sends);
        EXPECT_EQ(p.records[0]->data, r.records[0]->data);
    }
    // A value wider than a buffer goes on in pieces, so no buffer holds more
    // than its chunk, and the pieces make up the row byte for byte.
    for (const LaneDialect d : {LaneDialect::MySqlText, LaneDialect::BinaryCopy}) {
        for (const char* raw : {"1", "0"}) {
            SCOPED_TRACE(std::string(d == LaneDialect::MySqlText ? "text" : "copy") + " raw=" + raw);
            ScopedEnv env("QUARRY_MY_RAW", raw);
            const LaneRun r = run(*src, "wk_small", d, 1, 1, {}, 1024, {cols + " WHERE id = 3"});
            ASSERT_FALSE(r.error) << r.error->display();
            const auto& sends = r.records[0]->sends;
            EXPECT_GT(sends.size(), 100u);
            for (const size_t n : sends) EXPECT_LE(n, 1024u);
            const std::string& data = r.records[0]->data;
            if (d == LaneDialect::MySqlText) {
                EXPECT_EQ(data, "3\tcccc\t" + std::string(200000, 'z') + "\n");
            } else {
                EXPECT_NE(data.find(std::string(200000, 'z')), std::string::npos);
            }
        }
    }
}

}  // namespace
}  // namespace quarry::source
