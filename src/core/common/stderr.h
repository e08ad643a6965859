#pragma once
// Standard error as the engine's one output channel: every text goes out
// whole, in a single write, under the lock that keeps lines of different
// threads apart.

#include <string_view>

namespace quarry::progress {

void write_stderr(std::string_view text);

}  // namespace quarry::progress
