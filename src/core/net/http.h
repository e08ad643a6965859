#pragma once
// The one HTTP client every web destination and source uses.
//
// A `Client` is a cheap handle to one pool of kept-alive connections and its
// time limits; copies share both, so a connection object copied for a worker
// or a loader keeps reusing the same connections. Requests may run on many
// threads at once through copies of one handle.
//
// Bodies stream both ways: a request body comes from a producer of buffers
// (an upload never needs the whole file in memory), and a response body can
// be handed to the caller piece by piece as it arrives. A request in flight
// ends promptly when its cancel token is cancelled.
//
// A server may close a kept-alive connection while it waits in the pool;
// libcurl then sends the request again on a fresh one. A body held in memory
// (`body`, `body_in_place`) goes again from its first byte; a produced body
// can go again only while nothing of it was taken. A request that cannot go
// again, or must not (`may_resend`), fails with `StaleConnection`, for the
// caller's retry rule to judge.
//
// Only http and https are spoken, redirects are not followed (a signed or
// authorised request must not be replayed to another host), and nothing is
// logged: no verbose output, no header dump. Proxies follow libcurl's
// environment variables.
//
// TLS peers are verified against the system trust store: libcurl's CA bundle
// and OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR point a
// client at a private CA the way they do for the engine's other clients.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/error.h"

namespace quarry::platform {
class CancelToken;
}

namespace quarry::http {

using Header = std::pair<std::string, std::string>;

// The limits a client applies to each of its requests.
struct Settings {
    std::chrono::seconds connect_timeout{15};
    // Bounds the wait from the end of the request to the response head, then
    // each wait for a further piece of the body. None: wait as long as it
    // takes (only a client built by hand; the engine's clients always have one).
    std::optional<std::chrono::seconds> read_timeout;
    // How long a pooled connection may stay idle and still be reused.
    std::chrono::seconds idle{90};
    std::chrono::seconds keepalive_idle{60};
};

// QUARRY_HTTP_CONNECT_TIMEOUT and QUARRY_HTTP_READ_TIMEOUT: blanks around, an
// optional "+", ASCII digits that fit in 64 bits; anything else is nothing.
[[nodiscard]] std::optional<uint64_t> parse_secs(std::string_view text) noexcept;

// The settings a new client gets: the two variables as they are now, the
// caller's idle limit. Bad values fall back silently (connect 15 s, read
// 60 s): no request of the engine waits for an answer without end.
[[nodiscard]] Settings settings_from_env(uint64_t idle_secs);

// Fills `piece` with the next part of a request body; false once the body has
// ended. Called on the requesting thread only, inside the transfer: a
// producer that waits (for a pipe, say) must watch the same cancel token.
using BodyProducer = std::function<bool(std::string& piece)>;
// Receives each piece of a response body as it arrives; only the body of a
// 2xx answer goes to it, any other body stays in `Response::body`, so that a
// caller streaming rows never takes a server's error text for data.
using BodyConsumer = std::function<void(std::string_view piece)>;

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;
    // The body: `body` as a whole; `body_in_place`, bytes the caller keeps
    // where they lie until the call returns (sent without a copy); or, when
    // `producer` is set, its pieces.
    std::string body;
    std::optional<std::string_view> body_in_place;
    BodyProducer producer;
    // The length of a produced body when known in advance; without it the
    // body goes out in chunked encoding.
    std::optional<uint64_t> length;
    // Whether the client may send the request again by itself when the
    // pooled connection it went out on closes before any answer. A server
    // that closed an idle connection never read the request, but one that
    // read it and then dropped the connection looks the same: a request
    // that must not run twice says false.
    bool may_resend = true;
    const platform::CancelToken* cancel = nullptr;
    // The most bytes of a response body held whole; a longer body fails the
    // request. A body handed to a consumer has no such limit.
    uint64_t body_limit = uint64_t{64} << 20;
};

// The registered reason phrase of a status ("Bad Gateway"); empty for a code that has none.
[[nodiscard]] std::string_view reason_phrase(uint16_t status) noexcept;
// A status as every message shows it: "404 Not Found", or
// "599 <unknown status code>" for a code without a registered phrase.
[[nodiscard]] std::string status_text(uint16_t status);

struct Response {
    uint16_t status = 0;
    std::string reason;
    std::vector<Header> headers;
    // The whole body, unless it went to a consumer.
    std::string body;

    // The first header of that name, any case.
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
    // "400 Bad Request": the code and its reason phrase (the usual phrase
    // where the server sent none, as over HTTP/2).
    [[nodiscard]] std::string status_line() const;
    [[nodiscard]] bool ok() const noexcept { return status >= 200 && status <= 299; }
};

// A request the client could not complete (Transfer): it could not be
// sent, no answer came, or the answer broke off. Errors of a request's
// producer or consumer are not of this type.
class Failed : public Error {
public:
    explicit Failed(std::string message) : Error(ErrorKind::Transfer, std::move(message)) {}
};

// The connection was never made: the name did not resolve, the connect was
// refused or timed out, or the TLS handshake failed (an untrusted or
// wrong-name certificate included). Not a byte of the request reached the
// server, so sending it again cannot run anything twice.
class NotConnected final : public Failed {
public:
    explicit NotConnected(std::string message) : Failed(std::move(message)) {}
};

// The request went out on a pooled connection that the server had closed
// meanwhile, and nothing of an answer came; the client could not send it
// again by itself (its produced body had been taken in part, or the
// connection broke while the body went out). A server closes an idle
// connection without reading what arrives on it, so the request is sent
// again from the start wherever sending it twice would do no harm.
class StaleConnection final : public Failed {
public:
    explicit StaleConnection(std::string message) : Failed(std::move(message)) {}
};

// The whole head of the answer arrived, then its body broke off (the
// connection closed early or stalled past the read limit); `head` is that
// answer with the part of the body that came.
class BodyBroken final : public Failed {
public:
    BodyBroken(std::string message, Response head) : Failed(std::move(message)), head_(std::move(head)) {}
    [[nodiscard]] const Response& head() const noexcept { return head_; }

private:
    Response head_;
};

class Client {
public:
    // A client with these settings and a pool of its own.
    explicit Client(Settings settings);

    [[nodiscard]] const Settings& settings() const noexcept;

    // Sends the request and returns the response with its whole body.
    // Throws `Failed` for a request that cannot be sent, a connect or read
    // time-out, no response, or a cancel; messages show the URL only in its
    // display form and are cleaned of its secrets. Three of those failures
    // have types of their own, for the retry rule: `NotConnected`,
    // `StaleConnection` and `BodyBroken`. An error thrown by the request's
    // producer or the consumer comes out unchanged.
    [[nodiscard]] Response send(const Request& request) const;
    // The same, handing each piece of the body to `consumer`; the returned
    // response has no body.
    [[nodiscard]] Response send(const Request& request, const BodyConsumer& consumer) const;

private:
    struct Pool;
    std::shared_ptr<Pool> pool_;
};

// Every HTTP client of the engine is made here: the connect and read limits
// from the call's settings, TCP keep-alive after 60 s,
// and pooled connections kept for `idle_secs`. Never fails.
[[nodiscard]] Client client_idle(uint64_t idle_secs);

// application/x-www-form-urlencoded: the pairs in their order.
[[nodiscard]] std::string form_encode(const std::vector<Header>& fields);

}  // namespace quarry::http
