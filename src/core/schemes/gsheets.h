#pragma once
// The gsheets scheme's source adapter.

#include "core/schemes/adapter.h"

namespace quarry::schemes {

QUARRY_SRC_ADAPTER(GsFrom, "gsheets");

}  // namespace quarry::schemes
