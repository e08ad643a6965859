#pragma once
// Random version-4 UUIDs, as 32 lower-case hexadecimal digits without
// hyphens: names that must never repeat across runs or processes (job ids,
// a run's file names).

#include <string>
#include <string_view>

namespace quarry {

// 128 random bits with the version set to 4 and the standard variant.
// Throws Transfer "{what}: the random generator failed".
[[nodiscard]] std::string uuid4_hex(std::string_view what);

}  // namespace quarry
