#include "core/logbased/run_sizing.h"

#include <algorithm>
#include <cmath>

#include "core/common/run_context.h"
#include "core/coord/lease.h"
#include "core/logbased/sizing.h"
#include "core/common/cgroup.h"

namespace quarry::logbased::run {
namespace {

constexpr uint64_t kOneMiB = 1024 * 1024;
constexpr uint64_t kSharedWindowCap = 24 * kOneMiB;
constexpr uint64_t kChHeldBack = 96 * kOneMiB;
constexpr uint64_t kChPerLane = 20 * kOneMiB;
constexpr size_t kChMostLanes = 16;
constexpr size_t kChFewestCpuLanes = 8;
constexpr size_t kMostLanes = 64;

}  // namespace

std::optional<size_t> env_apply_lanes() { return run_context::settings().cdc_apply_lanes; }

std::optional<size_t> apply_lanes_setting(const std::optional<std::string>& raw) {
    if (!raw) return std::nullopt;
    const auto n = parse_whole(*raw);
    if (!n) return std::nullopt;
    return static_cast<size_t>(std::clamp<uint64_t>(*n, 1, kMostLanes));
}

uint64_t window_bytes_for(Sizing::Window window, std::optional<uint64_t> mem_limit) noexcept {
    const uint64_t full = full_window_budget_for(mem_limit);
    if (window == Sizing::Window::Whole) return full;
    return std::min(full / 2, kSharedWindowCap);
}

size_t ch_lanes_for(std::optional<uint64_t> mem_limit, std::optional<double> cpu_cores) noexcept {
    size_t mem_lanes = kChMostLanes;
    if (mem_limit) {
        const uint64_t rest = *mem_limit > kChHeldBack ? *mem_limit - kChHeldBack : 0;
        mem_lanes = rest < kChPerLane ? 1 : static_cast<size_t>(std::min<uint64_t>(rest / kChPerLane, kChMostLanes));
    }
    size_t cpu_lanes = kChMostLanes;
    if (cpu_cores) {
        const double product = 16.0 * *cpu_cores;
        // std::round takes halves away from zero; NaN and negatives count as 0.
        const double rounded = product > 0 ? std::round(product) : 0.0;
        cpu_lanes = rounded >= static_cast<double>(kChMostLanes) ? kChMostLanes : static_cast<size_t>(rounded);
        cpu_lanes = std::clamp(cpu_lanes, kChFewestCpuLanes, kChMostLanes);
    }
    return std::min(mem_lanes, cpu_lanes);
}

uint64_t window_bytes(Sizing sizing, std::string_view root) {
    if (const auto v = env_window_override()) return *v;
    return window_bytes_for(sizing.window, mem_limit_bytes(root));
}

CallSettings CallSettings::read() {
    CallSettings s;
    s.lease_ttl = lease::ttl_secs();
    s.apply_lanes = env_apply_lanes();
    s.debug = run_context::debug();
    return s;
}

size_t apply_lanes(Sizing sizing, std::string_view root) { return apply_lanes(sizing, env_apply_lanes(), root); }

size_t apply_lanes(Sizing sizing, std::optional<size_t> override, std::string_view root) {
    if (override) return *override;
    switch (sizing.lanes) {
        case Sizing::Lanes::Jobs: return bq_apply_lanes();
        case Sizing::Lanes::ByLimits:
            return ch_lanes_for(mem_limit_bytes(root), cpu_limit_cores(root));
        case Sizing::Lanes::One: break;
    }
    return 1;
}

}  // namespace quarry::logbased::run
