#pragma once
// The gsheets scheme's source adapter.

#include "core/pipeline/dispatch.h"

namespace quarry::pipeline::dispatch {

QUARRY_SRC_ADAPTER(GsFrom, "gsheets");

}  // namespace quarry::pipeline::dispatch
