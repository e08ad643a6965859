#pragma once
// The postgres scheme's source and destination adapters.

#include "core/schemes/adapter.h"

namespace quarry::schemes {

QUARRY_SRC_ADAPTER(PgFrom, "postgres");
QUARRY_DST_ADAPTER(PgTo, "postgres");

}  // namespace quarry::schemes
