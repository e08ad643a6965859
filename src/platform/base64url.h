#pragma once
// Base64 in the URL- and file-name-safe alphabet without padding (RFC 4648
// section 5), as JSON Web Tokens write their parts.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quarry::platform {

[[nodiscard]] std::string base64url_unpadded(std::span<const uint8_t> bytes);
[[nodiscard]] std::string base64url_unpadded(std::string_view bytes);

}  // namespace quarry::platform
