#include "core/sink/s3/multipart.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/common/error.h"
#include "core/wire/codec/shared_buf.h"
#include "platform/digest.h"
#include "platform/time_limit.h"
#include "platform/utf8.h"

namespace quarry::sink::s3 {
namespace {

constexpr size_t kCreateShown = 200;
constexpr size_t kCompleteShown = 400;

std::string xml_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// Parts per step of the floor, and the steps: 10 steps of 1,000 make the
// service's 10,000.
constexpr uint32_t kPartsPerStep = 1000;
constexpr uint32_t kLastStep = 9;

}  // namespace

uint64_t part_floor(uint32_t number) noexcept {
    const uint32_t step = number <= 1 ? 0 : std::min((number - 1) / kPartsPerStep, kLastStep);
    return uint64_t{wire::SharedBuf::kReadyBytes} << step;
}

Multipart Multipart::open(const S3Conn& s3, std::string key, const platform::CancelToken& cancel) {
    const std::string body = s3.check(
        s3.request("POST", s3.uri_for(key), {{"uploads", ""}}, {}, kEmptyHash, {}, cancel), "create multipart");
    std::optional<std::string> id = xml_tag(body, "UploadId");
    if (!id || id->empty())
        throw Error::transfer("s3 create multipart: no UploadId in " +
                              std::string(platform::utf8_prefix(s3.shown_text(body), kCreateShown)));
    return Multipart(std::move(key), std::move(*id));
}

void Multipart::upload_part(const S3Conn& s3, std::string bytes, const platform::CancelToken& cancel) {
    const auto number = static_cast<uint32_t>(parts_.size() + 1);
    const uint64_t size = bytes.size();
    // Parts go with an unsigned payload: the signature still covers the
    // request's method, key, upload id and headers, and hashing every byte
    // of the file once more would cost the lane a pass over its output.
    const http::Response r =
        s3.request("PUT", s3.uri_for(key_), {{"partNumber", std::to_string(number)}, {"uploadId", upload_id_}},
                   std::move(bytes), "UNSIGNED-PAYLOAD", {}, cancel);
    if (!r.ok()) (void)s3.check(r, "upload part");
    const std::optional<std::string_view> etag = r.header("ETag");
    if (!etag || etag->empty()) throw Error::transfer("s3 upload part: no ETag in the answer for " + key_);
    parts_.push_back({number, std::string(*etag), size});
    bytes_ += size;
}

void Multipart::copy_part(const S3Conn& s3, std::string_view source, uint64_t first, uint64_t last,
                          const platform::CancelToken& cancel) {
    const auto number = static_cast<uint32_t>(parts_.size() + 1);
    const std::vector<Pair> headers{
        {"x-amz-copy-source", s3.copy_source(source)},
        {"x-amz-copy-source-range", "bytes=" + std::to_string(first) + "-" + std::to_string(last)}};
    const std::string body =
        s3.check(s3.request("PUT", s3.uri_for(key_), {{"partNumber", std::to_string(number)}, {"uploadId", upload_id_}},
                            {}, kEmptyHash, headers, cancel),
                 "copy");
    // A copy can fail after its 200 status went out: the error then stands in the body.
    const std::optional<std::string> etag =
        body.find("<Error>") == std::string::npos ? xml_tag(body, "ETag") : std::nullopt;
    if (!etag || etag->empty())
        throw Error::transfer("s3 copy: " + std::string(platform::utf8_prefix(s3.shown_text(body), kCompleteShown)));
    parts_.push_back({number, *etag, last - first + 1});
    bytes_ += last - first + 1;
}

void Multipart::drain(const S3Conn& s3, wire::SharedBuf& buf, const platform::CancelToken& cancel) {
    const auto next = static_cast<uint32_t>(parts_.size() + 1);
    std::optional<std::vector<uint8_t>> ready = buf.take_ready(part_floor(next));
    if (!ready) return;
    std::string part(reinterpret_cast<const char*>(ready->data()), ready->size());
    ready.reset();
    upload_part(s3, std::move(part), cancel);
}

std::string Multipart::completion_body(const std::vector<UploadedPart>& parts) {
    std::string body = "<CompleteMultipartUpload>";
    for (const UploadedPart& p : parts)
        body += "<Part><PartNumber>" + std::to_string(p.number) + "</PartNumber><ETag>" + xml_escaped(p.etag) +
                "</ETag></Part>";
    body += "</CompleteMultipartUpload>";
    return body;
}

void Multipart::complete(const S3Conn& s3, std::string last, const platform::CancelToken& cancel) {
    try {
        if (!last.empty()) upload_part(s3, std::move(last), cancel);
        std::string body = completion_body(parts_);
        const std::string hash = platform::hex_lower(platform::sha256(body));
        const http::Response r =
            s3.request("POST", s3.uri_for(key_), {{"uploadId", upload_id_}}, std::move(body), hash, {}, cancel);
        // S3 may answer 200 and still fail the completion, with an error
        // document in the body.
        if (!r.ok() || r.body.find("<Error>") != std::string::npos) {
            const std::string status = r.ok() ? std::string() : status_text(r.status) + " ";
            throw Error::transfer("s3 complete multipart: " +
                                  std::string(platform::utf8_prefix(status + s3.shown_text(r.body), kCompleteShown)));
        }
    } catch (...) {
        abort(s3);
        throw;
    }
    open_ = false;
}

void Multipart::abort(const S3Conn& s3) noexcept {
    if (!open_) return;
    open_ = false;
    try {
        const platform::CleanupToken cleanup;
        s3.abort_multipart_noted(key_, upload_id_, cleanup.token());
    } catch (...) {
        // abort_multipart_noted has noted what stays open.
    }
}

}  // namespace quarry::sink::s3
