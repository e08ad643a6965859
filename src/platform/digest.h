#pragma once
// SHA-256, SHA-1, MD5, HMAC-SHA256 and PBKDF2-HMAC-SHA256 over OpenSSL's
// implementations.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace quarry::platform {

using Sha256Digest = std::array<uint8_t, 32>;
using Sha1Digest = std::array<uint8_t, 20>;
using Md5Digest = std::array<uint8_t, 16>;

// Incremental SHA-256: for inputs that arrive in pieces (streams, HMAC pads).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(std::span<const uint8_t> data);
    void update(std::string_view data);
    // Returns the digest and resets the state for a new message.
    [[nodiscard]] Sha256Digest finish();

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

[[nodiscard]] Sha256Digest sha256(std::span<const uint8_t> data);
[[nodiscard]] Sha256Digest sha256(std::string_view data);
[[nodiscard]] Sha1Digest sha1(std::span<const uint8_t> data);
[[nodiscard]] Md5Digest md5(std::span<const uint8_t> data);

// HMAC-SHA256 (RFC 2104).
[[nodiscard]] Sha256Digest hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> message);
[[nodiscard]] Sha256Digest hmac_sha256(std::span<const uint8_t> key, std::string_view message);
// PBKDF2 with HMAC-SHA256 (RFC 8018), one block of output; an iteration count
// of 0 counts as 1.
[[nodiscard]] Sha256Digest pbkdf2_hmac_sha256(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                                              uint32_t iterations);

// Lower-case hexadecimal of `bytes`.
[[nodiscard]] std::string hex_lower(std::span<const uint8_t> bytes);

}  // namespace quarry::platform
