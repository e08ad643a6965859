#include "core/pipeline/single.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/progress.h"
#include "fake_route.h"

namespace quarry::pipeline {
namespace {

using namespace std::chrono_literals;
using quarry::testing::RecSink;
using quarry::testing::RecSource;
using quarry::testing::RouteLog;
using quarry::testing::SinkScript;
using quarry::testing::SourceScript;
using Calls = std::vector<std::string>;

constexpr std::string_view kSourceId = "postgres://db:5432/shop::public.orders";

TablePlan orders_plan() {
    TablePlan plan;
    plan.source = "postgres";
    plan.columns = {
        ColumnPlan{"id", std::nullopt, "int8", std::nullopt, std::nullopt, true, true},
        ColumnPlan{"note", std::nullopt, "text", std::nullopt, std::nullopt, true, false},
        ColumnPlan{"updated_at", std::nullopt, "timestamptz", std::nullopt, std::nullopt, true, false},
    };
    return plan;
}

// One table run over a recording source and destination.
class SingleRun : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("QUARRY_PROGRESS", "lines", 1);
        src.plan = orders_plan();
    }
    void TearDown() override { ::unsetenv("QUARRY_PROGRESS"); }

    TableRun table_run() {
        TableRun in;
        in.table = "orders";
        in.source_id = kSourceId;
        in.spans_per_worker = spans_per_worker;
        in.chunk = 65536;
        in.workers = workers;
        in.start = start;
        in.lane_budget = [this](uint64_t n) {
            budget_calls.push_back(n);
            return budget ? budget(n) : std::min<uint64_t>(n, workers);
        };
        return in;
    }

    TransferReport go() {
        // The run counts towards the call's counters while progress output is on.
        const progress::Adopt call(progress_on ? &counters : nullptr);
        RecSource source(log, src);
        return run(source, std::make_unique<RecSink>(log, dst), opts, table_run(), cancel);
    }

    // The run's error; a run that succeeds fails the test.
    Error go_error() {
        return quarry::testing::error_of([&] { return go(); });
    }

    std::shared_ptr<RouteLog> log = std::make_shared<RouteLog>();
    SourceScript src;
    SinkScript dst;
    TransferOptions opts;
    uint64_t workers = 1;
    uint64_t spans_per_worker = 6;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::function<uint64_t(uint64_t)> budget;
    std::vector<uint64_t> budget_calls;
    platform::CancelToken cancel;
    bool progress_on = false;
    progress::Counters counters;
};

TEST_F(SingleRun, ReplaceTakesEveryStepInItsOrder) {
    progress_on = true;
    src.rows_per_stmt = 3;
    const TransferReport report = go();
    EXPECT_EQ(log->calls(), (Calls{
                                "source.probe(orders)",
                                "sink.adjust_plan(cursor=id)",
                                "sink.accepts",
                                "sink.lane_ok(binary COPY)",
                                "source.can_produce(binary COPY)",
                                "source.plan_lane(binary COPY)",
                                "source.catalog(orders)",
                                "sink.prepare(Replace, binary COPY, durable=1, cursor=id, nullable=nnn)",
                                "source.span_stmts(orders, 1, binary COPY, cursor=id, delta=-)",
                                "sink.loader#1",
                                "source.run_workers(3 cols, binary COPY, 1 stmts, 1 pipes, chunk=65536)",
                                "loader1.finish(3)",
                                "sink.rows_staged(3)",
                                "sink.finalize(3, Replace)",
                                "sink.dropped",
                            }));
    EXPECT_EQ(report.rows, 3u);
    EXPECT_EQ(report.parallel, 1u);
    EXPECT_EQ(budget_calls, (std::vector<uint64_t>{1}));
}

TEST_F(SingleRun, AppendChecksTheCursorAndAsksTheStateBeforeTheLaneForm) {
    opts.mode = Mode::Append;
    opts.durable = false;
    dst.state = sink::DestState{"42", true};
    (void)go();
    EXPECT_EQ(log->calls(), (Calls{
                                "source.probe(orders)",
                                "sink.adjust_plan(cursor=id)",
                                "source.cursor_quoted(int8)",
                                "sink.dest_state(id, postgres://db:5432/shop::public.orders, Append)",
                                "sink.accepts",
                                "sink.lane_ok(binary COPY)",
                                "source.can_produce(binary COPY)",
                                "source.plan_lane(binary COPY)",
                                "sink.prepare(Append, binary COPY, durable=0, cursor=id, nullable=nnn)",
                                "source.span_stmts(orders, 1, binary COPY, cursor=id, delta=id > 42)",
                                "sink.loader#1",
                                "source.run_workers(3 cols, binary COPY, 1 stmts, 1 pipes, chunk=65536)",
                                "loader1.finish(1)",
                                "sink.rows_staged(1)",
                                "sink.finalize(1, Append)",
                                "sink.dropped",
                            }));
}

TEST_F(SingleRun, MissingDestinationTableTurnsAnIncrementalRunIntoAReplace) {
    for (Mode mode : {Mode::Append, Mode::Merge}) {
        log = std::make_shared<RouteLog>();
        opts.mode = mode;
        dst.state = sink::DestState{"42", false};
        (void)go();
        EXPECT_EQ(log->with_prefix("sink.prepare")[0].rfind("sink.prepare(Replace,", 0), 0u);
        EXPECT_EQ(log->with_prefix("source.span_stmts"),
                  Calls{"source.span_stmts(orders, 1, binary COPY, cursor=id, delta=-)"});
        EXPECT_EQ(log->with_prefix("sink.finalize"), Calls{"sink.finalize(1, Replace)"});
    }
}

// The cursor goes into the plan in every mode, before the destination adjusts
// it; in replace it is neither checked nor required.
TEST_F(SingleRun, TheCursorIsRecordedInEveryModeBeforeAdjustPlan) {
    dst.clear_nullable_of_cursor = true;
    opts.cursor = "ghost";
    (void)go();
    EXPECT_EQ(log->with_prefix("sink.adjust_plan"), Calls{"sink.adjust_plan(cursor=ghost)"});
    EXPECT_FALSE(log->has("source.cursor_quoted"));
    EXPECT_FALSE(log->has("sink.dest_state"));

    log = std::make_shared<RouteLog>();
    opts.cursor = "updated_at";
    (void)go();
    // adjust_plan's change is what prepare sees.
    EXPECT_EQ(log->with_prefix("sink.prepare"),
              Calls{"sink.prepare(Replace, binary COPY, durable=1, cursor=updated_at, nullable=nn-)"});

    log = std::make_shared<RouteLog>();
    opts.cursor.reset();
    src.plan.columns[1].pk = true;  // two key columns: no default cursor
    (void)go();
    EXPECT_EQ(log->with_prefix("sink.adjust_plan"), Calls{"sink.adjust_plan(cursor=-)"});
}

// ---- endings ----

struct Ending {
    const char* name;
    std::function<void(SourceScript&, SinkScript&, TransferOptions&)> script;
    const char* error;  // display form
    int release_lock;
    int discard;
    bool note;  // the staging note printed
};

TEST_F(SingleRun, EveryEndingCleansUpAsItsStageRequires) {
    const Error discard_failed = Error::transfer("drop orders__quarry_staging: permission denied");
    const Ending endings[] = {
        {"probe fails",
         [](SourceScript& s, SinkScript&, TransferOptions&) {
             s.probe_error = Error::transfer("table orders not found");
         },
         "transfer: table orders not found", 0, 0, false},
        {"no cursor",
         [](SourceScript& s, SinkScript&, TransferOptions& o) {
             o.mode = Mode::Append;
             s.plan.columns[0].pk = false;
         },
         "invalid input: append/merge needs a cursor column: pass cursor=... (integer or timestamp) or give "
         "the table a single-column integer primary key",
         0, 0, false},
        {"dest_state fails",
         [](SourceScript&, SinkScript& d, TransferOptions& o) {
             o.mode = Mode::Merge;
             d.dest_state_error =
                 Error::invalid_input("merge is not supported for MySQL destinations yet — use append");
         },
         "invalid input: merge is not supported for MySQL destinations yet — use append", 0, 0, false},
        {"no common form", [](SourceScript& s, SinkScript&, TransferOptions&) { s.cannot = {LaneDialect::BinaryCopy}; },
         "invalid input: no common wire format for postgres → this destination (it accepts: binary COPY). Other "
         "causes: a column type excluded from a lane, or gcs:// without format=parquet — see \"Types by "
         "destination\" in the README",
         0, 0, false},
        {"prepare fails",
         [](SourceScript&, SinkScript& d, TransferOptions&) {
             d.prepare_error = Error::locked("orders is being loaded by run _abc");
         },
         "locked: orders is being loaded by run _abc", 1, 0, false},
        {"prepare and release fail",
         [](SourceScript&, SinkScript& d, TransferOptions&) {
             d.prepare_error = Error::transfer("create staging: disk full");
             d.release_error = Error::transfer("drop marker: gone");
         },
         "transfer: create staging: disk full", 1, 0, false},
        {"span statements fail",
         [](SourceScript& s, SinkScript&, TransferOptions&) {
             s.span_error = Error::invalid_input("github+api 'stargazers' can't sync incrementally");
         },
         "invalid input: github+api 'stargazers' can't sync incrementally", 0, 1, false},
        {"a loader fails to open", [](SourceScript&, SinkScript& d, TransferOptions&) { d.loader_fails_at = 1; },
         "connect: loader 1 refused", 0, 1, false},
        {"a worker fails", [](SourceScript& s, SinkScript&, TransferOptions&) { s.fail_on = "span1"; },
         "transfer: read failed: span1", 0, 1, false},
        {"a worker panics", [](SourceScript& s, SinkScript&, TransferOptions&) { s.panic_on = "span1"; },
         "transfer: worker panicked: bad state in span1", 0, 1, false},
        {"a loader fails to finish",
         [](SourceScript&, SinkScript& d, TransferOptions&) {
             d.finish_error = Error::transfer("COPY: connection lost");
         },
         "transfer: COPY: connection lost", 0, 1, false},
        {"rows_staged fails",
         [](SourceScript&, SinkScript& d, TransferOptions&) {
             d.rows_staged_error = Error::transfer("count staging: timeout");
         },
         "transfer: count staging: timeout", 0, 1, false},
        {"finalize fails",
         [](SourceScript&, SinkScript& d, TransferOptions&) {
             d.finalize_error = Error::transfer("swap: lock timeout");
         },
         "transfer: swap: lock timeout", 0, 1, false},
        {"finalize and discard fail",
         [&](SourceScript&, SinkScript& d, TransferOptions&) {
             d.finalize_error = Error::transfer("swap: lock timeout");
             d.discard_error = discard_failed;
         },
         "transfer: swap: lock timeout", 0, 1, true},
        {"a worker and discard fail",
         [&](SourceScript& s, SinkScript& d, TransferOptions&) {
             s.fail_on = "span1";
             d.discard_error = discard_failed;
         },
         "transfer: read failed: span1", 0, 1, true},
    };
    const std::string note = staging_note(discard_failed.display(), "orders");
    for (const Ending& e : endings) {
        SCOPED_TRACE(e.name);
        log = std::make_shared<RouteLog>();
        src = SourceScript{};
        src.plan = orders_plan();
        dst = SinkScript{};
        opts = TransferOptions{};
        e.script(src, dst, opts);

        ::testing::internal::CaptureStderr();
        const Error err = go_error();
        const std::string printed = ::testing::internal::GetCapturedStderr();

        EXPECT_EQ(err.display(), e.error);
        EXPECT_EQ(log->count("sink.release_lock"), static_cast<size_t>(e.release_lock));
        EXPECT_EQ(log->count("sink.discard"), static_cast<size_t>(e.discard));
        EXPECT_FALSE(log->has("sink.finalize") && e.discard == 1 && !dst.finalize_error);
        if (e.note) {
            EXPECT_NE(printed.find(" quarry: " + note + "\n"), std::string::npos) << printed;
            EXPECT_EQ(printed.find("quarry: "), printed.rfind("quarry: ")) << "one note only";
        } else {
            EXPECT_EQ(printed, "");
        }
        // Clean-up comes last, and the destination is dropped after it.
        const Calls calls = log->calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(), "sink.dropped");
        if (e.discard == 1) {
            EXPECT_EQ(calls[calls.size() - 2], "sink.discard");
        }
        if (e.release_lock == 1) {
            EXPECT_EQ(calls[calls.size() - 2], "sink.release_lock");
        }
        if (e.release_lock == 0 && e.discard == 0) {
            EXPECT_FALSE(log->has("sink.prepare"));
        }
    }
}

TEST_F(SingleRun, TheStagingNoteFollowsTheProgressOutput) {
    dst.finalize_error = Error::transfer("swap failed");
    dst.discard_error = Error::transfer("drop failed");
    ::setenv("QUARRY_PROGRESS", "off", 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(go_error().display(), "transfer: swap failed");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    ::setenv("QUARRY_PROGRESS", "json", 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(go_error().display(), "transfer: swap failed");
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("\"event\":\"transfer.note\""), std::string::npos) << printed;
    EXPECT_NE(printed.find("(transfer: drop failed); the next run of orders will refuse"), std::string::npos);
}

TEST(StagingNote, KeepsItsTwoWideGaps) {
    const std::string gap(22, ' ');
    EXPECT_EQ(staging_note("transfer: drop x: denied", "public.orders"),
              "could not drop this run's staging after the error below" + gap +
                  "(transfer: drop x: denied); the next run of public.orders will refuse until it is" + gap +
                  "removed");
}

TEST_F(SingleRun, LoadersOpenedBeforeAFailingOneAreAbortedInOrder) {
    workers = 4;
    dst.loader_fails_at = 3;
    progress_on = true;
    counters.pipes.store(7);
    EXPECT_EQ(go_error().display(), "connect: loader 3 refused");
    EXPECT_EQ(log->with_prefix("loader"),
              (Calls{"loader1.abort(a sibling pipe failed to open)", "loader2.abort(a sibling pipe failed to open)"}));
    EXPECT_FALSE(log->has("sink.loader#4"));
    EXPECT_FALSE(log->has("source.run_workers"));
    EXPECT_EQ(log->count("sink.discard"), 1u);
    EXPECT_EQ(counters.pipes.load(), 7u) << "the lanes are published only once every loader is open";
}

TEST_F(SingleRun, AFailingWorkerStopsItsSiblingsAndIsTheOneReported) {
    workers = 4;
    src.stmt_count = 40;
    src.fail_on = "span2";
    EXPECT_EQ(go_error().display(), "transfer: read failed: span2");
    // Every loader was ended by its lane, none twice; the failing lane's was
    // aborted with the lane's error (whichever lane took span2).
    EXPECT_EQ(log->count("loader"), 4u);
    const Calls calls = log->calls();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& c) { return c.ends_with(".abort(read failed: span2)"); }),
              1);
    EXPECT_FALSE(log->has("sink.rows_staged"));
    EXPECT_FALSE(log->has("sink.finalize"));
}

// A run its caller cancelled still gives back what it holds and removes what
// it staged, with a token the cancel did not reach, and reports Cancelled
// whatever the cancel made fail.
TEST_F(SingleRun, ACancelledRunCleansUpAndReportsTheCancel) {
    cancel.cancel();
    dst.prepare_error = Error::transfer("create staging: cancelled");
    Error e = go_error();
    EXPECT_EQ(e.kind(), ErrorKind::Cancelled);
    EXPECT_EQ(e.display(), "cancelled: the run was cancelled before it finished");
    EXPECT_EQ(log->count("sink.release_lock"), 1u);

    log = std::make_shared<RouteLog>();
    dst.prepare_error.reset();
    src.span_error = Error::transfer("COPY OUT: cancelled");
    e = go_error();
    EXPECT_EQ(e.kind(), ErrorKind::Cancelled);
    EXPECT_EQ(log->count("sink.discard"), 1u);
    EXPECT_EQ(log->calls().back(), "sink.dropped");

    // A Cancelled error of a lower layer stays as it is.
    log = std::make_shared<RouteLog>();
    src.span_error = Error::cancelled("pg read: cancelled");
    EXPECT_EQ(go_error().display(), "cancelled: pg read: cancelled");
    EXPECT_EQ(log->count("sink.discard"), 1u);
}

// ---- staged rows ----

TEST_F(SingleRun, FewerStagedRowsThanSentFailTheRun) {
    workers = 2;
    src.stmt_count = 10;
    dst.staged = 8;
    EXPECT_EQ(go_error().display(),
              "transfer: the destination staged 8 rows but the workers sent 10 — nothing was published; run the "
              "transfer again");
    EXPECT_FALSE(log->has("sink.finalize"));
    EXPECT_EQ(log->count("sink.discard"), 1u);

    // Staged everything or more: the destination's count is what is finalized and reported.
    log = std::make_shared<RouteLog>();
    dst.staged = 12;
    const TransferReport r = go();
    EXPECT_EQ(log->with_prefix("sink.finalize"), Calls{"sink.finalize(12, Replace)"});
    EXPECT_EQ(r.rows, 12u);
}

TEST_F(SingleRun, AnEmptySourceFinalizesZeroRowsAndReportsNoLanes) {
    workers = 4;
    src.rows_per_stmt = 0;
    const TransferReport r = go();
    EXPECT_EQ(log->with_prefix("sink.loader"),
              (Calls{"sink.loader#1", "sink.loader#2", "sink.loader#3", "sink.loader#4"}));
    EXPECT_EQ(log->with_prefix("sink.finalize"), Calls{"sink.finalize(0, Replace)"});
    EXPECT_EQ(r.rows, 0u);
    EXPECT_EQ(r.parallel, 0u);

    // The same run moving rows reports its four lanes.
    log = std::make_shared<RouteLog>();
    src.rows_per_stmt = 1;
    src.stmt_count = 4;
    const TransferReport moved = go();
    EXPECT_EQ(moved.rows, 4u);
    EXPECT_EQ(moved.parallel, 4u);
}

// ---- lane count ----

TEST(LaneRule, SpansWantedAndLaneCount) {
    EXPECT_EQ(spans_wanted(0, 6), 1u);
    EXPECT_EQ(spans_wanted(1, 6), 1u);
    EXPECT_EQ(spans_wanted(4, 6), 24u);
    EXPECT_EQ(spans_wanted(4, 1), 4u);
    EXPECT_EQ(spans_wanted(UINT64_MAX, 6), UINT64_MAX);

    struct Case {
        uint64_t spans, budget, lanes;
    };
    for (const Case c :
         {Case{24, 4, 4}, Case{3, 8, 3}, Case{1, 4, 1}, Case{0, 4, 1}, Case{5, 0, 1}, Case{5, 100, 5}, Case{0, 0, 1}}) {
        EXPECT_EQ(lane_count(c.spans, c.budget), c.lanes) << c.spans << " spans, budget " << c.budget;
    }
}

TEST_F(SingleRun, LanesFollowTheStatementsAndTheBudget) {
    struct Case {
        uint64_t workers, spans_per_worker;
        std::optional<size_t> stmts;
        std::function<uint64_t(uint64_t)> budget;
        uint64_t asked, lanes;
    };
    const Case cases[] = {
        {1, 6, std::nullopt, nullptr, 1, 1},
        {4, 6, std::nullopt, nullptr, 24, 4},
        {4, 1, std::nullopt, nullptr, 4, 4},
        {8, 6, 3, nullptr, 48, 3},
        {4, 6, 0, nullptr, 24, 1},
        {4, 6, std::nullopt, [](uint64_t) { return 0; }, 24, 1},
        {2, 6, 5, [](uint64_t) { return 100; }, 12, 5},
    };
    progress_on = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.workers) + " workers, " + std::to_string(c.asked) + " asked");
        log = std::make_shared<RouteLog>();
        budget_calls.clear();
        workers = c.workers;
        spans_per_worker = c.spans_per_worker;
        src.stmt_count = c.stmts;
        budget = c.budget;
        const TransferReport r = go();
        const size_t n = c.stmts.value_or(c.asked);
        EXPECT_EQ(log->with_prefix("source.span_stmts")[0],
                  "source.span_stmts(orders, " + std::to_string(c.asked) + ", binary COPY, cursor=id, delta=-)");
        EXPECT_EQ(budget_calls, (std::vector<uint64_t>{n}));
        EXPECT_EQ(log->count("sink.loader"), c.lanes);
        EXPECT_EQ(counters.pipes.load(), c.lanes);
        EXPECT_EQ(r.rows, n);
        EXPECT_EQ(r.parallel, n == 0 ? 0 : c.lanes);
    }
}

TEST_F(SingleRun, AOneSpanSourceRunsOneLaneInTheCallersThread) {
    progress_on = true;
    workers = 4;
    spans_per_worker = 1;
    src.one_span = true;
    src.rows_per_stmt = 7;
    const TransferReport r = go();
    EXPECT_EQ(log->with_prefix("source.run_workers"),
              Calls{"source.run_workers(3 cols, binary COPY, 1 stmts, 1 pipes, chunk=65536)"});
    EXPECT_EQ(counters.pipes.load(), 1u);
    EXPECT_EQ(r.rows, 7u);
    EXPECT_EQ(r.parallel, 1u);
}

// ---- row estimate ----

TEST_F(SingleRun, TheRowEstimateIsAskedOnlyWithProgressAndPublishedOnce) {
    (void)go();
    EXPECT_FALSE(log->has("source.catalog"));
    EXPECT_EQ(counters.est_rows.load(), -2);

    progress_on = true;
    (void)go();
    EXPECT_EQ(counters.est_rows.load(), 1234);
    src.catalog = {{"orders", 99}};
    (void)go();
    EXPECT_EQ(counters.est_rows.load(), 1234) << "the first estimate of a call stays";

    counters.est_rows.store(-2);
    src.catalog = {};
    (void)go();
    EXPECT_EQ(counters.est_rows.load(), -1);

    counters.est_rows.store(-2);
    log = std::make_shared<RouteLog>();
    src.catalog_error = Error::transfer("pg_class: permission denied");
    const TransferReport r = go();
    EXPECT_EQ(log->count("source.catalog"), 1u);
    EXPECT_EQ(counters.est_rows.load(), -2);
    EXPECT_EQ(r.rows, 1u);
}

// ---- report ----

TEST_F(SingleRun, TheReportCountsRowsTimeAndLanes) {
    workers = 3;
    src.stmt_count = 10;
    start = std::chrono::steady_clock::now() - 2500ms;
    const TransferReport r = go();
    EXPECT_EQ(r.rows, 10u);
    EXPECT_EQ(r.parallel, 3u);
    EXPECT_GE(r.elapsed_ms, 2500u);
    EXPECT_LT(r.elapsed_ms, 2500u + 60000u);

    start = std::chrono::steady_clock::now() + 1h;
    EXPECT_EQ(go().elapsed_ms, 0u);
}

TEST(ElapsedMs, WholeMillisecondsRoundedDown) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(elapsed_ms(t0, t0 + 1999900us), 1999u);
    EXPECT_EQ(elapsed_ms(t0, t0 + 2000ms), 2000u);
    EXPECT_EQ(elapsed_ms(t0, t0 + 999999ns), 0u);
    EXPECT_EQ(elapsed_ms(t0, t0), 0u);
    EXPECT_EQ(elapsed_ms(t0, t0 - 1ns), 0u);
}

}  // namespace
}  // namespace quarry::pipeline
