#include "core/logbased/apply_task.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>

#include "core/common/progress_counters.h"
#include "core/common/run_context.h"
#include "core/common/stderr.h"
#include "core/coord/keeper.h"
#include "core/coord/lease.h"
#include "core/logbased/sizing.h"
#include "core/sink/lock_wait.h"
#include "platform/join_set.h"

namespace quarry::logbased::run {

namespace {

using Clock = std::chrono::steady_clock;

void debug_line(const DrainOutcome& w, Clock::time_point started) {
    const double secs = std::chrono::duration<double>(Clock::now() - started).count();
    char tail[64];
    std::snprintf(tail, sizeof tail, " in %.1fs\n", secs);
    progress::write_stderr("[log_based] applied lsn=" + std::to_string(w.end) +
                           " events=" + std::to_string(window_events(w.tables)) + tail);
}

// How many times a window is applied that the destination ends on a lock
// each time, before the call fails.
constexpr int kLockTries = sink::lock_wait::kTries;

void taken_back_line(const DrainOutcome& w, const LockEnded& e) {
    progress::write_stderr("[log_based] taken back lsn=" + std::to_string(w.end) + ", applying again: " +
                           e.message() + "\n");
}

// The failure of a window that every try ended on a lock (`e`, the last).
Error given_up(const LockEnded& e, int tries) {
    constexpr std::string_view kOutcome =
        "Nothing of the window was applied, and the follow's position stays where it was. End or commit that "
        "session, then run again.";
    if (e.waited().empty())
        return Error::transfer(e.message() + "; the same ended each of " + std::to_string(tries) +
                               " tries of the window. Run again.");
    return sink::lock_wait::exhausted(e.step(), e.relation(), tries, e.waited(),
                                      e.holders().empty() ? "the server does not say which session" : e.holders(),
                                      kOutcome);
}

// The members' units of a window whose store takes them together, each
// applied and its close prepared, none closed yet.
using StagedUnits = std::vector<std::optional<RunWrites::Staged>>;

// The staged units dropped unclosed, since another member's failed: nothing
// of them becomes durable, and their members are settled as failed.
void drop_staged(RunWrites& writes, const std::vector<Member>& members, StagedUnits& staged) {
    for (size_t i = 0; i < members.size(); ++i) {
        if (!staged[i]) continue;
        staged[i].reset();
        writes.settle(members[i], false);
    }
}

// Closes every staged unit, in member order, once all of them are staged:
// what can fail at a close short of its commit has run for each, so none
// commits unless all could. A commit that fails still drops the units after
// it, but cannot take back those before it: their members keep the window,
// each with its own stored position, and the next call applies it to the
// others (Member::stored).
void close_staged(RunWrites& writes, const std::vector<Member>& members, StagedUnits& staged,
                  std::vector<uint64_t>& totals, const platform::CancelToken& cancel) {
    for (size_t i = 0; i < members.size(); ++i) {
        if (!staged[i]) continue;
        RunWrites::Staged unit = std::move(*staged[i]);
        staged[i].reset();
        try {
            totals[i] += writes.close_member(members[i], std::move(unit), cancel);
        } catch (...) {
            drop_staged(writes, members, staged);
            throw;
        }
    }
}

// One member after another; the first failure ends the window. Where the
// store takes a window's members together, every member is applied and its
// close prepared before any closes.
void apply_serial(RunWrites& writes, const std::vector<Member>& members, const DrainOutcome& w,
                  std::vector<uint64_t>& totals, std::vector<HeldPart>& held, const platform::CancelToken& cancel) {
    if (writes.window_units() != WindowUnits::Together) {
        for (size_t i = 0; i < members.size(); ++i) totals[i] += writes.apply_member(members[i], w, cancel, &held[i]);
        return;
    }
    StagedUnits staged(members.size());
    try {
        for (size_t i = 0; i < members.size(); ++i) staged[i] = writes.stage_member(members[i], w, cancel, &held[i]);
    } catch (...) {
        drop_staged(writes, members, staged);
        throw;
    }
    close_staged(writes, members, staged, totals, cancel);
}

// Every lane runs to its end whatever the others give; the first error in
// completion order wins. Totals move only when every lane succeeded, so a
// failed window adds nothing to any member. Where the store takes a
// window's members together, a lane stages its member's unit, and the units
// close only once every lane succeeded.
void apply_parallel(RunWrites& writes, const std::vector<Member>& members, const DrainOutcome& w, size_t lanes,
                    std::vector<uint64_t>& totals, std::vector<HeldPart>& held, const platform::CancelToken& cancel) {
    const bool together = writes.window_units() == WindowUnits::Together;
    // Each lane writes only its own member's slot.
    StagedUnits staged(members.size());
    progress::Counters* counters = progress::current();
    platform::JoinSet<std::pair<size_t, uint64_t>> set(cancel);
    size_t next = 0;
    const auto start_next = [&] {
        const size_t i = next++;
        set.spawn([&, i, counters](const platform::CancelToken& lane_cancel) {
            progress::Adopt adopt(counters);
            if (!together)
                return std::pair<size_t, uint64_t>(i, writes.apply_member(members[i], w, lane_cancel, &held[i]));
            staged[i] = writes.stage_member(members[i], w, lane_cancel, &held[i]);
            return std::pair<size_t, uint64_t>(i, 0);
        });
    };
    while (next < members.size() && set.size() < lanes) start_next();

    std::vector<std::pair<size_t, uint64_t>> done;
    std::exception_ptr first;
    while (auto r = set.join_next()) {
        if (r->ok()) {
            done.push_back(r->value());
        } else if (!first) {
            const platform::JoinError& e = r->error();
            first =
                e.payload ? e.payload : std::make_exception_ptr(Error::cancelled("log_based: apply lane: " + e.reason));
        }
        if (next < members.size()) start_next();
    }
    if (first) {
        drop_staged(writes, members, staged);
        std::rethrow_exception(first);
    }
    for (const auto& [i, rows] : done) totals[i] += rows;
    close_staged(writes, members, staged, totals, cancel);
}

// The pins of the members a window has applied while others still apply:
// read again (over all their tables at once) every eighth of the lease's
// time-to-live, each reading taken within the one before, so that the claims
// are known to have held without a break from each member's writes on, and
// the watermarks' unit opens within a pin however long the slowest member
// takes. A claim found lost stops the readings; the watermarks' unit then
// fails on the last pin.
class HeldPins {
public:
    HeldPins(RunWrites& writes, std::chrono::nanoseconds period)
        : writes_(writes), keeper_(lease::Keeper::every(period, [this](const platform::CancelToken& c) { tick(c); })) {}
    HeldPins(const HeldPins&) = delete;
    HeldPins& operator=(const HeldPins&) = delete;
    ~HeldPins() { keeper_.stop(); }

    // A member's part went in over `table` under `pin`.
    void add(const std::string& table, uint64_t pin) {
        const std::lock_guard lock(mu_);
        tables_.push_back(table);
        pin_ = std::min(pin_, pin);
        added_ = std::min(added_, pin);
    }
    // The smallest pin that holds, UINT64_MAX before any part went in.
    [[nodiscard]] uint64_t pin() {
        keeper_.stop();
        const std::lock_guard lock(mu_);
        return pin_;
    }

private:
    void tick(const platform::CancelToken& cancel) {
        std::vector<std::string> tables;
        uint64_t pin = 0;
        {
            const std::lock_guard lock(mu_);
            if (tables_.empty() || lost_ || pin_ == 0) return;
            tables = tables_;
            pin = pin_;
            added_ = UINT64_MAX;
        }
        uint64_t fresh = 0;
        try {
            fresh = writes_.hold_pin(tables, pin, cancel);
        } catch (const Error& e) {
            // A lost claim ends the readings; anything else is tried again
            // at the next tick, within the same pin.
            const std::lock_guard lock(mu_);
            lost_ = e.kind() == ErrorKind::Locked;
            return;
        }
        const std::lock_guard lock(mu_);
        pin_ = std::min(fresh, added_);
    }

    RunWrites& writes_;
    std::mutex mu_;
    std::vector<std::string> tables_;
    uint64_t pin_ = UINT64_MAX;
    uint64_t added_ = UINT64_MAX;  // the smallest pin added since the last reading began
    bool lost_ = false;
    lease::Keeper keeper_;
};

// Each member in a unit of its own closed without its watermark, then one
// unit for the watermarks of every member that succeeded, opened within the
// smallest pin of their units (kept fresh meanwhile by HeldPins). With one
// lane the first failure stops the window; with more every lane runs to its
// end. Every member that was to be
// applied is settled: a success only when its unit and the watermark unit
// closed. A lane's error wins over the watermark unit's; totals move only
// when both succeeded.
void apply_pending(RunWrites& writes, const std::vector<Member>& members, const DrainOutcome& w, size_t lanes,
                   std::vector<uint64_t>& totals, std::vector<HeldPart>& held, const platform::CancelToken& cancel) {
    std::vector<std::optional<RunWrites::Pending>> done(members.size());
    std::exception_ptr lane_error;
    HeldPins pins(writes, std::chrono::seconds(lease::ttl_secs()) / 8);
    const auto finished = [&](size_t i, RunWrites::Pending pending) {
        if (!pending.marks.empty()) pins.add(members[i].dest_table, pending.pin);
        done[i] = std::move(pending);
    };
    if (lanes <= 1) {
        for (size_t i = 0; i < members.size() && !lane_error; ++i) {
            try {
                finished(i, writes.apply_member_pending(members[i], w, cancel, &held[i]));
            } catch (...) {
                lane_error = std::current_exception();
            }
        }
    } else {
        progress::Counters* counters = progress::current();
        platform::JoinSet<std::pair<size_t, RunWrites::Pending>> set(cancel);
        size_t next = 0;
        const auto start_next = [&] {
            const size_t i = next++;
            set.spawn([&, i, counters](const platform::CancelToken& lane_cancel) {
                progress::Adopt adopt(counters);
                return std::pair<size_t, RunWrites::Pending>(
                    i, writes.apply_member_pending(members[i], w, lane_cancel, &held[i]));
            });
        };
        while (next < members.size() && set.size() < lanes) start_next();
        while (auto r = set.join_next()) {
            if (r->ok()) {
                auto& [i, pending] = r->value();
                finished(i, std::move(pending));
            } else if (!lane_error) {
                const platform::JoinError& e = r->error();
                lane_error = e.payload
                                 ? e.payload
                                 : std::make_exception_ptr(Error::cancelled("log_based: apply lane: " + e.reason));
            }
            if (next < members.size()) start_next();
        }
    }

    std::vector<lease::Watermark> marks;
    for (const auto& d : done)
        if (d && !d->marks.empty()) marks.insert(marks.end(), d->marks.begin(), d->marks.end());
    const uint64_t pin = pins.pin();
    std::exception_ptr commit_error;
    if (!marks.empty()) {
        try {
            writes.store_marks(marks, pin, cancel);
        } catch (...) {
            commit_error = std::current_exception();
        }
    }
    for (size_t i = 0; i < members.size(); ++i) {
        // A member that took no part has nothing to settle.
        if (done[i] && done[i]->marks.empty()) continue;
        writes.settle(members[i], done[i].has_value() && !commit_error);
    }
    if (lane_error) std::rethrow_exception(lane_error);
    if (commit_error) std::rethrow_exception(commit_error);
    for (size_t i = 0; i < members.size(); ++i) totals[i] += done[i] ? done[i]->rows : 0;
}

// Totals move only once the window's one unit closed.
void apply_whole(RunWrites& writes, const std::vector<Member>& members, const DrainOutcome& w, size_t lanes,
                 std::vector<uint64_t>& totals, HeldWindow& held, const platform::CancelToken& cancel,
                 bool in_turn = false) {
    const std::vector<uint64_t> rows = writes.apply_window(members, w, lanes, cancel, &held, in_turn);
    for (size_t i = 0; i < members.size(); ++i) totals[i] += rows[i];
}

}  // namespace

std::vector<lease::Watermark> RunWrites::marks_of(const lease::Watermark& mark) {
    std::vector<lease::Watermark> marks = {mark};
    const std::lock_guard lock(first_mu_);
    for (const auto& first : first_marks_) {
        if (first.dest_table == mark.dest_table) {
            marks.push_back(first);
            break;
        }
    }
    return marks;
}

void RunWrites::first_written(const std::string& dest_table) {
    const std::lock_guard lock(first_mu_);
    std::erase_if(first_marks_, [&](const lease::Watermark& m) { return m.dest_table == dest_table; });
}

uint64_t RunWrites::apply_member(const Member& member, const DrainOutcome& window, const platform::CancelToken& cancel,
                                 HeldPart* held) {
    std::optional<Staged> staged = stage_member(member, window, cancel, held);
    return staged ? close_member(member, std::move(*staged), cancel) : 0;
}

std::optional<RunWrites::Staged> RunWrites::stage_member(const Member& member, const DrainOutcome& window,
                                                         const platform::CancelToken& cancel, HeldPart* held) {
    const bool carried = held != nullptr && held->unit.has_value();
    const std::string tables[] = {member.dest_table};
    if (window.partial) {
        // Stored positions lie on transaction boundaries: one past the
        // partial window's end already holds the whole transaction.
        if (member.stored > window.end || held == nullptr) return std::nullopt;
        const bool part =
            std::visit([](const auto& s) { return s.table != nullptr; }, window.slice(member.source_table));
        if (!part && !carried) return std::nullopt;
        try {
            if (!carried) held->unit.emplace(tenure_.open_inner(tables, cancel));
            held->rows += dest_
                              ->apply(*held->unit->unit(), member.dest_table, member.source_table, member.source_id,
                                      window, cancel)
                              .events;
        } catch (...) {
            held->unit.reset();
            held->rows = 0;
            dest_->settle(member.dest_table, member.source_id, false);
            throw;
        }
        return std::nullopt;
    }
    if (member.stored >= window.end && !carried) return std::nullopt;
    lease::Tenure::Held unit = carried ? *std::exchange(held->unit, std::nullopt) : tenure_.open_inner(tables, cancel);
    uint64_t rows = carried ? std::exchange(held->rows, 0) : 0;
    try {
        // On a failed apply the unit goes unclosed.
        Applied applied =
            dest_->apply(*unit.unit(), member.dest_table, member.source_table, member.source_id, window, cancel);
        rows += applied.events;
        applied.watermark.rows = rows;
        std::vector<lease::Watermark> marks = marks_of(applied.watermark);
        if (dest_->window_units() == WindowUnits::Together)
            dest_->prepare_close(*unit.unit(), marks, tenure_.run().token, cancel);
        return Staged{std::move(unit), std::move(marks), rows};
    } catch (...) {
        dest_->settle(member.dest_table, member.source_id, false);
        throw;
    }
}

uint64_t RunWrites::close_member(const Member& member, Staged staged, const platform::CancelToken& cancel) {
    try {
        tenure_.close(std::move(staged.unit), staged.marks, cancel);
    } catch (...) {
        dest_->settle(member.dest_table, member.source_id, false);
        throw;
    }
    dest_->settle(member.dest_table, member.source_id, true);
    if (staged.marks.size() > 1) first_written(member.dest_table);
    return staged.rows;
}

RunWrites::Pending RunWrites::apply_member_pending(const Member& member, const DrainOutcome& window,
                                                   const platform::CancelToken& cancel, HeldPart* held) {
    if (window.partial) throw Error::transfer("log_based: internal: a partial window held back from its watermark");
    const bool carried = held != nullptr && held->unit.has_value();
    if (member.stored >= window.end && !carried) return {};
    const std::string tables[] = {member.dest_table};
    lease::Tenure::Held unit = carried ? *std::exchange(held->unit, std::nullopt) : tenure_.open_inner(tables, cancel);
    uint64_t rows = carried ? std::exchange(held->rows, 0) : 0;
    // On a failed apply the unit goes unclosed.
    Applied applied =
        dest_->apply(*unit.unit(), member.dest_table, member.source_table, member.source_id, window, cancel);
    rows += applied.events;
    applied.watermark.rows = rows;
    Pending out{rows, marks_of(applied.watermark), unit.unit()->unit_pin()};
    tenure_.close(std::move(unit), {}, cancel);
    return out;
}

void RunWrites::store_marks(std::span<const lease::Watermark> marks, uint64_t pin,
                            const platform::CancelToken& cancel) {
    std::vector<std::string> tables;
    for (const auto& m : marks)
        if (std::find(tables.begin(), tables.end(), m.dest_table) == tables.end()) tables.push_back(m.dest_table);
    tenure_.close(tenure_.open_inner(tables, cancel, pin), marks, cancel);
    for (const auto& t : tables) first_written(t);
}

std::vector<uint64_t> RunWrites::apply_window(std::span<const Member> members, const DrainOutcome& window, size_t lanes,
                                              const platform::CancelToken& cancel, HeldWindow* held, bool in_turn) {
    std::vector<uint64_t> rows(members.size(), 0);
    if (window.partial && held == nullptr)
        throw Error::transfer("log_based: internal: a partial window with no unit to hold it");
    const bool carried = held != nullptr && held->unit.has_value();
    // Stored positions lie on window ends: a member at or past this one's
    // end already holds it (a later run added it, or bootstrapped it anew).
    // A partial window's end lies before its transaction: one past it
    // already holds the whole transaction.
    std::vector<size_t> taking;
    std::vector<Member> part;
    std::vector<std::string> tables;
    for (size_t i = 0; i < members.size(); ++i) {
        if (window.partial ? members[i].stored > window.end : members[i].stored >= window.end) continue;
        taking.push_back(i);
        part.push_back(members[i]);
        tables.push_back(members[i].dest_table);
    }
    if (part.empty()) return rows;
    // Members applied in turn share a unit that their transaction's windows
    // carry: it holds every member's table, since the transaction's last
    // window may take a member that already held its earlier parts.
    if (in_turn && !carried) {
        tables.clear();
        for (const Member& m : members) tables.push_back(m.dest_table);
    }
    // Every member's store bookkeeping learns how the one unit ended.
    const auto settle_all = [&](bool committed) {
        for (const Member& m : part) dest_->settle(m.dest_table, m.source_id, committed);
    };
    std::vector<Applied> applied;
    std::vector<std::string> firsts;
    try {
        lease::Tenure::Held unit =
            carried ? *std::exchange(held->unit, std::nullopt) : tenure_.open_inner(tables, cancel);
        // On a failed apply the unit goes unclosed.
        if (in_turn) {
            for (const Member& m : part)
                applied.push_back(
                    dest_->apply(*unit.unit(), m.dest_table, m.source_table, m.source_id, window, cancel));
        } else {
            applied = dest_->apply_group(*unit.unit(), part, window, lanes, cancel);
        }
        if (applied.size() != part.size())
            throw Error::transfer("log_based: internal: a window's group apply gave " + std::to_string(applied.size()) +
                                  " results for " + std::to_string(part.size()) + " members");
        if (held != nullptr) {
            held->rows.resize(members.size(), 0);
            for (size_t j = 0; j < part.size(); ++j) {
                held->rows[taking[j]] += applied[j].events;
                applied[j].events = held->rows[taking[j]];
                applied[j].watermark.rows = applied[j].events;
            }
            // A partial window is durable only with its transaction's last one.
            if (window.partial) {
                held->unit.emplace(std::move(unit));
                return rows;
            }
            held->rows.clear();
        }
        std::vector<lease::Watermark> marks;
        for (size_t j = 0; j < part.size(); ++j) {
            std::vector<lease::Watermark> own = marks_of(applied[j].watermark);
            if (own.size() > 1) firsts.push_back(part[j].dest_table);
            for (auto& m : own) marks.push_back(std::move(m));
        }
        tenure_.close(std::move(unit), marks, cancel);
    } catch (...) {
        if (held != nullptr) {
            held->unit.reset();
            held->rows.clear();
        }
        settle_all(false);
        throw;
    }
    settle_all(true);
    for (const auto& t : firsts) first_written(t);
    for (size_t j = 0; j < part.size(); ++j) rows[taking[j]] = applied[j].events;
    return rows;
}

ApplyWay choose_way(WindowUnits units, size_t members, size_t lanes) noexcept {
    if (units == WindowUnits::Whole) return ApplyWay::Whole;
    if (units == WindowUnits::MarksAfter && members >= 2) return ApplyWay::Pending;
    return lanes > 1 && members >= 2 ? ApplyWay::Parallel : ApplyWay::Serial;
}

std::vector<uint64_t> apply_windows(std::vector<Member> members, std::shared_ptr<RunWrites> writes,
                                    platform::Receiver<DrainOutcome> windows, platform::WatchSender applied, bool debug,
                                    const platform::CancelToken& cancel, const std::shared_ptr<SpentWindows>& spent) {
    // Every wait of the task ends at a known loss as at a cancel; the task
    // then ends with the refusal rather than as cancelled.
    const platform::CancelToken work = cancel.child();
    const platform::CancelToken& lost = writes->lost_signal();
    const platform::CancelRegistration on_loss = lost.on_cancel([work] { work.cancel(); });
    const auto refuse_if_lost = [&] {
        if (!cancel.cancelled() && lost.cancelled()) throw writes->lost_error();
    };
    std::vector<uint64_t> totals(members.size(), 0);
    // Dropped unclosed on every way out but a closing window: nothing of a
    // transaction whose last window was not applied becomes durable.
    std::vector<HeldPart> held(members.size());
    HeldWindow held_whole;
    uint64_t reported = 0;
    // On an error both channels close as the frame unwinds: the drain's next
    // send fails and the applied position's readers see it closed.
    try {
        while (std::optional<DrainOutcome> window = windows.recv(work)) {
            refuse_if_lost();
            const Clock::time_point started = Clock::now();
            const size_t lanes = writes->apply_lanes();
            ApplyWay way = choose_way(writes->window_units(), members.size(), lanes);
            // A partial window closes nothing: no watermark to hold back.
            if (way == ApplyWay::Pending && window->partial) way = choose_way(members.size(), lanes);
            // A transaction in parts holds its units open until its last
            // window, and a store that takes a window's members together
            // holds every member's unit open until all are prepared. A group
            // with more members than the destination can hold units open at
            // once takes such a window in one unit instead, member after
            // member, closed with every member's watermark.
            if (way != ApplyWay::Whole && members.size() > writes->units_at_once() &&
                (window->partial || held_whole.unit.has_value() ||
                 writes->window_units() == WindowUnits::Together))
                way = ApplyWay::InTurn;
            // A window with nothing of any member only moves their watermarks
            // on (a quiet follow's): one commit for the group, not one per member.
            if ((way == ApplyWay::Serial || way == ApplyWay::Parallel) && members.size() > 1 &&
                writes->unit_spans_tables() && !window->partial && table_parts(window->tables) == 0 &&
                std::none_of(held.begin(), held.end(), [](const HeldPart& h) { return h.unit.has_value(); }))
                way = ApplyWay::InTurn;
            // A window that holds no part of an earlier one, and whose units
            // commit together or not at all, is taken back whole when the
            // destination ends one of its units on a lock, and applied again.
            const auto holds = [](const HeldPart& h) { return h.unit.has_value(); };
            const bool fresh = !held_whole.unit.has_value() && std::none_of(held.begin(), held.end(), holds) &&
                               (writes->window_units() == WindowUnits::Together || way == ApplyWay::Whole ||
                                way == ApplyWay::InTurn || members.size() == 1);
            for (int attempt = 1;; ++attempt) {
                try {
                    switch (way) {
                        case ApplyWay::Serial: apply_serial(*writes, members, *window, totals, held, work); break;
                        case ApplyWay::Parallel:
                            apply_parallel(*writes, members, *window, lanes, totals, held, work);
                            break;
                        case ApplyWay::Whole:
                            apply_whole(*writes, members, *window, lanes, totals, held_whole, work);
                            break;
                        case ApplyWay::Pending:
                            apply_pending(*writes, members, *window, lanes, totals, held, work);
                            break;
                        case ApplyWay::InTurn:
                            apply_whole(*writes, members, *window, 1, totals, held_whole, work, true);
                            break;
                    }
                    break;
                } catch (const LockEnded& e) {
                    if (!fresh) throw;
                    // What the window's members left open goes: nothing of it stays.
                    for (HeldPart& h : held) h = HeldPart{};
                    held_whole = HeldWindow{};
                    refuse_if_lost();
                    if (attempt >= kLockTries) throw given_up(e, attempt);
                    if (debug) taken_back_line(*window, e);
                    if (!sink::lock_wait::pause_after(attempt, work)) {
                        refuse_if_lost();
                        throw Error::cancelled("the run was cancelled");
                    }
                    // Units of their own, each waiting for the others to
                    // commit, could meet the lock's other party again
                    // between them: the window goes again in one unit.
                    if ((way == ApplyWay::Parallel || way == ApplyWay::Serial) && members.size() > 1 &&
                        writes->unit_spans_tables() && !window->partial)
                        way = ApplyWay::InTurn;
                }
            }
            if (debug) debug_line(*window, started);
            const bool partial = window->partial;
            const uint64_t end = window->end;
            if (spent) spent->put(std::move(*window));
            // A partial window is durable only with its transaction's last one.
            if (partial) continue;
            applied.send(end);
            uint64_t sum = 0;
            for (uint64_t t : totals) sum += t;
            progress::add_rows(sum - reported);
            reported = sum;
        }
    } catch (const Error&) {
        refuse_if_lost();
        throw;
    }
    refuse_if_lost();
    if (cancel.cancelled()) throw Error::cancelled("the run was cancelled");
    return totals;
}

void SpentWindows::put(DrainOutcome window) {
    std::optional<DrainOutcome> older;
    const std::lock_guard lock(mu_);
    older = std::exchange(held_, std::move(window));
    // `older`, when there was one, is freed here, after the lock is let go.
}

void SpentWindows::free_all() {
    std::optional<DrainOutcome> taken;
    const std::lock_guard lock(mu_);
    taken = std::exchange(held_, std::nullopt);
}

AbortOnDrop<ApplyResult> spawn_apply_task(std::vector<Member> members, std::shared_ptr<RunWrites> writes,
                                          platform::Receiver<DrainOutcome> windows, platform::WatchSender applied,
                                          std::shared_ptr<platform::Interrupt> ended,
                                          std::shared_ptr<SpentWindows> spent) {
    const bool debug = run_context::debug();
    return AbortOnDrop<ApplyResult>::spawn([members = std::move(members), writes = std::move(writes),
                                            windows = std::move(windows), applied = std::move(applied),
                                            ended = std::move(ended), spent = std::move(spent),
                                            debug](const platform::CancelToken& cancel) mutable -> ApplyResult {
        // Fired after apply_windows has closed both channels, on every way out.
        struct Ended {
            platform::Interrupt* fired;
            ~Ended() {
                if (fired != nullptr) fired->fire();
            }
        } on_end{ended.get()};
        try {
            return apply_windows(std::move(members), std::move(writes), std::move(windows), std::move(applied), debug,
                                 cancel, spent);
        } catch (const Error& e) {
            if (cancel.cancelled()) throw;  // a cancelled task has no result
            return e;
        }
    });
}

std::string join_failure_text(const platform::JoinError& e) {
    if (!e.payload) return e.reason;
    try {
        std::rethrow_exception(e.payload);
    } catch (const Error& err) {
        return err.message();
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown failure";
    }
}

Error apply_task_panicked(const platform::JoinError& e) {
    return Error::transfer("log_based: apply task panicked: " + join_failure_text(e));
}

}  // namespace quarry::logbased::run
