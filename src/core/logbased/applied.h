#pragma once
// What applying one member's part of a window gives back.

#include <cstdint>

#include "core/coord/lease.h"

namespace quarry::logbased {

struct Applied {
    uint64_t events = 0;         // the member's change events the window carried
    lease::Watermark watermark;  // the mark its unit is closed with
};

}  // namespace quarry::logbased
