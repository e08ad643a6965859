#pragma once
// The kinds of change-capture destination.

#include <cstdint>

namespace quarry::logbased {

// In the order the engine declares them.
enum class DestKind : uint8_t { Pg = 0, Ch = 1, My = 2, Ice = 3, Bq = 4 };

}  // namespace quarry::logbased
