// The staging sequence every SQL destination shares, over a destination of
// test hooks: the order of its steps in each mode, what follows a failure at
// each step, that the run's announcement goes back exactly once on every way
// out (a cancelled run included), and which empty runs publish.
#include "core/sink/staged_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "guard_fake.h"
#include "platform/time_limit.h"

namespace quarry::sink {
namespace {

using naming::RunId;
using naming::RunKind;
using testing::MemStore;

// Calls that reach the destination's guard store, logged beside the hooks'.
// Like a real destination, it refuses work under a cancelled token.
class LoggedStore final : public guard::GuardStore {
public:
    LoggedStore(MemStore& s, std::vector<std::string>& calls, const std::set<std::string>& fail_at)
        : s_(s), calls_(calls), fail_at_(fail_at) {}
    size_t limit() const override { return s_.limit(); }
    std::string dest_label(std::string_view t) const override { return s_.dest_label(t); }
    std::vector<guard::Listed> list(std::string_view t, std::span<const naming::Artifact> k,
                                    const platform::CancelToken& c) override {
        step("check_peers", c);
        return s_.list(t, k, c);
    }
    void create_marker(std::string_view n, const platform::CancelToken& c) override {
        step("announce", c);
        s_.create_marker(n, c);
    }
    void drop_object(std::string_view n, const platform::CancelToken& c) override {
        step("give_back", c);
        s_.drop_object(n, c);
    }
    std::optional<guard::ClaimState> lease_get(std::string_view k, std::string_view t,
                                               const platform::CancelToken& c) override {
        return s_.lease_get(k, t, c);
    }
    guard::ClaimOutcome lease_claim(std::string_view k, std::string_view t, const platform::CancelToken& c) override {
        return s_.lease_claim(k, t, c);
    }
    void lease_close(std::string k, std::string t, const platform::CancelToken& c) noexcept override {
        s_.lease_close(std::move(k), std::move(t), c);
    }

private:
    void step(const std::string& name, const platform::CancelToken& c) {
        calls_.push_back(name);
        if (c.cancelled()) throw Error::cancelled(name + ": cancelled");
        if (fail_at_.count(name)) throw Error::transfer(name + " failed");
    }
    MemStore& s_;
    std::vector<std::string>& calls_;
    const std::set<std::string>& fail_at_;
};

// What the fake destination table holds.
enum class Table { Absent, OldRows, Empty, NewRows };

template <bool MarksRun, bool PublishesEmpty>
class FakeDest {
public:
    explicit FakeDest(RunId run) : run_(std::move(run)) {}

    // The driver's side.
    void prepare(Mode mode, const platform::CancelToken& cancel) {
        staged.prepare(
            *this, mode, [&] { hook("create_staging", cancel); }, cancel);
    }
    void finalize(uint64_t rows, Mode mode, const platform::CancelToken& cancel) {
        staged.finalize(*this, rows, mode, cancel);
    }
    void discard(const platform::CancelToken& cancel) { staged.discard(*this, cancel); }
    void release_lock(const platform::CancelToken& cancel) { staged.release(*this, cancel); }

    // The hooks.
    static constexpr bool kStagingMarksRun = MarksRun;
    static constexpr bool kPublishesEmpty = PublishesEmpty;
    std::unique_ptr<guard::GuardStore> guard() const { return std::make_unique<LoggedStore>(store, calls, fail_at); }
    std::string_view guarded_table() const { return "orders"; }
    const RunId& run_id() const { return run_; }
    std::string state_key() const { return "sales.orders"; }
    std::optional<naming::StateRow> read_state_row(const platform::CancelToken& cancel) const {
        hook("read_state", cancel);
        return state_now;
    }
    void publish(uint64_t rows, Mode, const platform::CancelToken& cancel) {
        hook("publish", cancel);
        table = rows == 0 ? Table::Empty : Table::NewRows;
    }
    void drop_unpublished(const platform::CancelToken& cancel) { hook("drop_unpublished", cancel); }
    void drop_staging(const platform::CancelToken& cancel) { hook("drop_staging", cancel); }

    mutable MemStore store;
    mutable std::vector<std::string> calls;
    std::set<std::string> fail_at;
    std::optional<naming::StateRow> state_now;
    Table table = Table::OldRows;
    StagedRun staged;
    // Cancelled by the hook of this name, as a caller's stop would during it.
    std::string cancel_in;
    platform::CancelToken run_cancel;

private:
    void hook(const std::string& name, const platform::CancelToken& cancel) const {
        calls.push_back(name);
        if (cancel_in == name) run_cancel.cancel();
        if (cancel.cancelled()) throw Error::cancelled(name + ": cancelled");
        if (fail_at.count(name)) throw Error::transfer(name + " failed");
    }
    RunId run_;
};

const int64_t kFuture = 4'000'000'000;

RunId plain_run(RunKind kind) { return RunId{naming::token_at(kind, "src-a", kFuture, 1), std::nullopt}; }

RunId nested_run() {
    const RunId parent{naming::token_at(RunKind::LogBased, "src-a", kFuture, 2), std::nullopt};
    return *RunId::nested_in(RunKind::Replace, parent);
}

RunKind kind_of(Mode mode) { return mode == Mode::Replace ? RunKind::Replace : RunKind::Append; }

// The single-table driver's calls: release_lock after a failed prepare,
// discard after a failed finalize, each under a clean-up token of its own.
template <class Dest>
std::optional<Error> drive(Dest& d, Mode mode, uint64_t rows) {
    const platform::CancelToken& cancel = d.run_cancel;
    try {
        d.prepare(mode, cancel);
    } catch (const Error& e) {
        const platform::CleanupToken cleanup(cancel);
        d.release_lock(cleanup.token());
        return e;
    }
    try {
        d.finalize(rows, mode, cancel);
    } catch (const Error& e) {
        try {
            const platform::CleanupToken cleanup(cancel);
            d.discard(cleanup.token());
        } catch (const Error&) {
            // the driver only notes it
        }
        return e;
    }
    return std::nullopt;
}

struct Case {
    const char* name;
    Mode mode;
    bool marks_run;                 // the staging marks the run (PostgreSQL, MySQL) or not (BigQuery)
    std::set<std::string> fail_at;  // the steps that fail
    std::string cancel_in;          // the step during which the caller cancels; empty: none
    bool watermark_moved;           // append: another run moved the state row meanwhile
    std::optional<ErrorKind> error;
    std::vector<std::string> calls;
};

std::vector<Case> cases() {
    using V = std::vector<std::string>;
    const V replace_ok = {"announce", "check_peers", "create_staging", "give_back", "publish"};
    return {
        {"replace", Mode::Replace, true, {}, "", false, {}, replace_ok},
        {"merge", Mode::Merge, true, {}, "", false, {}, replace_ok},
        {"append re-reads the state row after the peer check",
         Mode::Append,
         true,
         {},
         "",
         false,
         {},
         {"announce", "check_peers", "read_state", "create_staging", "give_back", "publish"}},
        {"a staging that marks nothing keeps the announcement to the end",
         Mode::Append,
         false,
         {},
         "",
         false,
         {},
         {"announce", "check_peers", "read_state", "create_staging", "publish", "give_back"}},
        {"announce fails: nothing to give back",
         Mode::Replace,
         true,
         {"announce"},
         "",
         false,
         ErrorKind::Transfer,
         {"announce"}},
        {"peer check fails",
         Mode::Replace,
         true,
         {"check_peers"},
         "",
         false,
         ErrorKind::Transfer,
         {"announce", "check_peers", "give_back"}},
        {"state re-read fails",
         Mode::Append,
         true,
         {"read_state"},
         "",
         false,
         ErrorKind::Transfer,
         {"announce", "check_peers", "read_state", "give_back"}},
        {"watermark moved",
         Mode::Append,
         true,
         {},
         "",
         true,
         ErrorKind::Locked,
         {"announce", "check_peers", "read_state", "give_back"}},
        {"staging creation fails",
         Mode::Merge,
         true,
         {"create_staging"},
         "",
         false,
         ErrorKind::Transfer,
         {"announce", "check_peers", "create_staging", "give_back"}},
        {"publication fails: discard follows",
         Mode::Replace,
         true,
         {"publish"},
         "",
         false,
         ErrorKind::Transfer,
         {"announce", "check_peers", "create_staging", "give_back", "publish", "drop_staging"}},
        {"publication fails, announcement still held",
         Mode::Append,
         false,
         {"publish"},
         "",
         false,
         ErrorKind::Transfer,
         {"announce", "check_peers", "read_state", "create_staging", "publish", "give_back", "drop_staging"}},
        {"discard fails too: the publication's error stands",
         Mode::Replace,
         false,
         {"publish", "drop_staging"},
         "",
         false,
         ErrorKind::Transfer,
         {"announce", "check_peers", "create_staging", "publish", "give_back", "drop_staging"}},
        {"cancelled while publishing: given back under the clean-up token",
         Mode::Replace,
         false,
         {},
         "publish",
         false,
         ErrorKind::Cancelled,
         {"announce", "check_peers", "create_staging", "publish", "give_back", "drop_staging"}},
        {"cancelled while creating the staging",
         Mode::Append,
         true,
         {},
         "create_staging",
         false,
         ErrorKind::Cancelled,
         {"announce", "check_peers", "read_state", "create_staging", "give_back"}},
    };
}

template <bool MarksRun>
void run_case(const Case& c) {
    FakeDest<MarksRun, true> d(plain_run(kind_of(c.mode)));
    d.fail_at = c.fail_at;
    d.cancel_in = c.cancel_in;
    const naming::StateRow seen{"id", "append", "41"};
    d.staged.look_again();
    if (c.mode == Mode::Append) (void)d.staged.resume_point("orders", "id", seen);
    d.state_now = seen;
    if (c.watermark_moved) d.state_now = naming::StateRow{"id", "append", "57"};

    const std::optional<Error> err = drive(d, c.mode, 10);
    EXPECT_EQ(d.calls, c.calls);
    ASSERT_EQ(err.has_value(), c.error.has_value()) << (err ? err->message() : "");
    if (err) {
        EXPECT_EQ(err->kind(), *c.error) << err->message();
        if (c.watermark_moved) {
            EXPECT_EQ(err->message(), naming::watermark_moved("sales.orders", "41", "57").message());
        }
    }
    // Given back exactly once whenever it was announced, and nothing stays.
    const auto announced = std::count(d.calls.begin(), d.calls.end(), "announce");
    const auto given_back = std::count(d.calls.begin(), d.calls.end(), "give_back");
    EXPECT_EQ(given_back, c.fail_at.count("announce") ? 0 : announced);
    EXPECT_TRUE(d.store.objects.empty());
    EXPECT_FALSE(d.staged.holds_announcement());
}

TEST(StagedRun, OrderOfStepsAndWhatFollowsEachFailure) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        if (c.marks_run) {
            run_case<true>(c);
        } else {
            run_case<false>(c);
        }
    }
}

TEST(StagedRun, ReleaseAfterTheGiveBackDoesNothing) {
    FakeDest<true, true> d(plain_run(RunKind::Replace));
    const platform::CancelToken live;
    d.prepare(Mode::Replace, live);
    d.release_lock(live);
    d.finalize(3, Mode::Replace, live);
    d.discard(live);
    EXPECT_EQ(std::count(d.calls.begin(), d.calls.end(), "give_back"), 1);
}

TEST(StagedRun, RecheckWithoutAResumePointReadsNothing) {
    FakeDest<true, true> d(plain_run(RunKind::Append));
    d.staged.look_again();  // dest_state found no state to resume from
    const platform::CancelToken live;
    d.prepare(Mode::Append, live);
    EXPECT_EQ(std::count(d.calls.begin(), d.calls.end(), "read_state"), 0);
}

TEST(StagedRun, PublishesEmptyOnlyForANestedReplace) {
    struct Row {
        uint64_t rows;
        Mode mode;
        bool nested;
        bool publishes;
    };
    const Row rows[] = {
        {0, Mode::Replace, true, true},   {0, Mode::Replace, false, false}, {0, Mode::Append, true, false},
        {0, Mode::Append, false, false},  {0, Mode::Merge, true, false},    {1, Mode::Replace, true, false},
        {1, Mode::Replace, false, false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(publishes_empty(r.rows, r.mode, r.nested), r.publishes)
            << r.rows << " rows, " << mode_keyword(r.mode) << (r.nested ? ", nested" : "");
    }
}

// An empty run through the whole sequence: what the destination table holds
// afterwards. A nested replace leaves exactly the source's (no) rows, with or
// without a table before; every other empty run leaves the table as it was.
TEST(StagedRun, EmptyRunLeavesTheTable) {
    struct Row {
        Mode mode;
        bool nested;
        bool exists;
        Table after;
    };
    const Row table[] = {
        {Mode::Replace, true, true, Table::Empty},    {Mode::Replace, true, false, Table::Empty},
        {Mode::Replace, false, true, Table::OldRows}, {Mode::Replace, false, false, Table::Absent},
        {Mode::Append, true, true, Table::OldRows},   {Mode::Append, true, false, Table::Absent},
        {Mode::Append, false, true, Table::OldRows},  {Mode::Append, false, false, Table::Absent},
    };
    for (const Row& r : table) {
        SCOPED_TRACE(std::string(mode_keyword(r.mode)) + (r.nested ? " nested" : "") +
                     (r.exists ? " into a table" : " into no table"));
        FakeDest<true, true> d(r.nested ? nested_run() : plain_run(kind_of(r.mode)));
        d.table = r.exists ? Table::OldRows : Table::Absent;
        const platform::CancelToken live;
        d.prepare(r.mode, live);
        d.finalize(0, r.mode, live);
        EXPECT_EQ(d.table, r.after);
        const bool published = std::count(d.calls.begin(), d.calls.end(), "publish") == 1;
        EXPECT_NE(published, std::count(d.calls.begin(), d.calls.end(), "drop_unpublished") == 1);
        EXPECT_TRUE(d.store.objects.empty());
    }
    // A destination that cannot publish an empty staging drops it instead.
    FakeDest<false, false> bq(nested_run());
    const platform::CancelToken live;
    bq.prepare(Mode::Replace, live);
    bq.finalize(0, Mode::Replace, live);
    EXPECT_EQ(bq.table, Table::OldRows);
    EXPECT_EQ(bq.calls.back(), "give_back");
    EXPECT_EQ(std::count(bq.calls.begin(), bq.calls.end(), "drop_unpublished"), 1);
}

}  // namespace
}  // namespace quarry::sink
