#pragma once
// The destination side of a transfer: `Sink`, the destination of one table
// or the shared destination of a multi-table call. Its lanes' writer,
// `Loader`, is declared with the lanes (core/lane/loader.h).
//
// The drivers are written once over these interfaces. Every operation that
// may wait on the network takes a cancel token and ends early, with an
// Error, once it fires. Failures are thrown as quarry::Error.
//
// The single-table driver calls a Sink in this order: adjust_plan; in append
// and merge dest_state; accepts and lane_ok while it picks the lane form;
// prepare (on failure only release_lock follows); mark_not_null; one loader per lane, each
// returned before the next is asked for; rows_staged with the workers' count;
// finalize with its answer. After a failure from the loaders on, discard.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/common/options.h"
#include "core/common/plan.h"
#include "core/common/server_room.h"
#include "core/lane/loader.h"
#include "platform/cancel.h"

namespace quarry::sink {

// What a destination knows of an incremental run before it starts.
struct DestState {
    std::optional<std::string> watermark;  // none: read the whole table
    bool incremental = true;               // false: the run continues as a replace
};

// A destination. A shared destination serves the tables of a multi-table call
// from several threads at once, so implementations guard their own state.
class Sink {
public:
    Sink() = default;
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    virtual ~Sink() = default;

    // The lane forms this destination loads, preferred first (one or two).
    [[nodiscard]] virtual std::vector<LaneDialect> accepts() const = 0;
    // Whether this plan can travel in `dialect` here. Default: yes.
    [[nodiscard]] virtual bool lane_ok(const TablePlan& plan, LaneDialect dialect) const;
    // The columns for which lane_ok refuses `dialect`, in plan order, for
    // the refusal to name. Default: none.
    [[nodiscard]] virtual std::vector<std::string> vetoed_cols(const TablePlan& plan, LaneDialect dialect) const;
    // Adjusts the plan before anything else reads it. Default: nothing.
    virtual void adjust_plan(TablePlan& plan) const;

    // Append and merge only: the stored watermark of this cursor and source,
    // and whether the run stays incremental. The destination keeps the cursor
    // and the source identity for the state row `finalize` writes. It may
    // bring the plan's columns to the existing table (their nullability):
    // the driver plans the lanes from the plan it leaves. Default:
    // refuses with InvalidInput "append/merge are not supported by this
    // destination yet — use mode='replace'".
    [[nodiscard]] virtual DestState dest_state(std::string_view cursor, std::string_view source_id, TablePlan& plan,
                                               Mode mode, const platform::CancelToken& cancel);

    // Creates the run's working objects and announces the run to the peer guard.
    virtual void prepare(const TablePlan& plan, const Lane& lane, Mode mode, bool durable,
                         const platform::CancelToken& cancel) = 0;
    // After a successful prepare: sets `dest_not_null` on the plan's columns
    // that the table the rows land in refuses NULL in (a source that sends
    // NULL in place of a value the destination has no place for names the row
    // instead), and those whose text takes no NUL character (dest_no_nul, for
    // a source whose text may hold one). A column a lane form cannot carry
    // NULL in needs no mark.
    // Default: none.
    virtual void mark_not_null(TablePlan& plan) const;
    // Opens the next lane's loader (the destination numbers them itself).
    [[nodiscard]] virtual std::unique_ptr<Loader> loader(const platform::CancelToken& cancel) = 0;
    // The row count to publish and report, given the workers' count. Default:
    // the given count.
    [[nodiscard]] virtual uint64_t rows_staged(uint64_t rows, const platform::CancelToken& cancel);
    // Publishes the staged rows, writes the state row, gives back the run marker.
    virtual void finalize(uint64_t rows, Mode mode, const platform::CancelToken& cancel) = 0;
    // Removes the run's working objects and gives back the run marker.
    virtual void discard(const platform::CancelToken& cancel) = 0;
    // Gives back the run marker only.
    virtual void release_lock(const platform::CancelToken& cancel) = 0;
    // The connections the destination's server can still give, when it has
    // such a limit. Default: none.
    [[nodiscard]] virtual std::optional<ConnRoom> connection_room(const platform::CancelToken& cancel);
    // How many buffers a lane's loader holds at once besides the one a send
    // is handed, when a buffer is wider than the queue it passes through
    // lets in. Default: none (the loader passes it on before it returns).
    [[nodiscard]] virtual uint64_t wide_buffers() const noexcept { return 0; }
};

// The one refusal of merge by a destination without a merge apply, given
// before anything is read: InvalidInput "merge is not supported for {kind}
// destinations yet — {advice}".
void refuse_merge(Mode mode, std::string_view kind, std::string_view advice);

}  // namespace quarry::sink
