// The ClickHouse client's URL reading and its summary-header parsing; the
// requests themselves are proven against the peer in clickhouse_live_test.cpp.

#include "core/net/clickhouse.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/common/error.h"

namespace quarry::clickhouse {
namespace {

ConnConfig no_waits() {
    ConnConfig c;
    c.wait = [](std::chrono::milliseconds, const platform::CancelToken&) {};
    return c;
}

struct UrlCase {
    const char* url;
    const char* base;  // nullptr: refused with `error`
    const char* user;
    const char* password;
    const char* database;
    const char* error;
};

TEST(ChConnUrl, ReadsSchemePortTlsUserInfoAndDatabase) {
    const std::vector<UrlCase> cases = {
        {"clickhouse://h", "http://h:8123/", "default", "", "default", nullptr},
        {"clickhouse+https://h", "https://h:8443/", "default", "", "default", nullptr},
        {"https://h", "https://h:8443/", "default", "", "default", nullptr},
        // The explicit TLS port turns TLS on; an explicit port keeps TLS as the scheme says.
        {"clickhouse://h:8443", "https://h:8443/", "default", "", "default", nullptr},
        {"clickhouse+https://h:8123", "https://h:8123/", "default", "", "default", nullptr},
        {"clickhouse://h:9000/db", "http://h:9000/", "default", "", "db", nullptr},
        {"clickhouse://h:1", "http://h:1/", "default", "", "default", nullptr},
        {"clickhouse://h:65535", "http://h:65535/", "default", "", "default", nullptr},
        // https's own default port, written out, is the port asked for.
        {"https://h:443/db", "https://h:443/", "default", "", "db", nullptr},
        {"https://h:8443/db", "https://h:8443/", "default", "", "db", nullptr},
        {"http://h", "http://h:8123/", "default", "", "default", nullptr},
        {"unknown://h", "http://h:8123/", "default", "", "default", nullptr},
        {"clickhouse://[::1]:9000/db", "http://[::1]:9000/", "default", "", "db", nullptr},
        {"clickhouse://Host.Example", "http://Host.Example:8123/", "default", "", "default", nullptr},
        // User info: percent-decoded, user first.
        {"clickhouse://u%40x:p%3Aw%2F%25@h/db", "http://h:8123/", "u@x", "p:w/%", "db", nullptr},
        {"clickhouse://:secret@h", "http://h:8123/", "default", "secret", "default", nullptr},
        {"clickhouse://u@h", "http://h:8123/", "u", "", "default", nullptr},
        {"clickhouse://u:@h", "http://h:8123/", "u", "", "default", nullptr},
        {"clickhouse://u:ab%4@h", "http://h:8123/", "u", "ab%4", "default", nullptr},
        {"clickhouse://u:ab%@h", "http://h:8123/", "u", "ab%", "default", nullptr},
        {"clickhouse://%C3%A9:%E2%82%AC@h", "http://h:8123/", "\xC3\xA9", "\xE2\x82\xAC", "default", nullptr},
        {"clickhouse://u:ab%zz@h", nullptr, nullptr, nullptr, nullptr, "bad percent-escape in clickhouse url userinfo"},
        {"clickhouse://u:%4g1@h", nullptr, nullptr, nullptr, nullptr, "bad percent-escape in clickhouse url userinfo"},
        {"clickhouse://u%FF:p@h", nullptr, nullptr, nullptr, nullptr, "clickhouse url userinfo is not valid utf-8"},
        {"clickhouse://u:%C3@h", nullptr, nullptr, nullptr, nullptr, "clickhouse url userinfo is not valid utf-8"},
        // A bad user name is the one reported.
        {"clickhouse://u%FF:%zz1@h", nullptr, nullptr, nullptr, nullptr, "clickhouse url userinfo is not valid utf-8"},
        // Database: leading slashes dropped, the rest percent-decoded.
        {"clickhouse://h//db", "http://h:8123/", "default", "", "db", nullptr},
        {"clickhouse://h/", "http://h:8123/", "default", "", "default", nullptr},
        {"clickhouse://h/a/b", "http://h:8123/", "default", "", "a/b", nullptr},
        {"clickhouse://h/my%20db", "http://h:8123/", "default", "", "my db", nullptr},
        {"clickhouse://h/a%2Fb%3F%23%25", "http://h:8123/", "default", "", "a/b?#%", nullptr},
        {"clickhouse://h/%C3%A9t%C3%A9", "http://h:8123/", "default", "", "\xC3\xA9t\xC3\xA9", nullptr},
        {"clickhouse://h/db%", "http://h:8123/", "default", "", "db%", nullptr},
        {"clickhouse://h/d%zzb", nullptr, nullptr, nullptr, nullptr, "bad percent-escape in clickhouse url database"},
        {"clickhouse://h/d%FFb", nullptr, nullptr, nullptr, nullptr, "clickhouse url database is not valid utf-8"},
        {"clickhouse://h/d%00b", nullptr, nullptr, nullptr, nullptr, "clickhouse url database holds a NUL byte"},
        {"clickhouse://h/db?database=other#x", "http://h:8123/", "default", "", "db", nullptr},
        // Refusals.
        {"clickhouse:///db", nullptr, nullptr, nullptr, nullptr, "clickhouse url: missing host"},
        {"clickhouse:db", nullptr, nullptr, nullptr, nullptr, "clickhouse url: missing host"},
        {"clickhouse://h:0/db", nullptr, nullptr, nullptr, nullptr,
         "clickhouse url: invalid port number\n  read as: clickhouse://h:0"},
        {"clickhouse://h:65536/db", nullptr, nullptr, nullptr, nullptr,
         "clickhouse url: invalid port number\n  read as: clickhouse://h:65536"},
        {"clickhouse://u:s3cret@h:x/db", nullptr, nullptr, nullptr, nullptr,
         "clickhouse url: invalid port number\n  read as: clickhouse://u:<6 chars, hidden>@h:x"},
        {"not a url", nullptr, nullptr, nullptr, nullptr,
         "clickhouse url: relative URL without a base\n  read as: not a url\xE2\x80\xA6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        if (c.base == nullptr) {
            try {
                (void)ChConn::parse(c.url, no_waits());
                ADD_FAILURE() << "accepted";
            } catch (const Error& e) {
                EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
                EXPECT_EQ(e.message(), c.error);
            }
            continue;
        }
        const ChConn conn = ChConn::parse(c.url, no_waits());
        EXPECT_EQ(conn.base_url(), c.base);
        EXPECT_EQ(conn.user(), c.user);
        EXPECT_EQ(conn.password(), c.password);
        EXPECT_EQ(conn.database(), c.database);
    }
}

TEST(ChConnUrl, ClonesShareTheClientAndTheClientIdlesFiveSeconds) {
    ConnConfig config = no_waits();
    config.http.idle = std::chrono::seconds(kIdleSecs);
    const ChConn conn = ChConn::parse("clickhouse://h", config);
    const ChConn copy = conn.clone();
    EXPECT_EQ(&copy.client().settings(), &conn.client().settings());
    EXPECT_EQ(conn.client().settings().idle.count(), 5);
    EXPECT_EQ(config_from_env().http.idle.count(), 5);
    // Each parse has a pool of its own.
    EXPECT_NE(&ChConn::parse("clickhouse://h", config).client().settings(), &conn.client().settings());
}

TEST(ChConnSummary, WrittenRows) {
    const std::vector<std::pair<const char*, std::optional<uint64_t>>> cases = {
        {R"({"written_rows":"3"})", 3},
        {R"({"written_rows":3})", 3},
        {R"({"read_rows":"7","read_bytes":"56","written_rows":"1048576","written_bytes":"9"})", 1048576},
        {R"({"written_rows" : "12"})", 12},
        {R"({"written_rows":	"12x"})", 12},
        {R"({"written_rows":"0"})", 0},
        {R"({"written_rows":"18446744073709551615"})", UINT64_MAX},
        {R"({"written_rows":"18446744073709551616"})", std::nullopt},
        {R"({"read_rows":"7"})", std::nullopt},
        {R"({"written_rows" "3"})", std::nullopt},
        {R"({"written_rows":"x3"})", std::nullopt},
        {R"({"written_rows":""})", std::nullopt},
        {R"({"written_rows":-1})", std::nullopt},
        {R"({written_rows:"3"})", std::nullopt},
        {"", std::nullopt},
        // The first key decides.
        {R"({"written_rows":"x","written_rows":"4"})", std::nullopt},
    };
    for (const auto& [header, want] : cases) EXPECT_EQ(summary_written_rows(header), want) << header;
}

TEST(ChConnErrors, ServerCodeName) {
    const std::vector<std::pair<const char*, std::optional<std::string_view>>> cases = {
        {"clickhouse 500 Internal Server Error: Code: 60. DB::Exception: Unknown table expression identifier "
         "'_quarry_lease'. In scope SELECT count() FROM _quarry_lease. (UNKNOWN_TABLE)",
         "UNKNOWN_TABLE"},
        {"Code: 785. DB::Exception: No mutation to kill. (NOTHING_TO_KILL)\n", "NOTHING_TO_KILL"},
        {"Code: 60. DB::Exception: Table d.t does not exist. (UNKNOWN_TABLE) (version 24.3.1.1 (official build))",
         "UNKNOWN_TABLE"},
        // Older servers: the number alone; the wording is all there is.
        {"Code: 60, e.displayText() = DB::Exception: Table d.t doesn't exist (version 20.8.1)", std::nullopt},
        {"Code: 36. DB::Exception: bad (x)", std::nullopt},
        {"Code: 36. DB::Exception: ends with (123)", std::nullopt},
        {"Code: 36. DB::Exception: ends with ()", std::nullopt},
        // Not a ClickHouse exception: a proxy's page that ends in parentheses.
        {"clickhouse 502 Bad Gateway: upstream down (UNKNOWN_TABLE)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(server_code_name(text), want) << text;
}

}  // namespace
}  // namespace quarry::clickhouse
