// The apply task on a real PostgreSQL destination: members applied in lanes
// side by side, each member's rows and state row committed together, a
// failed member holding back every member's commit and the applied position,
// and a drop of the task while a lane waits on a locked row.
#include "core/logbased/apply_task.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/dialect.h"
#include "core/coord/tenure.h"
#include "platform/pool.h"
#include "pg_live.h"
#include "row_image.h"
#include "scoped_env.h"

namespace quarry::logbased::run {
namespace {

using platform::CancelToken;
using platform::PgPool;
using platform::PgPoolOptions;
using quarry::testing::eventually;
using quarry::testing::pg_url;
using quarry::testing::row_image;

const CancelToken kLive;
constexpr uint64_t kResumeAt = 1000;

using quarry::testing::q;

std::shared_ptr<const Layout> kv_layout() {
    auto l = std::make_shared<Layout>();
    l->columns = {"id", "v"};
    l->type_ids = {25, 25};
    l->key_columns = {"id"};
    l->key_idx = {0};
    return l;
}

class LiveApplyTask : public ::testing::Test {
protected:
    void SetUp() override {
        QUARRY_REQUIRE_LIVE("QUARRY_TEST_PG_URL");
        ::setenv("QUARRY_LEASE_TTL_SECS", "30", 1);
        PgPoolOptions o;
        o.max_connections = 2;
        admin_ = std::make_unique<PgPool>(PgPool::open(pg_url(), o));
        // Within the 63 bytes a PostgreSQL name keeps, which the store holds names to.
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        schema_ = ("apply " + name).substr(0, 63);
        source_ = "src " + schema_ + " " + std::to_string(::getpid());
        sql("DROP SCHEMA IF EXISTS " + q(schema_) + " CASCADE");
        sql("CREATE SCHEMA " + q(schema_));
        for (const char* t : {"a", "b", "c"}) {
            sql("CREATE TABLE " + at(t) + " (id int PRIMARY KEY, v text CHECK (v <> 'bad'))");
            sql("INSERT INTO " + at(t) + " VALUES (1, 'old')");
            members_.push_back({schema_ + "." + t, std::string("src.") + t, source_});
        }
        start_run(1);
    }

    // Connects the destination as a call asking for `lanes` apply lanes
    // does, and claims the members; a run started before is given back.
    void start_run(size_t lanes) {
        if (tenure_) tenure_->release(kLive);
        tenure_.reset();
        run::CallSettings settings;
        settings.lease_ttl = 30;
        settings.apply_lanes = lanes;
        dest_ = ChangeStore::connect(pg_url(), settings, kLive);
        std::vector<std::string> tables;
        for (const auto& m : members_) tables.push_back(m.dest_table);
        dest_->resolve_names(tables, kLive);
        tenure_ = lease::Tenure::acquire(
            dest_, naming::RunId::mint_token(naming::RunKind::LogBased, "postgres://src/db"), tables, kLive);
    }
    void TearDown() override {
        if (!admin_) return;
        if (tenure_) tenure_->release(kLive);
        sql("DROP SCHEMA IF EXISTS " + q(schema_) + " CASCADE");
        ::unsetenv("QUARRY_LEASE_TTL_SECS");
    }

    platform::PgResult sql(const std::string& text) const { return admin_->exec(text); }
    std::string at(std::string_view t) const { return q(schema_) + "." + q(t); }

    // A window that sets row 1 of each named member to `v`.
    DrainOutcome window(uint64_t end, std::vector<std::pair<std::string, std::string>> changes) const {
        ReplicaTables tables;
        for (const auto& [t, v] : changes) {
            Collapsed c;
            c.rows.push_back(row_image({"1", v}));
            c.events = 1;
            tables.tables.emplace("src." + t, TableWindow<Collapsed>{std::move(c), kv_layout()});
        }
        DrainOutcome w;
        w.tables = std::move(tables);
        w.start = end - 10;
        w.end = end;
        return w;
    }

    // "v@watermark" of each member.
    std::vector<std::string> states() const {
        std::vector<std::string> out;
        // The schema's state table exists once a unit has been opened in it.
        const bool kept =
            admin_->exec("SELECT to_regclass($1) IS NOT NULL", {at("_quarry_state")}).boolean(0, 0).value_or(false);
        for (const char* t : {"a", "b", "c"}) {
            const std::string v(*admin_->exec("SELECT v FROM " + at(t) + " WHERE id = 1").text(0, 0));
            std::string watermark = "none";
            if (kept) {
                const auto res = admin_->exec("SELECT watermark::text FROM " + at("_quarry_state") +
                                                  " WHERE source_id = $1 AND dest_table IN ($2, $3)",
                                              {source_, schema_ + "." + t, t});
                if (res.rows() > 0 && res.text(0, 0)) watermark = std::string(*res.text(0, 0));
            }
            out.push_back(v + "@" + watermark);
        }
        return out;
    }

    // Sessions other than the admin pool's that wait on a lock, and those in
    // a transaction.
    int64_t count_sessions(const std::string& where) const {
        const auto res = admin_->exec(
            "SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend' AND "
            "datname = current_database() AND pid <> pg_backend_pid() AND " +
            where);
        return std::stoll(std::string(*res.text(0, 0)));
    }

    // A session of its own holding row 1 of each of `tables` in an open
    // transaction; rolled back when dropped.
    struct Locker {
        Locker(const LiveApplyTask& t, std::initializer_list<const char*> tables)
            : pool(PgPool::open(pg_url(), one())), conn(pool.acquire()) {
            conn->exec("BEGIN");
            for (const char* table : tables) conn->exec("SELECT * FROM " + t.at(table) + " FOR UPDATE");
            pid = std::string(*conn->exec("SELECT pg_backend_pid()").text(0, 0));
        }
        static PgPoolOptions one() {
            PgPoolOptions o;
            o.max_connections = 1;
            return o;
        }
        void release() { conn->exec("ROLLBACK"); }
        PgPool pool;
        platform::PgPooledConn conn;
        std::string pid;
    };

    std::unique_ptr<PgPool> admin_;
    std::string schema_;
    std::string source_;
    std::vector<Member> members_;
    std::shared_ptr<ChangeStore> dest_;
    std::unique_ptr<lease::Tenure> tenure_;
};

TEST_F(LiveApplyTask, ThreeMembersInFourLanesAndAFailedMemberHoldsBackEveryCommit) {
    start_run(4);
    Locker locker(*this, {"a", "b", "c"});

    auto [tx, rx] = platform::channel<DrainOutcome>(1);
    auto [applied_tx, applied_rx] = platform::watch_channel(kResumeAt);
    auto task =
        spawn_apply_task(members_, std::make_shared<RunWrites>(*tenure_, dest_), std::move(rx), std::move(applied_tx));
    ASSERT_EQ(tx.send(window(1010, {{"a", "w1"}, {"b", "w1"}, {"c", "w1"}}), kLive), platform::QueueStatus::Ok);

    // All three units wait on the locked rows side by side, each in its own
    // transaction on a connection of its own: no lane waits for the pool.
    EXPECT_TRUE(eventually([&] { return count_sessions("wait_event_type = 'Lock'") == 3; }));
    EXPECT_EQ(count_sessions("xact_start IS NOT NULL AND pid <> " + locker.pid), 3);
    EXPECT_EQ(states(), (std::vector<std::string>{"old@none", "old@none", "old@none"}));
    EXPECT_EQ(applied_rx.latest(), kResumeAt);

    locker.release();
    EXPECT_TRUE(eventually([&] { return applied_rx.latest() == 1010; }));
    EXPECT_EQ(states(), (std::vector<std::string>{"w1@1010", "w1@1010", "w1@1010"}));

    // b's row breaks its table's check: the window's members commit together
    // or not at all, so none moves on, each keeps its rows and its old
    // watermark, and the position stays.
    ASSERT_EQ(tx.send(window(1020, {{"a", "w2"}, {"b", "bad"}, {"c", "w2"}}), kLive), platform::QueueStatus::Ok);
    auto joined = std::move(task).join(kLive);
    ASSERT_TRUE(joined.ok());
    const auto* err = std::get_if<Error>(&joined.value());
    ASSERT_NE(err, nullptr);
    EXPECT_NE(err->message().find("check"), std::string::npos) << err->message();
    EXPECT_EQ(states(), (std::vector<std::string>{"w1@1010", "w1@1010", "w1@1010"}));
    EXPECT_EQ(count_sessions("xact_start IS NOT NULL"), 0);
    EXPECT_EQ(applied_rx.latest(), 1010u);
    EXPECT_TRUE(applied_rx.closed());
    EXPECT_EQ(tx.send(window(1030, {}), kLive), platform::QueueStatus::Closed);
}

// A run that is winding down opens no unit: the window fails with the
// tenure's refusal and nothing moves.
TEST_F(LiveApplyTask, WindingDownRefusesTheWindow) {
    tenure_->release(kLive);
    auto [tx, rx] = platform::channel<DrainOutcome>(1);
    auto [applied_tx, applied_rx] = platform::watch_channel(kResumeAt);
    auto task =
        spawn_apply_task(members_, std::make_shared<RunWrites>(*tenure_, dest_), std::move(rx), std::move(applied_tx));
    ASSERT_EQ(tx.send(window(1010, {{"a", "w1"}}), kLive), platform::QueueStatus::Ok);
    auto joined = std::move(task).join(kLive);
    ASSERT_TRUE(joined.ok());
    const auto* err = std::get_if<Error>(&joined.value());
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(err->message().ends_with(": the run is winding down")) << err->message();
    EXPECT_EQ(states(), (std::vector<std::string>{"old@none", "old@none", "old@none"}));
    EXPECT_EQ(applied_rx.latest(), kResumeAt);
}

TEST_F(LiveApplyTask, DropWhileALaneWaitsOnALockedRowLeavesNoTransaction) {
    for (const size_t lanes : {1, 4}) {
        SCOPED_TRACE(lanes);
        start_run(lanes);
        Locker locker(*this, {"a"});
        {
            auto [tx, rx] = platform::channel<DrainOutcome>(1);
            auto [applied_tx, applied_rx] = platform::watch_channel(kResumeAt);
            auto task = spawn_apply_task(members_, std::make_shared<RunWrites>(*tenure_, dest_), std::move(rx),
                                         std::move(applied_tx));
            ASSERT_EQ(tx.send(window(1010, {{"a", "w1"}}), kLive), platform::QueueStatus::Ok);
            ASSERT_TRUE(eventually([&] { return count_sessions("wait_event_type = 'Lock'") == 1; }));
        }  // the holder goes: the waiting statement is cancelled and the unit dropped
        EXPECT_TRUE(eventually([&] { return count_sessions("xact_start IS NOT NULL AND pid <> " + locker.pid) == 0; }));
        EXPECT_EQ(count_sessions("wait_event_type = 'Lock'"), 0);
        locker.release();
        EXPECT_EQ(states()[0], "old@none");
    }
}

}  // namespace
}  // namespace quarry::logbased::run
