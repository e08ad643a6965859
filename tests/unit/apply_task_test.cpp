/*
 * Drives the apply task with a fake store in place of a destination and checks what the store
 * recorded: units opened, units settled, watermarks made durable and units abandoned. Windows go
 * in through a bounded channel, and the applied position comes back through a watch channel that
 * starts at a resume value. Tests with a fixed list of windows hand it to a helper that returns
 * the result, the last position and the state of the channels. Tests that must act in the middle
 * of a run spawn the task themselves, wait until the store or the position shows the wanted
 * moment, and then fail, cancel or drop it. An ordinary failure arrives as an Error inside a good
 * join, while a cancelled or panicked task gives a join with no value.
 */
#include "core/logbased/apply_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "apply_task_fake.h"
#include "core/common/naming.h"
#include "core/common/progress_counters.h"
#include "core/coord/tenure.h"
#include "scoped_env.h"

namespace quarry::logbased::run {
namespace {

using namespace std::chrono_literals;
using platform::QueueStatus;
using platform::CancelToken;
using apply_fake::Stage;
using apply_fake::stage_name;
using apply_fake::FakeStore;
using apply_fake::Writes;
using apply_fake::members_of;
using apply_fake::window_at;
using apply_fake::partial_at;
using apply_fake::kResume;
using apply_fake::TaskRun;
using apply_fake::run_task_members;
using apply_fake::run_task;
using apply_fake::totals;

// A run without windows still succeeds: the result holds one zero per member, in member order, and
// the position keeps its starting value. The empty `opened` map shows that no unit is opened ahead
// of the first window.
TEST(ApplyWindows, ChannelClosingFirstGivesZeros) {
    auto target = std::make_shared<FakeStore>(4);
    const TaskRun r = run_task(target, {"a", "b", "c"}, {});
    EXPECT_EQ(totals(r.result), (std::vector<uint64_t>{0, 0, 0}));
    EXPECT_EQ(r.applied, kResume);
    EXPECT_TRUE(r.applied_closed);
    EXPECT_TRUE(target->opened.empty());
}

// Only b has rows, 2 in each of two windows, so the totals are 0, 4, 0. Members without rows still
// need a unit per window, because the unit is what moves their watermark; otherwise a and c would
// stay behind the published 200.
TEST(ApplyWindows, EveryMemberGetsItsUnitAndWatermarkInAnEmptyWindow) {
    // One lane takes the members in turn and four lanes take them side by side; the outcome must
    // be the same either way.
    for (size_t lanes : {1, 4}) {
        auto target = std::make_shared<FakeStore>(lanes);
        target->rows_per_window = {{"b", 2}};
        const TaskRun r = run_task(target, {"a", "b", "c"}, {window_at(100, 150), window_at(150, 200)});
        EXPECT_EQ(totals(r.result), (std::vector<uint64_t>{0, 4, 0})) << lanes;
        EXPECT_EQ(r.applied, 200u);
        EXPECT_EQ(target->durable, (std::map<std::string, uint64_t>{{"a", 200}, {"b", 200}, {"c", 200}}));
        EXPECT_EQ(target->opened, (std::map<std::string, int>{{"a", 2}, {"b", 2}, {"c", 2}}));
        // Three members times two windows makes six settled units; the flag beside each name is
        // true when the unit closed.
        EXPECT_EQ(target->ends.size(), 6u);
        EXPECT_TRUE(std::all_of(target->ends.begin(), target->ends.end(), [](auto& s) { return s.second; }));
        EXPECT_EQ(target->abandoned, 0);
    }
}

// The first two windows are parts of a transaction at 100, and the window from 100 to 150 is its
// last. No watermark stops at a part: all three members go straight to 150.
TEST(ApplyWindows, PartialWindowsGoIntoOneUnitThatTheirTransactionsLastWindowCloses) {
    for (size_t lanes : {1, 4}) {
        SCOPED_TRACE(lanes);
        auto target = std::make_shared<FakeStore>(lanes);
        target->rows_per_window = {{"a", 2}, {"b", 3}};
        const TaskRun r = run_task(target, {"a", "b", "c"},
                                   {partial_at(100, {"a", "b"}), partial_at(100, {"a"}), window_at(100, 150)});
        // The store counts 2 rows for a and 3 for b in each window, and there are three windows: 2
        // * 3 = 6 and 3 * 3 = 9. So b counts in the second part too, although that part names only
        // a.
        EXPECT_EQ(totals(r.result), (std::vector<uint64_t>{6, 9, 0}));
        EXPECT_EQ(r.applied, 150u);
        EXPECT_EQ(target->durable, (std::map<std::string, uint64_t>{{"a", 150}, {"b", 150}, {"c", 150}}));
        // One unit per member for the whole transaction.
        EXPECT_EQ(target->opened, (std::map<std::string, int>{{"a", 1}, {"b", 1}, {"c", 1}}));
        // Three units settle for three windows, not nine, since a unit stays open from one part to
        // the next.
        EXPECT_EQ(target->ends.size(), 3u);
        EXPECT_TRUE(std::all_of(target->ends.begin(), target->ends.end(), [](auto& s) { return s.second; }));
        EXPECT_EQ(target->abandoned, 0);
    }
}

TEST(ApplyWindows, PartialWindowsWithoutTheirLastAreNeverMadeDurableNorCounted) {
    for (size_t lanes : {1, 4}) {
        SCOPED_TRACE(lanes);
        auto target = std::make_shared<FakeStore>(lanes);
        target->rows_per_window = {{"a", 2}};
        // The list ends after the part, so the channel closes while a's second unit is still held
        // open. The 2 rows of that part must stay out of a's total, which remains at the 2 of the
        // first window.
        const TaskRun r = run_task(target, {"a", "b"}, {window_at(100, 120), partial_at(120, {"a"})});
        EXPECT_EQ(totals(r.result), (std::vector<uint64_t>{2, 0}));
        EXPECT_EQ(r.applied, 120u);
        EXPECT_EQ(target->durable, (std::map<std::string, uint64_t>{{"a", 120}, {"b", 120}}));
        // The first window's two units closed; the partial one was dropped.
        std::sort(target->ends.begin(), target->ends.end());
        // Sorting puts false before true, so a's dropped unit comes before its closed one, and the
        // order in which lanes settled does not matter. There is no second entry for b: the part
        // does not name it, so no unit was opened for it.
        EXPECT_EQ(target->ends, (std::vector<std::pair<std::string, bool>>{{"a", false}, {"a", true}, {"b", true}}));
        EXPECT_EQ(target->abandoned, 1);
    }
}

// Held units wait for their transaction's last window: a group with more
// members than the destination can hold units open at once takes such a
// transaction in one unit over all of them, each member applied in turn, and
// its last window closes it with every watermark. Without that window nothing
// of it is durable.
TEST(ApplyWindows, PartialWindowsOverMoreMembersThanUnitsGoIntoOneUnit) {
    for (size_t lanes : {1, 4}) {
        SCOPED_TRACE(lanes);
        auto target = std::make_shared<FakeStore>(lanes);
        // Room for two units against three members is what forces the shared unit; with room for
        // three, each member would hold its own.
        target->units = 2;
        target->rows_per_window = {{"a", 2}, {"b", 3}, {"c", 5}};
        const TaskRun r =
            run_task(target, {"a", "b", "c"},
                     {partial_at(100, {"a", "b"}), partial_at(100, {"c"}), window_at(100, 150), window_at(150, 160)});
        // Each member counts in all four windows, named by a part or not: 2 * 4 = 8, 3 * 4 = 12
        // and 5 * 4 = 20. The last of the four is an ordinary window applied after the shared unit
        // has closed.
        EXPECT_EQ(totals(r.result), (std::vector<uint64_t>{8, 12, 20}));
        EXPECT_EQ(r.applied, 160u);
        EXPECT_EQ(target->durable, (std::map<std::string, uint64_t>{{"a", 160}, {"b", 160}, {"c", 160}}));
        // The transaction's one unit, then a unit per member for the window after it.
        EXPECT_EQ(target->opened, (std::map<std::string, int>{{"a", 1}, {"b", 1}, {"c", 1}, {"a,b,c", 1}}));
        EXPECT_EQ(target->abandoned, 0);

        auto cut = std::make_shared<FakeStore>(lanes);
        cut->units = 2;
        const TaskRun torn = run_task(cut, {"a", "b", "c"}, {partial_at(100, {"a", "b"}), partial_at(100, {"c"})});
        EXPECT_EQ(totals(torn.result), (std::vector<uint64_t>{0, 0, 0}));
        EXPECT_EQ(torn.applied, kResume);
        EXPECT_TRUE(cut->durable.empty());
        // The shared unit is opened over all three members at the first part, which names only a
        // and b. When the list ends without a last window, that one unit is abandoned, and no
        // member keeps anything.
        EXPECT_EQ(cut->opened, (std::map<std::string, int>{{"a,b,c", 1}}));
        EXPECT_EQ(cut->abandoned, 1);

        // A member that already holds the transaction takes no part in its
        // parts, yet the last window, which reaches past where it stands,
        // takes it: the unit holds its table from the start.
        auto ahead = std::make_shared<FakeStore>(lanes);
        ahead->units = 2;
        std::vector<Member> members = members_of({"a", "b", "c"});
        // 120 lies past the parts' position of 100 but short of the last window's end of 150. So a
        // has nothing to take from the parts and still has to move to 150 with the others.
        members[0].stored = 120;
        const TaskRun r2 =
            run_task_members(ahead, members, {partial_at(100, {"b"}), partial_at(100, {"c"}), window_at(100, 150)});
        EXPECT_EQ(totals(r2.result), (std::vector<uint64_t>{0, 0, 0}));
        EXPECT_EQ(ahead->opened, (std::map<std::string, int>{{"a,b,c", 1}}));
        EXPECT_EQ(ahead->durable, (std::map<std::string, uint64_t>{{"a", 150}, {"b", 150}, {"c", 150}}));
    }
}

// With a single member or a single lane nothing can run side by side, so either one gives Serial.
// Two of each is already enough for Parallel, and lanes beyond the number of members do no harm.
TEST(ApplyWindows, ChoosesTheWayByLanesAndMembers) {
    EXPECT_EQ(choose_way(3, 1), ApplyWay::Serial);
    EXPECT_EQ(choose_way(1, 4), ApplyWay::Serial);
    EXPECT_EQ(choose_way(2, 2), ApplyWay::Parallel);
    EXPECT_EQ(choose_way(3, 64), ApplyWay::Parallel);
}

// Serial: a failure at any stage of any member leaves the earlier members
// durable, the failing one and the later ones at their old watermark, and
// publishes nothing.
TEST(ApplyWindows, SerialFailureTable) {
    const std::vector<std::string> dests = {"a", "b", "c"};
    // Three stages times three positions gives nine runs, each with a fresh store so that no
    // record carries over.
    for (Stage stage : {Stage::Open, Stage::Apply, Stage::Close}) {
        for (size_t at = 0; at < dests.size(); ++at) {
            SCOPED_TRACE(std::string(stage_name(stage)) + " fails at member " + std::to_string(at));
            auto target = std::make_shared<FakeStore>(1);
            target->fail(dests[at], {stage, "failed " + dests[at]});
            // The second window is there to show that the task stops at the first failure: no
            // member may reach 200.
            const TaskRun r = run_task(target, dests, {window_at(100, 150), window_at(150, 200)});
            const auto* err = std::get_if<Error>(&r.result);
            ASSERT_NE(err, nullptr);
            EXPECT_EQ(err->message(), "failed " + dests[at]);
            EXPECT_EQ(r.applied, kResume);
            EXPECT_TRUE(r.applied_closed);
            EXPECT_EQ(r.send_after, QueueStatus::Closed);
            std::map<std::string, uint64_t> want;
            // With the failure at member 2, a and b stand at 150 while the published position has
            // not moved. A watermark may therefore run ahead of the position, but the position
            // must not pass a member that failed.
            for (size_t i = 0; i < at; ++i) want[dests[i]] = 150;
            EXPECT_EQ(target->durable, want);
            // Settled up to and including the failing member, which failed.
            ASSERT_EQ(target->ends.size(), at + 1);
            for (size_t i = 0; i <= at; ++i) {
                EXPECT_EQ(target->ends[i], std::make_pair(dests[i], i < at));
            }
            // A unit opened and not closed was abandoned, never committed.
            EXPECT_EQ(target->abandoned, stage == Stage::Open ? 0 : 1);
            // When the first or second member fails, the last one must not have been opened at
            // all. When the last member is itself the failing one, the second half of the
            // condition is false and the check says nothing.
            EXPECT_FALSE(target->opened.contains(dests.back()) && at < dests.size() - 1);
        }
    }
}

// Parallel: every lane runs to its end; the error of the lane that failed
// first is returned and the succeeding member is durable all the same.
TEST(ApplyWindows, ParallelFailureOfTwoOfThree) {
    for (Stage stage : {Stage::Open, Stage::Apply, Stage::Close}) {
        SCOPED_TRACE(stage_name(stage));
        auto target = std::make_shared<FakeStore>(4);
        // a comes first in member order but fails 100 ms after c, so the returned error can only
        // be c's if it is chosen by time and not by position.
        target->fail("a", {stage, "a failed late", 100ms});
        target->fail("c", {stage, "c failed first", 0ms});
        target->rows_per_window = {{"b", 5}};
        const TaskRun r = run_task(target, {"a", "b", "c"}, {window_at(100, 150)});
        const auto* err = std::get_if<Error>(&r.result);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(err->message(), "c failed first");
        EXPECT_EQ(r.applied, kResume);
        EXPECT_EQ(r.send_after, QueueStatus::Closed);
        // b's commit stands at 150 even though the window as a whole failed and its end was not
        // published.
        EXPECT_EQ(target->durable, (std::map<std::string, uint64_t>{{"b", 150}}));
        // Lanes settle in no fixed order, so a sorted copy is compared.
        auto settled = target->ends;
        std::sort(settled.begin(), settled.end());
        EXPECT_EQ(settled, (std::vector<std::pair<std::string, bool>>{{"a", false}, {"b", true}, {"c", false}}));
    }
}

TEST(ApplyWindows, ParallelLanesOverlapUpToTheLaneCount) {
    const struct {
        size_t lanes;
        std::vector<std::string> dests;
        int want_max;
    } cases[] = {
        {4, {"a", "b", "c"}, 3},
        {2, {"a", "b", "c", "d"}, 2},
        {1, {"a", "b", "c"}, 1},
    };
    // The expected peak is the smaller of lanes and members: 3 members in 4 lanes give 3, 4
    // members in 2 lanes give 2.
    for (const auto& c : cases) {
        auto target = std::make_shared<FakeStore>(c.lanes);
        // Makes the overlap certain instead of a matter of thread timing; otherwise a quick lane
        // could finish before the next one starts and the peak would come out too low.
        target->hold_until_running = c.want_max;
        const TaskRun r = run_task(target, c.dests, {window_at(1, 2)});
        // Members beyond the lane count must still be served: 4 members in 2 lanes give four
        // totals and four watermarks.
        EXPECT_EQ(totals(r.result).size(), c.dests.size());
        EXPECT_EQ(target->max_running, c.want_max) << c.lanes;
        EXPECT_EQ(target->durable.size(), c.dests.size());
    }
}

TEST(ApplyWindows, ProgressRowsGrowByEachWindowAndNotByAFailedOne) {
    progress::Counters call;
    // Adopted before the task is spawned, so that rows applied by the task are counted into
    // `call`.
    progress::Adopt adopt(&call);
    auto target = std::make_shared<FakeStore>(1);
    target->rows_per_window = {{"a", 3}, {"b", 4}};

    auto [tx, rx] = platform::channel<DrainOutcome>(1);
    auto [applied_tx, applied_rx] = platform::watch_channel(kResume);
    const Writes writes(target, {"a", "b"});
    auto task = spawn_apply_task(members_of({"a", "b"}), writes.get(), std::move(rx), std::move(applied_tx));
    for (uint64_t end : {150, 200}) {
        ASSERT_EQ(tx.send(window_at(end - 50, end), CancelToken()), QueueStatus::Ok);
        while (applied_rx.latest() != end) ASSERT_TRUE(applied_rx.changed(CancelToken()));
        // The counter moves after the position is published: wait for it.
        for (int i = 0; i < 200 && call.rows.load() != (end - 100) / 50 * 7; ++i) std::this_thread::sleep_for(5ms);
        // Each window adds 3 + 4 = 7 rows: at 150 this is 50 / 50 * 7 = 7, at 200 it is 100 / 50 *
        // 7 = 14.
        EXPECT_EQ(call.rows.load(), (end - 100) / 50 * 7);
        EXPECT_TRUE(call.rows_exact.load());
    }
    // The failure comes at the very end of the third window, after a has been applied in the
    // single lane. The counter must still read 14 and not 17, as rows are added for whole windows
    // only.
    target->fail("b", {Stage::Close, "late", 0ms});
    ASSERT_EQ(tx.send(window_at(200, 250), CancelToken()), QueueStatus::Ok);
    auto joined = std::move(task).join(CancelToken());
    ASSERT_TRUE(joined.ok());
    EXPECT_TRUE(std::holds_alternative<Error>(joined.value()));
    EXPECT_EQ(call.rows.load(), 14u);
    EXPECT_EQ(applied_rx.latest(), 200u);
}

TEST(ApplyWindows, DebugLinePerAppliedWindowEvenWithAnEmptyValue) {
    testing::ScopedEnv debug("QUARRY_DEBUG", "");
    auto target = std::make_shared<FakeStore>(2);
    target->fail("b", {Stage::Apply, "b failed", 0ms});
    ::testing::internal::CaptureStderr();
    auto [tx, rx] = platform::channel<DrainOutcome>(2);
    auto [applied_tx, applied_rx] = platform::watch_channel(kResume);
    DrainOutcome w = window_at(100, 123456789012);
    ReplicaTables parts;
    // Two tables of two events each make up the `events=4` in the expected line. The number is
    // summed over the window's tables, not over the members.
    for (const char* t : {"src.x", "src.y"}) {
        Collapsed c;
        c.events = 2;
        parts.tables.emplace(t, TableWindow<Collapsed>{std::move(c), nullptr});
    }
    w.tables = std::move(parts);
    // The channel has room for the window, so it can be sent before a task exists to receive it.
    ASSERT_EQ(tx.send(std::move(w), CancelToken()), QueueStatus::Ok);
    const Writes writes(target, {"a"});
    auto task = spawn_apply_task(members_of({"a"}), writes.get(), std::move(rx), std::move(applied_tx));
    while (applied_rx.latest() != 123456789012u) ASSERT_TRUE(applied_rx.changed(CancelToken()));
    tx.close();
    auto joined = std::move(task).join(CancelToken());
    // Read after the join, when the task can no longer write to stderr.
    const std::string err = ::testing::internal::GetCapturedStderr();
    // One line; the seconds with one decimal.
    const std::string head = "[log_based] applied lsn=123456789012 events=4 in ";
    ASSERT_TRUE(err.starts_with(head)) << err;
    const std::string secs = err.substr(head.size());
    // The first newline is also the last character, so exactly one line was written.
    EXPECT_TRUE(secs.ends_with("s\n") && secs.find('\n') == secs.size() - 1) << err;
    const size_t dot = secs.find('.');
    // Counted from the dot, four characters must remain: the dot, one digit, the s and the
    // newline. For `0.0s` plus a newline the size is 5 and the dot is at 1, which gives 4.
    EXPECT_TRUE(dot != std::string::npos && dot > 0 && secs.size() - dot == 4) << err;

    // A failed window writes no line.
    auto target2 = std::make_shared<FakeStore>(2);
    target2->fail("b", {Stage::Apply, "b failed", 0ms});
    ::testing::internal::CaptureStderr();
    const TaskRun r = run_task(target2, {"a", "b"}, {window_at(1, 2)});
    EXPECT_TRUE(std::holds_alternative<Error>(r.result));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Dropping the holder while a lane waits on the destination cancels the wait
// at once, abandons the lane's unit and joins everything.
TEST(AbortOnDrop, DroppingTheHolderEndsAWaitingLane) {
    for (size_t lanes : {1, 3}) {
        auto target = std::make_shared<FakeStore>(lanes);
        // Keeps each lane inside its apply, so the wait below ends only once all lanes are truly
        // busy when the holder goes.
        target->block_apply = true;
        auto [tx, rx] = platform::channel<DrainOutcome>(1);
        auto [applied_tx, applied_rx] = platform::watch_channel(kResume);
        ASSERT_EQ(tx.send(window_at(1, 2), CancelToken()), QueueStatus::Ok);
        {
            const Writes writes(target, {"a", "b", "c"});
            // Declared after `writes` and therefore destroyed first: the task is cancelled and
            // joined while `writes` still exists.
            auto task =
                spawn_apply_task(members_of({"a", "b", "c"}), writes.get(), std::move(rx), std::move(applied_tx));
            while (target->running() < static_cast<int>(lanes)) std::this_thread::sleep_for(1ms);
        }  // dropped here: cancels and joins
        // Checked without polling on purpose: the destructor must have joined the lanes before it
        // returned.
        EXPECT_EQ(target->running(), 0);
        EXPECT_TRUE(target->durable.empty());
        // One lane leaves one unit behind and three lanes leave three; whatever the number, each
        // must count as abandoned.
        EXPECT_EQ(target->abandoned, static_cast<int>(target->ends.size()));
        for (const auto& [dest, ok] : target->ends) EXPECT_FALSE(ok) << dest;
        EXPECT_EQ(applied_rx.latest(), kResume);
        EXPECT_TRUE(applied_rx.closed());
        EXPECT_EQ(tx.send(window_at(2, 3), CancelToken()), QueueStatus::Closed);
    }
}

// A claim found lost ends the task at once with the lost-claim refusal,
// wherever it stands: waiting for a window, inside one, or before a window
// that arrives after the loss is known. No unit opens after the loss and
// nothing more becomes durable.
TEST(ApplyWindows, ALostClaimEndsTheTaskAtOnceWithTheRefusal) {
    enum class At : uint8_t { Waiting, InsideAWindow, BeforeAWindow };
    for (const At at : {At::Waiting, At::InsideAWindow, At::BeforeAWindow}) {
        SCOPED_TRACE(static_cast<int>(at));
        auto target = std::make_shared<FakeStore>(2);
        // Only the case inside a window needs lanes that stay in their apply until the loss
        // reaches them.
        target->block_apply = at == At::InsideAWindow;
        auto [tx, rx] = platform::channel<DrainOutcome>(1);
        auto [applied_tx, applied_rx] = platform::watch_channel(kResume);
        // Handed to the task as its last argument; the test expects it to have fired by the time
        // the task has ended.
        const auto ended = std::make_shared<platform::Interrupt>();
        const Writes writes(target, {"a", "b"});
        // The claim is lost before the window is even sent, so the task finds both waiting when it
        // starts and has to refuse the window without opening a unit.
        if (at == At::BeforeAWindow) writes.lose_claim();
        if (at != At::Waiting) {
            ASSERT_EQ(tx.send(window_at(100, 150), CancelToken()), QueueStatus::Ok);
        }
        auto task = spawn_apply_task(members_of({"a", "b"}), writes.get(), std::move(rx), std::move(applied_tx), ended);
        // Both lanes must be inside their apply before the claim is lost, or this case could turn
        // into one of the other two.
        if (at == At::InsideAWindow)
            while (target->running() < 2) std::this_thread::sleep_for(1ms);
        if (at != At::BeforeAWindow) writes.lose_claim();
        // The channel stays open: only the loss can end the task.
        auto joined = std::move(task).join(CancelToken());
        ASSERT_TRUE(joined.ok());
        const Error* e = std::get_if<Error>(&joined.value());
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->kind(), ErrorKind::Locked);
        // `rfind` with position 0 matches only at the start, so this is a prefix check; the text
        // after the prefix is left open. The refusal names the destination tables of both members.
        EXPECT_EQ(e->message().rfind("sales.a, sales.b: this drain no longer holds the table", 0), 0u) << e->message();
        EXPECT_TRUE(ended->fired());
        EXPECT_TRUE(target->durable.empty());
        // Inside a window the units were opened before the loss, so only the other two cases can
        // demand that none was.
        if (at != At::InsideAWindow) {
            EXPECT_TRUE(target->opened.empty());
        }
        EXPECT_EQ(applied_rx.latest(), kResume);
        EXPECT_TRUE(applied_rx.closed());
        EXPECT_EQ(tx.send(window_at(150, 160), CancelToken()), QueueStatus::Closed);
    }
}

TEST(AbortOnDrop, CancelledOrPanickedTaskHasNoResult) {
    {
        // The holder's join cancelled: the task stops and gives a failure.
        auto target = std::make_shared<FakeStore>(1);
        auto [tx, rx] = platform::channel<DrainOutcome>(1);
        auto [applied_tx, applied_rx] = platform::watch_channel(kResume);
        const Writes writes(target, {"a"});
        auto task = spawn_apply_task(members_of({"a"}), writes.get(), std::move(rx), std::move(applied_tx));
        CancelToken cancel;
        cancel.cancel();
        // The token is cancelled before the join, no window is sent and the channel stays open, so
        // nothing but the cancellation can end the task.
        auto joined = std::move(task).join(cancel);
        ASSERT_FALSE(joined.ok());
        EXPECT_EQ(apply_task_panicked(joined.error()).message(),
                  "log_based: apply task panicked: the run was cancelled");
    }
    {
        auto target = std::make_shared<FakeStore>(1);
        // The member `boom` is expected to end the task by an exception. That gives a join without
        // a value, unlike a failed unit, whose Error comes back as the task's result.
        const std::vector<std::string> dests = {"a", "boom"};
        auto [tx, rx] = platform::channel<DrainOutcome>(1);
        auto [applied_tx, applied_rx] = platform::watch_channel(kResume);
        ASSERT_EQ(tx.send(window_at(1, 2), CancelToken()), QueueStatus::Ok);
        const Writes writes(target, dests);
        auto task = spawn_apply_task(members_of(dests), writes.get(), std::move(rx), std::move(applied_tx));
        auto joined = std::move(task).join(CancelToken());
        ASSERT_FALSE(joined.ok());
        const Error e = apply_task_panicked(joined.error());
        EXPECT_EQ(e.kind(), ErrorKind::Transfer);
        EXPECT_EQ(e.message(), "log_based: apply task panicked: boom");
        EXPECT_EQ(applied_rx.latest(), kResume);
        EXPECT_TRUE(applied_rx.closed());
    }
    {
        // The holder works for any result type, so a plain int is enough to check that moving it
        // carries the running task along.
        auto task = AbortOnDrop<int>::spawn([](const CancelToken&) { return 7; });
        auto moved = std::move(task);
        auto joined = std::move(moved).join(CancelToken());
        ASSERT_TRUE(joined.ok());
        EXPECT_EQ(joined.value(), 7);
        // A holder that was moved from has no task left to join, and asking it to must throw
        // instead of waiting.
        EXPECT_THROW((void)std::move(task).join(CancelToken()), Panic);
    }
}

// Many windows through changing lane counts, a reader of the applied
// position, and in every other round the holder dropped mid-window: the
// position only ever takes ends of whole windows in order, and every member
// stands at the last published end or one window past it.
TEST(ApplyWindows, StressOfWindowsLanesAndDrops) {
    const std::vector<std::string> dests = {"a", "b", "c", "d", "e"};
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        // Odd rounds drop the holder partway, even rounds run to the end.
        const bool drop = round % 2 == 1;
        auto target = std::make_shared<FakeStore>(1);
        target->vary_lanes = true;
        target->apply_micros = 200;
        for (const auto& d : dests) target->rows_per_window[d] = 1;
        auto [tx, rx] = platform::channel<DrainOutcome>(1);
        // Starts at 0 because window w covers w - 1 to w: a position then equals the number of
        // windows applied.
        auto [applied_tx, applied_rx] = platform::watch_channel(0);
        std::vector<uint64_t> seen;
        // The reader has its own copy of the receiver, so waiting here does not use up changes the
        // dropping loop waits for. It ends when the position's sender is gone, and `seen` is
        // looked at only after it is joined.
        std::thread reader([&, rx2 = applied_rx]() mutable {
            while (rx2.changed(CancelToken())) seen.push_back(rx2.latest());
        });
        constexpr uint64_t kWindows = 30;
        {
            const Writes writes(target, dests);
            std::optional<AbortOnDrop<ApplyResult>> task;
            task.emplace(spawn_apply_task(members_of(dests), writes.get(), std::move(rx), std::move(applied_tx)));
            // The thread owns the sender. Once all windows are sent, the sender goes with the
            // thread, which closes the channel and lets the task finish in rounds without a drop.
            std::thread drain([&, tx = std::move(tx)]() mutable {
                for (uint64_t w = 1; w <= kWindows; ++w) {
                    // After a drop the receiver is gone and the send reports it; returning here is
                    // what lets the join of this thread complete.
                    if (tx.send(window_at(w - 1, w), CancelToken()) != QueueStatus::Ok) return;
                }
            });
            if (drop) {
                // Waits for position 15 of 30 so that the drop falls in the middle of the stream,
                // and stops waiting if the task ends early.
                while (applied_rx.latest() < kWindows / 2 && !applied_rx.closed()) {
                    (void)applied_rx.changed(CancelToken());
                }
                task.reset();  // dropped mid-stream
            } else {
                auto joined = std::move(*task).join(CancelToken());
                ASSERT_TRUE(joined.ok());
                // One row per member and window gives 30 for each of the five members.
                EXPECT_EQ(totals(joined.value()), std::vector<uint64_t>(dests.size(), kWindows));
            }
            drain.join();
        }
        reader.join();
        const uint64_t last = applied_rx.latest();
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        // Sorted and without equal neighbours means strictly rising. The reader may miss positions
        // that were quickly replaced, so no full list of ends is expected.
        EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
        if (!drop) {
            EXPECT_EQ(last, kWindows);
        }
        for (const auto& d : dests) {
            const uint64_t at = target->durable[d];
            // Members commit before the position is published, so a drop between the two leaves
            // some one window ahead: with 15 published, a member may stand at 15 or 16. A member
            // at 17 would mean that a window began before the one before it was published.
            EXPECT_TRUE(at == last || at == last + 1) << d << " at " << at << ", published " << last;
        }
    }
}

}  // namespace
}  // namespace quarry::logbased::run
