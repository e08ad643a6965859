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
};

struct Knobs {
    uint64_t chunk_bytes = 0;
    size_t pipes = 1;
    RowGroupSize row_group = RowGroupSize::Mib24;
    bool operator==(const Knobs&) const = default;
};

// Sizes one table (or one multi-table call) from the process's memory limit
// and CPUs; prints the sizing note and, with QUARRY_DEBUG, the "[plan]" line.
// Throws InvalidInput for parallel 0.
[[nodiscard]] Knobs knobs(const TransferOptions& opts, const RoutePolicy& policy,
                          const MemModel& model);

// What `knobs` computes, for a given limit and CPU count, without printing:
// the knobs and the note to show (if any).
struct Sizing {
    Knobs knobs;
    std::optional<std::string> note;
};
[[nodiscard]] Sizing size_knobs(const TransferOptions& opts, const RoutePolicy& policy,
                                const MemModel& model, std::optional<uint64_t> mem_limit,
                                uint64_t cpus);
// "[plan] chunk=...KiB row_group=...MiB pipes=... model_peak=...MiB mem_limit=...\n".
[[nodiscard]] std::string plan_line(const Knobs& k, const MemModel& model,
                                    std::optional<uint64_t> mem_limit);

// The pipe search of `knobs` over a FitModel, for the read path.
[[nodiscard]] Knobs fit(size_t parallel, std::optional<uint64_t> chunk,
                        std::optional<uint64_t> mem_limit, const FitModel& model);

}  // namespace quarry::pipeline
