#include "core/common/dialect.h"
#include "core/common/my_tls.h"

#include <gtest/gtest.h>

namespace quarry::dialect {
namespace {

TEST(Dialect, QuotesIdentifiers) {
    struct Case {
        const char* name;
        const char* pg;
        const char* my;
    };
    const Case cases[] = {
        {"orders", "\"orders\"", "`orders`"},
        {"a\"b", "\"a\"\"b\"", "`a\"b`"},
        {"a`b", "\"a`b\"", "`a``b`"},
        {"", "\"\"", "``"},
        {"\"\"", "\"\"\"\"\"\"", "`\"\"`"},
        {"x; DROP TABLE t; --", "\"x; DROP TABLE t; --\"", "`x; DROP TABLE t; --`"},
        {"sales.orders", "\"sales.orders\"", "`sales.orders`"},
        {"\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9\"", "`\xC3\xA9t\xC3\xA9`"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(postgres::quote_ident(c.name), c.pg) << c.name;
        EXPECT_EQ(mysql::my_ident(c.name), c.my) << c.name;
    }
}

TEST(Dialect, QuotesDottedPaths) {
    struct Case {
        const char* path;
        const char* pg;
        const char* my;
    };
    const Case cases[] = {
        {"sales.orders", "\"sales\".\"orders\"", "`sales`.`orders`"},
        {"a..b", "\"a\".\"\".\"b\"", "`a`.``.`b`"},
        {".a", "\"\".\"a\"", "``.`a`"},
        {"a.", "\"a\".\"\"", "`a`.``"},
        {"orders", "\"orders\"", "`orders`"},
        {"", "\"\"", "``"},
        {"s\"x.t`y", "\"s\"\"x\".\"t`y\"", "`s\"x`.`t``y`"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(postgres::quote_ident_path(c.path), c.pg) << c.path;
        EXPECT_EQ(mysql::my_ident_path(c.path), c.my) << c.path;
    }
}

TEST(Dialect, QuotedPartsOfAPostgresPathHoldDots) {
    struct Case {
        const char* path;
        std::vector<std::string> parts;
    };
    const Case cases[] = {
        {"\"d.s\".t", {"d.s", "t"}},
        {"public.\"x.y\"", {"public", "x.y"}},
        {"\"a\"\"b.c\".\"\"", {"a\"b.c", ""}},
        {"\"Mixed\"", {"Mixed"}},
        // Only a whole part in quotes is a quoted identifier; others are taken as written.
        {"Sch \"1\" ema.T \"Q\" x", {"Sch \"1\" ema", "T \"Q\" x"}},
        {"\"Q\" rest.t", {"\"Q\" rest", "t"}},
        {"\"open.t", {"\"open", "t"}},
        {"a.b.c", {"a", "b", "c"}},
    };
    for (const auto& c : cases) EXPECT_EQ(postgres::ident_parts(c.path), c.parts) << c.path;
    EXPECT_EQ(postgres::quote_ident_path("\"d.s\".t"), "\"d.s\".\"t\"");
    EXPECT_EQ(postgres::quote_ident_path("public.\"x\"\"y\""), "\"public\".\"x\"\"y\"");
    EXPECT_EQ(postgres::canonical_table("\"x.y\""), "public.\"x.y\"");
    EXPECT_EQ(postgres::canonical_table("\"d.s\".t"), "\"d.s\".t");
}

TEST(Dialect, ClickHouseNamesAndLiterals) {
    struct Case {
        const char* text;
        const char* ident;
        const char* str;
    };
    const Case cases[] = {
        {"events", "`events`", "events"},
        {"", "``", ""},
        {"a`b", "`a\\`b`", "a`b"},
        {"a\\b", "`a\\\\b`", "a\\\\b"},
        {"it's", "`it's`", "it\\'s"},
        {"tab\there\nnl", "`tab\there\nnl`", "tab\there\nnl"},
        // The name's backslash must not cancel the escape of the backtick after it.
        {"x\\` WHERE 0 UNION ALL SELECT 42 --", "`x\\\\\\` WHERE 0 UNION ALL SELECT 42 --`",
         "x\\\\` WHERE 0 UNION ALL SELECT 42 --"},
        {"\\'; DROP TABLE t; --", "`\\\\'; DROP TABLE t; --`", "\\\\\\'; DROP TABLE t; --"},
        {"\xC3\xA9t\xC3\xA9", "`\xC3\xA9t\xC3\xA9`", "\xC3\xA9t\xC3\xA9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clickhouse::ch_ident(c.text), c.ident) << c.text;
        EXPECT_EQ(clickhouse::ch_str(c.text), c.str) << c.text;
    }
}

TEST(Dialect, LikePatternsMatchOnlyTheirText) {
    struct Case {
        const char* text;
        const char* backslash;
        const char* pipe;
    };
    const Case cases[] = {
        {"orders", "orders", "orders"}, {"", "", ""},           {"a_b%c", "a\\_b\\%c", "a|_b|%c"},
        {"a\\b", "a\\\\b", "a\\b"},     {"x|y", "x|y", "x||y"}, {"it's`", "it's`", "it's`"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(like_literal(c.text), c.backslash) << c.text;
        EXPECT_EQ(mysql::like_pipe(c.text), c.pipe) << c.text;
    }
}

TEST(Dialect, CanonicalTable) {
    EXPECT_EQ(postgres::canonical_table("orders"), "public.orders");
    EXPECT_EQ(postgres::canonical_table("sales.orders"), "sales.orders");
    EXPECT_EQ(postgres::canonical_table("a.b.c"), "a.b.c");
    EXPECT_EQ(postgres::canonical_table(".x"), ".x");
    EXPECT_EQ(postgres::canonical_table(""), "public.");
}

TEST(Dialect, BinaryTypesAreExactLowerCaseNames) {
    for (const char* t :
         {"bit", "binary", "varbinary", "tinyblob", "blob", "mediumblob", "longblob", "geometry", "bytea"})
        EXPECT_TRUE(mysql::is_binary_udt(t)) << t;
    for (const char* t : {"BLOB", "Blob", "text", "varchar", "blob ", "", "json"})
        EXPECT_FALSE(mysql::is_binary_udt(t)) << t;
}

// The labels of an enum or a set, quotes undone, and whether an enum's
// empty value is its error value: none of its labels is empty.
TEST(Dialect, EnumLabelsAndTheErrorValue) {
    using Labels = std::optional<std::vector<std::string>>;
    EXPECT_EQ(mysql::enum_labels("enum('a','it''s','b c')"), (Labels{{"a", "it's", "b c"}}));
    EXPECT_EQ(mysql::enum_labels(" SET('x','')"), (Labels{{"x", ""}}));
    EXPECT_EQ(mysql::enum_labels("enum('a,b',')')"), (Labels{{"a,b", ")"}}));
    EXPECT_EQ(mysql::enum_labels("varchar(5)"), std::nullopt);
    EXPECT_TRUE(mysql::empty_is_enum_error("enum('a','b')"));
    EXPECT_TRUE(mysql::empty_is_enum_error("enum('a','b') CHARACTER SET utf8mb4 COLLATE utf8mb4_bin"));
    EXPECT_FALSE(mysql::empty_is_enum_error("enum('','a')"));
    EXPECT_FALSE(mysql::empty_is_enum_error("set('a','b')"));
    EXPECT_FALSE(mysql::empty_is_enum_error("varchar(5)"));
}

TEST(Dialect, LoopbackHosts) {
    struct Case {
        const char* url;
        bool loopback;
    };
    const Case cases[] = {
        {"mysql://u:p@localhost/db", true},
        {"mysql://u:p@LOCALHOST:3306/db", true},
        {"mysql://127.0.0.1/db", true},
        {"mysql://127.5.6.7:3307/db", true},
        {"mysql://[::1]/db", true},
        {"mysql://[0:0:0:0:0:0:0:1]:3306/db", true},
        {"mysql://[0000:0000:0000:0000:0000:0000:0000:0001]/db", true},
        {"mysql://10.0.0.1/db", false},
        {"mysql://[::ffff:127.0.0.1]/db", false},
        {"mysql://[::2]/db", false},
        {"mysql://128.0.0.1/db", false},
        {"mysql://127.0.0.01/db", false},  // not a strict dotted quad
        {"mysql://127.1/db", false},
        {"mysql://localhost.example.com/db", false},
        {"mysql:///db", false},
        {"mysql:db", false},
        {"not a url", false},
        {"mysql://u:p/x@localhost/db", false},  // does not parse
    };
    for (const auto& c : cases) EXPECT_EQ(mysql::host_is_loopback(c.url), c.loopback) << c.url;
}

TEST(Dialect, ExplicitSslMode) {
    struct Case {
        const char* url;
        bool explicit_mode;
    };
    const Case cases[] = {
        {"mysql://h/db?ssl-mode=disabled", true},
        {"mysql://h/db?sslmode=require", true},
        {"mysql://h/db?x=1&ssl-mode", true},
        {"mysql://h/db?ssl%2Dmode=required", true},  // keys are decoded first
        {"mysql://h/db?SSL-MODE=required", false},
        {"mysql://h/db?ssl_mode=required", false},
        {"mysql://h/db", false},
        {"mysql://h/db#ssl-mode=disabled", false},
        {"not a url?ssl-mode=disabled", false},
    };
    for (const auto& c : cases) EXPECT_EQ(mysql::has_explicit_ssl_mode(c.url), c.explicit_mode) << c.url;
}

TEST(Dialect, TlsRequiredHintNamesTheHost) {
    const std::string tail =
        " is not loopback. If this server genuinely has no TLS, add ?ssl-mode=disabled to the URL "
        "to send credentials and data in clear on purpose; ?ssl-mode=required encrypts without "
        "verifying the certificate, and verify_identity checks it and the host name.";
    const std::string head = "quarry requires TLS for MySQL connections to non-loopback hosts since 0.55.1, and ";
    EXPECT_EQ(mysql::tls_required_hint("mysql://u:p@db.example.com:3306/app"), head + "db.example.com" + tail);
    EXPECT_EQ(mysql::tls_required_hint("mysql://[2001:db8::1]/app"), head + "[2001:db8::1]" + tail);
    EXPECT_EQ(mysql::tls_required_hint("not a url"), head + "the server" + tail);
    EXPECT_EQ(mysql::tls_required_hint("mysql:///app"), head + "the server" + tail);
    // The parser would take "ssw" (a piece of the password) for the host.
    EXPECT_EQ(mysql::tls_required_hint("mysql://u:pa@ssw?rd@db.example.com/app"), head + "the server" + tail);
}

}  // namespace
}  // namespace quarry::dialect
