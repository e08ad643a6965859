#pragma once
// The gcs scheme's destination adapter.

#include "core/pipeline/dispatch.h"

namespace quarry::pipeline::dispatch {

QUARRY_DST_ADAPTER(GcsTo, "gcs");

}  // namespace quarry::pipeline::dispatch
