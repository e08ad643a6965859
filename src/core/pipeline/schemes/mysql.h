#pragma once
// The mysql scheme's source and destination adapters.

#include "core/pipeline/dispatch.h"

namespace quarry::pipeline::dispatch {

QUARRY_SRC_ADAPTER(MyFrom, "mysql");
QUARRY_DST_ADAPTER(MyTo, "mysql");

}  // namespace quarry::pipeline::dispatch
