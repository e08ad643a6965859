#pragma once
// How the change-capture mode sizes its windows, its follow time and its
// BigQuery apply lanes. Every function reads its setting as the call's run
// context parsed it and none fails: a value that cannot be used falls back.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/size_text.h"

namespace quarry::logbased::run {

// The settings' number grammar, shared with the destinations' settings.
using quarry::parse_size;
using quarry::parse_whole;

// QUARRY_FOLLOW_SECS: none when absent, not a number, or 0.
[[nodiscard]] std::optional<uint64_t> follow_secs();
// QUARRY_WINDOW_MAX_SECS: 5 or more as given, otherwise 3600.
[[nodiscard]] uint64_t window_max_secs();
// QUARRY_CDC_WINDOW_BYTES, raised to at least 1 MiB.
[[nodiscard]] std::optional<uint64_t> env_window_override();
// The override, else one eighth of the memory limit past 24 MiB, within 2 to 256 MiB.
[[nodiscard]] uint64_t cdc_full_window_budget();
[[nodiscard]] uint64_t full_window_budget_for(std::optional<uint64_t> mem_limit) noexcept;
// QUARRY_BQ_APPLY_LANES within 1 to 64, else one lane per 12 MiB past 96 MiB, within 1 to 8.
[[nodiscard]] size_t bq_apply_lanes();
[[nodiscard]] size_t bq_lanes_for(std::optional<uint64_t> mem_limit) noexcept;

// Now plus `secs` on the monotonic clock; none when the clock cannot hold
// that instant (a limit that far away is no limit).
[[nodiscard]] std::optional<std::chrono::steady_clock::time_point> deadline_after(uint64_t secs) noexcept;

// The end of following that QUARRY_FOLLOW_SECS sets from `now`: none when it
// is unset or 0; the clock's end (which no follow reaches) when it is too far
// to represent.
[[nodiscard]] std::optional<std::chrono::steady_clock::time_point> follow_deadline(
    std::chrono::steady_clock::time_point now);
// Pause between two position reads of a quiet server while following.
inline constexpr std::chrono::milliseconds kQuietPause{200};

// A byte count for messages: whole KB below 1 MiB, whole MB below 1 GiB,
// then GB with one decimal ("150 MB", "1.0 GB").
[[nodiscard]] std::string human_bytes(uint64_t n);

// The variable's value when it is set and valid UTF-8, as the call's run
// context holds it. A setting that is parsed belongs in run_context::Settings.
[[nodiscard]] std::optional<std::string> env_text(const char* name);

}  // namespace quarry::logbased::run
