/*
 * Turns the run's settings and the memory limit into window budgets, lane counts and deadlines.
 * The arithmetic on the limit takes it as an argument, while thin callers try the setting first
 * and pass the detected limit otherwise. Settings are asked of the run context on each call, so
 * nothing is cached here.
 */
#include "core/logbased/sizing.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/common/run_context.h"
#include "core/common/cgroup.h"
#include "platform/utf8.h"

namespace quarry::logbased::run {
namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;
constexpr uint64_t kGiB = 1024 * kMiB;
constexpr uint64_t kWindowFloor = kMiB;
constexpr uint64_t kHeldBack = 24 * kMiB;
constexpr uint64_t kSmallestBudget = 2 * kMiB;
constexpr uint64_t kLargestBudget = 256 * kMiB;
constexpr uint64_t kBqHeldBack = 96 * kMiB;
constexpr uint64_t kBqPerLane = 12 * kMiB;

}  // namespace

std::optional<std::string> env_text(const char* name) {
    std::optional<std::string> v = run_context::setting(name);
    if (v && !platform::is_valid_utf8(*v)) return std::nullopt;
    return v;
}

std::optional<uint64_t> follow_secs() { return run_context::settings().follow_secs; }

uint64_t window_max_secs() { return run_context::settings().window_max_secs; }

std::optional<uint64_t> env_window_override() {
    const auto v = run_context::settings().cdc_window_bytes;
    if (!v) return std::nullopt;
    return std::max(*v, kWindowFloor);
}

uint64_t full_window_budget_for(std::optional<uint64_t> mem_limit) noexcept {
    if (!mem_limit) return kLargestBudget;
    // The comparison guards the unsigned subtraction: a limit of 24 MiB or less gives 0, which the
    // clamp lifts to 2 MiB. A 1 GiB limit leaves 1000 MiB, so the budget is 125 MiB.
    const uint64_t rest = *mem_limit > kHeldBack ? *mem_limit - kHeldBack : 0;
    return std::clamp(rest / 8, kSmallestBudget, kLargestBudget);
}

uint64_t cdc_full_window_budget() {
    // An override bypasses the 256 MiB ceiling, which bounds the derived budget only.
    if (const auto v = env_window_override()) return *v;
    return full_window_budget_for(mem_limit_bytes());
}

size_t bq_lanes_for(std::optional<uint64_t> mem_limit) noexcept {
    if (!mem_limit) return 8;
    // A 132 MiB limit leaves 36 MiB and so 3 lanes; at 96 MiB or less the quotient is 0 and the
    // clamp gives 1.
    const uint64_t rest = *mem_limit > kBqHeldBack ? *mem_limit - kBqHeldBack : 0;
    return static_cast<size_t>(std::clamp<uint64_t>(rest / kBqPerLane, 1, 8));
}

std::string human_bytes(uint64_t n) {
    const auto d = static_cast<double>(n);
    char out[48];
    // The unit is picked before rounding, so one byte under 1 MiB prints as "1024 KB".
    if (n < kMiB) std::snprintf(out, sizeof out, "%.0f KB", d / static_cast<double>(kKiB));
    else if (n < kGiB) std::snprintf(out, sizeof out, "%.0f MB", d / static_cast<double>(kMiB));
    else std::snprintf(out, sizeof out, "%.1f GB", d / static_cast<double>(kGiB));
    return out;
}

size_t bq_apply_lanes() {
    if (const auto v = run_context::settings().bq_apply_lanes) {
        return static_cast<size_t>(std::clamp<uint64_t>(*v, 1, 64));
    }
    return bq_lanes_for(mem_limit_bytes());
}

std::optional<std::chrono::steady_clock::time_point> deadline_after(uint64_t secs) noexcept {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
    // Tested before the cast and the addition, either of which could overflow for a large count.
    if (secs >= static_cast<uint64_t>(room.count())) return std::nullopt;
    return now + std::chrono::seconds(static_cast<int64_t>(secs));
}

std::optional<std::chrono::steady_clock::time_point> follow_deadline(std::chrono::steady_clock::time_point now) {
    using Clock = std::chrono::steady_clock;
    const std::optional<uint64_t> secs = follow_secs();
    // None already means no follow here, so a too distant end needs a different answer than in
    // deadline_after.
    if (!secs) return std::nullopt;
    using Secs = std::chrono::duration<uint64_t>;
    const auto room = std::chrono::duration_cast<Secs>(Clock::time_point::max() - now);
    // Too far to represent: the clock's end, which no follow reaches.
    if (*secs >= room.count()) return Clock::time_point::max();
    return now + std::chrono::seconds(static_cast<int64_t>(*secs));
}

}  // namespace quarry::logbased::run
