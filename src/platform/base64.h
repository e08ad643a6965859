#pragma once
// Base64 in the standard alphabet with "=" padding (RFC 4648).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarry::platform {

// The value of one character of the alphabet, or -1.
[[nodiscard]] int base64_value(char c) noexcept;

[[nodiscard]] std::string base64_encode(std::span<const uint8_t> bytes);
[[nodiscard]] std::string base64_encode(std::string_view bytes);

// Strict decoding: padded to a multiple of four, no characters outside the
// alphabet, no bits set past the last byte. Nothing on any violation.
[[nodiscard]] std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);

}  // namespace quarry::platform
