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
// Only http and https are spoken, redirects are not followed (a signed or
// authorised request must not be replayed to another host), and nothing is
// logged: no verbose output, no header dump. Proxies follow libcurl's
// environment variables.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
// Receives each piece of a response body as it arrives.
using BodyConsumer = std::function<void(std::string_view piece)>;

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;
    // The body: `body` as a whole, or, when `producer` is set, its pieces.
    std::string body;
    BodyProducer producer;
    // The length of a produced body when known in advance; without it the
    // body goes out in chunked encoding.
    std::optional<uint64_t> length;
    const platform::CancelToken* cancel = nullptr;
    // The most bytes of a response body held whole; a longer body fails the
    // request. A body handed to a consumer has no such limit.
    uint64_t body_limit = uint64_t{64} << 20;
};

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

class Client {
public:
    // A client with these settings and a pool of its own.
    explicit Client(Settings settings);

    [[nodiscard]] const Settings& settings() const noexcept;

    // Sends the request and returns the response with its whole body.
    // Throws Transfer for a request that cannot be sent, a connect or read
    // time-out, no response, or a cancel; messages show the URL only in its
    // display form and are cleaned of its secrets.
    [[nodiscard]] Response send(const Request& request) const;
    // The same, handing each piece of the body to `consumer`; the returned
    // response has no body.
    [[nodiscard]] Response send(const Request& request, const BodyConsumer& consumer) const;

private:
    struct Pool;
    std::shared_ptr<Pool> pool_;
};

// Every HTTP client of the engine is made here: the connect and read limits
// from the environment as they are at this call, TCP keep-alive after 60 s,
// and pooled connections kept for `idle_secs`. Never fails.
[[nodiscard]] Client client_idle(uint64_t idle_secs);

// application/x-www-form-urlencoded: the pairs in their order.
[[nodiscard]] std::string form_encode(const std::vector<Header>& fields);

}  // namespace quarry::http
