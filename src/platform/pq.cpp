/*
 * Drives libpq without blocking calls for queries and COPY, so that a wait on the server can be
 * cut short by a cancel check. PgConn::connect rewrites the connection string, picks a root
 * certificate and polls the handshake up to a deadline. After that the statement methods share one
 * path: send, flush, wait until a result is ready, then collect up to the null that ends an
 * answer. phase_ records a COPY in progress and broken_ a connection that can no longer be used;
 * require_idle tests both before a new statement starts. Failures leave as PgError, and PgResult
 * owns each result.
 */
#include "platform/pq.h"

#include <libpq-fe.h>
#include <openssl/x509.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "platform/keepalive.h"
#include "platform/replace_all.h"
#include "platform/url.h"

namespace quarry::platform {

namespace {

// COPY IN data goes out in messages of at most this size, so that libpq's
// output buffer never grows to the size of a caller's whole buffer.
constexpr size_t copy_piece = size_t{256} * 1024;

// One line: libpq's messages end in newlines and put hints on lines of their own.
std::string one_line(std::string_view text) {
    // A run of blanks is held back as a flag and written as one space only when another character
    // follows, which drops blanks at both ends: "a\n  b\n" becomes "a b".
    std::string out;
    out.reserve(text.size());
    bool space = false;
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
            space = true;
            continue;
        }
        if (space && !out.empty()) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

// libpq repeats the whole complaint for every attempt it makes (with and
// without TLS under sslmode=prefer, once per host): keep each line once.
std::string distinct_lines(std::string_view text) {
    // The views in `seen` point into the caller's text, which stays alive for the whole call.
    // Lines are compared whole, so two attempts that differ in host or port are both kept.
    std::vector<std::string_view> seen;
    std::string out;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (std::find(seen.begin(), seen.end(), line) != seen.end()) continue;
        seen.push_back(line);
        out.append(line);
        out += '\n';
    }
    return one_line(out);
}

// The spellings of the password that a connection string carries, so that
// no message built from libpq's text can show it. libpq quotes parts of a
// malformed URL in its complaints, the password among them.
std::vector<std::string> password_texts(const std::string& info) {
    std::vector<std::string> found;
    const size_t scheme = info.find("://");
    const bool url = scheme != std::string::npos;
    if (url) {
        const size_t start = scheme + 3;
        // The last "@" is taken, so a password that holds a bare "@" is covered to its end. Taking
        // too much is harmless here, as the text only serves as a search pattern.
        const size_t at = info.rfind('@');
        if (at != std::string::npos && at > start) {
            const std::string_view userinfo(info.data() + start, at - start);
            const size_t colon = userinfo.find(':');
            if (colon != std::string_view::npos) found.emplace_back(userinfo.substr(colon + 1));
        }
    }
    // "password=…": a query key of a URL, or a key=value pair (quoted or bare).
    for (size_t at = info.find("password"); at != std::string::npos; at = info.find("password", at + 8)) {
        size_t i = at + 8;
        while (!url && i < info.size() && info[i] == ' ') ++i;
        if (i >= info.size() || info[i] != '=') continue;
        ++i;
        std::string value;
        if (url) {
            while (i < info.size() && info[i] != '&' && info[i] != '#') value += info[i++];
        } else {
            while (i < info.size() && info[i] == ' ') ++i;
            if (i < info.size() && info[i] == '\'') {
                for (++i; i < info.size() && info[i] != '\''; ++i) {
                    // A backslash inside quotes escapes the next character, so 'a\'b' yields a'b
                    // and does not end at the inner quote.
                    if (info[i] == '\\' && i + 1 < info.size()) ++i;
                    value += info[i];
                }
            } else {
                while (i < info.size() && info[i] != ' ') value += info[i++];
            }
        }
        found.push_back(std::move(value));
    }
    if (url) {
        // The count is fixed before the loop, since each pass appends to the same vector and would
        // otherwise decode its own output without end.
        for (size_t i = 0, n = found.size(); i < n; ++i) found.push_back(percent_decode_lenient(found[i]));
    }
    char* err = nullptr;
    if (PQconninfoOption* opts = PQconninfoParse(info.c_str(), &err)) {
        for (PQconninfoOption* o = opts; o->keyword; ++o) {
            // Options that the string does not mention have a null value here, as PQconninfoParse
            // fills in no defaults.
            if (o->val && std::strcmp(o->keyword, "password") == 0) found.emplace_back(o->val);
        }
        PQconninfoFree(opts);
    }
    if (err) PQfreemem(err);
    // An empty string is no secret, yet it occurs in every message.
    std::erase_if(found, [](const std::string& s) { return s.empty(); });
    // Longest first, so that a decoded form inside a raw one is not left half shown.
    std::sort(found.begin(), found.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return found;
}

// Replaces the secrets in the order given, so it relies on password_texts having sorted them
// longest first.
std::string redacted(std::string message, const std::vector<std::string>& secrets) {
    for (const auto& s : secrets) replace_all(message, s, "********");
    return message;
}

// A setting as the engine's run context holds it; set-but-empty counts as unset.
std::optional<std::string> env_or_null(const char* name) {
    std::optional<std::string> v = env(name);
    if (v && v->empty()) return std::nullopt;
    return v;
}

// libpq verifies server certificates only against a root file of its own
// (~/.postgresql/root.crt unless sslrootcert says otherwise). Where the user
// configured none, the system trust store serves instead, as it does for
// every other TLS client of the engine.
// The connection string's own value of `key`; empty when it has none or
// does not parse.
std::string conninfo_value(const std::string& info, const char* key) {
    // If the key is reported more than once, the last value wins. The value is copied out before
    // PQconninfoFree releases the option array.
    std::string value;
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(info.c_str(), &err);
    if (err) PQfreemem(err);
    if (!opts) return {};
    for (PQconninfoOption* o = opts; o->keyword; ++o) {
        if (o->val && std::strcmp(o->keyword, key) == 0) value = o->val;
    }
    PQconninfoFree(opts);
    return value;
}

// Returns a file for sslrootcert, or an empty string to leave libpq's own choice alone. That
// happens when the mode does not verify, when the string or PGSSLROOTCERT names a root, or when
// the user's root.crt exists. Otherwise SSL_CERT_FILE comes before OpenSSL's built-in default
// path.
std::string system_root_cert(const std::string& info) {
    const std::string mode = pq_ssl_mode(info);
    const std::string root = conninfo_value(info, "sslrootcert");
    if (mode != "verify-ca" && mode != "verify-full") return {};
    if (!root.empty() || env_or_null("PGSSLROOTCERT")) return {};
    // The overload of exists that takes an error code does not throw: a path that cannot be
    // examined counts as absent.
    std::error_code ec;
    if (const std::optional<std::string> home = env_or_null("HOME")) {
        if (std::filesystem::exists(std::filesystem::path(*home) / ".postgresql" / "root.crt", ec)) {
            return {};
        }
    }
    if (std::optional<std::string> file = env_or_null("SSL_CERT_FILE")) return std::move(*file);
    const char* file = X509_get_default_cert_file();
    if (file && std::filesystem::exists(file, ec)) return file;
    return {};
}

// An SQLSTATE decides the kind: with one the error is the server's, without one it was raised on
// the client side. A result without a primary message falls back to the result's whole text, then
// the connection's, then a fixed sentence, so the message is never empty.
PgError result_error(const PGresult* res, PGconn* conn) {
    const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    if (!primary) {
        std::string text = one_line(res ? PQresultErrorMessage(res) : PQerrorMessage(conn));
        if (text.empty()) text = one_line(PQerrorMessage(conn));
        if (text.empty()) text = "the server reported a failure without a message";
        return {state ? PgErrorKind::Server : PgErrorKind::Client, std::move(text), state ? state : ""};
    }
    // Detail and hint are folded into the one line, as in: duplicate key (detail: Key (id)=(1)
    // already exists.). The constraint name stays a separate field, so callers need not search the
    // text for it.
    std::string text = one_line(primary);
    if (const char* detail = PQresultErrorField(res, PG_DIAG_MESSAGE_DETAIL)) {
        text += " (detail: " + one_line(detail) + ")";
    }
    if (const char* hint = PQresultErrorField(res, PG_DIAG_MESSAGE_HINT)) {
        text += " (hint: " + one_line(hint) + ")";
    }
    const char* constraint = PQresultErrorField(res, PG_DIAG_CONSTRAINT_NAME);
    return {state ? PgErrorKind::Server : PgErrorKind::Client, std::move(text), state ? state : "",
            constraint ? constraint : ""};
}

bool is_error_status(ExecStatusType st) {
    return st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE || st == PGRES_NONFATAL_ERROR;
}

// Notices (DROP … IF EXISTS skipping, and the like) are of no use to a transfer;
// libpq would print them on standard error.
void drop_notice(void*, const char*) {}

}  // namespace

PgError::PgError(PgErrorKind kind, std::string message, std::string sqlstate, std::string constraint)
    : std::runtime_error(std::move(message)),
      kind_(kind),
      sqlstate_(std::move(sqlstate)),
      constraint_(std::move(constraint)) {}

// ---------------------------------------------------------------------------
// PgResult

void PgResult::Free::operator()(pg_result* res) const noexcept { PQclear(res); }

// An empty PgResult has no rows and no columns, which is also what makes check_cell refuse each
// cell of it.
int PgResult::rows() const noexcept { return res_ ? PQntuples(res_.get()) : 0; }

int PgResult::columns() const noexcept { return res_ ? PQnfields(res_.get()) : 0; }

// Compares names exactly, whereas PQfnumber would fold the case of an unquoted name. With
// duplicate names the leftmost column is returned.
int PgResult::column(std::string_view name) const {
    for (int i = 0, n = columns(); i < n; ++i) {
        if (name == PQfname(res_.get(), i)) return i;
    }
    throw PgError(PgErrorKind::Client, "no column \"" + std::string(name) + "\" in the result");
}

// Keeps bad indexes and a null result away from libpq's cell accessors. The ranges are 0 to rows()
// - 1 and 0 to columns() - 1.
void PgResult::check_cell(int row, int col) const {
    if (row < 0 || row >= rows() || col < 0 || col >= columns()) {
        throw PgError(PgErrorKind::Client,
                      "row " + std::to_string(row) + ", column " + std::to_string(col) + " is outside the result");
    }
}

// The view points into libpq's result and is valid only while this PgResult holds it. NULL gives
// nullopt, while an empty string gives an empty view.
std::optional<std::string_view> PgResult::text(int row, int col) const {
    check_cell(row, col);
    if (PQgetisnull(res_.get(), row, col)) return std::nullopt;
    return std::string_view(PQgetvalue(res_.get(), row, col), static_cast<size_t>(PQgetlength(res_.get(), row, col)));
}

std::optional<int64_t> PgResult::int64(int row, int col) const {
    const auto value = text(row, col);
    if (!value) return std::nullopt;
    int64_t out = 0;
    const char* end = value->data() + value->size();
    const auto [ptr, ec] = std::from_chars(value->data(), end, out);
    // The whole field must be one number: "12a" stops early, "" and "+5" do not parse, and
    // 9223372036854775808 is out of range. All of them throw and none yields a partial value.
    if (ec != std::errc() || ptr != end || value->empty()) {
        throw PgError(PgErrorKind::Client, "column \"" + std::string(PQfname(res_.get(), col)) +
                                               "\" is not a 64-bit integer: " + std::string(*value));
    }
    return out;
}

std::optional<bool> PgResult::boolean(int row, int col) const {
    const auto value = text(row, col);
    if (!value) return std::nullopt;
    // In the text format the server writes a boolean as the single letter t or f; other spellings
    // mean that the column has another type.
    if (*value == "t") return true;
    if (*value == "f") return false;
    throw PgError(PgErrorKind::Client,
                  "column \"" + std::string(PQfname(res_.get(), col)) + "\" is not a boolean: " + std::string(*value));
}

// PQcmdTuples gives the count as text, and an empty text for commands that have none, such as
// CREATE TABLE. Parsing that fails and leaves the 0 in place.
uint64_t PgResult::affected() const noexcept {
    if (!res_) return 0;
    const std::string_view tuples = PQcmdTuples(res_.get());
    uint64_t out = 0;
    std::from_chars(tuples.data(), tuples.data() + tuples.size(), out);
    return out;
}

// ---------------------------------------------------------------------------
// PgConn

PgConn::PgConn(pg_conn* conn) noexcept : conn_(conn) {}

// The source is left without handles, in the Idle phase and with no kept statements. Its
// destructor then frees nothing, and usable() reports false for it.
PgConn::PgConn(PgConn&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      cancel_(std::exchange(other.cancel_, nullptr)),
      copy_buf_(std::exchange(other.copy_buf_, nullptr)),
      phase_(std::exchange(other.phase_, Phase::Idle)),
      broken_(std::exchange(other.broken_, false)),
      keep_(std::exchange(other.keep_, false)),
      kept_(std::exchange(other.kept_, {})) {}

PgConn& PgConn::operator=(PgConn&& other) noexcept {
    if (this != &other) {
        // The old connection is closed before the new handles are taken over. The self-assignment
        // test above matters, since release() would otherwise destroy the very handles to be
        // moved.
        release();
        conn_ = std::exchange(other.conn_, nullptr);
        cancel_ = std::exchange(other.cancel_, nullptr);
        copy_buf_ = std::exchange(other.copy_buf_, nullptr);
        phase_ = std::exchange(other.phase_, Phase::Idle);
        broken_ = std::exchange(other.broken_, false);
        keep_ = std::exchange(other.keep_, false);
        kept_ = std::exchange(other.kept_, {});
    }
    return *this;
}

PgConn::~PgConn() { release(); }

// Each handle is tested by itself because they end at different times: after fail_cancelled the
// connection is gone but the cancel handle still has to be freed. The kept statements are
// forgotten because they exist only within their server session.
void PgConn::release() noexcept {
    if (copy_buf_) PQfreemem(copy_buf_);
    if (cancel_) PQfreeCancel(cancel_);
    // Closing a connection in the middle of a COPY or a transaction makes the
    // server fail the COPY and roll the transaction back.
    if (conn_) PQfinish(conn_);
    copy_buf_ = nullptr;
    cancel_ = nullptr;
    conn_ = nullptr;
    kept_.clear();
}

// Secrets and root file are worked out before libpq is called, so that a failure at any later step
// can be redacted. The strings made here must outlive PQconnectStartParams, since the arrays hold
// only pointers into them.
PgConn PgConn::connect(std::string_view conninfo, Clock::time_point deadline, const CancelCheck& cancelled) {
    const std::string info = libpq_conninfo(conninfo);
    const std::vector<std::string> secrets = password_texts(info);
    const std::string root = system_root_cert(info);

    // Keepalives as the engine's own client sets them, so a silent network
    // ends a wait; listed before the caller's connection string, whose own
    // values libpq then lets win.
    const std::string idle = std::to_string(kKeepAlive.idle.count());
    const std::string interval = std::to_string(kKeepAlive.interval.count());
    const std::string count = std::to_string(kKeepAlive.count);
    const std::string user_timeout = std::to_string(kKeepAlive.user_timeout.count());
    // The two arrays run in parallel and both end with a null. For a repeated keyword the later
    // entry wins, so the order of the entries is the order of precedence.
    std::vector<const char*> keys{"keepalives",       "keepalives_idle",  "keepalives_interval",
                                  "keepalives_count", "tcp_user_timeout", "dbname"};
    std::vector<const char*> values{"1",           idle.c_str(),         interval.c_str(),
                                    count.c_str(), user_timeout.c_str(), info.c_str()};
    // The engine speaks UTF-8 everywhere: text results, parameters and the
    // text fields of binary COPY all follow client_encoding, so it is pinned
    // after the caller's settings.
    if (!root.empty()) {
        // This comes after "dbname" and would override the caller, but system_root_cert returns a
        // file only when the caller named none.
        keys.push_back("sslrootcert");
        values.push_back(root.c_str());
    }
    keys.push_back("client_encoding");
    values.push_back("UTF8");
    keys.push_back(nullptr);
    values.push_back(nullptr);

    // The final 1 makes libpq expand a connection string found in "dbname", instead of taking it
    // as a plain database name.
    PGconn* raw = PQconnectStartParams(keys.data(), values.data(), 1);
    if (!raw) throw PgError(PgErrorKind::Client, "out of memory while connecting");
    // Ownership passes to `conn` before anything else can throw, so each failure below closes the
    // connection through the destructor.
    PgConn conn(raw);
    PQsetNoticeProcessor(raw, drop_notice, nullptr);

    auto failure = [&] {
        std::string text = distinct_lines(PQerrorMessage(raw));
        if (text.empty()) text = "connection failed";
        return PgError(PgErrorKind::Client, redacted(std::move(text), secrets));
    };
    if (PQstatus(raw) == CONNECTION_BAD) throw failure();

    // libpq asks that the first wait be for writing, as if PQconnectPoll had just returned that
    // state.
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
        if (st == PGRES_POLLING_FAILED) throw failure();
        // The socket is asked for again on each round because libpq may close it and open another
        // when it moves to the next address or retries without TLS.
        const int fd = PQsocket(raw);
        if (fd < 0) throw failure();
        pollfd p{fd, static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
        // Waits in slices until the socket is ready. A slice that runs out, or a signal, only
        // leads back to the cancel check and the deadline.
        for (;;) {
            if (is_cancelled(cancelled)) {
                throw PgError(PgErrorKind::Cancelled, "cancelled while connecting");
            }
            const auto now = Clock::now();
            if (now >= deadline) throw PgError(PgErrorKind::TimedOut, "timed out while connecting");
            // Rounding up matters in the last millisecond: 0.4 ms left becomes a wait of 1 ms,
            // where rounding down would give 0 and spin until the deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
            const auto slice = cancelled ? std::min(left, cancel_poll_interval) : left;
            // The cap of 60 seconds keeps a distant deadline within the int that poll takes. It
            // shortens one slice and not the whole wait.
            const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(slice.count(), 60'000)));
            if (n > 0) break;
            if (n < 0 && errno != EINTR) {
                throw PgError(PgErrorKind::Client, std::string("waiting for the server: ") + std::strerror(errno));
            }
        }
        st = PQconnectPoll(raw);
    }
    // From here on libpq reports a full output buffer instead of blocking, which flush and the
    // COPY loops depend on.
    if (PQsetnonblocking(raw, 1) != 0) throw failure();
    // The handle is made now because it holds its own copy of what a cancel request needs, and so
    // can be used while another thread is waiting on the connection.
    conn.cancel_ = PQgetCancel(raw);
    return conn;
}

// Tells whether the connection can take further work at all. It may be usable and still busy.
bool PgConn::usable() const noexcept { return conn_ && !broken_ && PQstatus(conn_) == CONNECTION_OK; }

// An open or failed transaction counts as busy, and so does a missing connection.
bool PgConn::busy() const noexcept {
    if (phase_ != Phase::Idle) return true;
    return !conn_ || PQtransactionStatus(conn_) != PQTRANS_IDLE;
}

int PgConn::backend_pid() const noexcept { return conn_ ? PQbackendPID(conn_) : 0; }

// PQcancel opens a connection of its own to deliver the request and blocks while doing so. Its
// outcome is ignored: the statement may have ended already, and then there is nothing to stop.
void PgConn::request_cancel() noexcept {
    if (!cancel_) return;
    char err[256];
    (void)PQcancel(cancel_, err, sizeof err);
}

// Always throws, and callers rely on that by not returning after it. The flag is set first, so
// later statements are refused by require_idle.
void PgConn::fail_connection() {
    broken_ = true;
    std::string text = conn_ ? one_line(PQerrorMessage(conn_)) : std::string();
    if (text.empty()) text = "the connection is closed";
    throw PgError(PgErrorKind::Client, std::move(text));
}

void PgConn::fail_cancelled() {
    // The server stops the statement; the connection is closed at once rather
    // than read back to a known state (a COPY IN would wait for data forever).
    // The cancel handle stays, as another thread may still be using it.
    request_cancel();
    if (copy_buf_) PQfreemem(copy_buf_);
    copy_buf_ = nullptr;
    PQfinish(conn_);
    conn_ = nullptr;
    phase_ = Phase::Idle;
    broken_ = true;
    throw PgError(PgErrorKind::Cancelled, "cancelled");
}

void PgConn::require_idle(std::string_view what) const {
    if (!conn_ || broken_) {
        throw PgError(PgErrorKind::Client, std::string(what) + ": the connection is not usable");
    }
    if (phase_ != Phase::Idle) {
        throw PgError(PgErrorKind::Client, std::string(what) + ": a COPY is in progress");
    }
}

// Returns once the socket is ready for one of the events. With a cancel check it wakes every
// cancel_poll_interval to ask again; without one it waits with no time limit, and only the
// keepalives end the wait on a dead network.
void PgConn::wait_socket(short events, const CancelCheck& cancelled) {
    const int fd = PQsocket(conn_);
    if (fd < 0) fail_connection();
    pollfd p{fd, events, 0};
    for (;;) {
        if (is_cancelled(cancelled)) fail_cancelled();
        const int n = ::poll(&p, 1, cancelled ? static_cast<int>(cancel_poll_interval.count()) : -1);
        if (n > 0) return;
        if (n < 0 && errno != EINTR) {
            broken_ = true;
            throw PgError(PgErrorKind::Client, std::string("waiting for the server: ") + std::strerror(errno));
        }
    }
}

// Loops until libpq's output buffer is empty. PQflush returns 1 while data is left, 0 when all is
// written and a negative value on failure.
void PgConn::flush(const CancelCheck& cancelled) {
    for (;;) {
        const int r = PQflush(conn_);
        if (r == 0) return;
        if (r < 0) fail_connection();
        wait_socket(POLLIN | POLLOUT, cancelled);
        // Reading what the server sent keeps it from blocking on its own
        // writes while we wait to write.
        if (!PQconsumeInput(conn_)) fail_connection();
    }
}

// Once this returns, PQgetResult gives its answer without blocking.
void PgConn::await_result(const CancelCheck& cancelled) {
    while (PQisBusy(conn_)) {
        wait_socket(POLLIN, cancelled);
        if (!PQconsumeInput(conn_)) fail_connection();
    }
}

// Reads up to the null that ends the answer, even after an error, because libpq accepts no new
// command before that. For a text of several statements the result of the last successful one is
// returned, and the first error is thrown at the end.
PgResult PgConn::collect(const CancelCheck& cancelled) {
    PgResult last;
    std::optional<PgError> first_error;
    for (;;) {
        await_result(cancelled);
        PGresult* raw = PQgetResult(conn_);
        if (!raw) break;
        PgResult res(raw);
        const ExecStatusType st = PQresultStatus(raw);
        if (is_error_status(st)) {
            if (!first_error) first_error = result_error(raw, conn_);
        } else if (st == PGRES_COPY_IN) {
            // A COPY FROM STDIN reached a plain exec: end it without data.
            end_copy_in("COPY FROM STDIN is not run through exec", cancelled);
            if (!first_error) {
                first_error.emplace(PgErrorKind::Client, "COPY FROM STDIN is run through copy_in_start, not exec");
            }
        } else if (st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
            // The rows of the COPY are still on their way and are not read here, so the connection
            // is given up.
            broken_ = true;
            throw PgError(PgErrorKind::Client, "COPY TO STDOUT is run through copy_out_start, not exec");
        } else {
            last = std::move(res);
        }
    }
    if (first_error) throw *first_error;
    return last;
}

PgResult PgConn::exec(std::string_view sql, const CancelCheck& cancelled) {
    require_idle("exec");
    const std::string text(sql);
    // The text goes out as a simple query, which may hold several statements separated by
    // semicolons. The form with parameters accepts only one.
    if (!PQsendQuery(conn_, text.c_str())) fail_connection();
    flush(cancelled);
    return collect(cancelled);
}

namespace {

// Parameters are passed without lengths, so libpq would end a value at its first NUL and send only
// the part before it.
void refuse_nul(std::span<const PgParam> params) {
    for (const PgParam& p : params)
        if (p && p->find('\0') != std::string_view::npos)
            throw PgError(PgErrorKind::Client, "a text parameter cannot hold a NUL byte");
}

// Text parameters as libpq takes them: NUL-terminated, each a copy of its
// own; a null pointer for NULL.
struct TextParams {
    std::vector<std::string> storage;
    std::vector<const char*> values;

    void set(std::span<const PgParam> params) {
        storage.clear();
        values.clear();
        // Without this reserve, growth would move the strings, and short ones keep their
        // characters inside the object, so pointers already stored in `values` would dangle. The
        // reserve must cover all parameters, not only those that are not NULL.
        storage.reserve(params.size());
        for (const PgParam& p : params) values.push_back(p ? storage.emplace_back(*p).c_str() : nullptr);
    }
};

}  // namespace

// With kept statements on, a new text costs one extra round trip here for its parse. A refused
// parse throws out of the callback before the text is remembered, so the next call tries it again.
PgResult PgConn::exec(std::string_view sql, std::span<const PgParam> params, const CancelCheck& cancelled) {
    require_idle("exec");
    const std::string text(sql);
    refuse_nul(params);
    TextParams p;
    p.set(params);
    send_kept(text, p.values, [&] {
        // Outside a pipeline the parse is answered before the execution goes.
        flush(cancelled);
        (void)collect(cancelled);
    });
    flush(cancelled);
    return collect(cancelled);
}

// Queues one execution, and before it a parse if the text is new and there is room to keep it.
// `parsed` runs between the two, which lets exec wait for the parse and exec_batch merely note it.
// Once kMaxKept texts are held, further ones are sent in full each time.
void PgConn::send_kept(const std::string& text, const std::vector<const char*>& values,
                       const std::function<void()>& parsed) {
    const std::string* name = nullptr;
    if (keep_) {
        auto it = kept_.find(text);
        if (it == kept_.end() && kept_.size() < kMaxKept) {
            // The size serves as the number of the next name: the first text becomes qy_kept_0,
            // the second qy_kept_1. Names stay unique only as long as entries are removed from the
            // newest end.
            std::string fresh = "qy_kept_" + std::to_string(kept_.size());
            if (!PQsendPrepare(conn_, fresh.c_str(), text.c_str(), static_cast<int>(values.size()), nullptr))
                fail_connection();
            parsed();
            it = kept_.emplace(text, std::move(fresh)).first;
        }
        if (it != kept_.end()) name = &it->second;
    }
    const bool sent = name != nullptr
                          ? PQsendQueryPrepared(conn_, name->c_str(), static_cast<int>(values.size()), values.data(),
                                                nullptr, nullptr, 0)
                          : PQsendQueryParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr,
                                              values.data(), nullptr, nullptr, 0);
    if (!sent) fail_connection();
}

// Sends all statements before reading any answer, then matches answers to statements by position.
// With keeping on, new texts A, A, B queue five commands: parse A, run 0, run 1, parse B, run 2.
// Result i belongs to statement i, and one failure makes the whole call throw.
std::vector<PgResult> PgConn::exec_batch(std::span<const Batched> statements, const CancelCheck& cancelled,
                                         size_t* failed) {
    require_idle("exec_batch");
    // What each queued command answers: a statement's execution, or the
    // parse that keeps its text (undone from `kept_` unless it ran).
    struct Queued {
        std::optional<size_t> statement;
        std::string kept;
    };
    std::vector<Queued> queued;
    // Twice the count is the upper bound: a parse and an execution for each statement.
    queued.reserve(statements.size() * 2);
    // All parameters are checked before pipeline mode begins, so a refusal leaves the connection
    // as it was.
    for (const Batched& statement : statements) refuse_nul(statement.params);
    // libpq copies each statement's values as it queues it.
    TextParams p;
    if (!PQenterPipelineMode(conn_)) fail_connection();
    for (size_t i = 0; i < statements.size(); ++i) {
        const std::string text(statements[i].sql);
        p.set(statements[i].params);
        // The text counts as kept from this moment, so a repeat later in the same batch runs by
        // name although the server has not yet answered the parse.
        send_kept(text, p.values, [&] { queued.push_back({std::nullopt, text}); });
        queued.push_back({i, {}});
    }
    // One sync closes the whole batch, so after a failure the server skips everything up to it and
    // reports the skipped commands as aborted.
    if (!PQpipelineSync(conn_)) fail_connection();
    flush(cancelled);
    std::vector<PgResult> out(statements.size());
    std::optional<PgError> first_error;
    // Index into `queued` of the command whose answers are being read. It advances on the null
    // after each command, not on each result.
    size_t at = 0;
    for (;;) {
        await_result(cancelled);
        PGresult* raw = PQgetResult(conn_);
        if (raw == nullptr) {
            // The end of one command's answers.
            ++at;
            continue;
        }
        PgResult res(raw);
        const ExecStatusType st = PQresultStatus(raw);
        // The sync result comes last and has no null after it, so the loop must end here and not
        // wait for one.
        if (st == PGRES_PIPELINE_SYNC) break;
        if (at >= queued.size()) fail_connection();
        const Queued& q = queued[at];
        if (st == PGRES_PIPELINE_ABORTED || is_error_status(st)) {
            if (is_error_status(st) && !first_error) {
                // Only the real error is kept, since the aborted results that follow carry no
                // reason of their own. A parse is always queued directly before its execution, so
                // at + 1 names the statement it belongs to.
                first_error = result_error(raw, conn_);
                // A refused parse is its statement's failure.
                if (failed != nullptr) *failed = q.statement ? *q.statement : queued[at + 1].statement.value_or(0);
            }
            // A parse that failed or was skipped left no statement on the server. All commands
            // after the first failure are skipped, so the entries dropped are the newest ones and
            // the numbering in send_kept stays free of gaps.
            if (!q.statement) kept_.erase(q.kept);
            continue;
        }
        if (q.statement) out[*q.statement] = std::move(res);
    }
    // libpq leaves pipeline mode only when all results have been read. The error is thrown after
    // this step, so the connection can be used again.
    if (!PQexitPipelineMode(conn_)) fail_connection();
    if (first_error) throw *first_error;
    return out;
}

// Sends the text and reads only until the server enters COPY mode; phase_ then allows the send or
// read calls. The final result of the COPY is left for copy_in_finish, copy_in_abort or
// copy_out_next to collect.
void PgConn::start_copy(std::string_view sql, const CancelCheck& cancelled, bool in) {
    require_idle(in ? "COPY IN" : "COPY OUT");
    const std::string text(sql);
    if (!PQsendQuery(conn_, text.c_str())) fail_connection();
    flush(cancelled);
    await_result(cancelled);
    PGresult* raw = PQgetResult(conn_);
    // Statements before the COPY in the same text (a savepoint) answer first.
    while (raw != nullptr && PQresultStatus(raw) == PGRES_COMMAND_OK) {
        PQclear(raw);
        await_result(cancelled);
        raw = PQgetResult(conn_);
    }
    if (!raw) fail_connection();
    PgResult res(raw);
    const ExecStatusType st = PQresultStatus(raw);
    if (st == (in ? PGRES_COPY_IN : PGRES_COPY_OUT)) {
        phase_ = in ? Phase::CopyIn : Phase::CopyOut;
        return;
    }
    // The server is in a COPY of the wrong direction, which would have to be carried through
    // before anything else could run, so the connection is given up.
    if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
        broken_ = true;
        throw PgError(PgErrorKind::Client, in ? "not a COPY FROM STDIN statement" : "not a COPY TO STDOUT statement");
    }
    PgError error = is_error_status(st) ? result_error(raw, conn_)
                                        : PgError(PgErrorKind::Client, in ? "not a COPY FROM STDIN statement"
                                                                          : "not a COPY TO STDOUT statement");
    // Read the rest of the answer so that the connection is ready again.
    try {
        (void)collect(cancelled);
    } catch (const PgError&) {
        // A further error in the remaining answers gives way to the first one, unless it cost the
        // connection or was a cancel, which the caller has to know about.
        if (!usable()) throw;
    }
    throw error;
}

void PgConn::copy_in_start(std::string_view sql, const CancelCheck& cancelled) { start_copy(sql, cancelled, true); }

void PgConn::copy_out_start(std::string_view sql, const CancelCheck& cancelled) { start_copy(sql, cancelled, false); }

// Takes the data in any division, as COPY does not tie its messages to row boundaries. A buffer of
// 600 KiB goes out as pieces of 256, 256 and 88 KiB; an empty one sends nothing.
void PgConn::copy_in_send(std::span<const uint8_t> data, const CancelCheck& cancelled) {
    if (phase_ != Phase::CopyIn || broken_) {
        throw PgError(PgErrorKind::Client, "no COPY IN in progress");
    }
    size_t off = 0;
    while (off < data.size()) {
        const size_t n = std::min(data.size() - off, copy_piece);
        const int r = PQputCopyData(conn_, reinterpret_cast<const char*>(data.data() + off), static_cast<int>(n));
        if (r < 0) fail_connection();
        // A result of 0 means that the piece was not queued: the offset stays, the flush makes
        // room and the same piece is tried again.
        if (r == 1) off += n;
        // libpq copies every piece into a buffer that it grows rather than
        // refuse one: writing each piece out before queueing the next keeps
        // that buffer at one piece while the server reads slowly.
        flush(cancelled);
    }
}

// A null reason ends the COPY normally, while a text makes the server fail it with that text. The
// result is still unread afterwards, so each caller must go on to collect.
void PgConn::end_copy_in(const char* reason, const CancelCheck& cancelled) {
    for (;;) {
        const int r = PQputCopyEnd(conn_, reason);
        if (r < 0) fail_connection();
        if (r == 1) break;
        flush(cancelled);  // no room in libpq's buffer yet
    }
    flush(cancelled);
    phase_ = Phase::Idle;
}

// The count comes from the command tag, so "COPY 5" returns 5. Rows that the server refuses show
// up here as an error, not in copy_in_send.
uint64_t PgConn::copy_in_finish(const CancelCheck& cancelled) {
    if (phase_ != Phase::CopyIn || broken_) {
        throw PgError(PgErrorKind::Client, "no COPY IN in progress");
    }
    end_copy_in(nullptr, cancelled);
    return collect(cancelled).affected();
}

void PgConn::copy_in_abort(std::string_view reason) noexcept {
    if (phase_ != Phase::CopyIn || broken_) return;
    const auto limit = Clock::now() + copy_abort_grace;
    // The time limit is passed as a cancel check, which also makes the waits wake up to test it.
    // When it runs out, fail_cancelled closes the connection and its PgError is swallowed below,
    // so afterwards usable() tells whether the connection survived.
    const CancelCheck past_limit = [limit] { return Clock::now() >= limit; };
    try {
        const std::string text(reason);
        end_copy_in(text.c_str(), past_limit);
        (void)collect(past_limit);
    } catch (const PgError&) {
        // The server's refusal of the COPY is the expected answer.
    } catch (...) {
        broken_ = true;
    }
    phase_ = Phase::Idle;
}

// Returns one message at a time, and nullopt once the COPY has ended well. The span points into
// copy_buf_ and is valid only until the next call or the end of the connection, so the caller must
// copy what it wants to keep.
std::optional<std::span<const uint8_t>> PgConn::copy_out_next(const CancelCheck& cancelled) {
    if (phase_ != Phase::CopyOut || broken_) {
        throw PgError(PgErrorKind::Client, "no COPY OUT in progress");
    }
    if (copy_buf_) {
        PQfreemem(copy_buf_);
        copy_buf_ = nullptr;
    }
    for (;;) {
        char* buf = nullptr;
        // The last argument asks for no blocking: 0 then means that no whole message has arrived
        // yet, -1 the end of the data and -2 a failure.
        const int n = PQgetCopyData(conn_, &buf, 1);
        if (n > 0) {
            copy_buf_ = buf;
            return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(n));
        }
        if (n == 0) {
            wait_socket(POLLIN, cancelled);
            if (!PQconsumeInput(conn_)) fail_connection();
            continue;
        }
        if (n == -1) {
            // The phase is reset before the final result is read, so a COPY that fails at its very
            // end throws but leaves the connection ready for the next statement.
            phase_ = Phase::Idle;
            (void)collect(cancelled);
            return std::nullopt;
        }
        fail_connection();
    }
}

// Maps both spellings of a mode to libpq's, ignoring ASCII case: "VERIFY_IDENTITY" gives
// "verify-full". The view returned refers to the static table and not to the argument.
std::optional<std::string_view> libpq_ssl_mode(std::string_view value) noexcept {
    static constexpr std::pair<std::string_view, std::string_view> kModes[] = {
        {"disabled", "disable"},
        {"preferred", "prefer"},
        {"required", "require"},
        {"verify_ca", "verify-ca"},
        {"verify_identity", "verify-full"},
        {"disable", "disable"},
        {"allow", "allow"},
        {"prefer", "prefer"},
        {"require", "require"},
        {"verify-ca", "verify-ca"},
        {"verify-full", "verify-full"},
    };
    const auto same = [](std::string_view a, std::string_view b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   // Only the left side is folded, because the table is already in lower case.
                   return (x >= 'A' && x <= 'Z' ? static_cast<char>(x - 'A' + 'a') : x) == y;
               });
    };
    for (const auto& [written, mode] : kModes) {
        if (same(value, written)) return mode;
    }
    return std::nullopt;
}

std::string libpq_conninfo(std::string_view conninfo) {
    std::string out(conninfo);
    size_t start = 0;
    for (std::string_view scheme : {"postgresql://", "postgres://"}) {
        if (conninfo.substr(0, scheme.size()) == scheme) start = scheme.size();
    }
    if (start == 0) return out;
    // libpq ends the user info at the first "@" unless a "/" comes first; the
    // query starts at the first "?" after it.
    const size_t stop = conninfo.find_first_of("@/", start);
    if (stop != std::string_view::npos && conninfo[stop] == '@') start = stop + 1;
    const size_t query = conninfo.find('?', start);
    if (query == std::string_view::npos) return out;
    out.resize(query + 1);
    std::string_view rest = conninfo.substr(query + 1);
    bool first = true;
    while (true) {
        const size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        if (!first) out += '&';
        first = false;
        constexpr std::string_view kKey = "ssl-mode=";
        if (pair.substr(0, kKey.size()) == kKey) {
            const std::string_view value = pair.substr(kKey.size());
            out += "sslmode=";
            // An unknown value is passed on as written, which leaves the complaint about it to
            // libpq.
            out += libpq_ssl_mode(value).value_or(value);
        } else {
            out += pair;
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return out;
}

// Reports the mode that will be in effect: the string's own value first, then PGSSLMODE, then
// libpq's default of prefer. The result can be stricter than what was written, as require becomes
// verify-ca when pq_root_cert finds a file.
std::string pq_ssl_mode(std::string_view conninfo) {
    const std::string info = libpq_conninfo(conninfo);
    std::string mode = conninfo_value(info, "sslmode");
    if (mode.empty()) {
        if (std::optional<std::string> v = env_or_null("PGSSLMODE")) mode = std::move(*v);
    }
    if (mode.empty()) return "prefer";
    if (mode != "require") return mode;
    // Under require libpq still verifies the chain when a root certificate
    // file is there.
    return pq_root_cert(conninfo).empty() ? mode : "verify-ca";
}

// Follows libpq's order: the string, then PGSSLROOTCERT, then the file under HOME. Only the first
// path named is tested, so a missing file from the string gives an empty result and does not fall
// through to the next source.
std::string pq_root_cert(std::string_view conninfo) {
    const std::string info = libpq_conninfo(conninfo);
    std::string root = conninfo_value(info, "sslrootcert");
    if (root.empty()) {
        if (std::optional<std::string> v = env_or_null("PGSSLROOTCERT")) root = std::move(*v);
    }
    if (root.empty()) {
        if (const std::optional<std::string> home = env_or_null("HOME")) root = *home + "/.postgresql/root.crt";
    }
    std::error_code ec;
    return !root.empty() && std::filesystem::exists(root, ec) ? root : std::string();
}

namespace {

// Quotes each item, which keeps commas, braces, blanks and empty strings literal and makes the
// word NULL a string, not a null element. Inside the quotes only the quote and the backslash need
// escaping.
void append_array_item(std::string& out, std::string_view item) {
    out += '"';
    for (char c : item) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
}

}  // namespace

// Builds an array literal that can be passed as a single text parameter. The items a"b and NULL
// give {"a\"b","NULL"}, and no items give {}.
std::string pg_text_array(std::span<const std::string_view> items) {
    std::string out = "{";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        append_array_item(out, items[i]);
    }
    out += '}';
    return out;
}

}  // namespace quarry::platform
