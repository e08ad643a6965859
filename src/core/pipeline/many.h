#pragma once
// The multi-table driver: every table of one call, concurrently, under one
// budget of worker permits that belongs to the call.
//
// The calling thread puts the tables in admission order (no estimate first,
// then the largest estimate down, catalog order breaking ties), publishes the
// call's row estimate, and then, table by table in that order, waits for the
// table's share of the budget and starts one joined thread that runs the
// single-table driver for it. Admitting in order from one thread is what
// keeps the budget fair: the table next in line is the only waiter, so a
// running table never grows into permits that table has claimed, and a large
// table at the head of the line holds back smaller ones behind it.
//
// A table's failure (its destination cannot be bound, its run fails) ends
// only that table, as its result; the results come back in the order in
// which the tables end.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// One table of a multi-table call: its name as the source's catalog gives it
// and the catalog's row estimate, negative when it has none.
struct TableJob {
    std::string name;
    int64_t weight = -1;
};

// Binds one table's destination from the call's shared destination; called
// on the table's own thread. Its errors end only that table.
using DestMaker = std::function<std::unique_ptr<sink::Sink>(std::string_view table)>;

// Everything of the call that every table reads.
struct ManyCall {
    source::Source& source;
    const TransferOptions& opts;
    const RoutePolicy& policy;
    std::string_view src_url;
    const DestMaker& make_dest;
    uint64_t chunk_bytes = 0;
    uint64_t budget = 1;  // the call's worker count: the permits of the budget
    // What a lane costs and the limit the lanes fit in, as for one table.
    LaneMemory memory;
};

// Sorts `jobs` stably into admission order.
void admission_order(std::vector<TableJob>& jobs);

// The call's row estimate: -1 when any table has none, else the sum of the
// estimates, held at INT64_MAX instead of wrapping.
[[nodiscard]] int64_t summed_estimate(std::span<const TableJob> jobs) noexcept;

// The permits a table of `weight` asks for: one per full 32768 rows, at least
// 1, at most min(cap, budget); that most when it has no estimate.
[[nodiscard]] uint64_t permits_asked(int64_t weight, uint64_t cap, uint64_t budget) noexcept;

// Runs every table and returns one result per table, in the order the tables
// ended. Throws only when `cancel` fires (the call is abandoned).
[[nodiscard]] std::vector<TableResult> run_many(std::vector<TableJob> jobs, const ManyCall& call,
                                                const platform::CancelToken& cancel);

}  // namespace quarry::pipeline
