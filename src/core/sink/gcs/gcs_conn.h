#pragma once
// The engine's client of the Cloud Storage JSON API.
//
// A `GcsConn` is made once per call from a "gcs://bucket[/prefix]?…" URL;
// clones share its HTTP client, key text and token cache, so a token fetched
// through any clone serves them all. Every authorised request goes through
// one frame: a token from the cache, the Cloud Storage retry rule (at most
// three attempts 500 ms and 1000 ms apart for failed sends, 5xx and 429
// answers; a token refused with 401 renewed once), then the status check.
// No message shows the token: answers are quoted through net::shown_body.
//
// Names go into request paths and query values percent-encoded, the bucket
// included: a bucket written as "%2e%2e" must not turn into a path that
// addresses another resource with the token. No message carries the token,
// the signed assertion or the key.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/net/http.h"
#include "core/net/retry.h"

namespace quarry::platform {
class CancelToken;
}

namespace quarry::sink::gcs {

enum class Format : uint8_t { Csv, Parquet };

// What the URL says, before any file or network is touched.
struct GcsUrl {
    std::string bucket;
    std::string prefix;  // "" or ending in "/"
    Format format = Format::Csv;
    std::optional<std::string> credentials;
};

// For tests: the wait between attempts and the token's clock.
struct GcsHooks {
    net::RetryWait wait;  // default: net::scaled_sleep
    std::function<std::chrono::steady_clock::time_point()> now;
};

// One object of a listing: its name and when it was last written
// (microseconds since the epoch, the service's `updated`), where said.
struct GcsListed {
    std::string name;
    std::optional<int64_t> updated;
};

// One URL component percent-decoded strictly ("+" stays "+"). Throws
// InvalidInput with the gcs url texts.
[[nodiscard]] std::string decode_component(std::string_view component);

// Reads the URL without touching a file or the network. Throws InvalidInput.
[[nodiscard]] GcsUrl parse_url(std::string_view url);

// "404 Not Found", or "<unknown status code>" after a code without a phrase.
using http::status_text;

class GcsConn {
public:
    // Reads the URL, then the key file, and fetches the first token.
    // `QUARRY_GCS_URL` moves the service (a local peer in the tests).
    [[nodiscard]] static GcsConn parse(std::string_view url, const platform::CancelToken& cancel, GcsHooks hooks = {});

    [[nodiscard]] const std::string& bucket() const noexcept { return bucket_; }
    [[nodiscard]] const std::string& prefix() const noexcept { return prefix_; }
    [[nodiscard]] Format format() const noexcept { return format_; }
    [[nodiscard]] GcsConn clone() const { return *this; }

    // A current access token: the kept one while younger than 3300 s, else a
    // new one, fetched without holding the cache's lock.
    [[nodiscard]] std::string bearer(const platform::CancelToken& cancel) const;

    // The names of all objects starting with `prefix`, over every page.
    // With each, when it was last written.
    [[nodiscard]] std::vector<GcsListed> list(std::string_view prefix, const platform::CancelToken& cancel) const;
    // A missing object counts as deleted.
    void remove(std::string_view name, const platform::CancelToken& cancel) const;
    void simple_upload(std::string_view name, std::string_view bytes, const platform::CancelToken& cancel) const;
    // The session URL of a new resumable upload of `name`.
    [[nodiscard]] std::string begin_resumable(std::string_view name, const platform::CancelToken& cancel) const;
    // One chunk of a resumable upload at `offset`; `total` is read only when
    // `final`. The session URL authorises the chunk: no token goes with it.
    void put_chunk(const std::string& session, uint64_t offset, std::span<const uint8_t> bytes, bool final,
                   uint64_t total, const platform::CancelToken& cancel) const;
    // Cancels a resumable upload: its bytes are dropped and no object is
    // made. One DELETE without a token; its answer is not read. Never fails.
    void cancel_upload(const std::string& session, const platform::CancelToken& cancel) const noexcept;
    // Merges `sources`, in order, into `destination` (gzip content).
    void compose(const std::vector<std::string>& sources, std::string_view destination,
                 const platform::CancelToken& cancel) const;
    // Copies `source` to `destination` in the same bucket, in as many
    // requests as the service asks for.
    void rewrite(std::string_view source, std::string_view destination, const platform::CancelToken& cancel) const;

    // The generation of `name`; none when there is no such object.
    [[nodiscard]] std::optional<std::string> generation(std::string_view name,
                                                        const platform::CancelToken& cancel) const;
    // The bytes of `name` and their generation; none when there is no such
    // object.
    [[nodiscard]] std::optional<std::pair<std::string, std::string>> download(
        std::string_view name, const platform::CancelToken& cancel) const;
    // `simple_upload` made only while `name` is at `generation` ("0": while
    // there is no such object). False, storing nothing, when it is not.
    [[nodiscard]] bool upload_if(std::string_view name, std::string_view bytes, std::string_view generation,
                                 const platform::CancelToken& cancel) const;
    // `remove` only while `name` is at `generation`; one that is not, or is
    // gone, stays as it is.
    void remove_if(std::string_view name, std::string_view generation, const platform::CancelToken& cancel) const;

private:
    struct Shared;
    GcsConn() = default;

    // `url` with the bucket's part of the path: "{base}/b/{bucket}/o".
    [[nodiscard]] std::string objects(const std::string& root) const;
    // One authorised request under the retry rule. The answer when its
    // status is 2xx or one of `also_fine`; else Transfer "gcs {label} ({status}):
    // {body}". A third failed send throws Transfer "gcs {label}: …".
    [[nodiscard]] http::Response authorised(std::string_view label, std::string method, std::string url,
                                            std::vector<http::Header> headers, std::string_view body,
                                            const platform::CancelToken& cancel,
                                            std::initializer_list<uint16_t> also_fine = {}) const;

    std::string bucket_;
    std::string prefix_;
    Format format_ = Format::Csv;
    std::shared_ptr<Shared> shared_;
};

}  // namespace quarry::sink::gcs
