#pragma once
// The github scheme's source adapter.

#include "core/schemes/adapter.h"

namespace quarry::schemes {

QUARRY_SRC_ADAPTER(GhFrom, "github");

}  // namespace quarry::schemes
