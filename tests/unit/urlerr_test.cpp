#include "core/common/urlerr.h"

#include "core/common/dialect.h"
#include "core/common/my_tls.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quarry::urlerr {
namespace {

const std::string kAdvice =
    "      from urllib.parse import quote\n"
    "      url = f\"scheme://{user}:{quote(password, safe='')}@{host}:{port}/{db}\"";

TEST(UrlErr, SplitAuthority) {
    struct Case {
        const char* rest;
        const char* userinfo;  // nullptr: none
        const char* host;
    };
    const Case cases[] = {
        {"u:p@h:5432/db", "u:p", "h:5432"},
        {"u:p@ss@h/db?x#y", "u:p@ss", "h"},
        {"u:p/ss@h/db", "u:p/ss", "h"},
        {"u:p?x#y@h?q", "u:p?x#y", "h"},
        {"h:1/db?a=b", nullptr, "h:1"},
        {"h#frag", nullptr, "h"},
        {"", nullptr, ""},
        {"@", "", ""},
        {"[::1]:5/db", nullptr, "[::1]:5"},
    };
    for (const auto& c : cases) {
        const Authority a = split_authority(c.rest);
        EXPECT_EQ(a.userinfo.has_value(), c.userinfo != nullptr) << c.rest;
        if (c.userinfo && a.userinfo) {
            EXPECT_EQ(*a.userinfo, c.userinfo) << c.rest;
        }
        EXPECT_EQ(a.host, c.host) << c.rest;
    }
}

TEST(UrlErr, SanitizedForms) {
    struct Case {
        const char* url;
        const char* shown;
    };
    const Case cases[] = {
        {"postgres://alice:s3cr3t@db.example:5432/app?sslmode=require",
         "postgres://alice:<6 chars, hidden>@db.example:5432"},
        {"postgres://alice:p@ss@host/db", "postgres://alice:<4 chars, hidden>@host"},
        {"mysql://h:3306/db?x=1#f", "mysql://h:3306"},
        {"mysql://bob@h/db", "mysql://bob@h"},
        {"mysql://@h/db", "mysql://<empty>@h"},
        {"mysql://:pw@h/db", "mysql://<empty>:<2 chars, hidden>@h"},
        {"mysql://u:@h/db", "mysql://u:<0 chars, hidden>@h"},
        {"mysql://u:p@/db", "mysql://u:<1 chars, hidden>@<empty>"},
        {"mysql:///db", "mysql://<empty>"},
        {"postgres://u:\xC3\xA9\xC3\xA9@h", "postgres://u:<2 chars, hidden>@h"},
        {"postgres://u:p%40ss@[::1]:5/db", "postgres://u:<6 chars, hidden>@[::1]:5"},
        // Without "://": the first 12 characters, the password still hidden.
        {"abcdefghijklmnopqrst", "abcdefghijkl…"},
        {"short", "short…"},
        {"", "…"},
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
         "\xC3\xA9\xC3\xA9",
         "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
         "\xC3\xA9…"},
        {"alice:hunter2@db/app", "alice:<7 chars, hidden>@db/app…"},
        {"postgres:alice:pw@x@host.example.com/db", "postgres:<10 chars, hidden>@host.example…"},
        {"user@host:5432", "user@host:54…"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitized(c.url), c.shown) << c.url;
}

TEST(UrlErr, BadUrlMessages) {
    // A password with "/" and "@": both named, in table order, then the advice.
    Error e = bad_url("postgres url", "postgres://u:a@b/c@h/db", "invalid port number");
    EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(e.message(),
              "postgres url: invalid port number\n  read as: postgres://u:<5 chars, hidden>@h\n"
              "  the password contains '/' and '@' — those are URL syntax, not text, so they end "
              "the authority early and the parser reports the damage further along\n"
              "  percent-encode the password before it goes in the URL:\n" +
                  kAdvice);
    // A password without syntax characters is not what broke the parse: no
    // advice about it, with or without a password.
    for (const char* url : {"mysql://u:pw@h:x/db", "mysql://u:p%40w@h:x/db", "mysql://u@h:x/db"}) {
        e = bad_url("mysql url", url, platform::UrlError::InvalidPort);
        EXPECT_EQ(e.message(), "mysql url: invalid port number\n  read as: " + sanitized(url)) << url;
    }
    // No user-info: only the first two lines.
    e = bad_url("clickhouse url", "clickhouse://h:x/db", "invalid port number");
    EXPECT_EQ(e.message(), "clickhouse url: invalid port number\n  read as: clickhouse://h:x");
    e = bad_url("gsheets url", "gsheets sheet", platform::UrlError::RelativeWithoutBase);
    EXPECT_EQ(e.message(), "gsheets url: relative URL without a base\n  read as: gsheets shee…");
    // All seven syntax characters, named in table order.
    e = bad_url("x", "s://u:@]/[#?:@h", "e");
    EXPECT_NE(e.message().find("contains ':' and '/' and '?' and '#' and '[' and ']' and '@' —"), std::string::npos);
}

TEST(UrlErr, ConnectErrMessages) {
    Error e = connect_err("mysql source", "mysql://u:plain@h/db", "Access denied");
    EXPECT_EQ(e.kind(), ErrorKind::Connect);
    EXPECT_EQ(e.message(), "mysql source: Access denied");
    e = connect_err("mysql source", "mysql://u@h/db", "refused");
    EXPECT_EQ(e.message(), "mysql source: refused");
    e = connect_err("postgres source", "postgres://u:p?w#d@h/db", "could not translate host");
    EXPECT_EQ(e.message(),
              "postgres source: could not translate host\n"
              "  the password in this URL contains '?' and '#' — unencoded, those are URL syntax, "
              "so the host the client dialled is probably not the host you wrote (this URL reads "
              "as: postgres://u:<5 chars, hidden>@h)\n  percent-encode the password:\n" +
                  kAdvice);
}

// Pieces of a password between URL syntax characters, as a parser that
// misreads the URL would quote them back as host, port or path.
std::vector<std::string> pieces(const std::string& pw) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : pw + ":") {
        if (std::string_view(":/?#[]@").find(c) != std::string_view::npos) {
            if (cur.size() >= 3) out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    return out;
}

// No message built from a hostile URL carries its password, whatever the
// parser or the driver quoted back.
TEST(UrlErr, HostileUrlsNeverLeakThePassword) {
    struct Case {
        std::string url;
        std::string raw;    // the password as written in the URL
        std::string meant;  // the password as the user meant it
    };
    const std::string pw = "Zq9xKv7w";
    const Case cases[] = {
        {"postgres://u:" + pw + "@h/db", pw, pw},
        {"postgres://u:Zq9%40xKv7w@h/db", "Zq9%40xKv7w", "Zq9@xKv7w"},
        {"postgres://u:Zq9%3AxKv7w%2F@h/db", "Zq9%3AxKv7w%2F", "Zq9:xKv7w/"},
        {"postgres://u:Zq9@xKv7w@h/db", "Zq9@xKv7w", "Zq9@xKv7w"},
        {"postgres://u:Zq9:xKv7w@h/db", "Zq9:xKv7w", "Zq9:xKv7w"},
        {"postgres://u:Zq9/xKv7w@h/db", "Zq9/xKv7w", "Zq9/xKv7w"},
        {"postgres://u:Zq9?xKv7w@h/db", "Zq9?xKv7w", "Zq9?xKv7w"},
        {"postgres://u:Zq9#xKv7w@h/db", "Zq9#xKv7w", "Zq9#xKv7w"},
        {"postgres://u:Zq9[xKv7w]@h/db", "Zq9[xKv7w]", "Zq9[xKv7w]"},
        {"postgres://u:Zq9@x/Kv7w?@h:5432/db?sslmode=require", "Zq9@x/Kv7w?", "Zq9@x/Kv7w?"},
        {"mysql://u:" + pw + "@[::1]:3306/db", pw, pw},
        {"mysql://u:Zq9@xKv7w@[2001:db8::1]/db", "Zq9@xKv7w", "Zq9@xKv7w"},
        {"mysql://u:Zq9/xK@v7w@[::1/db", "Zq9/xK@v7w", "Zq9/xK@v7w"},
        {"mysql://u:Zq9%zzxKv7w@h/db", "Zq9%zzxKv7w", "Zq9%zzxKv7w"},
        {"u:" + pw + "@h/db", pw, pw},
        {"u:Zq9@xKv7w@h", "Zq9@xKv7w", "Zq9@xKv7w"},
        {"postgres:u:" + pw + "@h/db", "u:" + pw, pw},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto parsed = platform::Url::parse(c.url);
        std::string driver =
            "could not connect to \"" + c.url + "\" with password \"" + c.meant + "\" (as written \"" + c.raw + "\")";
        for (const auto& piece : pieces(c.meant)) driver += " near \"" + piece + "\"";
        const std::string parser_msg = parsed.ok() ? std::string("driver refused") : std::string(parsed.message());
        const std::string msgs[] = {
            sanitized(c.url),
            bad_url("postgres url", c.url, parser_msg).display(),
            bad_url("postgres url", c.url, driver).display(),
            connect_err("postgres source", c.url, driver).display(),
            scrub(driver, c.url),
            dialect::mysql::tls_required_hint(c.url),
        };
        for (const auto& m : msgs) {
            EXPECT_EQ(m.find(c.meant), std::string::npos) << m;
            EXPECT_EQ(m.find(c.raw), std::string::npos) << m;
            for (const auto& piece : pieces(c.meant)) EXPECT_EQ(m.find(piece), std::string::npos) << m;
        }
    }
}

TEST(UrlErrors, ScrubHidesTheValuesOfSecretQueryKeys) {
    const std::string url =
        "s3://bucket/prefix?access_key_id=AKIDEXAMPLE&secret_access_key=wJalr%2FXUtnFEMI%2BK7&region=eu-west-1"
        "&session_token=FwoGZX+IvYX%3D%3D#frag";
    const std::string server =
        "403: signature mismatch for secret wJalr/XUtnFEMI+K7 (sent wJalr%2FXUtnFEMI%2BK7), token FwoGZX+IvYX== "
        "or FwoGZX+IvYX%3D%3D, key AKIDEXAMPLE in eu-west-1";
    const std::string out = scrub(server, url);
    for (const char* secret : {"wJalr", "FwoGZX"}) EXPECT_EQ(out.find(secret), std::string::npos) << out;
    // The key id and the region are not secrets and stay, so the message still helps.
    EXPECT_NE(out.find("AKIDEXAMPLE in eu-west-1"), std::string::npos) << out;
    // Only the secret keys: a value of another key is left alone, and an empty value hides nothing.
    EXPECT_EQ(scrub("region eu-west-1", "s3://b/?region=eu-west-1&secret_access_key="), "region eu-west-1");
    // A catalog's bearer token too, as written and decoded.
    const std::string out_token =
        scrub("401 for Bearer ey.J/9+x (ey.J%2F9%2Bx), warehouse wh", "iceberg://h/ns?warehouse=wh&token=ey.J%2F9%2Bx");
    EXPECT_EQ(out_token, "401 for Bearer <hidden> (<hidden>), warehouse wh");
}

}  // namespace
}  // namespace quarry::urlerr
