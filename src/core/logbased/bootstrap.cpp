/*
 * Performs the first full load of a group of Postgres tables at the snapshot exported when their
 * slot is made. bootstrap_group makes the slot, records the tables' shapes at that snapshot,
 * writes the snapshot's name into the source URL and packs the per-table work into MemberSteps.
 * run_members drives those steps in a fixed order: every load, then the checks of a changelog run,
 * then every finish. A failure at any of these stages drops the slot, so the next call starts
 * over. The bulk driver is reached through a pointer that has to be registered before the first
 * nested load.
 */
#include "core/logbased/bootstrap.h"
#include "core/logbased/group.h"

#include <optional>

#include "core/common/error.h"
#include "core/common/progress.h"
#include "core/common/urlerr.h"
#include "core/coord/tenure.h"
#include "core/logbased/pg_group.h"
#include "core/logbased/pg_shape.h"
#include "core/source/pg/read_session.h"
#include "core/logbased/pg_error.h"
#include "core/logbased/change_store.h"
#include "core/logbased/group_run.h"
#include "core/logbased/sizing.h"
#include "core/logbased/pg_slot.h"
#include "core/source/pg/source.h"
#include "core/wire/pg/lsn.h"
#include "core/wire/pg/tls_reading.h"
#include "core/wire/pg/walsender.h"
#include "platform/cancel_check.h"
#include "platform/join_set.h"
#include "platform/pool.h"
#include "platform/time_limit.h"

namespace quarry::logbased::run {
namespace {

using platform::PgError;

// Runs fn(i) for every index, at most `width` at once, each to its end
// whatever the others do; the errors come back by index.
std::vector<std::optional<Error>> each_bounded(size_t n, size_t width, const platform::CancelToken& cancel,
                                               const std::function<void(size_t, const platform::CancelToken&)>& fn) {
    // Sized up front and written by each task only at its own index, so tasks that run at once
    // need no lock.
    std::vector<std::optional<Error>> errors(n);
    // Keeps a failure under its index instead of letting it leave the task, so one member's error
    // does not stop the others.
    const auto one = [&](size_t i, const platform::CancelToken& token) {
        try {
            fn(i, token);
        } catch (const Error& e) {
            errors[i] = e;
        } catch (const std::exception& e) {
            errors[i] = Error::transfer(e.what());
        }
    };
    // A width of 0 also runs inline here; in the loop below it would never start a task.
    if (width <= 1) {
        for (size_t i = 0; i < n; ++i) one(i, cancel);
        return errors;
    }
    platform::JoinSet<void> set(cancel);
    size_t next = 0;
    size_t running = 0;
    while (next < n || running > 0) {
        while (running < width && next < n) {
            // The index is copied into the task because `next` moves on while the task runs.
            const size_t i = next++;
            set.spawn([&one, i](const platform::CancelToken& token) { one(i, token); });
            ++running;
        }
        // Waits for one task to end before another starts: with n = 5 and width 2, tasks 0 and 1
        // start, and 2 starts once either is done.
        auto ended = set.join_next();
        if (!ended) break;
        --running;
    }
    return errors;
}

// What the loads will see of the members, read at the slot's snapshot, kept
// on the publication before any of them starts.
void record_shapes(const platform::PgPool& pool, std::string_view publication, const std::vector<TableCtx>& members,
                   const std::string& snapshot, const platform::CancelToken& cancel) {
    // The read session lives only in the inner block, so it is closed before the record is written
    // through the same pool.
    std::vector<TableShape> shapes;
    {
        const source::PgReadSession session = [&] {
            try {
                return source::PgReadSession::begin(pool, std::make_shared<const std::string>(snapshot),
                                                    platform::check_of(cancel));
            } catch (const PgError& e) {
                throw db_err(e);
            }
        }();
        for (const TableCtx& m : members)
            shapes.push_back(read_shape(session.conn(), m.qualified, m.relid, m.partitioned, cancel));
    }
    write_record(pool, publication, shapes, cancel);
}

}  // namespace

// snapshot_url appends this same key, so a URL that already has it would name two snapshots.
void refuse_snapshot_source(std::string_view src) {
    if (src.find(source::postgres::kSnapshotKey) != std::string_view::npos)
        throw Error::invalid_input(
            "log_based: the source URL already names a snapshot (" + std::string(source::postgres::kSnapshotKey) +
            ") — a log_based run loads its tables at its own slot's snapshot. Remove the key and re-run.");
}

// The name goes into the URL unescaped, hence the check of its form first. A URL without a query
// gets "?" before the key, one that already has a "?" gets "&".
std::string snapshot_url(std::string_view src, std::string_view snapshot) {
    if (!source::postgres::snapshot_name_ok(snapshot))
        throw Error::transfer("log_based: slot creation exported a snapshot name of an unknown form");
    std::string out(src);
    out += src.find('?') != std::string_view::npos ? '&' : '?';
    out += source::postgres::kSnapshotKey;
    out += snapshot;
    return out;
}

// Splits the lanes evenly among the groups, rounding down but never below 1: 8 lanes over 3 groups
// give 2, 2 lanes over 3 groups give 0 and so 1. Zero groups count as one.
size_t load_width(bool bigquery, size_t bq_lanes, size_t groups) noexcept {
    if (!bigquery) return 1;
    const size_t width = bq_lanes / (groups == 0 ? 1 : groups);
    return width == 0 ? 1 : width;
}

// Turns the call's options into those of a plain full load of one table. The mode and the slots
// must be replaced, since nested_load refuses both a log-based mode and set slots.
TransferOptions member_load_options(const TransferOptions& call, std::string_view dest,
                                    std::span<const std::string> keys, bool by_key) {
    TransferOptions o = call;
    o.mode = Mode::Replace;
    o.dest_table = std::string(dest);
    o.slots.reset();
    o.slots_auto = false;
    if (o.changelog) {
        o.order_by.reset();
        o.partition_by.reset();
    }
    // An order the caller gave wins, except in a changelog run, where it was cleared just above.
    // Keys id and region become "id, region".
    if (by_key && !o.order_by) {
        std::string joined;
        for (size_t i = 0; i < keys.size(); ++i) joined += (i ? ", " : "") + keys[i];
        o.order_by = std::move(joined);
    }
    return o;
}

// A destination whose scheme has no change store answers false.
bool load_orders_by_key(std::string_view dst) noexcept {
    const ChangeStoreOps* store = change_store_of(run::scheme(dst));
    return store != nullptr && store->load_orders_by_key;
}

namespace {
// Set once while the library loads, before any call can read it.
BulkLoad registered_bulk_load = nullptr;
}  // namespace

BulkLoadRegistrar::BulkLoadRegistrar(BulkLoad load) noexcept { registered_bulk_load = load; }

// The run id is passed on by address, so the driver borrows it for the length of the call. If the
// driver throws, the reporter goes away without finish being called.
TransferReport nested_load(const naming::RunId& run, std::string_view src, std::string_view dst, std::string_view table,
                           const TransferOptions& opts, const platform::CancelToken& cancel) {
    if (opts.mode == Mode::LogBased) throw Error::invalid_input("a nested run is never a drain");
    if (opts.slots) throw Error::invalid_input(std::string(kSlotsBulk));
    if (registered_bulk_load == nullptr) throw Error::transfer("internal: no bulk driver registered");
    std::optional<progress::Reporter> reporter = progress::Reporter::start(table, false, UINT64_MAX, 0);
    TransferReport report = registered_bulk_load(src, dst, table, opts, &run, cancel);
    if (reporter) std::move(*reporter).finish(report.rows);
    return report;
}

std::vector<LoadPair> run_members(size_t members, size_t width, bool changelog, const MemberSteps& steps,
                                  const platform::CancelToken& cancel) {
    std::vector<LoadPair> pairs(members);
    const auto loads = each_bounded(
        members, width, cancel, [&](size_t i, const platform::CancelToken& token) { pairs[i] = steps.load(i, token); });
    // Looks at the results only after every load has ended, and reports the failed member with the
    // lowest index, not the one that failed first.
    for (size_t i = 0; i < members; ++i) {
        if (!loads[i]) continue;
        steps.drop_slot();
        // A cancelled run ends as cancelled, not as a failed member.
        if (loads[i]->kind() == ErrorKind::Cancelled) throw *loads[i];
        std::string shown = loads[i]->display();
        if (steps.scrub) shown = steps.scrub(shown);
        // No member stored a position: the next call loads every member
        // again, whatever of them this one had loaded.
        throw Error::transfer("log_based: the first load of " + steps.qualified(i) +
                              " failed; no table of the call has a position yet, so the next call loads every one "
                              "of them again from the start \u2014 fix what follows and run again: " +
                              shown);
    }
    // The checks run one by one after all loads and before any finish, so a failed check has no
    // finished member to undo and only the slot is dropped.
    if (changelog) {
        try {
            for (size_t i = 0; i < members; ++i) steps.check(i);
        } catch (...) {
            steps.drop_slot();
            throw;
        }
    }
    const auto finishes = each_bounded(members, width, cancel, [&](size_t i, const platform::CancelToken& token) {
        steps.finish(i, pairs[i], token);
    });
    // One failed finish undoes all members, those that finished well included: their positions
    // belong to a slot that is about to be dropped.
    for (size_t i = 0; i < members; ++i) {
        if (!finishes[i]) continue;
        for (size_t m = 0; m < members; ++m) steps.clear(m);
        steps.drop_slot();
        throw *finishes[i];
    }
    return pairs;
}

GroupCounts bootstrap_group(std::string_view src, std::string_view dst, const GroupSlot& slot,
                            const std::vector<TableCtx>& members, size_t groups, const TransferOptions& opts,
                            lease::Tenure& tenure, ChangeStore& dest, const platform::PgPool& pool,
                            wire::Walsender exporting, const platform::CancelToken& cancel) {
    // The exporting connection lives until this function returns: the loads
    // import its snapshot, which the server keeps only while it is open and idle.
    const SlotExport made = slot.make(exporting, cancel);
    // run_members drops the slot for later failures, but it has not been entered yet, so a failure
    // here must drop it itself.
    try {
        record_shapes(pool, slot.publication(), members, made.snapshot, cancel);
    } catch (...) {
        slot.drop_quietly();
        throw;
    }
    const std::string snap = snapshot_url(src, made.snapshot);
    // With the first argument false the width is 1 whatever `groups` is: the members load one
    // after another on the calling thread.
    const size_t width = load_width(false, 1, groups);

    const bool by_key = load_orders_by_key(dst);
    MemberSteps steps;
    // The steps capture locals of this function by reference, which holds because run_members
    // returns before they go out of scope.
    steps.load = [&](size_t i, const platform::CancelToken& token) {
        const TableCtx& m = members[i];
        const TransferReport r = nested_load(tenure.run(), snap, dst, m.table,
                                             member_load_options(opts, m.dest, m.keys, by_key), token);
        return LoadPair{r.rows, static_cast<size_t>(r.parallel)};
    };
    // Each member's first position goes with the rows of the slot it lies
    // in, which later calls follow whatever address they reach the
    // destination by; a roll-back takes both away.
    unit_steps(
        steps, tenure, dest, records_of(members), made.consistent_point, opts,
        [&](size_t i) { return slot.first_marks(members[i]); }, [&](size_t i) { return slot.clear_marks(members[i]); },
        cancel);
    steps.drop_slot = [&] { slot.drop_quietly(); };
    steps.scrub = [&](const std::string& text) { return urlerr::scrub(text, src); };
    return run_members(members.size(), width, opts.changelog, steps, cancel);
}

}  // namespace quarry::logbased::run
