// The multi-table driver over recording fakes: the order in which tables are
// admitted, the permits each asks for, how a table's share is fitted to its
// spans, what a failing table leaves in its row, and the call's estimate.

#include "core/pipeline/many.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <set>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/common/error.h"
#include "core/common/progress.h"
#include "core/pipeline/dispatch.h"
#include "core/pipeline/route_body.h"
#include "fake_route.h"

namespace quarry::pipeline {
namespace {

using quarry::testing::RecSink;
using quarry::testing::RecSource;
using quarry::testing::RouteLog;
using quarry::testing::SinkScript;
using quarry::testing::SourceScript;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr uint64_t kNoCap = UINT64_MAX;

std::vector<std::string> names_of(const std::vector<TableJob>& jobs) {
    std::vector<std::string> out;
    for (const TableJob& j : jobs) out.push_back(j.name);
    return out;
}

TEST(ManyOrder, NoEstimateFirstThenLargestCatalogOrderBreaksTies) {
    struct Case {
        std::vector<TableJob> jobs;
        std::vector<std::string> order;
        int64_t estimate;
    };
    const std::vector<Case> cases = {
        {{{"a", 5}, {"b", -1}, {"c", 10}, {"d", 10}, {"e", 0}}, {"b", "c", "d", "a", "e"}, -1},
        {{{"a", 10}, {"b", -1}, {"c", 300000}, {"d", 10}}, {"b", "c", "a", "d"}, -1},
        {{{"a", 10}, {"b", 20}, {"c", 0}}, {"b", "a", "c"}, 30},
        // The largest known weight ties with "no estimate" and keeps its place.
        {{{"a", kMax}, {"b", -1}}, {"a", "b"}, -1},
        {{{"a", -1}, {"b", kMax}}, {"a", "b"}, -1},
        // The sum saturates instead of wrapping to a negative estimate.
        {{{"a", kMax}, {"b", 1}}, {"a", "b"}, kMax},
        {{}, {}, 0},
    };
    for (const Case& c : cases) {
        std::vector<TableJob> jobs = c.jobs;
        EXPECT_EQ(summed_estimate(jobs), c.estimate);
        admission_order(jobs);
        EXPECT_EQ(names_of(jobs), c.order);
    }
    // More tables than a small-array sort special-cases keep the same rule.
    std::vector<TableJob> many;
    for (int i = 0; i < 25; ++i) many.push_back({"t" + std::to_string(i), 100});
    const std::vector<std::string> before = names_of(many);
    admission_order(many);
    EXPECT_EQ(names_of(many), before);
    EXPECT_EQ(summed_estimate(many), 2500);
}

TEST(ManyPermits, OnePerFullBlockOfRowsWithinTheCeiling) {
    struct Case {
        int64_t weight;
        uint64_t cap, budget, asked;
    };
    const std::vector<Case> cases = {
        {-1, kNoCap, 8, 8},    {0, kNoCap, 8, 1},        {32767, kNoCap, 8, 1},  {32768, kNoCap, 8, 1},
        {65535, kNoCap, 8, 1}, {65536, kNoCap, 8, 2},    {200000, kNoCap, 8, 6}, {1000000, kNoCap, 8, 8},
        {kMax, kNoCap, 8, 8},  {10000000, kNoCap, 3, 3}, {-1, 1, 8, 1},          {1000000, 1, 8, 1},
        {-1, kNoCap, 1, 1},    {1000000, kNoCap, 1, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(permits_asked(c.weight, c.cap, c.budget), c.asked)
            << "weight " << c.weight << " cap " << c.cap << " budget " << c.budget;
    }
}

TablePlan one_column_plan() {
    TablePlan plan;
    plan.source = "postgres";
    plan.columns = {ColumnPlan{"id", std::nullopt, "int8", std::nullopt, std::nullopt, true, true}};
    return plan;
}

// A call over one recording source; each table gets its own recording sink.
class ManyRun : public ::testing::Test {
protected:
    void SetUp() override { src.plan = one_column_plan(); }

    std::vector<TableResult> go(std::vector<TableJob> jobs) {
        const progress::Adopt call(&counters);
        RecSource source(log, src);
        const DestMaker maker = [this](std::string_view table) -> std::unique_ptr<sink::Sink> {
            log->add("bind(" + std::string(table) + ")");
            if (before_bind) before_bind(table);
            if (const auto it = bind_errors.find(std::string(table)); it != bind_errors.end()) throw it->second;
            const auto it = scripts.find(std::string(table));
            return std::make_unique<RecSink>(log, it == scripts.end() ? SinkScript{} : it->second);
        };
        const ManyCall many{source, opts, policy, "postgres://db/shop", maker, 4096, budget, {}};
        return run_many(std::move(jobs), many, cancel);
    }

    std::map<std::string, TableResult> by_table(const std::vector<TableResult>& results) {
        std::map<std::string, TableResult> out;
        for (const TableResult& r : results) out.emplace(r.table, r);
        return out;
    }

    std::shared_ptr<RouteLog> log = std::make_shared<RouteLog>();
    SourceScript src;
    std::map<std::string, SinkScript> scripts;
    std::map<std::string, Error> bind_errors;
    std::function<void(std::string_view)> before_bind;
    TransferOptions opts;
    RoutePolicy policy{nullptr, 6, kNoCap};
    uint64_t budget = 8;
    progress::Counters counters;
    platform::CancelToken cancel;
};

TEST_F(ManyRun, WithOnePermitTablesRunOneAfterAnotherInAdmissionOrder) {
    budget = 1;
    const auto results = go({{"a", 5}, {"b", -1}, {"c", 10}, {"d", 10}, {"e", 0}});
    const std::vector<std::string> order = {"b", "c", "d", "a", "e"};
    std::vector<std::string> binds, ended;
    for (const std::string& b : log->with_prefix("bind(")) binds.push_back(b.substr(5, 1));
    for (const TableResult& r : results) ended.push_back(r.table);
    // Each table is bound only once the one before it gave its permit back.
    EXPECT_EQ(binds, order);
    std::sort(ended.begin(), ended.end());
    EXPECT_EQ(ended, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    for (const TableResult& r : results) {
        EXPECT_FALSE(r.error) << *r.error;
        EXPECT_EQ(r.rows, 1u);  // one span statement of one row
        EXPECT_EQ(r.parallel, 1u);
    }
    EXPECT_EQ(counters.tables_done.load(), 5u);
    EXPECT_EQ(counters.est_rows.load(), -1);
}

TEST_F(ManyRun, EstimateIsPublishedOnceAndNeverReplaced) {
    go({{"a", 3}, {"b", 7}});
    EXPECT_EQ(counters.est_rows.load(), 10);  // the per-table estimates came later and lost

    counters.est_rows.store(5);
    go({{"a", 3}, {"b", 7}});
    EXPECT_EQ(counters.est_rows.load(), 5);

    counters.est_rows.store(-2);
    EXPECT_TRUE(go({}).empty());
    EXPECT_EQ(counters.est_rows.load(), 0);
}

TEST_F(ManyRun, GrantIsFittedToTheSpans) {
    struct Case {
        int64_t weight;               // 6 × 32768 asks for 6 of 8 permits
        std::optional<size_t> spans;  // none: as many as asked (6 × 6)
        uint64_t lanes;
    };
    const std::vector<Case> cases = {
        {6 * 32768, std::nullopt, 8},  // grows into the 2 free permits without waiting
        {6 * 32768, 2, 2},             // shrinks to its spans
        {6 * 32768, 1, 1},
        {20000, std::nullopt, 1},  // one permit asks for one span
    };
    for (const Case& c : cases) {
        src.stmt_count = c.spans;
        const auto results = go({{"t", c.weight}});
        ASSERT_EQ(results.size(), 1u);
        EXPECT_FALSE(results[0].error);
        EXPECT_EQ(results[0].parallel, c.lanes) << "weight " << c.weight;
    }
    const auto asked = log->with_prefix("source.span_stmts(t, ");
    ASSERT_EQ(asked.size(), 4u);
    EXPECT_NE(asked[0].find("(t, 36,"), std::string::npos) << asked[0];
    EXPECT_NE(asked[3].find("(t, 1,"), std::string::npos) << asked[3];
}

TEST_F(ManyRun, GrowthNeverTakesPermitsTheNextTableWaitsFor) {
    // "big" holds 7 of 8 permits; "next" waits for 2. The one free permit is
    // claimed by the waiter, so "big" runs on its 7 although it has 42 spans.
    before_bind = [](std::string_view table) {
        if (table == "big") std::this_thread::sleep_for(std::chrono::milliseconds(200));
    };
    const auto results = by_table(go({{"big", 7 * 32768}, {"next", 2 * 32768}}));
    EXPECT_EQ(results.at("big").parallel, 7u);
    EXPECT_EQ(results.at("next").parallel, 8u);  // alone once "big" is done: grows to the budget
}

TEST_F(ManyRun, PermitsALaneCapLeavesIdleGoBackToTheBudget) {
    // The destination has room for 2 connections: "big" runs 2 lanes on the
    // 8 permits it was granted, and gives the other 6 to "next" at once.
    SinkScript narrow;
    narrow.room = ConnRoom{"s", "r", "d", 2, std::nullopt, std::nullopt, "max_connections 4", "", ""};
    scripts.emplace("big", narrow);
    src.slow_tables = {"big"};
    const auto results = by_table(go({{"big", 8 * 32768}, {"next", 2 * 32768}}));
    EXPECT_EQ(results.at("big").parallel, 2u);
    EXPECT_EQ(results.at("next").parallel, 6u);  // not 8: it ran beside "big", not after it
}

#if !defined(__SANITIZE_ADDRESS__)
TEST_F(ManyRun, ATableWhoseThreadCouldNotStartIsReportedUnderItsName) {
    // In a child process whose address space has no room for another thread's
    // stack, so that every table's thread fails to start. The child is a fresh
    // run of this binary: a fork would inherit the heap earlier tests left, and
    // with it whether the 2 MiB of headroom covers the run's own allocations.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto child = [this]() -> int {
        std::ifstream status("/proc/self/status");
        std::string line;
        uint64_t vm_kib = 0;
        while (std::getline(status, line))
            if (line.rfind("VmSize:", 0) == 0) vm_kib = std::stoull(line.substr(7));
        const rlimit limit{(vm_kib + 2048) * 1024, (vm_kib + 2048) * 1024};
        if (vm_kib == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) return 3;
        std::set<std::string> names;
        for (const TableResult& r : go({{"a", 1}, {"b", 2}})) {
            if (!r.error || r.error->find("could not start a thread") == std::string::npos) return 4;
            names.insert(r.table);
        }
        return names == std::set<std::string>{"a", "b"} ? 0 : 5;
    };
    EXPECT_EXIT(std::_Exit(child()), ::testing::ExitedWithCode(0), "");
}
#endif

TEST_F(ManyRun, FailingTableIsReportedInItsRowAndTheOthersLand) {
    bind_errors.emplace("unbindable", Error::invalid_input("'x__quarry_staging' is a working table"));
    SinkScript broken;
    broken.finalize_error = Error::transfer("swap failed");
    scripts.emplace("broken", broken);
    const auto results = go({{"ok1", 10}, {"unbindable", -1}, {"broken", 100000}, {"ok2", 0}});
    ASSERT_EQ(results.size(), 4u);
    const auto rows = by_table(results);

    const TableResult& unbindable = rows.at("unbindable");
    EXPECT_EQ(unbindable.rows, 0u);
    EXPECT_EQ(unbindable.parallel, 8u);  // the permits granted, not lanes
    EXPECT_EQ(unbindable.error, "invalid input: 'x__quarry_staging' is a working table");

    const TableResult& broken_row = rows.at("broken");
    EXPECT_EQ(broken_row.rows, 0u);
    EXPECT_EQ(broken_row.parallel, 3u);
    EXPECT_EQ(broken_row.error, "transfer: swap failed");

    for (const char* ok : {"ok1", "ok2"}) {
        EXPECT_FALSE(rows.at(ok).error) << ok;
        EXPECT_EQ(rows.at(ok).rows, 1u) << ok;
    }
    EXPECT_EQ(counters.tables_done.load(), 4u);
    EXPECT_FALSE(log->has("source.probe(unbindable)"));  // no run without a destination
    EXPECT_TRUE(log->has("sink.discard"));               // the broken table cleaned up after itself
}

TEST_F(ManyRun, EveryTableFailingStillEndsWithOneRowEach) {
    src.probe_error = Error::connect("postgres source: gone");
    const auto results = go({{"a", 1}, {"b", 2}, {"c", -1}});
    ASSERT_EQ(results.size(), 3u);
    for (const TableResult& r : results) EXPECT_EQ(r.error, "connect: postgres source: gone");
}

TEST_F(ManyRun, SmallTableThatEndsFirstComesFirst) {
    budget = 2;
    // "large" starts first and binds only once "small" has dropped its destination.
    before_bind = [this](std::string_view table) {
        if (table != "large") return;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!log->has("sink.dropped") && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    const auto results = go({{"small", 10}, {"large", 40000}});
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].table, "small");
    EXPECT_EQ(results[1].table, "large");
}

// The table checks of a multi-table call, before any destination is opened.
TEST(ManyJobs, CatalogNamesAreCheckedPerDestinationKind) {
    const std::string same = "two source tables land on the same destination table '";
    const std::string own = "' is one of quarry's own working tables";
    // The PostgreSQL destination's table-name form, as its scheme record gives it.
    const auto key = [](bool pg_dest) { return pg_dest ? dispatch::dest_table_key("postgres") : nullptr; };
    ASSERT_NE(key(true), nullptr);
    struct Case {
        std::vector<source::CatalogEntry> catalog;
        bool pg_dest;
        std::string error;  // a prefix of the refusal; empty: accepted
    };
    const std::vector<Case> cases = {
        {{{"db1.orders", 5}, {"db2.orders", 7}}, true, ""},
        {{{"db1.orders", 5}, {"db2.orders", 7}}, false, same + "orders' — transfer them in separate calls"},
        {{{"orders", 5}, {"public.orders", 7}}, true, same + "public.orders'"},
        {{{"a.b.c", 1}, {"c", 1}}, false, same + "c'"},
        {{{"a.b.c", 1}, {"c", 1}}, true, ""},
        {{{"orders__quarry_staging", 1}}, true, "'public.orders__quarry_staging" + own},
        {{{"shop._quarry_state", 1}}, false, "'_quarry_state" + own},
        // A duplicate is named before a working table, wherever each stands.
        {{{"x__quarry_old", 1}, {"a.t", 1}, {"b.t", 1}}, false, same + "t'"},
        {{}, true, "no tables to transfer (empty schema?)"},
    };
    for (const Case& c : cases) {
        auto log = std::make_shared<RouteLog>();
        SourceScript script;
        script.catalog = c.catalog;
        RecSource source(log, script);
        const platform::CancelToken cancel;
        const TableSelection sel = TableSelection::of_schema(std::nullopt);
        if (c.error.empty()) {
            const std::vector<TableJob> jobs = dispatch::jobs_for(source, sel, key(c.pg_dest), cancel);
            ASSERT_EQ(jobs.size(), c.catalog.size());
            for (size_t i = 0; i < jobs.size(); ++i) {
                EXPECT_EQ(jobs[i].name, c.catalog[i].table);  // source names, catalog order
                EXPECT_EQ(jobs[i].weight, c.catalog[i].estimate);
            }
            continue;
        }
        const Error e =
            quarry::testing::error_of([&] { return dispatch::jobs_for(source, sel, key(c.pg_dest), cancel); });
        EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
        EXPECT_EQ(e.message().rfind(c.error, 0), 0u) << e.message();
    }
    // An empty list is refused without asking the catalog.
    auto log = std::make_shared<RouteLog>();
    RecSource source(log, SourceScript{});
    const platform::CancelToken cancel;
    const Error e = quarry::testing::error_of(
        [&] { return dispatch::jobs_for(source, TableSelection::of_tables({}), key(true), cancel); });
    EXPECT_EQ(e.message(), "tables list is empty");
    EXPECT_FALSE(log->has("source.catalog"));
}

TEST(ManyJobs, DestTableIsRefusedBeforeTheRouteOrAnyConnection) {
    TransferOptions opts;
    opts.dest_table = "elsewhere";
    opts.engine = "MergeTree";  // a ClickHouse option that a postgres destination would refuse later
    const platform::CancelToken cancel;
    const std::string nowhere = "postgres://nobody@127.0.0.1:1/none";
    for (const std::string& src : {nowhere, std::string("nothing")}) {
        const Error e = quarry::testing::error_of(
            [&] { return dispatch::multi(TableSelection::of_tables({"t"}), src, nowhere, opts, cancel); });
        EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
        EXPECT_EQ(e.message(), "dest_table applies to single-table transfers — multi-table runs keep the source names");
    }
}

TEST(ManyJobs, SourceConnectionsCoverLanesAndOnePerRunningTable) {
    EXPECT_EQ(dispatch::many_source_connections(1), 10u);
    EXPECT_EQ(dispatch::many_source_connections(32), 72u);
    EXPECT_EQ(dispatch::many_source_connections(UINT64_MAX), UINT64_MAX);
}

// The multi-table route body over fakes: its steps in order, what each gets,
// and where a failing step stops the call.
struct BodyStage {
    std::vector<std::string> log;
    std::optional<Error> source_fails, catalog_fails, shared_fails;
    uint64_t connections = 0;
    uint64_t budget = 0;
    std::vector<std::string> bound;
};
BodyStage* g_body = nullptr;

struct BodyFrom {
    static std::unique_ptr<source::Source> connect(std::string_view /*url*/, uint64_t connections,
                                                   const platform::CancelToken& /*cancel*/) {
        g_body->log.push_back("source");
        g_body->connections = connections;
        if (g_body->source_fails) throw *g_body->source_fails;
        return std::make_unique<RecSource>(std::make_shared<RouteLog>(), SourceScript{});
    }
};
struct BodyShared final : dispatch::SharedDest {
    ~BodyShared() override { g_body->log.push_back("shared released"); }
};
struct BodyTo {
    static constexpr std::string_view kScheme = "postgres";
    static MemModel mem_model(const TransferOptions& /*opts*/) { return {}; }
    static std::unique_ptr<dispatch::SharedDest> shared(std::string_view /*url*/, const dispatch::SinkCfg& cfg,
                                                        const platform::CancelToken& /*cancel*/) {
        g_body->log.push_back(cfg.run.token.empty() ? "shared without a run" : "shared");
        if (g_body->shared_fails) throw *g_body->shared_fails;
        return std::make_unique<BodyShared>();
    }
    static std::unique_ptr<sink::Sink> bind(dispatch::SharedDest& /*shared*/, std::string_view table,
                                            const dispatch::SinkCfg& /*cfg*/) {
        g_body->bound.emplace_back(table);
        return std::make_unique<RecSink>(std::make_shared<RouteLog>(), SinkScript{});
    }
};
struct BodySteps {
    static Knobs knobs(const TransferOptions& /*opts*/, const RoutePolicy& /*policy*/, const MemModel& /*model*/) {
        g_body->log.push_back("knobs");
        return Knobs{4096, 32, RowGroupSize::Mib24};
    }
    static naming::RunId mint_run(Mode mode, std::string_view src_url) {
        g_body->log.push_back("mint");
        return dispatch::mint_run(mode, src_url);
    }
    static std::vector<TableJob> jobs_for(source::Source& /*source*/, const TableSelection& selection,
                                          dispatch::TableKey key, const platform::CancelToken& /*cancel*/) {
        g_body->log.push_back(std::string("jobs pg=") + (key != nullptr ? "1" : "0"));
        if (g_body->catalog_fails) throw *g_body->catalog_fails;
        std::vector<TableJob> jobs;
        for (const std::string& t : selection.tables) jobs.push_back({t, 10});
        return jobs;
    }
    static std::vector<TableResult> run_many(std::vector<TableJob> jobs, const ManyCall& call,
                                             const platform::CancelToken& /*cancel*/) {
        g_body->log.push_back("run_many");
        g_body->budget = call.budget;
        std::vector<TableResult> out;
        for (const TableJob& j : jobs) {
            (void)call.make_dest(j.name);
            out.push_back({j.name, 1, 0, 1, std::nullopt});
        }
        return out;
    }
};

TEST(ManyRouteBody, StepsRunInOrderAndAFailingStepOpensNothingAfterIt) {
    const TableSelection sel = TableSelection::of_tables({"a", "b"});
    const TransferOptions opts;
    const platform::CancelToken cancel;
    const auto go = [&](BodyStage& stage) {
        g_body = &stage;
        dispatch::ManyRouteCall call{nullptr, sel, "postgres://h/src", "postgres://h/dst", opts, cancel};
        return dispatch::many<BodyFrom, BodyTo, BodySteps>(call, dispatch::kPgPg);
    };
    {
        BodyStage stage;
        const dispatch::ManyOutcome out = go(stage);
        EXPECT_EQ(stage.log, (std::vector<std::string>{"knobs", "mint", "source", "jobs pg=1", "shared", "run_many",
                                                       "shared released"}));
        EXPECT_EQ(stage.connections, 72u);  // 32 lanes, 32 running tables, 8 more
        EXPECT_EQ(stage.budget, 32u);
        EXPECT_EQ(out.parallel, 32u);
        EXPECT_EQ(stage.bound, (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(out.tables.size(), 2u);
    }
    {
        BodyStage stage;
        stage.catalog_fails = Error::invalid_input("no tables to transfer (empty schema?)");
        EXPECT_EQ(quarry::testing::error_of([&] { return go(stage); }).message(),
                  "no tables to transfer (empty schema?)");
        EXPECT_EQ(stage.log, (std::vector<std::string>{"knobs", "mint", "source", "jobs pg=1"}));
    }
    {
        BodyStage stage;
        stage.source_fails = Error::connect("postgres source: refused");
        EXPECT_EQ(quarry::testing::error_of([&] { return go(stage); }).kind(), ErrorKind::Connect);
        EXPECT_EQ(stage.log, (std::vector<std::string>{"knobs", "mint", "source"}));
    }
    g_body = nullptr;
}

}  // namespace
}  // namespace quarry::pipeline
