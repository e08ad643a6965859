#include "platform/url.h"

#include <gtest/gtest.h>

#include <string>

namespace quarry::platform {
namespace {

struct Parts {
    const char* input;
    const char* scheme;
    const char* username;
    const char* password;
    HostKind kind;
    const char* host;  // serialised; "" for None/Empty
    int port;          // -1: none
    const char* path;
    const char* query;     // nullptr: none
    const char* fragment;  // nullptr: none
};

TEST(Url, ParsesComponents) {
    const Parts cases[] = {
        {"postgres://u:p%40ss@h:6543/db?sslmode=require#f", "postgres", "u", "p%40ss", HostKind::Opaque, "h", 6543,
         "/db", "sslmode=require", "f"},
        // A second "@" belongs to the password; the host follows the last one.
        {"postgres://u:p@ss@host/db", "postgres", "u", "p%40ss", HostKind::Opaque, "host", -1, "/db", nullptr, nullptr},
        {"postgres://u:a:b@host", "postgres", "u", "a%3Ab", HostKind::Opaque, "host", -1, "", nullptr, nullptr},
        {"postgres://u:[x]@h", "postgres", "u", "%5Bx%5D", HostKind::Opaque, "h", -1, "", nullptr, nullptr},
        {"http:///x", "http", "", "", HostKind::Domain, "x", -1, "/", nullptr, nullptr},
        {"postgres://us er:p\xC3\xA4@h", "postgres", "us%20er", "p%C3%A4", HostKind::Opaque, "h", -1, "", nullptr,
         nullptr},
        {"postgres://[::1]:6543/db", "postgres", "", "", HostKind::Ipv6, "[::1]", 6543, "/db", nullptr, nullptr},
        {"postgres://[0:0:0:0:0:0:0:1]/", "postgres", "", "", HostKind::Ipv6, "[::1]", -1, "/", nullptr, nullptr},
        {"mysql://[::FFFF:127.0.0.1]/", "mysql", "", "", HostKind::Ipv6, "[::ffff:7f00:1]", -1, "/", nullptr, nullptr},
        // Non-special hosts stay as written; special ones are lower-cased and
        // numeric forms become dotted quads.
        {"postgres://H.Example/db", "postgres", "", "", HostKind::Opaque, "H.Example", -1, "/db", nullptr, nullptr},
        {"postgres://1.2.3.256/", "postgres", "", "", HostKind::Opaque, "1.2.3.256", -1, "/", nullptr, nullptr},
        {"HTTP://H.Example/db", "http", "", "", HostKind::Domain, "h.example", -1, "/db", nullptr, nullptr},
        {"http://0x7f.1/", "http", "", "", HostKind::Ipv4, "127.0.0.1", -1, "/", nullptr, nullptr},
        {"http://%41.com", "http", "", "", HostKind::Domain, "a.com", -1, "/", nullptr, nullptr},
        {"http://h:80/x", "http", "", "", HostKind::Domain, "h", -1, "/x", nullptr, nullptr},
        {"https://h:8443", "https", "", "", HostKind::Domain, "h", 8443, "/", nullptr, nullptr},
        {"http://[::1]:/", "http", "", "", HostKind::Ipv6, "[::1]", -1, "/", nullptr, nullptr},
        {"postgres://h:/db", "postgres", "", "", HostKind::Opaque, "h", -1, "/db", nullptr, nullptr},
        {"postgres://h:000543/db", "postgres", "", "", HostKind::Opaque, "h", 543, "/db", nullptr, nullptr},
        // Empty and absent hosts.
        {"postgres:///db", "postgres", "", "", HostKind::Empty, "", -1, "/db", nullptr, nullptr},
        {"github://", "github", "", "", HostKind::Empty, "", -1, "", nullptr, nullptr},
        {"postgres:/db", "postgres", "", "", HostKind::None, "", -1, "/db", nullptr, nullptr},
        {"gsheets:sheet1", "gsheets", "", "", HostKind::None, "", -1, "sheet1", nullptr, nullptr},
        {"a:b ?d", "a", "", "", HostKind::None, "", -1, "b%20", "d", nullptr},
        // Paths: dot segments resolve, encoded ones too; escapes are kept.
        {"postgres://h/a/./b/../c", "postgres", "", "", HostKind::Opaque, "h", -1, "/a/c", nullptr, nullptr},
        {"postgres://h/a/%2E%2e/b", "postgres", "", "", HostKind::Opaque, "h", -1, "/b", nullptr, nullptr},
        {"postgres://h/my db", "postgres", "", "", HostKind::Opaque, "h", -1, "/my%20db", nullptr, nullptr},
        {"postgres://h/my%20db", "postgres", "", "", HostKind::Opaque, "h", -1, "/my%20db", nullptr, nullptr},
        {"github://octo/data//a", "github", "", "", HostKind::Opaque, "octo", -1, "/data//a", nullptr, nullptr},
        {"postgres://h/a/b/", "postgres", "", "", HostKind::Opaque, "h", -1, "/a/b/", nullptr, nullptr},
        // Queries: only special schemes encode "'".
        {"http://h/?a='b", "http", "", "", HostKind::Domain, "h", -1, "/", "a=%27b", nullptr},
        {"postgres://h?a='b c", "postgres", "", "", HostKind::Opaque, "h", -1, "", "a='b%20c", nullptr},
        {"postgres://h/#a b", "postgres", "", "", HostKind::Opaque, "h", -1, "/", nullptr, "a%20b"},
        {"postgres://h?#", "postgres", "", "", HostKind::Opaque, "h", -1, "", "", ""},
        // Surrounding blanks go; tabs and line breaks anywhere go.
        {"  post\tgres://h\n/db \x01", "postgres", "", "", HostKind::Opaque, "h", -1, "/db", nullptr, nullptr},
        // No URL of the engine is a file: one; it parses as any non-special scheme.
        {"file://localhost/x", "file", "", "", HostKind::Opaque, "localhost", -1, "/x", nullptr, nullptr},
        {"clickhouse+https://u@ch:8443/db", "clickhouse+https", "u", "", HostKind::Opaque, "ch", 8443, "/db", nullptr,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto parsed = Url::parse(c.input);
        ASSERT_TRUE(parsed.ok()) << parsed.message();
        const Url& u = parsed.url();
        EXPECT_EQ(u.scheme(), c.scheme);
        EXPECT_EQ(u.username(), c.username);
        EXPECT_EQ(u.password(), c.password);
        EXPECT_EQ(u.host_kind(), c.kind);
        EXPECT_EQ(u.host().value_or(""), c.host);
        EXPECT_EQ(u.host_missing(), c.kind == HostKind::None || c.kind == HostKind::Empty);
        EXPECT_EQ(u.port() ? int{*u.port()} : -1, c.port);
        EXPECT_EQ(u.path(), c.path);
        EXPECT_EQ(u.query().has_value(), c.query != nullptr);
        if (c.query) {
            EXPECT_EQ(*u.query(), c.query);
        }
        EXPECT_EQ(u.fragment().has_value(), c.fragment != nullptr);
        if (c.fragment) {
            EXPECT_EQ(*u.fragment(), c.fragment);
        }
        // What serialises parses back to the same URL.
        auto again = Url::parse(u.serialize());
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(again.url().serialize(), u.serialize());
    }
}

TEST(Url, RefusesWithFixedTexts) {
    struct Case {
        const char* input;
        UrlError error;
    };
    const Case cases[] = {
        {"", UrlError::RelativeWithoutBase},
        {"no-scheme-here", UrlError::RelativeWithoutBase},
        {"1abc://x", UrlError::RelativeWithoutBase},
        {"/just/a/path", UrlError::RelativeWithoutBase},
        {"postgres://h:99999/", UrlError::InvalidPort},
        {"postgres://h:12ab/", UrlError::InvalidPort},
        // Unencoded "/", "?" or "#" in a password end the authority early.
        {"postgres://u:p/ss@host/db", UrlError::InvalidPort},
        {"postgres://u:p?ss@host/db", UrlError::InvalidPort},
        {"postgres://u:p#ss@host/db", UrlError::InvalidPort},
        {"postgres://user@/db", UrlError::EmptyHost},
        {"postgres://:5432/db", UrlError::EmptyHost},
        {"http://", UrlError::EmptyHost},
        {"postgres://[::1/db", UrlError::InvalidIpv6},
        {"postgres://[zz]/", UrlError::InvalidIpv6},
        {"postgres://h o/", UrlError::InvalidHostCharacter},
        {"postgres://a<b/", UrlError::InvalidHostCharacter},
        {"http://ex%ample.com/", UrlError::InvalidHostCharacter},
        {"http://1.2.3.256/", UrlError::InvalidIpv4},
        {"http://1.2.3.4.5/", UrlError::InvalidIpv4},
        {"http://ex\xC3\xA4mple.com/", UrlError::UnsupportedIdn},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto parsed = Url::parse(c.input);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error(), c.error);
        EXPECT_FALSE(parsed.message().empty());
    }
}

TEST(Url, Ipv6Forms) {
    struct Case {
        const char* input;
        const char* serialised;  // nullptr: refused
    };
    const Case cases[] = {
        {"1:2:3:4:5:6:7:8", "[1:2:3:4:5:6:7:8]"},
        {"1::", "[1::]"},
        {"::", "[::]"},
        {"1:0:0:2::3", "[1:0:0:2::3]"},
        {"1:0:0:2:0:0:3:4", "[1::2:0:0:3:4]"},
        {"0:0:0:0:0:0:0:1", "[::1]"},
        {"::1.2.3.4", "[::102:304]"},
        {"1:2:3:4:5:6:1.2.3.4", "[1:2:3:4:5:6:102:304]"},
        {"ABCD::", "[abcd::]"},
        {"1:2:3:4:5:6:7:8:9", nullptr},
        {":1", nullptr},
        {"1:::2", nullptr},
        {"1::2::3", nullptr},
        {"::1.2.3", nullptr},
        {"::01.2.3.4", nullptr},
        {"::1.2.3.256", nullptr},
        {"12345::", nullptr},
        {"1:", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto parsed = Url::parse(std::string("postgres://[") + c.input + "]/");
        EXPECT_EQ(parsed.ok(), c.serialised != nullptr);
        if (c.serialised && parsed.ok()) {
            EXPECT_EQ(parsed.url().host().value_or(""), c.serialised);
            std::string bare(c.serialised + 1);
            bare.pop_back();
            EXPECT_EQ(parsed.url().bare_host(), bare);
        }
        EXPECT_EQ(parse_ipv6(c.input).has_value(), c.serialised != nullptr);
    }
}

// The web clients ask it of http URLs, whose IPv4 hosts the parser has
// already brought to their dotted form.
TEST(Url, LoopbackHostsOfWebUrls) {
    const struct {
        const char* url;
        bool loopback;
    } cases[] = {
        {"http://localhost:8080/token", true},
        {"http://LocalHost/", true},
        {"http://127.0.0.1:4443", true},
        {"http://127.1/", true},
        {"http://0x7f.0.0.9/", true},
        {"http://[::1]:9000/", true},
        {"https://[0:0:0:0:0:0:0:1]/", true},
        {"http://128.0.0.1/", false},
        {"http://[::ffff:127.0.0.1]/", false},
        {"http://localhost.example.com/", false},
        {"http://oauth2.googleapis.com/token", false},
        {"/token", false},
    };
    for (const auto& c : cases) EXPECT_EQ(url_host_is_loopback(c.url), c.loopback) << c.url;
}

TEST(Url, FormEncodedQueryPairs) {
    auto parsed = Url::parse(
        "postgres://h/db?sslmode=verify%2Dfull&&x&a=b=c&sp=a+b%2B&sslrootcert=&k%C3%A9y=%FF&"
        "bad=%zz%4");
    ASSERT_TRUE(parsed.ok());
    const auto pairs = parsed.url().query_pairs();
    const std::vector<std::pair<std::string, std::string>> want = {
        {"sslmode", "verify-full"},     {"x", ""},        {"a", "b=c"}, {"sp", "a b+"}, {"sslrootcert", ""},
        {"k\xC3\xA9y", "\xEF\xBF\xBD"}, {"bad", "%zz%4"},
    };
    EXPECT_EQ(pairs, want);
    EXPECT_TRUE(Url::parse("postgres://h/db").url().query_pairs().empty());
    EXPECT_TRUE(Url::parse("postgres://h/db?").url().query_pairs().empty());
}

TEST(Url, PercentDecodeIsLenient) {
    EXPECT_EQ(percent_decode_lenient("a%3Ab%3a"), "a:b:");
    EXPECT_EQ(percent_decode_lenient("100%"), "100%");
    EXPECT_EQ(percent_decode_lenient("%4"), "%4");
    EXPECT_EQ(percent_decode_lenient("%g1%41"), "%g1A");
    EXPECT_EQ(percent_decode_lenient("%00"), std::string(1, '\0'));
}

TEST(Url, ErrorTextsNeverQuoteTheInput) {
    const char* secret = "S3cr3tPw";
    const std::string inputs[] = {
        std::string("postgres://u:") + secret + "/x@h/db",
        std::string("postgres://u:") + secret + "@[" + secret + "/db",
        std::string("postgres://u:") + secret + "@h:" + secret + "/db",
        std::string("http://") + secret + "%zz.com/",
    };
    for (const auto& in : inputs) {
        auto parsed = Url::parse(in);
        ASSERT_FALSE(parsed.ok()) << in;
        EXPECT_EQ(std::string(parsed.message()).find(secret), std::string::npos);
    }
}

}  // namespace
}  // namespace quarry::platform
