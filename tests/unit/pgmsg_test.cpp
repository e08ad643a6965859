#include <gtest/gtest.h>

#include "core/wire/pg/pgmsg.h"
#include "core/wire/pg/pgtls.h"
#include "platform/socket.h"
#include "platform/tls.h"

namespace quarry::wire::walsender {
namespace {

// The bytes of a literal, embedded zero bytes included.
template <size_t N>
std::vector<uint8_t> v(const char (&s)[N]) {
    return {s, s + N - 1};
}

TEST(PgMsg, QuoteTag) {
    EXPECT_EQ(quote_tag('T'), "'T'");
    EXPECT_EQ(quote_tag(0), "'\\0'");
    EXPECT_EQ(quote_tag('\t'), "'\\t'");
    EXPECT_EQ(quote_tag('\n'), "'\\n'");
    EXPECT_EQ(quote_tag('\r'), "'\\r'");
    EXPECT_EQ(quote_tag(0x1b), "'\\u{1b}'");
    EXPECT_EQ(quote_tag('\''), "'\\''");
    EXPECT_EQ(quote_tag('\\'), "'\\\\'");
    EXPECT_EQ(quote_tag('"'), "'\"'");
    EXPECT_EQ(quote_tag(0x85), "'\\u{85}'");
    EXPECT_EQ(quote_tag(0xe9), "'\xc3\xa9'");
}

TEST(PgMsg, QuoteText) {
    EXPECT_EQ(quote_text(std::string_view("SCRAM-SHA-1\0\0", 13)), "\"SCRAM-SHA-1\\0\\0\"");
    EXPECT_EQ(quote_text("a\"b\\"), "\"a\\\"b\\\\\"");
    EXPECT_EQ(quote_text("it's"), "\"it's\"");
}

TEST(PgMsg, ParseError) {
    auto body = v("SERROR\0C42P01\0Mrelation \"x\" does not exist\0P15\0\0");
    EXPECT_EQ(parse_error(body).message(), "server error 42P01: relation \"x\" does not exist");
    EXPECT_EQ(parse_error(body).kind(), quarry::ErrorKind::Transfer);
    EXPECT_EQ(parse_error(v("Mno code\0")).message(), "server error : no code");
    EXPECT_EQ(parse_error(v("C1\0C2\0")).message(), "server error 2: ");
    // An unterminated field is not used; a trailing lone type byte ends the walk.
    EXPECT_EQ(parse_error(v("C1\0Mcut")).message(), "server error 1: ");
    EXPECT_EQ(parse_error(v("C1\0M")).message(), "server error 1: ");
    EXPECT_EQ(parse_error({}).message(), "server error : ");
    EXPECT_EQ(parse_error(v("M\xff\0")).message(), "server error : \xef\xbf\xbd");
}

TEST(PgMsg, DecodeDataRow) {
    Row row;
    // 3 cells: "ab", NULL (-1), NULL (-2).
    auto body = v("\0\3\0\0\0\2ab\xff\xff\xff\xff\xff\xff\xff\xfe");
    ASSERT_TRUE(decode_data_row(body, row));
    ASSERT_EQ(row.size(), 3u);
    EXPECT_EQ(row[0].value_or("?"), "ab");
    EXPECT_FALSE(row[1]);
    EXPECT_FALSE(row[2]);
    ASSERT_TRUE(decode_data_row(v("\0\0"), row));
    EXPECT_TRUE(row.empty());
    // Trailing bytes after the last cell are ignored.
    ASSERT_TRUE(decode_data_row(v("\0\1\0\0\0\1xjunk"), row));
    EXPECT_EQ(row[0].value_or("?"), "x");
    // Truncated: too short for the count, a missing cell, a cell past the end.
    EXPECT_FALSE(decode_data_row(v("\0"), row));
    EXPECT_FALSE(decode_data_row(v("\0\3\0\0\0\1a\0\0\0\1b"), row));
    EXPECT_FALSE(decode_data_row(v("\0\1\0\0\0\5ab"), row));
    // An absurd count does not cause a large reservation.
    EXPECT_FALSE(decode_data_row(v("\xff\xff\0\0\0\0"), row));
    EXPECT_LT(row.capacity(), 100u);
}

TEST(PgTls, PemCerts) {
    std::string text =
        "comment line\n-----BEGIN CERTIFICATE-----\nAAEC\nAw==\n-----END CERTIFICATE-----\n"
        "-----BEGIN PRIVATE KEY-----\nBBBB\n-----END PRIVATE KEY-----\n"
        "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n-----END CERTIFICATE-----\n"
        "-----BEGIN CERTIFICATE-----\r\n /w \t\n-----END CERTIFICATE-----\n"
        "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n"
        "-----BEGIN CERTIFICATE-----\nAAAA\n";  // unterminated: dropped
    auto certs = pem_certs(text);
    ASSERT_EQ(certs.size(), 3u);
    EXPECT_EQ(certs[0], (std::vector<uint8_t>{0, 1, 2, 3}));
    EXPECT_EQ(certs[1], (std::vector<uint8_t>{0xff}));  // a final group of 2 characters gives one byte
    EXPECT_TRUE(certs[2].empty());
    EXPECT_TRUE(pem_certs("no blocks here").empty());
}

TEST(PgTls, IoErrTexts) {
    auto eof = io_err(quarry::platform::IoError::unexpected_eof());
    EXPECT_EQ(eof.kind(), quarry::ErrorKind::Transfer);
    EXPECT_EQ(eof.message(),
              "postgres closed the connection mid-stream — a server restart, a              pg_terminate_backend, "
              "an idle/statement timeout, or a dropped              network path. Nothing was committed at the "
              "destination (bulk loads              swap only at the end, and a CDC watermark advances only "
              "with its              data), so re-running is safe and is the recovery.");
    EXPECT_EQ(io_err(quarry::platform::IoError::from_errno(ECONNRESET)).message(),
              "postgres wire io: Connection reset by peer (os error 104)");
}

TEST(PgTls, ServerNames) {
    using quarry::platform::ServerNameKind;
    using quarry::platform::tls_server_name;
    struct Case {
        const char* host;
        int kind;  // 0 DNS, 1 IP, -1 refused
    } cases[] = {{"localhost", 0}, {"db.example.com", 0}, {"my_host", 0}, {"a-b.c", 0}, {"127.0.0.1", 1},
                 {"::1", 1},       {"fe80::1", 1},        {"1.2.3", -1},  {"", -1},     {"bad host", -1},
                 {"-x.com", -1},   {"a..b", -1}};
    for (const auto& c : cases) {
        auto n = tls_server_name(c.host);
        if (c.kind < 0) {
            EXPECT_FALSE(n) << c.host;
        } else {
            ASSERT_TRUE(n) << c.host;
            EXPECT_EQ(n->kind, c.kind == 0 ? ServerNameKind::Dns : ServerNameKind::Ip) << c.host;
        }
    }
}

}  // namespace
}  // namespace quarry::wire::walsender
