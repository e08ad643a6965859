#pragma once
// A thin owner of MariaDB Connector/C connections, statements and results.
//
// Every call runs through the library's non-blocking interface: the wait
// between two steps is a poll() on the connection's socket in short slices
// that look at the caller's CancelCheck and deadline. A cancelled or late
// wait shuts the socket down and leaves the connection marked broken, so that
// a pool throws it away.
//
// Every connection speaks utf8mb4. Failures are `MyError`: one line with the
// server's error number and SQLSTATE where it sent them, never the password.
// Callers wrap them into the engine's `Error` with their own context.

#include "platform/cancel_check.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quarry::platform {

enum class MyErrorKind : uint8_t {
    Server,     // the server answered with an error; `code` and `sqlstate` hold its numbers
    Client,     // the connection failed, or the library or this wrapper refused something
    Cancelled,  // the caller's CancelCheck ended the wait
    TimedOut,   // a time limit of the caller ran out
};

class MyError : public std::runtime_error {
public:
    MyError(MyErrorKind kind, std::string message, unsigned code = 0, std::string sqlstate = {});

    [[nodiscard]] MyErrorKind kind() const noexcept { return kind_; }
    // The error number (server errors from 1000, client errors from 2000); 0 for none.
    [[nodiscard]] unsigned code() const noexcept { return code_; }
    [[nodiscard]] const std::string& sqlstate() const noexcept { return sqlstate_; }
    [[nodiscard]] bool from_server() const noexcept { return kind_ == MyErrorKind::Server; }

private:
    MyErrorKind kind_;
    unsigned code_;
    std::string sqlstate_;
};

enum class MyTls : uint8_t {
    Disabled,        // plaintext
    Preferred,       // TLS when the server offers it, plaintext otherwise; the certificate is not looked at
    Required,        // TLS or fail; the certificate is not looked at
    VerifyIdentity,  // TLS or fail; chain against the system trust store, and the host name
};

// The refusal of a server that offers no TLS to a connection whose ssl mode
// ("required", "verify_identity") demands it. Both MySQL clients use it.
[[nodiscard]] std::string my_no_tls_text(std::string_view host, uint16_t port, std::string_view ssl_mode);

// A file the server asked for in LOAD DATA LOCAL INFILE, served from memory.
class MyInfileStream {
public:
    virtual ~MyInfileStream() = default;
    // Fills the front of `buf`; returns the bytes written, 0 at the end of the
    // file. Throwing any std::exception fails the statement with its text.
    virtual size_t read(std::span<uint8_t> buf) = 0;
};

// Answers the server's file request with the stream for the name, or throws
// a std::exception whose text fails the statement.
using MyInfileHook = std::function<std::unique_ptr<MyInfileStream>(std::string_view file_name)>;

struct MyConnectOptions {
    std::string host;
    uint16_t port = 3306;
    std::string user;
    std::string password;
    std::string database;  // empty: none
    MyTls tls = MyTls::Disabled;
    // Set: LOAD DATA LOCAL INFILE is allowed and its files come from here.
    MyInfileHook infile;
};

// One bound statement parameter, sent as text; nullopt binds NULL.
using MyParam = std::optional<std::string_view>;
using MyTextRow = std::vector<std::optional<std::string>>;

// A column of a prepared statement's result.
struct MyColumn {
    std::string name;
    uint8_t type = 0;    // the protocol's type code (MYSQL_TYPE_*)
    uint32_t flags = 0;  // UNSIGNED_FLAG, BINARY_FLAG, ...
    uint32_t charset = 0;
    uint32_t length = 0;
    uint32_t decimals = 0;
};

// A value as the binary protocol carries it, without its length prefix:
// integers little-endian in their column's width, FLOAT and DOUBLE as IEEE
// bytes, dates and times in the protocol's packed form (0, 4, 7 or 11 bytes;
// TIME 0, 8 or 12), everything else as its bytes. nullopt is NULL.
using MyCell = std::optional<std::span<const uint8_t>>;

class MyConn;

// The rows of a server-side prepared statement, read one at a time as the
// server sends them (nothing is buffered). The connection carries nothing
// else until the stream is finished or dropped, and the stream must not
// outlive it. A stream dropped before its last row leaves the connection
// broken: reading the rest could take as long as the whole result.
class MyRowStream {
public:
    MyRowStream(MyRowStream&&) noexcept;
    MyRowStream& operator=(MyRowStream&&) = delete;
    MyRowStream(const MyRowStream&) = delete;
    ~MyRowStream();

    [[nodiscard]] const std::vector<MyColumn>& columns() const noexcept;
    // Moves to the next row; false after the last one.
    [[nodiscard]] bool next(const CancelCheck& cancelled = {});
    // A cell of the current row; valid until the next call of `next`.
    [[nodiscard]] MyCell cell(size_t col) const;

private:
    friend class MyConn;
    struct Impl;
    explicit MyRowStream(std::unique_ptr<Impl> impl) noexcept;
    std::unique_ptr<Impl> impl_;
};

class MyConn {
public:
    using Clock = std::chrono::steady_clock;

    // Connects, secures and logs in; fails with TimedOut when `deadline`
    // passes first.
    [[nodiscard]] static MyConn connect(const MyConnectOptions& options, Clock::time_point deadline,
                                        const CancelCheck& cancelled = {});

    MyConn(MyConn&& other) noexcept;
    MyConn& operator=(MyConn&& other) noexcept;
    MyConn(const MyConn&) = delete;
    MyConn& operator=(const MyConn&) = delete;
    ~MyConn();

    // Runs statements in the text protocol, results dropped; returns the
    // affected rows of the last one.
    uint64_t exec(std::string_view sql, const CancelCheck& cancelled = {});
    // One statement with `?` parameters, run as a prepared statement; returns
    // its affected rows.
    uint64_t exec(std::string_view sql, std::span<const MyParam> params, const CancelCheck& cancelled = {});
    uint64_t exec(std::string_view sql, std::initializer_list<MyParam> params, const CancelCheck& cancelled = {}) {
        return exec(sql, std::span<const MyParam>(params.begin(), params.size()), cancelled);
    }
    // The rows of one statement, in text form.
    [[nodiscard]] std::vector<MyTextRow> query(std::string_view sql, const CancelCheck& cancelled = {});
    [[nodiscard]] std::vector<MyTextRow> query(std::string_view sql, std::span<const MyParam> params,
                                               const CancelCheck& cancelled = {});
    [[nodiscard]] std::vector<MyTextRow> query(std::string_view sql, std::initializer_list<MyParam> params,
                                               const CancelCheck& cancelled = {}) {
        return query(sql, std::span<const MyParam>(params.begin(), params.size()), cancelled);
    }
    // While on, a statement with `?` parameters is prepared once on this
    // connection and executed again afterwards (the first kMaxKept texts;
    // any after them as before): for statements a caller sends again and
    // again. They stay on the server while the connection lives.
    void keep_statements(bool on) noexcept;
    static constexpr size_t kMaxKept = 32;
    // The warning count of the last statement, read from its answer: one
    // run in the text protocol or by `exec`; none after a query with
    // parameters.
    [[nodiscard]] std::optional<unsigned> answered_warnings() const noexcept;
    // A statement text run as a server-side prepared statement without
    // parameters, its rows streamed.
    [[nodiscard]] MyRowStream stream(std::string_view sql, const CancelCheck& cancelled = {});

    // A round trip to the server; false when the connection is gone.
    [[nodiscard]] bool ping(const CancelCheck& cancelled = {});
    // An idle connection whose socket holds nothing from the server and is
    // not closed, by a look at the socket and no round trip: a session the
    // server ended (killed, timed out, shut down) has closed it. False also
    // when the server sent something unasked, which only a round trip reads.
    [[nodiscard]] bool quiet() const noexcept;
    // Whether an idle connection may be used again: quiet, or else answering
    // a ping. The test before a connection that waited is reused.
    [[nodiscard]] bool alive(const CancelCheck& cancelled = {}) { return quiet() || ping(cancelled); }
    // The server's id of this connection (what KILL takes).
    [[nodiscard]] uint64_t connection_id() const noexcept;
    // False once the connection failed or a wait on it was cancelled.
    [[nodiscard]] bool usable() const noexcept;
    // True while a row stream is open on it.
    [[nodiscard]] bool streaming() const noexcept;
    // Whether the connection runs over TLS.
    [[nodiscard]] bool encrypted() const noexcept;

    struct Impl;

private:
    friend class MyRowStream;
    explicit MyConn(std::unique_ptr<Impl> impl) noexcept;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quarry::platform
