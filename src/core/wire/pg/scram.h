#pragma once
// Password answers of the PostgreSQL login: MD5 and SCRAM-SHA-256 (RFC 5802,
// RFC 7677) without channel binding.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/common/error.h"

namespace quarry::wire::walsender {

// PBKDF2-HMAC-SHA-256 with one 32-byte block; counts 0 and 1 both give U1.
[[nodiscard]] std::array<uint8_t, 32> hi(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                                         uint32_t iterations);

// "md5" followed by the lower-case hexadecimal of md5(md5(password + user) + salt).
[[nodiscard]] std::string md5_password(std::string_view user, std::string_view password,
                                       std::span<const uint8_t, 4> salt);

[[nodiscard]] Error bad_scram();

// True only when QUARRY_ALLOW_INSECURE_AUTH is exactly "1"; read at each call.
[[nodiscard]] bool auth_downgrade_allowed();

inline constexpr uint32_t kScramMaxIterations = 1'000'000;

// The client side of one SCRAM-SHA-256 exchange.
class ScramState {
public:
    // A fresh nonce (a random version-4 UUID in hyphen-less lower-case hex)
    // and the client-first-message-bare "n=,r={nonce}".
    [[nodiscard]] static ScramState start();
    // The same with a given nonce and user name in the bare message: for
    // checking against published test vectors.
    [[nodiscard]] static ScramState with_nonce(std::string nonce, std::string_view user = {});

    [[nodiscard]] const std::string& client_nonce() const noexcept { return nonce_; }
    [[nodiscard]] const std::string& client_first_bare() const noexcept { return first_bare_; }
    // The GS2 header "n,," and the bare message.
    [[nodiscard]] std::string client_first() const { return "n,," + first_bare_; }

    // Checks the server-first-message, stores the expected server signature
    // and returns the client-final-message. Throws Error.
    [[nodiscard]] std::string client_final(std::string_view server_first, std::string_view password);
    // Checks "v=" of the server-final-message in constant time.
    void verify_server(std::string_view server_final);
    // Throws unless verify_server succeeded.
    void require_verified() const;
    [[nodiscard]] bool verified() const noexcept { return verified_; }

private:
    ScramState(std::string nonce, std::string first_bare)
        : nonce_(std::move(nonce)), first_bare_(std::move(first_bare)) {}

    std::string nonce_;
    std::string first_bare_;
    std::optional<std::array<uint8_t, 32>> expected_server_signature_;
    bool verified_ = false;
};

}  // namespace quarry::wire::walsender
