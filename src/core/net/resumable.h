#pragma once
// One chunk of a resumable upload (the protocol BigQuery's loads and Cloud
// Storage's objects share): the bytes go to the session URL with a
// Content-Range, the service answers 308 with the range it holds until the
// last chunk, which states the total and is answered 2xx.
//
// A chunk whose answer is lost is not simply sent again: the session is asked
// how far it got ("bytes */*") and the rest goes from there; a 308 that
// acknowledges only part of a chunk gets the rest sent. Either way the
// service ends up with each byte once, in order.
//
// What differs between the services is in `ChunkRules`: their retry rule
// (net/retry), what each request carries, and the texts of the failures.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/net/http.h"
#include "core/net/retry.h"

namespace quarry::platform {
class CancelToken;
}

namespace quarry::net {

struct ChunkRules {
    explicit ChunkRules(Retrier retry_) : retry(std::move(retry_)) {}

    // The attempts of one chunk, their waits, and the answers and failures
    // that go again (a chunk is idempotent: it names its byte range).
    Retrier retry;
    // Headers each request carries beyond Content-Range (a token, or none).
    std::function<std::vector<http::Header>(const platform::CancelToken&)> headers;
    // The bytes the service holds, read from a 308's Range; none when it
    // cannot be read.
    std::function<std::optional<uint64_t>(const http::Response&)> held;
    // Whether a 308 to the last chunk that holds less than all of it has the
    // rest sent (else it is refused).
    bool resume_last = true;

    // The errors: the last send failed (its text); the answer is not one the
    // chunk can go on from; a 308 without a readable Range; the service holds
    // `held` bytes, which is not within the chunk [start, end); the upload
    // completed before its last chunk.
    std::function<Error(std::string_view why)> send_failed;
    std::function<Error(const http::Response&, bool last)> refused;
    std::function<Error(const http::Response&, bool last, uint64_t start, uint64_t end)> no_range;
    std::function<Error(uint64_t held, uint64_t start, uint64_t end)> outside;
    std::function<Error()> completed_early;
};

// Sends `chunk`, the bytes of the upload from `offset` on; with `total`, as
// the upload's last chunk (empty for "bytes */total"), whose 2xx answer is
// returned. A chunk that is not the last returns nothing once the service
// holds all of it.
[[nodiscard]] std::optional<http::Response> put_chunk(const http::Client& client, const std::string& session,
                                                      uint64_t offset, std::span<const uint8_t> chunk,
                                                      std::optional<uint64_t> total, const ChunkRules& rules,
                                                      const platform::CancelToken& cancel);

// "bytes=0-N" read as N + 1 bytes held; a missing header as none held.
[[nodiscard]] std::optional<uint64_t> held_from_range(const http::Response& r);

}  // namespace quarry::net
