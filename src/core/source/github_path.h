#pragma once
// Reading the pieces of a github:// URL that name a repository and a folder,
// and the GitHub token of the environment.

#include <optional>
#include <string>
#include <string_view>

namespace quarry::source::github {

// One path segment as written in the URL, percent-decoded: every "%" must be
// followed by two hexadecimal digits. Refuses (InvalidInput) a decoded "/" or
// NUL, which would change what the segment names, a broken escape, and bytes
// that are not UTF-8.
[[nodiscard]] std::string decode_component(std::string_view segment);

}  // namespace quarry::source::github
