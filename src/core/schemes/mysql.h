#pragma once
// The mysql scheme's source and destination adapters.

#include "core/schemes/adapter.h"

namespace quarry::schemes {

QUARRY_SRC_ADAPTER(MyFrom, "mysql");
QUARRY_DST_ADAPTER(MyTo, "mysql");

}  // namespace quarry::schemes
