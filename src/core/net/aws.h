#pragma once
// AWS request signing and credentials; HMAC-SHA256 for every keyed hash the
// engine computes (request signatures, the SCRAM-SHA-256 login).

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace quarry::aws {

// HMAC-SHA256 (RFC 2104, 64-byte block): keys longer than a block are first
// replaced by their SHA-256 digest.
[[nodiscard]] std::array<uint8_t, 32> hmac(std::span<const uint8_t> key, std::span<const uint8_t> message);
[[nodiscard]] std::array<uint8_t, 32> hmac(std::span<const uint8_t> key, std::string_view message);

}  // namespace quarry::aws
