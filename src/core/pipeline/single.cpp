#include "core/pipeline/single.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/common/plan.h"
#include "core/common/progress.h"
#include "core/common/conn_budget.h"
#include "core/common/conn_room.h"
#include "core/pipeline/incremental.h"
#include "core/pipeline/lane_form.h"
#include "core/lane/pipe.h"
#include "core/sink/sink.h"
#include "core/source/source.h"
#include "platform/sleep.h"
#include "platform/time_limit.h"

namespace quarry::pipeline {

namespace {

// The progress output's row estimate: the first published in a call stays.
void publish_row_estimate(source::Source& source, std::string_view table, const platform::CancelToken& cancel) {
    std::vector<source::CatalogEntry> entries;
    try {
        entries = source.catalog(TableSelection::of_tables({std::string(table)}), cancel);
    } catch (const Error&) {
        return;  // the estimate is no condition of the run
    }
    progress::publish_estimate(entries.empty() ? -1 : entries.front().estimate);
}

struct Moved {
    uint64_t rows = 0;
    uint64_t lanes = 0;
};

// Everything after a successful prepare, up to and including finalize: the
// unit whose failure the run answers with discard.
Moved move_rows(source::Source& source, sink::Sink& sink, TableRun& in, const TablePlan& plan, const Lane& lane,
                const std::optional<Delta>& delta, Mode mode, std::optional<uint64_t> cap,
                const platform::CancelToken& cancel) {
    std::vector<std::string> stmts = source.span_stmts(
        in.table, plan, lane, static_cast<size_t>(spans_wanted(in.workers, in.spans_per_worker)), delta, cancel);
    // The budget is asked only for lanes the table can use: a grant sized to
    // the spans alone would keep permits that the cap leaves idle.
    const uint64_t usable = cap ? std::min<uint64_t>(stmts.size(), *cap) : stmts.size();
    uint64_t lanes = lane_count(stmts.size(), in.lane_budget(usable));
    if (cap) lanes = std::min(lanes, *cap);

    // Opened one after another; a failure aborts the ones already open.
    // The loaders' tasks run under the lanes' token, so a failing lane stops them too.
    Pipes pipes = Pipes::open(
        static_cast<size_t>(lanes), [&](const platform::CancelToken& lane_token) { return sink.loader(lane_token); },
        cancel);
    if (progress::Counters* counters = progress::current()) counters->pipes.store(lanes);

    const uint64_t sent = source.run_workers(plan, lane, std::move(stmts), std::move(pipes), in.chunk, cancel);

    const uint64_t staged = sink.rows_staged(sent, cancel);
    // Publishing a staging table that lost rows would report a partial load
    // as a complete one.
    if (staged < sent) {
        throw Error::transfer("the destination staged " + std::to_string(staged) + " rows but the workers sent " +
                              std::to_string(sent) + " — nothing was published; run the transfer again");
    }
    sink.finalize(staged, mode, cancel);
    return {staged, lanes};
}

// The lanes the table can have: as many as the sizing chose, but no more than
// fit the memory budget when each lane holds copies of the table's widest
// row, nor than the servers at both ends have connections left for: the cap,
// when it is below the sizing's choice. Refuses when not even one lane fits.
std::optional<uint64_t> fit_lanes(source::Source& source, sink::Sink& sink, TableRun& in, TablePlan& plan,
                                  const Lane& lane, const platform::CancelToken& cancel) {
    const uint64_t wanted = std::max<uint64_t>(1, in.workers);
    uint64_t lanes = wanted;
    if (const std::optional<source::RowMemory> rows = source.row_memory(in.table, plan, lane, in.chunk, cancel)) {
        const uint64_t copies = rows->copies + (rows->whole_rows ? sink.wide_buffers() : 0);
        const RowFit fit = fit_rows(lanes, in.memory, in.chunk, rows->widest_row, copies);
        if (fit.note) progress::warn_or_note(*fit.note, in.workers_asked);
        lanes = fit.lanes;
    }
    std::vector<ConnEnd> ends;
    if (std::optional<ConnRoom> room = source.connection_room(cancel)) ends.push_back({"source", std::move(*room)});
    const size_t destination = ends.size();
    if (std::optional<ConnRoom> room = sink.connection_room(cancel)) ends.push_back({"destination", std::move(*room)});
    const LaneRoom room = lanes_by_connections(lanes, ends);
    if (room.lanes == 0) {
        // In a call of slot groups, some of those in use may be its own.
        const ConnShare* share = ConnShare::current();
        const bool there = std::find(room.ends.begin(), room.ends.end(), destination) != room.ends.end();
        const std::string own = share != nullptr && there ? share->budget->held_at_destination() : std::string();
        throw Error::connect(
            "no connection is left for even one lane, without taking the slots the server keeps back (" + room.limit +
            own + "); try again once other clients have disconnected, or raise the limit");
    }
    if (room.lanes < lanes) {
        progress::warn_or_note(std::to_string(lanes) + " lanes lowered to " + std::to_string(room.lanes) +
                                   ": the servers have no more connections to give (" + room.limit + ")",
                               in.workers_asked);
    }
    if (room.lanes >= wanted) return std::nullopt;
    return room.lanes;
}

// Removes what the failed run staged. A destination that could not give a
// connection for it (a server with every connection taken, often by the
// lanes of the very failure that led here) is asked again, once one may be
// free, until the clean-up's time limit: a staging left behind would make
// every later run of the table refuse. What still fails only becomes the
// note (dropped while progress output is off); it never replaces the run's
// error.
void discard_after_failure(sink::Sink& sink, std::string_view table, const platform::CancelToken& cancel) {
    constexpr auto kFirstPause = std::chrono::milliseconds(100);
    constexpr auto kLongestPause = std::chrono::seconds(1);
    std::string failure;
    const platform::CleanupToken cleanup(cancel);
    for (auto pause = kFirstPause;; pause = std::min<std::chrono::milliseconds>(2 * pause, kLongestPause)) {
        try {
            sink.discard(cleanup.token());
            return;
        } catch (const Error& e) {
            failure = e.what();  // an Error's what() is its display form
            if (e.kind() != ErrorKind::Connect || !platform::sleep_for(pause, cleanup.token())) break;
        } catch (const std::exception& e) {
            failure = e.what();
            break;
        } catch (...) {
            failure = "non-string payload";
            break;
        }
    }
    progress::warn_or_note(staging_note(failure, table), false);
}

}  // namespace

uint64_t spans_wanted(uint64_t workers, uint64_t spans_per_worker) noexcept {
    if (workers <= 1) return 1;
    if (spans_per_worker > std::numeric_limits<uint64_t>::max() / workers) {
        return std::numeric_limits<uint64_t>::max();
    }
    return workers * spans_per_worker;
}

uint64_t lane_count(uint64_t spans, uint64_t budget) noexcept { return std::max<uint64_t>(1, std::min(spans, budget)); }

std::string staging_note(std::string_view discard_error, std::string_view table) {
    const std::string gap(22, ' ');
    std::string note = "could not drop this run's staging after the error below";
    note += gap;
    note += '(';
    note.append(discard_error);
    note += "); the next run of ";
    note.append(table);
    note += " will refuse until it is";
    note += gap;
    note += "removed";
    return note;
}

namespace {

TransferReport run_table(source::Source& source, std::unique_ptr<sink::Sink> sink_arg, const TransferOptions& opts,
                         TableRun in, const platform::CancelToken& cancel) {
    // Declared before everything else the run holds, so it is dropped last.
    const std::unique_ptr<sink::Sink> dest = std::move(sink_arg);
    sink::Sink& sink = *dest;

    TablePlan plan = source.probe(in.table, cancel);
    source.check_readable(in.table, plan, cancel);
    plan.cursor = choose_cursor(plan, opts.cursor);
    sink.adjust_plan(plan);

    Increment inc = increment(source, sink, plan, opts.mode, in.source_id, cancel);
    const Mode mode = inc.mode;
    const std::optional<Delta> delta = std::move(inc.delta);

    const Lane lane = negotiate_lane(source, sink, plan, in.table);
    const std::optional<uint64_t> cap = fit_lanes(source, sink, in, plan, lane, cancel);
    if (cap) in.workers = *cap;

    if (progress::current()) publish_row_estimate(source, in.table, cancel);

    try {
        sink.prepare(plan, lane, mode, opts.durable, cancel);
    } catch (...) {
        // prepare may have announced the run before it failed.
        try {
            const platform::CleanupToken cleanup(cancel);
            sink.release_lock(cleanup.token());
        } catch (...) {
            // A release reports its own trouble; the prepare error is the run's.
        }
        throw;
    }
    sink.mark_not_null(plan);

    Moved moved;
    try {
        moved = move_rows(source, sink, in, plan, lane, delta, mode, cap, cancel);
    } catch (...) {
        discard_after_failure(sink, in.table, cancel);
        throw;
    }

    TransferReport report;
    report.elapsed_ms = elapsed_ms(in.start, std::chrono::steady_clock::now());
    report.rows = moved.rows;
    report.parallel = moved.rows == 0 ? 0 : moved.lanes;
    return report;
}

}  // namespace

TransferReport run(source::Source& source, std::unique_ptr<sink::Sink> sink, const TransferOptions& opts, TableRun in,
                   const platform::CancelToken& cancel) {
    try {
        return run_table(source, std::move(sink), opts, std::move(in), cancel);
    } catch (const Error& e) {
        // Whatever a cancel made fail is reported as the cancel it was.
        if (cancel.cancelled() && e.kind() != ErrorKind::Cancelled) {
            throw Error::cancelled("the run was cancelled before it finished");
        }
        throw;
    }
}

}  // namespace quarry::pipeline
