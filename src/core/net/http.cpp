#include "core/net/http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "core/common/run_context.h"
#include "core/common/error.h"
#include "core/common/urlerr.h"
#include "platform/ascii.h"
#include "platform/cancel.h"
#include "platform/utf8.h"

namespace quarry::http {
namespace {

using Clock = std::chrono::steady_clock;

// The read limit of a client whose setting is unset or not a positive number.
constexpr uint64_t kDefaultReadSecs = 60;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

}  // namespace

std::string_view reason_phrase(uint16_t status) noexcept {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
    }
    return {};
}

std::string status_text(uint16_t status) {
    const std::string_view phrase = reason_phrase(status);
    return std::to_string(status) + " " + std::string(phrase.empty() ? "<unknown status code>" : phrase);
}

namespace {

void global_init() {
    // curl_global_init is not thread-safe; every client passes through here first.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

template <class Handle, void (*Free)(Handle*)>
struct Deleter {
    void operator()(Handle* h) const noexcept { Free(h); }
};
void free_easy(CURL* h) { curl_easy_cleanup(h); }
void free_multi(CURLM* h) { curl_multi_cleanup(h); }
void free_share(CURLSH* h) { curl_share_cleanup(h); }
void free_slist(curl_slist* h) { curl_slist_free_all(h); }
using EasyPtr = std::unique_ptr<CURL, Deleter<CURL, free_easy>>;
using MultiPtr = std::unique_ptr<CURLM, Deleter<CURLM, free_multi>>;
using SlistPtr = std::unique_ptr<curl_slist, Deleter<curl_slist, free_slist>>;

// The state of one request while libcurl runs it; its callbacks run on the
// requesting thread inside curl_multi_perform.
struct Transfer {
    Transfer(const Request& r, const BodyConsumer* c)
        : request(r), consumer(c), whole(r.body_in_place ? *r.body_in_place : std::string_view(r.body)) {}

    const Request& request;
    const BodyConsumer* consumer;
    // The body of a request without a producer.
    std::string_view whole;
    Response response;

    std::string piece;
    size_t piece_at = 0;
    uint64_t sent = 0;
    bool request_sent = false;
    // The blank line that ends the final (not 1xx) head has arrived.
    bool head_done = false;
    Clock::time_point last_activity = Clock::now();

    std::atomic<bool> cancelled{false};
    std::exception_ptr failure;  // thrown by the caller's producer or consumer
    std::string refusal;         // the client's own reason to end the transfer
    bool replay_refused = false;  // libcurl asked to send a taken produced body again

    void mark_sent() {
        request_sent = true;
        last_activity = Clock::now();
    }
};

size_t on_read(char* out, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t room = size * count;
    const Request& req = t.request;
    if (!req.producer) {
        const size_t n = std::min(room, t.whole.size() - t.sent);
        std::memcpy(out, t.whole.data() + t.sent, n);
        t.sent += n;
        if (t.sent == t.whole.size()) t.mark_sent();
        return n;
    }
    // Nothing may unwind through libcurl's C frames: a failure is kept and
    // the transfer aborted.
    try {
        while (t.piece_at == t.piece.size()) {
            t.piece.clear();
            t.piece_at = 0;
            if (!req.producer(t.piece)) {
                t.mark_sent();
                return 0;
            }
        }
    } catch (...) {
        t.failure = std::current_exception();
        return CURL_READFUNC_ABORT;
    }
    const size_t n = std::min(room, t.piece.size() - t.piece_at);
    std::memcpy(out, t.piece.data() + t.piece_at, n);
    t.piece_at += n;
    t.sent += n;
    if (req.length && t.sent >= *req.length) t.mark_sent();
    return n;
}

// libcurl sends a request again from its first byte when the pooled
// connection it went out on turns out closed. A body in memory starts over;
// a produced one only while nothing of it was taken.
int on_seek(void* user, curl_off_t offset, int origin) {
    auto& t = *static_cast<Transfer*>(user);
    if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    if (!t.request.may_resend || (t.request.producer && t.sent > 0)) {
        t.replay_refused = true;
        return CURL_SEEKFUNC_CANTSEEK;
    }
    t.sent = 0;
    t.request_sent = false;
    t.last_activity = Clock::now();
    return CURL_SEEKFUNC_OK;
}

void take_head_line(Transfer& t, std::string_view line) {
    if (line.starts_with("HTTP/")) {
        // A new head: an interim 1xx answer, or the final one.
        t.response.headers.clear();
        t.response.reason.clear();
        t.response.status = 0;
        t.head_done = false;
        std::string_view rest = line.substr(std::min(line.size(), line.find(' ')));
        rest = platform::trim_ascii_space(rest);
        const size_t sp = rest.find(' ');
        const std::string_view code = rest.substr(0, sp);
        uint16_t status = 0;
        for (char c : code) {
            if (c < '0' || c > '9') break;
            status = static_cast<uint16_t>(status * 10 + (c - '0'));
        }
        t.response.status = status;
        if (sp != std::string_view::npos)
            t.response.reason = std::string(platform::trim_ascii_space(rest.substr(sp + 1)));
        return;
    }
    if (line.empty()) {
        t.head_done = t.response.status >= 200;
        return;
    }
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos)
        t.response.headers.emplace_back(std::string(line.substr(0, colon)),
                                        std::string(platform::trim_ascii_space(line.substr(colon + 1))));
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    t.last_activity = Clock::now();
    try {
        take_head_line(t, platform::trim_ascii_space(std::string_view(data, n)));
    } catch (...) {
        t.failure = std::current_exception();
        return 0;  // libcurl ends the transfer
    }
    return n;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    t.last_activity = Clock::now();
    try {
        // Only a 2xx body goes to a consumer; any other is kept for the message.
        if (t.consumer == nullptr || !t.response.ok()) {
            // A body held whole is held in memory: a server may not make it grow without end.
            if (t.response.body.size() + n > t.request.body_limit) {
                t.refusal = "response body past " + std::to_string(t.request.body_limit) + " bytes";
                return 0;
            }
            t.response.body.append(data, n);
            return n;
        }
        (*t.consumer)(std::string_view(data, n));
        // The read limit measures the server's silence: time the consumer
        // spent waiting (on a full pipe, say) is not the server's. Without
        // this, a wait longer than the limit fails the transfer whenever the
        // server's next piece is still on its way when the consumer returns.
        t.last_activity = Clock::now();
    } catch (...) {
        t.failure = std::current_exception();
        return 0;  // libcurl ends the transfer
    }
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto& t = *static_cast<Transfer*>(user);
    return t.cancelled.load(std::memory_order_relaxed) ? 1 : 0;
}

bool has_body(const Request& r) {
    const bool bytes = r.body_in_place ? !r.body_in_place->empty() : !r.body.empty();
    return r.producer || bytes || (r.method != "GET" && r.method != "HEAD");
}

// Adds OpenSSL's default trust paths (which honour SSL_CERT_FILE and
// SSL_CERT_DIR) to the store libcurl filled from its own bundle.
CURLcode add_default_trust(CURL*, void* ssl_ctx, void*) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    if (store == nullptr || X509_STORE_set_default_paths(store) != 1) return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

// Failures that happen before a byte of the request is written: name
// resolution, TCP connect (refused or past the connect limit, the only limit
// given to libcurl) and the TLS handshake.
bool before_sending(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION: return true;
        default: return false;
    }
}

// Failures of a transfer that a pooled connection closed by the server
// explains, when nothing of an answer came on it: the request went into a
// socket the server no longer read.
bool lost_on_closed_connection(CURLcode code) {
    switch (code) {
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING: return true;
        default: return false;
    }
}

}  // namespace

struct Client::Pool {
    Settings settings;
    // Connections, DNS answers and TLS sessions shared by every request of
    // every copy of the client; null if libcurl could not make one, in which
    // case each request connects afresh.
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    explicit Pool(Settings s) : settings(s) {
        global_init();
        share = curl_share_init();
        if (share == nullptr) return;
        const bool configured = curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::lock) == CURLSHE_OK &&
                                curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock) == CURLSHE_OK &&
                                curl_share_setopt(share, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
                                curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
                                curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
                                curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
        if (!configured) {
            free_share(share);
            share = nullptr;
        }
    }
    ~Pool() {
        if (share != nullptr) free_share(share);
    }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Pool*>(user)->locks[static_cast<size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Pool*>(user)->locks[static_cast<size_t>(data)].unlock();
    }
};

std::optional<uint64_t> parse_secs(std::string_view text) noexcept {
    text = platform::trim_unicode(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

Settings settings_from_env(uint64_t idle_secs) {
    // Limits past a century are a century: as good as none, and clear of
    // overflow wherever they are turned into milliseconds or clock arithmetic.
    static constexpr uint64_t kCentury = 100ULL * 365 * 24 * 3600;
    auto secs = [](uint64_t v) { return std::chrono::seconds(static_cast<int64_t>(std::min(v, kCentury))); };
    Settings s;
    const auto connect = run_context::settings().http_connect_timeout;
    s.connect_timeout = secs(connect && *connect > 0 ? *connect : 15);
    const auto read = run_context::settings().http_read_timeout;
    s.read_timeout = secs(read && *read > 0 ? *read : kDefaultReadSecs);
    s.idle = secs(idle_secs);
    return s;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return std::string_view(v);
    return std::nullopt;
}

std::string Response::status_line() const {
    std::string out = std::to_string(status);
    const std::string_view phrase = reason.empty() ? reason_phrase(status) : std::string_view(reason);
    if (!phrase.empty()) {
        out += ' ';
        out += phrase;
    }
    return out;
}

Client::Client(Settings settings) : pool_(std::make_shared<Pool>(settings)) {}

const Settings& Client::settings() const noexcept { return pool_->settings; }

Response Client::send(const Request& request) const {
    Response r = send(request, BodyConsumer{});
    return r;
}

Response Client::send(const Request& request, const BodyConsumer& consumer) const {
    const Settings& s = pool_->settings;
    const std::string shown = request.method + " " + urlerr::sanitized(request.url);
    auto fail = [&](std::string_view what) -> Failed { return Failed(shown + ": " + urlerr::scrub(what, request.url)); };

    // Declared before the handles that point into them, so they outlive them.
    Transfer t(request, consumer ? &consumer : nullptr);
    std::array<char, CURL_ERROR_SIZE> errbuf{};
    SlistPtr headers;
    EasyPtr easy(curl_easy_init());
    MultiPtr multi(curl_multi_init());
    if (!easy || !multi) throw fail("out of memory");

    auto add_header = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (next == nullptr) throw fail("out of memory");
        (void)headers.release();
        headers.reset(next);
    };
    for (const auto& [name, value] : request.headers) {
        // A line break would let a value write headers of its own.
        if ((name + value).find_first_of("\r\n") != std::string::npos)
            throw fail("header " + name.substr(0, name.find_first_of("\r\n")) + " holds a line break");
        add_header(value.empty() ? name + ";" : name + ": " + value);
    }
    // The body follows the head at once: a 1xx round trip would cost a second
    // on every upload to a server that does not answer it.
    add_header("Expect:");

    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // Only the web's two schemes: no other protocol libcurl speaks may carry
    // a request body (a signed assertion, a token) anywhere.
    if (curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") != CURLE_OK)
        throw fail("could not restrict the request to http and https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf.data());
    if (pool_->share != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, pool_->share);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count() * 1000));
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(s.idle.count()));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(s.keepalive_idle.count()));
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &add_default_trust);
    // Larger than libcurl's 64 KiB: a streamed body goes out in fewer, larger
    // writes and chunks, which the receiving server parses faster too.
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET" || has_body(request)) {
        // An upload would otherwise go out as PUT.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (has_body(request)) {
        curl_off_t length = -1;  // chunked
        if (!request.producer) length = static_cast<curl_off_t>(t.whole.size());
        else if (request.length) length = static_cast<curl_off_t>(*request.length);
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, length);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_read);
        curl_easy_setopt(h, CURLOPT_READDATA, &t);
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &on_seek);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
        if (length == 0) t.mark_sent();
    } else {
        t.mark_sent();
    }

    if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) throw fail("could not start the request");
    struct Detach {
        CURLM* m;
        CURL* e;
        ~Detach() { curl_multi_remove_handle(m, e); }
    } detach{multi.get(), h};

    platform::CancelRegistration registration;
    if (request.cancel != nullptr) {
        CURLM* m = multi.get();
        registration = request.cancel->on_cancel([&t, m] {
            t.cancelled.store(true, std::memory_order_relaxed);
            curl_multi_wakeup(m);
        });
    }

    // libcurl's own limits have no notion of "since the request went out",
    // so the read limit is kept here, between rounds of the transfer.
    for (;;) {
        int running = 0;
        const CURLMcode mc = curl_multi_perform(multi.get(), &running);
        if (mc != CURLM_OK) throw fail(curl_multi_strerror(mc));
        if (running == 0) break;
        if (t.cancelled.load(std::memory_order_relaxed)) throw fail("cancelled");
        int wait_ms = 1000;
        if (s.read_timeout && t.request_sent) {
            const auto idle = Clock::now() - t.last_activity;
            if (idle >= *s.read_timeout) {
                const Failed e =
                    fail(t.response.status == 0
                             ? "no response within " + std::to_string(s.read_timeout->count()) + " s"
                             : "response body stalled for " + std::to_string(s.read_timeout->count()) + " s");
                if (t.head_done) throw BodyBroken(e.message(), std::move(t.response));
                throw e;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*s.read_timeout - idle);
            wait_ms = static_cast<int>(std::min<int64_t>(wait_ms, std::max<int64_t>(1, left.count())));
        }
        const CURLMcode pc = curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr);
        if (pc != CURLM_OK) throw fail(curl_multi_strerror(pc));
    }
    registration.reset();

    CURLcode result = CURLE_OK;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    if (t.failure) std::rethrow_exception(t.failure);
    if (!t.refusal.empty()) throw fail(t.refusal);
    if (t.cancelled.load(std::memory_order_relaxed)) throw fail("cancelled");
    if (result != CURLE_OK) {
        long connects = -1;
        if (curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects) != CURLE_OK) connects = -1;
        const std::string_view said = errbuf[0] != '\0' ? std::string_view(errbuf.data()) : curl_easy_strerror(result);
        if (result == CURLE_SEND_FAIL_REWIND || t.replay_refused)
            throw StaleConnection(fail(request.may_resend
                                           ? "the server had closed the pooled connection, and the streamed request "
                                             "body could not be sent again on a new one"
                                           : "the server had closed the pooled connection before it answered, and "
                                             "the request was not sent again: it may not run twice")
                                      .message());
        if (lost_on_closed_connection(result) && t.response.status == 0 && connects == 0)
            throw StaleConnection(
                fail("the server had closed the pooled connection before it answered (" + std::string(said) + ")")
                    .message());
        // No overall limit is set, so a time-out is the connect limit's.
        const Failed e = result == CURLE_OPERATION_TIMEDOUT
                             ? fail("no connection within " + std::to_string(s.connect_timeout.count()) + " s")
                             : fail(said);
        if (t.head_done) throw BodyBroken(e.message(), std::move(t.response));
        if (before_sending(result)) throw NotConnected(e.message());
        throw e;
    }
    return std::move(t.response);
}

Client client_idle(uint64_t idle_secs) { return Client(settings_from_env(idle_secs)); }

std::string form_encode(const std::vector<Header>& fields) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    auto put = [&out](std::string_view s) {
        for (char ch : s) {
            const auto c = static_cast<unsigned char>(ch);
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '*') {
                out += static_cast<char>(c);
            } else if (c == ' ') {
                out += '+';
            } else {
                out += '%';
                out += kHex[c >> 4];
                out += kHex[c & 15];
            }
        }
    };
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out += '&';
        put(name);
        out += '=';
        put(value);
    }
    return out;
}

}  // namespace quarry::http
