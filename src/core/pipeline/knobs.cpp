#include "core/pipeline/knobs.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "core/common/debug.h"
#include "core/common/error.h"
#include "core/common/progress.h"
#include "core/common/stderr.h"
#include "core/common/cgroup.h"

namespace quarry::pipeline {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kDefaultChunk = 4 * kMiB;
constexpr uint64_t kSecondChunk = 2 * kMiB;
constexpr uint64_t kSmallestChunk = 64 * 1024;
constexpr uint64_t kReserve = 40 * kMiB;

// Saturating, so an absurd chunk size cannot wrap into a small cost.
uint64_t add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t mul(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

using Cost = std::function<uint64_t(uint64_t chunk, uint64_t row_group)>;

uint64_t fits(uint64_t available, uint64_t cost) { return available / std::max<uint64_t>(cost, 1); }

std::vector<RowGroupSize> sizes_of(bool parquet) {
    if (parquet) return {RowGroupSize::Mib24, RowGroupSize::Mib8, RowGroupSize::Mib4};
    return {RowGroupSize::Mib24};
}

// The largest pipe count up to `cap` over the chunk candidates and row-group
// sizes, in order; only a strictly larger count replaces the choice.
struct Best {
    uint64_t chunk;
    RowGroupSize size;
    uint64_t pipes;
};
Best best_fit(const std::vector<uint64_t>& chunks, uint64_t cap, uint64_t available, bool parquet, const Cost& cost) {
    Best best{chunks.front(), RowGroupSize::Mib24, 0};
    for (uint64_t c : chunks) {
        for (RowGroupSize s : sizes_of(parquet)) {
            const uint64_t n = std::max<uint64_t>(1, std::min(cap, fits(available, cost(c, row_group_bytes(s)))));
            if (n > best.pipes) best = {c, s, n};
        }
    }
    return best;
}

// Fewer than two pipes fit: one pipe at chunk0 with the largest row group
// whose cost fits, else the smallest the model has.
Knobs single_pipe(uint64_t chunk0, uint64_t available, bool parquet, const Cost& cost) {
    for (RowGroupSize s : sizes_of(parquet))
        if (cost(chunk0, row_group_bytes(s)) <= available) return {chunk0, 1, s};
    return {chunk0, 1, parquet ? RowGroupSize::Mib4 : RowGroupSize::Mib24};
}

Knobs searched(const std::vector<uint64_t>& chunks, uint64_t cap, uint64_t available, bool parquet, const Cost& cost) {
    const Best best = best_fit(chunks, cap, available, parquet, cost);
    if (best.pipes >= 2) return {best.chunk, static_cast<size_t>(best.pipes), best.size};
    return single_pipe(chunks.front(), available, parquet, cost);
}

}  // namespace

void check_sizes(const TransferOptions& opts) {
    if (opts.parallel && *opts.parallel == 0) throw Error::invalid_input("parallel must be at least 1");
    if (opts.parallel && *opts.parallel > kMaxParallel) {
        throw Error::invalid_input("parallel=" + std::to_string(*opts.parallel) + " is more than the " +
                                   std::to_string(kMaxParallel) + " lanes a transfer can run");
    }
    if (opts.chunk_bytes && *opts.chunk_bytes > kMaxChunkBytes) {
        throw Error::invalid_input("chunk_bytes=" + std::to_string(*opts.chunk_bytes) + " is more than the " +
                                   std::to_string(kMaxChunkBytes) + " bytes (" + std::to_string(kMaxChunkBytes / kMiB) +
                                   " MiB) a lane buffer may hold");
    }
}

LaneMemory lane_memory(const Knobs& k, const MemModel& model, std::optional<uint64_t> limit) {
    const uint64_t r = row_group_bytes(k.row_group);
    return {limit,
            add(add(mul(k.chunk_bytes, add(model.extra_chunks, 10)), model.fixed_bytes), mul(model.row_groups, r))};
}

RowFit fit_rows(uint64_t lanes, const LaneMemory& memory, uint64_t chunk, uint64_t widest_row, uint64_t copies) {
    if (!memory.limit || widest_row <= chunk || copies == 0) return {lanes, std::nullopt};
    const uint64_t lane = add(memory.lane_bytes, mul(copies, widest_row));
    const uint64_t available = *memory.limit > kReserve ? *memory.limit - kReserve : 0;
    const uint64_t fitting = fits(available, lane);
    const auto mib = [](uint64_t bytes) { return std::to_string((bytes + kMiB - 1) / kMiB) + " MiB"; };
    const std::string rows = "rows of up to " + mib(widest_row) + " take " + mib(lane) + " per lane";
    if (fitting == 0) {
        throw Error::invalid_input(rows + ", more than the memory budget of " + mib(*memory.limit) +
                                   " holds: one lane needs a budget of at least " + mib(add(lane, kReserve)) +
                                   " (QUARRY_MEM_BUDGET or the container's memory limit)");
    }
    if (fitting >= lanes) return {lanes, std::nullopt};
    return {fitting, std::to_string(lanes) + " lanes lowered to " + std::to_string(fitting) + ": " + rows +
                         " and the memory budget is " + mib(*memory.limit)};
}

Sizing size_knobs(const TransferOptions& opts, const RoutePolicy& policy, const MemModel& model,
                  std::optional<uint64_t> mem_limit, uint64_t cpus) {
    if (opts.parallel && *opts.parallel == 0) throw Error::invalid_input("parallel must be at least 1");
    const uint64_t available = mem_limit && *mem_limit > kReserve ? *mem_limit - kReserve : 0;
    const uint64_t chunk0 = opts.chunk_bytes ? std::max(*opts.chunk_bytes, kSmallestChunk) : kDefaultChunk;
    const std::vector<uint64_t> chunks =
        opts.chunk_bytes ? std::vector<uint64_t>{chunk0} : std::vector<uint64_t>{kDefaultChunk, kSecondChunk};
    const bool parquet = model.row_groups > 0;
    const Cost cost = [&](uint64_t c, uint64_t r) {
        return add(add(mul(c, add(model.extra_chunks, 10)), model.fixed_bytes), mul(model.row_groups, r));
    };

    if (opts.parallel) {
        const uint64_t p = *opts.parallel;
        Knobs k{chunk0, static_cast<size_t>(p), RowGroupSize::Mib24};
        if (!mem_limit || fits(available, cost(chunk0, row_group_bytes(RowGroupSize::Mib24))) >= p || !parquet)
            return {k, std::nullopt};
        const uint64_t limit_mib = *mem_limit / kMiB;
        for (RowGroupSize s : {RowGroupSize::Mib8, RowGroupSize::Mib4}) {
            if (fits(available, cost(chunk0, row_group_bytes(s))) >= p) {
                k.row_group = s;
                return {k, "parallel=" + std::to_string(p) + ": parquet row groups sized to " +
                               std::to_string(row_group_bytes(s) / kMiB) + " MiB so " + std::to_string(p) +
                               " pipes fit the " + std::to_string(limit_mib) + " MiB memory limit"};
            }
        }
        k.row_group = RowGroupSize::Mib4;
        const uint64_t fitting = best_fit(chunks, p, available, parquet, cost).pipes;
        return {k, "parallel=" + std::to_string(p) + " is more than this destination's memory model fits in " +
                       std::to_string(limit_mib) + " MiB (" + std::to_string(fitting) + " pipes); running " +
                       std::to_string(p) + " as asked with 4 MiB row groups"};
    }

    const uint64_t wanted = std::max<uint64_t>(1, policy.default_parallel(cpus));
    if (!mem_limit) return {{chunk0, static_cast<size_t>(wanted), RowGroupSize::Mib24}, std::nullopt};
    return {searched(chunks, wanted, available, parquet, cost), std::nullopt};
}

std::string plan_line(const Knobs& k, const MemModel& model, std::optional<uint64_t> mem_limit) {
    const uint64_t r = row_group_bytes(k.row_group);
    const uint64_t pipe_cost =
        add(add(mul(k.chunk_bytes, add(model.extra_chunks, 10)), model.fixed_bytes), mul(model.row_groups, r));
    const uint64_t peak = add(mul(k.pipes, pipe_cost), kReserve) / kMiB;
    return "[plan] chunk=" + std::to_string(k.chunk_bytes / 1024) + "KiB row_group=" + std::to_string(r / kMiB) +
           "MiB pipes=" + std::to_string(k.pipes) + " model_peak=" + std::to_string(peak) +
           "MiB mem_limit=" + (mem_limit ? std::to_string(*mem_limit / kMiB) + "MiB" : std::string("none")) + "\n";
}

Knobs knobs(const TransferOptions& opts, const RoutePolicy& policy, const MemModel& model) {
    // Sizes nothing can serve are refused before anything is read.
    check_sizes(opts);
    const auto limit = mem_limit_bytes();
    const Sizing s = size_knobs(opts, policy, model, limit, available_cpus());
    if (s.note) progress::warn_or_note(*s.note, false);
    if (progress::debug_enabled()) progress::write_stderr(plan_line(s.knobs, model, limit));
    return s.knobs;
}

Knobs fit(size_t parallel, std::optional<uint64_t> chunk, std::optional<uint64_t> mem_limit, const FitModel& model) {
    const uint64_t a = std::max<uint64_t>(parallel, 1);
    const uint64_t chunk0 = chunk.value_or(kDefaultChunk);
    const std::vector<uint64_t> chunks =
        chunk ? std::vector<uint64_t>{chunk0} : std::vector<uint64_t>{kDefaultChunk, kSecondChunk};
    if (!mem_limit) return {chunk0, static_cast<size_t>(a), RowGroupSize::Mib24};
    const uint64_t available = *mem_limit > model.reserve_bytes ? *mem_limit - model.reserve_bytes : 0;
    const Cost cost = [&](uint64_t c, uint64_t r) {
        return add(add(mul(c, add(model.chunk_factor_a, model.chunk_factor_b)), model.fixed_bytes),
                   mul(model.row_groups, r));
    };
    return searched(chunks, a, available, model.row_groups > 0, cost);
}

}  // namespace quarry::pipeline
