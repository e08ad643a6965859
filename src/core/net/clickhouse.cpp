#include "core/net/clickhouse.h"

#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include "core/common/error.h"
#include "core/common/urlerr.h"
#include "core/net/shown.h"
#include "platform/base64.h"
#include "platform/cancel.h"
#include "platform/url.h"
#include "platform/utf8.h"

namespace quarry::clickhouse {
namespace {

constexpr std::string_view kLabel = "clickhouse url";
constexpr uint16_t kTlsPort = 8443;
constexpr uint16_t kPlainPort = 8123;

constexpr std::string_view kProxySuffix =
    " — this is not a ClickHouse exception, so it came from a proxy or load balancer in front of it (quarry "
    "already retried this statement)";
constexpr std::string_view kNotRetriedSuffix =
    " — this is not a ClickHouse exception, so it came from a proxy or load balancer in front of it (quarry did "
    "not retry this statement: it may already have run, and running it twice would change the result)";

bool has_exception(std::string_view body) { return body.find("DB::Exception") != std::string_view::npos; }

// Whether an answer carries a ClickHouse exception: the server's header
// says so (whatever the status), or its text.
bool is_exception(const http::Response& r) {
    return r.header("X-ClickHouse-Exception-Code").has_value() || has_exception(r.body);
}

// A tagged exception block is at most 16 KiB; the bytes of an answer held
// back from its reader until its end is known, so that such a block, or an
// older server's exception text, never reaches it as rows.
constexpr size_t kTailHold = 16 * 1024 + 256;

bool proxy_status(uint16_t status) { return status >= 502 && status <= 504; }

// What to do about a server that refused a setting quarry sends: the user's
// profile decides it, so the remedy is the profile's.
std::string refusal_advice(std::string_view body, std::string_view user) {
    const std::optional<std::string_view> name = server_code_name(body);
    if (!name) return {};
    const std::string who = "the ClickHouse user " + std::string(user);
    if (*name == "READONLY" && body.find("setting in readonly mode") != std::string_view::npos) {
        return " — " + who +
               " is read-only (readonly=1 in its settings profile), and quarry sets the session's settings "
               "(session_timezone, date_time_input_format, …) on every request: give it a profile with readonly=2 "
               "to read from it, readonly=0 to write into it";
    }
    if (*name == "SETTING_CONSTRAINT_VIOLATION") {
        return " — the settings profile of " + who +
               " does not let it change a setting quarry sends with its requests (named above): allow that setting "
               "in the profile's constraints, or use another user";
    }
    return {};
}

// The failure of an answer whose head said 200 before the statement failed
// (the head went out with the first progress header); `body` as shown.
Error failed_after_head(const http::Response& r, const std::string& body, std::string_view user) {
    return Error::transfer("clickhouse: the statement failed after the server's answer began (exception " +
                           std::string(*r.header("X-ClickHouse-Exception-Code")) + "): " + body +
                           refusal_advice(body, user));
}

// The summary's written_rows, when the header is there and is plain text.
std::optional<uint64_t> written_of(const http::Response& r) {
    const auto header = r.header("X-ClickHouse-Summary");
    if (!header) return std::nullopt;
    for (const char c : *header) {
        const auto u = static_cast<unsigned char>(c);
        if (u != '\t' && (u < 0x20 || u > 0x7e)) return std::nullopt;
    }
    return summary_written_rows(*header);
}

// The port the URL names, including the default port of a special scheme
// ("https://h:443"), which the URL parser drops from its result.
std::optional<uint16_t> named_port(const platform::Url& u, std::string_view url) {
    if (u.port() || !u.is_special()) return u.port();
    const size_t sep = url.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    const std::string_view host = urlerr::split_authority(url.substr(sep + 3)).host;
    const size_t colon = host.rfind(':');
    const size_t bracket = host.rfind(']');
    if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket) ||
        colon + 1 == host.size())
        return std::nullopt;
    return u.port_or_known_default();
}

}  // namespace

ConnConfig config_from_env() {
    ConnConfig c;
    c.http = http::settings_from_env(kIdleSecs);
    return c;
}

std::string pct(std::string_view text) {
    auto out = platform::percent_decode_strict(text);
    if (!out) throw Error::invalid_input("bad percent-escape in clickhouse url userinfo");
    if (!platform::is_valid_utf8(*out)) throw Error::invalid_input("clickhouse url userinfo is not valid utf-8");
    return std::move(*out);
}

std::string database_of(std::string_view path) {
    auto out = platform::percent_decode_strict(path);
    if (!out) throw Error::invalid_input("bad percent-escape in clickhouse url database");
    if (!platform::is_valid_utf8(*out)) throw Error::invalid_input("clickhouse url database is not valid utf-8");
    if (out->find('\0') != std::string::npos) throw Error::invalid_input("clickhouse url database holds a NUL byte");
    return std::move(*out);
}

std::optional<std::string_view> server_code_name(std::string_view text) noexcept {
    if (!has_exception(text)) return std::nullopt;
    // The name in the last parentheses, before a server version ("(version
    // 24.3.1.1 (official build))") if one ends the text.
    std::string_view t = platform::trim_unicode(text);
    if (const size_t version = t.rfind(" (version "); version != std::string_view::npos && t.ends_with(')'))
        t = platform::trim_unicode(t.substr(0, version));
    if (!t.ends_with(')')) return std::nullopt;
    const size_t open = t.rfind('(');
    if (open == std::string_view::npos || open + 2 >= t.size()) return std::nullopt;
    const std::string_view name = t.substr(open + 1, t.size() - open - 2);
    bool letter = false;
    for (const char c : name) {
        if (c >= 'A' && c <= 'Z') {
            letter = true;
        } else if (c != '_' && (c < '0' || c > '9')) {
            return std::nullopt;
        }
    }
    if (!letter) return std::nullopt;
    return name;
}

std::optional<uint64_t> summary_written_rows(std::string_view header) noexcept {
    constexpr std::string_view kKey = "\"written_rows\"";
    const size_t at = header.find(kKey);
    if (at == std::string_view::npos) return std::nullopt;
    size_t i = at + kKey.size();
    auto skip_blanks = [&] {
        while (i < header.size() && (header[i] == ' ' || header[i] == '\t' || header[i] == '\r' || header[i] == '\n'))
            ++i;
    };
    skip_blanks();
    if (i >= header.size() || header[i] != ':') return std::nullopt;
    ++i;
    skip_blanks();
    if (i < header.size() && header[i] == '"') ++i;
    uint64_t value = 0;
    size_t digits = 0;
    for (; i < header.size() && header[i] >= '0' && header[i] <= '9'; ++i, ++digits) {
        const auto d = static_cast<uint64_t>(header[i] - '0');
        if (value > (UINT64_MAX - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    if (digits == 0) return std::nullopt;
    return value;
}

struct ChConn::Kept {
    std::mutex mu;
    std::map<std::string, std::string, std::less<>> answers;
};

uint64_t progress_interval_ms(std::optional<std::chrono::seconds> read_timeout) noexcept {
    constexpr uint64_t kLeast = 100, kMost = 10'000;
    if (!read_timeout) return kMost;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*read_timeout).count();
    const uint64_t quarter = static_cast<uint64_t>(std::max<int64_t>(ms, 0)) / 4;
    return std::clamp(quarter, kLeast, kMost);
}

ChConn::ChConn(std::string base_url, std::string user, std::string password, std::string database, http::Client client,
               RetryWait wait)
    : base_url_(std::move(base_url)),
      user_(std::move(user)),
      password_(std::move(password)),
      database_(std::move(database)),
      authorization_("Basic " + platform::base64_encode(user_ + ":" + password_)),
      progress_ms_(std::to_string(progress_interval_ms(client.settings().read_timeout))),
      kept_(std::make_shared<Kept>()),
      client_(std::move(client)),
      retry_(net::clickhouse_rule(), {std::move(wait), {}}) {}

Error ChConn::refused(const http::Response& r, const std::string& body, std::string_view suffix) const {
    // A login the server refused: AUTHENTICATION_FAILED, UNKNOWN_USER,
    // WRONG_PASSWORD, REQUIRED_PASSWORD; a 401 from whatever answered.
    constexpr std::array<std::string_view, 4> kLoginCodes = {"516", "192", "193", "194"};
    constexpr std::array<std::string_view, 4> kLoginNames = {"AUTHENTICATION_FAILED", "UNKNOWN_USER",
                                                             "WRONG_PASSWORD", "REQUIRED_PASSWORD"};
    const std::optional<std::string_view> code = r.header("X-ClickHouse-Exception-Code");
    const std::optional<std::string_view> name = server_code_name(body);
    const bool login = r.status == 401 ||
                       (code && std::find(kLoginCodes.begin(), kLoginCodes.end(), *code) != kLoginCodes.end()) ||
                       (name && std::find(kLoginNames.begin(), kLoginNames.end(), *name) != kLoginNames.end());
    if (login) return Error::connect(who_ + ": " + http::status_text(r.status) + ": " + body);
    return Error::transfer("clickhouse " + http::status_text(r.status) + ": " + body + std::string(suffix));
}

std::string ChConn::shown(std::string_view body) const {
    const std::array<std::string_view, 1> secrets{password_};
    return net::shown_body(body, secrets);
}

ChConn ChConn::parse(std::string_view url, ConnConfig config) {
    auto parsed = platform::Url::parse(url);
    if (!parsed) throw urlerr::bad_url(kLabel, url, parsed.error());
    const platform::Url& u = parsed.url();
    const std::optional<uint16_t> port = named_port(u, url);
    if (port == 0) throw urlerr::bad_url(kLabel, url, platform::UrlError::InvalidPort);
    const bool tls = u.scheme() == "https" || u.scheme() == "clickhouse+https" || port == kTlsPort;
    if (u.host_missing()) throw Error::invalid_input("clickhouse url: missing host");

    std::string base = tls ? "https://" : "http://";
    base += *u.host();
    base += ':';
    base += std::to_string(port.value_or(tls ? kTlsPort : kPlainPort));
    base += '/';

    // The database decoded as a postgres:// URL's is, so that a name that
    // needs escaping in a URL can be reached.
    std::string_view path = u.path();
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::string database = path.empty() ? std::string("default") : database_of(path);

    std::string user = pct(u.username());
    if (user.empty()) user = "default";
    std::string password = pct(u.password());

    return ChConn(std::move(base), std::move(user), std::move(password), std::move(database), http::Client(config.http),
                  std::move(config.wait));
}

http::Request ChConn::request(Settings params, const platform::CancelToken& cancel) const {
    http::Request req;
    req.method = "POST";
    req.url = base_url_ + "?" + http::form_encode(params);
    req.headers.emplace_back("Authorization", authorization_);
    req.cancel = &cancel;
    return req;
}

ChConn::Answer ChConn::exec_inner(std::string_view sql, const Settings& settings, Idempotent idempotent,
                                  const platform::CancelToken& cancel) const {
    Settings params{{"database", database_},
                    {"wait_end_of_query", "1"},
                    {"date_time_input_format", "best_effort"},
                    {"session_timezone", "UTC"},
                    {"send_progress_in_http_headers", "1"},
                    {"http_headers_progress_interval_ms", progress_ms_}};
    params.insert(params.end(), settings.begin(), settings.end());
    http::Request req = request(std::move(params), cancel);
    req.body_in_place = sql;

    // With wait_end_of_query=1 the server sends its head only once the
    // statement is done, so a 2xx whose body broke off is a lost answer, not
    // an empty one; the rule makes it a failure.
    const http::Response r =
        retry_.send(client_, net::RetryCall(who_, [&] { return req; }, idempotent), cancel);
    if (r.ok()) {
        if (r.header("X-ClickHouse-Exception-Code")) throw failed_after_head(r, shown(r.body), user_);
        return {platform::utf8_lossy(r.body), written_of(r)};
    }

    const bool exception = is_exception(r);
    std::string suffix;
    if (r.status >= 500 && r.status <= 599 && !exception)
        suffix = proxy_status(r.status) && idempotent == Idempotent::No ? kNotRetriedSuffix : kProxySuffix;
    const std::string body = shown(r.body);
    if (exception) suffix = refusal_advice(body, user_);
    throw refused(r, body, suffix);
}

std::string ChConn::exec(std::string_view sql, Idempotent idempotent, const platform::CancelToken& cancel) const {
    return exec_inner(sql, {}, idempotent, cancel).body;
}

std::string ChConn::exec_with(std::string_view sql, const Settings& settings, Idempotent idempotent,
                              const platform::CancelToken& cancel) const {
    return exec_inner(sql, settings, idempotent, cancel).body;
}

std::optional<uint64_t> ChConn::exec_written(std::string_view sql, const Settings& settings, Idempotent idempotent,
                                             const platform::CancelToken& cancel) const {
    return exec_inner(sql, settings, idempotent, cancel).written;
}

std::string ChConn::read(std::string_view sql, const platform::CancelToken& cancel) const {
    return exec_inner(sql, {{"readonly", "2"}}, Idempotent::Yes, cancel).body;
}

std::string ChConn::read_once(std::string_view sql, const platform::CancelToken& cancel) const {
    {
        const std::lock_guard lock(kept_->mu);
        if (const auto it = kept_->answers.find(sql); it != kept_->answers.end()) return it->second;
    }
    std::string answer = read(sql, cancel);
    const std::lock_guard lock(kept_->mu);
    return kept_->answers.try_emplace(std::string(sql), std::move(answer)).first->second;
}

std::optional<uint64_t> ChConn::insert_stream_summary(std::string_view sql, const Settings& settings, InsertBody body,
                                                      const platform::CancelToken& cancel) const {
    Settings params{{"database", database_},
                    {"wait_end_of_query", "1"},
                    {"date_time_input_format", "best_effort"},
                    {"session_timezone", "UTC"},
                    {"send_progress_in_http_headers", "1"},
                    {"http_headers_progress_interval_ms", progress_ms_},
                    {"query", std::string(sql)}};
    params.insert(params.end(), settings.begin(), settings.end());
    params.emplace_back("min_insert_block_size_rows", "1048576");
    params.emplace_back("min_insert_block_size_bytes", "536870912");
    params.emplace_back("input_format_null_as_default", "0");
    http::Request req = request(std::move(params), cancel);
    // Rows inserted twice are rows doubled.
    req.may_resend = false;
    if (auto* whole = std::get_if<std::string>(&body)) {
        req.body = std::move(*whole);
    } else {
        req.producer = std::move(std::get<http::BodyProducer>(body));
    }

    http::Response r;
    try {
        r = client_.send(req);
    } catch (const http::BodyBroken& e) {
        // A successful insert's body is not needed: the head says it all.
        r = e.head();
        r.body.clear();
    } catch (const Error& e) {
        throw e.wrap("clickhouse insert");
    }
    const std::optional<uint64_t> written = written_of(r);
    if (r.ok()) {
        if (r.header("X-ClickHouse-Exception-Code")) throw failed_after_head(r, shown(r.body), user_);
        return written;
    }

    const std::string said = shown(r.body);
    // A server refuses a query too large with 413 as well: that one is its own exception.
    if (r.status == 413 && !is_exception(r)) {
        throw Error::transfer(
            "clickhouse " + http::status_text(r.status) +
            ": a proxy in front of ClickHouse refused the request body. quarry streams each worker's data as ONE "
            "chunked request, so a body limit (nginx client_max_body_size, ingress/ALB caps) rejects it "
            "regardless of chunk size. Either raise that limit, or set QUARRY_CH_MAX_BODY=<size below the limit, "
            "e.g. 512K> plus a matching chunk_bytes= to split the load across requests. Proxy said: " +
            said);
    }
    throw refused(r, said, refusal_advice(said, user_));
}

void ChConn::insert_stream_with(std::string_view sql, const Settings& settings, InsertBody body,
                                const platform::CancelToken& cancel) const {
    (void)insert_stream_summary(sql, settings, std::move(body), cancel);
}

void ChConn::insert_stream(std::string_view sql, InsertBody body, const platform::CancelToken& cancel) const {
    (void)insert_stream_summary(sql, {}, std::move(body), cancel);
}

http::Response ChConn::query_stream(std::string_view sql, const http::BodyConsumer& consumer,
                                    const platform::CancelToken& cancel, const EndsRows& ends_rows) const {
    http::Request req =
        request({{"database", database_}, {"wait_end_of_query", "0"}, {"session_timezone", "UTC"}}, cancel);
    req.body = std::string(sql);

    // The consumer's own failure passes through unchanged; only the
    // client's are transport failures.
    std::exception_ptr consumer_failure;
    const auto deliver = [&](std::string_view piece) {
        if (piece.empty()) return;
        try {
            consumer(piece);
        } catch (...) {
            consumer_failure = std::current_exception();
            throw;
        }
    };
    // The answer's last kTailHold bytes wait in `held` (from `off` on) until
    // the answer's end tells whether they are rows or the server's exception.
    std::string held;
    size_t off = 0;
    const http::BodyConsumer holding = [&](std::string_view piece) {
        const size_t kept = held.size() - off;
        const size_t excess = kept + piece.size() > kTailHold ? kept + piece.size() - kTailHold : 0;
        const size_t from_held = std::min(excess, kept);
        if (from_held != 0) {
            deliver(std::string_view(held).substr(off, from_held));
            off += from_held;
        }
        deliver(piece.substr(0, excess - from_held));
        held.append(piece.substr(excess - from_held));
        if (off >= kTailHold) {
            held.erase(0, off);
            off = 0;
        }
    };
    http::Response r;
    try {
        r = client_.send(req, holding);
    } catch (const http::BodyBroken& e) {
        if (consumer_failure) std::rethrow_exception(consumer_failure);
        if (e.head().ok()) {
            if (auto text = failure_in_tail(e.head(), std::string_view(held).substr(off), true, {}))
                throw Error::transfer("clickhouse: the query failed after its answer began: " + *text);
            throw Error::connect(who_ + ": " + e.message());
        }
        r = e.head();
        r.body.clear();
    } catch (const Error& e) {
        if (consumer_failure) std::rethrow_exception(consumer_failure);
        throw Error::connect(who_ + ": " + e.message());
    }
    if (!r.ok()) {
        const std::string body = shown(r.body);
        throw refused(r, body, refusal_advice(body, user_));
    }
    const std::string_view tail = std::string_view(held).substr(off);
    if (auto text = failure_in_tail(r, tail, false, ends_rows))
        throw Error::transfer("clickhouse: the query failed after its answer began: " + *text);
    deliver(tail);
    return r;
}

std::optional<std::string> failure_in_tail(const http::Response& head, std::string_view tail, bool broken,
                                           const EndsRows& ends_rows) {
    // A tagged block: "\r\n__exception__\r\n{tag}\r\n{text}\r\n{length} {tag}\r\n__exception__\r\n".
    if (const auto tag = head.header("X-ClickHouse-Exception-Tag"); tag && !tag->empty()) {
        const std::string open = "__exception__\r\n" + std::string(*tag) + "\r\n";
        if (const size_t at = tail.rfind(open); at != std::string_view::npos) {
            std::string_view text = tail.substr(at + open.size());
            const size_t close = text.rfind(" " + std::string(*tag) + "\r\n__exception__");
            if (close != std::string_view::npos) {
                text = text.substr(0, close);
                text = text.substr(0, text.rfind("\r\n"));
            }
            return net::shown_body(text, {});
        }
    }
    // An older server's text, "Code: {n}. DB::Exception: …" and a line end
    // after the rows; a broken answer holds it anywhere in its tail, a
    // clean one only where the rows before it end.
    constexpr std::string_view kMark = ". DB::Exception: ";
    for (size_t at = tail.find(kMark); at != std::string_view::npos; at = tail.find(kMark, at + 1)) {
        size_t start = at;
        while (start > 0 && tail[start - 1] >= '0' && tail[start - 1] <= '9') --start;
        if (start == at || start < 6 || tail.substr(start - 6, 6) != "Code: ") continue;
        start -= 6;
        const std::string_view text = tail.substr(start);
        if (!broken) {
            if (!text.ends_with('\n') || text.find('\0') != std::string_view::npos || !platform::is_valid_utf8(text))
                continue;
            if (ends_rows && !ends_rows(tail.substr(0, start))) continue;
        }
        return net::shown_body(text, {});
    }
    return std::nullopt;
}

}  // namespace quarry::clickhouse
