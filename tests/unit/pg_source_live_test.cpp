// The PostgreSQL source against the private server: opening, the catalog,
// the probe, span planning (every row read exactly once, also while a writer
// changes the table), both reading planes for every lane form, and the
// failure of one lane stopping the others.

#include "core/source/pg/source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/lane/pipe.h"
#include "core/source/pg/worker.h"
#include "core/source/pg/spans.h"
#include "core/wire/codec/pgcopy.h"
#include "fake_loader.h"
#include "live_servers.h"
#include "pg_live.h"
#include "recording_loader.h"
#include "scoped_env.h"

namespace quarry::source {
namespace {

using quarry::testing::LaneRecord;
using quarry::testing::LivePg;
using quarry::testing::pg_url;
using quarry::testing::RawCopyEnv;
using quarry::testing::RecordScript;

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        const size_t nl = text.find('\n', start);
        const size_t end = nl == std::string_view::npos ? text.size() : nl;
        out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct Read {
    uint64_t rows = 0;
    std::vector<std::string> stmts;
    std::vector<std::shared_ptr<LaneRecord>> records;
    std::optional<Error> error;
    size_t held_after_planning = 0;

    [[nodiscard]] std::string all_data() const {
        std::string s;
        for (const auto& r : records) s += r->data;
        return s;
    }
};

struct ReadSpec {
    LaneDialect dialect = LaneDialect::PgText;
    size_t spans = 6;
    size_t lanes = 3;
    std::optional<Delta> delta;
    std::optional<std::string> filter;
    bool framed = false;
    RecordScript script;
    size_t chunk = 1 << 16;
};

class LivePgSource : public ::testing::Test {
protected:
    void SetUp() override {
        QUARRY_REQUIRE_LIVE("QUARRY_TEST_PG_URL");
        db_ = std::make_unique<LivePg>();
        schema_ = "qsrc_" + std::to_string(std::random_device()() % 1000000000u);
        db_->exec("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
        db_->exec("CREATE SCHEMA " + schema_);
    }
    void TearDown() override {
        if (db_) db_->exec("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
    }

    std::unique_ptr<PgSource> source(std::string_view query = {}, uint32_t max_connections = 8) {
        return PgSource::connect(pg_url(query), max_connections, platform::CancelToken());
    }

    std::string t(std::string_view name) const { return schema_ + "." + std::string(name); }

    // A table of `rows` rows with an int8 key, or without any key.
    void make_table(std::string_view name, int rows, bool keyed) {
        db_->exec("CREATE TABLE " + t(name) + " (id bigint" + (keyed ? " PRIMARY KEY" : "") +
                  ", uid bigint NOT NULL, v text, n int, pad text)");
        db_->exec("INSERT INTO " + t(name) +
                  " SELECT g, g, md5(g::text), g % 7, repeat('x', 200) FROM "
                  "generate_series(1, " +
                  std::to_string(rows) + ") g");
        db_->exec("ANALYZE " + t(name));
    }

    Read read(PgSource& src, const std::string& table, const TablePlan& plan, const ReadSpec& spec) {
        Read r;
        Lane lane = src.plan_lane(plan, spec.dialect);
        lane.filter = spec.filter;
        lane.framed = spec.framed;
        const platform::CancelToken cancel;
        r.stmts = src.span_stmts(table, plan, lane, spec.spans, spec.delta, cancel);
        r.held_after_planning = src.held_snapshots();
        Pipes pipes = quarry::testing::recording_pipes(std::min(spec.lanes, r.stmts.size()), spec.script, r.records);
        try {
            r.rows = src.run_workers(plan, lane, r.stmts, std::move(pipes), spec.chunk, cancel);
        } catch (const Error& e) {
            r.error = e;
        }
        return r;
    }

    // What one COPY of the whole table (with the delta and filter) gives, as sorted text lines.
    std::vector<std::string> expected_lines(const std::string& table, const Lane& lane,
                                            const std::optional<Delta>& delta) {
        std::string text;
        for (const std::string& piece : db_->copy_out(postgres::whole_stmt(postgres::span_texts(table, lane, delta)))) {
            text += piece;
        }
        return lines_of(text);
    }

    // The plane a binary lane over `table` reads through with QUARRY_RAW_COPY
    // at `raw_copy`: raw sessions get their time zone in the start-up packet,
    // pooled ones from a SET.
    PgPlane plane_of(PgSource& src, const std::string& table, const char* raw_copy) {
        RawCopyEnv env(raw_copy);
        const TablePlan plan = src.probe(table, platform::CancelToken());
        Lane lane = src.plan_lane(plan, LaneDialect::BinaryCopy);
        lane.cols.resize(1);
        lane.cols[0].expr = "(SELECT source FROM pg_settings WHERE name = 'TimeZone')";
        const std::vector<std::string> stmts =
            src.span_stmts(table, plan, lane, 1, std::nullopt, platform::CancelToken());
        std::vector<std::shared_ptr<LaneRecord>> records;
        (void)src.run_workers(plan, lane, stmts, quarry::testing::recording_pipes(1, {}, records), 1 << 16,
                              platform::CancelToken());
        const std::string& data = records.at(0)->data;
        const std::string client = std::string("\0\1\0\0\0\6", 6) + "client";
        const std::string session = std::string("\0\1\0\0\0\7", 6) + "session";
        if (data.find(client) == 19) return PgPlane::Raw;
        EXPECT_EQ(data.find(session), 19u);
        return PgPlane::Pooled;
    }

    std::unique_ptr<LivePg> db_;
    std::string schema_;
};

TEST_F(LivePgSource, ConnectPinsTheSessionAndSplitsTheSnapshotKey) {
    // Session defaults of the server are overridden on every pooled connection.
    auto src = source("options=-c%20TimeZone%3DAmerica/New_York%20-c%20bytea_output%3Descape");
    const platform::PgResult res = src->pool().exec(
        "SELECT current_setting('TimeZone'), current_setting('bytea_output'), "
        "current_setting('standard_conforming_strings')");
    EXPECT_EQ(res.text(0, 0).value_or(""), "UTC");
    EXPECT_EQ(res.text(0, 1).value_or(""), "hex");
    EXPECT_EQ(res.text(0, 2).value_or(""), "on");
    EXPECT_EQ(src->snapshot(), nullptr);
    EXPECT_EQ(src->url(), pg_url("options=-c%20TimeZone%3DAmerica/New_York%20-c%20bytea_output%3Descape"));

    auto with_key = source("__quarry_snapshot=00000003-0000001B-1&sslmode=prefer");
    ASSERT_NE(with_key->snapshot(), nullptr);
    EXPECT_EQ(*with_key->snapshot(), "00000003-0000001B-1");
    EXPECT_EQ(with_key->url(), pg_url("sslmode=prefer"));

    const Error bad_key = quarry::testing::error_of([&] { (void)source("__quarry_snapshot=1'x"); });
    EXPECT_EQ(bad_key.kind(), ErrorKind::InvalidInput);

    std::string wrong = pg_url();
    wrong.replace(wrong.find(':', 12), wrong.find('@') - wrong.find(':', 12), ":not-the-password");
    const Error refused =
        quarry::testing::error_of([&] { (void)PgSource::connect(wrong, 2, platform::CancelToken()); });
    EXPECT_EQ(refused.kind(), ErrorKind::Connect);
    EXPECT_EQ(refused.message().rfind("postgres source: ", 0), 0u) << refused.message();
    EXPECT_EQ(refused.message().find("not-the-password"), std::string::npos);
}

// Text COPY writes values in the session's formats: a server or role whose
// defaults round floats or write dates in another style must not change what
// a text lane carries.
TEST_F(LivePgSource, TextLaneValuesDoNotFollowTheServersFormats) {
    db_->exec("CREATE TABLE " + t("formats") + " (f float8, d date, ts timestamp, i interval)");
    db_->exec("INSERT INTO " + t("formats") +
              " VALUES (0.1::float8 + 0.2::float8, '2024-05-17', '2024-05-17 10:11:12', '1 day 2 hours')");
    auto src =
        source("options=-c%20extra_float_digits%3D0%20-c%20DateStyle%3DSQL,DMY%20-c%20IntervalStyle%3Dsql_standard");
    const TablePlan plan = src->probe(t("formats"), platform::CancelToken());
    ReadSpec spec;
    spec.dialect = LaneDialect::PgText;
    spec.spans = 1;
    spec.lanes = 1;
    const Read r = read(*src, t("formats"), plan, spec);
    ASSERT_FALSE(r.error) << r.error->display();
    EXPECT_EQ(r.all_data(), "0.30000000000000004\t2024-05-17\t2024-05-17 10:11:12\t1 day 02:00:00\n");
}

TEST_F(LivePgSource, CatalogListsRootsAndSkipsWorkingTables) {
    db_->exec("CREATE TABLE " + t("big") + " AS SELECT g AS id FROM generate_series(1, 3000) g");
    db_->exec("CREATE TABLE " + t("small") + " AS SELECT g AS id FROM generate_series(1, 10) g");
    db_->exec("CREATE TABLE " + t("never") + " (id int)");
    db_->exec("CREATE TABLE " + t("parted") + " (id int, k int) PARTITION BY RANGE (k)");
    for (int i = 0; i < 3; ++i) {
        db_->exec("CREATE TABLE " + t("parted_p" + std::to_string(i)) + " PARTITION OF " + t("parted") +
                  " FOR VALUES FROM (" + std::to_string(i * 10) + ") TO (" + std::to_string(i * 10 + 10) + ")");
    }
    db_->exec("CREATE TABLE " + t("parent") + " (id int)");
    db_->exec("CREATE TABLE " + t("child") + " (extra int) INHERITS (" + t("parent") + ")");
    db_->exec("CREATE SCHEMA " + schema_ + "_other");
    db_->exec("CREATE TABLE " + schema_ + "_other.base (id int)");
    db_->exec("CREATE TABLE " + t("foreign_child") + " () INHERITS (" + schema_ + "_other.base)");
    db_->exec("CREATE TABLE " + t("small__quarry_staging") + " (id int)");
    db_->exec("CREATE TABLE " + t("_quarry_state") + " (id int)");
    db_->exec("CREATE TABLE " + t("_quarry_fence_abc") + " (id int)");
    db_->exec("CREATE VIEW " + t("a_view") + " AS SELECT 1 AS x");
    db_->exec("CREATE MATERIALIZED VIEW " + t("mat") + " AS SELECT 1 AS x");
    db_->exec("ANALYZE " + t("big") + "; ANALYZE " + t("small"));

    auto src = source();
    const std::vector<CatalogEntry> listed = src->catalog(TableSelection::of_schema(schema_), platform::CancelToken());
    db_->exec("DROP SCHEMA " + schema_ + "_other CASCADE");
    std::set<std::string> names;
    for (const CatalogEntry& e : listed) names.insert(e.table);
    EXPECT_EQ(names, (std::set<std::string>{t("big"), t("small"), t("never"), t("parted"), t("parent"),
                                            t("foreign_child"), t("mat")}));
    ASSERT_GE(listed.size(), 2u);
    EXPECT_EQ(listed[0].table, t("big"));
    EXPECT_EQ(listed[0].estimate, 3000);
    EXPECT_EQ(listed[1].table, t("small"));
    for (const CatalogEntry& e : listed) {
        if (e.table == t("never")) {
            EXPECT_EQ(e.estimate, -1);
        }
    }
    EXPECT_EQ(listed.back().estimate, -1);  // tables without an estimate come last

    EXPECT_TRUE(
        src->catalog(TableSelection::of_schema(std::string("no_such_schema_here")), platform::CancelToken()).empty());
    const Error no_schema = quarry::testing::error_of(
        [&] { (void)src->catalog(TableSelection::of_schema(std::nullopt), platform::CancelToken()); });
    EXPECT_EQ(
        no_schema.display(),
        "invalid input: postgres sources need schema='…' (there is no default schema for a whole-schema transfer)");
}

TEST_F(LivePgSource, CatalogResolvesNamedTablesInTheirOrder) {
    db_->exec("CREATE TABLE " + t("a") + " AS SELECT g AS id FROM generate_series(1, 500) g");
    db_->exec("CREATE TABLE " + t("b") + " (id int)");
    db_->exec("CREATE TABLE " + schema_ + ".\"Mixed \"\"Case\"\"\" (id int)");
    db_->exec("ANALYZE " + t("a"));
    auto src = source();
    const std::vector<std::string> names = {t("b"), t("a"), schema_ + ".Mixed \"Case\"", t("a") + "_p_none"};
    const std::vector<std::string> found(names.begin(), names.begin() + 3);
    const std::vector<CatalogEntry> got = src->catalog(TableSelection::of_tables(found), platform::CancelToken());
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].table, names[0]);
    EXPECT_EQ(got[0].estimate, -1);
    EXPECT_EQ(got[1].table, names[1]);
    EXPECT_EQ(got[1].estimate, 500);
    EXPECT_EQ(got[2].table, names[2]);

    EXPECT_TRUE(src->catalog(TableSelection::of_tables({}), platform::CancelToken()).empty());
    const Error missing = quarry::testing::error_of(
        [&] { (void)src->catalog(TableSelection::of_tables(names), platform::CancelToken()); });
    EXPECT_EQ(missing.display(),
              "invalid input: resolving tables: relation \"" + schema_ + ".a_p_none\" does not exist");
}

TEST_F(LivePgSource, ProbeReadsColumnsTypesAndTheKey) {
    db_->exec("CREATE TABLE " + t("orders") +
              " (id bigint, gone int, amount numeric(12,2), raw numeric, rounded numeric(5,-2), "
              "\"Label \"\"x\"\"\" varchar(40) NOT NULL, extra int, PRIMARY KEY (id) INCLUDE (extra))");
    db_->exec("ALTER TABLE " + t("orders") + " DROP COLUMN gone");
    db_->exec("CREATE TABLE " + t("pair") + " (b int, a int, PRIMARY KEY (a, b))");
    db_->exec("CREATE TABLE " + t("coded") + " (code text PRIMARY KEY)");
    db_->exec("CREATE TABLE " + schema_ + ".\"Orders\" (\"ID\" int PRIMARY KEY)");
    db_->exec("CREATE VIEW " + t("v") + " AS SELECT id FROM " + t("orders"));
    auto src = source();
    const platform::CancelToken c;

    const TablePlan plan = src->probe(t("orders"), c);
    EXPECT_EQ(plan.source, "postgres");
    EXPECT_FALSE(plan.cursor.has_value());
    EXPECT_EQ(plan.key, std::vector<std::string>{"id"});
    EXPECT_EQ(plan.split_col, std::optional<std::string>("id"));
    ASSERT_EQ(plan.columns.size(), 6u);
    const std::vector<std::string> names = {"id", "amount", "raw", "rounded", "Label \"x\"", "extra"};
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(plan.columns[i].name, names[i]);
    EXPECT_TRUE(plan.columns[0].pk);
    EXPECT_FALSE(plan.columns[5].pk);
    EXPECT_EQ(plan.columns[0].udt, "int8");
    EXPECT_EQ(plan.columns[0].native, std::optional<std::string>("bigint"));
    EXPECT_FALSE(plan.columns[0].nullable);
    EXPECT_EQ(plan.columns[1].native, std::optional<std::string>("numeric(12,2)"));
    EXPECT_EQ(plan.columns[1].p, std::optional<int32_t>(12));
    EXPECT_EQ(plan.columns[1].s, std::optional<int32_t>(2));
    EXPECT_FALSE(plan.columns[2].p.has_value());
    EXPECT_FALSE(plan.columns[2].s.has_value());
    EXPECT_EQ(plan.columns[3].p, std::optional<int32_t>(5));
    EXPECT_EQ(plan.columns[3].s, std::optional<int32_t>(-2));
    EXPECT_EQ(plan.columns[4].udt, "varchar");
    EXPECT_EQ(plan.columns[4].native, std::optional<std::string>("character varying(40)"));
    EXPECT_FALSE(plan.columns[4].nullable);

    const TablePlan pair = src->probe(t("pair"), c);
    EXPECT_EQ(pair.key, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(pair.split_col.has_value());
    for (const ColumnPlan& col : pair.columns) EXPECT_FALSE(col.pk);
    const TablePlan coded = src->probe(t("coded"), c);
    EXPECT_EQ(coded.key, std::vector<std::string>{"code"});
    EXPECT_FALSE(coded.columns[0].pk);
    const TablePlan mixed = src->probe(schema_ + ".Orders", c);
    EXPECT_EQ(mixed.columns[0].name, "ID");
    EXPECT_TRUE(mixed.columns[0].pk);
    const TablePlan view = src->probe(t("v"), c);
    EXPECT_TRUE(view.key.empty());
    EXPECT_EQ(view.columns.size(), 1u);

    const Error missing = quarry::testing::error_of([&] { (void)src->probe(t("nope"), c); });
    EXPECT_EQ(missing.display(),
              "invalid input: probing " + t("nope") + ": relation \"" + t("nope") + "\" does not exist");
    db_->exec("CREATE TABLE " + t("empty_cols") + " ()");
    EXPECT_EQ(quarry::testing::error_of([&] { (void)src->probe(t("empty_cols"), c); }).display(),
              "invalid input: source table " + t("empty_cols") + " has no columns: there is nothing to transfer");
}

TEST_F(LivePgSource, UnionOfTheSpansIsExactlyTheTable) {
    make_table("keyed", 5000, true);
    make_table("heap", 5000, false);
    db_->exec("CREATE TABLE " + t("nullkey") + " (k int, v text)");
    db_->exec("INSERT INTO " + t("nullkey") +
              " SELECT CASE WHEN g % 5 = 0 THEN NULL ELSE g END, md5(g::text) FROM generate_series(1, 800) g");
    db_->exec("CREATE TABLE " + t("vacant") + " (id int PRIMARY KEY, v text)");
    // An inheritance parent reads its children's rows too; their heaps have
    // page numbers of their own, past the parent's one page.
    db_->exec("CREATE TABLE " + t("parent") + " (id int, v text)");
    db_->exec("CREATE TABLE " + t("child") + " () INHERITS (" + t("parent") + ")");
    db_->exec("INSERT INTO " + t("parent") + " SELECT g, md5(g::text) FROM generate_series(1, 10) g");
    db_->exec("INSERT INTO " + t("child") + " SELECT g, repeat('c', 100) FROM generate_series(11, 3000) g");
    auto src = source();
    const platform::CancelToken c;

    struct Case {
        const char* name;
        const char* table;
        std::optional<std::string> cursor;
        std::optional<Delta> delta;
        std::optional<std::string> filter;
        size_t spans;
        const char* marker;  // what every statement holds
        size_t statements;
    };
    const Case cases[] = {
        {"key ranges", "keyed", "id", std::nullopt, std::nullopt, 6, "\"id\" >= ", 6},
        {"key ranges after a watermark", "keyed", "id", Delta{"id", "4000", ">"}, std::nullopt, 6, "\"id\" > 4000", 6},
        {"nothing past the watermark", "keyed", "id", Delta{"id", "9999", ">="}, std::nullopt, 6, "WHERE false", 1},
        {"key ranges and a filter", "keyed", "id", std::nullopt, std::string("n = 3"), 4, "AND (n = 3)", 4},
        {"page ranges", "heap", std::nullopt, std::nullopt, std::nullopt, 6, "ctid >= ", 6},
        {"page ranges and a filter", "heap", std::nullopt, std::nullopt, std::string("n <> 3"), 5, "AND (n <> 3)", 5},
        {"one span", "keyed", "id", std::nullopt, std::nullopt, 1, "WHERE true", 1},
        {"nullable key", "nullkey", "k", std::nullopt, std::nullopt, 4, "\"k\" ", 5},
        {"empty keyed table", "vacant", "id", std::nullopt, std::nullopt, 4, "WHERE true", 1},
        {"inheritance parent", "parent", std::nullopt, std::nullopt, std::nullopt, 4, "WHERE true", 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TablePlan plan = src->probe(t(k.table), c);
        plan.cursor = k.cursor;
        ReadSpec spec;
        spec.spans = k.spans;
        spec.delta = k.delta;
        spec.filter = k.filter;
        const Read r = read(*src, t(k.table), plan, spec);
        ASSERT_FALSE(r.error) << r.error->display();
        ASSERT_EQ(r.stmts.size(), k.statements);
        for (const std::string& s : r.stmts) EXPECT_NE(s.find(k.marker), std::string::npos) << s;
        EXPECT_EQ(r.held_after_planning, r.stmts.size() > 1 ? 1u : 0u);
        EXPECT_EQ(src->held_snapshots(), 0u);

        Lane lane = src->plan_lane(plan, LaneDialect::PgText);
        lane.filter = k.filter;
        const std::vector<std::string> want = expected_lines(t(k.table), lane, k.delta);
        const std::vector<std::string> got = lines_of(r.all_data());
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
        EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end()) << "a row was read twice";
        EXPECT_EQ(r.rows, want.size());
        for (const auto& rec : r.records) EXPECT_TRUE(rec->finished);
    }
    // Planning leaves no connection lent out.
    EXPECT_EQ(src->pool().stats().open, src->pool().stats().idle);
}

// Updates that move rows between key ranges and between pages, and inserts,
// all while the spans are read: every row of the snapshot is read once.
TEST_F(LivePgSource, ConcurrentWriterNeitherLosesNorRepeatsRows) {
    constexpr int kRows = 20000;
    make_table("moving", kRows, true);
    make_table("moving_heap", kRows, false);
    auto src = source();
    for (const char* table : {"moving", "moving_heap"}) {
        SCOPED_TRACE(table);
        const std::string name = t(table);
        std::atomic<bool> stop{false};
        std::atomic<int> writes{0};
        std::thread writer([&] {
            LivePg w;
            std::mt19937 rng(7);
            while (!stop) {
                const int uid = static_cast<int>(rng() % kRows) + 1;
                // A row's key moves to another range and its tuple to another page.
                w.exec("UPDATE " + name +
                       " SET id = CASE WHEN id > 20000 THEN id - 20000 ELSE id + 20000 END, "
                       "pad = pad || 'y' WHERE uid = " +
                       std::to_string(uid));
                w.exec("INSERT INTO " + name + " SELECT max(uid) + 40001, max(uid) + 1, 'new', 0, '' FROM " + name);
                ++writes;
            }
        });
        ASSERT_TRUE(quarry::testing::eventually([&] { return writes.load() > 20; }));
        TablePlan plan = src->probe(name, platform::CancelToken());
        plan.cursor = plan.split_col;
        ReadSpec spec;
        spec.spans = 8;
        spec.lanes = 4;
        spec.chunk = 16 << 10;
        spec.script.delay = std::chrono::milliseconds(3);
        const int before = writes.load();
        // Rows reach the loader only once the spans' snapshot is taken: the
        // first send holds its lane until the writer has moved rows past it.
        std::once_flag overlapped;
        spec.script.on_send = [&] {
            std::call_once(overlapped, [&] {
                EXPECT_TRUE(quarry::testing::eventually([&] { return writes.load() > before + 25; },
                                                        std::chrono::seconds(60)));
            });
        };
        const Read r = read(*src, name, plan, spec);
        const int during = writes.load() - before;
        stop = true;
        writer.join();
        ASSERT_FALSE(r.error) << r.error->display();
        EXPECT_GT(during, 20) << "the writer did not overlap the read";
        EXPECT_EQ(r.stmts.size(), 8u);

        std::vector<long long> uids;
        for (const std::string& line : lines_of(r.all_data())) {
            const size_t tab = line.find('\t');
            uids.push_back(std::stoll(line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1)));
        }
        std::sort(uids.begin(), uids.end());
        EXPECT_EQ(std::adjacent_find(uids.begin(), uids.end()), uids.end()) << "a row was read twice";
        const std::set<long long> seen(uids.begin(), uids.end());
        int missing = 0;
        for (long long u = 1; u <= kRows; ++u) missing += seen.count(u) == 0;
        EXPECT_EQ(missing, 0);
    }
}

// One lane over several spans: the bytes a loader receives do not depend on
// the plane that read them.
TEST_F(LivePgSource, BothPlanesDeliverTheSameBytesInEveryLaneForm) {
    db_->exec("CREATE TABLE " + t("mixed") +
              " (id bigint PRIMARY KEY, v text, n int, f float8, d date, ts timestamptz, u uuid, j jsonb, b bool, "
              "num numeric(12,2), tx varchar(20))");
    db_->exec("INSERT INTO " + t("mixed") +
              " SELECT g, CASE WHEN g % 9 = 0 THEN NULL ELSE 'row ' || g || E'\\t\\\\' END, g % 100, g / 7.0, "
              "date '2020-01-01' + g, timestamptz '2024-01-01 00:00:00+00' + g * interval '1 minute', "
              "md5(g::text)::uuid, jsonb_build_object('g', g), g % 2 = 0, g * 1.25, 'é' || g "
              "FROM generate_series(1, 3000) g");
    auto src = source();
    TablePlan plan = src->probe(t("mixed"), platform::CancelToken());
    plan.cursor = "id";

    struct Form {
        const char* name;
        LaneDialect dialect;
        bool framed;
        RecordScript script;
    };
    RecordScript framed_loader;
    framed_loader.framed = true;
    RecordScript framed_cut = framed_loader;
    framed_cut.leave_payload = true;
    RecordScript spare;
    spare.spare = true;
    const Form forms[] = {
        {"binary", LaneDialect::BinaryCopy, false, spare},
        {"framed, plain loader", LaneDialect::BinaryCopy, true, {}},
        {"framed, framed loader", LaneDialect::BinaryCopy, true, framed_loader},
        {"framed, loader leaves payload", LaneDialect::BinaryCopy, true, framed_cut},
        {"rowbinary", LaneDialect::RowBinary, false, {}},
        {"mysql text", LaneDialect::MySqlText, false, spare},
        {"pg text", LaneDialect::PgText, false, {}},
    };
    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        std::vector<std::string> per_plane;
        for (const char* plane : {static_cast<const char*>(nullptr), "0", "1"}) {
            RawCopyEnv env(plane);
            ReadSpec spec;
            spec.dialect = form.dialect;
            spec.framed = form.framed;
            spec.script = form.script;
            spec.spans = 4;
            spec.lanes = 1;
            spec.chunk = 50000;
            const Read r = read(*src, t("mixed"), plan, spec);
            ASSERT_FALSE(r.error) << (plane ? plane : "unset") << ": " << r.error->display();
            ASSERT_EQ(r.stmts.size(), 4u);
            per_plane.push_back(r.records[0]->data);
            // Every hand-off but the last carries at least the chunk size (framed lanes excepted).
            const std::vector<size_t>& sends = r.records[0]->sends;
            if (!form.framed) {
                for (size_t i = 0; i + 1 < sends.size(); ++i) EXPECT_GE(sends[i], spec.chunk);
            }
        }
        EXPECT_TRUE(per_plane[0] == per_plane[1]) << "unset and 0 differ";
        EXPECT_TRUE(per_plane[1] == per_plane[2]) << "0 and 1 differ";
        const std::string& data = per_plane[0];
        switch (form.dialect) {
            case LaneDialect::BinaryCopy: {
                // One stream (binary) or one per span (framed), 3000 tuples in all.
                size_t tuples = 0;
                size_t streams = 0;
                std::string_view rest = data;
                std::string sink;
                while (!rest.empty()) {
                    const auto header = wire::pgcopy::header_length(rest);
                    ASSERT_TRUE(header.has_value());
                    rest.remove_prefix(*header);
                    ++streams;
                    for (;;) {
                        const wire::pgcopy::TupleStep step = wire::pgcopy::walk_tuple(
                            rest, 11, sink, [](size_t, std::optional<std::string_view>, size_t) {},
                            [](int32_t, size_t) { return Error::transfer("negative"); });
                        ASSERT_NE(step.status, wire::pgcopy::TupleStatus::Incomplete);
                        rest.remove_prefix(step.consumed);
                        if (step.status == wire::pgcopy::TupleStatus::Trailer) break;
                        ++tuples;
                    }
                }
                EXPECT_EQ(tuples, 3000u);
                EXPECT_EQ(streams, form.framed ? 4u : 1u);
                break;
            }
            case LaneDialect::MySqlText:
            case LaneDialect::PgText: EXPECT_EQ(lines_of(data).size(), 3000u); break;
            case LaneDialect::RowBinary: EXPECT_GT(data.size(), 3000u * 60); break;
        }
    }
}

// A lane that reads through its own wire connection needs no pooled
// connection; a lane left on the pool does.
TEST_F(LivePgSource, PlanesAreWhatTheyClaim) {
    make_table("small", 200, true);
    auto src = source();
    TablePlan plan = src->probe(t("small"), platform::CancelToken());
    const std::vector<std::string> stmts = src->span_stmts(
        t("small"), plan, src->plan_lane(plan, LaneDialect::BinaryCopy), 1, std::nullopt, platform::CancelToken());
    platform::PgPoolOptions dead_options;
    dead_options.connect_at_open = false;
    dead_options.acquire_timeout = std::chrono::seconds(2);
    const platform::PgPool dead = platform::PgPool::open("postgres://u@127.0.0.1:1/d?sslmode=disable", dead_options);
    auto run = [&](const PgReadMode& mode) -> std::optional<Error> {
        std::vector<std::shared_ptr<LaneRecord>> records;
        Pipes pipes = quarry::testing::recording_pipes(1, {}, records);
        auto url = std::make_shared<const std::string>(src->url());
        const BodyFactory bodies = [&](const Spans& spans) {
            return std::make_unique<PgBody>(mode, dead, url, 1 << 16, nullptr, spans);
        };
        try {
            (void)Pipes::run(std::move(pipes), stmts, bodies, platform::CancelToken());
        } catch (const Error& e) {
            return e;
        }
        return std::nullopt;
    };
    {
        RawCopyEnv env("1");
        EXPECT_FALSE(run({PgReadMode::Binary{}}).has_value());
        EXPECT_TRUE(run({PgReadMode::Text{}}).has_value());  // text lanes never leave the pool
    }
    {
        RawCopyEnv env(nullptr);
        const std::optional<Error> pooled = run({PgReadMode::Binary{}});
        ASSERT_TRUE(pooled.has_value());
        EXPECT_EQ(pooled->message().rfind("COPY OUT: ", 0), 0u) << pooled->message();
        EXPECT_FALSE(run({PgReadMode::Framed{}}).has_value());
    }
    {
        RawCopyEnv env("0");
        EXPECT_TRUE(run({PgReadMode::Framed{}}).has_value());
    }
}

// The pool connects through libpq, which also takes the database and session
// options from the URL's query; the engine's own client does not. A lane on
// the raw plane must still read the table the pool planned.
TEST_F(LivePgSource, RawPlaneReadsWhereThePoolReads) {
    const std::string name = schema_ + "_twin";
    const std::string other_db = schema_ + "_db";
    db_->exec("DROP DATABASE IF EXISTS " + other_db);
    db_->exec("CREATE DATABASE " + other_db);
    struct Cleanup {
        LivePg& db;
        std::string table, database;
        ~Cleanup() {
            db.exec("DROP TABLE IF EXISTS public." + table);
            db.exec("DROP DATABASE IF EXISTS " + database + " WITH (FORCE)");
        }
    } cleanup{*db_, name, other_db};
    // The twin every plane must not read: same name, other rows, where the
    // wire client would find it without the URL's query keys.
    db_->exec("CREATE TABLE public." + name + " (id bigint)");
    db_->exec("INSERT INTO public." + name + " SELECT g FROM generate_series(100, 101) g");
    db_->exec("CREATE TABLE " + t(name) + " (id bigint)");
    db_->exec("INSERT INTO " + t(name) + " SELECT g FROM generate_series(1, 5) g");
    std::string want;
    for (const std::string& piece : db_->copy_out("COPY " + t(name) + " TO STDOUT (FORMAT binary)")) want += piece;

    const std::string queries[] = {"options=-csearch_path%3D" + schema_, "dbname=" + other_db};
    for (const std::string& query : queries) {
        SCOPED_TRACE(query);
        auto src = source(query);
        if (query.rfind("dbname", 0) == 0) {
            src->pool().exec("CREATE TABLE public." + name + " (id bigint)");
            src->pool().exec("INSERT INTO public." + name + " SELECT g FROM generate_series(1, 5) g");
        }
        const TablePlan plan = src->probe(name, platform::CancelToken());
        for (const char* plane : {static_cast<const char*>(nullptr), "1"}) {
            RawCopyEnv env(plane);
            for (const LaneDialect dialect : {LaneDialect::BinaryCopy, LaneDialect::RowBinary}) {
                ReadSpec spec;
                spec.dialect = dialect;
                spec.spans = 1;
                spec.lanes = 1;
                const Read r = read(*src, name, plan, spec);
                ASSERT_FALSE(r.error) << r.error->display();
                if (dialect == LaneDialect::BinaryCopy) {
                    EXPECT_TRUE(r.all_data() == want) << (plane ? plane : "unset");
                } else {
                    EXPECT_EQ(r.all_data().size(), 5u * 9) << (plane ? plane : "unset");  // nullable int8 rows
                }
            }
        }
    }

    // Where both clients reach the same session, the raw plane still serves.
    auto src = source();
    EXPECT_EQ(plane_of(*src, t(name), "0"), PgPlane::Pooled);
    EXPECT_EQ(plane_of(*src, t(name), "1"), PgPlane::Raw);
}

// The wire client reads TLS settings from the URL only; libpq also from
// PGSSLMODE. A raw lane must not be less strict than the pool.
TEST_F(LivePgSource, RawPlaneIsNoLessStrictAboutTlsThanThePool) {
    make_table("tls", 3, true);
    const std::string ca = quarry::testing::live_env("QUARRY_TEST_PG_CA");
    quarry::testing::ScopedEnv trust("SSL_CERT_FILE", ca.c_str());
    {
        quarry::testing::ScopedEnv mode("PGSSLMODE", "verify-full");
        auto src = source();
        EXPECT_EQ(plane_of(*src, t("tls"), "1"), PgPlane::Pooled);
        auto verified = source("sslmode=verify-full&sslrootcert=" + ca);
        EXPECT_EQ(plane_of(*verified, t("tls"), "1"), PgPlane::Raw);
    }
    {
        quarry::testing::ScopedEnv mode("PGSSLMODE", "require");
        auto src = source();
        EXPECT_EQ(plane_of(*src, t("tls"), "1"), PgPlane::Pooled);
        auto required = source("sslmode=require");
        EXPECT_EQ(plane_of(*required, t("tls"), "1"), PgPlane::Raw);
    }
    // libpq verifies the chain under require too once a root certificate is given.
    auto rooted = source("sslmode=require&sslrootcert=" + ca);
    EXPECT_EQ(plane_of(*rooted, t("tls"), "1"), PgPlane::Pooled);
}

TEST_F(LivePgSource, FailingLoaderStopsTheOtherLanes) {
    make_table("big", 20000, true);
    auto src = source();
    TablePlan plan = src->probe(t("big"), platform::CancelToken());
    plan.cursor = "id";
    const Lane lane = src->plan_lane(plan, LaneDialect::PgText);
    const std::vector<std::string> stmts =
        src->span_stmts(t("big"), plan, lane, 12, std::nullopt, platform::CancelToken());
    ASSERT_EQ(src->held_snapshots(), 1u);
    std::vector<std::shared_ptr<LaneRecord>> records;
    for (int i = 0; i < 3; ++i) records.push_back(std::make_shared<LaneRecord>());
    size_t next = 0;
    Pipes pipes = Pipes::open(3, [&] {
        RecordScript script;
        if (next == 0) {
            script.fail_at_send = 2;
        } else {
            script.delay = std::chrono::milliseconds(5);
        }
        return std::make_unique<quarry::testing::RecordingLoader>(records[next++], script);
    });
    const Error e = quarry::testing::error_of(
        [&] { (void)src->run_workers(plan, lane, stmts, std::move(pipes), 4096, platform::CancelToken()); });
    EXPECT_EQ(e.display(), "transfer: loader refused");
    EXPECT_EQ(records[0]->aborted, std::optional<std::string>("transfer: loader refused"));
    for (int i = 1; i < 3; ++i) {
        EXPECT_EQ(records[i]->aborted,
                  std::optional<std::string>("cancelled: a sibling worker failed first — its error is the "
                                             "one reported"));
        EXPECT_FALSE(records[i]->finished);
    }
    size_t received = 0;
    for (const auto& r : records) received += lines_of(r->data).size();
    EXPECT_LT(received, 20000u);
    EXPECT_EQ(src->held_snapshots(), 0u);
    EXPECT_TRUE(quarry::testing::eventually([&] { return src->pool().stats().open == src->pool().stats().idle; }));
}

TEST_F(LivePgSource, CallersSnapshotIsReadOnEveryPlane) {
    make_table("snap", 3000, true);
    LivePg holder;
    holder.exec("BEGIN ISOLATION LEVEL REPEATABLE READ");
    const std::string id = *holder.query("SELECT pg_export_snapshot()").at(0).at(0);
    db_->exec("INSERT INTO " + t("snap") + " SELECT g, g, 'late', 0, '' FROM generate_series(3001, 3500) g");
    db_->exec("DELETE FROM " + t("snap") + " WHERE id <= 100");

    auto src = source("__quarry_snapshot=" + id);
    TablePlan plan = src->probe(t("snap"), platform::CancelToken());
    plan.cursor = "id";
    for (const char* plane : {"0", "1"}) {
        RawCopyEnv env(plane);
        for (size_t spans : {size_t{1}, size_t{5}}) {
            ReadSpec spec;
            spec.dialect = plane[0] == '1' ? LaneDialect::MySqlText : LaneDialect::PgText;
            spec.spans = spans;
            const Read r = read(*src, t("snap"), plan, spec);
            ASSERT_FALSE(r.error) << r.error->display();
            EXPECT_EQ(r.held_after_planning, 0u);  // the caller holds its own snapshot
            EXPECT_EQ(lines_of(r.all_data()).size(), 3000u) << plane << " " << spans;
        }
    }
    holder.exec("COMMIT");

    auto stale = source("__quarry_snapshot=00000099-0000FFFF-1");
    for (const char* plane : {"0", "1"}) {
        RawCopyEnv env(plane);
        ReadSpec one;
        one.dialect = LaneDialect::MySqlText;
        one.spans = 1;
        const Read r = read(*stale, t("snap"), plan, one);
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->message().rfind("SET TRANSACTION SNAPSHOT: ", 0), 0u) << r.error->message();
        EXPECT_NE(r.error->message().find(" — is the slot's walsender session still open?"), std::string::npos);
    }
    const Lane lane = stale->plan_lane(plan, LaneDialect::PgText);
    const Error planning = quarry::testing::error_of(
        [&] { (void)stale->span_stmts(t("snap"), plan, lane, 4, std::nullopt, platform::CancelToken()); });
    // Planning several spans imports the snapshot first: its failure is the
    // same Transfer error the lanes give, not a complaint about the cursor.
    EXPECT_EQ(planning.kind(), ErrorKind::Transfer);
    EXPECT_EQ(planning.message().rfind("SET TRANSACTION SNAPSHOT: ", 0), 0u) << planning.message();
    EXPECT_NE(planning.message().find(" — is the slot's walsender session still open?"), std::string::npos);
    plan.cursor.reset();  // no key to split on: the spans are sized by pages
    const Error sizing = quarry::testing::error_of(
        [&] { (void)stale->span_stmts(t("snap"), plan, lane, 4, std::nullopt, platform::CancelToken()); });
    EXPECT_EQ(sizing.display(), planning.display());
}

}  // namespace
}  // namespace quarry::source
