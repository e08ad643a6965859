#include "live_servers.h"

#include <libpq-fe.h>
#include <mysql.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "live.h"

namespace quarry::testing {

struct LivePg::Impl {
    PGconn* conn = nullptr;

    [[noreturn]] void fail(const std::string& what) const {
        throw std::runtime_error(what + ": " + PQerrorMessage(conn));
    }
    void check(PGresult* res, ExecStatusType want, const std::string& sql) const {
        const bool ok = PQresultStatus(res) == want;
        const std::string msg = ok ? "" : PQresultErrorMessage(res);
        PQclear(res);
        if (!ok) throw std::runtime_error(sql.substr(0, 200) + ": " + msg);
    }
};

LivePg::LivePg() : impl_(std::make_unique<Impl>()) {
    impl_->conn = PQconnectdb(live_env("QUARRY_TEST_PG_URL").c_str());
    if (PQstatus(impl_->conn) != CONNECTION_OK) impl_->fail("connect");
    exec("SET TimeZone = 'UTC'");
    exec("SET DateStyle = 'ISO'");
}

LivePg::~LivePg() { PQfinish(impl_->conn); }

void LivePg::exec(const std::string& sql) {
    PGresult* res = PQexec(impl_->conn, sql.c_str());
    impl_->check(res, PQresultStatus(res) == PGRES_TUPLES_OK ? PGRES_TUPLES_OK : PGRES_COMMAND_OK, sql);
}

std::vector<TextRow> LivePg::query(const std::string& sql) {
    PGresult* res = PQexec(impl_->conn, sql.c_str());
    if (PQresultStatus(res) != PGRES_TUPLES_OK) impl_->check(res, PGRES_TUPLES_OK, sql);
    std::vector<TextRow> rows;
    for (int r = 0; r < PQntuples(res); ++r) {
        TextRow row;
        for (int c = 0; c < PQnfields(res); ++c) {
            if (PQgetisnull(res, r, c)) {
                row.emplace_back(std::nullopt);
            } else {
                row.emplace_back(std::string(PQgetvalue(res, r, c), static_cast<size_t>(PQgetlength(res, r, c))));
            }
        }
        rows.push_back(std::move(row));
    }
    PQclear(res);
    return rows;
}

std::vector<std::string> LivePg::copy_out(const std::string& sql) {
    impl_->check(PQexec(impl_->conn, sql.c_str()), PGRES_COPY_OUT, sql);
    std::vector<std::string> pieces;
    for (;;) {
        char* buf = nullptr;
        const int n = PQgetCopyData(impl_->conn, &buf, 0);
        if (n == -1) break;
        if (n < 0) impl_->fail("copy out");
        pieces.emplace_back(buf, static_cast<size_t>(n));
        PQfreemem(buf);
    }
    impl_->check(PQgetResult(impl_->conn), PGRES_COMMAND_OK, sql);
    while (PGresult* extra = PQgetResult(impl_->conn)) PQclear(extra);
    return pieces;
}

void LivePg::copy_in(const std::string& sql, std::string_view data) {
    impl_->check(PQexec(impl_->conn, sql.c_str()), PGRES_COPY_IN, sql);
    constexpr size_t kChunk = 1 << 16;
    for (size_t at = 0; at < data.size(); at += kChunk) {
        const size_t n = std::min(kChunk, data.size() - at);
        if (PQputCopyData(impl_->conn, data.data() + at, static_cast<int>(n)) != 1) impl_->fail("copy in");
    }
    if (PQputCopyEnd(impl_->conn, nullptr) != 1) impl_->fail("copy end");
    impl_->check(PQgetResult(impl_->conn), PGRES_COMMAND_OK, sql);
    while (PGresult* extra = PQgetResult(impl_->conn)) PQclear(extra);
}

namespace {

struct MyUrl {
    std::string user, password, host, db;
    unsigned port = 3306;
};

std::string percent_decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// mysql://user:password@host:port/db
MyUrl parse_my_url(std::string_view url) {
    MyUrl u;
    url.remove_prefix(url.find("://") + 3);
    const size_t at = url.rfind('@');
    const std::string_view auth = url.substr(0, at);
    const size_t colon = auth.find(':');
    u.user = percent_decode(auth.substr(0, colon));
    if (colon != std::string_view::npos) u.password = percent_decode(auth.substr(colon + 1));
    std::string_view rest = url.substr(at + 1);
    const size_t slash = rest.find('/');
    u.db = percent_decode(rest.substr(slash + 1, rest.find('?') - slash - 1));
    const std::string_view hostport = rest.substr(0, slash);
    const size_t pc = hostport.rfind(':');
    u.host = std::string(hostport.substr(0, pc));
    u.port = static_cast<unsigned>(std::stoul(std::string(hostport.substr(pc + 1))));
    return u;
}

// LOAD DATA LOCAL INFILE reads from this instead of a file.
struct InfileSource {
    std::string_view data;
    size_t at = 0;
};

int infile_init(void** ptr, const char*, void* userdata) {
    *ptr = userdata;
    return 0;
}

int infile_read(void* ptr, char* buf, unsigned int len) {
    auto* src = static_cast<InfileSource*>(ptr);
    // Odd, small reads so that rows straddle the reads as they would from a stream.
    const size_t n = std::min<size_t>({len, src->data.size() - src->at, 7777});
    std::memcpy(buf, src->data.data() + src->at, n);
    src->at += n;
    return static_cast<int>(n);
}

void infile_end(void*) {}

int infile_error(void*, char* msg, unsigned int len) {
    std::snprintf(msg, len, "in-memory infile failed");
    return 2000;
}

}  // namespace

struct LiveMy::Impl {
    MYSQL* conn = nullptr;
    [[noreturn]] void fail(const std::string& what) const {
        throw std::runtime_error(what.substr(0, 200) + ": " + mysql_error(conn));
    }
};

LiveMy::LiveMy() : impl_(std::make_unique<Impl>()) {
    const MyUrl u = parse_my_url(live_env("QUARRY_TEST_MY_URL"));
    impl_->conn = mysql_init(nullptr);
    unsigned int on = 1;
    mysql_optionsv(impl_->conn, MYSQL_OPT_LOCAL_INFILE, &on);
    mysql_optionsv(impl_->conn, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (!mysql_real_connect(impl_->conn, u.host.c_str(), u.user.c_str(), u.password.c_str(), u.db.c_str(), u.port,
                            nullptr, 0)) {
        impl_->fail("connect");
    }
    exec("SET time_zone = '+00:00'");
}

LiveMy::~LiveMy() { mysql_close(impl_->conn); }

void LiveMy::exec(const std::string& sql) {
    if (mysql_real_query(impl_->conn, sql.data(), sql.size()) != 0) impl_->fail(sql);
    if (MYSQL_RES* res = mysql_store_result(impl_->conn)) mysql_free_result(res);
}

std::vector<TextRow> LiveMy::query(const std::string& sql) {
    if (mysql_real_query(impl_->conn, sql.data(), sql.size()) != 0) impl_->fail(sql);
    MYSQL_RES* res = mysql_store_result(impl_->conn);
    if (res == nullptr) impl_->fail(sql);
    std::vector<TextRow> rows;
    const unsigned n = mysql_num_fields(res);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
        const unsigned long* lengths = mysql_fetch_lengths(res);
        TextRow r;
        for (unsigned i = 0; i < n; ++i) {
            if (row[i] == nullptr) {
                r.emplace_back(std::nullopt);
            } else {
                r.emplace_back(std::string(row[i], lengths[i]));
            }
        }
        rows.push_back(std::move(r));
    }
    mysql_free_result(res);
    return rows;
}

unsigned LiveMy::load_local(const std::string& sql, std::string_view data) {
    InfileSource src{data};
    mysql_set_local_infile_handler(impl_->conn, infile_init, infile_read, infile_end, infile_error, &src);
    if (mysql_real_query(impl_->conn, sql.data(), sql.size()) != 0) impl_->fail(sql);
    mysql_set_local_infile_default(impl_->conn);
    return mysql_warning_count(impl_->conn);
}

}  // namespace quarry::testing
