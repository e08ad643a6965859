#include "platform/mysql.h"

#include <errmsg.h>
#include <mysql.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "platform/env.h"
#include "platform/keepalive.h"

namespace quarry::platform {

namespace {

using Clock = std::chrono::steady_clock;

// A connection whose socket was shut down leaves a suspended library call
// behind; it is driven this many more steps (each fails at once) to end it.
constexpr int kAbandonSteps = 64;
// The first buffer of a text or binary cell whose width the column does not fix.
constexpr unsigned long kCellStart = 256;

void init_library() {
    static std::once_flag once;
    std::call_once(once, [] { (void)mysql_library_init(0, nullptr, nullptr); });
}

std::string spaces_for_breaks(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// The password must not leave through a message, however the library words it.
std::string scrubbed(std::string text, const std::string& secret) {
    if (secret.size() < 3) return text;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
        text.replace(at, secret.size(), "<hidden>");
    }
    return text;
}

MyError make_error(unsigned code, const char* sqlstate, const char* text, const std::string& secret) {
    std::string msg = spaces_for_breaks(text ? text : "");
    if (msg.empty()) msg = "unknown error";
    const std::string state = sqlstate ? sqlstate : "";
    // Client-side codes are 2000 to 2999; everything else comes from the server.
    const bool client = code == 0 || (code >= 2000 && code < 3000);
    if (code != 0) {
        msg = "ERROR " + std::to_string(code) + (state.empty() ? "" : " (" + state + ")") + ": " + msg;
    }
    return {client ? MyErrorKind::Client : MyErrorKind::Server, scrubbed(std::move(msg), secret), code,
            client ? std::string() : state};
}

// The trust store OpenSSL would use by itself: $SSL_CERT_FILE / $SSL_CERT_DIR,
// else its compiled-in file and folder. Connector/C is handed them
// explicitly, so that verification never depends on whether it falls back
// to them.
std::string existing(const char* name, const char* fallback, bool dir) {
    const std::optional<std::string> v = env(name);
    std::string path = v && !v->empty() ? *v : (fallback ? fallback : "");
    std::error_code ec;
    if (path.empty()) return {};
    const bool ok = dir ? std::filesystem::is_directory(path, ec) : std::filesystem::is_regular_file(path, ec);
    return ok ? path : std::string();
}

void pack_le(uint8_t* out, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

// MYSQL_TIME in the binary protocol's packed form; returns its length.
size_t pack_time(const MYSQL_TIME& t, enum_field_types type, uint8_t* out) {
    if (type == MYSQL_TYPE_TIME) {
        const unsigned days = t.hour / 24;
        const unsigned hour = t.hour % 24;
        if (days == 0 && hour == 0 && t.minute == 0 && t.second == 0 && t.second_part == 0) return 0;
        out[0] = t.neg ? 1 : 0;
        pack_le(out + 1, days, 4);
        out[5] = static_cast<uint8_t>(hour);
        out[6] = static_cast<uint8_t>(t.minute);
        out[7] = static_cast<uint8_t>(t.second);
        if (t.second_part == 0) return 8;
        pack_le(out + 8, t.second_part, 4);
        return 12;
    }
    const bool has_time = t.hour != 0 || t.minute != 0 || t.second != 0 || t.second_part != 0;
    if (!has_time && t.year == 0 && t.month == 0 && t.day == 0) return 0;
    pack_le(out, t.year, 2);
    out[2] = static_cast<uint8_t>(t.month);
    out[3] = static_cast<uint8_t>(t.day);
    if (!has_time) return 4;
    out[4] = static_cast<uint8_t>(t.hour);
    out[5] = static_cast<uint8_t>(t.minute);
    out[6] = static_cast<uint8_t>(t.second);
    if (t.second_part == 0) return 7;
    pack_le(out + 7, t.second_part, 4);
    return 11;
}

// The client errors after which the connection cannot carry another statement:
// no connection, server gone, connection lost, TLS failure, packets out of order.
bool lost(unsigned code) {
    switch (code) {
        case 2002:
        case 2003:
        case 2006:
        case 2013:
        case 2026:
        case 2027:
        case 2055: return true;
        default: return false;
    }
}

int fixed_width(enum_field_types t) {
    switch (t) {
        case MYSQL_TYPE_TINY: return 1;
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_YEAR: return 2;
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_FLOAT: return 4;
        case MYSQL_TYPE_LONGLONG:
        case MYSQL_TYPE_DOUBLE: return 8;
        default: return 0;
    }
}

bool is_temporal(enum_field_types t) {
    return t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_DATETIME || t == MYSQL_TYPE_TIMESTAMP || t == MYSQL_TYPE_TIME ||
           t == MYSQL_TYPE_NEWDATE;
}

}  // namespace

std::string my_no_tls_text(std::string_view host, uint16_t port, std::string_view ssl_mode) {
    return "mysql " + std::string(host) + ":" + std::to_string(port) +
           " offers no TLS, and ssl-mode=" + std::string(ssl_mode) +
           " demands it — turn TLS on at the server (have_ssl), or use ssl-mode=disabled to send the login and "
           "the data in clear on purpose";
}

MyError::MyError(MyErrorKind kind, std::string message, unsigned code, std::string sqlstate)
    : std::runtime_error(std::move(message)), kind_(kind), code_(code), sqlstate_(std::move(sqlstate)) {}

// ---------------------------------------------------------------------------
// The connection and its non-blocking driving

struct MyConn::Impl {
    MYSQL* m = nullptr;
    bool broken = false;
    bool streaming = false;
    std::string secret;
    MyInfileHook infile;
    // keep_statements: statement text → its statement, prepared once.
    bool keep = false;
    std::unordered_map<std::string, MYSQL_STMT*> kept;
    // The warnings of the last statement, from its answer (see answered_warnings).
    std::optional<unsigned> warnings;

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        if (!m) return;
        for (auto& entry : kept) StmtCloser{this, entry.second};
        kept.clear();
        if (broken) shut();
        mysql_close(m);
    }

    void shut() noexcept {
        const int fd = static_cast<int>(mysql_get_socket(m));
        if (fd < 0) return;
        // The close that follows resets the connection: a server still
        // sending rows nobody reads would otherwise wait, its send queue
        // full, on a socket that only said goodbye (for as long as the
        // session's net_write_timeout, a day on reading sessions).
        const linger abort{1, 0};
        (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::shutdown(fd, SHUT_RDWR);
    }

    [[nodiscard]] MyError error() {
        MyError e = make_error(mysql_errno(m), mysql_sqlstate(m), mysql_error(m), secret);
        if (lost(e.code())) broken = true;
        return e;
    }
    [[nodiscard]] MyError error(MYSQL_STMT* stmt) {
        MyError e = make_error(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt), secret);
        if (lost(e.code())) broken = true;
        return e;
    }

    void require_ready(std::string_view what) const {
        if (broken) throw MyError(MyErrorKind::Client, std::string(what) + ": the connection is broken");
        if (streaming) {
            throw MyError(MyErrorKind::Client, std::string(what) + ": a row stream is still open on the connection");
        }
    }

    // Waits for what the library asked for; returns what happened, as the
    // library's flags. Throws on cancel or deadline (the caller abandons the call).
    int wait(int status, std::optional<Clock::time_point> deadline, const CancelCheck& cancelled, bool& gave_up_cancel,
             bool& gave_up_late) {
        const int fd = static_cast<int>(mysql_get_socket(m));
        short events = 0;
        if (status & MYSQL_WAIT_READ) events |= POLLIN;
        if (status & MYSQL_WAIT_WRITE) events |= POLLOUT;
        if (status & MYSQL_WAIT_EXCEPT) events |= POLLPRI;
        std::optional<Clock::time_point> lib_until;
        if (status & MYSQL_WAIT_TIMEOUT) {
            lib_until = Clock::now() + std::chrono::milliseconds(mysql_get_timeout_value_ms(m));
        }
        for (;;) {
            if (is_cancelled(cancelled)) {
                gave_up_cancel = true;
                return 0;
            }
            const auto now = Clock::now();
            if (deadline && now >= *deadline) {
                gave_up_late = true;
                return 0;
            }
            if (lib_until && now >= *lib_until) return MYSQL_WAIT_TIMEOUT;
            auto slice = std::chrono::milliseconds(60'000);
            if (cancelled) slice = cancel_poll_interval;
            if (deadline) slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
            if (lib_until) slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(*lib_until - now));
            pollfd p{fd, events, 0};
            const int n = ::poll(&p, fd >= 0 ? 1 : 0, static_cast<int>(std::max<int64_t>(slice.count(), 1)));
            if (n > 0) {
                int got = 0;
                if (p.revents & (POLLIN | POLLHUP | POLLERR)) got |= MYSQL_WAIT_READ;
                if (p.revents & (POLLOUT | POLLHUP | POLLERR)) got |= MYSQL_WAIT_WRITE;
                if (p.revents & POLLPRI) got |= MYSQL_WAIT_EXCEPT;
                return got ? got : (status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE));
            }
            if (n < 0 && errno != EINTR) {
                broken = true;
                throw MyError(MyErrorKind::Client, std::string("waiting for the server: ") + std::strerror(errno));
            }
        }
    }

    // Runs one library call to its end: `start()` and `cont(ready)` return
    // the library's wait status, 0 once the call is complete.
    template <class Start, class Cont>
    void drive(Start start, Cont cont, const CancelCheck& cancelled,
               std::optional<Clock::time_point> deadline = std::nullopt) {
        int st = start();
        while (st != 0) {
            bool cancel = false;
            bool late = false;
            const int ready = wait(st, deadline, cancelled, cancel, late);
            if (cancel || late) {
                // The socket goes down, so the suspended call fails at its next step.
                broken = true;
                shut();
                for (int i = 0; i < kAbandonSteps && st != 0; ++i) {
                    st = cont(MYSQL_WAIT_READ | MYSQL_WAIT_WRITE);
                }
                if (cancel) throw MyError(MyErrorKind::Cancelled, "cancelled while waiting for the server");
                throw MyError(MyErrorKind::TimedOut, "timed out while waiting for the server");
            }
            st = cont(ready);
        }
    }

    // --- LOCAL INFILE: the library's callbacks around the caller's hook.
    struct Infile {
        std::unique_ptr<MyInfileStream> stream;
        std::string error;
    };
    static int infile_init(void** ptr, const char* name, void* userdata) {
        auto state = std::make_unique<Infile>();
        auto* self = static_cast<Impl*>(userdata);
        int rc = 0;
        try {
            state->stream = self->infile(name ? std::string_view(name) : std::string_view());
            if (!state->stream) {
                state->error = "no stream for the requested file";
                rc = 1;
            }
        } catch (const std::exception& e) {
            state->error = spaces_for_breaks(e.what());
            rc = 1;
        }
        *ptr = state.release();  // taken back by infile_end
        return rc;
    }
    static int infile_read(void* ptr, char* buf, unsigned int len) {
        auto* state = static_cast<Infile*>(ptr);
        try {
            return static_cast<int>(state->stream->read({reinterpret_cast<uint8_t*>(buf), len}));
        } catch (const std::exception& e) {
            state->error = spaces_for_breaks(e.what());
            return -1;
        }
    }
    static void infile_end(void* ptr) { std::unique_ptr<Infile> state(static_cast<Infile*>(ptr)); }
    static int infile_error(void* ptr, char* buf, unsigned int len) {
        const auto* state = static_cast<Infile*>(ptr);
        const std::string& text = state && !state->error.empty() ? state->error : std::string("infile failed");
        const size_t n = std::min<size_t>(text.size(), len > 0 ? len - 1 : 0);
        std::memcpy(buf, text.data(), n);
        if (len > 0) buf[n] = '\0';
        return 2000;  // CR_UNKNOWN_ERROR
    }

    // --- Statements
    struct StmtCloser {
        Impl* conn;
        MYSQL_STMT* stmt;
        ~StmtCloser() {
            if (!stmt) return;
            if (conn->broken) {
                // The socket is down: closing cannot reach the server, and must not wait for it.
                conn->shut();
            }
            my_bool ret = 0;
            int st = mysql_stmt_close_start(&ret, stmt);
            for (int i = 0; st != 0 && i < kAbandonSteps * 16; ++i) {
                bool cancel = false, late = false;
                try {
                    const int ready = conn->wait(st, Clock::now() + std::chrono::seconds(10), {}, cancel, late);
                    if (cancel || late) {
                        conn->broken = true;
                        conn->shut();
                        st = mysql_stmt_close_cont(&ret, stmt, MYSQL_WAIT_READ | MYSQL_WAIT_WRITE);
                        continue;
                    }
                    st = mysql_stmt_close_cont(&ret, stmt, ready);
                } catch (...) {
                    conn->shut();
                    st = mysql_stmt_close_cont(&ret, stmt, MYSQL_WAIT_READ | MYSQL_WAIT_WRITE);
                }
            }
        }
    };

    MYSQL_STMT* new_stmt() {
        MYSQL_STMT* stmt = mysql_stmt_init(m);
        if (!stmt) throw MyError(MyErrorKind::Client, "out of memory for a statement");
        return stmt;
    }
    void prepare_text(MYSQL_STMT* stmt, std::string_view sql, const CancelCheck& cancelled) {
        int ret = 0;
        drive([&] { return mysql_stmt_prepare_start(&ret, stmt, sql.data(), sql.size()); },
              [&](int r) { return mysql_stmt_prepare_cont(&ret, stmt, r); }, cancelled);
        if (ret != 0) throw error(stmt);
    }
    void execute(MYSQL_STMT* stmt, const CancelCheck& cancelled) {
        int ret = 0;
        drive([&] { return mysql_stmt_execute_start(&ret, stmt); },
              [&](int r) { return mysql_stmt_execute_cont(&ret, stmt, r); }, cancelled);
        if (ret != 0) throw error(stmt);
    }
    int fetch(MYSQL_STMT* stmt, const CancelCheck& cancelled) {
        int ret = 0;
        drive([&] { return mysql_stmt_fetch_start(&ret, stmt); },
              [&](int r) { return mysql_stmt_fetch_cont(&ret, stmt, r); }, cancelled);
        if (ret == 1) throw error(stmt);
        return ret;
    }

    // Prepares, binds the text parameters and executes; the statement's
    // result (if any) waits unread.
    void run_with(MYSQL_STMT* stmt, std::string_view sql, std::span<const MyParam> params, const CancelCheck& cancelled,
                  std::vector<MYSQL_BIND>& binds, std::vector<unsigned long>& lengths) {
        prepare_text(stmt, sql, cancelled);
        bind_execute(stmt, params, cancelled, binds, lengths);
    }

    // The kept statement of `sql`, prepared now when it is new; none while
    // statements are not kept, or once kMaxKept are.
    MYSQL_STMT* kept_stmt(std::string_view sql, const CancelCheck& cancelled) {
        if (!keep) return nullptr;
        const std::string text(sql);
        if (const auto it = kept.find(text); it != kept.end()) return it->second;
        if (kept.size() >= MyConn::kMaxKept) return nullptr;
        MYSQL_STMT* stmt = new_stmt();
        try {
            prepare_text(stmt, sql, cancelled);
        } catch (...) {
            StmtCloser{this, stmt};
            throw;
        }
        kept.emplace(text, stmt);
        return stmt;
    }
    // A kept statement whose run failed is closed: nothing of its state
    // reaches the next run.
    void drop_kept(std::string_view sql) noexcept {
        const auto it = kept.find(std::string(sql));
        if (it == kept.end()) return;
        MYSQL_STMT* stmt = it->second;
        kept.erase(it);
        StmtCloser{this, stmt};
    }

    // Runs the kept statement of `sql` with `params`, `take` reading what
    // it answered; a failure drops the statement (see drop_kept).
    template <class Take>
    auto run_kept(MYSQL_STMT* stmt, std::string_view sql, std::span<const MyParam> params,
                  const CancelCheck& cancelled, Take take) {
        try {
            std::vector<MYSQL_BIND> binds;
            std::vector<unsigned long> lengths;
            bind_execute(stmt, params, cancelled, binds, lengths);
            return take(stmt);
        } catch (...) {
            drop_kept(sql);
            throw;
        }
    }

    void bind_execute(MYSQL_STMT* stmt, std::span<const MyParam> params, const CancelCheck& cancelled,
                      std::vector<MYSQL_BIND>& binds, std::vector<unsigned long>& lengths) {
        const unsigned want = mysql_stmt_param_count(stmt);
        if (want != params.size()) {
            throw MyError(MyErrorKind::Client, "the statement takes " + std::to_string(want) + " parameters, " +
                                                   std::to_string(params.size()) + " given");
        }
        binds.assign(params.size(), MYSQL_BIND{});
        lengths.assign(params.size(), 0);
        static my_bool null_flag = 1;
        for (size_t i = 0; i < params.size(); ++i) {
            MYSQL_BIND& b = binds[i];
            if (!params[i]) {
                b.buffer_type = MYSQL_TYPE_NULL;
                b.is_null = &null_flag;
                continue;
            }
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = const_cast<char*>(params[i]->data());
            lengths[i] = params[i]->size();
            b.buffer_length = lengths[i];
            b.length = &lengths[i];
        }
        if (!binds.empty() && mysql_stmt_bind_param(stmt, binds.data())) throw error(stmt);
        execute(stmt, cancelled);
    }

    void store(MYSQL_STMT* stmt, const CancelCheck& cancelled) {
        int ret = 0;
        drive([&] { return mysql_stmt_store_result_start(&ret, stmt); },
              [&](int r) { return mysql_stmt_store_result_cont(&ret, stmt, r); }, cancelled);
        if (ret != 0) throw error(stmt);
    }

    // Text protocol: runs the statement, keeps every result's rows when asked.
    uint64_t run_text(std::string_view sql, const CancelCheck& cancelled, std::vector<MyTextRow>* rows) {
        int ret = 0;
        drive([&] { return mysql_real_query_start(&ret, m, sql.data(), sql.size()); },
              [&](int r) { return mysql_real_query_cont(&ret, m, r); }, cancelled);
        if (ret != 0) throw error();
        warnings = mysql_warning_count(m);
        uint64_t affected = 0;
        bool first = true;
        for (;;) {
            MYSQL_RES* res = nullptr;
            drive([&] { return mysql_store_result_start(&res, m); },
                  [&](int r) { return mysql_store_result_cont(&res, m, r); }, cancelled);
            if (res) {
                std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> owned(res, mysql_free_result);
                if (rows && first) {
                    const unsigned n = mysql_num_fields(res);
                    while (MYSQL_ROW row = mysql_fetch_row(res)) {
                        const unsigned long* len = mysql_fetch_lengths(res);
                        MyTextRow out;
                        out.reserve(n);
                        for (unsigned i = 0; i < n; ++i) {
                            if (row[i]) {
                                out.emplace_back(std::string(row[i], len[i]));
                            } else {
                                out.emplace_back(std::nullopt);
                            }
                        }
                        rows->push_back(std::move(out));
                    }
                }
                first = false;
            } else if (mysql_field_count(m) != 0) {
                throw error();
            } else {
                affected = mysql_affected_rows(m);
            }
            int more = 0;
            if (!mysql_more_results(m)) break;
            drive([&] { return mysql_next_result_start(&more, m); },
                  [&](int r) { return mysql_next_result_cont(&more, m, r); }, cancelled);
            if (more > 0) throw error();
            if (more < 0) break;
        }
        return affected;
    }
};

namespace {

// The rows of an executed statement, in text form.
std::vector<MyTextRow> stmt_rows(MyConn::Impl& impl, MYSQL_STMT* stmt, const CancelCheck& cancelled) {
    std::vector<MyTextRow> rows;
    const unsigned n = mysql_stmt_field_count(stmt);
    if (n == 0) return rows;
    impl.store(stmt, cancelled);
    std::vector<MYSQL_BIND> out(n, MYSQL_BIND{});
    std::vector<unsigned long> len(n, 0);
    std::vector<my_bool> null(n, 0);
    for (unsigned i = 0; i < n; ++i) {
        out[i].buffer_type = MYSQL_TYPE_STRING;
        out[i].length = &len[i];
        out[i].is_null = &null[i];
    }
    if (mysql_stmt_bind_result(stmt, out.data())) throw impl.error(stmt);
    for (;;) {
        const int rc = mysql_stmt_fetch(stmt);  // stored: no I/O
        if (rc == MYSQL_NO_DATA) break;
        if (rc == 1) throw impl.error(stmt);
        MyTextRow row;
        row.reserve(n);
        for (unsigned i = 0; i < n; ++i) {
            if (null[i]) {
                row.emplace_back(std::nullopt);
                continue;
            }
            std::string text(len[i], '\0');
            MYSQL_BIND one{};
            one.buffer_type = MYSQL_TYPE_STRING;
            one.buffer = text.data();
            one.buffer_length = text.size();
            unsigned long got = 0;
            one.length = &got;
            if (!text.empty() && mysql_stmt_fetch_column(stmt, &one, i, 0)) throw impl.error(stmt);
            row.emplace_back(std::move(text));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace

MyConn::MyConn(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
MyConn::MyConn(MyConn&& other) noexcept = default;
MyConn& MyConn::operator=(MyConn&& other) noexcept = default;
MyConn::~MyConn() = default;

MyConn MyConn::connect(const MyConnectOptions& o, Clock::time_point deadline, const CancelCheck& cancelled) {
    init_library();
    auto impl = std::make_unique<Impl>();
    impl->m = mysql_init(nullptr);
    if (!impl->m) throw MyError(MyErrorKind::Client, "out of memory while connecting");
    impl->secret = o.password;
    MYSQL* m = impl->m;

    mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr);
    // The engine's texts and quoting helpers assume utf8mb4 on every connection.
    mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // "localhost" means TCP here, as for every other host, not the server's socket file.
    const unsigned proto = MYSQL_PROTOCOL_TCP;
    mysql_options(m, MYSQL_OPT_PROTOCOL, &proto);
    const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - Clock::now()).count();
    const unsigned secs = static_cast<unsigned>(std::clamp<int64_t>(left, 1, 3600));
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &secs);

    const my_bool on = 1;
    const my_bool off = 0;
    std::string ca_file;
    std::string ca_dir;
    switch (o.tls) {
        case MyTls::Disabled:
            mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &off);
            mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &off);
            break;
        case MyTls::Preferred:
        case MyTls::Required:
            // The library falls back to plaintext here when the server offers
            // no TLS; a Required connection is refused after the fact below.
            mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &on);
            mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &off);
            break;
        case MyTls::VerifyIdentity:
            mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &on);
            mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
            ca_file = existing(X509_get_default_cert_file_env(), X509_get_default_cert_file(), false);
            ca_dir = existing(X509_get_default_cert_dir_env(), X509_get_default_cert_dir(), true);
            if (!ca_file.empty()) mysql_options(m, MYSQL_OPT_SSL_CA, ca_file.c_str());
            if (!ca_dir.empty()) mysql_options(m, MYSQL_OPT_SSL_CAPATH, ca_dir.c_str());
            if (ca_file.empty() && ca_dir.empty()) {
                throw MyError(MyErrorKind::Client, "TLS verification needs a trust store, and none was found");
            }
            break;
    }
    if (o.infile) {
        const unsigned enable = 1;
        mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &enable);
        impl->infile = o.infile;
        mysql_set_local_infile_handler(m, Impl::infile_init, Impl::infile_read, Impl::infile_end, Impl::infile_error,
                                       impl.get());
    }

    MYSQL* ret = nullptr;
    const char* db = o.database.empty() ? nullptr : o.database.c_str();
    try {
        impl->drive(
            [&] {
                const int st = mysql_real_connect_start(&ret, m, o.host.c_str(), o.user.c_str(), o.password.c_str(), db,
                                                        o.port, nullptr, 0);
                // A server host or network that goes silent ends the
                // connection, and so any wait on it, instead of leaving it to
                // the system's two-hour default: set as soon as the socket is
                // there, the log-in included.
                apply_keepalive(static_cast<int>(mysql_get_socket(m)), kMyKeepAlive);
                return st;
            },
            [&](int r) { return mysql_real_connect_cont(&ret, m, r); }, cancelled, deadline);
    } catch (const MyError& e) {
        if (e.kind() == MyErrorKind::Cancelled) throw MyError(MyErrorKind::Cancelled, "cancelled while connecting");
        if (e.kind() == MyErrorKind::TimedOut) throw MyError(MyErrorKind::TimedOut, "timed out while connecting");
        throw;
    }
    // A mode that demands TLS never goes on in clear. The library itself
    // refuses such a server only when it verifies the certificate; without
    // verification it has logged in by now, with a scramble of the password
    // (never the password: the cleartext plug-in stays off), and the
    // connection is closed here before any statement runs.
    const bool demands_tls = o.tls == MyTls::Required || o.tls == MyTls::VerifyIdentity;
    // A greeting without TLS: the library refused it (verifying) or went on in clear.
    const bool greeted_without_tls = m->server_capabilities != 0 && !(m->server_capabilities & CLIENT_SSL);
    const bool clear =
        ret ? mysql_get_ssl_cipher(m) == nullptr : mysql_errno(m) == CR_SSL_CONNECTION_ERROR && greeted_without_tls;
    if (demands_tls && clear) {
        throw MyError(MyErrorKind::Client,
                      my_no_tls_text(o.host, o.port, o.tls == MyTls::Required ? "required" : "verify_identity"),
                      CR_SSL_CONNECTION_ERROR);
    }
    if (!ret) throw impl->error();
    return MyConn(std::move(impl));
}

uint64_t MyConn::exec(std::string_view sql, const CancelCheck& cancelled) {
    impl_->require_ready("exec");
    return impl_->run_text(sql, cancelled, nullptr);
}

uint64_t MyConn::exec(std::string_view sql, std::span<const MyParam> params, const CancelCheck& cancelled) {
    impl_->require_ready("exec");
    impl_->warnings.reset();
    if (MYSQL_STMT* kept = impl_->kept_stmt(sql, cancelled)) {
        return impl_->run_kept(kept, sql, params, cancelled, [&](MYSQL_STMT* stmt) -> uint64_t {
            impl_->warnings = static_cast<unsigned>(mysql_stmt_warning_count(stmt));
            if (mysql_stmt_field_count(stmt) > 0) {
                impl_->store(stmt, cancelled);
                mysql_stmt_free_result(stmt);
            }
            return mysql_stmt_affected_rows(stmt);
        });
    }
    Impl::StmtCloser stmt{impl_.get(), impl_->new_stmt()};
    std::vector<MYSQL_BIND> binds;
    std::vector<unsigned long> lengths;
    impl_->run_with(stmt.stmt, sql, params, cancelled, binds, lengths);
    impl_->warnings = static_cast<unsigned>(mysql_stmt_warning_count(stmt.stmt));
    if (mysql_stmt_field_count(stmt.stmt) > 0) impl_->store(stmt.stmt, cancelled);
    return mysql_stmt_affected_rows(stmt.stmt);
}

std::vector<MyTextRow> MyConn::query(std::string_view sql, const CancelCheck& cancelled) {
    impl_->require_ready("query");
    std::vector<MyTextRow> rows;
    impl_->run_text(sql, cancelled, &rows);
    return rows;
}

std::vector<MyTextRow> MyConn::query(std::string_view sql, std::span<const MyParam> params,
                                     const CancelCheck& cancelled) {
    impl_->require_ready("query");
    impl_->warnings.reset();
    if (MYSQL_STMT* kept = impl_->kept_stmt(sql, cancelled)) {
        return impl_->run_kept(kept, sql, params, cancelled, [&](MYSQL_STMT* stmt) {
            std::vector<MyTextRow> rows = stmt_rows(*impl_, stmt, cancelled);
            mysql_stmt_free_result(stmt);
            return rows;
        });
    }
    Impl::StmtCloser stmt{impl_.get(), impl_->new_stmt()};
    std::vector<MYSQL_BIND> binds;
    std::vector<unsigned long> lengths;
    impl_->run_with(stmt.stmt, sql, params, cancelled, binds, lengths);
    return stmt_rows(*impl_, stmt.stmt, cancelled);
}

void MyConn::keep_statements(bool on) noexcept { impl_->keep = on; }

std::optional<unsigned> MyConn::answered_warnings() const noexcept { return impl_->warnings; }

bool MyConn::ping(const CancelCheck& cancelled) {
    if (impl_->broken || impl_->streaming) return false;
    int ret = 0;
    MYSQL* m = impl_->m;
    impl_->drive([&] { return mysql_ping_start(&ret, m); }, [&](int r) { return mysql_ping_cont(&ret, m, r); },
                 cancelled, Clock::now() + std::chrono::seconds(10));
    if (ret != 0) impl_->broken = true;
    return ret == 0;
}

bool MyConn::quiet() const noexcept {
    if (!usable() || impl_->streaming) return false;
    const my_socket fd = mysql_get_socket(impl_->m);
    if (fd < 0) return false;
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

uint64_t MyConn::connection_id() const noexcept { return mysql_thread_id(impl_->m); }
bool MyConn::usable() const noexcept { return impl_ && !impl_->broken; }
bool MyConn::streaming() const noexcept { return impl_ && impl_->streaming; }
bool MyConn::encrypted() const noexcept { return impl_ && mysql_get_ssl_cipher(impl_->m) != nullptr; }

// ---------------------------------------------------------------------------
// Row streams

struct MyRowStream::Impl {
    MyConn::Impl* conn = nullptr;
    MyConn::Impl::StmtCloser stmt{nullptr, nullptr};
    std::vector<MyColumn> columns;
    std::vector<MYSQL_BIND> binds;
    std::vector<unsigned long> lengths;
    std::vector<my_bool> nulls;
    std::vector<std::unique_ptr<uint8_t[]>> buffers;
    std::vector<unsigned long> capacity;
    std::vector<MYSQL_TIME> times;
    std::vector<std::array<uint8_t, 12>> packed;
    std::vector<size_t> packed_len;
    bool done = false;

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        if (!conn) return;
        if (!done) {
            // Rows the caller did not read are still on the way; the
            // connection cannot be used again without reading them all, so it
            // is written off instead.
            conn->broken = true;
        }
        conn->streaming = false;
    }
};

MyRowStream::MyRowStream(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
MyRowStream::MyRowStream(MyRowStream&&) noexcept = default;
MyRowStream::~MyRowStream() = default;

const std::vector<MyColumn>& MyRowStream::columns() const noexcept { return impl_->columns; }

bool MyRowStream::next(const CancelCheck& cancelled) {
    Impl& s = *impl_;
    if (s.done) return false;
    int rc = 0;
    try {
        rc = s.conn->fetch(s.stmt.stmt, cancelled);
    } catch (...) {
        s.conn->broken = true;
        throw;
    }
    if (rc == MYSQL_NO_DATA) {
        s.done = true;
        s.conn->streaming = false;
        return false;
    }
    for (size_t i = 0; i < s.columns.size(); ++i) {
        if (s.nulls[i]) continue;
        const auto type = static_cast<enum_field_types>(s.columns[i].type);
        if (is_temporal(type)) {
            s.packed_len[i] = pack_time(s.times[i], type, s.packed[i].data());
        } else if (fixed_width(type) == 0 && s.lengths[i] > s.capacity[i]) {
            // Truncated into the first buffer: grow it and fetch the column again.
            s.capacity[i] = s.lengths[i];
            s.buffers[i] = std::make_unique_for_overwrite<uint8_t[]>(s.capacity[i]);
            s.binds[i].buffer = s.buffers[i].get();
            s.binds[i].buffer_length = s.capacity[i];
            if (mysql_stmt_fetch_column(s.stmt.stmt, &s.binds[i], static_cast<unsigned>(i), 0)) {
                throw s.conn->error(s.stmt.stmt);
            }
        }
    }
    if (rc == MYSQL_DATA_TRUNCATED) {
        // The buffers were grown above; the next fetch uses them.
        if (mysql_stmt_bind_result(s.stmt.stmt, s.binds.data())) throw s.conn->error(s.stmt.stmt);
    }
    return true;
}

MyCell MyRowStream::cell(size_t col) const {
    const Impl& s = *impl_;
    if (s.nulls[col]) return std::nullopt;
    const auto type = static_cast<enum_field_types>(s.columns[col].type);
    if (is_temporal(type)) return std::span<const uint8_t>(s.packed[col].data(), s.packed_len[col]);
    if (const int w = fixed_width(type)) return std::span<const uint8_t>(s.buffers[col].get(), static_cast<size_t>(w));
    return std::span<const uint8_t>(s.buffers[col].get(), s.lengths[col]);
}

MyRowStream MyConn::stream(std::string_view sql, const CancelCheck& cancelled) {
    impl_->require_ready("stream");
    auto s = std::make_unique<MyRowStream::Impl>();
    s->stmt.conn = impl_.get();
    s->stmt.stmt = impl_->new_stmt();
    MYSQL_STMT* stmt = s->stmt.stmt;
    impl_->prepare_text(stmt, sql, cancelled);
    if (mysql_stmt_param_count(stmt) != 0) {
        throw MyError(MyErrorKind::Client, "a streamed statement takes no parameters");
    }
    impl_->execute(stmt, cancelled);
    const unsigned n = mysql_stmt_field_count(stmt);
    if (n == 0) throw MyError(MyErrorKind::Client, "the statement returned no rows to stream");
    std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> meta(mysql_stmt_result_metadata(stmt), mysql_free_result);
    if (!meta) throw impl_->error(stmt);
    const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
    s->columns.resize(n);
    s->binds.assign(n, MYSQL_BIND{});
    s->lengths.assign(n, 0);
    s->nulls.assign(n, 0);
    s->buffers.resize(n);
    s->capacity.assign(n, 0);
    s->times.assign(n, MYSQL_TIME{});
    s->packed.assign(n, {});
    s->packed_len.assign(n, 0);
    for (unsigned i = 0; i < n; ++i) {
        const MYSQL_FIELD& f = fields[i];
        MyColumn& c = s->columns[i];
        c.name.assign(f.name, f.name_length);
        c.type = static_cast<uint8_t>(f.type);
        c.flags = f.flags;
        c.charset = f.charsetnr;
        c.length = static_cast<uint32_t>(f.length);
        c.decimals = f.decimals;
        MYSQL_BIND& b = s->binds[i];
        b.length = &s->lengths[i];
        b.is_null = &s->nulls[i];
        if (is_temporal(f.type)) {
            b.buffer_type = f.type == MYSQL_TYPE_NEWDATE ? MYSQL_TYPE_DATE : f.type;
            b.buffer = &s->times[i];
            b.buffer_length = sizeof(MYSQL_TIME);
        } else if (const int w = fixed_width(f.type)) {
            b.buffer_type = f.type == MYSQL_TYPE_INT24  ? MYSQL_TYPE_LONG
                            : f.type == MYSQL_TYPE_YEAR ? MYSQL_TYPE_SHORT
                                                        : f.type;
            s->capacity[i] = 8;
            s->buffers[i] = std::make_unique_for_overwrite<uint8_t[]>(8);
            b.buffer = s->buffers[i].get();
            b.buffer_length = static_cast<unsigned long>(w);
            b.is_unsigned = (f.flags & UNSIGNED_FLAG) ? 1 : 0;
        } else {
            b.buffer_type = MYSQL_TYPE_BLOB;
            s->capacity[i] = kCellStart;
            s->buffers[i] = std::make_unique_for_overwrite<uint8_t[]>(kCellStart);
            b.buffer = s->buffers[i].get();
            b.buffer_length = kCellStart;
        }
    }
    if (mysql_stmt_bind_result(stmt, s->binds.data())) throw impl_->error(stmt);
    s->conn = impl_.get();
    impl_->streaming = true;
    return MyRowStream(std::move(s));
}

}  // namespace quarry::platform
