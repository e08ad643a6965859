#pragma once
// QUARRY_DEBUG: when present in the environment, with any value, the engine
// writes its sizing and other diagnostics to standard error.

#include <cstdlib>

namespace quarry::progress {

[[nodiscard]] inline bool debug_enabled() { return std::getenv("QUARRY_DEBUG") != nullptr; }

}  // namespace quarry::progress
