#pragma once
// QUARRY_DEBUG: when present in the environment, with any value, the engine
// writes its sizing and other diagnostics to standard error.

#include "core/common/run_context.h"

namespace quarry::progress {

// As the call's run context holds it.
[[nodiscard]] inline bool debug_enabled() { return run_context::debug(); }

}  // namespace quarry::progress
