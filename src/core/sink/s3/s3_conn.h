#pragma once
// The engine's own S3 client.
//
// An `S3Conn` is made once from an "s3://bucket[/prefix]?…" URL and never
// changes afterwards; copies share one HTTP client and its connection pool,
// so every loader, guard and commit step takes a copy. Each request is signed
// with Signature Version 4 (net/aws) and sent under the S3 retry rule
// (net/retry): three attempts, 500 ms and 1000 ms apart, for transport
// failures and 5xx answers only; every other answer goes back to the caller
// at once.
//
// Object keys are full keys relative to the bucket: callers add the URL's
// prefix themselves. No message carries the secret access key or the session
// token: URLs are shown in their password-hiding form, and answer bodies
// quoted in errors are cleaned of both before they are cut.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/net/aws.h"
#include "core/net/http.h"
#include "core/net/retry.h"
#include "core/sink/object_store.h"

namespace quarry::platform {
class CancelToken;
}

namespace quarry::sink::s3 {

using Pair = aws::Pair;

// A wait between two attempts. Throws Cancelled when `cancel` fires first.
using RetryWait = net::RetryWait;

// The most one CopyObject copies; a larger object is copied in ranges.
inline constexpr uint64_t kCopyObjectMax = uint64_t{5} << 30;

// The payload hash of a request without a body: the SHA-256 of nothing.
inline constexpr std::string_view kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

using ListedObject = sink::ListedObject;

// For tests: the wait between attempts and the signing clock.
struct S3Hooks {
    RetryWait wait;                         // default: net::scaled_sleep
    std::function<std::string()> amz_date;  // "%Y%m%dT%H%M%SZ"; default: the UTC clock now
};

// Percent-decodes one URL component (a path segment, a parameter name or
// value): "%" must start a two-digit hexadecimal escape, "+" stays "+", and
// the result must be UTF-8. Throws InvalidInput.
[[nodiscard]] std::string decode_component(std::string_view text);

// "404 Not Found": the status and its registered reason phrase, or
// "<unknown status code>" after a code that has none.
using http::status_text;

class S3Conn {
public:
    // Reads an "s3://bucket[/prefix]" URL and its parameters format, region,
    // endpoint, access_key_id, secret_access_key, session_token. `env_region`
    // is AWS_REGION as the caller read it (none when unset); the credentials
    // the URL lacks come from the AWS_* variables. No network traffic.
    // Throws InvalidInput, also "s3 url: {s3_bucket_fault}" for a bucket
    // name the service does not allow.
    [[nodiscard]] static S3Conn parse(std::string_view url, std::optional<std::string_view> env_region,
                                      S3Hooks hooks = {});

    // A client of `bucket` with no object prefix: path-style at `endpoint`
    // when one is given (its trailing "/" removed; it must hold "://"), else
    // virtual-hosted on AWS in `region`. No network traffic. Throws
    // InvalidInput for an endpoint without a scheme.
    [[nodiscard]] static S3Conn for_bucket(aws::AwsCreds creds, std::string bucket, std::string region,
                                           std::optional<std::string_view> endpoint, S3Hooks hooks = {});

    [[nodiscard]] const aws::AwsCreds& creds() const noexcept { return creds_; }
    [[nodiscard]] const std::string& bucket() const noexcept { return bucket_; }
    // "" or a text ending in "/".
    [[nodiscard]] const std::string& prefix() const noexcept { return prefix_; }
    [[nodiscard]] const std::string& region() const noexcept { return region_; }
    // What every request URL begins with: the scheme and `host`.
    [[nodiscard]] const std::string& base_url() const noexcept { return base_url_; }
    // The signed host: "{bucket}.s3.{region}.amazonaws.com", or the endpoint's
    // host and port.
    [[nodiscard]] const std::string& host() const noexcept { return host_; }
    // True when the URL named an endpoint: the bucket is then the first
    // segment of every request path.
    [[nodiscard]] bool path_style() const noexcept { return path_style_; }

    // A copy that shares the HTTP client.
    [[nodiscard]] S3Conn clone() const { return *this; }

    // The request path of an object key: each "/"-separated segment encoded,
    // empty segments kept, after "/{bucket}" in path-style addressing.
    [[nodiscard]] std::string uri_for(std::string_view key) const;
    // The path the listings address: "/" or "/{bucket}".
    [[nodiscard]] std::string bucket_root() const;

    // One attempt's request, signed for `amz_date`: the URL is `base_url`,
    // `path` and the query pairs in their order. `body` moves in.
    [[nodiscard]] http::Request signed_request(std::string_view method, std::string_view path,
                                               const std::vector<Pair>& query, std::string body,
                                               std::string_view payload_hash, const std::vector<Pair>& headers,
                                               std::string_view amz_date) const;

    // Sends one signed request under the retry rule. `payload_hash` is the
    // lower-case hex SHA-256 of `body` (also when empty) or "UNSIGNED-PAYLOAD";
    // `headers` are extra signed headers with lower-case names. A 5xx answer
    // of the third attempt is returned; a third transport failure throws
    // Transfer "s3 send: …". Throws Cancelled when `cancel` fires.
    [[nodiscard]] http::Response request(std::string_view method, std::string_view path, const std::vector<Pair>& query,
                                         std::string body, std::string_view payload_hash,
                                         const std::vector<Pair>& headers, const platform::CancelToken& cancel) const;

    // The body of a 2xx answer; any other status throws Transfer
    // "s3 {op}: {status} {the first 400 bytes of the body}".
    [[nodiscard]] std::string check(http::Response response, std::string_view op) const;

    // An answer body as it may be shown (net::shown_body): without the
    // secret or the session token, read as UTF-8, on one line.
    [[nodiscard]] std::string shown_text(std::string_view body) const;

    // ---- object operations and listings (s3_objects.cpp) ----
    // Every failure is Transfer (Cancelled on a cancel).
    [[nodiscard]] std::string get_object(std::string_view key, const platform::CancelToken& cancel) const;
    void put_object(std::string_view key, std::string body, const platform::CancelToken& cancel) const;
    void delete_object(std::string_view key, const platform::CancelToken& cancel) const;
    // Every key under `prefix`, over every page.
    [[nodiscard]] std::vector<std::string> list(std::string_view prefix, const platform::CancelToken& cancel) const;
    // The same, with each object's size.
    [[nodiscard]] std::vector<ListedObject> list_objects(std::string_view prefix,
                                                         const platform::CancelToken& cancel) const;
    // Copies object `source` of `size` bytes to `target` inside the bucket,
    // server-side: one CopyObject up to `range_max` bytes, above that a
    // multipart copy in source ranges of at most `range_max` bytes (aborted
    // on any failure). An error document inside a 200 answer fails the copy
    // too: Transfer "s3 copy: {answer}".
    void copy(std::string_view source, std::string_view target, uint64_t size, const platform::CancelToken& cancel,
              uint64_t range_max = kCopyObjectMax) const;
    // The "x-amz-copy-source" value of an object of this bucket.
    [[nodiscard]] std::string copy_source(std::string_view key) const;
    // (key, upload id) of every open multipart upload under `prefix`.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> list_multipart_uploads(
        std::string_view prefix, const platform::CancelToken& cancel) const;
    // An upload that is gone already (404) counts as aborted.
    void abort_multipart(std::string_view key, std::string_view upload_id, const platform::CancelToken& cancel) const;
    // As abort_multipart; a failure becomes a note on the progress output
    // telling how the upload's parts are removed later. Never fails.
    void abort_multipart_noted(std::string_view key, std::string_view upload_id,
                               const platform::CancelToken& cancel) const;
    // `length` (at least 1) bytes from `start`.
    [[nodiscard]] std::string get_range(std::string_view key, uint64_t start, uint64_t length,
                                        const platform::CancelToken& cancel) const;

private:
    S3Conn(http::Client client, S3Hooks hooks)
        : http_(std::move(client)), retry_(net::s3_rule(), {hooks.wait, {}}), hooks_(std::move(hooks)) {}

    // `request` with failures named by `label` ("{label}: {error}"); the
    // body stays where it lies.
    [[nodiscard]] http::Response send_signed(std::string_view label, std::string_view method, std::string_view path,
                                             const std::vector<Pair>& query, std::string_view body,
                                             std::string_view payload_hash, const std::vector<Pair>& headers,
                                             const platform::CancelToken& cancel) const;
    [[nodiscard]] std::string now_amz_date() const;
    // What an answer may quote back that no message may show.
    [[nodiscard]] std::array<std::string_view, 2> secrets() const;

    aws::AwsCreds creds_;
    std::string bucket_;
    std::string prefix_;
    std::string region_;
    std::string base_url_;
    std::string host_;
    http::Client http_;
    net::Retrier retry_;
    bool path_style_ = false;
    S3Hooks hooks_;
};

// The text of the first element <tag>…</tag> of an answer body, or none.
// Plain text search (no attributes, no CDATA, no nesting); the five named XML
// entities and numeric character references in the text are decoded.
[[nodiscard]] std::optional<std::string> xml_tag(std::string_view body, std::string_view tag);
// The texts of every such element in order, up to the first start tag that
// has no end tag after it.
[[nodiscard]] std::vector<std::string> xml_tags(std::string_view body, std::string_view tag);

}  // namespace quarry::sink::s3
