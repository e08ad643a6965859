// The S3 destination's object operations that its client does not have as
// such: versioned reads, conditional writes and deletes, the uploads' sweep.

#include "core/common/error.h"
#include "core/sink/s3/s3_store.h"
#include "core/sink/s3/s3_guard.h"
#include "platform/digest.h"

namespace quarry::sink::s3 {
namespace {

// A conditional write that crossed another one is answered 409 and may go again.
constexpr int kConflictTries = 3;

std::optional<std::string> etag_of(const http::Response& r) {
    const std::optional<std::string_view> etag = r.header("ETag");
    if (!etag || etag->empty()) return std::nullopt;
    return std::string(*etag);
}

}  // namespace

std::optional<VersionedBody> S3Objects::read(std::string_view key, const platform::CancelToken& cancel) const {
    http::Response r = conn_.request("GET", conn_.uri_for(key), {}, {}, kEmptyHash, {}, cancel);
    if (r.status == 404) return std::nullopt;
    std::optional<std::string> etag = etag_of(r);
    std::string body = conn_.check(std::move(r), "get");
    if (!etag) throw Error::transfer("s3 get " + std::string(key) + ": the answer has no ETag");
    return VersionedBody{std::move(body), std::move(*etag)};
}

std::optional<std::string> S3Objects::version(std::string_view key, const platform::CancelToken& cancel) const {
    http::Response r = conn_.request("HEAD", conn_.uri_for(key), {}, {}, kEmptyHash, {}, cancel);
    if (r.status == 404) return std::nullopt;
    std::optional<std::string> etag = etag_of(r);
    (void)conn_.check(std::move(r), "head");
    if (!etag) throw Error::transfer("s3 head " + std::string(key) + ": the answer has no ETag");
    return etag;
}

std::optional<std::string> S3Objects::write_if(std::string_view key, std::string_view body,
                                               const std::optional<std::string>& version,
                                               const platform::CancelToken& cancel) const {
    const std::string hash = platform::hex_lower(platform::sha256(body));
    const std::vector<Pair> condition =
        version ? std::vector<Pair>{{"if-match", *version}} : std::vector<Pair>{{"if-none-match", "*"}};
    for (int attempt = 1;; ++attempt) {
        http::Response r = conn_.request("PUT", conn_.uri_for(key), {}, std::string(body), hash, condition, cancel);
        // 404: the object that had to be there is gone.
        if (r.status == 412 || r.status == 404) return std::nullopt;
        if (r.status == 409 && attempt < kConflictTries) continue;
        std::optional<std::string> etag = etag_of(r);
        (void)conn_.check(std::move(r), "conditional put");
        // A store that names no ETag: the version is read when next needed.
        return etag.value_or("");
    }
}

void S3Objects::remove_if(std::string_view key, std::string_view version, const platform::CancelToken& cancel) const {
    http::Response r =
        conn_.request("DELETE", conn_.uri_for(key), {}, {}, kEmptyHash, {{"if-match", std::string(version)}}, cancel);
    if (r.status == 412 || r.status == 404) return;
    (void)conn_.check(std::move(r), "conditional delete");
}

void S3Objects::compose(const std::vector<std::string>& /*sources*/, std::string_view /*target*/,
                        const platform::CancelToken& /*cancel*/) const {
    throw Error::transfer("s3: a bucket composes no objects");
}

void S3Objects::abort_uploads(std::string_view prefix, const platform::CancelToken& cancel) const noexcept {
    std::vector<std::pair<std::string, std::string>> uploads;
    try {
        uploads = conn_.list_multipart_uploads(prefix, cancel);
    } catch (...) {
        // Uploads that cannot be listed stay for the bucket's lifecycle rule.
    }
    for (const auto& [key, id] : uploads) {
        try {
            conn_.abort_multipart(key, id, cancel);
        } catch (...) {
            // As above.
        }
    }
}

std::string run_folder_text(std::string_view root, std::string_view token) {
    return "the objects and multipart uploads under " + std::string(root) + std::string(token) +
           "/ (`aws s3 rm --recursive`, `aws s3api abort-multipart-upload`)";
}

}  // namespace quarry::sink::s3
