#pragma once
// One S3 multipart upload of an object that is written while it grows: the
// file destinations stream each file through one, a part at a time, so that
// no file is ever held whole in memory.
//
// A `Multipart` is open from `open` until `complete` or `abort`; afterwards
// every further `abort` does nothing. One that is dropped while still open
// leaves its upload open (nothing becomes visible): the run's discard finds
// it under the run's key prefix and aborts it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/sink/s3/s3_conn.h"

namespace quarry::wire {
class SharedBuf;
}

namespace quarry::sink::s3 {

// The least part `number` (from 1) must hold before `drain` sends it: 8 MiB
// for the first 1,000 parts, twice that for each further 1,000. An upload has
// at most 10,000 parts, so fixed 8 MiB parts would end a file at about 80 GiB;
// growing ones reach about 8 TiB (the largest object is 5 TiB), each at most
// 4 GiB, while a file of a few GiB still goes in 8 MiB parts.
[[nodiscard]] uint64_t part_floor(uint32_t number) noexcept;

struct UploadedPart {
    uint32_t number = 0;
    std::string etag;
    uint64_t bytes = 0;
};

class Multipart {
public:
    // Starts the upload of `key`. Throws Transfer, also "s3 create multipart:
    // no UploadId in {answer}" for an answer without an id.
    [[nodiscard]] static Multipart open(const S3Conn& s3, std::string key, const platform::CancelToken& cancel);

    // Uploads what `buf` holds as the next part once it holds at least that
    // part's `part_floor` (all of it, so a part may be larger); else nothing.
    // At most one part per call, awaited: that wait is the writer's
    // back-pressure.
    void drain(const S3Conn& s3, wire::SharedBuf& buf, const platform::CancelToken& cancel);
    // Copies bytes `first` to `last` (inclusive) of the bucket's object
    // `source` as the next part (UploadPartCopy). Throws Transfer, also
    // "s3 copy: {answer}" for an error document inside a 200 answer; the
    // caller aborts.
    void copy_part(const S3Conn& s3, std::string_view source, uint64_t first, uint64_t last,
                   const platform::CancelToken& cancel);
    // Uploads `last` as the last part when it is not empty, then completes
    // the upload. On any failure the upload is aborted first, then the error
    // is thrown ("s3 complete multipart: {…}" for a refused completion, also
    // an error document inside a 200 answer).
    void complete(const S3Conn& s3, std::string last, const platform::CancelToken& cancel);
    // Aborts the open upload under a clean-up time limit of its own; a
    // refused abort is noted on the progress output. Never fails.
    void abort(const S3Conn& s3) noexcept;

    [[nodiscard]] const std::string& key() const noexcept { return key_; }
    [[nodiscard]] const std::string& upload_id() const noexcept { return upload_id_; }
    [[nodiscard]] const std::vector<UploadedPart>& parts() const noexcept { return parts_; }
    // The bytes uploaded so far; after `complete`, the object's size.
    [[nodiscard]] uint64_t bytes() const noexcept { return bytes_; }
    [[nodiscard]] bool open_now() const noexcept { return open_; }

    // The completion document listing `parts` in order.
    [[nodiscard]] static std::string completion_body(const std::vector<UploadedPart>& parts);

private:
    Multipart(std::string key, std::string upload_id) : key_(std::move(key)), upload_id_(std::move(upload_id)) {}
    void upload_part(const S3Conn& s3, std::string bytes, const platform::CancelToken& cancel);

    std::string key_;
    std::string upload_id_;
    std::vector<UploadedPart> parts_;
    uint64_t bytes_ = 0;
    bool open_ = true;
};

}  // namespace quarry::sink::s3
