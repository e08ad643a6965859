#pragma once
// How big a change-capture window may grow and how many members of it apply
// at once, by the sizing a destination's scheme record gives it. Every function reads the call's settings (as
// its run context parsed them) and the process's limits afresh, and none fails: a setting that is not a
// number counts as unset.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarry::logbased::run {

// QUARRY_CDC_APPLY_LANES as a plain whole number, 0 read as 1, at most 64;
// none when unset or not such a number.
[[nodiscard]] std::optional<size_t> env_apply_lanes();
// The same rules over the setting's text (absent: unset).
[[nodiscard]] std::optional<size_t> apply_lanes_setting(const std::optional<std::string>& raw);

// The settings that the threads of a change-capture group (the lease keeper,
// the apply task and its lanes) act on, read once on the thread that runs
// the group and handed to them: no thread of its own reads the environment.
// How a destination kind sizes its windows and its apply lanes.
struct Sizing {
    // Shared: half the budget of the memory limit, at most 24 MiB; Whole: all
    // of that budget (a destination that stages the window as one job).
    enum class Window : uint8_t { Shared, Whole };
    // One lane; ByLimits: by the memory and CPU limits (`ch_lanes_for`);
    // Jobs: the BigQuery job lanes.
    enum class Lanes : uint8_t { One, ByLimits, Jobs };
    Window window = Window::Shared;
    Lanes lanes = Lanes::One;
    bool operator==(const Sizing&) const = default;
};

struct CallSettings {
    uint64_t lease_ttl = 300;           // QUARRY_LEASE_TTL_SECS
    std::optional<size_t> apply_lanes;  // QUARRY_CDC_APPLY_LANES
    bool debug = false;                 // QUARRY_DEBUG set (to anything)

    [[nodiscard]] static CallSettings read();
};

// The window byte budget of a destination sized `window` without the
// QUARRY_CDC_WINDOW_BYTES override.
[[nodiscard]] uint64_t window_bytes_for(Sizing::Window window, std::optional<uint64_t> mem_limit) noexcept;
// The lanes by the limits: one per 20 MiB past 96 MiB of memory (1 to 16), and no
// more than 16 per core (8 to 16); 16 for a limit that is not known.
[[nodiscard]] size_t ch_lanes_for(std::optional<uint64_t> mem_limit, std::optional<double> cpu_cores) noexcept;

// The override, else `window_bytes_for` the memory limit found under `root`
// (the cgroup readers' root prefix; "" for the process's own).
[[nodiscard]] uint64_t window_bytes(Sizing sizing, std::string_view root = "");
// The override, else by the sizing's lane rule: the BigQuery job lanes, the
// limits found under `root`, or 1.
[[nodiscard]] size_t apply_lanes(Sizing sizing, std::string_view root = "");
// The same with the override given.
[[nodiscard]] size_t apply_lanes(Sizing sizing, std::optional<size_t> override, std::string_view root = "");

}  // namespace quarry::logbased::run
