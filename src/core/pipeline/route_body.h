#pragma once
// The route body: one matched single-table call from sizing to the driver's
// report, generic over the route's source adapter `From`, destination adapter
// `To` and the `Steps` it calls (the sizing, the source identity, the run
// token and the driver; the route table in core/schemes/routes.cpp binds the
// engine's own, tests bind recording fakes). The source and the destination
// keep the types their adapters give them all the way to the driver.
//
// Order: destination table, source identity, sizing, worker count (within
// a slot group's share of the connections), run token, SinkCfg, source,
// destination, driver. A refused size or mode therefore opens nothing and
// mints nothing, and a failing destination never leaves the source open.
// What the body holds goes in the reverse order of its making: the driver's
// state, the source, the SinkCfg (run token and the destination's own
// options), the group's lanes, the source identity. Errors travel up
// unchanged.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/common/cgroup.h"
#include "core/pipeline/dispatch.h"
#include "core/pipeline/shared_lanes.h"

namespace quarry::pipeline::dispatch {

template <class From, class To, class Steps>
[[nodiscard]] TransferReport one(RouteCall& call, const RoutePolicy& policy) {
    const std::string_view dest_table = call.opts.dest_table ? std::string_view(*call.opts.dest_table) : call.table;
    const std::string source_id = Steps::source_identity(call.src_url, call.table);

    const MemModel model = To::mem_model(call.opts);
    Knobs knobs = Steps::knobs(call.opts, policy, model);
    // A given `parallel` above the cap is lowered without a word: the web-API
    // routes always read with one worker.
    uint64_t workers = std::max<uint64_t>(1, std::min<uint64_t>(policy.worker_cap, knobs.pipes));
    // In a slot group, what the load may take of the connections the call's
    // groups share, held until the source and the destination have closed.
    const std::optional<ConnBudget::Lanes> shared = shared_lanes(workers, call.opts.parallel.has_value(), call.cancel);
    if (shared) workers = shared->count();
    knobs.pipes = workers;
    knobs.spawned = policy.spawned;

    naming::RunId run = call.parent ? Steps::mint_run_within(call.opts.mode, call.src_url, *call.parent)
                                    : Steps::mint_run(call.opts.mode, call.src_url);
    const SinkCfg cfg{std::move(call.dest_options), std::move(run), knobs};

    // One connection per worker and one to coordinate the table's snapshot.
    const uint64_t connections = workers == UINT64_MAX ? workers : workers + 1;
    const auto source = From::connect(call.src_url, connections, call.cancel);
    auto dest = To::connect(call.dst_url, dest_table, cfg, call.cancel);

    // The driver owns the destination from here and releases it before it
    // returns; the source is only lent, and goes after the driver's state.
    return Steps::run(std::move(dest), call.start, *source, call.table, call.opts, policy, source_id, knobs.chunk_bytes,
                      lane_memory(knobs, model, mem_limit_bytes()), workers, exact(workers), call.cancel);
}

// The body of a multi-table call: sizing, run token, SinkCfg, source, table
// jobs, the shared destination, then the driver. Every table shares the one
// run token and binds its destination from the shared one. Released in the
// reverse order: the shared destination, the source, the SinkCfg.
template <class From, class To, class Steps>
[[nodiscard]] ManyOutcome many(ManyRouteCall& call, const RoutePolicy& policy) {
    const MemModel model = To::mem_model(call.opts);
    // A multi-table call's lanes open in their table's own thread.
    const Knobs knobs = Steps::knobs(call.opts, policy, model);
    naming::RunId run = Steps::mint_run(call.opts.mode, call.src_url);
    const SinkCfg cfg{std::move(call.dest_options), std::move(run), knobs};

    const auto source = From::connect(call.src_url, many_source_connections(knobs.pipes), call.cancel);
    std::vector<TableJob> jobs = Steps::jobs_for(*source, call.selection, dest_table_key(To::kScheme), call.cancel);
    const std::unique_ptr<SharedDest> shared = To::shared(call.dst_url, cfg, call.cancel);

    const DestMaker make_dest = [&](std::string_view table) { return To::bind(*shared, table, cfg); };
    const ManyCall many_call{*source,   call.opts,         policy,      call.src_url,
                             make_dest, knobs.chunk_bytes, knobs.pipes, lane_memory(knobs, model, mem_limit_bytes())};
    ManyOutcome out;
    out.parallel = knobs.pipes;
    out.tables = Steps::run_many(std::move(jobs), many_call, call.cancel);
    return out;
}

}  // namespace quarry::pipeline::dispatch
