#pragma once
// The iceberg scheme's destination adapter.

#include "core/schemes/adapter.h"

namespace quarry::schemes {

QUARRY_DST_ADAPTER(IceTo, "iceberg");

}  // namespace quarry::schemes
