#pragma once
// A thin owner of libpq connections and results.
//
// Every wait (connecting, sending, waiting for a result, COPY) runs in
// non-blocking mode on the connection's socket and looks at the caller's
// CancelCheck between short polls; a cancelled wait sends the server a cancel
// request for the running statement and leaves the connection marked broken,
// so that a pool throws it away. Another thread may also call
// `request_cancel`, which ends the running statement with the server's
// query_canceled error (SQLSTATE 57014) and keeps the connection usable.
//
// Failures are `PgError`: the driver's message (one line, never the password)
// and, for errors the server sent, its SQLSTATE. Callers wrap them into the
// engine's `Error` with their own context.

#include "platform/cancel_check.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

// libpq's handles, declared here so that callers need not include libpq-fe.h.
struct pg_conn;
struct pg_result;
struct pg_cancel;

namespace quarry::platform {

enum class PgErrorKind : uint8_t {
    Server,     // the server answered with an error; `sqlstate` holds its code
    Client,     // the connection failed, or libpq or this wrapper refused something
    Cancelled,  // the caller's CancelCheck ended the wait
    TimedOut,   // a time limit of the caller ran out
};

class PgError : public std::runtime_error {
public:
    PgError(PgErrorKind kind, std::string message, std::string sqlstate = {}, std::string constraint = {});

    [[nodiscard]] PgErrorKind kind() const noexcept { return kind_; }
    // The server's five-character SQLSTATE, or "" when the server sent none.
    [[nodiscard]] const std::string& sqlstate() const noexcept { return sqlstate_; }
    [[nodiscard]] bool from_server() const noexcept { return kind_ == PgErrorKind::Server; }
    // True when the server reported exactly this SQLSTATE.
    [[nodiscard]] bool is(std::string_view code) const noexcept { return from_server() && sqlstate_ == code; }
    // The constraint (or unique index) the server named as violated, or "".
    [[nodiscard]] const std::string& constraint() const noexcept { return constraint_; }

private:
    PgErrorKind kind_;
    std::string sqlstate_;
    std::string constraint_;
};

// One text-format statement parameter; nullopt binds NULL.
using PgParam = std::optional<std::string_view>;

// The outcome of one statement: its rows in text format.
class PgResult {
public:
    PgResult() = default;
    explicit PgResult(pg_result* res) noexcept : res_(res) {}

    [[nodiscard]] int rows() const noexcept;
    [[nodiscard]] int columns() const noexcept;
    // The index of the column with exactly this name; PgError when there is none.
    [[nodiscard]] int column(std::string_view name) const;

    // A field as text; nullopt for NULL. The view lives as long as the result.
    [[nodiscard]] std::optional<std::string_view> text(int row, int col) const;
    [[nodiscard]] std::optional<std::string_view> text(int row, std::string_view name) const {
        return text(row, column(name));
    }
    // A field as a signed 64-bit integer; nullopt for NULL, PgError when the
    // text is not a whole number in range.
    [[nodiscard]] std::optional<int64_t> int64(int row, int col) const;
    [[nodiscard]] std::optional<int64_t> int64(int row, std::string_view name) const {
        return int64(row, column(name));
    }
    // A boolean field ("t" or "f"); nullopt for NULL.
    [[nodiscard]] std::optional<bool> boolean(int row, int col) const;
    [[nodiscard]] std::optional<bool> boolean(int row, std::string_view name) const {
        return boolean(row, column(name));
    }
    // The row count of the command's completion tag (INSERT, UPDATE, COPY, ...), 0 when it has none.
    [[nodiscard]] uint64_t affected() const noexcept;

private:
    struct Free {
        void operator()(pg_result* res) const noexcept;
    };
    void check_cell(int row, int col) const;
    std::unique_ptr<pg_result, Free> res_;
};

// How long giving up a COPY IN waits for the server to take the CopyFail
// before the connection is written off instead: closing it fails the COPY on
// the server just as well, and a stalled server never reads the CopyFail.
inline constexpr std::chrono::seconds copy_abort_grace{2};

class PgConn {
public:
    using Clock = std::chrono::steady_clock;

    // Opens a connection from a URL ("postgres://…", "postgresql://…") or a
    // key=value connection string. Fails with TimedOut when `deadline` passes
    // first. With sslmode verify-ca or verify-full and no root certificate
    // configured anywhere libpq looks, the system trust store is used
    // ($SSL_CERT_FILE, else OpenSSL's default file).
    [[nodiscard]] static PgConn connect(std::string_view conninfo, Clock::time_point deadline,
                                        const CancelCheck& cancelled = {});

    PgConn(PgConn&& other) noexcept;
    PgConn& operator=(PgConn&& other) noexcept;
    PgConn(const PgConn&) = delete;
    PgConn& operator=(const PgConn&) = delete;
    ~PgConn();

    // Runs SQL through the simple query protocol: no parameters, several
    // statements allowed. Returns the last statement's result; the first
    // failing statement's error is thrown once the server is done.
    PgResult exec(std::string_view sql, const CancelCheck& cancelled = {});
    // Runs one statement with text parameters $1, $2, …
    PgResult exec(std::string_view sql, std::span<const PgParam> params, const CancelCheck& cancelled = {});
    PgResult exec(std::string_view sql, std::initializer_list<PgParam> params, const CancelCheck& cancelled = {}) {
        return exec(sql, std::span<const PgParam>(params.begin(), params.size()), cancelled);
    }
    // Statements with text parameters sent together and answered in one
    // round trip (libpq's pipeline mode). Returns each statement's result in
    // order. A failing statement leaves those after it unrun, and its error
    // is thrown once the server has answered them all (`failed`, when given,
    // names the statement it came from). Kept statements are kept here as in
    // `exec`.
    struct Batched {
        std::string_view sql;
        std::span<const PgParam> params;
    };
    std::vector<PgResult> exec_batch(std::span<const Batched> statements, const CancelCheck& cancelled = {},
                                     size_t* failed = nullptr);
    // While on, a statement with parameters is parsed once on this connection
    // and executed by name afterwards (the first kMaxKept texts; any after
    // them as before): for statements a caller sends again and again, so
    // that the server plans them once. The named statements stay on the
    // server while the connection lives, whatever the setting later.
    void keep_statements(bool on) noexcept { keep_ = on; }
    static constexpr size_t kMaxKept = 32;

    // COPY … FROM STDIN. `copy_in_send` returns once the bytes are written to
    // the socket, so a slow server holds the sender back; an empty span writes
    // nothing. `copy_in_finish` ends the data and returns the rows the server
    // stored. `copy_in_abort` fails the COPY with `reason` and never throws.
    // The text may begin with statements that return no rows (a SAVEPOINT),
    // which then run in the COPY's own round trip.
    void copy_in_start(std::string_view sql, const CancelCheck& cancelled = {});
    void copy_in_send(std::span<const uint8_t> data, const CancelCheck& cancelled = {});
    uint64_t copy_in_finish(const CancelCheck& cancelled = {});
    void copy_in_abort(std::string_view reason) noexcept;

    // COPY … TO STDOUT. `copy_out_next` gives the payload of the next CopyData
    // message (valid until the next call on this connection), or nullopt once
    // the COPY has completed successfully.
    void copy_out_start(std::string_view sql, const CancelCheck& cancelled = {});
    [[nodiscard]] std::optional<std::span<const uint8_t>> copy_out_next(const CancelCheck& cancelled = {});

    // Asks the server to cancel the statement that runs now. Safe to call from
    // any thread while this object lives; failures are ignored (the statement
    // may have ended already).
    void request_cancel() noexcept;

    // False once the connection failed or a wait on it was cancelled.
    [[nodiscard]] bool usable() const noexcept;
    // In a transaction block (open or failed), or in the middle of a COPY.
    [[nodiscard]] bool busy() const noexcept;
    [[nodiscard]] int backend_pid() const noexcept;

private:
    enum class Phase : uint8_t { Idle, CopyIn, CopyOut };

    explicit PgConn(pg_conn* conn) noexcept;
    void release() noexcept;
    void require_idle(std::string_view what) const;
    void wait_socket(short events, const CancelCheck& cancelled);
    void flush(const CancelCheck& cancelled);
    void await_result(const CancelCheck& cancelled);
    PgResult collect(const CancelCheck& cancelled);
    void start_copy(std::string_view sql, const CancelCheck& cancelled, bool in);
    // Sends one statement with its text parameters: by the name it is kept
    // under while keeping, parsed first when it is new (`parsed` runs once
    // the parse is sent).
    void send_kept(const std::string& text, const std::vector<const char*>& values,
                   const std::function<void()>& parsed);
    // Sends CopyDone (reason null) or CopyFail; the outcome is left to collect.
    void end_copy_in(const char* reason, const CancelCheck& cancelled);
    [[noreturn]] void fail_connection();
    [[noreturn]] void fail_cancelled();

    pg_conn* conn_ = nullptr;
    pg_cancel* cancel_ = nullptr;
    char* copy_buf_ = nullptr;  // libpq's buffer of the last CopyData row
    Phase phase_ = Phase::Idle;
    bool broken_ = false;
    bool keep_ = false;
    // Statement text → its server-side name.
    std::unordered_map<std::string, std::string> kept_;
};

// The libpq sslmode meant by a value of a URL's "ssl-mode" key, the spelling
// MySQL URLs use: "disabled", "preferred", "required", "verify_ca" and
// "verify_identity" in any case, or libpq's own names; none for anything else.
[[nodiscard]] std::optional<std::string_view> libpq_ssl_mode(std::string_view value) noexcept;

// The connection text as libpq is to read it: in a "postgres://" or
// "postgresql://" URL every "ssl-mode" query key becomes libpq's "sslmode"
// (with its value translated where it is known, else as written, for libpq to
// refuse), since libpq refuses keys it does not know. Other texts unchanged.
[[nodiscard]] std::string libpq_conninfo(std::string_view conninfo);

// The sslmode libpq uses for a URL or connection string: its own "sslmode"
// key, else $PGSSLMODE, else "prefer"; "require" reads as "verify-ca" when
// a root certificate file is there, as libpq then verifies the chain.
[[nodiscard]] std::string pq_ssl_mode(std::string_view conninfo);

// The root certificate file libpq verifies against for a URL or connection
// string, when there is one: its "sslrootcert", else $PGSSLROOTCERT, else
// ~/.postgresql/root.crt; "" when none of them names an existing file.
[[nodiscard]] std::string pq_root_cert(std::string_view conninfo);

// The text form of a one-dimensional text[] value, for binding as a parameter
// ("{\"a\",\"b\\\"c\"}"): every element double-quoted with quotes and
// backslashes escaped.
[[nodiscard]] std::string pg_text_array(std::span<const std::string_view> items);

}  // namespace quarry::platform
