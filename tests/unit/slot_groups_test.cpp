// The multi-table log-based entry over a stand-in group runner: the "auto"
// slot rule, the split into sorted groups, the refusals that come before any
// group runs, and how the groups' outcomes become the call's report.

#include "core/logbased/slot_groups.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/common/error.h"
#include "error_text.h"

namespace quarry::logbased::run {
namespace {

using Names = std::vector<std::string>;
using testing::error_display;
using testing::invalid_input_message;

constexpr const char* kPg = "postgres://u@127.0.0.1:1/db";
// The ending shared by the failure text of a table whose group failed. It is compared byte for
// byte, so a change of wording in the report has to be made here too.
constexpr const char* kTail =
    " — the other groups own independent slots and watermarks, their committed progress is durable, and a "
    "retry resumes every group from its own state";

// The rule is cores times four, rounded, then held between 1 and the smaller of 8 and the table
// count. With 2.0 cores and 3 tables, 8 is cut to 3; with no core limit the answer is 4.
TEST(AutoSlots, FourPerCoreAtMostEightAndTheTableCount) {
    struct Case {
        size_t tables;
        std::optional<double> cores;
        uint64_t slots;
    };
    // NaN compares false with everything, so a plain clamp could let it through to an integer
    // conversion. The expected answer is one group, as for a negative limit.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const Case& c : std::vector<Case>{
             {3, 2.0, 3},  // 8 by the limit, 3 tables
             {20, std::nullopt, 4},
             {20, 0.1, 1},    // 0.4 rounds to 0: one group
             {20, 0.375, 2},  // 1.5 rounds away from zero
             {1, 0.375, 1},
             {20, 0.125, 1},  // 0.5 rounds to 1
             {20, 0.625, 3},  // 2.5 rounds to 3
             {20, 64.0, 8},
             {20, 1e300, 8},  // beyond the 64-bit range
             {20, -2.0, 1},
             {20, nan, 1},
         }) {
        EXPECT_EQ(auto_slots(c.tables, c.cores), c.slots)
            << c.tables << " tables, " << (c.cores ? std::to_string(*c.cores) : "no limit");
    }
}

// Chunk size is the table count divided by the slots, rounded up. Ten tables over 4 slots give
// chunks of 3, 3, 3 and 1. Five over 4 give chunks of 2, so three groups come out rather than
// four: the slot count is an upper bound, not a promise.
TEST(SplitGroups, SortedConsecutiveChunks) {
    struct Case {
        Names tables;
        uint64_t slots;
        std::vector<Names> groups;
    };
    for (const Case& c : std::vector<Case>{
             {{"e", "d", "c", "b", "a"}, 4, {{"a", "b"}, {"c", "d"}, {"e"}}},
             {{"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9"},
              4,
              {{"t0", "t1", "t2"}, {"t3", "t4", "t5"}, {"t6", "t7", "t8"}, {"t9"}}},
             {{"only"}, 4, {{"only"}}},
             {{"b", "a", "c"}, 3, {{"a"}, {"b"}, {"c"}}},
             {{"b", "a", "c"}, 2, {{"a", "b"}, {"c"}}},
             {{"s.Z", "s.a", "B"}, 8, {{"B"}, {"s.Z"}, {"s.a"}}},  // byte order: capitals first
         }) {
        EXPECT_EQ(split_groups(c.tables, c.slots), c.groups);
    }
}

// Records every group it is asked to run; fails the groups whose first
// member is named in `failing`.
struct Recorder {
    // Guards the call list, because groups reach the runner from threads of their own.
    std::mutex mu;
    // Each entry pairs the tables of one group with the group count the runner was told.
    std::vector<std::pair<Names, size_t>> calls;
    Names failing;
    Names dying;  // groups whose thread ends through an unexpected failure

    // The returned callable holds a pointer to this recorder, so the recorder must outlive the
    // run. The two failure lists are read without the lock and therefore have to be filled in
    // before the run starts.
    GroupRunner runner() {
        return [this](std::string_view, std::string_view, std::span<const std::string> tables, size_t groups,
                      const TransferOptions&, const platform::CancelToken&, GroupEndsPtr) {
            const Names names(tables.begin(), tables.end());
            {
                // The call is recorded before the failure checks, so a group that goes on to throw
                // is still in the list.
                std::lock_guard lock(mu);
                calls.emplace_back(names, groups);
            }
            // Looks at the first member alone. In a group of "a" and "bb", naming "bb" has no
            // effect, while naming "a" fails the whole group.
            const auto named = [&](const Names& list) {
                return std::find(list.begin(), list.end(), names.front()) != list.end();
            };
            if (named(failing)) throw Error::locked("table " + names.front() + " is held by another run");
            // Not an Error, so the caller has no typed failure to pass on; this stands for a
            // thread that dies without reporting.
            if (named(dying)) throw std::runtime_error("boom");
            GroupCounts counts;
            // Both numbers come from the name's length: "bb" counts 20 rows and a parallelism of
            // 2. Names of different lengths thus show up a result credited to the wrong table.
            for (const std::string& n : names) counts.emplace_back(n.size() * 10, n.size());
            return counts;
        };
    }
    // Threads arrive in no fixed order, so the calls are sorted before they are compared.
    std::vector<std::pair<Names, size_t>> sorted_calls() {
        std::lock_guard lock(mu);
        auto out = calls;
        std::sort(out.begin(), out.end());
        return out;
    }
};

TransferOptions slots_of(std::optional<uint64_t> slots) {
    TransferOptions opts;
    opts.mode = Mode::LogBased;
    opts.slots = slots;
    return opts;
}

TEST(RunMany, RefusalsComeBeforeAnyGroupRuns) {
    Recorder rec;
    // Passes a working runner, so a check that let a bad call through would leave an entry in the
    // recorder.
    const auto refusal = [&](std::string_view src, const Names& tables, const TransferOptions& opts) {
        return invalid_input_message([&] { return run_many(src, "postgres://d/db", tables, opts, {}, rec.runner()); });
    };
    const std::string other =
        "log_based needs a Postgres source (logical replication) or a MySQL source (binlog) — got '";
    const std::string mysql =
        "slots applies to Postgres sources — MySQL has ONE binlog stream, so N groups would each decode the full "
        "binlog for no shared gain";
    TransferOptions named = slots_of(2);
    named.dest_table = "x";
    struct Case {
        std::string src;
        Names tables;
        TransferOptions opts;
        std::string text;
    };
    // Several rows pin the order of the checks. MySQL with repeated names gets the MySQL text, so
    // the source is judged before the duplicates. The scheme match is case-sensitive, as the two
    // capitalised Postgres rows show. An address without a scheme is quoted cut short, with its
    // password replaced by the password's length, so the text cannot leak it.
    for (const Case& c : std::vector<Case>{
             {kPg,
              {"a", "b"},
              named,
              "dest_table applies to single-table transfers — multi-table runs keep the source names"},
             {kPg, {"a", "b"}, slots_of(0), "slots must be at least 1 (or omitted for the single-slot default)"},
             {"mysql://u@h/db", {"a", "b"}, slots_of(2), mysql},
             {"mysql://u@h/db", {"a"}, slots_of(2), mysql},
             {"mysql://u@h/db", {"a", "a"}, slots_of(3), mysql},  // the source is refused before the names
             {"POSTGRES://u@h/db", {"a", "b"}, slots_of(2), other + "POSTGRES'"},
             {"Postgresql://u@h/db", {"a", "b"}, slots_of(2), other + "Postgresql'"},
             {"127.0.0.1/db", {"a", "b"}, slots_of(2), other + "127.0.0.1/db…'"},
             {"u:Secret1@somehost:5432/db", {"a", "b"}, slots_of(2), other + "u:<7 chars, hidden>@somehost:543…'"},
             {kPg, {"a", "b", "a"}, slots_of(2), "log_based: the tables list has duplicates"},
             {"postgresql://u@h/db", {"b", "a", "b"}, slots_of(8), "log_based: the tables list has duplicates"},
         }) {
        EXPECT_EQ(refusal(c.src, c.tables, c.opts), c.text) << c.src;
    }
    // One recorder serves all the cases, so a single check at the end covers them together.
    EXPECT_TRUE(rec.sorted_calls().empty());
}

TEST(RunMany, OneGroupKeepsTheCallersOrderAndItsError) {
    // Omitting the slots and asking for one must behave alike: the automatic rule is not applied
    // to an omitted value here, and three tables stay in one group.
    for (const std::optional<uint64_t> slots : {std::optional<uint64_t>(), std::optional<uint64_t>(1)}) {
        Recorder rec;
        const Names tables = {"bb", "a", "ccc"};
        const MultiReport report = run_many(kPg, "postgres://d/db", tables, slots_of(slots), {}, rec.runner());
        // The tables arrive unsorted, exactly as the caller gave them. Sorting belongs to the
        // split into several groups.
        EXPECT_EQ(rec.sorted_calls(), (std::vector<std::pair<Names, size_t>>{{tables, 1}}));
        ASSERT_EQ(report.tables.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(report.tables[i].table, tables[i]);
            EXPECT_EQ(report.tables[i].rows, tables[i].size() * 10);
            EXPECT_FALSE(report.tables[i].error);
        }
        // Rows add up over the tables, 20 + 10 + 30. The budget is the largest parallelism among
        // them, 3 for "ccc", not the sum of 6.
        EXPECT_EQ(report.rows, 60u);
        EXPECT_EQ(report.budget, 3u);

        // "bb" is the first table in the caller's order, so the lone group fails. Its error
        // reaches the caller as thrown, without the group prefix or the ending that a run of
        // several groups adds.
        rec.failing = {"bb"};
        EXPECT_EQ(error_display([&] { return run_many(kPg, "d", tables, slots_of(slots), {}, rec.runner()); }),
                  "locked: table bb is held by another run");
    }
}

TEST(RunSloted, GroupsRunApartAndReportInTheCallersOrder) {
    Recorder rec;
    const Names tables = {"bb", "a", "ccc", "dddd", "e"};
    const MultiReport report = run_many(kPg, "postgres://d/db", tables, slots_of(4), {}, rec.runner());
    // Five tables over 4 slots make chunks of two, hence three groups, and the runner is told 3,
    // the groups really made, not the 4 asked for.
    EXPECT_EQ(rec.sorted_calls(),
              (std::vector<std::pair<Names, size_t>>{{{"a", "bb"}, 3}, {{"ccc", "dddd"}, 3}, {{"e"}, 3}}));
    Names order;
    for (const TableResult& t : report.tables) {
        order.push_back(t.table);
        EXPECT_EQ(t.rows, t.table.size() * 10);
        EXPECT_EQ(t.parallel, t.table.size());
        EXPECT_FALSE(t.error) << *t.error;
    }
    // Groups run on sorted names, yet the report has to return to the caller's order, which starts
    // with "bb".
    EXPECT_EQ(order, tables);
    EXPECT_EQ(report.rows, 110u);
    EXPECT_EQ(report.budget, 4u);
}

// With several groups a failure becomes an error on its own tables and the call still returns a
// report. Rows count the surviving groups: without "bb" they are 10 + 30 = 40, without "a" 20 + 30
// = 50.
TEST(RunSloted, AFailedGroupMarksOnlyItsTables) {
    struct Case {
        Names failing;
        Names dying;
        uint64_t rows;
        uint64_t budget;
    };
    const Names tables = {"bb", "a", "ccc"};  // one table per group: a, bb, ccc
    for (const Case& c : std::vector<Case>{
             {{"bb"}, {}, 40, 3},
             {{}, {"a"}, 50, 3},
             {{"a", "ccc"}, {"bb"}, 0, 1},  // every group fails: still a report
         }) {
        Recorder rec;
        rec.failing = c.failing;
        rec.dying = c.dying;
        const MultiReport report = run_many(kPg, "postgres://d/db", tables, slots_of(3), {}, rec.runner());
        ASSERT_EQ(report.tables.size(), 3u);
        for (const TableResult& t : report.tables) {
            // Group numbers in the text start at 1 and follow the sorted names, not the caller's
            // order, so "a" is group 1 although it was passed second.
            const size_t group = t.table == "a" ? 1 : t.table == "bb" ? 2 : 3;
            const bool failed = std::count(c.failing.begin(), c.failing.end(), t.table) > 0;
            const bool died = std::count(c.dying.begin(), c.dying.end(), t.table) > 0;
            if (!failed && !died) {
                EXPECT_FALSE(t.error);
                continue;
            }
            // A typed error keeps its own text. Any other exception is reported as a dead thread,
            // and its message, "boom" here, does not appear.
            const std::string why = failed ? "locked: table " + t.table + " is held by another run"
                                           : "transfer: slot group thread died before reporting";
            EXPECT_EQ(t.error.value_or(""),
                      "slot group " + std::to_string(group) + "/3 (" + t.table + ") failed: " + why + kTail);
            EXPECT_EQ(t.rows, 0u);
            // A failed table reports a parallelism of 1, which is why the budget is still 1 when
            // all three groups fail.
            EXPECT_EQ(t.parallel, 1u);
        }
        EXPECT_EQ(report.rows, c.rows);
        EXPECT_EQ(report.budget, c.budget);
    }
}

TEST(RunSloted, FailureTextNamesTheWholeGroup) {
    // The index passed in counts from zero, so 1 prints as 2/3. The text names all the tables of
    // the group, because one failure stops them together.
    EXPECT_EQ(group_failure_text(1, 3, Names{"public.a", "public.b"}, Error::transfer("log_based: x")),
              std::string("slot group 2/3 (public.a, public.b) failed: transfer: log_based: x") + kTail);
}

TEST(RunSloted, AThreadThatNeverStartedIsItsGroupsFailure) {
    // A join result of the cancelled kind carries a message about the thread that could not start,
    // and that message is kept in the outcome.
    const GroupOutcome refused = joined_outcome(platform::TaskResult<GroupOutcome>::of_error(
        {platform::JoinError::Kind::Cancelled, nullptr, "could not start a thread: Resource temporarily unavailable"}));
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->display(),
              "transfer: slot group could not start a thread: Resource temporarily unavailable");
    // A thread that ended through an exception yields the fixed text; the exception's own "x" is
    // dropped.
    const GroupOutcome died = joined_outcome(platform::TaskResult<GroupOutcome>::of_error(
        {platform::JoinError::Kind::Panic, std::make_exception_ptr(std::runtime_error("x")), {}}));
    ASSERT_TRUE(died.error);
    EXPECT_EQ(died.error->display(), "transfer: slot group thread died before reporting");
}

TEST(RunSloted, CancellingTheCallStopsEveryGroupAndJoinsThem) {
    platform::CancelToken cancel;
    std::atomic<int> running{0};
    const GroupRunner waits = [&](std::string_view, std::string_view, std::span<const std::string>, size_t,
                                  const TransferOptions&, const platform::CancelToken& token,
                                  GroupEndsPtr) -> GroupCounts {
        // Counts the groups now inside the runner. The count drops before the throw, so zero after
        // the call shows that each of them got to its end.
        ++running;
        while (!token.cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        --running;
        throw Error::cancelled("stopped");
    };
    // Cancels once all three groups are inside the runner at the same moment. If the groups ran
    // one after another, the count would never reach 3 and the test would hang.
    std::thread canceller([&] {
        while (running.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        cancel.cancel();
    });
    const Names tables = {"a", "b", "c"};
    // Cancelling the call is an error of the whole call, not a report of failed tables, and its
    // text replaces the "stopped" that the groups threw.
    EXPECT_EQ(error_display([&] { return run_many(kPg, "d", tables, slots_of(3), cancel, waits); }),
              "cancelled: the run was cancelled");
    canceller.join();
    // The runner holds references to locals of this test, so a group still running after the call
    // returned would touch dead variables.
    EXPECT_EQ(running.load(), 0);
}

TEST(RunSloted, TheCallsOwnFailureComesBeforeAnyGroupAndAfterTheRefusals) {
    Recorder rec;
    std::vector<std::string> checked;
    // A check made once for the whole call, before the groups start. This one notes the addresses
    // it was given and then fails.
    const CallCheck unreachable = [&](std::string_view src, std::string_view dst, std::span<const std::string>,
                                      const TransferOptions&,
                                      const platform::CancelToken&) -> std::vector<GroupEndsPtr> {
        checked.push_back(std::string(src) + " " + std::string(dst));
        throw Error::connect("postgres destination: nothing listens there");
    };
    const Names tables = {"b", "a"};
    EXPECT_EQ(error_display(
                  [&] { return run_many(kPg, "postgres://d/db", tables, slots_of(2), {}, rec.runner(), unreachable); }),
              "connect: postgres destination: nothing listens there");
    // Two groups were due, but a single entry is expected: the check belongs to the call, not to a
    // group.
    EXPECT_EQ(checked, (std::vector<std::string>{std::string(kPg) + " postgres://d/db"}));
    // A refusal of the threaded path comes first; one group checks nothing of its own.
    EXPECT_EQ(invalid_input_message([&] {
                  return run_many(kPg, "postgres://d/db", Names{"a", "a"}, slots_of(2), {}, rec.runner(), unreachable);
              }),
              "log_based: the tables list has duplicates");
    (void)run_many(kPg, "postgres://d/db", tables, slots_of(1), {}, rec.runner(), unreachable);
    // Still 1: the duplicate names were refused before the check, and the run with one slot
    // skipped it.
    EXPECT_EQ(checked.size(), 1u);
    EXPECT_EQ(rec.sorted_calls(), (std::vector<std::pair<Names, size_t>>{{tables, 1}}));
}

}  // namespace
}  // namespace quarry::logbased::run
