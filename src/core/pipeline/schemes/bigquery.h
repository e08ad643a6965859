#pragma once
// The bigquery scheme's destination adapter.

#include "core/pipeline/dispatch.h"

namespace quarry::pipeline::dispatch {

QUARRY_DST_ADAPTER(BqTo, "bigquery");

}  // namespace quarry::pipeline::dispatch
