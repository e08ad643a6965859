#pragma once
// The bigquery scheme's destination adapter.

#include "core/schemes/adapter.h"

namespace quarry::schemes {

QUARRY_DST_ADAPTER(BqTo, "bigquery");

}  // namespace quarry::schemes
