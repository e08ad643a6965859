#pragma once
// The s3 scheme's destination adapter.

#include "core/schemes/adapter.h"

namespace quarry::schemes {

QUARRY_DST_ADAPTER(S3To, "s3");

}  // namespace quarry::schemes
