#pragma once
// The gcs scheme's destination adapter.

#include "core/schemes/adapter.h"

namespace quarry::schemes {

QUARRY_DST_ADAPTER(GcsTo, "gcs");

}  // namespace quarry::schemes
