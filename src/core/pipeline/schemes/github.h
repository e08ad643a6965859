#pragma once
// The github scheme's source adapter.

#include "core/pipeline/dispatch.h"

namespace quarry::pipeline::dispatch {

QUARRY_SRC_ADAPTER(GhFrom, "github");

}  // namespace quarry::pipeline::dispatch
