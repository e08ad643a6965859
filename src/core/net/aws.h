#pragma once
// AWS request signing and credentials; HMAC-SHA256 for every keyed hash the
// engine computes (request signatures, the SCRAM-SHA-256 login).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarry::aws {

using Pair = std::pair<std::string, std::string>;

struct AwsCreds {
    std::string access_key_id;
    std::string secret_access_key;
    std::optional<std::string> session_token;
};

// Each value from the URL when it gave one (an empty value too), else from
// AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN (a value that is
// not UTF-8 counts as unset). Throws InvalidInput when the access key id or
// the secret is missing; no message shows a value.
[[nodiscard]] AwsCreds read_credentials(std::optional<std::string_view> access_key_id,
                                        std::optional<std::string_view> secret_access_key,
                                        std::optional<std::string_view> session_token);

// The percent-encoding of signed query names and values: every byte but
// ASCII letters, digits and "-._~" becomes "%XX" (upper-case hex).
[[nodiscard]] std::string enc_q(std::string_view text);

// The headers that sign one S3 request with Signature Version 4, in the
// order the request carries them: "authorization", "x-amz-date",
// "x-amz-content-sha256", "x-amz-security-token" (with a session token), then
// `extra_headers` as given. `path` is signed as written (already encoded);
// `query` holds unencoded pairs; `amz_date` is "%Y%m%dT%H%M%SZ"; header names
// are lower case. The Host header is the HTTP client's, with the same `host`.
[[nodiscard]] std::vector<Pair> sigv4_headers(const AwsCreds& creds, std::string_view method, std::string_view host,
                                              std::string_view path, const std::vector<Pair>& query,
                                              std::string_view region, std::string_view amz_date,
                                              std::string_view payload_hash, const std::vector<Pair>& extra_headers);

}  // namespace quarry::aws
