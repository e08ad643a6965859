#pragma once
// The github+api scheme's source adapter.

#include "core/pipeline/dispatch.h"

namespace quarry::pipeline::dispatch {

QUARRY_SRC_ADAPTER(GhApiFrom, "github+api");

}  // namespace quarry::pipeline::dispatch
