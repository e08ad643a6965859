#include "core/sink/s3/s3_conn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/common/error.h"
#include "core/sink/object_keys.h"
#include "error_text.h"
#include "platform/cancel.h"
#include "scoped_env.h"

namespace quarry::sink::s3 {
namespace {

using namespace std::chrono_literals;
using testing::invalid_input_message;
using testing::ScopedEnv;

constexpr std::string_view kCreds = "access_key_id=AKID&secret_access_key=SK";

// The URL with test credentials added to its query.
std::string with_creds(std::string_view url) {
    std::string out(url);
    out += out.find('?') == std::string::npos ? '?' : '&';
    out += kCreds;
    return out;
}

TEST(S3Url, ReadsBucketPrefixRegionAndAddressing) {
    struct Case {
        const char* url;
        const char* env_region;  // nullptr: AWS_REGION unset
        const char* bucket;
        const char* prefix;
        const char* region;
        const char* base_url;
        const char* host;
        bool path_style;
    };
    const Case cases[] = {
        {"s3://bkt", nullptr, "bkt", "", "us-east-1", "https://bkt.s3.us-east-1.amazonaws.com",
         "bkt.s3.us-east-1.amazonaws.com", false},
        {"s3://bkt/data", nullptr, "bkt", "data/", "us-east-1", "https://bkt.s3.us-east-1.amazonaws.com",
         "bkt.s3.us-east-1.amazonaws.com", false},
        {"s3://bkt/data/", nullptr, "bkt", "data/", "us-east-1", nullptr, nullptr, false},
        {"s3://bkt/a//b/", nullptr, "bkt", "a//b/", "us-east-1", nullptr, nullptr, false},
        {"s3://bkt/a%2Fb", nullptr, "bkt", "a/b/", "us-east-1", nullptr, nullptr, false},
        {"s3://bkt/", nullptr, "bkt", "", "us-east-1", nullptr, nullptr, false},
        {"s3://bkt//", nullptr, "bkt", "", "us-east-1", nullptr, nullptr, false},
        {"s3://bkt/%C3%A9t%C3%A9/x", nullptr, "bkt", "\xc3\xa9t\xc3\xa9/x/", "us-east-1", nullptr, nullptr, false},
        {"s3://bkt/a+b", nullptr, "bkt", "a+b/", "us-east-1", nullptr, nullptr, false},
        // The host as written; user, password and port are no part of it.
        {"s3://my.bucket/x", nullptr, "my.bucket", "x/", "us-east-1", "https://my.bucket.s3.us-east-1.amazonaws.com",
         nullptr, false},
        {"s3://user:pw@bkt:9000/x", nullptr, "bkt", "x/", "us-east-1", nullptr, nullptr, false},
        {"s3://bkt?region=eu-west-1", "ap-south-1", "bkt", "", "eu-west-1", "https://bkt.s3.eu-west-1.amazonaws.com",
         "bkt.s3.eu-west-1.amazonaws.com", false},
        {"s3://bkt", "ap-south-1", "bkt", "", "ap-south-1", nullptr, nullptr, false},
        // An empty region counts, the variable's too.
        {"s3://bkt?region=", "ap-south-1", "bkt", "", "", nullptr, nullptr, false},
        {"s3://bkt", "", "bkt", "", "", nullptr, nullptr, false},
        {"s3://bkt?region=a&region=b", nullptr, "bkt", "", "b", nullptr, nullptr, false},
        {"s3://bkt?&&format=parquet&", nullptr, "bkt", "", "us-east-1", nullptr, nullptr, false},
        {"s3://bkt/p?endpoint=http://127.0.0.1:9000/", nullptr, "bkt", "p/", "us-east-1", "http://127.0.0.1:9000",
         "127.0.0.1:9000", true},
        {"s3://bkt?endpoint=http%3A%2F%2F127.0.0.1%3A9000%2F%2F", nullptr, "bkt", "", "us-east-1",
         "http://127.0.0.1:9000", "127.0.0.1:9000", true},
        // The scheme is the user's choice, and is not examined.
        {"s3://bkt?endpoint=ftp://store.example", nullptr, "bkt", "", "us-east-1", "ftp://store.example",
         "store.example", true},
    };
    for (const auto& c : cases) {
        const auto env_region = c.env_region ? std::optional<std::string_view>(c.env_region) : std::nullopt;
        const S3Conn conn = S3Conn::parse(with_creds(c.url), env_region);
        EXPECT_EQ(conn.bucket(), c.bucket) << c.url;
        EXPECT_EQ(conn.prefix(), c.prefix) << c.url;
        EXPECT_EQ(conn.region(), c.region) << c.url;
        if (c.base_url) {
            EXPECT_EQ(conn.base_url(), c.base_url) << c.url;
        }
        if (c.host) {
            EXPECT_EQ(conn.host(), c.host) << c.url;
        }
        EXPECT_EQ(conn.path_style(), c.path_style) << c.url;
        // The host the HTTP client takes from the URL is the signed one.
        EXPECT_EQ(conn.base_url().substr(conn.base_url().find("://") + 3), conn.host()) << c.url;
    }
}

constexpr std::string_view kSupported =
    " (supported: format, region, endpoint, access_key_id, secret_access_key, session_token)";

TEST(S3Url, RefusalsInReadingOrder) {
    const std::string bucket =
        "s3 url needs a bucket: s3://<bucket>[/prefix]?format=parquet[&endpoint=…][&region=…]"
        "[&access_key_id=…&secret_access_key=…]";
    const std::string csv =
        "s3: format=csv is not supported yet (the single-object CSV guarantee needs an S3-side concat that is "
        "still on the roadmap) — use format=parquet";
    const std::string escape =
        "s3 url: invalid percent-escape in a url component — percent-encode it fully, e.g. quote(value, safe='')";
    const std::string no_scheme = "s3 endpoint must include a scheme, e.g. http://127.0.0.1:9000 — got '";
    struct Case {
        std::string url;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"s3:///data", bucket},
        // Host names ignore case: this one would reach the bucket "my.bucket".
        {"s3://My.Bucket/x", "s3 url: 'My.Bucket' is not an S3 bucket name: it may hold only lower-case letters, "
                             "digits, \".\", \"-\""},
        {"s3://../x", "s3 url: '..' is not an S3 bucket name: it is 2 characters long, where 3 to 63 are allowed"},
        {"s3://bkt?format=csv", csv},
        {"s3://bkt?format=CSV", "s3 url: unknown format 'CSV' (supported: parquet)"},
        {"s3://bkt?format=", "s3 url: unknown format '' (supported: parquet)"},
        {"s3://bkt?Format=parquet", "unknown s3 url parameter 'Format'" + std::string(kSupported)},
        {"s3://bkt?flag", "unknown s3 url parameter 'flag'" + std::string(kSupported)},
        {"s3://bkt?bogus=1&format=csv", "unknown s3 url parameter 'bogus'" + std::string(kSupported)},
        {"s3://bkt?format=csv&bogus=1", "unknown s3 url parameter 'bogus'" + std::string(kSupported)},
        {"s3://bkt?b%C3%A9=1", "unknown s3 url parameter 'b\xc3\xa9'" + std::string(kSupported)},
        {"s3://bkt?endpoint=localhost:9000", no_scheme + "localhost:90…'"},
        {"s3://bkt?endpoint=", no_scheme + "…'"},
        {"s3://bkt?endpoint=//", no_scheme + "…'"},
        {"s3://bkt/a%4", escape},
        {"s3://bkt/a%zz/b", escape},
        {"s3://bkt?region=%4", escape},
        {"s3://bkt?%zz=1", escape},
        {"s3://bkt/%FF", "s3 url path is not UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
        {"s3://bkt?region=ab%C3", "s3 url path is not UTF-8: incomplete utf-8 byte sequence from index 2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(invalid_input_message([&] { (void)S3Conn::parse(with_creds(c.url), {}); }), c.message) << c.url;
    // A text that is no URL at all gets the URL reader's refusal.
    EXPECT_TRUE(invalid_input_message([] { (void)S3Conn::parse("bkt/data", {}); }).starts_with("s3 url: "));
}

TEST(S3Url, CredentialsFromTheUrlElseTheEnvironment) {
    ScopedEnv key("AWS_ACCESS_KEY_ID", nullptr), secret("AWS_SECRET_ACCESS_KEY", nullptr),
        token("AWS_SESSION_TOKEN", nullptr);
    EXPECT_EQ(invalid_input_message([] { (void)S3Conn::parse("s3://bkt", {}); }),
              "s3: no credentials — pass ?access_key_id=…&secret_access_key=… or set AWS_ACCESS_KEY_ID / "
              "AWS_SECRET_ACCESS_KEY");
    EXPECT_EQ(invalid_input_message([] { (void)S3Conn::parse("s3://bkt?access_key_id=AK", {}); }),
              "s3: access_key_id set but secret_access_key missing");
    // The parameters are read before the credentials are looked for.
    EXPECT_EQ(invalid_input_message([] { (void)S3Conn::parse("s3://bkt?format=xml", {}); }),
              "s3 url: unknown format 'xml' (supported: parquet)");

    const S3Conn url = S3Conn::parse("s3://bkt?access_key_id=A%2BK&secret_access_key=s%2Fk+x&session_token=t%26", {});
    EXPECT_EQ(url.creds().access_key_id, "A+K");
    EXPECT_EQ(url.creds().secret_access_key, "s/k+x");
    EXPECT_EQ(url.creds().session_token, std::optional<std::string>("t&"));

    ScopedEnv k2("AWS_ACCESS_KEY_ID", "ENVKEY"), s2("AWS_SECRET_ACCESS_KEY", "envsecret");
    const S3Conn env = S3Conn::parse("s3://bkt?access_key_id=", {});
    EXPECT_EQ(env.creds().access_key_id, "");
    EXPECT_EQ(env.creds().secret_access_key, "envsecret");
    EXPECT_FALSE(env.creds().session_token);
}

// Every refusal, with credentials that hold URL syntax written into the URL
// as they are: no message shows a credential or a piece of one.
TEST(S3Url, NoRefusalShowsACredential) {
    const std::vector<std::string> values = {
        "Qx7Zt&Lm9Wp=Rr4Kd", "Hy6Vb/Nc3Jq+Tz8Fw?Gk5Ms", "Pd2Xn#Wq4Lc", "Jv7Ky@Bt5Rh:Sn3Dm", "Zc8Ln%zzFq6Tw",
        "Mk4Rs[Ww9Qp]",      "Ub3Gd%FFHe7Ja",           "Yt5Hn&Op2Lk",
    };
    // {c}: where the credentials go.
    const std::vector<std::string> refusals = {
        "s3:///pre?{c}",          "s3://bkt?bogus=1&{c}",    "s3://bkt?{c}&bogus=1",
        "s3://bkt?format=csv&{c}", "s3://bkt?{c}&format=orc", "s3://bkt?endpoint=minio:9000&{c}",
        "s3://bkt/%zz?{c}",        "s3://bkt/%FF?{c}",        "s3://bkt:99999999/x?{c}",
        "s3://Ak1:{v}@/x?{c}",
    };
    std::vector<std::string> runs;  // the values' letter-and-digit runs
    for (const auto& v : values) {
        for (size_t i = 0; i < v.size();) {
            size_t j = i;
            while (j < v.size() && std::isalnum(static_cast<unsigned char>(v[j]))) ++j;
            if (j - i >= 4) runs.push_back(v.substr(i, j - i));
            i = j == i ? i + 1 : j;
        }
    }
    ScopedEnv key("AWS_ACCESS_KEY_ID", nullptr), secret("AWS_SECRET_ACCESS_KEY", nullptr);
    auto message_of = [](const std::string& url) {
        try {
            (void)S3Conn::parse(url, {});
        } catch (const Error& e) {
            return e.message();
        }
        return std::string();
    };
    size_t refused = 0;
    auto check = [&](const std::string& url) {
        const std::string message = message_of(url);
        refused += message.empty() ? 0 : 1;
        for (const auto& run : runs) EXPECT_EQ(message.find(run), std::string::npos) << url << "\n" << message;
    };
    auto fill = [](std::string text, std::string_view name, std::string_view value) {
        const size_t at = text.find(name);
        if (at != std::string::npos) text.replace(at, name.size(), value);
        return text;
    };
    for (const auto& v : values) {
        const std::vector<std::string> creds = {
            "access_key_id=" + v + "&secret_access_key=Sk1Sk1",
            "access_key_id=Ak1Ak1&secret_access_key=" + v,
            "access_key_id=Ak1Ak1&secret_access_key=Sk1Sk1&session_token=" + v,
        };
        for (const auto& refusal : refusals)
            for (const auto& c : creds) check(fill(fill(refusal, "{c}", c), "{v}", v));
        // The refusals of missing credentials.
        check("s3://bkt?access_key_id=" + v);
        check("s3://bkt?access_key_id=Ak1Ak1&session_token=" + v);
    }
    EXPECT_GT(refused, values.size() * refusals.size() * 2);
}

TEST(S3Url, APieceAfterACredentialIsNotShown) {
    EXPECT_EQ(
        invalid_input_message([] { (void)S3Conn::parse("s3://bkt?access_key_id=AK&secret_access_key=ab&cd=ef", {}); }),
        "unknown s3 url parameter <2 chars, hidden> right after secret_access_key — a '&' inside that value "
        "must be percent-encoded as %26" +
            std::string(kSupported));
}

TEST(S3Paths, SegmentsAndKeys) {
    EXPECT_EQ(enc_seg("\xc3\xa9~"), "%C3%A9~");
    EXPECT_EQ(enc_seg("AZaz09-._~ /+=&%"), "AZaz09-._~%20%2F%2B%3D%26%25");
    EXPECT_EQ(enc_seg(""), "");

    const S3Conn vh = S3Conn::parse(with_creds("s3://bkt"), {});
    const S3Conn ps = S3Conn::parse(with_creds("s3://bkt?endpoint=http://127.0.0.1:9"), {});
    // A URL refuses such a bucket; a table location's bucket comes through as it is.
    const S3Conn odd = S3Conn::for_bucket({"AK", "SK", std::nullopt}, "b%20k", "us-east-1", "http://127.0.0.1:9");
    struct Case {
        const char* key;
        const char* virtual_hosted;
        const char* path_style;
    };
    const Case cases[] = {
        {"run/a b.parquet", "/run/a%20b.parquet", "/bkt/run/a%20b.parquet"},
        {"", "/", "/bkt/"},
        {"x/", "/x/", "/bkt/x/"},
        {"/lead", "//lead", "/bkt//lead"},
        {"a//b", "/a//b", "/bkt/a//b"},
        {"a&b<c>'\"\xc3\xa9?#%", "/a%26b%3Cc%3E%27%22%C3%A9%3F%23%25", "/bkt/a%26b%3Cc%3E%27%22%C3%A9%3F%23%25"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vh.uri_for(c.key), c.virtual_hosted) << c.key;
        EXPECT_EQ(ps.uri_for(c.key), c.path_style) << c.key;
    }
    EXPECT_EQ(vh.bucket_root(), "/");
    EXPECT_EQ(ps.bucket_root(), "/bkt");
    EXPECT_EQ(odd.bucket(), "b%20k");  // as written, encoded again in paths
    EXPECT_EQ(odd.uri_for("k"), "/b%2520k/k");
}

TEST(S3Paths, DecodeComponent) {
    EXPECT_EQ(decode_component("%C3%A9"), "\xc3\xa9");
    EXPECT_EQ(decode_component("%c3%a9"), "\xc3\xa9");
    EXPECT_EQ(decode_component("a+b"), "a+b");
    EXPECT_EQ(decode_component(""), "");
    for (const char* bad : {"%", "%4", "a%4", "%zz", "%4g", "%%41"})
        EXPECT_TRUE(
            invalid_input_message([&] { (void)decode_component(bad); }).starts_with("s3 url: invalid percent-escape"))
            << bad;
}

TEST(S3Request, SignedRequestShape) {
    const S3Conn ps = S3Conn::parse(
        "s3://bkt?endpoint=http://127.0.0.1:9&access_key_id=AK&secret_access_key=SK&"
        "session_token=TOK",
        {});
    const http::Request r = ps.signed_request("GET", "/bkt", {{"uploads", ""}, {"prefix", "a b/"}, {"key-marker", "é"}},
                                              "", "UNSIGNED-PAYLOAD", {{"range", "bytes=0-9"}}, "20260102T030405Z");
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.url, "http://127.0.0.1:9/bkt?uploads=&prefix=a%20b%2F&key-marker=%C3%A9");
    std::vector<std::string> names;
    for (const auto& [n, v] : r.headers) names.push_back(n);
    EXPECT_EQ(names, (std::vector<std::string>{"authorization", "x-amz-date", "x-amz-content-sha256",
                                               "x-amz-security-token", "range"}));
    EXPECT_TRUE(r.headers[0].second.starts_with(
        "AWS4-HMAC-SHA256 Credential=AK/20260102/us-east-1/s3/aws4_request, "
        "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date;x-amz-security-token, Signature="));
}

TEST(S3Check, StatusLineAndTheStartOfTheBody) {
    const S3Conn conn = S3Conn::parse("s3://bkt?access_key_id=AK&secret_access_key=Se%2FcRet&session_token=T0ken", {});
    auto check_of = [&](uint16_t status, std::string body) {
        http::Response r;
        r.status = status;
        r.body = std::move(body);
        return testing::transfer_message([&] { (void)conn.check(std::move(r), "list"); });
    };
    http::Response ok;
    ok.status = 204;
    ok.body = "fine";
    EXPECT_EQ(conn.check(std::move(ok), "delete"), "fine");

    EXPECT_EQ(check_of(404, "<Error>\n<Code>NoSuchKey</Code>\r\n</Error>"),
              "s3 list: 404 Not Found <Error> <Code>NoSuchKey</Code> </Error>");
    EXPECT_EQ(check_of(599, ""), "s3 list: 599 <unknown status code> ");
    // 1,000 bytes whose 400th byte is inside a two-byte character: the cut
    // keeps the whole characters before it.
    const std::string body = std::string(399, 'a') + "\xc3\xa9" + std::string(599, 'b');
    EXPECT_EQ(check_of(403, body), "s3 list: 403 Forbidden " + std::string(399, 'a'));
    EXPECT_EQ(check_of(403, std::string(1000, 'z')), "s3 list: 403 Forbidden " + std::string(400, 'z'));
    // A service quoting the signed request back does not show the secrets.
    const std::string quoted = check_of(403, "<CanonicalRequest>x-amz-security-token:T0ken Se/cRet</CanonicalRequest>");
    EXPECT_EQ(quoted,
              "s3 list: 403 Forbidden <CanonicalRequest>x-amz-security-token:<hidden> <hidden></CanonicalRequest>");
}

TEST(S3Xml, TagsAndEntities) {
    EXPECT_EQ(xml_tag("<Key>a</Key><Key>b</Key>", "Key"), std::optional<std::string>("a"));
    EXPECT_EQ(xml_tags("<Key>a</Key><Key>b</Key>", "Key"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(xml_tag("<Key>a", "Key"), std::nullopt);
    EXPECT_TRUE(xml_tags("<Key>a", "Key").empty());
    EXPECT_EQ(xml_tags("<Key>a</Key><Key>b", "Key"), (std::vector<std::string>{"a"}));
    EXPECT_EQ(xml_tag("<Key></Key>", "Key"), std::optional<std::string>(""));
    EXPECT_EQ(xml_tag("<KeyCount>3</KeyCount>", "Key"), std::nullopt);
    EXPECT_EQ(xml_tag("<Key a=\"1\">x</Key><Key/>", "Key"), std::nullopt);
    EXPECT_EQ(xml_tag("<T><T>x</T></T>", "T"), std::optional<std::string>("<T>x"));
    // The five named entities and character references, decimal and hex.
    EXPECT_EQ(xml_tag("<Key>a&amp;b&lt;c&gt;&quot;&apos;&#233;&#xE9;&#X41;&#x1F600;&amp;amp;</Key>", "Key"),
              std::optional<std::string>("a&b<c>\"'\xc3\xa9\xc3\xa9&#X41;\xf0\x9f\x98\x80&amp;"));
    // What is no reference stays as written.
    EXPECT_EQ(xml_tag("<Key>& &x; &#; &#x; &#xZZ; &#0; &#xD800; &#x110000; &amp</Key>", "Key"),
              std::optional<std::string>("& &x; &#; &#x; &#xZZ; &#0; &#xD800; &#x110000; &amp"));
    EXPECT_EQ(xml_tags("<Key>&lt;1&gt;</Key><Key>2&amp;</Key>", "Key"), (std::vector<std::string>{"<1>", "2&"}));
}

TEST(S3Status, RegisteredPhrases) {
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(416), "416 Range Not Satisfiable");
    EXPECT_EQ(status_text(503), "503 Service Unavailable");
    EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

// Nothing listens on port 1 of the loopback: every attempt fails to connect.
TEST(S3Retry, TransportFailuresWaitTwiceThenFail) {
    std::vector<std::chrono::milliseconds> waits;
    S3Hooks hooks;
    hooks.wait = [&](std::chrono::milliseconds w, const platform::CancelToken&) { waits.push_back(w); };
    const S3Conn conn = S3Conn::parse(with_creds("s3://bkt?endpoint=http://127.0.0.1:1"), {}, hooks);
    platform::CancelToken cancel;
    const std::string message = testing::transfer_message([&] { (void)conn.get_object("k", cancel); });
    EXPECT_TRUE(message.starts_with("s3 send: GET http://127.0.0.1:1: ")) << message;
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{500ms, 1000ms}));

    waits.clear();
    const std::string range = testing::transfer_message([&] { (void)conn.get_range("k", 0, 1, cancel); });
    EXPECT_TRUE(range.starts_with("s3 range get: GET http://127.0.0.1:1: ")) << range;
    EXPECT_EQ(waits.size(), 2u);
}

TEST(S3Retry, ACancelEndsTheWaitAtOnce) {
    const S3Conn conn = S3Conn::parse(with_creds("s3://bkt?endpoint=http://127.0.0.1:1"), {});
    platform::CancelToken cancel;
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        cancel.cancel();
    });
    const std::string message =
        testing::error_message(ErrorKind::Cancelled, [&] { conn.put_object("k", "x", cancel); });
    canceller.join();
    // Had the wait run its course, the next attempt would have met the
    // cancelled token in the send instead.
    EXPECT_EQ(message, "s3 wait: cancelled");
}

}  // namespace
}  // namespace quarry::sink::s3
