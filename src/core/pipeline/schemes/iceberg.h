#pragma once
// The iceberg scheme's destination adapter.

#include "core/pipeline/dispatch.h"

namespace quarry::pipeline::dispatch {

QUARRY_DST_ADAPTER(IceTo, "iceberg");

}  // namespace quarry::pipeline::dispatch
