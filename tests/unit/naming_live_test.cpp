// The catalog exclusions run against the real servers: the generated working
// names, system tables and fence tables disappear from a catalog listing,
// while look-alike names that a LIKE wildcard "_" would have caught stay.
#include <libpq-fe.h>
#include <mysql.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/common/dialect.h"
#include "core/common/naming.h"
#include "live.h"
#include "platform/url.h"

namespace quarry::naming {
namespace {

const char* kToken = "_0s44we8rkhsi3v9";

// Names to create, and whether a catalog listing must still show them.
std::vector<std::pair<std::string, bool>> table_names(size_t limit) {
    std::vector<std::pair<std::string, bool>> names = {
        {"orders", true},
        {"orders__current", true},
        {"_quarry_fence", true},
        {"_quarry_states", true},
        {"xquarryxfencex1", true},         // matches only if "_" were a wildcard
        {"ordersxxquarryxstaging", true},  // likewise
        {"_quarry_state", false},
        {"_quarry_lease", false},
        {"_quarry_cdc_pending", false},
        {"_quarry_fence__0abc", false},
        {"orders__quarry_old", false},  // token-less form
    };
    for (int k = 0; k < 8; ++k) {
        const auto kind = static_cast<Artifact>(k);
        if (kind == Artifact::Current) continue;
        names.emplace_back(artifact_ident_tok("orders", kind, limit, kToken), false);
        // A long name shortened with its digest is hidden as well.
        names.emplace_back(artifact_ident_tok(std::string(50, 'l'), kind, limit, kToken), false);
    }
    return names;
}

std::set<std::string> visible(const std::vector<std::pair<std::string, bool>>& names) {
    std::set<std::string> out;
    for (const auto& [name, shown] : names)
        if (shown) out.insert(name);
    return out;
}

TEST(LiveNamingExclusion, PostgresCatalogHidesWorkingObjects) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_PG_URL");
    PGconn* conn = PQconnectdb(testing::live_env("QUARRY_TEST_PG_URL").c_str());
    ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
    auto exec = [&](const std::string& sql) {
        PGresult* res = PQexec(conn, sql.c_str());
        const auto status = PQresultStatus(res);
        EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) << sql << ": " << PQerrorMessage(conn);
        return res;
    };
    const std::string schema = "naming_exclusion";
    const auto names = table_names(63);
    PQclear(exec("DROP SCHEMA IF EXISTS " + dialect::postgres::quote_ident(schema) + " CASCADE"));
    PQclear(exec("CREATE SCHEMA " + dialect::postgres::quote_ident(schema)));
    for (const auto& [name, shown] : names)
        PQclear(exec("CREATE TABLE " + dialect::postgres::quote_ident_path(schema) + "." +
                     dialect::postgres::quote_ident(name) + " (id int)"));
    PGresult* res = exec(
        "SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
        "WHERE n.nspname = '" +
        schema + "' AND c.relkind = 'r'" + sql_exclusion("c.relname", false));
    std::set<std::string> listed;
    for (int i = 0; i < PQntuples(res); ++i) listed.insert(PQgetvalue(res, i, 0));
    PQclear(res);
    EXPECT_EQ(listed, visible(names));
    PQclear(exec("DROP SCHEMA " + dialect::postgres::quote_ident(schema) + " CASCADE"));
    PQfinish(conn);
}

TEST(LiveNamingExclusion, MariaDbCatalogHidesWorkingObjects) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_MY_URL");
    const auto parsed = platform::Url::parse(testing::live_env("QUARRY_TEST_MY_URL"));
    ASSERT_TRUE(parsed.ok());
    const platform::Url& url = parsed.url();
    MYSQL* conn = mysql_init(nullptr);
    ASSERT_NE(conn, nullptr);
    const std::string host(url.bare_host());
    const std::string user = platform::percent_decode_lenient(url.username());
    const std::string pass = platform::percent_decode_lenient(url.password());
    ASSERT_NE(mysql_real_connect(conn, host.c_str(), user.c_str(), pass.c_str(), nullptr, url.port().value_or(3306),
                                 nullptr, 0),
              nullptr)
        << mysql_error(conn);
    auto exec = [&](const std::string& sql) {
        EXPECT_EQ(mysql_query(conn, sql.c_str()), 0) << sql << ": " << mysql_error(conn);
    };
    const std::string db = "naming_exclusion";
    const auto names = table_names(64);
    exec("DROP DATABASE IF EXISTS " + dialect::mysql::my_ident(db));
    exec("CREATE DATABASE " + dialect::mysql::my_ident(db));
    for (const auto& [name, shown] : names)
        exec("CREATE TABLE " + dialect::mysql::my_ident(db) + "." + dialect::mysql::my_ident(name) + " (id int)");
    exec("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" + db + "'" +
         sql_exclusion("TABLE_NAME", true));
    MYSQL_RES* res = mysql_store_result(conn);
    ASSERT_NE(res, nullptr) << mysql_error(conn);
    std::set<std::string> listed;
    while (MYSQL_ROW row = mysql_fetch_row(res)) listed.insert(row[0]);
    mysql_free_result(res);
    EXPECT_EQ(listed, visible(names));
    exec("DROP DATABASE " + dialect::mysql::my_ident(db));
    mysql_close(conn);
}

}  // namespace
}  // namespace quarry::naming
