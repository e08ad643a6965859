#pragma once
// Google service-account keys and OAuth 2.0 access tokens (the JWT bearer
// grant): the key file is found and read here, a token is obtained by
// signing an assertion with the key and posting it to the key's token
// endpoint through the caller's HTTP client. Nothing here keeps state but
// `TokenKeeper`, which callers that hold a token for a while use.
//
// No message carries the key, the signed assertion or a token.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cancel.h"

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

// A key file as it was read: where from, and its text.
struct KeyFile {
    std::string path;
    std::string text;
};

// The most bytes a key file may hold; a real one holds a few KiB.
inline constexpr uint64_t kMaxKeyFileBytes = uint64_t{1} << 20;

// The key file: from `credentials` (the URL's value) when given, else from
// GOOGLE_APPLICATION_CREDENTIALS. `backend` names the caller in messages
// ("gcs", "gsheets"). Only a regular file of at most 1 MiB is read, so a
// device or a FIFO named by mistake neither grows nor blocks the read.
// Throws InvalidInput.
[[nodiscard]] KeyFile read_key_file(std::optional<std::string_view> credentials, std::string_view backend);
// The text of `read_key_file`.
[[nodiscard]] std::string read_credentials(std::optional<std::string_view> credentials, std::string_view backend);

// Refuses, before any request, a key whose token endpoint would receive the
// signed assertion other than over https (http only to a loopback host):
// InvalidInput naming the key file. The key must parse (see parse_key).
void check_key(const KeyFile& key);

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
// one request, no retry, bounded by the client's limits and by `cancel`. The
// token_uri must be https unless its host is loopback, so the assertion
// never travels in clear.
[[nodiscard]] std::string fetch_access_token(const http::Client& client, std::string_view key_json,
                                             std::string_view scope, const platform::CancelToken& cancel);

// The last token of a client and the monotonic time it was fetched: reused
// while younger than 3300 s in whole seconds (and when the clock reads
// earlier than the stored time), else replaced. A failed fetch leaves the
// kept token in place and fails the request that needed it. No lock is held
// while a fetch waits on the network; how callers that find the token old at
// the same time behave is the keeper's `Fetching` choice.
class TokenKeeper {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int64_t kMaxAgeSecs = 3300;

    enum class Fetching : uint8_t {
        // One fetch runs at a time: the other callers wait for it, each as
        // long as its own cancel allows, and use its token; the token's time
        // is taken before the fetch.
        OneAtATime,
        // Each caller that finds the token old fetches its own and stores it
        // with the time taken after its fetch; the last store stays. No
        // caller ever waits for another's fetch.
        EachCaller,
    };

    explicit TokenKeeper(std::function<Clock::time_point()> now = &Clock::now, Fetching fetching = Fetching::OneAtATime)
        : now_(std::move(now)), mode_(fetching) {}

    // The kept token, or a new one from `fetch`. Throws Cancelled when
    // `cancel` fires while it waits for another caller's fetch.
    [[nodiscard]] std::string get(const std::function<std::string()>& fetch, const platform::CancelToken& cancel);
    // Stores a token fetched elsewhere (the first one, while connecting).
    void put(std::string token);
    // A service refused `token` as expired or revoked: unless another caller
    // has replaced it already, it is dropped, so the next `get` fetches anew.
    void refused(std::string_view token);

private:
    [[nodiscard]] bool fresh(Clock::time_point now) const;

    [[nodiscard]] std::string get_unshared(const std::function<std::string()>& fetch);

    std::function<Clock::time_point()> now_;
    Fetching mode_;
    std::mutex mutex_;
    std::condition_variable_any fetched_;
    bool fetching_ = false;
    std::optional<std::string> token_;
    Clock::time_point fetched_at_{};
};

}  // namespace quarry::gcp
