/*
 * Drives pipes over scripted fake loaders through opening, sending, running and joining, and
 * compares the resulting rows or error with the journal of loader calls. The pipes of one set
 * share a latch; a run gives each pipe a body that draws statements from a common queue and sends
 * buffers to its loader, which is then finished or aborted. The first failure trips the latch, and
 * siblings meet it in their next span, their next send or their cancel token. Where the order of
 * events matters, tests mostly force it by polling the latch or journal or by holding a loader at
 * a gate.
 */
#include "core/lane/pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/common/panic.h"
#include "core/common/progress_counters.h"
#include "core/coord/join_once.h"
#include "fake_loader.h"
#include "platform/sleep.h"
#include "platform/task.h"
#include "wait_for.h"

namespace quarry {
namespace {

using platform::CancelToken;
using testing::bodies_of;
using testing::DebugEnv;
using testing::error_of;
using testing::eventually;
using testing::FakeLoader;
using testing::Gate;
using testing::Journal;
using testing::LoaderScript;
using Strings = std::vector<std::string>;
using BodyFn = testing::FnBody::Fn;

// Full display text, kind prefix included. The journal records an abort's reason in the same form,
// so tests can append this to "L0 abort " and compare whole entries.
const std::string kCancelled = "cancelled: a sibling worker failed first — its error is the one reported";
const std::string kSiblingLine = "[pipe] sibling error after the set failed: ";

std::string bytes(size_t n) { return std::string(n, '\x2a'); }

// Ids follow opening order, so "L1" in the journal is pipes[1] driven by scripts[1]. One lane is
// opened per script, which keeps the index in range.
Pipes open_fakes(Journal& journal, std::vector<LoaderScript> scripts) {
    int next = 0;
    return Pipes::open(scripts.size(), [&] {
        const int id = next++;
        return std::make_unique<FakeLoader>(id, journal, scripts[id]);
    });
}

Strings statements(int n) {
    Strings out;
    for (int i = 0; i < n; ++i) out.push_back("span " + std::to_string(i));
    return out;
}

// fn must not let an exception out: the capture would then stay active and its text would never be
// collected. Callers wrap throwing runs in error_of for this reason.
std::string capture_stderr(const std::function<void()>& fn) {
    ::testing::internal::CaptureStderr();
    fn();
    return ::testing::internal::GetCapturedStderr();
}

// The newline is part of the search text, so a longer line that merely begins with the same words
// is not counted.
size_t count_lines(const std::string& text, const std::string& line) {
    size_t n = 0;
    for (size_t at = text.find(line + "\n"); at != std::string::npos; at = text.find(line + "\n", at + 1)) ++n;
    return n;
}

// Body pieces.
RowTally drain(Pipe& pipe, const Spans& spans, const CancelToken&) {
    while (auto stmt = spans.next()) pipe.send(bytes(stmt->size()));
    return RowTally::by_loader();
}
// Reads until a sibling has failed, then meets the cancellation at its next send.
RowTally send_after_trip(Pipe& pipe, const Spans&, const CancelToken&) {
    while (!pipe.latch().is_set()) std::this_thread::yield();
    pipe.send(bytes(1));
    return RowTally::by_loader();
}
// Sends a buffer first, so the failure reaches a loader that has already been given data. The
// error is captured by copy because the body is run after this function has returned.
BodyFn fail_with(Error e) {
    return [e](Pipe& pipe, const Spans&, const CancelToken&) -> RowTally {
        pipe.send(bytes(2));
        throw e;
    };
}

class PipeTest : public ::testing::Test {
protected:
    // A value inherited from the environment would add debug lines to the stderr text that tests
    // compare exactly.
    void SetUp() override { ::unsetenv("QUARRY_DEBUG"); }
    // Runs after the test body's locals are destroyed, so a loader still counted here was held by
    // something other than the test's own pipes.
    void TearDown() override { EXPECT_EQ(FakeLoader::live.load(), 0) << "a loader outlived its pipe"; }
    Journal journal;
    progress::Counters call;  // the progress counters of the test's call, where a test adopts them
};

// ---- span queue and latch ----

TEST(Spans, HandsOutEachStatementOnceInOrder) {
    EXPECT_EQ(Spans({}, Latch()).next(), std::nullopt);

    const Spans a(Strings{"a", "b", "c"}, Latch());
    // Copies draw from one queue: a and b take "a", "b" and "c" in turn, and both then find it
    // empty.
    const Spans b = a;
    EXPECT_EQ(a.next(), "a");
    EXPECT_EQ(b.next(), "b");
    EXPECT_EQ(a.next(), "c");
    EXPECT_EQ(b.next(), std::nullopt);

    // Two workers on copies: disjoint, each in queue order, together all of them.
    const Spans shared(statements(2000), Latch());
    // Skips the five characters of "span " to get the number back: "span 17" gives 17.
    auto take_all = [](Spans s) {
        std::vector<int> got;
        while (auto stmt = s.next()) got.push_back(std::stoi(stmt->substr(5)));
        return got;
    };
    auto other = platform::Task<std::vector<int>>::spawn([&](const CancelToken&) { return take_all(shared); });
    std::vector<int> mine = take_all(shared);
    auto theirs = other.join();
    ASSERT_TRUE(theirs.ok());
    // How many statements each worker gets is up to the scheduler, so only the order within each
    // share is checked. The merged and sorted list must then be exactly 0 to 1999, which rules out
    // both losses and duplicates.
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    EXPECT_TRUE(std::is_sorted(theirs.value().begin(), theirs.value().end()));
    std::vector<int> all = mine;
    all.insert(all.end(), theirs.value().begin(), theirs.value().end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), 2000u);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(all[i], i);
}

TEST(Spans, CancelledOnceTheLatchIsSetWhateverIsLeft) {
    Latch latch;
    const Spans s(Strings{"a", "b"}, latch);
    EXPECT_EQ(s.next(), "a");
    EXPECT_FALSE(latch.lanes().cancelled());
    // trip() answers true to the first caller and false afterwards, so a caller can tell whether
    // its failure came first.
    EXPECT_TRUE(latch.trip());
    EXPECT_TRUE(latch.lanes().cancelled());
    EXPECT_FALSE(latch.trip());
    // "b" is still queued, yet the tripped latch takes precedence and next() throws instead of
    // handing it out.
    const Error e = error_of([&] { (void)s.next(); });
    EXPECT_EQ(e.kind(), ErrorKind::Cancelled);
    EXPECT_EQ(e.display(), kCancelled);
}

// ---- sends ----

TEST_F(PipeTest, SendChecksTheLatchThenCountsThenCallsTheLoader) {
    LoaderScript refusing;
    refusing.send_error = Error::transfer("dest full");
    Pipes pipes = open_fakes(journal, {LoaderScript{}, refusing});

    const progress::Adopt adopted(&call);
    pipes[0].send(bytes(5));
    EXPECT_EQ(call.bytes.load(), 5u);
    // A send the loader refuses is counted all the same.
    EXPECT_EQ(error_of([&] { pipes[1].send(bytes(3)); }).display(), "transfer: dest full");
    EXPECT_EQ(call.bytes.load(), 8u);

    {
        const progress::Adopt no_call(nullptr);  // a thread without progress output
        pipes[0].send(bytes(7));
    }
    EXPECT_EQ(call.bytes.load(), 8u);

    pipes.latch().trip();
    // The latch is tested before anything else, so these 11 bytes are neither counted nor
    // journaled.
    EXPECT_EQ(error_of([&] { pipes[0].send(bytes(11)); }).display(), kCancelled);
    EXPECT_EQ(call.bytes.load(), 8u);
    // "L1 send 3" has no matching "sent" because the loader threw.
    EXPECT_EQ(journal.events(), (Strings{"L0 send 5", "L0 sent", "L1 send 3", "L0 send 7", "L0 sent"}));
}

TEST_F(PipeTest, ReadLanesNeverCountBytes) {
    std::vector<std::unique_ptr<sink::Loader>> loaders;
    for (int i = 0; i < 3; ++i) loaders.push_back(std::make_unique<FakeLoader>(i, journal, LoaderScript{}));
    Pipes pipes = Pipes::for_read(std::move(loaders));
    ASSERT_EQ(pipes.size(), 3u);
    const progress::Adopt adopted(&call);
    for (size_t i = 0; i < 3; ++i) {
        // for_read turns counting off for its pipes, but their sends still reach the loaders, as
        // the journal shows.
        EXPECT_FALSE(pipes[i].count_bytes());
        pipes[i].send(bytes(i + 1));
    }
    EXPECT_EQ(call.bytes.load(), 0u);
    EXPECT_EQ(journal.events(), (Strings{"L0 send 1", "L0 sent", "L1 send 2", "L1 sent", "L2 send 3", "L2 sent"}));
    // One new latch for all three.
    pipes.latch().trip();
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(pipes[i].latch().is_set());
    // A set without lanes still has a latch, and it starts out clear.
    EXPECT_FALSE(Pipes::for_read({}).latch().is_set());
}

TEST_F(PipeTest, FramedSends) {
    LoaderScript framed;
    framed.framed = true;
    LoaderScript framed_failing = framed;
    framed_failing.send_error = Error::transfer("frame refused");
    Pipes pipes = open_fakes(journal, {LoaderScript{}, framed, framed_failing});
    const progress::Adopt adopted(&call);
    const std::string text = bytes(10);
    // A view into text, which therefore has to outlive the sends.
    const std::span<const uint8_t> frames(reinterpret_cast<const uint8_t*>(text.data()), text.size());

    EXPECT_EQ(error_of([&] { (void)pipes[0].send_framed(frames); }).display(),
              "transfer: send_framed on a loader that is not framed_capable");
    // Ten bytes are offered and eight are consumed, so a caller has to go by the returned amount
    // and not assume that the whole buffer was taken.
    EXPECT_EQ(pipes[1].send_framed(frames).consumed, 8u);
    EXPECT_EQ(call.bytes.load(), 8u);  // what was consumed, after success only
    // A refused framed send adds nothing, unlike a plain send, because the amount is not known
    // until the loader has answered.
    EXPECT_EQ(error_of([&] { (void)pipes[2].send_framed(frames); }).display(), "transfer: frame refused");
    EXPECT_EQ(call.bytes.load(), 8u);
    pipes.latch().trip();
    EXPECT_EQ(error_of([&] { (void)pipes[1].send_framed(frames); }).display(), kCancelled);
}

TEST_F(PipeTest, SendWithoutALoaderIsAnInternalFault) {
    // The latch is clear, so the send gets past that check and reaches the missing loader.
    Pipe pipe(nullptr, Latch(), true);
    try {
        pipe.send(bytes(1));
        ADD_FAILURE() << "no panic";
    } catch (const Panic& p) {
        EXPECT_STREQ(p.what(), "pipe consumed");
    }
    const uint8_t four[4] = {};
    EXPECT_THROW((void)pipe.send_framed(four), Panic);
}

// The latch is read on entry only: a send already inside the loader finishes.
TEST_F(PipeTest, SendWaitingWhenTheLatchTripsEndsWithTheLoadersResult) {
    LoaderScript gated;
    // The fake loader stays inside send until the test pushes a value into this gate.
    gated.send_gate = std::make_shared<Gate>(1);
    Pipes pipes = open_fakes(journal, {gated});
    const Latch latch = pipes.latch();
    auto sender = platform::Task<bool>::spawn([&](const CancelToken&) {
        pipes[0].send(bytes(4));
        return true;
    });
    // Waiting for the journal entry proves that the send is past its latch check. Tripping any
    // earlier could cancel the send at entry, and the test would no longer cover a send in
    // progress.
    ASSERT_TRUE(eventually([&] { return journal.has("L0 send 4"); }));
    latch.trip();
    ASSERT_EQ(gated.send_gate->try_push(1), platform::QueueStatus::Ok);
    auto r = sender.join();
    ASSERT_TRUE(r.ok()) << "the send failed";
    EXPECT_TRUE(journal.has("L0 sent"));
}

// ---- opening ----

TEST_F(PipeTest, OpenFailureAbortsTheLanesAlreadyOpenInOrder) {
    // The second round makes lane 0's abort panic. That must neither keep lane 1 from being
    // aborted nor replace the error that opening reports.
    for (const bool first_abort_panics : {false, true}) {
        Journal j;
        int calls = 0;
        LoaderScript first;
        if (first_abort_panics) first.abort_panic = "abort broke";
        const Error e = error_of([&] {
            (void)Pipes::open(4, [&]() -> std::unique_ptr<sink::Loader> {
                const int id = calls++;
                if (id == 2) throw Error::connect("no slot for lane 2");
                return std::make_unique<FakeLoader>(id, j, id == 0 ? first : LoaderScript{});
            });
        });
        EXPECT_EQ(e.kind(), ErrorKind::Connect);
        EXPECT_EQ(e.message(), "no slot for lane 2");
        // Lanes 0 and 1 open and lane 2 throws, so the fourth lane is never asked for.
        EXPECT_EQ(calls, 3);
        EXPECT_EQ(j.events(), (Strings{"L0 abort transfer: a sibling pipe failed to open",
                                       "L1 abort transfer: a sibling pipe failed to open"}));
        EXPECT_EQ(FakeLoader::live.load(), 0);
    }
}

TEST_F(PipeTest, OpenedLanesShareOneLatchWithTheirSpans) {
    Pipes pipes = open_fakes(journal, {LoaderScript{}, LoaderScript{}, LoaderScript{}});
    ASSERT_EQ(pipes.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(pipes[i].count_bytes());
        pipes[i].send(bytes(i + 1));  // lane order is opening order
    }
    EXPECT_EQ(journal.count_prefix("L0 send 1"), 1u);
    EXPECT_EQ(journal.count_prefix("L2 send 3"), 1u);
    const Spans spans(Strings{"x"}, pipes.latch());
    // Tripping through one pipe has to stop the other pipes as well as the span queue that was
    // built from the set's latch.
    pipes[1].latch().trip();
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(error_of([&] { pipes[i].send(bytes(1)); }).display(), kCancelled);
    EXPECT_EQ(error_of([&] { (void)spans.next(); }).display(), kCancelled);
}

TEST_F(PipeTest, UndrivenLanesAreDroppedAndNotedUnderDebug) {
    struct Case {
        const char* debug;
        size_t lines;
    };
    // The null case prints nothing, while both non-null settings give two lines, one for each
    // pipe.
    for (const Case c : {Case{nullptr, 0}, Case{"", 2}, Case{"1", 2}}) {
        DebugEnv env(c.debug);
        // The pipes are destroyed at the end of the inner block, while stderr is still being
        // captured.
        const std::string err = capture_stderr([&] { Pipes pipes = open_fakes(journal, {{}, {}}); });
        EXPECT_EQ(count_lines(err, "[pipe] dropped undriven — cancelled from above"), c.lines);
        // The size check rules out output other than the counted lines.
        EXPECT_EQ(err.size(), c.lines * std::string("[pipe] dropped undriven — cancelled from above\n").size());
    }
    // Dropped, never finished or aborted.
    EXPECT_TRUE(journal.events().empty());
}

// ---- running ----

TEST_F(PipeTest, NoLanesYieldNoRowsAndBuildNoBody) {
    platform::JoinSet<Outcome> empty;
    EXPECT_EQ(join_all(empty, Latch()), 0u);
    bool built = false;
    // The three statements stay untaken. With no lanes to serve them, the run reports 0 rows
    // rather than an error.
    const uint64_t rows = Pipes::run(
        Pipes::for_read({}), statements(3),
        [&](const Spans&) -> std::unique_ptr<PipeBody> {
            built = true;
            return nullptr;
        },
        CancelToken());
    EXPECT_EQ(rows, 0u);
    EXPECT_FALSE(built);
}

TEST_F(PipeTest, LanesShareTheSpansAndTheirRowsAreSummed) {
    LoaderScript ten, zero, five;
    ten.finish_rows = 10;
    five.finish_rows = 5;
    Pipes pipes = open_fakes(journal, {ten, zero, five});
    const Strings stmts = statements(30);
    uint64_t sent = 0;
    // drain sends one buffer as long as each statement: "span 0" to "span 9" have 6 characters and
    // the other 20 have 7, so sent is 200.
    for (const auto& stmt : stmts) sent += stmt.size();
    // The lane threads count towards the call of the thread that runs them,
    // and towards no other call's counters.
    progress::Counters other;
    std::thread elsewhere([&] {
        const progress::Adopt adopted(&other);
        progress::add_bytes(1);
    });
    uint64_t rows = 0;
    {
        // Only the calling thread adopts the counters here; the run has to carry them over to its
        // lane threads for the sum to match.
        const progress::Adopt adopted(&call);
        rows = Pipes::run(std::move(pipes), stmts, bodies_of({drain, drain, drain}), CancelToken());
    }
    elsewhere.join();
    EXPECT_EQ(call.bytes.load(), sent);
    EXPECT_EQ(other.bytes.load(), 1u);
    // The loaders report 10, 0 and 5 rows, and the run returns their sum.
    EXPECT_EQ(rows, 15u);
    // The prefix "L0 send" does not match "L0 sent", so each of the 30 buffers is counted once.
    EXPECT_EQ(journal.count_prefix("L0 send") + journal.count_prefix("L1 send") + journal.count_prefix("L2 send"), 30u);
    for (const char* f : {"L0 finish", "L1 finish", "L2 finish"}) EXPECT_TRUE(journal.has(f)) << f;
    EXPECT_EQ(journal.count_prefix("L0 abort") + journal.count_prefix("L1 abort") + journal.count_prefix("L2 abort"),
              0u);
}

TEST_F(PipeTest, RowTallyChoosesTheLanesCount) {
    struct Case {
        RowTally tally;
        uint64_t loader_rows;
        uint64_t want;
    };
    // by_body ignores the loader's 12 rows, while loader_or_body uses the body's 7 only when the
    // loader reports 0.
    const Case cases[] = {
        {RowTally::by_loader(), 12, 12},
        {RowTally::by_body(7), 12, 7},
        {RowTally::loader_or_body(7), 12, 12},
        {RowTally::loader_or_body(7), 0, 7},
    };
    for (const Case& c : cases) {
        LoaderScript s;
        s.finish_rows = c.loader_rows;
        const RowTally tally = c.tally;
        const auto body = [tally](Pipe&, const Spans&, const CancelToken&) { return tally; };
        // The inline and the threaded run must settle on the same count for the same tally.
        EXPECT_EQ(Pipes::run_inline(open_fakes(journal, {s}), statements(1), bodies_of({body}), CancelToken()), c.want);
        EXPECT_EQ(Pipes::run(open_fakes(journal, {s}), statements(1), bodies_of({body}), CancelToken()), c.want);
    }
}

TEST_F(PipeTest, FirstFailureWinsAndTheSiblingsEndCancelled) {
    for (const char* debug : {static_cast<const char*>(nullptr), ""}) {
        Journal j;
        DebugEnv env(debug);
        LoaderScript wrapping;
        // Lets the test tell the error passed into abort from the one abort returns: the first is
        // "source gone", the second "lane 1 upload: source gone", and the run reports the second.
        wrapping.abort_wraps = "lane 1 upload";
        Error e = Error::transfer("<none>");
        const std::string err = capture_stderr([&] {
            e = error_of([&] {
                (void)Pipes::run(
                    open_fakes(j, {{}, wrapping, {}}), statements(4),
                    bodies_of({send_after_trip, fail_with(Error::connect("source gone")), send_after_trip}),
                    CancelToken());
            });
        });
        // The winner's error as its loader's abort answered it.
        EXPECT_EQ(e.kind(), ErrorKind::Connect);
        EXPECT_EQ(e.message(), "lane 1 upload: source gone");
        EXPECT_TRUE(j.has("L1 abort connect: source gone"));
        EXPECT_TRUE(j.has("L0 abort " + kCancelled));
        EXPECT_TRUE(j.has("L2 abort " + kCancelled));
        EXPECT_EQ(j.count_prefix("L0 finish") + j.count_prefix("L1 finish") + j.count_prefix("L2 finish"), 0u);
        // Each sibling's own (cancellation) error is noted under debug only.
        EXPECT_EQ(count_lines(err, kSiblingLine + kCancelled), debug ? 2u : 0u);
        // With debug off the run must write nothing at all to stderr.
        EXPECT_EQ(err.empty(), debug == nullptr);
    }
}

// A sibling waiting on something that sends nothing (a slow source read, a
// destination that does not read) is stopped by the trip, not at its next
// send; the tasks its loader started see the trip through the lanes' token.
TEST_F(PipeTest, ATripCancelsSiblingsAndTheirLoadersTasksAtOnce) {
    std::atomic<bool> cut_short{false};
    const auto slow_read = [&](Pipe&, const Spans&, const CancelToken& cancel) -> RowTally {
        // sleep_for answers false when the token ends the wait early, so the flag proves that the
        // minute was not slept through.
        if (!platform::sleep_for(std::chrono::seconds(60), cancel)) cut_short = true;
        throw Error::transfer("read ended");
    };
    const auto fail_soon = [](Pipe&, const Spans&, const CancelToken&) -> RowTally {
        // The delay gives the slow read time to be waiting when the trip comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        throw Error::transfer("E");
    };
    const CancelToken run;
    std::vector<CancelToken> loader_tokens;
    int next = 0;
    Pipes pipes = Pipes::open(
        2,
        [&](const CancelToken& lanes) {
            // The opener is handed the token that the lanes share. The stored copies follow its
            // state, so they can be examined after the run.
            loader_tokens.push_back(lanes);
            const int id = next++;
            return std::make_unique<FakeLoader>(id, journal, LoaderScript{});
        },
        run);
    // The run gets its own task so that this thread can stop waiting and fail the test if the
    // sibling is never released.
    auto runner = platform::Task<std::string>::spawn([&](const CancelToken&) {
        return error_of([&] {
                   (void)Pipes::run(std::move(pipes), {}, bodies_of({slow_read, fail_soon}), run);
               })
            .display();
    });
    ASSERT_TRUE(eventually([&] { return runner.finished(); })) << "the sibling's wait was not cancelled";
    auto r = runner.join();
    ASSERT_TRUE(r.ok());
    // The slow lane throws "read ended" as well, but it does so after the trip and therefore does
    // not replace the first error.
    EXPECT_EQ(r.value(), "transfer: E");
    EXPECT_TRUE(cut_short);
    ASSERT_EQ(loader_tokens.size(), 2u);
    for (const CancelToken& t : loader_tokens) EXPECT_TRUE(t.cancelled());
    // The run's own token stays live for the clean-up.
    EXPECT_FALSE(run.cancelled());
}

TEST_F(PipeTest, SiblingThatSucceedsAfterTheTripIsAbortedNotFinished) {
    DebugEnv env("");
    // Returns normally, without another send or span, so the body itself never notices the
    // cancellation. The lane must check the latch again before it decides between finish and
    // abort.
    const auto late_success = [](Pipe& pipe, const Spans&, const CancelToken&) {
        while (!pipe.latch().is_set()) std::this_thread::yield();
        return RowTally::by_loader();
    };
    Error e = Error::transfer("<none>");
    const std::string err = capture_stderr([&] {
        e = error_of([&] {
            (void)Pipes::run(open_fakes(journal, {{}, {}}), {},
                             bodies_of({fail_with(Error::transfer("E")), late_success}), CancelToken());
        });
    });
    EXPECT_EQ(e.display(), "transfer: E");
    EXPECT_TRUE(journal.has("L1 abort " + kCancelled));
    EXPECT_FALSE(journal.has("L1 finish"));
    // Nothing is noted even under debug, since this sibling has no error of its own to report.
    EXPECT_EQ(err, "");
}

TEST_F(PipeTest, APanicInABodyBecomesTheWorkersFailure) {
    struct Case {
        std::function<void()> raise;
        std::string text;
    };
    // An exception derived from std::exception gives its what(), a thrown string gives itself, and
    // a payload such as 42 falls back to a fixed text.
    const Case cases[] = {
        {[] { throw std::runtime_error("index out of range"); }, "index out of range"},
        {[] { throw "static text"; }, "static text"},
        {[] { throw std::string("owned text"); }, "owned text"},
        {[] { throw 42; }, "non-string payload"},
        {[] { panic("pipe consumed"); }, "pipe consumed"},
    };
    for (const Case& c : cases) {
        Journal j;
        const auto body = [&c](Pipe&, const Spans&, const CancelToken&) -> RowTally {
            c.raise();
            return RowTally::by_loader();
        };
        const Error e = error_of([&] {
            (void)Pipes::run(open_fakes(j, {{}, {}}), statements(2), bodies_of({body, send_after_trip}), CancelToken());
        });
        // The panic is turned into a transfer error before the abort, so the loader and the caller
        // see the same text.
        EXPECT_EQ(e.display(), "transfer: worker panicked: " + c.text);
        EXPECT_TRUE(j.has("L0 abort transfer: worker panicked: " + c.text));
        EXPECT_TRUE(j.has("L1 abort " + kCancelled));
    }
}

TEST_F(PipeTest, LatePanicsAndLateFinishFailuresAreDroppedSilently) {
    DebugEnv env("");
    // A body that panics after the trip.
    const auto late_panic = [](Pipe& pipe, const Spans&, const CancelToken&) -> RowTally {
        while (!pipe.latch().is_set()) std::this_thread::yield();
        throw 42;
    };
    Error e = Error::transfer("<none>");
    std::string err = capture_stderr([&] {
        e = error_of([&] {
            (void)Pipes::run(open_fakes(journal, {{}, {}}), {},
                             bodies_of({fail_with(Error::transfer("E")), late_panic}), CancelToken());
        });
    });
    EXPECT_EQ(e.display(), "transfer: E");
    // A panic after the trip leaves no line even under debug, unlike a sibling that ends with an
    // Error.
    EXPECT_EQ(err, "");

    // A loader whose finish fails once a sibling has tripped the latch.
    Journal j;
    LoaderScript slow_finish;
    // Holds lane 1 inside finish, so that its failure can be timed to follow the trip.
    slow_finish.finish_gate = std::make_shared<Gate>(1);
    slow_finish.finish_error = Error::transfer("finish failed late");
    Pipes pipes = open_fakes(j, {{}, slow_finish});
    const Latch latch = pipes.latch();
    // Lane 0 fails only after lane 1 has entered finish. If it failed sooner, lane 1 would be
    // aborted and its finish never reached.
    const auto fail_once_finishing = [&j](Pipe& pipe, const Spans&, const CancelToken&) -> RowTally {
        while (!j.has("L1 finish")) std::this_thread::yield();
        pipe.send(bytes(1));
        throw Error::transfer("E2");
    };
    const auto succeed = [](Pipe&, const Spans&, const CancelToken&) { return RowTally::by_loader(); };
    err = capture_stderr([&] {
        auto runner = platform::Task<std::string>::spawn([&](const CancelToken& c) {
            return error_of([&] {
                       (void)Pipes::run(std::move(pipes), {}, bodies_of({fail_once_finishing, succeed}), c);
                   })
                .display();
        });
        // The gate may open only after the latch is set; otherwise the failing finish could come
        // first and its error would be the one reported.
        ASSERT_TRUE(eventually([&] { return latch.is_set(); }));
        ASSERT_EQ(slow_finish.finish_gate->try_push(1), platform::QueueStatus::Ok);
        auto r = runner.join();
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value(), "transfer: E2");
    });
    EXPECT_EQ(err, "");
    // A lane that is already in finish when the trip comes is not aborted as cancelled afterwards.
    EXPECT_FALSE(j.has("L1 abort " + kCancelled));
}

TEST_F(PipeTest, APanicInFinishWhileClearIsTheTableError) {
    LoaderScript breaking;
    breaking.finish_panic = "finish broke";
    LoaderScript fine;
    fine.finish_rows = 3;
    // The other loader is scripted to report 3 rows, but a single failed lane makes the whole run
    // throw, so no partial sum is returned.
    const Error e = error_of([&] {
        (void)Pipes::run(open_fakes(journal, {fine, breaking}), statements(2), bodies_of({drain, drain}),
                         CancelToken());
    });
    EXPECT_EQ(e.display(), "transfer: worker panicked: finish broke");
}

// The winner's loader panics in its abort, so its Failed never arrives; the
// join failure stands in as the spare error.
TEST_F(PipeTest, PanicInTheWinnersAbortBecomesTheSpareError) {
    LoaderScript breaking;
    breaking.abort_panic = "abort broke";
    const Error e = error_of([&] {
        (void)Pipes::run(open_fakes(journal, {breaking, {}}), {},
                         bodies_of({fail_with(Error::transfer("E")), send_after_trip}), CancelToken());
    });
    // "E" is lost here: a lane reports what its loader's abort returns, and this abort never
    // returned.
    EXPECT_EQ(e.display(), "transfer: worker panicked: abort broke");
    EXPECT_TRUE(journal.has("L1 abort " + kCancelled));
}

TEST_F(PipeTest, TheTableErrorRanksAboveASpareError) {
    LoaderScript breaking;
    breaking.abort_panic = "late abort broke";
    // Both lanes end badly, one with a proper error and one with a join failure. Nothing fixes the
    // order in which they are collected, so the proper error has to win in either order.
    const Error e = error_of([&] {
        (void)Pipes::run(open_fakes(journal, {{}, breaking}), {},
                         bodies_of({fail_with(Error::locked("held")), send_after_trip}), CancelToken());
    });
    EXPECT_EQ(e.display(), "locked: held");
}

TEST_F(PipeTest, OfTwoJoinFailuresAfterTheTripTheFirstIsReported) {
    DebugEnv env("");
    LoaderScript a, b;
    a.abort_panic = "abort A";
    b.abort_panic = "abort B";
    Error e = Error::transfer("<none>");
    const std::string err = capture_stderr([&] {
        e = error_of([&] {
            (void)Pipes::run(open_fakes(journal, {a, b}), {},
                             bodies_of({fail_with(Error::transfer("E")), send_after_trip}), CancelToken());
        });
    });
    const std::string first = "transfer: worker panicked: abort A";
    const std::string second = "transfer: worker panicked: abort B";
    // The threads decide which abort panic is collected first, so both results are accepted. The
    // one that was not returned must then be the single line on stderr.
    ASSERT_TRUE(e.display() == first || e.display() == second) << e.display();
    const std::string other = e.display() == first ? second : first;
    EXPECT_EQ(err, kSiblingLine + other + "\n");
}

TEST_F(PipeTest, RunInlineDrivesTheOneLaneInTheCallingThread) {
    const auto here = std::this_thread::get_id();
    LoaderScript s;
    s.finish_rows = 4;
    const auto body = [here](Pipe& pipe, const Spans& spans, const CancelToken& c) {
        // Compares thread ids to show that no lane thread is started for an inline run.
        EXPECT_EQ(std::this_thread::get_id(), here);
        return drain(pipe, spans, c);
    };
    EXPECT_EQ(Pipes::run_inline(open_fakes(journal, {s}), statements(2), bodies_of({body}), CancelToken()), 4u);

    // Its only lane ending cancelled yields the cancellation error.
    Pipes tripped = open_fakes(journal, {{}});
    // Tripped before the run starts, so no lane has a first failure to report and the cancellation
    // itself becomes the result.
    tripped.latch().trip();
    EXPECT_EQ(error_of([&] {
                  (void)Pipes::run_inline(std::move(tripped), statements(1), bodies_of({drain}), CancelToken());
              }).display(),
              kCancelled);

    // A panic outside the body is reported, not thrown through.
    LoaderScript breaking;
    breaking.finish_panic = "finish broke";
    EXPECT_EQ(error_of([&] {
                  (void)Pipes::run_inline(open_fakes(journal, {breaking}), statements(1), bodies_of({drain}),
                                          CancelToken());
              }).display(),
              "transfer: worker panicked: finish broke");

    // An inline run accepts exactly one loader. With two it panics before it builds a body, and
    // the panic comes back as an ordinary error.
    bool built = false;
    EXPECT_EQ(error_of([&] {
                  (void)Pipes::run_inline(
                      open_fakes(journal, {{}, {}}), statements(2),
                      [&](const Spans&) -> std::unique_ptr<PipeBody> {
                          built = true;
                          return nullptr;
                      },
                      CancelToken());
              }).display(),
              "transfer: worker panicked: one span always yields one loader");
    EXPECT_FALSE(built);
}

// A cancel from above reaches a loader blocked in send on a full queue.
TEST_F(PipeTest, CancelReleasesASendBlockedOnAFullQueue) {
    LoaderScript full;
    // With room for one buffer, the first send fills the queue and the second blocks. The pointer
    // is shared so that the test can close the queue itself.
    full.queue = std::make_shared<platform::BoundedQueue<std::string>>(1);
    CancelToken caller;
    const auto flood = [](Pipe& pipe, const Spans&, const CancelToken&) {
        for (int i = 0; i < 3; ++i) pipe.send(bytes(8));
        return RowTally::by_loader();
    };
    Pipes pipes = open_fakes(journal, {full});
    auto runner = platform::Task<std::string>::spawn([&](const CancelToken&) {
        return error_of([&] { (void)Pipes::run(std::move(pipes), {}, bodies_of({flood}), caller); }).display();
    });
    // The first buffer fills the queue; the second send waits for room.
    ASSERT_TRUE(eventually([&] { return journal.count_prefix("L0 send 8") == 2; }));
    EXPECT_FALSE(journal.has("L0 send cancelled"));
    caller.cancel();
    // The short limit shows that the cancel itself wakes the blocked send, since nothing ever
    // drains the queue.
    const bool released = eventually([&] { return journal.has("L0 send cancelled"); }, std::chrono::milliseconds(100));
    // Without the release, closing the queue frees the lane so the test fails instead of hanging.
    if (!released) full.queue->close_receiving();
    ASSERT_TRUE(released) << "the blocked send was not released within 100 ms";
    ASSERT_TRUE(eventually([&] { return runner.finished(); }));
    auto r = runner.join();
    ASSERT_TRUE(r.ok());
    // The cancel came from above and not from a sibling, so the latch was clear and the loader's
    // own error is the one reported.
    EXPECT_EQ(r.value(), "transfer: fake loader: send cancelled");
    EXPECT_TRUE(journal.has("L0 abort transfer: fake loader: send cancelled"));
    EXPECT_FALSE(journal.has("L0 finish"));
}

// ---- joins and span bodies ----

TEST(JoinFailure, Texts) {
    // The fields are the kind, the exception and a detail text. A panic takes its wording from the
    // exception, a cancelled join from the detail.
    const platform::JoinError panicked{
        platform::JoinError::Kind::Panic, std::make_exception_ptr(std::runtime_error("boom")), {}};
    EXPECT_EQ(join_failure(panicked).display(), "transfer: worker panicked: boom");
    const platform::JoinError never{platform::JoinError::Kind::Cancelled, nullptr, "could not start a thread: x"};
    EXPECT_EQ(join_failure(never).display(), "transfer: worker ended without finishing: could not start a thread: x");
    EXPECT_EQ(panic_text(nullptr), "non-string payload");
    // An Error that arrives as a panic keeps its kind prefix in the text.
    EXPECT_EQ(panic_text(std::make_exception_ptr(Error::transfer("inner"))), "transfer: inner");
}

TEST(JoinOnce, JoinsOnceAndThenYieldsNothing) {
    JoinOnce<int> once(platform::Task<int>::spawn([](const CancelToken&) { return 3; }));
    EXPECT_TRUE(once.holds());
    auto first = once.join(CancelToken());
    ASSERT_TRUE(first && first->ok());
    EXPECT_EQ(first->value(), 3);
    // The first join uses up the task, so a second one yields an empty optional instead of waiting
    // or failing. A JoinOnce that never held a task answers in the same way.
    EXPECT_FALSE(once.join(CancelToken()).has_value());
    EXPECT_FALSE(JoinOnce<int>().join(CancelToken()).has_value());

    // A cancelled join still joins: it asks the task to stop and waits for it.
    CancelToken gone;
    gone.cancel();
    // The task would sleep for an hour, so the test ends promptly only if the cancelled join
    // passes the stop on to it. The false value shows that the sleep was cut short and the task
    // still ran to its end.
    JoinOnce<bool> sleeper(platform::Task<bool>::spawn(
        [](const CancelToken& c) { return platform::sleep_for(std::chrono::hours(1), c); }));
    auto r = sleeper.join(gone);
    ASSERT_TRUE(r && r->ok());
    EXPECT_FALSE(r->value());
    EXPECT_FALSE(sleeper.holds());
}

// Reports the number of spans it took as its rows. The optional hook runs before the first take,
// which lets a test throw there or wait for the latch.
class CountingSpanBody final : public SpanBody {
public:
    explicit CountingSpanBody(std::function<void(const Spans&)> before = {}) : before_(std::move(before)) {}
    uint64_t run(Spans spans, const CancelToken&) override {
        if (before_) before_(spans);
        uint64_t n = 0;
        while (spans.next()) ++n;
        return n;
    }

private:
    std::function<void(const Spans&)> before_;
};

TEST(RunTasks, SumsRowsAndTheFirstFailureWins) {
    std::vector<std::unique_ptr<SpanBody>> bodies;
    for (int i = 0; i < 3; ++i) bodies.push_back(std::make_unique<CountingSpanBody>());
    // The bodies draw from one queue, so the counts add up to 50 however the statements are
    // divided.
    EXPECT_EQ(run_tasks(statements(50), std::move(bodies), CancelToken()), 50u);
    // Without bodies the five statements are left untaken and the result is 0, not an error.
    EXPECT_EQ(run_tasks(statements(5), {}, CancelToken()), 0u);

    // The vector was moved from, so it is cleared to a known empty state before it is filled
    // again.
    bodies.clear();
    bodies.push_back(std::make_unique<CountingSpanBody>([](const Spans&) { throw Error::transfer("span failed"); }));
    // Waits for the trip, then meets the cancellation at its next span.
    bodies.push_back(std::make_unique<CountingSpanBody>([](const Spans& s) {
        while (!s.latch().is_set()) std::this_thread::yield();
    }));
    EXPECT_EQ(error_of([&] { (void)run_tasks(statements(5), std::move(bodies), CancelToken()); }).display(),
              "transfer: span failed");

    bodies.clear();
    // A lone body that throws an int goes through the same conversion to a worker error as a
    // lane's body does.
    bodies.push_back(std::make_unique<CountingSpanBody>([](const Spans&) { throw 7; }));
    EXPECT_EQ(error_of([&] { (void)run_tasks(statements(5), std::move(bodies), CancelToken()); }).display(),
              "transfer: worker panicked: non-string payload");
}

}  // namespace
}  // namespace quarry
