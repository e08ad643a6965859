// The Iceberg catalog connection without a catalog: the URL and what it
// settles, every refusal with its text (and no secret in any of them), the
// table storage, the answer check and the commit request's body. The calls
// against a catalog are the LiveIceberg suites (iceberg_live_test.cpp).

#include "core/sink/iceberg/iceberg_conn.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "error_text.h"
#include "platform/cancel.h"
#include "scoped_env.h"

namespace quarry::sink::iceberg {
namespace {

using testing::invalid_input_message;
using testing::ScopedEnv;
using testing::transfer_message;

constexpr const char* kKeys = "&access_key_id=AK&secret_access_key=SK";

// The AWS variables unset, so only the URL speaks.
struct NoAwsEnv {
    ScopedEnv key{"AWS_ACCESS_KEY_ID", nullptr};
    ScopedEnv secret{"AWS_SECRET_ACCESS_KEY", nullptr};
    ScopedEnv token{"AWS_SESSION_TOKEN", nullptr};
};

IcebergConn conn_of(const std::string& url, std::optional<std::string_view> env_region = std::nullopt) {
    return IcebergConn::from_url(url, env_region);
}

struct UrlCase {
    std::string url;  // the credentials follow it
    std::string base;
    std::string ns;
    std::string config;  // the configuration request's URL, after the base
};

TEST(IcebergUrl, SettlesBaseNamespaceAndConfigRequest) {
    NoAwsEnv env;
    const std::vector<UrlCase> cases = {
        {"iceberg://localhost:8181/ns?", "http://localhost:8181", "ns", "/v1/config"},
        {"iceberg://catalog.example:8181/ns?", "https://catalog.example:8181", "ns", "/v1/config"},
        {"iceberg://catalog.example/ns?", "https://catalog.example", "ns", "/v1/config"},
        // The engine's one loopback rule: any letter case, 127.0.0.0/8, ::1.
        {"iceberg://LOCALHOST:1/ns?", "http://LOCALHOST:1", "ns", "/v1/config"},
        {"iceberg://127.8.9.10:1/ns?", "http://127.8.9.10:1", "ns", "/v1/config"},
        {"iceberg://[::1]:1/ns?", "http://[::1]:1", "ns", "/v1/config"},
        // A container's host alias crosses a network: the token is not sent in clear.
        {"iceberg://host.docker.internal:1/ns?", "https://host.docker.internal:1", "ns", "/v1/config"},
        {"iceberg://localhost:1/ns?tls=true", "https://localhost:1", "ns", "/v1/config"},
        {"iceberg://localhost:1/ns?tls=1", "https://localhost:1", "ns", "/v1/config"},
        {"iceberg://remote:1/ns?tls=0", "http://remote:1", "ns", "/v1/config"},
        {"iceberg://remote:1/ns?tls=false", "http://remote:1", "ns", "/v1/config"},
        {"iceberg://remote:1/ns?tls=yes", "http://remote:1", "ns", "/v1/config"},
        {"iceberg://remote:1/ns?tls=TRUE", "http://remote:1", "ns", "/v1/config"},
        {"iceberg://remote:1/ns?tls", "http://remote:1", "ns", "/v1/config"},
        {"iceberg://remote:1/ns?tls=", "http://remote:1", "ns", "/v1/config"},
        {"iceberg://h:1/ns?base=/catalog/&tls=1", "https://h:1/catalog", "ns", "/v1/config"},
        {"iceberg://h:1/ns?base=api/v2&tls=1", "https://h:1/api/v2", "ns", "/v1/config"},
        {"iceberg://h:1/ns?base=/&tls=1", "https://h:1", "ns", "/v1/config"},
        {"iceberg://h:1/ns?base=&tls=1", "https://h:1", "ns", "/v1/config"},
        {"iceberg://localhost:1//ns//?", "http://localhost:1", "ns", "/v1/config"},
        {"iceberg://localhost:1/n%41s?", "http://localhost:1", "nAs", "/v1/config"},
        {"iceberg://localhost:1/caf%C3%A9?", "http://localhost:1", "caf\xc3\xa9", "/v1/config"},
        {"iceberg://localhost:1/a+b?", "http://localhost:1", "a+b", "/v1/config"},
        {"iceberg://user:pw@localhost:1/ns?", "http://localhost:1", "ns", "/v1/config"},
        {"iceberg://localhost:1/ns?warehouse=my%20wh%2F1", "http://localhost:1", "ns",
         "/v1/config?warehouse=my%20wh%2F1"},
        {"iceberg://localhost:1/ns?warehouse=a+b", "http://localhost:1", "ns", "/v1/config?warehouse=a%2Bb"},
        {"iceberg://localhost:1/ns?warehouse", "http://localhost:1", "ns", "/v1/config?warehouse="},
        {"iceberg://localhost:1/ns?&&warehouse=w&&", "http://localhost:1", "ns", "/v1/config?warehouse=w"},
        {"iceberg://localhost:1/ns?warehouse=a&warehouse=b", "http://localhost:1", "ns", "/v1/config?warehouse=b"},
        {"iceberg://localhost:1/ns?wa%72ehouse=%41", "http://localhost:1", "ns", "/v1/config?warehouse=A"},
    };
    for (const auto& c : cases) {
        const IcebergConn conn = conn_of(c.url + kKeys);
        EXPECT_EQ(conn.base_url(), c.base) << c.url;
        EXPECT_EQ(conn.namespace_name(), c.ns) << c.url;
        EXPECT_EQ(conn.config_url(), c.base + c.config) << c.url;
        EXPECT_TRUE(conn.prefix().empty());
        EXPECT_FALSE(conn.has_token()) << c.url;
    }
    // A fragment is no part of the query.
    EXPECT_EQ(conn_of(std::string("iceberg://h/ns?") + kKeys + "#&warehouse=w").warehouse(), std::nullopt);
}

TEST(IcebergUrl, CatalogPathsFollowThePrefixAndEncodeNames) {
    NoAwsEnv env;
    const IcebergConn plain = conn_of(std::string("iceberg://localhost:1/my%20ns?token=t") + kKeys);
    EXPECT_TRUE(plain.has_token());
    EXPECT_EQ(plain.catalog_url(plain.namespace_path()), "http://localhost:1/v1/namespaces/my%20ns");
    EXPECT_EQ(plain.catalog_url(plain.table_path("t a/b")),
              "http://localhost:1/v1/namespaces/my%20ns/tables/t%20a%2Fb");
    EXPECT_EQ(plain.catalog_url(plain.table_path("..")), "http://localhost:1/v1/namespaces/my%20ns/tables/..");
    EXPECT_EQ(enc_q("AZaz09-._~ /+%&=\xc3\xa9"), "AZaz09-._~%20%2F%2B%25%26%3D%C3%A9");
}

TEST(IcebergUrl, RegionAndCredentials) {
    NoAwsEnv env;
    EXPECT_EQ(conn_of(std::string("iceberg://h/ns?region=a&region=b") + kKeys).region(), "b");
    EXPECT_EQ(conn_of(std::string("iceberg://h/ns?region=") + kKeys, "eu-west-1").region(), "");
    EXPECT_EQ(conn_of(std::string("iceberg://h/ns?") + kKeys, "eu-west-1").region(), "eu-west-1");
    EXPECT_EQ(conn_of(std::string("iceberg://h/ns?") + kKeys, "").region(), "");
    EXPECT_EQ(conn_of(std::string("iceberg://h/ns?") + kKeys).region(), "us-east-1");

    const IcebergConn c = conn_of("iceberg://h/ns?access_key_id=A%2BK&secret_access_key=S%26K&session_token=T+1");
    EXPECT_EQ(c.creds().access_key_id, "A+K");
    EXPECT_EQ(c.creds().secret_access_key, "S&K");
    EXPECT_EQ(c.creds().session_token, "T+1");
    {
        ScopedEnv key("AWS_ACCESS_KEY_ID", "EK");
        ScopedEnv secret("AWS_SECRET_ACCESS_KEY", "ES");
        const IcebergConn from_env = conn_of("iceberg://h/ns");
        EXPECT_EQ(from_env.creds().access_key_id, "EK");
        EXPECT_EQ(from_env.creds().secret_access_key, "ES");
        EXPECT_FALSE(from_env.creds().session_token.has_value());
    }
    EXPECT_EQ(conn_of(std::string("iceberg://h/ns?endpoint=http://127.0.0.1:9/") + kKeys).endpoint(),
              "http://127.0.0.1:9/");
}

TEST(IcebergUrl, RefusalsInReadingOrder) {
    NoAwsEnv env;
    const std::string supported =
        " (supported: warehouse, base, token, tls, endpoint, region, access_key_id, secret_access_key, "
        "session_token)";
    const std::string no_host =
        "iceberg url needs the REST catalog host: iceberg://<host[:port]>/<namespace>?warehouse=…[&base=catalog]"
        "[&endpoint=…][&access_key_id=…&secret_access_key=…]";
    const std::string no_ns = "iceberg url needs a namespace: iceberg://host:port/<namespace>";
    const std::string escape =
        "iceberg url: invalid percent-escape in a url component — percent-encode it fully, e.g. quote(value, "
        "safe='')";
    auto multi = [](const char* ns) {
        return "iceberg: multi-level namespace '" + std::string(ns) +
               "' isn't supported yet — use a single-level namespace";
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"iceberg://h:99999/ns", "iceberg url: invalid port number\n  read as: iceberg://h:99999"},
        {"iceberg:/ns", no_host},
        {"iceberg:///ns", no_host},
        {"iceberg:ns", no_host},
        {"iceberg://h", no_ns},
        {"iceberg://h/", no_ns},
        {"iceberg://h//", no_ns},
        {"iceberg://h/a/b", multi("a/b")},
        {"iceberg://h/a.b", multi("a.b")},
        {"iceberg://h/a%2Fb", multi("a/b")},
        {"iceberg://h/a%2eb", multi("a.b")},
        {"iceberg://h/a%zzb", escape},
        {"iceberg://h/ns%4", escape},
        {"iceberg://h/ns%", escape},
        {"iceberg://h/%C3", "iceberg url is not UTF-8: incomplete utf-8 byte sequence from index 0"},
        {"iceberg://h/ns?warehouse=%FF", "iceberg url is not UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
        {"iceberg://h/ns?warehouse=a%4", escape},
        {"iceberg://h/ns?wh%zz=1", escape},
        {"iceberg://h/ns?Warehouse=w", "unknown iceberg url parameter 'Warehouse'" + supported},
        {"iceberg://h/ns?TOKEN=w", "unknown iceberg url parameter 'TOKEN'" + supported},
        {"iceberg://h/ns?format=parquet", "unknown iceberg url parameter 'format'" + supported},
        {"iceberg://h/ns?warehouse=w",
         "s3: no credentials — pass ?access_key_id=…&secret_access_key=… or set AWS_ACCESS_KEY_ID / "
         "AWS_SECRET_ACCESS_KEY"},
        {"iceberg://h/ns?access_key_id=AK", "s3: access_key_id set but secret_access_key missing"},
    };
    for (const auto& [url, message] : cases)
        EXPECT_EQ(invalid_input_message([&] { (void)conn_of(url); }), message) << url;
}

// Secrets written with "&", "%", "@" and "/", raw and encoded, through every
// refusal of the URL and of the table storage: no piece of a secret shows.
TEST(IcebergUrl, NoRefusalShowsASecret) {
    NoAwsEnv env;
    struct Secret {
        std::string raw;      // as the user may paste it
        std::string encoded;  // as it should be written
    };
    const std::vector<Secret> secrets = {
        {"Tok3nAmp&Tail3nd", "Tok3nAmp%26Tail3nd"},
        {"Tok3nPct%zzTail3nd", "Tok3nPct%25zzTail3nd"},
        {"Tok3nAt@Tail3nd", "Tok3nAt%40Tail3nd"},
        {"Tok3nSl/Tail3nd", "Tok3nSl%2FTail3nd"},
        {"Tok3nMix&%@/Tail3nd", "Tok3nMix%26%25%40%2FTail3nd"},
    };
    // The pieces of a secret that could identify it.
    auto pieces = [](const std::string& s) {
        std::vector<std::string> out;
        size_t start = 0;
        while (start <= s.size()) {
            size_t end = s.find_first_of("&%@/", start);
            if (end == std::string::npos) end = s.size();
            if (end - start >= 4) out.push_back(s.substr(start, end - start));
            start = end + 1;
        }
        return out;
    };
    // The refusals, each a URL with "{S}" where a secret goes.
    const std::vector<std::string> shapes = {
        "iceberg://h:99999/ns?token={S}",                                              // does not parse
        "iceberg://h:99999/ns?secret_access_key={S}&access_key_id=AK",                 // does not parse
        "iceberg://h:1/ns?session_token={S}&x@y:1",                                    // ":" and "@" after the secret
        "iceberg:///ns?token={S}",                                                     // no host
        "iceberg://h/?token={S}",                                                      // no namespace
        "iceberg://h/a.b?token={S}",                                                   // multi-level
        "iceberg://h/ns?token={S}&bogus=1",                                            // unknown key
        "iceberg://h/ns?secret_access_key={S}&x=%zz",                                  // bad escape
        "iceberg://h/ns?token={S}&warehouse=%FF",                                      // not UTF-8
        "iceberg://h/ns?token={S}",                                                    // no credentials
        "iceberg://h/ns?access_key_id=AK&token={S}",                                   // no secret key
        "iceberg://h/ns?access_key_id=AK&secret_access_key={S}&endpoint=127.0.0.1:9",  // storage: no scheme
        "iceberg://h/ns?access_key_id=AK&session_token={S}&secret_access_key=SK",      // storage: v1, v3, gs://
    };
    std::vector<TableMetadata> tables(4);
    tables[0].format_version = 1;
    tables[1].format_version = 3;
    tables[2].location = "gs://bucket/t";
    tables[3].location = "s3://bucket/t";
    int refused = 0;
    for (const auto& shape : shapes) {
        for (const auto& secret : secrets) {
            for (const std::string* written : {&secret.raw, &secret.encoded}) {
                std::string url = shape;
                url.replace(url.find("{S}"), 3, *written);
                std::vector<std::string> messages;
                try {
                    const IcebergConn conn = conn_of(url);
                    for (const auto& t : tables) {
                        try {
                            (void)storage_for(conn, t);
                        } catch (const Error& e) {
                            messages.push_back(e.message());
                        }
                    }
                } catch (const Error& e) {
                    messages.push_back(e.message());
                }
                for (const auto& m : messages) {
                    ++refused;
                    for (const auto& piece : pieces(secret.raw))
                        EXPECT_EQ(m.find(piece), std::string::npos) << url << "\n" << m;
                }
            }
        }
    }
    EXPECT_GT(refused, static_cast<int>(shapes.size() * secrets.size()));
    // The tail of a secret that held an unencoded "&" is not named either.
    EXPECT_EQ(invalid_input_message([] { (void)conn_of("iceberg://h/ns?token=ab&Tail3nd&access_key_id=A"); }),
              "unknown iceberg url parameter <7 chars, hidden> right after token — a '&' inside that value must be "
              "percent-encoded as %26 (supported: warehouse, base, token, tls, endpoint, region, access_key_id, "
              "secret_access_key, session_token)");
}

TEST(IcebergStorage, LocationsAndAddressing) {
    NoAwsEnv env;
    struct Case {
        std::string query;
        std::string location;
        std::string bucket, key_prefix, shown_location, base, host;
        bool path_style;
    };
    const std::vector<Case> cases = {
        {"region=eu-west-1", "s3://bucket/warehouse/db/t/", "bucket", "warehouse/db/t/", "s3://bucket/warehouse/db/t",
         "https://bucket.s3.eu-west-1.amazonaws.com", "bucket.s3.eu-west-1.amazonaws.com", false},
        {"", "s3a://bucket", "bucket", "", "s3a://bucket", "https://bucket.s3.us-east-1.amazonaws.com",
         "bucket.s3.us-east-1.amazonaws.com", false},
        {"", "s3://bucket//deep//t//", "bucket", "deep//t/", "s3://bucket//deep//t",
         "https://bucket.s3.us-east-1.amazonaws.com", "bucket.s3.us-east-1.amazonaws.com", false},
        {"endpoint=http://127.0.0.1:9000/", "s3://b/t", "b", "t/", "s3://b/t", "http://127.0.0.1:9000",
         "127.0.0.1:9000", true},
        {"endpoint=https%3A%2F%2Fminio.lan%3A9443%2F%2F&region=r1", "s3://b/", "b", "", "s3://b",
         "https://minio.lan:9443", "minio.lan:9443", true},
    };
    for (const auto& c : cases) {
        const IcebergConn conn = conn_of("iceberg://h/ns?" + c.query + kKeys);
        TableMetadata m;
        m.location = c.location;
        const TableStorage s = storage_for(conn, m);
        EXPECT_EQ(s.s3.bucket(), c.bucket) << c.location;
        EXPECT_EQ(s.key_prefix, c.key_prefix) << c.location;
        EXPECT_EQ(s.location, c.shown_location) << c.location;
        EXPECT_EQ(s.s3.base_url(), c.base) << c.location;
        EXPECT_EQ(s.s3.host(), c.host) << c.location;
        EXPECT_EQ(s.s3.path_style(), c.path_style) << c.location;
        EXPECT_TRUE(s.s3.prefix().empty());
        EXPECT_EQ(s.s3.region(), conn.region());
        EXPECT_EQ(s.s3.creds().secret_access_key, "SK");
    }
    EXPECT_EQ(split_s3_uri("s3:///k").bucket, "");  // not refused here
    EXPECT_EQ(split_s3_uri("s3://b/a/b/").key, "a/b");
}

TEST(IcebergStorage, Refusals) {
    NoAwsEnv env;
    const IcebergConn conn = conn_of(std::string("iceberg://h/ns?") + kKeys);
    const IcebergConn no_scheme = conn_of(std::string("iceberg://h/ns?endpoint=127.0.0.1:9000/") + kKeys);
    TableMetadata m;
    m.location = "s3://b/t";
    auto refusal = [](const IcebergConn& c, const TableMetadata& t) {
        return invalid_input_message([&] { (void)storage_for(c, t); });
    };
    EXPECT_EQ(refusal(no_scheme, m),
              "s3 endpoint must include a scheme, e.g. http://127.0.0.1:9000 — got '127.0.0.1:90…'");
    for (const char* location : {"gs://b/t", "S3://b/t", "file:///t", "b/t", ""})
        EXPECT_EQ(refusal(conn,
                          [&] {
                              TableMetadata t;
                              t.location = location;
                              return t;
                          }()),
                  "iceberg: table location '" + std::string(location) +
                      "' isn't s3:// — only S3-compatible storage is supported for now");
    m.format_version = 1;
    EXPECT_EQ(refusal(conn, m),
              "iceberg: this is a format-version 1 table — quarry writes v2 tables only (v1 is legacy; recreate "
              "the table as v2)");
    m.format_version = 3;
    EXPECT_EQ(refusal(conn, m),
              "iceberg: this is a format-version 3 table — quarry writes v2 tables only (v3 row lineage is not "
              "written yet)");
}

http::Response answer(uint16_t status, std::string body) {
    http::Response r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

constexpr std::string_view kAnswerUrl = "http://127.0.0.1:1/v1/config?warehouse=w";

TEST(IcebergAnswers, BodyOkQuotesAShortCleanBody) {
    NoAwsEnv env;
    const IcebergConn conn = conn_of(
        "iceberg://h/ns?token=Tok%2Fen9&access_key_id=AK&secret_access_key=Sec9ret&"
        "session_token=Sess9ion");
    EXPECT_EQ(conn.body_ok(answer(200, " {\"a\": [1]} \n"), "x", kAnswerUrl)["a"][0], 1);
    EXPECT_EQ(conn.body_ok(answer(201, "\"text\""), "x", kAnswerUrl), "text");

    // 499 "é" (2 bytes each) and one more byte: the cut at 500 bytes ends before the character it would split.
    std::string long_body(1, 'x');
    for (int i = 0; i < 600; ++i) long_body += "\xc3\xa9";
    const std::string m =
        transfer_message([&] { (void)conn.body_ok(answer(400, long_body), "load table", kAnswerUrl); });
    EXPECT_EQ(m, "iceberg catalog load table: 400 Bad Request " + long_body.substr(0, 499));
    EXPECT_EQ(transfer_message([&] { (void)conn.body_ok(answer(599, "a\r\nb"), "config", kAnswerUrl); }),
              "iceberg catalog config: 599 <unknown status code> a b");
    EXPECT_EQ(transfer_message([&] { (void)conn.body_ok(answer(401, ""), "config", kAnswerUrl); }),
              "iceberg catalog config: 401 Unauthorized ");
    EXPECT_EQ(transfer_message([&] {
                  (void)conn.body_ok(answer(403, "bad Tok/en9 for key AK (Sec9ret, Sess9ion) \xff"), "commit",
                                     kAnswerUrl);
              }),
              "iceberg catalog commit: 403 Forbidden bad <hidden> for key AK (<hidden>, <hidden>) \xef\xbf\xbd");

    for (const char* body : {"", "<html>nope</html>", "{\"a\": 1} trailing", "{"})
        EXPECT_TRUE(transfer_message([&] {
                        (void)conn.body_ok(answer(200, body), "create namespace", kAnswerUrl);
                    }).starts_with("iceberg catalog create namespace: bad JSON: "))
            << body;
    const std::string echoed =
        transfer_message([&] { (void)conn.body_ok(answer(200, "Tok/en9"), "commit", kAnswerUrl); });
    EXPECT_EQ(echoed.find("Tok/en9"), std::string::npos) << echoed;
}

TEST(IcebergAnswers, CommitBodyKeepsTheOrderOfTheLists) {
    NoAwsEnv env;
    const IcebergConn conn = conn_of(std::string("iceberg://h/my%20ns?") + kKeys);
    const std::vector<TableRequirement> reqs = {AssertTableUuid{"u"}, AssertRefSnapshotId{"main", std::nullopt}};
    const std::vector<TableUpdate> ups = {SetProperties{{{"k", "v"}}}, RemoveProperties{{"old"}}};
    const Json body = Json::parse(conn.commit_body("t a/b", reqs, ups));
    EXPECT_EQ(body["identifier"], Json::parse(R"({"namespace": ["my ns"], "name": "t a/b"})"));
    ASSERT_EQ(body["requirements"].size(), 2u);
    EXPECT_EQ(body["requirements"][0]["type"], "assert-table-uuid");
    EXPECT_TRUE(body["requirements"][1]["snapshot-id"].is_null());
    EXPECT_EQ(body["updates"][0]["action"], "set-properties");
    EXPECT_EQ(body["updates"][1]["action"], "remove-properties");
    EXPECT_EQ(body.size(), 3u);
}

}  // namespace
}  // namespace quarry::sink::iceberg
