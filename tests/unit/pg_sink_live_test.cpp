// The PostgreSQL destination against the private server: the schema lookup,
// the incremental state, preparation (capture of what a swap would lose, the
// peer guard, the staging table) and the three finalizations with their
// failure paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/common/error.h"
#include "core/sink/pg/sink.h"
#include "error_text.h"
#include "pg_sink_live.h"
#include "wait_for.h"

namespace quarry::sink {
namespace {

using naming::RunKind;
using quarry::testing::error_of;
using pg_fixture::Col;
using pg_fixture::kLive;
using pg_fixture::lane_of;
using pg_fixture::plan_of;
using pg_fixture::q;

const std::vector<Col> kIdAt = {{"id", "int8", "bigint"}, {"at", "timestamptz", "timestamp with time zone"}};

class LivePgSink : public pg_fixture::LivePgSinkBase {
protected:
    // A pool whose sessions search `path` first.
    platform::PgPool pool_with_path(const std::string& path) {
        return PgSink::shared_pool(quarry::testing::pg_url("options=-csearch_path%3D" + path), 2, kLive);
    }
    void add_state_row(const std::string& dest, const std::string& source, const std::string& cursor,
                       const std::string& wm, const std::string& mode = "append") {
        db->exec("INSERT INTO " + qn("_quarry_state") +
                 " (dest_table, source_id, cursor_col, watermark, mode, "
                 "last_rows) VALUES ('" +
                 dest + "', '" + source + "', '" + cursor + "', '" + wm + "', '" + mode + "', 1)");
    }
    // The state rows as "dest|source|cursor|watermark|mode|rows".
    std::vector<std::string> state_rows() {
        return column("SELECT concat_ws('|', dest_table, source_id, cursor_col, watermark, mode, last_rows) FROM " +
                      qn("_quarry_state") + " ORDER BY 1");
    }
    // A prepared sink with `rows` of (id, at) in its staging table.
    std::unique_ptr<PgSink> staged(const std::string& table, Mode mode, const std::string& rows,
                                   RunKind kind = RunKind::Replace) {
        auto s = sink(table, kind);
        const TablePlan plan = plan_of(kIdAt, {"id"});
        s->prepare(plan, lane_of(plan), mode, true, kLive);
        if (!rows.empty()) db->exec("INSERT INTO " + s->staging + " VALUES " + rows);
        return s;
    }
};

TEST_F(LivePgSink, ResolveSchemaFollowsTheSearchPath) {
    db->exec("CREATE TABLE " + qn("orders") + " (id int)");
    platform::PgPool path_pool = pool_with_path(schema + "%2Cpublic");
    auto s = PgSink::bind(path_pool, "orders", true, naming::RunId::mint_token(RunKind::Replace, "src"));
    s->resolve_schema(kLive);
    EXPECT_EQ(s->schema, schema);
    EXPECT_EQ(s->dest_key, schema + ".orders");
    EXPECT_EQ(s->target, "\"orders\"");
    // The staging table goes into the schema found, whatever the search path says later.
    EXPECT_EQ(s->staging, q(schema) + "." + q(s->staging_name()));
    EXPECT_EQ(s->copy_sql, "COPY " + s->staging + " FROM STDIN (FORMAT binary)");
    // Resolved once: a later change of the catalog is not looked at.
    db->exec("DROP TABLE " + qn("orders"));
    s->resolve_schema(kLive);
    EXPECT_EQ(s->schema, schema);

    // Not on the path: the current schema, the first that exists.
    platform::PgPool missing_first = pool_with_path("no_such_schema%2C" + schema);
    auto absent = PgSink::bind(missing_first, "nothere", true, naming::RunId::mint_token(RunKind::Replace, "src"));
    absent->resolve_schema(kLive);
    EXPECT_EQ(absent->dest_key, schema + ".nothere");

    platform::PgPool nowhere = pool_with_path("no_such_schema");
    auto lost = PgSink::bind(nowhere, "nothere", true, naming::RunId::mint_token(RunKind::Replace, "src"));
    const Error e = error_of([&] { lost->resolve_schema(kLive); });
    EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(e.message(), "no schema on search_path resolves nothere");
    EXPECT_FALSE(lost->schema_resolved);
    EXPECT_EQ(lost->schema, "public");
}

TEST_F(LivePgSink, FinalExistsAndMalformedNames) {
    auto s = sink("orders");
    EXPECT_FALSE(s->final_exists(kLive));
    db->exec("CREATE TABLE " + qn("orders") + " (id int)");
    EXPECT_TRUE(s->final_exists(kLive));
    // Three parts read as a database name: refused by the server, not injected.
    auto three = PgSink::bind(pool, "a.b.c", true, naming::RunId::mint_token(RunKind::Replace, "src"));
    const Error e = error_of([&] { (void)three->final_exists(kLive); });
    EXPECT_EQ(e.kind(), ErrorKind::Transfer);
    EXPECT_EQ(e.message().rfind("dest lookup: ", 0), 0u) << e.message();
}

TEST_F(LivePgSink, DestStateOfAMissingTable) {
    TablePlan id_at = plan_of(kIdAt);
    TablePlan keyed = plan_of(kIdAt, {"id"});
    auto a = sink("orders", RunKind::Append);
    const DestState st = a->dest_state("id", "src", keyed, Mode::Append, kLive);
    EXPECT_FALSE(st.watermark);
    EXPECT_FALSE(st.incremental);
    EXPECT_EQ(a->cursor_type, "int8");
    EXPECT_FALSE(a->merge_bootstrap);
    EXPECT_EQ(one("SELECT to_regclass('" + qn("_quarry_state") + "') IS NOT NULL"), "t");

    auto m = sink("orders", RunKind::Append);
    EXPECT_FALSE(m->dest_state("id", "src", keyed, Mode::Merge, kLive).incremental);
    EXPECT_TRUE(m->merge_bootstrap);

    auto keyless = sink("orders", RunKind::Append);
    const Error e = error_of([&] { (void)keyless->dest_state("id", "src", id_at, Mode::Merge, kLive); });
    EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(e.message(),
              "merge bootstrap needs a primary key on the SOURCE table (the destination is created with the same "
              "key)");
}

TEST_F(LivePgSink, DestStateRefusesAnotherShapeOrNoKey) {
    TablePlan id_at = plan_of(kIdAt);
    db->exec("CREATE TABLE " + qn("orders") + " (id bigint, \"At\" timestamptz)");
    const Error shape = error_of([&] { (void)sink("orders")->dest_state("id", "s", id_at, Mode::Append, kLive); });
    EXPECT_EQ(shape.kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(shape.message(),
              "destination columns [\"id\", \"At\"] don't match the source [\"id\", \"at\"]: the destination has "
              "\"At\", which the source lacks; the source has \"at\", which the destination lacks. mode='replace' "
              "realigns the destination to the source's columns and drops \"At\" with its data");

    db->exec("CREATE TABLE " + qn("nokey") + " (id bigint, at timestamptz)");
    const Error nokey = error_of([&] { (void)sink("nokey")->dest_state("id", "s", id_at, Mode::Merge, kLive); });
    EXPECT_EQ(nokey.kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(nokey.message(), "merge needs a PRIMARY KEY on the destination table");

    db->exec("CREATE TABLE " + qn("wide") + " (id bigint, at timestamptz, PRIMARY KEY (at, id) INCLUDE (x), x int)");
    auto w = sink("wide");
    TablePlan three =
        plan_of({{"id", "int8", "bigint"}, {"at", "timestamptz", "timestamptz"}, {"x", "int4", "integer"}});
    (void)w->dest_state("id", "s", three, Mode::Merge, kLive);
    EXPECT_EQ(w->merge_keys, (std::vector<std::string>{"at", "id"}));
}

TEST_F(LivePgSink, DestStateReadsTheStoredRow) {
    TablePlan id_at = plan_of(kIdAt);
    db->exec("CREATE TABLE " + qn("orders") + " (id bigint, at timestamptz)");
    db->exec("INSERT INTO " + qn("orders") + " VALUES (5, now())");
    auto first = sink("orders", RunKind::Append);
    (void)first->dest_state("id", "src", id_at, Mode::Append, kLive);  // creates the state table
    const std::string full = schema + ".orders";

    add_state_row("orders", "src", "id", "3");
    EXPECT_EQ(sink("orders")->dest_state("id", "src", id_at, Mode::Append, kLive).watermark, "3");
    add_state_row(full, "src", "", "4");  // seeded by hand: any cursor
    EXPECT_EQ(sink("orders")->dest_state("id", "src", id_at, Mode::Append, kLive).watermark, "4");

    db->exec("UPDATE " + qn("_quarry_state") + " SET cursor_col = 'at' WHERE dest_table = '" + full + "'");
    const Error other = error_of([&] { (void)sink("orders")->dest_state("id", "src", id_at, Mode::Append, kLive); });
    EXPECT_EQ(other.kind(), ErrorKind::InvalidInput);
    EXPECT_NE(other.message().find("the state row tracks cursor 'at' but this run uses cursor 'id'"),
              std::string::npos);

    db->exec("UPDATE " + qn("_quarry_state") + " SET cursor_col = '_lsn', mode = 'log_based' WHERE dest_table = '" +
             full + "'");
    const Error cdc = error_of([&] { (void)sink("orders")->dest_state("id", "src", id_at, Mode::Merge, kLive); });
    EXPECT_EQ(cdc.kind(), ErrorKind::InvalidInput);

    // An empty destination reads everything, still incremental.
    db->exec("DELETE FROM " + qn("_quarry_state") + " WHERE dest_table = '" + full + "'");
    db->exec("TRUNCATE " + qn("orders"));
    const DestState empty = sink("orders")->dest_state("id", "src", id_at, Mode::Append, kLive);
    EXPECT_FALSE(empty.watermark);
    EXPECT_TRUE(empty.incremental);
}

TEST_F(LivePgSink, DestStateDerivesTheWatermarkFromTheData) {
    TablePlan id_at = plan_of(kIdAt);
    db->exec("CREATE TABLE " + qn("orders") + " (id bigint, at timestamptz)");
    db->exec("INSERT INTO " + qn("orders") + " VALUES (7, '2024-05-01 12:00:00.5+02'), (41, '2024-04-30 23:59:59+00')");
    EXPECT_EQ(sink("orders")->dest_state("id", "src", id_at, Mode::Append, kLive).watermark, "41");
    EXPECT_EQ(sink("orders")->dest_state("at", "src", id_at, Mode::Append, kLive).watermark,
              "2024-05-01 10:00:00.500000");

    db->exec("CREATE TABLE " + qn("nulls") + " (id bigint, at timestamptz)");
    db->exec("INSERT INTO " + qn("nulls") + " VALUES (NULL, NULL)");
    // Rows without a cursor value give nothing to resume from: reading the
    // whole source again would land its rows twice.
    const Error all_null = error_of([&] { (void)sink("nulls")->dest_state("id", "src", id_at, Mode::Append, kLive); });
    EXPECT_EQ(all_null.kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(all_null.message(), "destination " + schema +
                                      ".nulls holds rows but no watermark: none is stored for "
                                      "this source, and its cursor column \"id\" is NULL on every row, so this run "
                                      "would load every source row again. Give \"id\" values at the source and run "
                                      "mode='replace' once, or choose a cursor column that has values");

    // Rows of another source under the full key: deriving would be wrong.
    add_state_row(schema + ".orders", "elsewhere", "id", "99");
    const Error e = error_of([&] { (void)sink("orders")->dest_state("id", "src", id_at, Mode::Append, kLive); });
    EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(e.message(), "destination " + schema +
                               ".orders has state rows from other sources but none for 'src' — "
                               "a data-derived watermark would be wrong here. Run mode='replace' to rebuild, or seed a "
                               "state row manually");
    // Under the bare key only they do not count.
    db->exec("UPDATE " + qn("_quarry_state") + " SET dest_table = 'orders'");
    EXPECT_EQ(sink("orders")->dest_state("id", "src", id_at, Mode::Append, kLive).watermark, "41");
}

TEST_F(LivePgSink, PrepareCreatesTheStagingTable) {
    const TablePlan plan = plan_of({{"id", "int8", "bigint"},
                                    {"name", "varchar", "character varying(20)"},
                                    {"Price", "numeric", "numeric(12,2)"}});
    struct Case {
        Mode mode;
        bool durable;
        const char* persistence;
    };
    for (const Case c : {Case{Mode::Replace, true, "p"}, Case{Mode::Replace, false, "u"}, Case{Mode::Append, true, "u"},
                         Case{Mode::Merge, true, "u"}}) {
        auto s = sink("orders");
        s->prepare(plan, lane_of(plan), c.mode, c.durable, kLive);
        EXPECT_EQ(one("SELECT relpersistence FROM pg_class WHERE oid = '" + s->staging + "'::regclass"), c.persistence);
        EXPECT_EQ(s->columns, (std::vector<std::string>{"id", "name", "Price"}));
        EXPECT_TRUE(s->carry.empty());
        EXPECT_FALSE(s->holds_announcement());
        EXPECT_EQ(column("SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = '" + s->staging +
                         "'::regclass AND attnum > 0 ORDER BY attnum"),
                  (std::vector<std::string>{"bigint", "character varying(20)", "numeric(12,2)"}));
        // Only the staging table is left: the marker was given back.
        EXPECT_EQ(tables(), std::vector<std::string>{s->staging_name()});
        s->discard(kLive);
    }

    // A plan from another kind of source gets the delivered types.
    TablePlan foreign = plan;
    foreign.source = "mysql";
    foreign.types = TypeDialect::MySql;
    Lane lane = lane_of(foreign);
    lane.cols[0].delivered = Delivered::integer(8, true);
    lane.cols[2].delivered = Delivered::decimal(10, 2);
    auto s = sink("orders");
    s->prepare(foreign, lane, Mode::Replace, true, kLive);
    EXPECT_EQ(column("SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = '" + s->staging +
                     "'::regclass AND attnum > 0 ORDER BY attnum"),
              (std::vector<std::string>{"numeric(20,0)", "text", "numeric(10,2)"}));
}

TEST_F(LivePgSink, ASourceTypeThatIsNotATypeNameIsRefused) {
    db->exec("CREATE TABLE " + qn("victim") + " (id int)");
    // The source names its column types; a source that answers with SQL
    // instead must not get it run here.
    for (const std::string& bad :
         std::vector<std::string>{"text); DROP TABLE " + qn("victim") + "; --", "text CHECK (pg_sleep(0) IS NOT NULL)",
                                  "text) INHERITS (" + qn("victim"), "no_such_type"}) {
        const TablePlan plan = plan_of({{"id", "int8", "bigint"}, {"v", "text", bad}});
        auto s = sink("orders");
        const Error e = error_of([&] { s->prepare(plan, lane_of(plan), Mode::Replace, true, kLive); });
        s->release_lock(kLive);
        EXPECT_EQ(e.kind(), ErrorKind::Transfer) << bad;
        EXPECT_EQ(e.message().rfind("create staging: ", 0), 0u) << e.message();
        EXPECT_EQ(tables(), std::vector<std::string>{"victim"}) << bad;
    }
}

TEST_F(LivePgSink, ReplaceRefusesATableViewsDependOn) {
    db->exec("CREATE TABLE " + qn("orders") + " (id bigint, at timestamptz)");
    db->exec("CREATE VIEW " + qn("Recent") + " AS SELECT id FROM " + qn("orders"));
    const TablePlan plan = plan_of(kIdAt);
    auto s = sink("orders");
    const Error one_view = error_of([&] { s->prepare(plan, lane_of(plan), Mode::Replace, true, kLive); });
    EXPECT_EQ(one_view.kind(), ErrorKind::InvalidInput);
    const std::string tail =
        " on it, and Postgres refuses to drop a table a view needs. Nothing has been copied yet — this is checked "
        "before the load, not after it. Drop and recreate the view(s) around the transfer, or use "
        "mode='append'/'merge', which never drop the table.";
    EXPECT_EQ(one_view.message(),
              "mode='replace' into " + s->target + " cannot swap the table: " + schema + ".\"Recent\" depends" + tail);
    EXPECT_EQ(tables(), std::vector<std::string>{"orders"});
    EXPECT_FALSE(s->holds_announcement());

    db->exec("CREATE MATERIALIZED VIEW " + qn("totals") + " AS SELECT count(*) FROM " + qn("orders"));
    const Error two = error_of([&] { sink("orders")->prepare(plan, lane_of(plan), Mode::Replace, true, kLive); });
    EXPECT_NE(two.message().find(" depend on it,"), std::string::npos) << two.message();
    EXPECT_NE(two.message().find(schema + ".totals"), std::string::npos);

    // Append never drops the table.
    auto a = sink("orders", RunKind::Append);
    a->prepare(plan, lane_of(plan), Mode::Append, true, kLive);
    a->discard(kLive);
}

TEST_F(LivePgSink, ReplaceCapturesWhatTheSwapWouldLose) {
    const std::string sales = role("Sales");
    db->exec("CREATE TABLE " + qn("regions") + " (code text PRIMARY KEY)");
    db->exec("CREATE TABLE " + qn("orders") +
             " (id bigint, \"we\"\"ird\" text, region text, qty int, "
             "CONSTRAINT orders_pk PRIMARY KEY (id), CONSTRAINT \"u\"\"q\" UNIQUE (\"we\"\"ird\"), "
             "CONSTRAINT a_fk FOREIGN KEY (region) REFERENCES " +
             qn("regions") +
             " (code), "
             "CONSTRAINT qty_ck CHECK (qty > 0))");
    db->exec("CREATE INDEX by_region ON " + qn("orders") + " (region)");
    db->exec("GRANT SELECT ON " + qn("orders") + " TO PUBLIC");
    db->exec("GRANT SELECT, INSERT ON " + qn("orders") + " TO " + q(sales));
    db->exec("ALTER TABLE " + qn("orders") + " ENABLE ROW LEVEL SECURITY");
    db->exec("ALTER TABLE " + qn("orders") + " FORCE ROW LEVEL SECURITY");
    db->exec("CREATE POLICY \"own rows\" ON " + qn("orders") + " FOR SELECT TO " + q(sales) +
             ", CURRENT_USER USING (qty > 1)");
    db->exec("CREATE POLICY limit_ins ON " + qn("orders") + " AS RESTRICTIVE FOR INSERT WITH CHECK (qty < 100)");

    const TablePlan plan = plan_of({{"id", "int8", "bigint"},
                                    {"we\"ird", "text", "text"},
                                    {"region", "text", "text"},
                                    {"qty", "int4", "integer"}});
    auto s = sink("orders");
    s->prepare(plan, lane_of(plan), Mode::Replace, true, kLive);
    EXPECT_EQ(s->carry.generated.size(), 0u);
    // The index-backed constraints and the index are built under working
    // names: the old table still holds the real ones.
    for (const auto& step : s->carry.build) {
        EXPECT_EQ(step.sql.find("orders_pk\""), std::string::npos) << step.sql;
        EXPECT_EQ(step.sql.find("by_region"), std::string::npos) << step.sql;
    }

    // Swapped in, every one of them is back on the new table.
    db->exec("INSERT INTO " + qn("regions") + " VALUES ('north')");
    db->exec("INSERT INTO " + s->staging + " VALUES (1, 'a', 'north', 5)");
    s->finalize(1, Mode::Replace, kLive);
    EXPECT_EQ(
        column("SELECT conname::text FROM pg_constraint WHERE conrelid = '" + qn("orders") + "'::regclass ORDER BY 1"),
        (std::vector<std::string>{"a_fk", "orders_pk", "qty_ck", "u\"q"}));
    EXPECT_EQ(column("SELECT indexname::text FROM pg_indexes WHERE schemaname = '" + schema +
                     "' AND tablename = 'orders' ORDER BY 1"),
              (std::vector<std::string>{"by_region", "orders_pk", "u\"q"}));
    EXPECT_EQ(one("SELECT count(*) FROM pg_policy WHERE polrelid = '" + qn("orders") +
                  "'::regclass AND polname = 'limit_ins' AND NOT polpermissive"),
              "1");
    EXPECT_EQ(one("SELECT has_table_privilege('public', '" + qn("orders") + "', 'SELECT')"), "t");
    EXPECT_EQ(one("SELECT relrowsecurity::text || relforcerowsecurity::text FROM pg_class WHERE oid = '" +
                  qn("orders") + "'::regclass"),
              "truetrue");
    EXPECT_EQ(one("SELECT count(*) FROM pg_policy WHERE polrelid = '" + qn("orders") + "'::regclass"), "2");
    EXPECT_EQ(one("SELECT has_table_privilege('Sales', '" + qn("orders") + "', 'INSERT')"), "t");
    EXPECT_EQ(one("SELECT count(*) FROM " + qn("orders")), "1");
    EXPECT_EQ(tables(), (std::vector<std::string>{"orders", "regions"}));
}

TEST_F(LivePgSink, APolicyThatCannotBeKeptLeavesTheOldTable) {
    const std::string reader = role("Reader");
    db->exec("CREATE FUNCTION " + qn("even") + "(v bigint) RETURNS boolean LANGUAGE sql AS 'SELECT v % 2 = 0'");
    db->exec("CREATE TABLE " + qn("orders") + " (id bigint)");
    db->exec("INSERT INTO " + qn("orders") + " VALUES (10)");
    db->exec("GRANT SELECT ON " + qn("orders") + " TO " + q(reader));
    db->exec("ALTER TABLE " + qn("orders") + " ENABLE ROW LEVEL SECURITY");
    db->exec("CREATE POLICY a_all ON " + qn("orders") + " FOR SELECT USING (true)");
    db->exec("CREATE POLICY b_even ON " + qn("orders") + " AS RESTRICTIVE FOR SELECT USING (" + qn("even") + "(id))");

    const TablePlan plan = plan_of({{"id", "int8", "bigint"}});
    auto s = sink("orders");
    s->prepare(plan, lane_of(plan), Mode::Replace, true, kLive);
    // What the restrictive policy needs is gone by the time the swap re-creates it.
    db->exec("DROP FUNCTION " + qn("even") + " CASCADE");
    db->exec("INSERT INTO " + s->staging + " VALUES (1), (2)");
    const Error e = error_of([&] { s->finalize(2, Mode::Replace, kLive); });
    EXPECT_EQ(e.message().rfind("keep policy \"b_even\": ", 0), 0u) << e.message();
    // The swap rolled back whole: the old table, its rows, grant and rules.
    EXPECT_EQ(one("SELECT string_agg(id::text, ',') FROM " + qn("orders")), "10");
    EXPECT_EQ(one("SELECT has_table_privilege('Reader', '" + qn("orders") + "', 'SELECT')"), "t");
    EXPECT_EQ(one("SELECT relrowsecurity FROM pg_class WHERE oid = '" + qn("orders") + "'::regclass"), "t");
    s->discard(kLive);
    EXPECT_EQ(tables(), std::vector<std::string>{"orders"});
}

TEST_F(LivePgSink, AReplaceThatStartsWhileAnotherBuildsIsRefused) {
    // An index whose build waits for an advisory lock held here: the first
    // run's build on its staging table stops there, before its swap.
    const std::string reader = role("Reader");
    db->exec("CREATE FUNCTION " + qn("gate") +
             "(v bigint) RETURNS bigint LANGUAGE plpgsql IMMUTABLE AS $$BEGIN "
             "PERFORM pg_advisory_lock(871501); PERFORM pg_advisory_unlock(871501); RETURN v; END$$");
    db->exec("CREATE TABLE " + qn("orders") + " (id bigint PRIMARY KEY)");
    db->exec("CREATE INDEX gated ON " + qn("orders") + " (" + qn("gate") + "(id))");
    db->exec("GRANT SELECT ON " + qn("orders") + " TO " + q(reader));
    const TablePlan plan = plan_of({{"id", "int8", "bigint"}});

    auto first = sink("orders");
    first->prepare(plan, lane_of(plan), Mode::Replace, true, kLive);
    db->exec("INSERT INTO " + first->staging + " VALUES (1)");
    quarry::testing::LivePg holder;
    holder.exec("SELECT pg_advisory_lock(871501)");
    std::string first_error = "still running";
    std::thread finishing([&] {
        try {
            first->finalize(1, Mode::Replace, kLive);
            first_error.clear();
        } catch (const Error& e) {
            first_error = e.message();
        }
    });
    const bool building = quarry::testing::eventually(
        [&] { return one("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted") == "1"; });

    // A second replace now would swap its own table in under the first one:
    // it is refused while the first builds.
    std::optional<Error> refused;
    auto second = sink("orders");
    if (building) refused = error_of([&] { second->prepare(plan, lane_of(plan), Mode::Replace, true, kLive); });
    second->release_lock(kLive);
    holder.exec("SELECT pg_advisory_unlock(871501)");
    finishing.join();
    ASSERT_TRUE(building);
    if (refused->kind() != ErrorKind::Locked) {
        // Let through, the second run swaps in what it captured.
        db->exec("INSERT INTO " + second->staging + " VALUES (2)");
        second->finalize(1, Mode::Replace, kLive);
    }
    EXPECT_EQ(refused->kind(), ErrorKind::Locked) << refused->message();
    EXPECT_EQ(first_error, "");
    EXPECT_EQ(column("SELECT indexname::text FROM pg_indexes WHERE schemaname = '" + schema +
                     "' AND tablename = 'orders' ORDER BY 1"),
              (std::vector<std::string>{"gated", "orders_pkey"}));
    EXPECT_EQ(one("SELECT has_table_privilege('Reader', '" + qn("orders") + "', 'SELECT')"), "t");
    EXPECT_EQ(tables(), std::vector<std::string>{"orders"});
}

TEST_F(LivePgSink, MergeBootstrapAddsTheSourceKeyLast) {
    TablePlan plan = plan_of({{"id", "int8", "bigint"}, {"Re\"gion", "text", "text"}}, {"id", "Re\"gion"});
    auto s = sink("orders", RunKind::Append);
    (void)s->dest_state("id", "src", plan, Mode::Merge, kLive);
    ASSERT_TRUE(s->merge_bootstrap);
    s->prepare(plan, lane_of(plan), Mode::Replace, true, kLive);
    ASSERT_EQ(s->carry.build.size(), 1u);
    EXPECT_NE(s->carry.build[0].sql.find(" PRIMARY KEY (\"id\", \"Re\"\"gion\")"), std::string::npos);
    db->exec("INSERT INTO " + s->staging + " VALUES (1, 'x'), (2, NULL)");
    const Error e = error_of([&] { s->finalize(2, Mode::Replace, kLive); });
    // A NULL in the key column: refused before the swap, nothing published.
    EXPECT_EQ(e.message().rfind("keep the source's primary key: column \"Re\"gion\" of relation", 0), 0u)
        << e.message();
    EXPECT_EQ(tables(), (std::vector<std::string>{"_quarry_state", s->staging_name()}));
    db->exec("DELETE FROM " + s->staging + " WHERE \"Re\"\"gion\" IS NULL");
    s->finalize(1, Mode::Replace, kLive);
    EXPECT_EQ(column("SELECT conname::text FROM pg_constraint WHERE contype = 'p' AND conrelid = '" + qn("orders") +
                     "'::regclass"),
              std::vector<std::string>{"orders_pkey"});
    EXPECT_EQ(tables(), (std::vector<std::string>{"_quarry_state", "orders"}));
}

TEST_F(LivePgSink, APeerRunBlocksPreparation) {
    const TablePlan plan = plan_of(kIdAt);
    auto first = sink("orders");
    first->prepare(plan, lane_of(plan), Mode::Replace, true, kLive);

    auto second = sink("orders");
    const Error e = error_of([&] { second->prepare(plan, lane_of(plan), Mode::Replace, true, kLive); });
    EXPECT_EQ(e.kind(), ErrorKind::Locked) << e.message();
    EXPECT_NE(e.message().find(first->staging_name()), std::string::npos) << e.message();
    // The second run's marker stays announced until its release.
    EXPECT_TRUE(second->holds_announcement());
    EXPECT_EQ(tables().size(), 2u);
    second->release_lock(kLive);
    EXPECT_FALSE(second->holds_announcement());
    EXPECT_EQ(tables(), std::vector<std::string>{first->staging_name()});
    first->discard(kLive);
    EXPECT_TRUE(tables().empty());
}

TEST_F(LivePgSink, ReplaceSwapsAndKeepsOneStateRow) {
    TablePlan id_at = plan_of(kIdAt);
    db->exec("CREATE TABLE " + qn("orders") + " (id bigint, at timestamptz)");
    db->exec("INSERT INTO " + qn("orders") + " VALUES (100, now())");
    auto first = sink("orders", RunKind::Append);
    (void)first->dest_state("id", "src", id_at, Mode::Append, kLive);
    add_state_row("orders", "src", "id", "1");
    add_state_row(schema + ".orders", "src", "id", "2");
    add_state_row(schema + ".orders", "other", "id", "3");

    // An incremental run into a table that turned out missing, carried on as a replace.
    auto s = staged("orders", Mode::Replace, "(5, now()), (9, NULL), (NULL, now())", RunKind::Append);
    s->cursor_col = "id";
    s->source_id = "src";
    s->cursor_type = "int8";
    s->finalize(3, Mode::Replace, kLive);
    EXPECT_EQ(column("SELECT coalesce(id::text, 'NULL') FROM " + qn("orders") + " ORDER BY id"),
              (std::vector<std::string>{"5", "9", "NULL"}));
    EXPECT_EQ(state_rows(), std::vector<std::string>{schema + ".orders|src|id|9|replace|3"});
    EXPECT_EQ(tables(), (std::vector<std::string>{"_quarry_state", "orders"}));

    // A plain replace leaves no state row at all.
    auto plain = staged("orders", Mode::Replace, "(1, now())");
    plain->finalize(1, Mode::Replace, kLive);
    EXPECT_TRUE(state_rows().empty());
}

TEST_F(LivePgSink, AFirstLoadNeverDropsATableThatAppearedMeanwhile) {
    // Two sources append into a table that does not exist yet: the guard lets
    // them run side by side, and each carries on as a first load.
    TablePlan plan = plan_of(kIdAt, {"id"});
    auto first = PgSink::bind(pool, schema + ".orders", true, naming::RunId::mint_token(RunKind::Append, "east"));
    auto second = PgSink::bind(pool, schema + ".orders", true, naming::RunId::mint_token(RunKind::Append, "west"));
    ASSERT_FALSE(first->dest_state("id", "east", plan, Mode::Append, kLive).incremental);
    ASSERT_FALSE(second->dest_state("id", "west", plan, Mode::Append, kLive).incremental);
    first->prepare(plan, lane_of(plan), Mode::Replace, true, kLive);
    second->prepare(plan, lane_of(plan), Mode::Replace, true, kLive);
    db->exec("INSERT INTO " + first->staging + " VALUES (1, now()), (2, now())");
    db->exec("INSERT INTO " + second->staging + " VALUES (7, now())");

    first->finalize(2, Mode::Replace, kLive);
    // The second finds the first one's rows where it expected no table: it
    // fails rather than throw away rows another run reported as loaded.
    const Error e = error_of([&] { second->finalize(1, Mode::Replace, kLive); });
    EXPECT_EQ(e.kind(), ErrorKind::Transfer);
    EXPECT_EQ(e.message().rfind("rename staging: ", 0), 0u) << e.message();
    second->discard(kLive);
    EXPECT_EQ(one("SELECT string_agg(id::text, ',' ORDER BY id) FROM " + qn("orders")), "1,2");
    EXPECT_EQ(state_rows(), std::vector<std::string>{schema + ".orders|east|id|2|replace|2"});
    EXPECT_EQ(tables(), (std::vector<std::string>{"_quarry_state", "orders"}));
}

TEST_F(LivePgSink, ReplaceWithoutRowsKeepsTheTable) {
    db->exec("CREATE TABLE " + qn("orders") + " (id bigint, at timestamptz)");
    db->exec("INSERT INTO " + qn("orders") + " VALUES (1, now())");
    auto s = staged("orders", Mode::Replace, "");
    s->finalize(0, Mode::Replace, kLive);
    EXPECT_EQ(one("SELECT count(*) FROM " + qn("orders")), "1");
    EXPECT_EQ(tables(), std::vector<std::string>{"orders"});
}

TEST_F(LivePgSink, ABuildThatFailsPublishesNothing) {
    db->exec("CREATE TABLE " + qn("orders") + " (id bigint, at timestamptz)");
    db->exec("INSERT INTO " + qn("orders") + " VALUES (7, now())");
    auto s = staged("orders", Mode::Replace, "(1, now())");
    s->carry.build = {{"index first_ix", "CREATE INDEX first_ix ON " + s->staging + " (id)"},
                      {"index bad", "CREATE INDEX bad ON " + s->staging + " (nope)"},
                      {"index third_ix", "CREATE INDEX third_ix ON " + s->staging + " (at)"}};
    const Error e = error_of([&] { s->finalize(1, Mode::Replace, kLive); });
    EXPECT_EQ(e.kind(), ErrorKind::Transfer);
    EXPECT_EQ(e.message(), "keep index bad: column \"nope\" does not exist");
    EXPECT_EQ(one("SELECT string_agg(id::text, ',') FROM " + qn("orders")), "7");
    EXPECT_EQ(
        column("SELECT indexname::text FROM pg_indexes WHERE tablename = 'orders' AND schemaname = '" + schema + "'"),
        std::vector<std::string>{});
    s->discard(kLive);
    EXPECT_EQ(tables(), std::vector<std::string>{"orders"});
}

TEST_F(LivePgSink, AppendMovesRowsAndStateTogether) {
    TablePlan id_at = plan_of(kIdAt);
    db->exec("CREATE TABLE " + qn("orders") + " (id bigint NOT NULL, at timestamptz)");
    db->exec("INSERT INTO " + qn("orders") + " VALUES (1, now())");
    auto a = sink("orders", RunKind::Append);
    (void)a->dest_state("id", "src", id_at, Mode::Append, kLive);
    TablePlan plan = plan_of(kIdAt);
    a->prepare(plan, lane_of(plan), Mode::Append, true, kLive);
    db->exec("INSERT INTO " + a->staging + " VALUES (2, now()), (3, now())");
    a->finalize(2, Mode::Append, kLive);
    EXPECT_EQ(one("SELECT string_agg(id::text, ',' ORDER BY id) FROM " + qn("orders")), "1,2,3");
    EXPECT_EQ(state_rows(), std::vector<std::string>{schema + ".orders|src|id|3|append|2"});

    // A refused insert changes nothing, and the staging table waits for discard.
    auto b = sink("orders", RunKind::Append);
    (void)b->dest_state("id", "src", plan, Mode::Append, kLive);
    b->prepare(plan, lane_of(plan), Mode::Append, true, kLive);
    db->exec("INSERT INTO " + b->staging + " VALUES (4, now()), (NULL, now())");
    const Error e = error_of([&] { b->finalize(2, Mode::Append, kLive); });
    EXPECT_EQ(e.message().rfind("append insert: null value in column \"id\"", 0), 0u) << e.message();
    EXPECT_EQ(one("SELECT count(*) FROM " + qn("orders")), "3");
    EXPECT_EQ(state_rows(), std::vector<std::string>{schema + ".orders|src|id|3|append|2"});
    EXPECT_EQ(tables().size(), 3u);
    b->discard(kLive);
    EXPECT_EQ(tables(), (std::vector<std::string>{"_quarry_state", "orders"}));
}

TEST_F(LivePgSink, AnAppendWhoseWatermarkMovedBeforeItsPeerCheckIsRefused) {
    db->exec("CREATE TABLE " + qn("orders") + " (id bigint, at timestamptz)");
    db->exec("INSERT INTO " + qn("orders") + " VALUES (1, now())");
    TablePlan plan = plan_of(kIdAt);
    auto earlier = sink("orders", RunKind::Append);
    ASSERT_EQ(earlier->dest_state("id", "src", plan, Mode::Append, kLive).watermark, "1");
    earlier->prepare(plan, lane_of(plan), Mode::Append, true, kLive);
    db->exec("INSERT INTO " + earlier->staging + " VALUES (2, now()), (3, now())");

    // A later run of the same source reads the watermark while the earlier
    // one is still loading, and reaches its peer check once that one is done:
    // resuming from 1 would append 2 and 3 a second time.
    auto later = sink("orders", RunKind::Append);
    ASSERT_EQ(later->dest_state("id", "src", plan, Mode::Append, kLive).watermark, "1");
    earlier->finalize(2, Mode::Append, kLive);
    const Error e = error_of([&] { later->prepare(plan, lane_of(plan), Mode::Append, true, kLive); });
    later->release_lock(kLive);
    EXPECT_EQ(e.kind(), ErrorKind::Locked) << e.message();
    EXPECT_EQ(tables(), (std::vector<std::string>{"_quarry_state", "orders"}));

    // Started again, it resumes from where the earlier run left off.
    auto again = sink("orders", RunKind::Append);
    EXPECT_EQ(again->dest_state("id", "src", plan, Mode::Append, kLive).watermark, "3");
    again->prepare(plan, lane_of(plan), Mode::Append, true, kLive);
    again->discard(kLive);
}

TEST_F(LivePgSink, MergeKeepsTheNewestRowPerKey) {
    db->exec("CREATE TABLE " + qn("orders") + " (id bigint PRIMARY KEY, v int, \"ID\" int)");
    db->exec("INSERT INTO " + qn("orders") + " VALUES (1, 10, 0), (2, 20, 0)");
    TablePlan plan = plan_of({{"id", "int8", "bigint"}, {"v", "int4", "integer"}, {"ID", "int4", "integer"}});
    auto m = sink("orders", RunKind::Append);
    (void)m->dest_state("v", "src", plan, Mode::Merge, kLive);
    m->prepare(plan, lane_of(plan), Mode::Merge, true, kLive);
    // Key 2 comes twice and once with a NULL cursor: the highest value wins,
    // the NULL never does. "ID" differs from the key only in case: updated.
    db->exec("INSERT INTO " + m->staging + " VALUES (2, NULL, 9), (2, 25, 7), (2, 21, 8), (3, 30, 1)");
    m->finalize(4, Mode::Merge, kLive);
    EXPECT_EQ(column("SELECT concat_ws(':', id, v, \"ID\") FROM " + qn("orders") + " ORDER BY id"),
              (std::vector<std::string>{"1:10:0", "2:25:7", "3:30:1"}));
    EXPECT_EQ(state_rows(), std::vector<std::string>{schema + ".orders|src|v|30|merge|4"});

    // Every column a key column: existing keys are left alone.
    db->exec("CREATE TABLE " + qn("pairs") + " (a int, b int, PRIMARY KEY (a, b))");
    db->exec("INSERT INTO " + qn("pairs") + " VALUES (1, 1)");
    TablePlan pairs = plan_of({{"a", "int4", "integer"}, {"b", "int4", "integer"}});
    auto p = sink("pairs", RunKind::Append);
    (void)p->dest_state("a", "src", pairs, Mode::Merge, kLive);
    p->prepare(pairs, lane_of(pairs), Mode::LogBased, true, kLive);
    db->exec("INSERT INTO " + p->staging + " VALUES (1, 1), (1, 2)");
    p->finalize(2, Mode::LogBased, kLive);
    EXPECT_EQ(one("SELECT count(*) FROM " + qn("pairs")), "2");
}

TEST_F(LivePgSink, AFailedStateWriteUndoesTheRows) {
    TablePlan id_at = plan_of(kIdAt);
    db->exec("CREATE TABLE " + qn("orders") + " (id bigint PRIMARY KEY, at timestamptz)");
    db->exec("INSERT INTO " + qn("orders") + " VALUES (1, '2024-01-01')");
    auto probe = sink("orders", RunKind::Append);
    (void)probe->dest_state("id", "src", id_at, Mode::Append, kLive);
    db->exec("CREATE FUNCTION " + qn("refuse") +
             "() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION "
             "'state is read-only'; END$$");
    db->exec("CREATE TRIGGER no_writes BEFORE INSERT OR UPDATE ON " + qn("_quarry_state") +
             " FOR EACH ROW EXECUTE FUNCTION " + qn("refuse") + "()");
    const std::string before = one("SELECT string_agg(concat_ws(':', id, at), ',') FROM " + qn("orders"));

    for (const Mode mode : {Mode::Append, Mode::Merge, Mode::Replace}) {
        auto s = sink("orders", RunKind::Append);
        TablePlan plan = plan_of(kIdAt, {"id"});
        (void)s->dest_state("id", "src", plan, mode == Mode::Replace ? Mode::Append : mode, kLive);
        s->prepare(plan, lane_of(plan), mode, true, kLive);
        db->exec("INSERT INTO " + s->staging + " VALUES (2, '2030-01-01'), (3, now())");
        const Error e = error_of([&] { s->finalize(2, mode, kLive); });
        EXPECT_EQ(e.message().rfind("state write: state is read-only", 0), 0u) << e.message();
        EXPECT_EQ(one("SELECT string_agg(concat_ws(':', id, at), ',') FROM " + qn("orders")), before);
        EXPECT_EQ(one("SELECT to_regclass('" + s->staging + "') IS NOT NULL"), "t");
        s->discard(kLive);
    }
    EXPECT_EQ(tables(), (std::vector<std::string>{"_quarry_state", "orders"}));
}

TEST_F(LivePgSink, DiscardDropsTheStagingTable) {
    auto s = staged("orders", Mode::Replace, "(1, now())");
    s->discard(kLive);
    EXPECT_TRUE(tables().empty());
    s->discard(kLive);  // twice is harmless

    auto held = staged("orders", Mode::Replace, "");
    // Another session holds the staging table: the drop cannot take its lock.
    auto other = std::make_unique<quarry::testing::LivePg>();
    other->exec("BEGIN");
    other->exec("LOCK TABLE " + held->staging + " IN ACCESS SHARE MODE");
    platform::PgPool short_wait =
        PgSink::shared_pool(quarry::testing::pg_url("options=-clock_timeout%3D200"), 2, kLive);
    auto blocked = PgSink::bind(short_wait, schema + ".orders", true, held->run);
    const Error e = error_of([&] { blocked->discard(kLive); });
    EXPECT_EQ(e.message().rfind("discard staging: canceling statement due to lock timeout", 0), 0u) << e.message();
    other->exec("ROLLBACK");
    held->discard(kLive);
    EXPECT_TRUE(tables().empty());
}

}  // namespace
}  // namespace quarry::sink
