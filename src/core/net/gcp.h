#pragma once
// Google service-account keys and OAuth 2.0 access tokens (the JWT bearer
// grant): the key file is found and read here, a token is obtained by
// signing an assertion with the key and posting it to the key's token
// endpoint through the caller's HTTP client. Nothing here keeps state but
// `TokenKeeper`, which callers that hold a token for a while use.
//
// No message carries the key, the signed assertion or a token.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quarry::http {
class Client;
}

namespace quarry::gcp {

struct ServiceAccountKey {
    std::string client_email;
    std::string private_key;  // PEM
    std::string token_uri;    // the default endpoint when the file has none
};

struct JwtClaims {
    std::string iss;
    std::string scope;
    std::string aud;
    int64_t iat = 0;
    int64_t exp = 0;  // iat + 3600
};

// The key file's text: from `credentials` (the URL's value) when given, else
// from GOOGLE_APPLICATION_CREDENTIALS. `backend` names the caller in
// messages ("gcs", "gsheets"). Throws InvalidInput.
[[nodiscard]] std::string read_credentials(std::optional<std::string_view> credentials, std::string_view backend);

// The provider's public token endpoint.
[[nodiscard]] std::string_view default_token_uri() noexcept;

// Parses a key file: client_email and private_key required, token_uri
// optional, each at most once; other members are skipped. Throws
// InvalidInput "invalid Google service-account JSON: …", naming the position
// and the kind of fault, never the file's bytes.
[[nodiscard]] ServiceAccountKey parse_key(std::string_view key_json);

// The signed assertion (JWS compact form, RS256) for these claims. Throws
// InvalidInput for a private key that is not a PEM RSA key, Transfer when
// signing fails.
[[nodiscard]] std::string sign_assertion(std::string_view private_key_pem, const JwtClaims& claims);

// Exchanges a fresh assertion for an access token at the key's token_uri,
// one request, no retry. The token_uri must be https unless its host is
// loopback, so the assertion never travels in clear.
[[nodiscard]] std::string fetch_access_token(const http::Client& client, std::string_view key_json,
                                             std::string_view scope);

// The last token of a client and the monotonic time it was fetched: reused
// while younger than 3300 s in whole seconds (and when the clock reads
// earlier than the stored time), else replaced. A failed fetch leaves the
// kept token in place and fails the request that needed it. The lock is
// held across a fetch, so one client fetches one token at a time.
class TokenKeeper {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int64_t kMaxAgeSecs = 3300;

    explicit TokenKeeper(std::function<Clock::time_point()> now = &Clock::now) : now_(std::move(now)) {}

    // The kept token, or a new one from `fetch`.
    [[nodiscard]] std::string get(const std::function<std::string()>& fetch);
    // Stores a token fetched elsewhere (the first one, while connecting).
    void put(std::string token);

private:
    std::function<Clock::time_point()> now_;
    std::mutex mutex_;
    std::optional<std::string> token_;
    Clock::time_point fetched_at_{};
};

}  // namespace quarry::gcp
