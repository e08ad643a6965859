#pragma once
// The github+api scheme's source adapter.

#include "core/schemes/adapter.h"

namespace quarry::schemes {

QUARRY_SRC_ADAPTER(GhApiFrom, "github+api");

}  // namespace quarry::schemes
