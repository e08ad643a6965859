#pragma once
// A fixture for the live suites of the PostgreSQL destination: a schema of
// its own per test on the private server, a destination pool, and helpers to
// build plans, bind sinks and read results back.

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/dialect.h"
#include "core/common/naming.h"
#include "core/common/plan.h"
#include "core/sink/pg/copy_loader.h"
#include "core/sink/pg/sink.h"
#include "live_servers.h"
#include "pg_live.h"

namespace quarry::sink::pg_fixture {

inline const platform::CancelToken kLive;

inline std::string q(std::string_view ident) { return dialect::postgres::quote_ident(ident); }

struct Col {
    std::string name;
    std::string udt;
    std::string native;
};

// The plan a PostgreSQL source gives of `cols`.
inline TablePlan plan_of(const std::vector<Col>& cols, std::vector<std::string> key = {}) {
    TablePlan p;
    p.source = "postgres";
    p.types = TypeDialect::Postgres;
    for (const Col& c : cols) {
        ColumnPlan cp;
        cp.name = c.name;
        cp.udt = c.udt;
        cp.native = c.native;
        p.columns.push_back(std::move(cp));
    }
    p.key = std::move(key);
    return p;
}

inline Lane lane_of(const TablePlan& plan, Delivered d = Delivered::of(Delivered::Tag::Text)) {
    Lane lane;
    for (const ColumnPlan& c : plan.columns) lane.cols.push_back({q(c.name), d});
    return lane;
}

class LivePgSinkBase : public ::testing::Test {
protected:
    void SetUp() override {
        QUARRY_REQUIRE_LIVE("QUARRY_TEST_PG_URL");
        db = std::make_unique<quarry::testing::LivePg>();
        schema = "pgsink_";
        for (char c : std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()))
            schema += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        db->exec("DROP SCHEMA IF EXISTS " + q(schema) + " CASCADE");
        db->exec("CREATE SCHEMA " + q(schema));
        pool = PgSink::shared_pool(quarry::testing::pg_url(), 8, kLive);
    }
    void TearDown() override {
        if (!db) return;
        db->exec("DROP SCHEMA IF EXISTS " + q(schema) + " CASCADE");
        for (const std::string& role : roles) db->exec("DROP ROLE IF EXISTS " + q(role));
    }

    // schema.name, quoted.
    [[nodiscard]] std::string qn(std::string_view name) const { return q(schema) + "." + q(name); }

    [[nodiscard]] std::unique_ptr<PgSink> sink(std::string_view table, naming::RunKind kind = naming::RunKind::Replace,
                                               bool spawned = true) {
        return PgSink::bind(pool, schema + "." + std::string(table), spawned,
                            naming::RunId::mint_token(kind, "live-source"));
    }

    // The first column of every row, NULL as "NULL".
    [[nodiscard]] std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> out;
        for (const auto& row : db->query(sql)) out.push_back(row.at(0).value_or("NULL"));
        return out;
    }
    [[nodiscard]] std::string one(const std::string& sql) {
        const auto rows = column(sql);
        return rows.empty() ? "no row" : rows.front();
    }
    // The tables of the test's schema, by name.
    [[nodiscard]] std::vector<std::string> tables() {
        return column(
            "SELECT relname::text FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
            "WHERE n.nspname = '" +
            schema + "' AND relkind = 'r' ORDER BY 1");
    }
    // The binary COPY stream of a query, as a lane buffer.
    [[nodiscard]] PgCopyLoader::Buffer copy_of(const std::string& select) {
        PgCopyLoader::Buffer out;
        for (const std::string& piece : db->copy_out("COPY (" + select + ") TO STDOUT (FORMAT binary)"))
            out.insert(out.end(), piece.begin(), piece.end());
        return out;
    }
    // A role for the test, dropped afterwards.
    std::string role(std::string name) {
        db->exec("DROP ROLE IF EXISTS " + q(name));
        db->exec("CREATE ROLE " + q(name));
        roles.push_back(name);
        return name;
    }

    std::unique_ptr<quarry::testing::LivePg> db;
    std::string schema;
    platform::PgPool pool = platform::PgPool::open("postgres://offline@127.0.0.1:1/x", [] {
        platform::PgPoolOptions o;
        o.connect_at_open = false;
        return o;
    }());
    std::vector<std::string> roles;
};

}  // namespace quarry::sink::pg_fixture
