#include "core/net/resumable.h"

#include <charconv>
#include <variant>

#include "platform/cancel.h"

namespace quarry::net {
namespace {

// A finished upload yields its answer; an unfinished one the bytes held.
using UploadState = std::variant<uint64_t, http::Response>;

http::Response put(const http::Client& client, const std::string& session, const std::string& range,
                   std::span<const uint8_t> bytes, const ChunkRules& rules, const platform::CancelToken& cancel) {
    http::Request req;
    req.method = "PUT";
    req.url = session;
    if (rules.headers) req.headers = rules.headers(cancel);
    req.headers.emplace_back("Content-Range", range);
    if (bytes.empty()) {
        // The client states the length of a body itself; an empty one still needs it.
        req.headers.emplace_back("Content-Length", "0");
    } else {
        // The chunk goes out from where it lies, so it is never held twice.
        req.body_in_place = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    req.cancel = &cancel;
    return client.send(req);
}

// After a lost answer: how far the upload got, asked of the service.
std::optional<UploadState> ask_offset(const http::Client& client, const std::string& session, const ChunkRules& rules,
                                      const platform::CancelToken& cancel) {
    try {
        http::Response r = put(client, session, "bytes */*", {}, rules, cancel);
        if (r.status == 308) {
            if (const auto held = rules.held(r)) return UploadState(*held);
            return std::nullopt;
        }
        if (r.ok()) return UploadState(std::move(r));
    } catch (const http::Failed&) {
        if (cancel.cancelled()) throw;
    }
    return std::nullopt;
}

}  // namespace

std::optional<uint64_t> held_from_range(const http::Response& r) {
    const auto range = r.header("Range");
    if (!range) return uint64_t{0};
    std::string_view v = *range;
    const size_t dash = v.find('-');
    if (!v.starts_with("bytes=") || dash == std::string_view::npos) return std::nullopt;
    v.remove_prefix(dash + 1);
    uint64_t last = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), last);
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return last + 1;
}

std::optional<http::Response> put_chunk(const http::Client& client, const std::string& session, uint64_t offset,
                                        std::span<const uint8_t> chunk, std::optional<uint64_t> total,
                                        const ChunkRules& rules, const platform::CancelToken& cancel) {
    const uint64_t start = offset;
    const uint64_t end = start + chunk.size();
    const bool last = total.has_value();
    uint64_t sent = start;
    // Moves the offset to what the service holds, which must lie within the
    // bytes this chunk still has.
    auto adopt = [&](uint64_t held) {
        if (held < start || held > end) throw rules.outside(held, start, end);
        sent = held;
    };
    size_t k = 0;
    for (;;) {
        const std::span<const uint8_t> piece = chunk.subspan(sent - start);
        std::string range;
        if (!last) {
            range = "bytes " + std::to_string(sent) + "-" + std::to_string(end - 1) + "/*";
        } else if (piece.empty()) {
            range = "bytes */" + std::to_string(*total);
        } else {
            range = "bytes " + std::to_string(sent) + "-" + std::to_string(end - 1) + "/" + std::to_string(*total);
        }
        http::Response r;
        try {
            r = put(client, session, range, piece, rules, cancel);
        } catch (const http::Failed& e) {
            if (cancel.cancelled()) throw;
            const Verdict v = rules.retry.judge(k, Idempotent::Yes, failure_of(e));
            if (!v.again) throw rules.send_failed(e.message());
            rules.retry.pause(v.wait, cancel);
            ++k;
            // The bytes may have arrived: resume from what the service holds.
            if (auto st = ask_offset(client, session, rules, cancel)) {
                if (auto* done = std::get_if<http::Response>(&*st)) {
                    if (last) return std::move(*done);
                    throw rules.completed_early();
                }
                adopt(std::get<uint64_t>(*st));
                if (!last && sent == end) return std::nullopt;
            }
            continue;
        }
        if (const Verdict v = rules.retry.judge(k, Idempotent::Yes, r); v.again) {
            rules.retry.pause(v.wait, cancel);
            ++k;
            continue;
        }
        if (r.status == 308 && (!last || (rules.resume_last && sent < end))) {
            const std::optional<uint64_t> held = rules.held(r);
            if (!held) throw rules.no_range(r, last, start, end);
            const uint64_t before = sent;
            adopt(*held);
            if (!last && sent == end) return std::nullopt;
            if (sent > before) continue;  // a short acknowledgement: send the rest
            if (rules.retry.last(k)) throw rules.refused(r, last);
            rules.retry.pause_after(k, cancel);
            ++k;
            continue;
        }
        if (last && r.ok()) return r;
        throw rules.refused(r, last);
    }
}

}  // namespace quarry::net
