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

#include "core/common/naming.h"
#include "core/common/progress_counters.h"
#include "core/coord/tenure.h"
#include "guard_fake.h"
#include "scoped_env.h"

namespace quarry::logbased::run {
namespace {

using namespace std::chrono_literals;
using platform::CancelToken;
using platform::QueueStatus;
using quarry::testing::Borrowed;
using quarry::testing::MemStore;

enum class Stage : uint8_t { Open, Apply, Close };

const char* stage_name(Stage s) {
    switch (s) {
        case Stage::Open: return "open";
        case Stage::Apply: return "apply";
        case Stage::Close: return "close";
    }
    return "?";
}

class FakeStore;

// One unit of FakeStore; dropping it unclosed counts as abandoned.
struct FakeUnit final : ChangeUnit {
    FakeUnit(FakeStore& s, std::string d, uint64_t p) : store(&s), dest(std::move(d)), pin(p) {}
    FakeUnit(FakeUnit&& other) noexcept
        : ChangeUnit(std::move(other)),
          store(other.store),
          dest(std::move(other.dest)),
          pin(other.pin),
          closed(std::exchange(other.closed, true)) {}
    FakeUnit& operator=(FakeUnit&&) = delete;
    ~FakeUnit() override;
    [[nodiscard]] uint64_t unit_pin() const noexcept override { return pin; }

    FakeStore* store;
    std::string dest;
    uint64_t pin;
    bool closed = false;
};

// A destination that keeps what a real one would make durable: a member's
// watermark becomes its stored position only when its unit closes. Its
// claims always hold; its tables' guard stores are in memory.
class FakeStore final : public StoreOf<FakeStore, FakeUnit> {
public:
    struct Fault {
        Stage stage;
        std::string text;
        std::chrono::milliseconds delay{0};  // before failing: orders the failures of lanes
    };

    explicit FakeStore(size_t lanes, WindowUnits units = WindowUnits::PerMember) {
        size_as(run::Sizing{}, lanes, units);
    }

    FakeUnit open_tx(std::span<const std::string> keys, std::string_view, const CancelToken& cancel,
                     std::optional<uint64_t> pin = std::nullopt) {
        // The unit is opened by the lease keys: "sales." and the table. A
        // unit over several tables is named by them all, joined by ",".
        std::string dest;
        for (const auto& key : keys) dest += (dest.empty() ? "" : ",") + key.substr(6);
        try {
            if (pin) {
                std::lock_guard lock(mu_);
                pinned.emplace_back(dest, *pin);
            }
            if (pin && marks_fault && marks_fault->stage == Stage::Open) throw Error::transfer(marks_fault->text);
            for (const auto& key : keys) maybe_fail(key.substr(6), Stage::Open, cancel);
        } catch (...) {
            ended(dest, false);
            throw;
        }
        std::lock_guard lock(mu_);
        ++opened[dest];
        return FakeUnit(*this, dest, unit_pins.contains(dest) ? unit_pins.at(dest) : 0);
    }

    Applied apply(ChangeUnit& unit, std::string_view dest_table, std::string_view, std::string_view source_id,
                  const DrainOutcome& w, const CancelToken& cancel) override {
        const std::string dest(dest_table);
        {
            std::unique_lock lock(mu_);
            ++running_;
            max_running = std::max(max_running, running_);
            cv_.notify_all();
            // Lanes that are meant to overlap wait here until their whole
            // batch of `hold_until_running` has arrived.
            const int n = arrived_++;
            const int batch_end = hold_until_running ? (n / hold_until_running + 1) * hold_until_running : 0;
            cv_.notify_all();
            cv_.wait_for(lock, 2s, [&] { return arrived_ >= batch_end || cancel.cancelled(); });
            if (block_apply) cv_.wait(lock, cancel.stop_token(), [] { return false; });
            --running_;
        }
        if (const uint32_t us = apply_micros.load()) {
            std::mutex m;
            std::unique_lock pause(m);
            std::condition_variable_any cv;
            cv.wait_for(pause, cancel.stop_token(), std::chrono::microseconds(us), [] { return false; });
        }
        if (cancel.cancelled()) throw Error::cancelled("cancelled in apply");
        maybe_fail(dest, Stage::Apply, cancel);
        if (dest == "boom") throw std::runtime_error("boom");
        (void)unit_as<FakeUnit>(unit);
        const uint64_t rows = rows_per_window.contains(dest) ? rows_per_window.at(dest) : 0;
        return {rows, lease::Watermark::set(dest, std::string(source_id), w.end, rows)};
    }

    // With `groups_apply`, every member in turn through `apply`; without,
    // the interface's own refusal.
    std::vector<Applied> apply_group(ChangeUnit& unit, std::span<const Member> members, const DrainOutcome& w,
                                     size_t lanes, const CancelToken& cancel) override {
        if (!groups_apply) return ChangeStore::apply_group(unit, members, w, lanes, cancel);
        group_lanes.push_back(lanes);
        std::vector<Applied> out;
        for (const Member& m : members)
            out.push_back(apply(unit, m.dest_table, m.source_table, m.source_id, w, cancel));
        return out;
    }

    void close_tx(FakeUnit unit, std::span<const lease::Watermark> marks, std::string_view, const CancelToken& cancel) {
        if (!marks.empty() && marks_fault && marks_fault->stage == Stage::Close)
            throw Error::transfer(marks_fault->text);
        for (const auto& mark : marks) maybe_fail(mark.dest_table, Stage::Close, cancel);
        if (marks.empty()) maybe_fail(unit.dest, Stage::Close, cancel);
        {
            std::lock_guard lock(mu_);
            unit.closed = true;
            for (const auto& mark : marks) durable[mark.dest_table] = mark.position;
            // With `vary_lanes`, the next window finds 1, 2, 3 or 4 lanes: the
            // task asks only once every lane of this one has been joined.
            if (vary_lanes) size_as(run::Sizing{}, 1 + (++closes_ % 4), window_units());
        }
        ended(unit.dest, true);
    }

    void ended(const std::string& dest, bool ok) {
        std::lock_guard lock(mu_);
        ends.emplace_back(dest, ok);
    }

    void fail(const std::string& dest, Fault f) { faults[dest] = std::move(f); }

    void settle(std::string_view table, std::string_view, bool ok) override {
        std::lock_guard lock(mu_);
        settled.emplace_back(table, ok);
    }

    // ---- the claims: always held ----
    std::string lease_key(std::string_view table) const override { return "sales." + std::string(table); }
    void lease_open(std::span<const std::string> keys, std::string_view token, const CancelToken&) override {
        std::lock_guard lock(mu_);
        for (const auto& key : keys) guards_[key.substr(6)].claims[{key, std::string(token)}] = {300, false};
    }
    uint64_t lease_renew(std::span<const std::string> keys, std::string_view, const CancelToken&) override {
        return keys.size();
    }
    std::vector<std::string> lease_unclaimed(std::string_view, const CancelToken&) override {
        std::lock_guard lock(mu_);
        std::vector<std::string> keys;
        for (const auto& [table, store] : guards_) keys.push_back(lease_key(table));
        return keys;
    }
    lease::TableGuard guard(std::string_view table) override {
        std::lock_guard lock(mu_);
        return {std::make_unique<Borrowed>(guards_[std::string(table)]), std::string(table)};
    }
    void close_run(std::string_view, const CancelToken&) override {}

    // ---- before the lease: nothing to resolve ----
    void reach(const CancelToken&) override {}
    void resolve_names(std::span<const std::string>, const CancelToken&) override {}
    std::optional<naming::StateRow> read_state(std::string_view, std::string_view, const CancelToken&) override {
        return std::nullopt;
    }
    std::vector<DestColumn> columns_of(std::string_view, const CancelToken&) override { return {}; }
    void bootstrap_finish(ChangeUnit&, std::string_view, std::span<const std::string>, const CancelToken&) override {}
    [[nodiscard]] size_t units_at_once() const noexcept override { return units; }

    // Written before the task starts or read after it ended.
    std::map<std::string, Fault> faults;
    // A failure of every unit opened with a pin (at Open), or of every close
    // with marks (at Close).
    std::optional<Fault> marks_fault;
    std::map<std::string, uint64_t> unit_pins;  // dest -> the pin its units carry
    // The units opened with a pin, and that pin, in order.
    std::vector<std::pair<std::string, uint64_t>> pinned;
    // Every settle, in order.
    std::vector<std::pair<std::string, bool>> settled;
    std::map<std::string, uint64_t> rows_per_window;
    std::map<std::string, uint64_t> durable;  // dest -> stored position
    std::map<std::string, int> opened;
    // How each unit ended, in order: closed (true), or failed to open or
    // dropped unclosed (false).
    std::vector<std::pair<std::string, bool>> ends;
    std::atomic<int> abandoned{0};
    int max_running = 0;
    int hold_until_running = 0;
    bool block_apply = false;
    bool vary_lanes = false;
    bool groups_apply = true;
    std::vector<size_t> group_lanes;        // the lane count of every group apply
    std::atomic<uint32_t> apply_micros{0};  // a pause inside every apply
    size_t units = SIZE_MAX;                // units open at once

    [[nodiscard]] int running() {
        std::lock_guard lock(mu_);
        return running_;
    }

private:
    void maybe_fail(const std::string& dest, Stage stage, const CancelToken& cancel) {
        auto it = faults.find(dest);
        if (it == faults.end() || it->second.stage != stage) return;
        std::mutex m;
        std::unique_lock lock(m);
        std::condition_variable_any cv;
        cv.wait_for(lock, cancel.stop_token(), it->second.delay, [] { return false; });
        throw Error::transfer(it->second.text);
    }

    std::mutex mu_;
    std::condition_variable_any cv_;
    int running_ = 0;
    int arrived_ = 0;
    size_t closes_ = 0;
    std::map<std::string, MemStore> guards_;
};

FakeUnit::~FakeUnit() {
    if (closed) return;
    ++store->abandoned;
    store->ended(dest, false);
}

// The run's writes into `store` under a tenure on `dests`, given back when
// dropped.
class Writes {
public:
    Writes(const std::shared_ptr<FakeStore>& store, const std::vector<std::string>& dests)
        : tenure_(lease::Tenure::acquire(
              store, naming::RunId::mint_token(naming::RunKind::LogBased, "postgres://src/db"), dests, CancelToken())),
          writes_(std::make_shared<RunWrites>(*tenure_, store)) {}
    Writes(const Writes&) = delete;
    Writes& operator=(const Writes&) = delete;
    ~Writes() { tenure_->release(CancelToken()); }

    [[nodiscard]] std::shared_ptr<RunWrites> get() const { return writes_; }
    // What the run's keeper does once it finds a claim gone.
    void lose_claim() const { (void)tenure_->lost_signal().cancel(); }

private:
    std::unique_ptr<lease::Tenure> tenure_;
    std::shared_ptr<RunWrites> writes_;
};

std::vector<Member> members_of(std::vector<std::string> dests) {
    std::vector<Member> out;
    for (auto& d : dests) out.push_back({d, "public." + d, "src::public." + d});
    return out;
}

DrainOutcome window_at(uint64_t start, uint64_t end) {
    DrainOutcome w;
    w.start = start;
    w.end = end;
    return w;
}

constexpr uint64_t kResume = 100;

// Runs the task over `windows` (sent before it starts; the channel holds them
// all) and gives its result and the last applied position.
struct TaskRun {
    ApplyResult result;
    uint64_t applied;
    bool applied_closed;
    QueueStatus send_after;
};

TaskRun run_task_members(std::shared_ptr<FakeStore> target, std::vector<Member> members, std::vector<DrainOutcome> windows) {
    auto [tx, rx] = platform::channel<DrainOutcome>(std::max<size_t>(windows.size(), 1));
    auto [applied_tx, applied_rx] = platform::watch_channel(kResume);
    for (auto& w : windows) EXPECT_EQ(tx.send(std::move(w), CancelToken()), QueueStatus::Ok);
    std::vector<std::string> dests;
    for (const Member& m : members) dests.push_back(m.dest_table);
    const Writes writes(target, dests);
    auto task = spawn_apply_task(std::move(members), writes.get(), std::move(rx), std::move(applied_tx));
    // A run without faults ends only when the drain side closes; one with
    // faults must end on its own, and close the channel for the probe below.
    if (target->faults.empty() && target->groups_apply) tx.close();
    auto joined = std::move(task).join(CancelToken());
    EXPECT_TRUE(joined.ok());
    TaskRun r{joined.ok() ? std::move(joined.value()) : ApplyResult(Error::transfer("join")), applied_rx.latest(),
              applied_rx.closed(), QueueStatus::Ok};
    r.send_after = tx ? tx.send(window_at(0, 1), CancelToken()) : QueueStatus::Closed;
    return r;
}

TaskRun run_task(std::shared_ptr<FakeStore> target, std::vector<std::string> dests, std::vector<DrainOutcome> windows) {
    return run_task_members(std::move(target), members_of(std::move(dests)), std::move(windows));
}

std::vector<uint64_t> totals(const ApplyResult& r) {
    if (const auto* e = std::get_if<Error>(&r)) ADD_FAILURE() << e->message();
    return std::get<std::vector<uint64_t>>(r);
}

TEST(ApplyWindows, ChannelClosingFirstGivesZeros) {
    auto target = std::make_shared<FakeStore>(4);
    const TaskRun r = run_task(target, {"a", "b", "c"}, {});
    EXPECT_EQ(totals(r.result), (std::vector<uint64_t>{0, 0, 0}));
    EXPECT_EQ(r.applied, kResume);
    EXPECT_TRUE(r.applied_closed);
    EXPECT_TRUE(target->opened.empty());
}

TEST(ApplyWindows, EveryMemberGetsItsUnitAndWatermarkInAnEmptyWindow) {
    for (size_t lanes : {1, 4}) {
        auto target = std::make_shared<FakeStore>(lanes);
        target->rows_per_window = {{"b", 2}};
        const TaskRun r = run_task(target, {"a", "b", "c"}, {window_at(100, 150), window_at(150, 200)});
        EXPECT_EQ(totals(r.result), (std::vector<uint64_t>{0, 4, 0})) << lanes;
        EXPECT_EQ(r.applied, 200u);
        EXPECT_EQ(target->durable, (std::map<std::string, uint64_t>{{"a", 200}, {"b", 200}, {"c", 200}}));
        EXPECT_EQ(target->opened, (std::map<std::string, int>{{"a", 2}, {"b", 2}, {"c", 2}}));
        EXPECT_EQ(target->ends.size(), 6u);
        EXPECT_TRUE(std::all_of(target->ends.begin(), target->ends.end(), [](auto& s) { return s.second; }));
        EXPECT_EQ(target->abandoned, 0);
    }
}

// A window that ends inside a transaction, with a part for each of `dests`.
DrainOutcome partial_at(uint64_t at, const std::vector<std::string>& dests) {
    DrainOutcome w = window_at(at, at);
    w.partial = true;
    auto& tables = std::get<ReplicaTables>(w.tables).tables;
    for (const std::string& d : dests) tables.emplace("public." + d, TableWindow<Collapsed>{});
    return w;
}

TEST(ApplyWindows, PartialWindowsGoIntoOneUnitThatTheirTransactionsLastWindowCloses) {
    for (size_t lanes : {1, 4}) {
        SCOPED_TRACE(lanes);
        auto target = std::make_shared<FakeStore>(lanes);
        target->rows_per_window = {{"a", 2}, {"b", 3}};
        const TaskRun r = run_task(target, {"a", "b", "c"},
                                   {partial_at(100, {"a", "b"}), partial_at(100, {"a"}), window_at(100, 150)});
        EXPECT_EQ(totals(r.result), (std::vector<uint64_t>{6, 9, 0}));
        EXPECT_EQ(r.applied, 150u);
        EXPECT_EQ(target->durable, (std::map<std::string, uint64_t>{{"a", 150}, {"b", 150}, {"c", 150}}));
        // One unit per member for the whole transaction.
        EXPECT_EQ(target->opened, (std::map<std::string, int>{{"a", 1}, {"b", 1}, {"c", 1}}));
        EXPECT_EQ(target->ends.size(), 3u);
        EXPECT_TRUE(std::all_of(target->ends.begin(), target->ends.end(), [](auto& s) { return s.second; }));
        EXPECT_EQ(target->abandoned, 0);
    }
}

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

TEST(ApplyWindows, PartialWindowsWithoutTheirLastAreNeverMadeDurableNorCounted) {
    for (size_t lanes : {1, 4}) {
        SCOPED_TRACE(lanes);
        auto target = std::make_shared<FakeStore>(lanes);
        target->rows_per_window = {{"a", 2}};
        const TaskRun r = run_task(target, {"a", "b"}, {window_at(100, 120), partial_at(120, {"a"})});
        EXPECT_EQ(totals(r.result), (std::vector<uint64_t>{2, 0}));
        EXPECT_EQ(r.applied, 120u);
        EXPECT_EQ(target->durable, (std::map<std::string, uint64_t>{{"a", 120}, {"b", 120}}));
        // The first window's two units closed; the partial one was dropped.
        std::sort(target->ends.begin(), target->ends.end());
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
        target->units = 2;
        target->rows_per_window = {{"a", 2}, {"b", 3}, {"c", 5}};
        const TaskRun r =
            run_task(target, {"a", "b", "c"},
                     {partial_at(100, {"a", "b"}), partial_at(100, {"c"}), window_at(100, 150), window_at(150, 160)});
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
        EXPECT_EQ(cut->opened, (std::map<std::string, int>{{"a,b,c", 1}}));
        EXPECT_EQ(cut->abandoned, 1);

        // A member that already holds the transaction takes no part in its
        // parts, yet the last window, which reaches past where it stands,
        // takes it: the unit holds its table from the start.
        auto ahead = std::make_shared<FakeStore>(lanes);
        ahead->units = 2;
        std::vector<Member> members = members_of({"a", "b", "c"});
        members[0].stored = 120;
        const TaskRun r2 =
            run_task_members(ahead, members, {partial_at(100, {"b"}), partial_at(100, {"c"}), window_at(100, 150)});
        EXPECT_EQ(totals(r2.result), (std::vector<uint64_t>{0, 0, 0}));
        EXPECT_EQ(ahead->opened, (std::map<std::string, int>{{"a,b,c", 1}}));
        EXPECT_EQ(ahead->durable, (std::map<std::string, uint64_t>{{"a", 150}, {"b", 150}, {"c", 150}}));
    }
}

TEST(ApplyWindows, ChoosesTheWayByLanesAndMembers) {
    EXPECT_EQ(choose_way(3, 1), ApplyWay::Serial);
    EXPECT_EQ(choose_way(1, 4), ApplyWay::Serial);
    EXPECT_EQ(choose_way(2, 2), ApplyWay::Parallel);
    EXPECT_EQ(choose_way(3, 64), ApplyWay::Parallel);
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

// Serial: a failure at any stage of any member leaves the earlier members
// durable, the failing one and the later ones at their old watermark, and
// publishes nothing.
TEST(ApplyWindows, SerialFailureTable) {
    const std::vector<std::string> dests = {"a", "b", "c"};
    for (Stage stage : {Stage::Open, Stage::Apply, Stage::Close}) {
        for (size_t at = 0; at < dests.size(); ++at) {
            SCOPED_TRACE(std::string(stage_name(stage)) + " fails at member " + std::to_string(at));
            auto target = std::make_shared<FakeStore>(1);
            target->fail(dests[at], {stage, "failed " + dests[at]});
            const TaskRun r = run_task(target, dests, {window_at(100, 150), window_at(150, 200)});
            const auto* err = std::get_if<Error>(&r.result);
            ASSERT_NE(err, nullptr);
            EXPECT_EQ(err->message(), "failed " + dests[at]);
            EXPECT_EQ(r.applied, kResume);
            EXPECT_TRUE(r.applied_closed);
            EXPECT_EQ(r.send_after, QueueStatus::Closed);
            std::map<std::string, uint64_t> want;
            for (size_t i = 0; i < at; ++i) want[dests[i]] = 150;
            EXPECT_EQ(target->durable, want);
            // Settled up to and including the failing member, which failed.
            ASSERT_EQ(target->ends.size(), at + 1);
            for (size_t i = 0; i <= at; ++i) {
                EXPECT_EQ(target->ends[i], std::make_pair(dests[i], i < at));
            }
            // A unit opened and not closed was abandoned, never committed.
            EXPECT_EQ(target->abandoned, stage == Stage::Open ? 0 : 1);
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
        target->fail("a", {stage, "a failed late", 100ms});
        target->fail("c", {stage, "c failed first", 0ms});
        target->rows_per_window = {{"b", 5}};
        const TaskRun r = run_task(target, {"a", "b", "c"}, {window_at(100, 150)});
        const auto* err = std::get_if<Error>(&r.result);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(err->message(), "c failed first");
        EXPECT_EQ(r.applied, kResume);
        EXPECT_EQ(r.send_after, QueueStatus::Closed);
        EXPECT_EQ(target->durable, (std::map<std::string, uint64_t>{{"b", 150}}));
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
    for (const auto& c : cases) {
        auto target = std::make_shared<FakeStore>(c.lanes);
        target->hold_until_running = c.want_max;
        const TaskRun r = run_task(target, c.dests, {window_at(1, 2)});
        EXPECT_EQ(totals(r.result).size(), c.dests.size());
        EXPECT_EQ(target->max_running, c.want_max) << c.lanes;
        EXPECT_EQ(target->durable.size(), c.dests.size());
    }
}

TEST(ApplyWindows, ProgressRowsGrowByEachWindowAndNotByAFailedOne) {
    progress::Counters call;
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
        EXPECT_EQ(call.rows.load(), (end - 100) / 50 * 7);
        EXPECT_TRUE(call.rows_exact.load());
    }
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
    for (const char* t : {"src.x", "src.y"}) {
        Collapsed c;
        c.events = 2;
        parts.tables.emplace(t, TableWindow<Collapsed>{std::move(c), nullptr});
    }
    w.tables = std::move(parts);
    ASSERT_EQ(tx.send(std::move(w), CancelToken()), QueueStatus::Ok);
    const Writes writes(target, {"a"});
    auto task = spawn_apply_task(members_of({"a"}), writes.get(), std::move(rx), std::move(applied_tx));
    while (applied_rx.latest() != 123456789012u) ASSERT_TRUE(applied_rx.changed(CancelToken()));
    tx.close();
    auto joined = std::move(task).join(CancelToken());
    const std::string err = ::testing::internal::GetCapturedStderr();
    // One line; the seconds with one decimal.
    const std::string head = "[log_based] applied lsn=123456789012 events=4 in ";
    ASSERT_TRUE(err.starts_with(head)) << err;
    const std::string secs = err.substr(head.size());
    EXPECT_TRUE(secs.ends_with("s\n") && secs.find('\n') == secs.size() - 1) << err;
    const size_t dot = secs.find('.');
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
        target->block_apply = true;
        auto [tx, rx] = platform::channel<DrainOutcome>(1);
        auto [applied_tx, applied_rx] = platform::watch_channel(kResume);
        ASSERT_EQ(tx.send(window_at(1, 2), CancelToken()), QueueStatus::Ok);
        {
            const Writes writes(target, {"a", "b", "c"});
            auto task =
                spawn_apply_task(members_of({"a", "b", "c"}), writes.get(), std::move(rx), std::move(applied_tx));
            while (target->running() < static_cast<int>(lanes)) std::this_thread::sleep_for(1ms);
        }  // dropped here: cancels and joins
        EXPECT_EQ(target->running(), 0);
        EXPECT_TRUE(target->durable.empty());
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
        target->block_apply = at == At::InsideAWindow;
        auto [tx, rx] = platform::channel<DrainOutcome>(1);
        auto [applied_tx, applied_rx] = platform::watch_channel(kResume);
        const auto ended = std::make_shared<platform::Interrupt>();
        const Writes writes(target, {"a", "b"});
        if (at == At::BeforeAWindow) writes.lose_claim();
        if (at != At::Waiting) {
            ASSERT_EQ(tx.send(window_at(100, 150), CancelToken()), QueueStatus::Ok);
        }
        auto task = spawn_apply_task(members_of({"a", "b"}), writes.get(), std::move(rx), std::move(applied_tx), ended);
        if (at == At::InsideAWindow)
            while (target->running() < 2) std::this_thread::sleep_for(1ms);
        if (at != At::BeforeAWindow) writes.lose_claim();
        // The channel stays open: only the loss can end the task.
        auto joined = std::move(task).join(CancelToken());
        ASSERT_TRUE(joined.ok());
        const Error* e = std::get_if<Error>(&joined.value());
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->kind(), ErrorKind::Locked);
        EXPECT_EQ(e->message().rfind("sales.a, sales.b: this drain no longer holds the table", 0), 0u) << e->message();
        EXPECT_TRUE(ended->fired());
        EXPECT_TRUE(target->durable.empty());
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
        auto joined = std::move(task).join(cancel);
        ASSERT_FALSE(joined.ok());
        EXPECT_EQ(apply_task_panicked(joined.error()).message(),
                  "log_based: apply task panicked: the run was cancelled");
    }
    {
        auto target = std::make_shared<FakeStore>(1);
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
        auto task = AbortOnDrop<int>::spawn([](const CancelToken&) { return 7; });
        auto moved = std::move(task);
        auto joined = std::move(moved).join(CancelToken());
        ASSERT_TRUE(joined.ok());
        EXPECT_EQ(joined.value(), 7);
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
        const bool drop = round % 2 == 1;
        auto target = std::make_shared<FakeStore>(1);
        target->vary_lanes = true;
        target->apply_micros = 200;
        for (const auto& d : dests) target->rows_per_window[d] = 1;
        auto [tx, rx] = platform::channel<DrainOutcome>(1);
        auto [applied_tx, applied_rx] = platform::watch_channel(0);
        std::vector<uint64_t> seen;
        std::thread reader([&, rx2 = applied_rx]() mutable {
            while (rx2.changed(CancelToken())) seen.push_back(rx2.latest());
        });
        constexpr uint64_t kWindows = 30;
        {
            const Writes writes(target, dests);
            std::optional<AbortOnDrop<ApplyResult>> task;
            task.emplace(spawn_apply_task(members_of(dests), writes.get(), std::move(rx), std::move(applied_tx)));
            std::thread drain([&, tx = std::move(tx)]() mutable {
                for (uint64_t w = 1; w <= kWindows; ++w) {
                    if (tx.send(window_at(w - 1, w), CancelToken()) != QueueStatus::Ok) return;
                }
            });
            if (drop) {
                while (applied_rx.latest() < kWindows / 2 && !applied_rx.closed()) {
                    (void)applied_rx.changed(CancelToken());
                }
                task.reset();  // dropped mid-stream
            } else {
                auto joined = std::move(*task).join(CancelToken());
                ASSERT_TRUE(joined.ok());
                EXPECT_EQ(totals(joined.value()), std::vector<uint64_t>(dests.size(), kWindows));
            }
            drain.join();
        }
        reader.join();
        const uint64_t last = applied_rx.latest();
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
        if (!drop) {
            EXPECT_EQ(last, kWindows);
        }
        for (const auto& d : dests) {
            const uint64_t at = target->durable[d];
            EXPECT_TRUE(at == last || at == last + 1) << d << " at " << at << ", published " << last;
        }
    }
}

}  // namespace
}  // namespace quarry::logbased::run
