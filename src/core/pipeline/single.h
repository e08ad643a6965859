#pragma once
// The single-table transfer driver: one table from its probe through the
// destination's preparation, the parallel lanes and finalization (or the
// clean-up after a failure) to its report. Written once over the Source, Sink
// and Loader interfaces; the single-table dispatch and the multi-table driver
// run every table through it.
//
// Order of one run, each step ended before the next begins:
//   probe; cursor choice (into the plan); the destination's adjust_plan;
//   append/merge only: cursor checks, dest_state, the Delta; the lane form;
//   the lanes that the rows' width and the servers' free connections leave
//   room for (none: refused); the row estimate (progress output on only); prepare;
//   span statements, lane count, one loader per lane, the workers;
//   rows_staged; finalize.
// A failure before prepare touches nothing at the destination. A failed
// prepare is followed by release_lock only. A failure after a successful
// prepare is followed by discard (asked again while the destination can
// give no connection for it, within the clean-up's time limit), and by a
// progress note when discard fails for good. The error returned is the first one, unchanged, unless the run was
// cancelled: then it is Cancelled.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/common/options.h"
#include "core/pipeline/knobs.h"
#include "platform/cancel.h"

namespace quarry::source {
class Source;
}
namespace quarry::sink {
class Sink;
}

namespace quarry::pipeline {

// How many lanes a table may open, given its number of span statements.
// Called once per run; the driver clamps the answer to [1, statements].
using LaneBudget = std::function<uint64_t(uint64_t spans)>;

// Everything about one table run besides the source, the destination and the
// options. The caller owns what the views point at for the whole run.
struct TableRun {
    std::string_view table;         // the source table, as the caller named it
    std::string_view source_id;     // the table's key in destination state (dest_state only)
    uint64_t spans_per_worker = 1;  // the route's: 6 for database sources, 1 for the API sources
    uint64_t chunk = 0;             // bytes per lane buffer, from the sizing
    uint64_t workers = 1;           // the table's worker count, at least 1
    // Taken by the caller before it parsed or connected anything; the
    // report's elapsed time counts from it.
    std::chrono::steady_clock::time_point start;
    LaneBudget lane_budget;
    // What a lane costs and the limit the lanes fit in: rows wider than a
    // chunk may leave room for fewer lanes.
    LaneMemory memory;
    // The caller asked for `workers` lanes (`parallel`): lowering them is a
    // warning rather than a note.
    bool workers_asked = false;
};

// Moves one table. The destination is owned by the run and dropped when it
// returns, on every path, after the plan, the Delta and the lane. Throws the
// run's first error. A cancelled `cancel` stops the run: its lanes are
// joined, release_lock or discard still run (under a time limit of their own,
// as `cancel` no longer serves them) and the run throws Cancelled "the run
// was cancelled before it finished".
[[nodiscard]] TransferReport run(source::Source& source, std::unique_ptr<sink::Sink> sink, const TransferOptions& opts,
                                 TableRun table, const platform::CancelToken& cancel);

// The span statements asked of the source: 1 for one worker, else
// workers × spans_per_worker.
[[nodiscard]] uint64_t spans_wanted(uint64_t workers, uint64_t spans_per_worker) noexcept;

// max(1, min(spans, budget)).
[[nodiscard]] uint64_t lane_count(uint64_t spans, uint64_t budget) noexcept;

// The progress note after a failed discard: what stays behind and that the
// next run of `table` will refuse until it is removed.
[[nodiscard]] std::string staging_note(std::string_view discard_error, std::string_view table);

}  // namespace quarry::pipeline
