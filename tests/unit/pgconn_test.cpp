#include <gtest/gtest.h>

#include <cstdlib>

#include "core/common/error.h"
#include "core/wire/pg/pgconn.h"

namespace quarry::wire::walsender {
namespace {

// The refusal of parse_url, or "" when it accepts.
std::string refusal(std::string_view url) {
    try {
        (void)parse_url(url);
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::InvalidInput) << url;
        return e.message();
    }
    return "";
}

TEST(PgConnParseUrl, FieldsAndDefaults) {
    auto c = parse_url("postgres://h");
    EXPECT_EQ(c.host, "h");
    EXPECT_EQ(c.port, 5432);
    EXPECT_EQ(c.user, "");
    EXPECT_EQ(c.password, "");
    EXPECT_EQ(c.database, "");
    EXPECT_EQ(c.ssl_mode, SslMode::Unset);
    EXPECT_FALSE(c.root_cert);

    c = parse_url("postgres://[::1]:6543/db");
    EXPECT_EQ(c.host, "::1");
    EXPECT_EQ(c.port, 6543);
    EXPECT_EQ(c.database, "db");

    c = parse_url("postgresql://us%3Aer:p%3Ass%40@Host.Example/a/b/");
    EXPECT_EQ(c.host, "Host.Example");  // non-special scheme: the host stays as written
    EXPECT_EQ(c.user, "us:er");
    EXPECT_EQ(c.password, "p:ss@");
    EXPECT_EQ(c.database, "a/b");

    // The database is percent-decoded, so this client and libpq open the same one.
    EXPECT_EQ(parse_url("postgres://h/my%20db").database, "my db");
    EXPECT_EQ(parse_url("postgres://h/my db").database, "my db");

    // A "%" among the last two bytes stays as it is.
    EXPECT_EQ(parse_url("postgres://u:ab%25@h").password, "ab%");
    EXPECT_EQ(parse_url("postgres://u:ab%@h").password, "ab%");
    EXPECT_EQ(parse_url("postgres://u:ab%4@h").password, "ab%4");
}

TEST(PgConnParseUrl, SslSettings) {
    struct Case {
        const char* query;
        SslMode mode;
    } cases[] = {
        {"sslmode=disable", SslMode::Disable},
        {"sslmode=allow", SslMode::Prefer},
        {"sslmode=prefer", SslMode::Prefer},
        {"sslmode=require", SslMode::Require},
        {"sslmode=verify-full", SslMode::VerifyFull},
        {"sslmode=verify%2Dfull", SslMode::VerifyFull},  // values are decoded before the match
        {"sslmode=require&ssl-mode=disable", SslMode::Disable},
        {"ssl-mode=require&other=whatever", SslMode::Require},
        // MySQL's spellings, in any case, as libpq is handed them.
        {"ssl-mode=REQUIRED", SslMode::Require},
        {"ssl-mode=Disabled", SslMode::Disable},
        {"ssl-mode=preferred", SslMode::Prefer},
        {"ssl-mode=VERIFY_IDENTITY", SslMode::VerifyFull},
        {"sslmode=require&ssl-mode=disabled", SslMode::Disable},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_url(std::string("postgres://h/d?") + c.query).ssl_mode, c.mode) << c.query;

    EXPECT_EQ(*parse_url("postgres://h?sslrootcert=/a&sslrootcert=/b").root_cert, "/b");
    EXPECT_EQ(*parse_url("postgres://h?sslrootcert=").root_cert, "");
}

TEST(PgConnParseUrl, Refusals) {
    const std::string generic_end = " is not a Postgres ssl mode — use disable, prefer, require or verify-full";
    const std::string verify_ca =
        "sslmode=verify-ca is not implemented — it verifies the certificate chain while skipping the hostname "
        "check, which this client cannot express. Use verify-full (chain AND hostname) or require (encrypt "
        "without verifying).";
    auto client_cert = [](const char* key) {
        return std::string(key) +
               " is not supported on the replication connection — quarry does not do client-certificate "
               "authentication there yet. Remove it and authenticate with a password, or use "
               "mode='replace'/'append', whose lane does support it.";
    };
    struct Case {
        std::string url;
        std::string message;
    } cases[] = {
        {"postgres:///db", "postgres url needs a host"},
        {"postgres://h?sslmode=Require", "sslmode=Require" + generic_end},
        {"postgres://h?sslmode", "sslmode=" + generic_end},
        {"postgres://h?ssl-mode=x", "sslmode=x" + generic_end},
        {"postgres://h?sslmode=verify-ca", verify_ca},
        {"postgres://h?ssl-mode=VERIFY_CA", verify_ca},
        {"postgres://h?sslmode=bogus&sslcert=c", "sslmode=bogus" + generic_end},
        {"postgres://h?sslkey=a&sslcert=b", client_cert("sslkey")},
        {"postgres://h?sslcert=", client_cert("sslcert")},
        {"postgres://u:a%zzb@h", "bad percent-escape in url"},
        {"postgres://u%C3%28:p@h", "url not utf-8: invalid utf-8 sequence of 1 bytes from index 1"},
        {"postgres://u:%C3%28@h", "url not utf-8: invalid utf-8 sequence of 1 bytes from index 0"},
        // NUL bytes never reach a start-up or password message.
        {"postgres://a%00b@h/d",
         "postgres url: the user name contains a NUL byte (%00), which the protocol cannot carry"},
        {"postgres://u:p%00@h/d",
         "postgres url: the password contains a NUL byte (%00), which the protocol cannot carry"},
        {"postgres://u@h/d%00x",
         "postgres url: the database name contains a NUL byte (%00), which the protocol cannot carry"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal(c.url), c.message) << c.url;
        // check_ssl_mode fails exactly where parse_url fails.
        try {
            check_ssl_mode(c.url);
            ADD_FAILURE() << "check_ssl_mode accepted " << c.url;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
    EXPECT_NO_THROW(check_ssl_mode("postgresql://u:p@h:1/d?sslmode=require&application_name=x"));
    // A URL that does not parse is reported without its password.
    std::string bad = refusal("postgres://user:s3cret@h:99999/db");
    EXPECT_EQ(bad.rfind("postgres url: ", 0), 0u);
    EXPECT_EQ(bad.find("s3cret"), std::string::npos);
}

TEST(PgConnWorkmem, Values) {
    struct Case {
        const char* raw;
        const char* result;   // nullptr: no value
        const char* failure;  // "size" or "cap"
    } cases[] = {
        {"  64MB  ", "64MB", nullptr},
        {"64 mb", "64 mb", nullptr},
        {"256MB", "256MB", nullptr},
        {"0.25GB", "0.25GB", nullptr},
        {"268435456", "268435456", nullptr},
        {"1.5k", "1.5k", nullptr},
        {"0", nullptr, nullptr},
        {"off", nullptr, nullptr},
        {"   ", nullptr, nullptr},
        {"", nullptr, nullptr},
        {"256.5MB", nullptr, "cap"},
        {"257MB", nullptr, "cap"},
        {"1TB", nullptr, "cap"},
        {"OFF", nullptr, "size"},
        {"MB", nullptr, "size"},
        {"1e3", nullptr, "size"},
        {"64XB", nullptr, "size"},
        {"-5MB", nullptr, "size"},
        {"1.2.3MB", nullptr, "size"},
        {".", nullptr, "size"},
    };
    for (const auto& c : cases) {
        try {
            auto got = decode_workmem_value(c.raw);
            EXPECT_EQ(c.failure, nullptr) << c.raw;
            if (c.result == nullptr) EXPECT_FALSE(got) << c.raw;
            else EXPECT_EQ(got.value_or("(none)"), c.result);
        } catch (const Error& e) {
            ASSERT_NE(c.failure, nullptr) << c.raw << ": " << e.message();
            EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
            std::string want = std::string(c.failure) == "cap" ? "' exceeds the 256 MiB cap:"
                                                               : "' is not a Postgres size (e.g. '64MB', '256MB')";
            EXPECT_NE(e.message().find(want), std::string::npos) << e.message();
            EXPECT_EQ(e.message().rfind("QUARRY_DECODE_WORKMEM='", 0), 0u);
        }
    }
    setenv("QUARRY_DECODE_WORKMEM", " 32MB ", 1);
    EXPECT_EQ(decode_workmem_override().value_or(""), "32MB");
    unsetenv("QUARRY_DECODE_WORKMEM");
    EXPECT_FALSE(decode_workmem_override());
}

}  // namespace
}  // namespace quarry::wire::walsender
