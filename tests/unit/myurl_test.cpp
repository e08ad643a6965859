// mysql:// URLs as every MySQL connection of the engine reads them: one table
// of URLs with what each gives or the text it is refused with.

#include "core/wire/my/myurl.h"

#include <gtest/gtest.h>

#include "core/common/error.h"

namespace quarry::wire {
namespace {

struct Case {
    const char* url;
    // Either the refusal's text (a prefix of it) ...
    const char* refusal;
    // ... or the parsed fields.
    const char* host = nullptr;
    const char* user = nullptr;
    const char* password = nullptr;
    const char* database = nullptr;
    uint16_t port = 0;
    SslMode mode = SslMode::Preferred;
};

constexpr auto P = SslMode::Preferred;
constexpr auto PE = SslMode::PreferredExplicit;
constexpr auto D = SslMode::Disabled;
constexpr auto R = SslMode::Required;
constexpr auto V = SslMode::VerifyIdentity;

const char* const kVerifyCa =
    "ssl-mode=verify_ca is not available — it checks the certificate chain while skipping the hostname, which "
    "neither MySQL client here can express. Use verify_identity (chain AND hostname) or required (encrypt "
    "without verifying).";

TEST(MyUrl, TheEdgeTable) {
    const Case cases[] = {
        // Fields, defaults; a remote host without a mode is verified.
        {"mysql://u:p@h:3307/sales", nullptr, "h", "u", "p", "sales", 3307, V},
        {"mysql://h", nullptr, "h", "", "", "", 3306, V},
        {"mysql://u@127.0.0.1", nullptr, "127.0.0.1", "u", "", "", 3306, P},
        {"mysql://LocalHost/x", nullptr, "LocalHost", "", "", "x", 3306, P},
        {"mysql://127.9.8.7/x", nullptr, "127.9.8.7", "", "", "x", 3306, P},
        {"mysql://[::1]:3310/x", nullptr, "::1", "", "", "x", 3310, P},
        {"mysql://[2001:db8::5]/x", nullptr, "2001:db8::5", "", "", "x", 3306, V},
        {"mysql://h//x//", nullptr, "h", "", "", "x", 3306, V},
        {"mysql://h/a/b", nullptr, "h", "", "", "a/b", 3306, V},
        {"mysql://h/d%20b", nullptr, "h", "", "", "d%20b", 3306, V},
        {"other://h/x", nullptr, "h", "", "", "x", 3306, V},  // the scheme plays no part
        // Passwords and user names.
        {"mysql://u:p%41ss@h", nullptr, "h", "u", "pAss", "", 3306, V},
        {"mysql://u:a+b@h", nullptr, "h", "u", "a+b", "", 3306, V},
        {"mysql://u:ab%@h", nullptr, "h", "u", "ab%", "", 3306, V},
        {"mysql://u:ab%4@h", nullptr, "h", "u", "ab%4", "", 3306, V},
        {"mysql://u%40x:p@h", nullptr, "h", "u@x", "p", "", 3306, V},
        {"mysql://u:%zzp@h", "bad percent-escape in url"},
        {"mysql://%zz:p@h", "bad percent-escape in url"},
        {"mysql://u:%C3%28@h", "url not utf-8: "},
        // Modes: either key, any case and "-" or "_" in the value; the key's case matters.
        {"mysql://h/x?ssl-mode=VERIFY-IDENTITY", nullptr, "h", "", "", "x", 3306, V},
        {"mysql://localhost/x?sslmode=verify_identity", nullptr, "localhost", "", "", "x", 3306, V},
        {"mysql://h/x?ssl-mode=disabled", nullptr, "h", "", "", "x", 3306, D},
        {"mysql://h/x?sslmode=required", nullptr, "h", "", "", "x", 3306, R},
        {"mysql://h/x?ssl-mode=Preferred", nullptr, "h", "", "", "x", 3306, PE},
        {"mysql://127.0.0.1/x?SSLMODE=required", nullptr, "127.0.0.1", "", "", "x", 3306, P},
        {"mysql://h/x?SSLMODE=disabled", nullptr, "h", "", "", "x", 3306, V},
        {"mysql://h/x?ssl-mode=required&sslmode=disabled", nullptr, "h", "", "", "x", 3306, D},
        {"mysql://h/x?ssl-mode=verify-ca", kVerifyCa},
        {"mysql://h/x?sslmode=VERIFY_CA", kVerifyCa},
        {"mysql://h/x?ssl-mode=Strict",
         "ssl-mode=strict is not a MySQL ssl mode — use disabled, preferred, required or verify_identity"},
        {"mysql://h/x?ssl-mode=&ssl-mode=required", "ssl-mode= is not a MySQL ssl mode"},
        {"mysql://h/x?ssl-mode=bogus&ssl-mode=required", "ssl-mode=bogus is not a MySQL ssl mode"},
        // The character set is pinned.
        {"mysql://h/x?charset=utf8mb4", nullptr, "h", "", "", "x", 3306, V},
        {"mysql://h/x?charset=latin1", "mysql url: charset=latin1 is not available"},
        // Order of refusals: syntax, host, mode, user, password.
        {"mysql://u:p@h:99999/x", "mysql url: "},
        {"mysql:/x", "mysql url needs a host"},
        {"mysql:///x?ssl-mode=bogus", "mysql url needs a host"},
        {"mysql://%zz:%C3%28@h?ssl-mode=verify-ca", kVerifyCa},
        {"mysql://%zz:%C3%28@h", "bad percent-escape in url"},
    };
    for (const Case& c : cases) {
        if (c.refusal) {
            try {
                (void)parse_my_url(c.url);
                ADD_FAILURE() << c.url << ": accepted";
            } catch (const Error& e) {
                EXPECT_EQ(e.kind(), ErrorKind::InvalidInput) << c.url;
                EXPECT_EQ(e.message().substr(0, std::string_view(c.refusal).size()), c.refusal) << c.url;
                EXPECT_EQ(e.message().find("%C3%28"), std::string::npos) << c.url;
            }
            EXPECT_THROW(check_ssl_mode(c.url), Error) << c.url;
            continue;
        }
        MyConnInfo info;
        ASSERT_NO_THROW(info = parse_my_url(c.url)) << c.url;
        EXPECT_EQ(info.host, c.host) << c.url;
        EXPECT_EQ(info.user, c.user) << c.url;
        EXPECT_EQ(info.password, c.password) << c.url;
        EXPECT_EQ(info.database, c.database) << c.url;
        EXPECT_EQ(info.port, c.port) << c.url;
        EXPECT_EQ(info.ssl_mode, c.mode) << c.url;
        EXPECT_NO_THROW(check_ssl_mode(c.url));
    }
}

TEST(MyUrl, PooledConnectionsGetTheModesTheirDriverCanKeep) {
    struct Mode {
        const char* url;
        platform::MyTls tls;
    };
    const Mode modes[] = {
        {"mysql://u:p@127.0.0.1:3307/db", platform::MyTls::Disabled},
        {"mysql://u:p@h/db", platform::MyTls::VerifyIdentity},
        {"mysql://u:p@h/db?ssl-mode=disabled", platform::MyTls::Disabled},
        {"mysql://u:p@h/db?ssl-mode=required", platform::MyTls::Required},
        // TLS, unverified, when the server offers it; plaintext (and the warning) otherwise.
        {"mysql://u:p@h/db?ssl-mode=preferred", platform::MyTls::Preferred},
    };
    for (const Mode& m : modes) {
        const platform::MyConnectOptions o = my_pool_options(parse_my_url(m.url));
        EXPECT_EQ(o.tls, m.tls) << m.url;
        EXPECT_EQ(o.user, "u");
        EXPECT_EQ(o.password, "p");
        EXPECT_EQ(o.database, "db");
    }
}

TEST(MyUrl, ADestinationReadsTheSameModesButPreferred) {
    EXPECT_EQ(parse_my_url("mysql://h/x?ssl-mode=required", MyEnd::Destination).ssl_mode, SslMode::Required);
    EXPECT_EQ(parse_my_url("mysql://127.0.0.1/x", MyEnd::Destination).ssl_mode, SslMode::Preferred);
    const struct {
        const char* url;
        const char* text;
    } cases[] = {
        {"mysql://h/x?ssl-mode=preferred",
         "ssl-mode=preferred is not available for a MySQL DESTINATION — the client here connects with TLS or "
         "without it, with no attempt-and-fall-back. Choose disabled, required or verify_identity."},
        {"mysql://h/x?ssl-mode=Strict",
         "ssl-mode=strict is not a MySQL ssl mode — use disabled, required or verify_identity"},
        {"mysql://h/x?ssl-mode=verify-ca", kVerifyCa},
    };
    for (const auto& c : cases) {
        try {
            (void)parse_my_url(c.url, MyEnd::Destination);
            ADD_FAILURE() << c.url << ": accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), c.text) << c.url;
        }
    }
}

}  // namespace
}  // namespace quarry::wire
