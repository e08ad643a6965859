// Test programs set the environment themselves and run the engine outside
// any call: each read of a setting there takes the environment as it is.
// Every test program links this file (the unit tests, the tools, the
// benchmarks); the engine's module does not, and there such a read panics.

#include "core/common/run_context.h"

namespace {

[[maybe_unused]] const bool kAllowed = (quarry::run_context::read_outside_calls(true), true);

}  // namespace
