#pragma once
// Refusals for the parts of the engine that this build does not have yet.
//
// Each call site of these functions is the one place where a later source,
// destination, driver or mode plugs in; the refusal is an InvalidInput that
// names what is missing, so a caller learns at once that the road exists but
// cannot run yet. Nothing here is ever reported as done.

#include <string_view>

namespace quarry::pending {

// "the {scheme} source is not built yet"
[[noreturn]] void source(std::string_view scheme);
// "the {scheme} destination is not built yet"
[[noreturn]] void destination(std::string_view scheme);

}  // namespace quarry::pending
