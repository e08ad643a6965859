#pragma once
// A change store in memory for the apply task's tests, with the run's writes
// into it and the task run over a list of windows: what a real destination
// would make durable becomes a member's stored position only when its unit
// closes, and a test can make any member fail at any stage of its unit.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/common/naming.h"
#include "core/coord/tenure.h"
#include "core/logbased/apply_task.h"
#include "guard_fake.h"

namespace quarry::logbased::run::apply_fake {

using platform::CancelToken;
using platform::QueueStatus;
using quarry::testing::Borrowed;
using quarry::testing::MemStore;

enum class Stage : uint8_t { Open, Apply, Prepare, Close };

inline const char* stage_name(Stage s) {
    switch (s) {
        case Stage::Open: return "open";
        case Stage::Apply: return "apply";
        case Stage::Prepare: return "prepare";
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
          closed(std::exchange(other.closed, true)),
          prepared(other.prepared) {}
    FakeUnit& operator=(FakeUnit&&) = delete;
    ~FakeUnit() override;
    [[nodiscard]] uint64_t unit_pin() const noexcept override { return pin; }

    FakeStore* store;
    std::string dest;
    uint64_t pin;
    bool closed = false;
    bool prepared = false;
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
        // Ended on a lock (LockEnded, `text` its message): a wait of
        // `waited` that ran out, held by `holders`, or a deadlock where
        // `waited` is empty; on the first `times` tries only.
        bool lock = false;
        std::string waited;
        std::string holders;
        int times = 1 << 30;
        int fired = 0;  // how many times it failed: one lane per member touches it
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
            cv_.wait_for(lock, std::chrono::seconds(2), [&] { return arrived_ >= batch_end || cancel.cancelled(); });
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

    // A store whose windows go together prepares a unit's close (Stage::Prepare)
    // before its close commits it (Stage::Close).
    void prepare_close(ChangeUnit& any, std::span<const lease::Watermark> marks, std::string_view token,
                       const CancelToken& cancel) override {
        if (window_units() != WindowUnits::Together) return ChangeStore::prepare_close(any, marks, token, cancel);
        FakeUnit& unit = unit_as<FakeUnit>(any);
        for (const auto& mark : marks) maybe_fail(mark.dest_table, Stage::Prepare, cancel);
        std::lock_guard lock(mu_);
        unit.prepared = true;
        steps.push_back("prepare " + unit.dest);
    }

    void close_tx(FakeUnit unit, std::span<const lease::Watermark> marks, std::string_view, const CancelToken& cancel) {
        // A unit of one member; a unit over the whole group commits alone.
        if (window_units() == WindowUnits::Together && !marks.empty() && !unit.prepared &&
            unit.dest.find(',') == std::string::npos)
            throw Error::transfer("closed unprepared: " + unit.dest);
        if (!marks.empty() && marks_fault && marks_fault->stage == Stage::Close)
            throw Error::transfer(marks_fault->text);
        for (const auto& mark : marks) maybe_fail(mark.dest_table, Stage::Close, cancel);
        if (marks.empty()) maybe_fail(unit.dest, Stage::Close, cancel);
        {
            std::lock_guard lock(mu_);
            unit.closed = true;
            steps.push_back("close " + unit.dest);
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
    // Every prepared close ("prepare a") and every close ("close a"), in order.
    std::vector<std::string> steps;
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
        Fault& f = it->second;
        if (!f.lock) throw Error::transfer(f.text);
        if (f.fired >= f.times) return;
        ++f.fired;
        throw LockEnded(f.text, "log_based: mysql load rows", "`sales`.`" + dest + "`", f.waited, f.holders);
    }

    std::mutex mu_;
    std::condition_variable_any cv_;
    int running_ = 0;
    int arrived_ = 0;
    size_t closes_ = 0;
    std::map<std::string, MemStore> guards_;
};

inline FakeUnit::~FakeUnit() {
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

inline std::vector<Member> members_of(std::vector<std::string> dests) {
    std::vector<Member> out;
    for (auto& d : dests) out.push_back({d, "public." + d, "src::public." + d});
    return out;
}

inline DrainOutcome window_at(uint64_t start, uint64_t end) {
    DrainOutcome w;
    w.start = start;
    w.end = end;
    return w;
}

inline constexpr uint64_t kResume = 100;

// Runs the task over `windows` (sent before it starts; the channel holds them
// all) and gives its result and the last applied position.
struct TaskRun {
    ApplyResult result;
    uint64_t applied;
    bool applied_closed;
    QueueStatus send_after;
};

inline TaskRun run_task_members(std::shared_ptr<FakeStore> target, std::vector<Member> members,
                                std::vector<DrainOutcome> windows) {
    auto [tx, rx] = platform::channel<DrainOutcome>(std::max<size_t>(windows.size(), 1));
    auto [applied_tx, applied_rx] = platform::watch_channel(kResume);
    for (auto& w : windows) EXPECT_EQ(tx.send(std::move(w), CancelToken()), QueueStatus::Ok);
    std::vector<std::string> dests;
    for (const Member& m : members) dests.push_back(m.dest_table);
    const Writes writes(target, dests);
    auto task = spawn_apply_task(std::move(members), writes.get(), std::move(rx), std::move(applied_tx));
    // A run without faults (or only with locks it outlasts: fewer than its
    // tries) ends only when the drain side closes; one with faults must end
    // on its own, and close the channel for the probe below.
    const bool outlasts = std::all_of(target->faults.begin(), target->faults.end(),
                                      [](const auto& f) { return f.second.lock && f.second.times < 3; });
    if (outlasts && target->groups_apply) tx.close();
    auto joined = std::move(task).join(CancelToken());
    EXPECT_TRUE(joined.ok());
    TaskRun r{joined.ok() ? std::move(joined.value()) : ApplyResult(Error::transfer("join")), applied_rx.latest(),
              applied_rx.closed(), QueueStatus::Ok};
    r.send_after = tx ? tx.send(window_at(0, 1), CancelToken()) : QueueStatus::Closed;
    return r;
}

inline TaskRun run_task(std::shared_ptr<FakeStore> target, std::vector<std::string> dests,
                        std::vector<DrainOutcome> windows) {
    return run_task_members(std::move(target), members_of(std::move(dests)), std::move(windows));
}

inline std::vector<uint64_t> totals(const ApplyResult& r) {
    if (const auto* e = std::get_if<Error>(&r)) ADD_FAILURE() << e->message();
    return std::get<std::vector<uint64_t>>(r);
}

// A window that ends inside a transaction, with a part for each of `dests`.
inline DrainOutcome partial_at(uint64_t at, const std::vector<std::string>& dests) {
    DrainOutcome w = window_at(at, at);
    w.partial = true;
    auto& tables = std::get<ReplicaTables>(w.tables).tables;
    for (const std::string& d : dests) tables.emplace("public." + d, TableWindow<Collapsed>{});
    return w;
}

}  // namespace quarry::logbased::run::apply_fake
