/*
 * Runs a log-based call over several tables, either as one group on the caller's thread or as slot
 * groups with a thread each. run_many settles the slot count and picks the path. run_sloted
 * refuses bad input, splits the sorted tables, lets the check open connections, reads the
 * connection budget from the first group's, then starts one task per group. Once all are joined,
 * the outcomes are matched to tables by name and reported in the caller's order.
 */
#include "core/logbased/slot_groups.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "core/common/cgroup.h"
#include "core/common/conn_budget.h"
#include "core/common/progress.h"
#include "core/common/server_room.h"
#include "core/common/urlerr.h"
#include "core/logbased/group_run.h"
#include "core/logbased/sizing.h"
#include "platform/pool.h"

namespace quarry::logbased::run {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kDestTable =
    "dest_table applies to single-table transfers — multi-table runs keep the source names";
constexpr std::string_view kSlotsZero = "slots must be at least 1 (or omitted for the single-slot default)";
constexpr std::string_view kDuplicates = "log_based: the tables list has duplicates";
constexpr std::string_view kThreadDied = "slot group thread died before reporting";
constexpr std::string_view kWaitingSlots =
    "; with QUARRY_FOLLOW_SECS set, a group that waits starts only once a running one has followed that long, and "
    "its slot holds the source's WAL until then: give the servers more connections";
constexpr std::string_view kFailureTail =
    " — the other groups own independent slots and watermarks, their committed progress is durable, and a "
    "retry resumes every group from its own state";

// Measures on the monotonic clock, so a change of the system time does not distort the reported
// durations.
uint64_t since(Clock::time_point start) { return elapsed_ms(start, Clock::now()); }

std::vector<std::string> sorted_copy(std::span<const std::string> tables) {
    std::vector<std::string> out(tables.begin(), tables.end());
    std::sort(out.begin(), out.end());
    return out;
}

// The one-group path: the caller's tables in the caller's order, every
// failure the call's own.
MultiReport run_one(Clock::time_point start, std::string_view src, std::string_view dst,
                    std::span<const std::string> tables, const TransferOptions& opts,
                    const platform::CancelToken& cancel, const GroupRunner& runner) {
    const Clock::time_point group_start = Clock::now();
    // The 1 is the call's group count, and the null makes the runner connect on its own, since no
    // check has opened anything on this path.
    const GroupCounts counts = runner(src, dst, tables, 1, opts, cancel, nullptr);
    const uint64_t group_ms = since(group_start);
    MultiReport report;
    // Counts are matched to tables by position, stopping at the shorter list. The members ran
    // together, so each table reports the time of the whole group.
    for (size_t i = 0; i < counts.size() && i < tables.size(); ++i) {
        TableResult t;
        t.table = tables[i];
        t.rows = counts[i].first;
        t.elapsed_ms = group_ms;
        t.parallel = counts[i].second;
        report.tables.push_back(std::move(t));
    }
    std::optional<uint64_t> lanes;
    for (const auto& [rows, member_lanes] : counts) {
        report.rows += rows;
        // The budget is the widest member's lane count, not a sum: members with 2 and 4 lanes give
        // 4, and no members at all give 1.
        lanes = std::max<uint64_t>(lanes.value_or(0), member_lanes);
    }
    report.budget = lanes.value_or(1);
    report.elapsed_ms = since(start);
    return report;
}

// What the call's `count` groups share, read once on what the check opened
// for the first group (server_room.h): a group holds its control
// connections to the source and what its change store may open beside its
// loads; a load opens one connection at each end beside its lanes (the
// source's for its snapshot, the destination's for its table), and a lane
// one at each end. Null where neither end keeps a limit.
std::unique_ptr<ConnBudget> read_budget(std::string_view src, GroupEnds& first, size_t count,
                                        const platform::CancelToken& cancel) {
    ConnBudget::Reading reading;
    try {
        reading.source = pg_conn_room(first.source, cancel);
    } catch (const platform::PgError& e) {
        // Cancellation keeps its own kind here; otherwise a cancelled call would be reported as a
        // failure to connect to the source.
        if (e.kind() == platform::PgErrorKind::Cancelled) throw Error::cancelled(e.what());
        throw urlerr::connect_err("postgres source", src, "connection limits: " + std::string(e.what()));
    }
    reading.destination = first.dest->connection_room(cancel);
    // The source's pool and the store's one connection the reading was asked on.
    reading.held = {first.source.stats().open, reading.destination ? 1u : 0u};
    ConnBudget::Costs costs;
    // Costs the pool's maximum rather than the connections open now, because the group may still
    // grow to that size while it runs.
    costs.group.source = first.source.options().max_connections;
    if (reading.destination) costs.group.destination = first.dest->units_at_once() + 2;
    costs.load = {1, 1};
    costs.lane = {1, 1};
    return std::make_unique<ConnBudget>(std::move(reading), count, costs);
}

}  // namespace

uint64_t auto_slots(size_t tables, std::optional<double> cpu_cores) noexcept {
    uint64_t k = 4;
    if (cpu_cores) {
        // 1.5 cores give 6 and 0.1 cores give 0.4, which rounds to 0 and ends as 1 slot below.
        const double product = std::round(4.0 * *cpu_cores);  // halves away from zero
        // NaN, negative and oversized products are sorted out before the cast, since converting a
        // double that does not fit the integer type is undefined behaviour.
        if (std::isnan(product) || product <= 0.0) k = 0;
        else if (product >= 18446744073709551616.0)  // 2^64: beyond the 64-bit range
            k = std::numeric_limits<uint64_t>::max();
        else k = static_cast<uint64_t>(product);
    }
    if (k == 0) return 1;
    // Zero tables give 0 here; run_many sends that to the one-group path together with 1.
    return std::min<uint64_t>({k, static_cast<uint64_t>(tables), 8});
}

std::vector<std::vector<std::string>> split_groups(std::span<const std::string> tables, uint64_t slots) {
    // Sorting first makes the grouping depend on the set of tables and the slot count alone, not
    // on the order in which the caller listed them.
    const std::vector<std::string> sorted = sorted_copy(tables);
    std::vector<std::vector<std::string>> groups;
    if (sorted.empty()) return groups;
    // Never more groups than tables, and never 0, which the division below could not take.
    const uint64_t wanted = std::min<uint64_t>(sorted.size(), std::max<uint64_t>(slots, 1));
    // Rounding up can yield fewer groups than wanted: 5 tables in 4 slots give chunks of 2, 2 and
    // 1, so 3 groups. Callers must count the result instead of relying on `slots`.
    const size_t chunk = static_cast<size_t>((sorted.size() + wanted - 1) / wanted);
    for (size_t at = 0; at < sorted.size(); at += chunk) {
        const size_t end = std::min(sorted.size(), at + chunk);
        groups.emplace_back(sorted.begin() + static_cast<std::ptrdiff_t>(at),
                            sorted.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return groups;
}

void check_sloted(std::string_view src, std::span<const std::string> tables) {
    const ChangeSourceOps* source = change_source_of(src);
    if (source == nullptr) throw other_source(src);
    if (!source->slots_refusal.empty()) throw Error::invalid_input(std::string(source->slots_refusal));
    // Sorting a copy puts equal names side by side. A repeated name must not get through, because
    // run_sloted keeps one outcome per table name and a second one would overwrite the first.
    const std::vector<std::string> sorted = sorted_copy(tables);
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
        throw Error::invalid_input(std::string(kDuplicates));
}

// `index` counts from 0 and is shown from 1: index 0 of 2 with tables a and b reads "slot group
// 1/2 (a, b) failed: ...".
std::string group_failure_text(size_t index, size_t count, std::span<const std::string> names, const Error& error) {
    std::string joined;
    for (const std::string& n : names) joined += (joined.empty() ? "" : ", ") + n;
    return "slot group " + std::to_string(index + 1) + "/" + std::to_string(count) + " (" + joined +
           ") failed: " + error.display() + std::string(kFailureTail);
}

// Both failure returns set the error and leave the counts empty. run_sloted depends on that, as it
// dereferences the counts of any outcome without an error.
GroupOutcome joined_outcome(platform::TaskResult<GroupOutcome> joined) {
    if (joined.ok()) return std::move(joined.value());
    const platform::JoinError& e = joined.error();
    // A thread the system would not start never ran; say why rather than
    // pretend it died.
    if (e.kind == platform::JoinError::Kind::Cancelled && !e.reason.empty())
        return {std::nullopt, Error::transfer("slot group " + e.reason)};
    return {std::nullopt, Error::transfer(std::string(kThreadDied))};
}

MultiReport run_many(std::string_view src, std::string_view dst, std::span<const std::string> tables,
                     const TransferOptions& opts, const platform::CancelToken& cancel, const GroupRunner& runner,
                     const CallCheck& check) {
    const Clock::time_point start = Clock::now();
    if (opts.dest_table) throw Error::invalid_input(std::string(kDestTable));
    uint64_t slots = opts.slots.value_or(1);
    // Auto takes precedence over an explicit count, which is then ignored.
    if (opts.slots_auto) {
        const uint64_t resolved = auto_slots(tables.size(), cpu_limit_cores());
        if (resolved > 1) return run_sloted(start, src, dst, tables, opts, resolved, cancel, runner, check);
        slots = 1;
    }
    // Only an explicit 0 can get here, since the auto branch has set 1.
    if (slots == 0) throw Error::invalid_input(std::string(kSlotsZero));
    if (slots >= 2) return run_sloted(start, src, dst, tables, opts, slots, cancel, runner, check);
    return run_one(start, src, dst, tables, opts, cancel, runner);
}

MultiReport run_many(std::string_view src, std::string_view dst, std::span<const std::string> tables,
                     const TransferOptions& opts, const platform::CancelToken& cancel) {
    return run_many(src, dst, tables, opts, cancel, GroupRunner(run_group), CallCheck(check_call));
}

MultiReport run_sloted(Clock::time_point start, std::string_view src, std::string_view dst,
                       std::span<const std::string> tables, const TransferOptions& opts, uint64_t slots,
                       const platform::CancelToken& cancel, const GroupRunner& runner, const CallCheck& check) {
    // Comes before the check because it needs no connection, so bad input is refused before
    // anything is opened.
    check_sloted(src, tables);
    const std::vector<std::vector<std::string>> groups = split_groups(tables, slots);
    // The real number of groups, which may be below `slots`; everything from here on counts with
    // it.
    const size_t count = groups.size();
    std::vector<GroupEndsPtr> ends;
    if (check) ends = check(src, dst, tables, opts, cancel);
    // Pads with null, so that ends[i] exists for every group even when the check opened fewer or
    // was not given.
    ends.resize(count);
    // Declared before the threads, which it outlives.
    const std::unique_ptr<ConnBudget> budget = ends.front() ? read_budget(src, *ends.front(), count, cancel) : nullptr;
    if (budget && budget->at_once() < count) {
        // A follow that goes on for a while keeps the groups that wait from
        // moving their slots on: the source keeps their WAL meanwhile.
        const bool following = follow_secs().has_value();
        const ConnBudget::Need place = budget->place_need();
        // Waiting is only a note for a run that ends by itself, but a warning while following,
        // where the waiting groups' slots hold WAL for as long as the running ones follow.
        progress::warn_or_note(std::to_string(budget->at_once()) + " of the call's " + std::to_string(count) +
                                   " slot groups run at once, the others as they end: a group holds up to " +
                                   std::to_string(place.destination) + " connections at the destination and " +
                                   std::to_string(place.source) + " at the source while it loads, and the servers "
                                   "had no more left (" + budget->crowded() + ")" +
                                   (following ? std::string(kWaitingSlots) : std::string()),
                               following);
    }
    // The first group's connections are open already: it runs first.
    std::optional<ConnBudget::Admitted> first;
    // Admitted on the calling thread before any task exists, so no other group can take the room
    // ahead of the one whose connections are already open.
    if (budget) first = budget->admit(0, cancel);

    // Every thread is started before any is waited for; each owns copies of
    // its inputs, so nothing it reads lives on this frame but the budget.
    std::vector<platform::Task<GroupOutcome>> threads;
    threads.reserve(count);
    // Each pass moves ends[i] into its task, so the budget reading above, which needs the first
    // entry, has to come before this loop.
    for (size_t i = 0; i < count; ++i) {
        // Only group 0 carries an admission in. The others ask for theirs on their own thread, so
        // that a group waiting for room does not hold up the start of the rest.
        std::optional<ConnBudget::Admitted> admitted = i == 0 ? std::move(first) : std::nullopt;
        threads.push_back(platform::Task<GroupOutcome>::spawn(
            cancel, [runner, src = std::string(src), dst = std::string(dst), members = groups[i], opts = opts, count,
                     opened = std::move(ends[i]), budget = budget.get(), i,
                     admitted = std::move(admitted)](const platform::CancelToken& token) mutable {
                try {
                    if (budget && !admitted) admitted = budget->admit(i, token);
                    // An admission that comes back empty is treated as a cancelled wait, and the
                    // runner is not called.
                    if (budget && !admitted) throw Error::cancelled("the run was cancelled");
                    const ConnShare share{budget, i};
                    std::optional<ConnShare::Scope> shared;
                    // Set up on the group's own thread and kept until the runner returns. `share`
                    // is declared first so that it outlives the scope.
                    if (budget) shared.emplace(share);
                    return GroupOutcome{runner(src, dst, members, count, opts, token, std::move(opened)), std::nullopt};
                } catch (const Error& e) {
                    // Only Error becomes an outcome here. Any other exception leaves the task, and
                    // joined_outcome then supplies the error text.
                    return GroupOutcome{std::nullopt, e};
                }
            }));
    }
    std::vector<GroupOutcome> outcomes;
    outcomes.reserve(count);
    // Joining in start order keeps outcomes[i] matched with groups[i]. The cancel test has to wait
    // until this loop is done, so that no thread is left running when the call throws.
    for (platform::Task<GroupOutcome>& thread : threads) outcomes.push_back(joined_outcome(thread.join(cancel)));
    if (cancel.cancelled()) throw Error::cancelled("the run was cancelled");
    // Taken once, so every table reports the time of the whole call, waiting for room included,
    // and not that of its own group.
    const uint64_t call_ms = since(start);

    struct Outcome {
        std::optional<MemberCount> counts;
        std::string error;
    };
    std::map<std::string, Outcome, std::less<>> by_table;
    for (size_t i = 0; i < count; ++i) {
        const std::vector<std::string>& group = groups[i];
        if (outcomes[i].error) {
            const std::string text = group_failure_text(i, count, group, *outcomes[i].error);
            // The group fails as a unit, so each of its tables carries the same text, which names
            // all of them.
            for (const std::string& t : group) by_table[t] = Outcome{std::nullopt, text};
            continue;
        }
        const GroupCounts& counts = *outcomes[i].counts;
        for (size_t m = 0; m < group.size() && m < counts.size(); ++m) by_table[group[m]] = Outcome{counts[m], {}};
    }

    MultiReport report;
    std::optional<uint64_t> lanes;
    // Walks the caller's list instead of the sorted map, so tables given as b, a are reported as
    // b, a.
    for (const std::string& t : tables) {
        const auto found = by_table.find(t);
        if (found == by_table.end()) continue;  // a group that reported fewer members than it has
        TableResult r;
        r.table = t;
        r.elapsed_ms = call_ms;
        if (found->second.counts) {
            r.rows = found->second.counts->first;
            r.parallel = found->second.counts->second;
            report.rows += r.rows;
            lanes = std::max<uint64_t>(lanes.value_or(0), r.parallel);
        } else {
            // A failed table shows 1 lane but adds nothing to the row total or the lane maximum;
            // if every group failed, the budget is 1.
            r.parallel = 1;
            r.error = found->second.error;
        }
        report.tables.push_back(std::move(r));
    }
    report.budget = lanes.value_or(1);
    report.elapsed_ms = call_ms;
    return report;
}

}  // namespace quarry::logbased::run
