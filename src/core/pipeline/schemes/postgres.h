#pragma once
// The postgres scheme's source and destination adapters.

#include "core/pipeline/dispatch.h"

namespace quarry::pipeline::dispatch {

QUARRY_SRC_ADAPTER(PgFrom, "postgres");
QUARRY_DST_ADAPTER(PgTo, "postgres");

}  // namespace quarry::pipeline::dispatch
