// The ways a window spreads over units other than a unit per member closed
// on its own: members' units whose watermarks go into one more unit after
// them (the pending way), one unit for the whole window, and a unit per
// member committed only once every member's close is prepared (together).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apply_task_fake.h"
#include "core/logbased/apply_task.h"

namespace quarry::logbased::run {
namespace {

using namespace std::chrono_literals;
using platform::QueueStatus;
using apply_fake::Stage;
using apply_fake::stage_name;
using apply_fake::FakeStore;
using apply_fake::members_of;
using apply_fake::window_at;
using apply_fake::partial_at;
using apply_fake::kResume;
using apply_fake::TaskRun;
using apply_fake::run_task_members;
using apply_fake::run_task;
using apply_fake::totals;

// The pending way: the units a transaction's parts went into are closed by
// its last window without their watermarks, which go into one more unit.
TEST(ApplyWindows, PartialWindowsOfThePendingWayCloseTheirUnitsThenStoreTheWatermarks) {
    for (size_t lanes : {1, 4}) {
        SCOPED_TRACE(lanes);
        auto target = std::make_shared<FakeStore>(lanes, WindowUnits::MarksAfter);
        target->rows_per_window = {{"a", 2}, {"b", 3}};
        const TaskRun r = run_task(target, {"a", "b", "c"},
                                   {partial_at(100, {"a", "b"}), partial_at(100, {"a"}), window_at(100, 150)});
        EXPECT_EQ(totals(r.result), (std::vector<uint64_t>{6, 9, 0}));
        EXPECT_EQ(r.applied, 150u);
        EXPECT_EQ(target->durable, (std::map<std::string, uint64_t>{{"a", 150}, {"b", 150}, {"c", 150}}));
        EXPECT_EQ(target->opened, (std::map<std::string, int>{{"a", 1}, {"b", 1}, {"c", 1}, {"a,b,c", 1}}));
        EXPECT_EQ(target->abandoned, 0);
    }
}

TEST(ApplyWindows, AStoreThatStoresMarksAfterGoesThePendingWayWithTwoOrMoreMembers) {
    for (size_t lanes : {1, 4}) {
        EXPECT_EQ(choose_way(WindowUnits::MarksAfter, 1, lanes), ApplyWay::Serial);
        EXPECT_EQ(choose_way(WindowUnits::MarksAfter, 2, lanes), ApplyWay::Pending);
        EXPECT_EQ(choose_way(WindowUnits::MarksAfter, 5, lanes), ApplyWay::Pending);
    }
}

// The pending way: each member in a unit of its own closed without its
// watermark, then one unit for the watermarks of the members that succeeded,
// opened with the smallest pin of their units. A lane's error wins over the
// watermark unit's; every member is settled, a success only when its unit
// and the watermark unit both closed.
TEST(ApplyWindows, PendingLanesTable) {
    using Fault = FakeStore::Fault;
    using Ends = std::vector<std::pair<std::string, bool>>;
    struct Case {
        std::string name;
        std::vector<std::string> dests;
        size_t lanes;
        std::map<std::string, Fault> faults;
        std::optional<Fault> marks_fault;
        std::string error;  // empty: the window succeeds
        std::map<std::string, uint64_t> durable;
        std::vector<std::pair<std::string, uint64_t>> pinned;  // the watermark unit and its pin
        Ends settled;                                          // sorted
        std::vector<std::string> never_opened;
    };
    const std::vector<Case> cases = {
        {"one member goes the serial way", {"a"}, 4, {}, {}, "", {{"a", 150}}, {}, {{"a", true}}, {}},
        {"two members, one lane",
         {"a", "b"},
         1,
         {},
         {},
         "",
         {{"a", 150}, {"b", 150}},
         {{"a,b", 200}},
         {{"a", true}, {"b", true}},
         {}},
        {"three members, four lanes",
         {"a", "b", "c"},
         4,
         {},
         {},
         "",
         {{"a", 150}, {"b", 150}, {"c", 150}},
         {{"a,b,c", 200}},
         {{"a", true}, {"b", true}, {"c", true}},
         {}},
        {"one lane, the second fails: the third is not applied",
         {"a", "b", "c"},
         1,
         {{"b", Fault{Stage::Apply, "failed b"}}},
         {},
         "failed b",
         {{"a", 150}},
         {{"a", 300}},
         {{"a", true}, {"b", false}, {"c", false}},
         {"c"}},
        {"four lanes, two fail: the first failure wins, the third is stored",
         {"a", "b", "c"},
         4,
         {{"a", Fault{Stage::Close, "a failed late", 100ms}}, {"c", Fault{Stage::Apply, "c failed first"}}},
         {},
         "c failed first",
         {{"b", 150}},
         {{"b", 200}},
         {{"a", false}, {"b", true}, {"c", false}},
         {}},
        {"every lane fails: no watermark unit",
         {"a", "b"},
         2,
         {{"a", Fault{Stage::Open, "a failed"}}, {"b", Fault{Stage::Apply, "b failed", 100ms}}},
         {},
         "a failed",
         {},
         {},
         {{"a", false}, {"b", false}},
         {}},
        {"the watermark unit fails to open",
         {"a", "b"},
         2,
         {},
         Fault{Stage::Open, "marks refused"},
         "marks refused",
         {},
         {{"a,b", 200}},
         {{"a", false}, {"b", false}},
         {}},
        {"the watermark unit fails to close",
         {"a", "b"},
         1,
         {},
         Fault{Stage::Close, "marks lost"},
         "marks lost",
         {},
         {{"a,b", 200}},
         {{"a", false}, {"b", false}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto target = std::make_shared<FakeStore>(c.lanes, WindowUnits::MarksAfter);
        target->rows_per_window = {{"a", 1}, {"b", 2}, {"c", 3}};
        target->unit_pins = {{"a", 300}, {"b", 200}, {"c", 250}};
        target->faults = c.faults;
        target->marks_fault = c.marks_fault;
        const TaskRun r = run_task(target, c.dests, {window_at(100, 150)});
        if (c.error.empty()) {
            std::vector<uint64_t> want;
            for (const auto& d : c.dests) want.push_back(target->rows_per_window.at(d));
            EXPECT_EQ(totals(r.result), want);
            EXPECT_EQ(r.applied, 150u);
        } else {
            const auto* err = std::get_if<Error>(&r.result);
            ASSERT_NE(err, nullptr);
            EXPECT_EQ(err->message(), c.error);
            EXPECT_EQ(r.applied, kResume);
            EXPECT_EQ(r.send_after, QueueStatus::Closed);
        }
        EXPECT_EQ(target->durable, c.durable);
        EXPECT_EQ(target->pinned, c.pinned);
        Ends settled = target->settled;
        std::sort(settled.begin(), settled.end());
        EXPECT_EQ(settled, c.settled);
        for (const auto& d : c.never_opened) EXPECT_FALSE(target->opened.contains(d)) << d;
        // A member's unit that was applied closed, watermark or not.
        for (const auto& d : c.dests) {
            const bool lane_ok = !c.faults.contains(d) &&
                                 !(std::find(c.never_opened.begin(), c.never_opened.end(), d) != c.never_opened.end());
            if (lane_ok && c.dests.size() > 1) {
                EXPECT_NE(std::find(target->ends.begin(), target->ends.end(), std::make_pair(d, true)),
                          target->ends.end())
                    << d;
            }
        }
    }
}

// Two members with one lane run one after the other; with more lanes, side
// by side up to the lane count.
TEST(ApplyWindows, PendingLanesOverlapUpToTheLaneCount) {
    for (const auto& [lanes, want] : {std::pair<size_t, int>{1, 1}, {2, 2}, {4, 4}}) {
        auto target = std::make_shared<FakeStore>(lanes, WindowUnits::MarksAfter);
        target->hold_until_running = want;
        const TaskRun r = run_task(target, {"a", "b", "c", "d"}, {window_at(1, 2)});
        EXPECT_EQ(totals(r.result).size(), 4u);
        EXPECT_EQ(target->max_running, want) << lanes;
        EXPECT_EQ(target->durable.size(), 4u);
    }
}

TEST(ApplyWindows, AStoreThatTakesWindowsWholeAlwaysGoesTheWholeWay) {
    for (size_t members : {1, 3})
        for (size_t lanes : {1, 4}) EXPECT_EQ(choose_way(WindowUnits::Whole, members, lanes), ApplyWay::Whole);
    EXPECT_EQ(choose_way(WindowUnits::PerMember, 3, 4), ApplyWay::Parallel);
}

// The whole way: one unit per window over every member still behind the
// window's end, closed with all their watermarks; the group apply is given
// the store's lane count.
TEST(ApplyWindows, WholeWindowsGoIntoOneUnitEach) {
    auto target = std::make_shared<FakeStore>(2, WindowUnits::Whole);
    target->rows_per_window = {{"a", 1}, {"b", 2}, {"c", 3}};
    std::vector<Member> members = members_of({"a", "b", "c"});
    members[1].stored = 150;  // b already holds the first window
    const TaskRun r = run_task_members(target, members, {window_at(100, 150), window_at(150, 200)});
    EXPECT_EQ(totals(r.result), (std::vector<uint64_t>{2, 2, 6}));
    EXPECT_EQ(r.applied, 200u);
    EXPECT_EQ(target->durable, (std::map<std::string, uint64_t>{{"a", 200}, {"b", 200}, {"c", 200}}));
    EXPECT_EQ(target->ends, (std::vector<std::pair<std::string, bool>>{{"a,c", true}, {"a,b,c", true}}));
    EXPECT_EQ(target->group_lanes, (std::vector<size_t>{2, 2}));
    EXPECT_EQ(target->abandoned, 0);
}

// The whole way for a transaction in parts: its partial windows go into one
// unit over every member still behind the transaction, which its last
// window closes with every watermark and the rows of all its windows.
TEST(ApplyWindows, WholePartialWindowsGoIntoOneUnitThatTheirTransactionsLastWindowCloses) {
    auto target = std::make_shared<FakeStore>(2, WindowUnits::Whole);
    target->rows_per_window = {{"a", 2}, {"b", 3}};
    std::vector<Member> members = members_of({"a", "b", "c"});
    members[2].stored = 150;  // c already holds the transaction
    const TaskRun r =
        run_task_members(target, members, {partial_at(100, {"a", "b"}), partial_at(100, {"a"}), window_at(100, 150)});
    EXPECT_EQ(totals(r.result), (std::vector<uint64_t>{6, 9, 0}));
    EXPECT_EQ(r.applied, 150u);
    EXPECT_EQ(target->durable, (std::map<std::string, uint64_t>{{"a", 150}, {"b", 150}}));
    EXPECT_EQ(target->opened, (std::map<std::string, int>{{"a,b", 1}}));
    EXPECT_EQ(target->ends, (std::vector<std::pair<std::string, bool>>{{"a,b", true}}));
    EXPECT_EQ(target->abandoned, 0);
}

// The whole way: partial windows whose last window never came are dropped
// unclosed, counted nowhere, and publish nothing past the window before them.
TEST(ApplyWindows, WholePartialWindowsWithoutTheirLastAreNeverMadeDurable) {
    auto target = std::make_shared<FakeStore>(2, WindowUnits::Whole);
    target->rows_per_window = {{"a", 2}};
    const TaskRun r = run_task(target, {"a", "b"}, {window_at(100, 120), partial_at(120, {"a"})});
    EXPECT_EQ(totals(r.result), (std::vector<uint64_t>{2, 0}));
    EXPECT_EQ(r.applied, 120u);
    EXPECT_EQ(target->durable, (std::map<std::string, uint64_t>{{"a", 120}, {"b", 120}}));
    EXPECT_EQ(target->ends, (std::vector<std::pair<std::string, bool>>{{"a,b", true}, {"a,b", false}}));
    EXPECT_EQ(target->abandoned, 1);
}

// The whole way: a failure at any stage of any member leaves every member
// at its old watermark, drops the one unit unclosed and publishes nothing;
// a store without a group apply refuses the unit as of another kind.
TEST(ApplyWindows, WholeWindowFailureTable) {
    const std::vector<std::string> dests = {"a", "b", "c"};
    struct Case {
        std::optional<Stage> stage;
        size_t at;
        std::string error;
    };
    std::vector<Case> cases;
    for (Stage stage : {Stage::Open, Stage::Apply, Stage::Close})
        for (size_t at = 0; at < dests.size(); ++at) cases.push_back({stage, at, "failed " + dests[at]});
    cases.push_back({std::nullopt, 0, "internal: unit/dest mismatch"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error + (c.stage ? std::string(" at ") + stage_name(*c.stage) : ""));
        auto target = std::make_shared<FakeStore>(2, WindowUnits::Whole);
        target->rows_per_window = {{"a", 1}, {"b", 1}, {"c", 1}};
        if (c.stage) {
            target->fail(dests[c.at], {*c.stage, c.error});
        } else {
            target->groups_apply = false;
        }
        const TaskRun r = run_task(target, dests, {window_at(100, 150), window_at(150, 200)});
        const auto* err = std::get_if<Error>(&r.result);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(err->kind(), ErrorKind::Transfer);
        EXPECT_EQ(err->message(), c.error);
        EXPECT_EQ(r.applied, kResume);
        EXPECT_TRUE(r.applied_closed);
        EXPECT_EQ(r.send_after, QueueStatus::Closed);
        EXPECT_TRUE(target->durable.empty());
        EXPECT_EQ(target->ends, (std::vector<std::pair<std::string, bool>>{{"a,b,c", false}}));
        EXPECT_EQ(target->abandoned, c.stage == Stage::Open ? 0 : 1);
    }
}

// Together: a window's members each go into a unit of their own, and no
// unit closes before every member's was applied and its close prepared,
// with one lane or several, whole windows and a transaction in parts alike.
TEST(ApplyWindows, TogetherPreparesEveryMembersCloseBeforeAnyCommits) {
    for (size_t lanes : {1, 4}) {
        SCOPED_TRACE(lanes);
        auto target = std::make_shared<FakeStore>(lanes, WindowUnits::Together);
        target->rows_per_window = {{"a", 2}, {"b", 3}};
        const TaskRun r = run_task(target, {"a", "b", "c"},
                                   {window_at(100, 120), partial_at(120, {"a", "b"}), window_at(120, 150)});
        EXPECT_EQ(totals(r.result), (std::vector<uint64_t>{6, 9, 0}));
        EXPECT_EQ(r.applied, 150u);
        EXPECT_EQ(target->durable, (std::map<std::string, uint64_t>{{"a", 150}, {"b", 150}, {"c", 150}}));
        EXPECT_EQ(target->opened, (std::map<std::string, int>{{"a", 2}, {"b", 2}, {"c", 2}}));
        ASSERT_EQ(target->steps.size(), 12u);
        for (size_t window = 0; window < 2; ++window) {
            const auto at = target->steps.begin() + static_cast<std::ptrdiff_t>(window * 6);
            std::vector<std::string> prepared(at, at + 3);
            std::sort(prepared.begin(), prepared.end());
            EXPECT_EQ(prepared, (std::vector<std::string>{"prepare a", "prepare b", "prepare c"}));
            EXPECT_EQ(std::vector<std::string>(at + 3, at + 6),
                      (std::vector<std::string>{"close a", "close b", "close c"}));
        }
        EXPECT_EQ(target->abandoned, 0);
    }
}

// Together: a failure before the commits, at any stage of any member (of a
// transaction's closing window too, with another member's parts held),
// leaves every member at its old watermark, every unit dropped unclosed and
// every member that took part settled as failed.
TEST(ApplyWindows, TogetherFailureBeforeTheCommitsLeavesEveryMemberAsItWas) {
    const std::vector<std::string> dests = {"a", "b", "c"};
    for (size_t lanes : {1, 4}) {
        for (bool parts : {false, true}) {
            for (Stage stage : {Stage::Open, Stage::Apply, Stage::Prepare}) {
                for (size_t at = 0; at < dests.size(); ++at) {
                    SCOPED_TRACE(std::to_string(lanes) + " lanes, " + (parts ? "in parts, " : "") +
                                 stage_name(stage) + " fails at member " + std::to_string(at));
                    // A held unit is opened by the first part: only the
                    // closing window's stages fail.
                    if (parts && stage == Stage::Open && at < 2) continue;
                    auto target = std::make_shared<FakeStore>(lanes, WindowUnits::Together);
                    target->fail(dests[at], {stage, "failed " + dests[at]});
                    std::vector<DrainOutcome> windows;
                    if (parts) windows.push_back(partial_at(100, {"a", "b"}));
                    windows.push_back(window_at(100, 150));
                    const TaskRun r = run_task(target, dests, std::move(windows));
                    const auto* err = std::get_if<Error>(&r.result);
                    ASSERT_NE(err, nullptr);
                    EXPECT_EQ(err->message(), "failed " + dests[at]);
                    EXPECT_EQ(r.applied, kResume);
                    EXPECT_EQ(r.send_after, QueueStatus::Closed);
                    EXPECT_TRUE(target->durable.empty());
                    EXPECT_TRUE(std::none_of(target->steps.begin(), target->steps.end(),
                                             [](const std::string& s) { return s.starts_with("close"); }));
                    EXPECT_TRUE(std::none_of(target->ends.begin(), target->ends.end(),
                                             [](auto& e) { return e.second; }));
                    EXPECT_TRUE(std::none_of(target->settled.begin(), target->settled.end(),
                                             [](auto& e) { return e.second; }));
                }
            }
        }
    }
}

// Together: a commit cannot be taken back once it went through. A commit
// that fails leaves the members before it durable (each with its own
// position: the next call applies the window to the others), drops the
// units after it unclosed and publishes nothing.
TEST(ApplyWindows, TogetherACommitThatFailsKeepsOnlyTheCommitsBeforeIt) {
    for (size_t lanes : {1, 4}) {
        SCOPED_TRACE(lanes);
        auto target = std::make_shared<FakeStore>(lanes, WindowUnits::Together);
        target->fail("b", {Stage::Close, "failed b"});
        const TaskRun r = run_task(target, {"a", "b", "c"}, {window_at(100, 150)});
        const auto* err = std::get_if<Error>(&r.result);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(err->message(), "failed b");
        EXPECT_EQ(r.applied, kResume);
        EXPECT_EQ(target->durable, (std::map<std::string, uint64_t>{{"a", 150}}));
        auto ends = target->ends;
        std::sort(ends.begin(), ends.end());
        EXPECT_EQ(ends, (std::vector<std::pair<std::string, bool>>{{"a", true}, {"b", false}, {"c", false}}));
        auto settled = target->settled;
        std::sort(settled.begin(), settled.end());
        EXPECT_EQ(settled, (std::vector<std::pair<std::string, bool>>{{"a", true}, {"b", false}, {"c", false}}));
    }
}

// Together: every member's unit is open at once until the commits, so a
// group with more members than the destination holds units open at once
// takes each window in one unit over all of them; a group that fits takes a
// unit per member.
TEST(ApplyWindows, TogetherOverMoreMembersThanUnitsGoesIntoOneUnit) {
    for (size_t units : {2, 3}) {
        SCOPED_TRACE(units);
        auto target = std::make_shared<FakeStore>(1, WindowUnits::Together);
        target->units = units;
        target->rows_per_window = {{"a", 1}, {"c", 2}};
        const TaskRun r = run_task(target, {"a", "b", "c"}, {window_at(100, 150), window_at(150, 200)});
        EXPECT_EQ(totals(r.result), (std::vector<uint64_t>{2, 0, 4}));
        EXPECT_EQ(target->durable, (std::map<std::string, uint64_t>{{"a", 200}, {"b", 200}, {"c", 200}}));
        if (units == 2) {
            EXPECT_EQ(target->opened, (std::map<std::string, int>{{"a,b,c", 2}}));
        } else {
            EXPECT_EQ(target->opened, (std::map<std::string, int>{{"a", 2}, {"b", 2}, {"c", 2}}));
        }
        EXPECT_EQ(target->abandoned, 0);
    }
}

// Together: a unit the destination ends on a lock (a wait run out, a
// deadlock's victim) takes the whole window back, every member's unit
// dropped unclosed, and the window goes again: once a try goes through,
// every member holds it, once.
TEST(ApplyWindows, AWindowEndedOnALockIsTakenBackWholeAndAppliedAgain) {
    for (size_t lanes : {1, 4}) {
        for (const char* waited : {"3s", ""}) {
            SCOPED_TRACE(std::to_string(lanes) + " lanes, " + (*waited ? "a wait run out" : "a deadlock"));
            auto target = std::make_shared<FakeStore>(lanes, WindowUnits::Together);
            target->rows_per_window = {{"a", 2}, {"b", 3}};
            FakeStore::Fault lock{Stage::Prepare, "ended b", {}, true, waited};
            lock.times = 2;
            target->fail("b", lock);
            const TaskRun r = run_task(target, {"a", "b", "c"}, {window_at(100, 150), window_at(150, 200)});
            EXPECT_EQ(totals(r.result), (std::vector<uint64_t>{4, 6, 0}));
            EXPECT_EQ(r.applied, 200u);
            EXPECT_EQ(target->durable, (std::map<std::string, uint64_t>{{"a", 200}, {"b", 200}, {"c", 200}}));
            // One lane opens no member's unit after the one that failed.
            const int c_opened = lanes == 1 ? 2 : 4;
            EXPECT_EQ(target->opened, (std::map<std::string, int>{{"a", 4}, {"b", 4}, {"c", c_opened}}));
            // The first two tries of the first window end with every unit
            // they opened dropped, and each window then closes each unit.
            const auto dropped = static_cast<std::ptrdiff_t>(lanes == 1 ? 4 : 6);
            EXPECT_TRUE(std::none_of(target->ends.begin(), target->ends.begin() + dropped,
                                     [](auto& e) { return e.second; }));
            EXPECT_EQ(std::count_if(target->ends.begin(), target->ends.end(), [](auto& e) { return e.second; }), 6);
            EXPECT_EQ(target->ends.size(), static_cast<size_t>(dropped) + 6);
        }
    }
}

// Together: a lock that ends every try fails the call after the third, with
// Locked naming the lock and who held it (a deadlock every time: the last
// one's message), nothing of the window durable or published; the closing
// window of a transaction in parts is not tried again, its parts gone.
TEST(ApplyWindows, AWindowEndedOnALockEveryTryFailsNamingIt) {
    const std::string waited_out =
        "log_based: mysql load rows: `sales`.`b` stayed locked by another session through 3 tries of 3s each \u2014 "
        "id 7 (user app). Nothing of the window was applied, and the follow's position stays where it was. End or "
        "commit that session, then run again.";
    const struct {
        const char* waited;
        const char* holders;
        bool parts;
        ErrorKind kind;
        std::string said;
        int tries;
    } cases[] = {
        {"3s", "id 7 (user app)", false, ErrorKind::Locked, waited_out, 3},
        {"3s", "", false, ErrorKind::Locked,
         "log_based: mysql load rows: `sales`.`b` stayed locked by another session through 3 tries of 3s each \u2014 "
         "the server does not say which session. Nothing of the window was applied, and the follow's position stays "
         "where it was. End or commit that session, then run again.",
         3},
        {"", "", false, ErrorKind::Transfer, "ended b; the same ended each of 3 tries of the window. Run again.", 3},
        {"3s", "id 7 (user app)", true, ErrorKind::Transfer, "ended b", 1},
    };
    for (size_t lanes : {1, 4}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(lanes) + " lanes, " + c.said);
            auto target = std::make_shared<FakeStore>(lanes, WindowUnits::Together);
            // At the close's preparation, which only a window that closes its units has.
            target->fail("b", {Stage::Prepare, "ended b", {}, true, c.waited, c.holders});
            std::vector<DrainOutcome> windows;
            if (c.parts) windows.push_back(partial_at(100, {"a", "b"}));
            windows.push_back(window_at(100, 150));
            const TaskRun r = run_task(target, {"a", "b", "c"}, std::move(windows));
            const auto* err = std::get_if<Error>(&r.result);
            ASSERT_NE(err, nullptr);
            EXPECT_EQ(err->kind(), c.kind);
            EXPECT_EQ(err->message(), c.said);
            EXPECT_EQ(target->faults.at("b").fired, c.tries);
            EXPECT_EQ(r.applied, kResume);
            EXPECT_TRUE(target->durable.empty());
            EXPECT_TRUE(std::none_of(target->ends.begin(), target->ends.end(), [](auto& e) { return e.second; }));
        }
    }
}

}  // namespace
}  // namespace quarry::logbased::run
