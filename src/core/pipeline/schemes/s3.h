#pragma once
// The s3 scheme's destination adapter.

#include "core/pipeline/dispatch.h"

namespace quarry::pipeline::dispatch {

QUARRY_DST_ADAPTER(S3To, "s3");

}  // namespace quarry::pipeline::dispatch
