#pragma once
// The engine's one client of a ClickHouse server, over its HTTP interface.
//
// Every request is a POST to the server's root with the database and a fixed
// set of settings as query parameters, authenticated with HTTP basic
// authentication: user name and password travel only in that header, never
// in the URL, and no message carries the password. A `ChConn` is parsed once
// from a "clickhouse://", "clickhouse+https://" or "https://" URL and copied
// freely; copies share one HTTP client and its pool of connections, kept idle
// for at most 5 s.
//
// Three shapes of request:
//   statements (`exec`, `exec_with`, `exec_written`, `read`): the SQL is the
//     body and the answer is read whole. Statements and inserts ask for
//     progress headers (a quarter of the read limit apart, 0.1 to 10 s), so
//     the read limit measures the server's silence, not a statement's
//     length; an answer whose head went out with them reports a late failure
//     in X-ClickHouse-Exception-Code, its status staying 200. A statement is
//     sent again under the ClickHouse retry rule (net/retry: at most three
//     more times, after 500, 2000 and 4500 ms) when no connection could be
//     made, and, only when the caller says it is idempotent, when a proxy
//     answered 502 to 504 without a ClickHouse exception or a pooled
//     connection turned out closed: such an answer does not say whether the
//     statement ran, and running EXCHANGE TABLES or ATTACH PARTITION twice
//     changes the result.
//   inserts (`insert_stream_summary` and its two shorter forms): the INSERT is
//     the `query` parameter and the body carries the rows, sent as they are
//     produced; never sent twice.
//   streamed reads (`query_stream`): the SELECT is the body and the answer is
//     handed to the caller piece by piece as it arrives; never sent twice.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/net/http.h"
#include "core/net/retry.h"

namespace quarry::platform {
class CancelToken;
}

namespace quarry::clickhouse {

// Extra settings of one request, each sent as a query parameter in this order.
using Settings = std::vector<http::Header>;

// Whether running a statement twice leaves the same result as running it
// once. Reads, CREATE … IF NOT EXISTS, DROP … IF EXISTS, deletes and inserts
// into tables that keep the latest row per key are; EXCHANGE TABLES, ATTACH
// PARTITION … FROM, plain CREATE and DROP are not.
using Idempotent = net::Idempotent;

// The pause before a statement is sent again; throws to give up (a cancel).
using RetryWait = net::RetryWait;

inline constexpr uint64_t kIdleSecs = 5;

// What a connection takes from the call's settings.
struct ConnConfig {
    http::Settings http;  // the client's limits; the pool keeps connections kIdleSecs
    RetryWait wait;
};
// The configuration as the engine reads it today: the HTTP limits from the
// environment (http::settings_from_env) and the scaled, cancellable sleep.
[[nodiscard]] ConnConfig config_from_env();

// The rows of an INSERT: one whole buffer, or pieces from a producer (which
// may throw to break the body off: the server then writes no more of it,
// but keeps the blocks it had written, a block being up to
// min_insert_block_size_rows rows).
using InsertBody = std::variant<std::string, http::BodyProducer>;

// Whether the bytes a streamed read delivered so far, followed by `rest`,
// end where a row ends.
using EndsRows = std::function<bool(std::string_view rest)>;

class ChConn {
public:
    // Throws InvalidInput: "clickhouse url: missing host", "bad percent-escape
    // in clickhouse url userinfo", "clickhouse url userinfo is not valid
    // utf-8", or urlerr::bad_url("clickhouse url", …) for a text that does
    // not parse (a port outside 1..65535 included).
    [[nodiscard]] static ChConn parse(std::string_view url, ConnConfig config);

    // A copy sharing the HTTP client.
    [[nodiscard]] ChConn clone() const { return *this; }
    // Names the end the connection serves ("source", "destination") in what
    // an unreachable server or a refused login reads: Connect "clickhouse
    // {end}: {}", as every database end says it. Unnamed: "clickhouse: {}".
    void set_end(std::string_view end) { who_ = "clickhouse " + std::string(end); }

    // "{http|https}://{host}:{port}/": where every request goes.
    [[nodiscard]] const std::string& base_url() const noexcept { return base_url_; }
    [[nodiscard]] const std::string& user() const noexcept { return user_; }
    [[nodiscard]] const std::string& password() const noexcept { return password_; }
    [[nodiscard]] const std::string& database() const noexcept { return database_; }
    [[nodiscard]] const http::Client& client() const noexcept { return client_; }

    // Runs one statement and returns the answer's body as UTF-8 text
    // (malformed sequences replaced). Callers that read data put a FORMAT
    // clause into the SQL. Throws Connect "clickhouse: {}" when no answer
    // could be had or the server refused the login ("clickhouse: {status}:
    // {body}"), Transfer "clickhouse {status}: {body}{suffix}" for any other
    // answer outside 2xx.
    [[nodiscard]] std::string exec(std::string_view sql, Idempotent idempotent,
                                   const platform::CancelToken& cancel) const;
    [[nodiscard]] std::string exec_with(std::string_view sql, const Settings& settings, Idempotent idempotent,
                                        const platform::CancelToken& cancel) const;
    // The written_rows of the answer's summary header; none when the header
    // is missing or unusable. The body is dropped.
    [[nodiscard]] std::optional<uint64_t> exec_written(std::string_view sql, const Settings& settings,
                                                       Idempotent idempotent,
                                                       const platform::CancelToken& cancel) const;
    // A query that must not write: sent with readonly=2.
    [[nodiscard]] std::string read(std::string_view sql, const platform::CancelToken& cancel) const;
    // `read`, for an answer that does not change while a call runs (the
    // server's date range, say): sent once per parsed connection, its copies
    // sharing the answer. A failure is not kept.
    [[nodiscard]] std::string read_once(std::string_view sql, const platform::CancelToken& cancel) const;

    // One INSERT whose rows are `body`; the written_rows of the summary
    // header, or none. Throws Transfer "clickhouse insert: {}" when the request
    // or its body failed, "clickhouse {status}: {body}" for an answer outside
    // 2xx, and a text naming QUARRY_CH_MAX_BODY for a 413.
    [[nodiscard]] std::optional<uint64_t> insert_stream_summary(std::string_view sql, const Settings& settings,
                                                                InsertBody body,
                                                                const platform::CancelToken& cancel) const;
    void insert_stream_with(std::string_view sql, const Settings& settings, InsertBody body,
                            const platform::CancelToken& cancel) const;
    void insert_stream(std::string_view sql, InsertBody body, const platform::CancelToken& cancel) const;

    // Runs a SELECT and hands the answer's body to `consumer` as it arrives;
    // returns the answer's head. Only a 2xx body reaches the consumer: any
    // other answer throws Transfer "clickhouse {status}: {body}". A transport
    // failure throws Connect "clickhouse: {}"; an error thrown by the
    // consumer comes out unchanged. A server that fails after the head wrote
    // its exception into the body: Transfer "clickhouse: the query failed
    // after its answer began: {text}", the exception never reaching the
    // consumer (its last bytes wait until the end tells). `ends_rows` tells
    // an older server's text, which ends an answer like any rows might, from
    // rows (failure_in_tail).
    http::Response query_stream(std::string_view sql, const http::BodyConsumer& consumer,
                                const platform::CancelToken& cancel, const EndsRows& ends_rows = {}) const;

private:
    struct Answer {
        std::string body;
        std::optional<uint64_t> written;
    };
    ChConn(std::string base_url, std::string user, std::string password, std::string database, http::Client client,
           RetryWait wait);
    [[nodiscard]] Answer exec_inner(std::string_view sql, const Settings& settings, Idempotent idempotent,
                                    const platform::CancelToken& cancel) const;
    [[nodiscard]] http::Request request(Settings params, const platform::CancelToken& cancel) const;
    // An answer body as a message quotes it (net::shown_body), the password hidden.
    [[nodiscard]] std::string shown(std::string_view body) const;
    // The error of an answer outside 2xx whose body reads `body` (as shown):
    // a refused login as Connect, anything else as Transfer with `suffix`.
    [[nodiscard]] Error refused(const http::Response& r, const std::string& body, std::string_view suffix) const;

    std::string who_ = "clickhouse";
    std::string base_url_;
    std::string user_;
    std::string password_;
    std::string database_;
    std::string authorization_;
    std::string progress_ms_;  // http_headers_progress_interval_ms: a quarter of the read limit, 0.1 to 10 s
    struct Kept;
    std::shared_ptr<Kept> kept_;  // read_once's answers, shared by the copies
    http::Client client_;
    net::Retrier retry_;
};

// The progress header interval of a client whose read limit is
// `read_timeout`: a quarter of it, 100 ms to 10 s (10 s without a limit).
[[nodiscard]] uint64_t progress_interval_ms(std::optional<std::chrono::seconds> read_timeout) noexcept;

// The written_rows value of an X-ClickHouse-Summary header: after the first
// "written_rows" key in double quotes, a colon (blanks around it), an
// optional double quote and the longest run of digits; none when any of
// that is missing or the number does not fit in 64 bits.
[[nodiscard]] std::optional<uint64_t> summary_written_rows(std::string_view header) noexcept;

// The server's exception at the end of a streamed answer whose head is
// `head` and whose last bytes are `tail`, as its text: the block tagged with
// the head's X-ClickHouse-Exception-Tag (servers from 25.11), else the text
// older servers wrote after the rows ("Code: {n}. DB::Exception: …"). In an
// answer `broken` off (a failure already) the first such text; in a clean
// one only a text that ends it with a line end, where `ends_rows` (when
// given) says the rows before it end. None when the tail holds none.
[[nodiscard]] std::optional<std::string> failure_in_tail(const http::Response& head, std::string_view tail,
                                                         bool broken, const EndsRows& ends_rows);

// The code name that ends a ClickHouse exception text ("Code: 60.
// DB::Exception: … (UNKNOWN_TABLE)", a " (version …)" after it allowed), so
// that callers match server conditions by name rather than by wording; none
// for a text without DB::Exception or without a name (older servers wrote
// only the number).
[[nodiscard]] std::optional<std::string_view> server_code_name(std::string_view text) noexcept;

// Percent-decoding of a URL's database (its path without the leading "/"):
// every "%" must start a hex escape, except one among the last two bytes.
// Throws InvalidInput for a bad escape, a result that is not UTF-8 or one
// holding a NUL byte.
[[nodiscard]] std::string database_of(std::string_view path);

// Percent-decoding of a URL's user name or password: a "%" with two more
// bytes after it must start a hex escape; one among the last two bytes stays
// as it is. Throws InvalidInput for a bad escape or a result that is not UTF-8.
[[nodiscard]] std::string pct(std::string_view text);

}  // namespace quarry::clickhouse
