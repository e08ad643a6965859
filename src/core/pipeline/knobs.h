#pragma once
// Sizing of a transfer from what the process may use: the buffer size of a
// lane (`chunk_bytes`), the number of pipes and the Parquet row-group size,
// fitted into the memory limit by the destination's memory model.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/common/options.h"
#include "core/common/plan.h"

namespace quarry::pipeline {

// One destination's memory use per pipe. Cost of a pipe for chunk c and
// row-group bytes r: c * (extra_chunks + 10) + fixed_bytes + row_groups * r.
struct MemModel {
    uint64_t fixed_bytes = 0;
    uint64_t row_groups = 0;    // Parquet row groups held; 0 without Parquet
    uint64_t extra_chunks = 0;  // chunks held beyond the ten of every pipe
};

// The model of `fit`: c * (chunk_factor_a + chunk_factor_b) + fixed_bytes +
// row_groups * r per pipe, after reserve_bytes is taken from the limit.
struct FitModel {
    uint64_t reserve_bytes = 0;
    uint64_t chunk_factor_a = 0;
    uint64_t fixed_bytes = 0;
    uint64_t row_groups = 0;
    uint64_t chunk_factor_b = 0;
};

// A route's constant policy record.
struct RoutePolicy {
    uint64_t (*default_parallel)(uint64_t cpus);  // default parallelism for the CPU count
    uint64_t spans_per_worker;
    uint64_t worker_cap;  // UINT64_MAX: unbounded
    // A single-table run's loader opens each lane's load in a task of its own
    // (for a destination whose loader can), so that the lanes' opens overlap.
    bool spawned = false;
};

struct Knobs {
    uint64_t chunk_bytes = 0;
    size_t pipes = 1;
    RowGroupSize row_group = RowGroupSize::Mib24;
    bool spawned = false;  // as RoutePolicy::spawned, for this run
    bool operator==(const Knobs&) const = default;
};

// The largest `parallel` and `chunk_bytes` the sizing serves: every lane is
// a thread with its own connections at both ends, and holds about ten
// chunks at once.
inline constexpr uint64_t kMaxParallel = 1024;
inline constexpr uint64_t kMaxChunkBytes = uint64_t{256} << 20;

// Refuses (InvalidInput) a `parallel` of 0 or above kMaxParallel and a
// `chunk_bytes` above kMaxChunkBytes, naming the limit.
void check_sizes(const TransferOptions& opts);

// What a lane costs under the memory model at the chosen sizes, and the
// limit the lanes must fit in together.
struct LaneMemory {
    std::optional<uint64_t> limit;  // none: no limit known
    uint64_t lane_bytes = 0;        // one pipe's cost under the destination's model
};
[[nodiscard]] LaneMemory lane_memory(const Knobs& k, const MemModel& model, std::optional<uint64_t> limit);

// The lanes, up to `lanes`, whose memory fits the limit when each also holds
// `copies` copies of a row of `widest_row` bytes, counted only where the row
// is wider than the chunk (narrower rows live inside the chunks the model
// counts). Throws InvalidInput naming the budget needed when not even one
// lane fits. `note` says why fewer lanes run.
struct RowFit {
    uint64_t lanes = 0;
    std::optional<std::string> note;
};
[[nodiscard]] RowFit fit_rows(uint64_t lanes, const LaneMemory& memory, uint64_t chunk, uint64_t widest_row,
                              uint64_t copies);

// Sizes one table (or one multi-table call) from the process's memory limit
// and CPUs; prints the sizing note and, with QUARRY_DEBUG, the "[plan]" line.
// Throws InvalidInput for the sizes check_sizes refuses.
[[nodiscard]] Knobs knobs(const TransferOptions& opts, const RoutePolicy& policy, const MemModel& model);

// What `knobs` computes, for a given limit and CPU count, without printing:
// the knobs and the note to show (if any).
struct Sizing {
    Knobs knobs;
    std::optional<std::string> note;
};
[[nodiscard]] Sizing size_knobs(const TransferOptions& opts, const RoutePolicy& policy, const MemModel& model,
                                std::optional<uint64_t> mem_limit, uint64_t cpus);
// "[plan] chunk=...KiB row_group=...MiB pipes=... model_peak=...MiB mem_limit=...\n".
[[nodiscard]] std::string plan_line(const Knobs& k, const MemModel& model, std::optional<uint64_t> mem_limit);

// The pipe search of `knobs` over a FitModel, for the read path.
[[nodiscard]] Knobs fit(size_t parallel, std::optional<uint64_t> chunk, std::optional<uint64_t> mem_limit,
                        const FitModel& model);

}  // namespace quarry::pipeline
