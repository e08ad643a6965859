// Groups of several MySQL tables through the change-capture driver, against
// the private MariaDB (source) and PostgreSQL (destination) servers: one
// binlog position for every member's bootstrap, the torn group, and the
// roll-back of a bootstrap whose second member fails to finish.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/common/dialect.h"
#include "core/common/error.h"
#include "core/logbased/group_run.h"
#include "my_live.h"
#include "pg_live.h"
#include "platform/cancel.h"
#include "platform/mysql.h"
#include "platform/pool.h"

namespace quarry::logbased::run {
namespace {

using quarry::testing::my_deadline;
using quarry::testing::my_options;
using quarry::testing::pg_url;

class LiveMyGroup : public ::testing::Test {
protected:
    void SetUp() override {
        QUARRY_REQUIRE_LIVE("QUARRY_TEST_MY_URL");
        QUARRY_REQUIRE_LIVE("QUARRY_TEST_PG_URL");
        my_.emplace(platform::MyConn::connect(my_options(), my_deadline()));
        platform::PgPoolOptions o;
        o.max_connections = 1;
        pg_.emplace(platform::PgPool::open(pg_url("sslmode=disable"), o));
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (const char* part : {"_a", "_b"}) {
            // Short: a MariaDB table name holds at most 64 characters.
            const std::string name = "grp" + std::to_string(std::hash<std::string>{}(test) % 1000000) + part;
            (void)my_->exec("DROP TABLE IF EXISTS " + dialect::mysql::my_ident(name));
            (void)my_->exec("CREATE TABLE " + dialect::mysql::my_ident(name) + " (id INT PRIMARY KEY, v TEXT)");
            (void)my_->exec("INSERT INTO " + dialect::mysql::my_ident(name) + " VALUES (1, 'one'), (2, 'two')");
            (void)pg_->exec("DROP TABLE IF EXISTS " + dialect::postgres::quote_ident(name));
            try {
                (void)pg_->exec("DELETE FROM _quarry_state WHERE dest_table = $1", {name});
            } catch (const platform::PgError&) {
                // No run has made the state table yet.
            }
            tables_.push_back(name);
        }
    }

    GroupCounts run() {
        TransferOptions opts;
        opts.mode = Mode::LogBased;
        return run_group(quarry::testing::live_env("QUARRY_TEST_MY_URL"), pg_url("sslmode=disable"), tables_, 1, opts,
                         platform::CancelToken());
    }

    // (source key, watermark) of the member's state rows, in key order.
    std::vector<std::pair<std::string, std::string>> state(const std::string& table) {
        const platform::PgResult r =
            pg_->exec("SELECT source_id, watermark FROM _quarry_state WHERE dest_table = $1 ORDER BY 1", {table});
        std::vector<std::pair<std::string, std::string>> out;
        for (int i = 0; i < r.rows(); ++i) out.emplace_back(*r.text(i, 0), *r.text(i, 1));
        return out;
    }

    std::optional<platform::MyConn> my_;
    std::optional<platform::PgPool> pg_;
    std::vector<std::string> tables_;
};

TEST_F(LiveMyGroup, EveryMemberBootstrapsAtOnePositionThenTheGroupFollows) {
    const GroupCounts loaded = run();
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].first, 2u);
    EXPECT_EQ(loaded[1].first, 2u);
    const auto a = state(tables_[0]);
    const auto b = state(tables_[1]);
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(a[0].first, "mysql:quarry." + tables_[0]);
    EXPECT_EQ(a[1].first, "server-identity:mysql:quarry." + tables_[0]);
    EXPECT_EQ(a[0].second, b[0].second);  // the position read once, before the first load
    EXPECT_EQ(a[1].second, b[1].second);  // one server

    (void)my_->exec("INSERT INTO " + dialect::mysql::my_ident(tables_[1]) + " VALUES (3, 'three'), (4, NULL)");
    EXPECT_EQ(run(), (GroupCounts{{0, 1}, {2, 1}}));
    EXPECT_GT(std::stoull(state(tables_[0])[0].second), std::stoull(a[0].second));
}

TEST_F(LiveMyGroup, AGroupWithStateForSomeMembersIsRefusedAndNothingWritten) {
    (void)run();
    (void)pg_->exec("DELETE FROM _quarry_state WHERE dest_table = $1 AND source_id LIKE 'mysql:%'", {tables_[0]});
    const auto before = state(tables_[1]);
    (void)my_->exec("INSERT INTO " + dialect::mysql::my_ident(tables_[1]) + " VALUES (3, 'three')");
    try {
        (void)run();
        FAIL() << "a torn group ran";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
        EXPECT_EQ(e.message(), "log_based: the group has state for 1 of 2 tables (missing: " + tables_[0] +
                                   ") — group membership changed, or a bootstrap was interrupted. Clear the group's "
                                   "state rows to re-bootstrap");
    }
    EXPECT_EQ(state(tables_[1]), before);
}

TEST_F(LiveMyGroup, ASecondMemberFailingToFinishLeavesNoMemberWithStateOrIdentity) {
    // Kept by the replace load, this key refuses the second member's finish
    // after the first member's state and identity rows are committed.
    (void)pg_->exec("CREATE TABLE " + dialect::postgres::quote_ident(tables_[1]) + " (id int, v text PRIMARY KEY)");
    try {
        (void)run();
        FAIL() << "the finish was not refused";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::InvalidInput) << e.message();
        EXPECT_NE(e.message().find("already has PRIMARY KEY (v)"), std::string::npos) << e.message();
    }
    EXPECT_TRUE(state(tables_[0]).empty());
    EXPECT_TRUE(state(tables_[1]).empty());

    (void)pg_->exec("DROP TABLE " + dialect::postgres::quote_ident(tables_[1]));
    EXPECT_EQ(run().size(), 2u);
    EXPECT_EQ(state(tables_[0]).size(), 2u);
    EXPECT_EQ(state(tables_[1]).size(), 2u);
}

}  // namespace
}  // namespace quarry::logbased::run
