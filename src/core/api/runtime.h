#pragma once
// How much of the machine one call's work spreads over.
//
// Bulk calls share the process's threads as their sizing allows. A
// log-based call on a host with at most 0.6 of a core (or with no readable
// quota) keeps to the calling thread's share instead: the change capture
// then runs one apply lane and no extra worker threads of its own.

#include <cstdint>
#include <string_view>

#include "core/common/options.h"

namespace quarry {

enum class Runtime : uint8_t {
    Shared = 0,        // sized from the CPUs the process may use
    SingleThread = 1,  // a small log-based call: one thread's worth of work
};

// Shared for every mode but log_based (the quota is then not read); for
// log_based SingleThread when pipeline::cpu_quota_cores (read under `root`,
// "" for the real files) is none or at most 0.6 cores.
[[nodiscard]] Runtime choose_runtime(Mode mode, std::string_view root = "");

}  // namespace quarry
