#include "core/net/aws.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/error.h"
#include "platform/digest.h"
#include "scoped_env.h"

namespace quarry::aws {
namespace {

using testing::ScopedEnv;

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string hmac_hex(std::string_view key, std::string_view msg) { return platform::hex_lower(platform::hmac_sha256(bytes(key), msg)); }

TEST(AwsHmac, Rfc4231VectorsThreeToSeven) {
    std::string key4;
    for (int i = 1; i <= 25; ++i) key4 += static_cast<char>(i);
    EXPECT_EQ(hmac_hex(std::string(20, '\xaa'), std::string(50, '\xdd')),
              "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe");
    EXPECT_EQ(hmac_hex(key4, std::string(50, '\xcd')),
              "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b");
    EXPECT_EQ(hmac_hex(std::string(20, '\x0c'), "Test With Truncation").substr(0, 32),
              "a3b6167473100ee06e0c796c2955552b");
    EXPECT_EQ(hmac_hex(std::string(131, '\xaa'),
                       "This is a test using a larger than block-size key and a larger than block-size data. The "
                       "key needs to be hashed before being used by the HMAC algorithm."),
              "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2");
}

TEST(AwsQuery, EncodesEveryByteButTheUnreserved) {
    EXPECT_EQ(enc_q("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(enc_q("a b/c=d&e+f%*"), "a%20b%2Fc%3Dd%26e%2Bf%25%2A");
    EXPECT_EQ(enc_q("\xc3\xa9\n"), "%C3%A9%0A");
    EXPECT_EQ(enc_q(""), "");
}

// The canonical request is not returned; the signed header names and the
// credential scope are, and the signature itself is compared with an
// independent signer's in the integration tests.
std::string authorization(const std::vector<Pair>& headers) {
    EXPECT_EQ(headers.at(0).first, "authorization");
    return headers.at(0).second;
}

const AwsCreds kCreds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::nullopt};
constexpr std::string_view kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(AwsSigV4, HeaderListSignedNamesAndScope) {
    AwsCreds with_token = kCreds;
    with_token.session_token = "FwoGZXIvYXdzEXAMPLE";
    const std::vector<Pair> extra = {{"x-amz-meta-z", " padded "}, {"range", "bytes=0-9"}};
    const auto plain =
        sigv4_headers(kCreds, "GET", "bucket.s3.example", "/k", {}, "eu-west-1", "20260102T030405Z", kEmptyHash, {});
    EXPECT_TRUE(
        authorization(plain).starts_with("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20260102/eu-west-1/s3/aws4_request, "
                                         "SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature="));
    EXPECT_EQ(authorization(plain).size(), authorization(plain).find("Signature=") + 10 + 64);
    EXPECT_EQ(plain.size(), 3u);
    EXPECT_EQ(plain[1], Pair("x-amz-date", "20260102T030405Z"));
    EXPECT_EQ(plain[2], Pair("x-amz-content-sha256", std::string(kEmptyHash)));

    const auto full = sigv4_headers(with_token, "PUT", "bucket.s3.example", "/k", {}, "eu-west-1", "20260102T030405Z",
                                    "UNSIGNED-PAYLOAD", extra);
    EXPECT_NE(authorization(full).find(
                  "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date;x-amz-meta-z;x-amz-security-token, "),
              std::string::npos)
        << authorization(full);
    // The caller's extra headers follow in its order, values untouched.
    const std::vector<Pair> tail(full.begin() + 1, full.end());
    EXPECT_EQ(tail, (std::vector<Pair>{{"x-amz-date", "20260102T030405Z"},
                                       {"x-amz-content-sha256", "UNSIGNED-PAYLOAD"},
                                       {"x-amz-security-token", "FwoGZXIvYXdzEXAMPLE"},
                                       {"x-amz-meta-z", " padded "},
                                       {"range", "bytes=0-9"}}));
}

TEST(AwsSigV4, SignatureDependsOnEveryInputButBlanksAroundHeaderValues) {
    auto sig = [](const AwsCreds& c, std::string_view path, const std::vector<Pair>& query,
                  const std::vector<Pair>& extra) {
        return authorization(
            sigv4_headers(c, "GET", "h", path, query, "us-east-1", "20260102T030405Z", kEmptyHash, extra));
    };
    const std::string base = sig(kCreds, "/a", {{"x", "1"}}, {{"range", "bytes=0-9"}});
    EXPECT_EQ(base, sig(kCreds, "/a", {{"x", "1"}}, {{"range", " \tbytes=0-9  "}}));
    AwsCreds other = kCreds;
    other.secret_access_key += "x";
    EXPECT_NE(base, sig(other, "/a", {{"x", "1"}}, {{"range", "bytes=0-9"}}));
    EXPECT_NE(base, sig(kCreds, "/b", {{"x", "1"}}, {{"range", "bytes=0-9"}}));
    EXPECT_NE(base, sig(kCreds, "/a", {{"x", "2"}}, {{"range", "bytes=0-9"}}));
    EXPECT_NE(base, sig(kCreds, "/a", {{"x", "1"}}, {{"range", "bytes=0-8"}}));
    // Query order does not matter: pairs are sorted after encoding.
    EXPECT_EQ(sig(kCreds, "/", {{"b", "1"}, {"a", "2"}}, {}), sig(kCreds, "/", {{"a", "2"}, {"b", "1"}}, {}));
}

// Each variable: nullptr unsets it.
struct CredCase {
    std::optional<std::string_view> url_key, url_secret, url_token;
    const char *env_key, *env_secret, *env_token;
    std::string want;  // "key|secret|token" or the refusal
};

TEST(AwsCredentials, EachValueFromTheUrlElseTheEnvironment) {
    const std::string none =
        "s3: no credentials — pass ?access_key_id=…&secret_access_key=… or set AWS_ACCESS_KEY_ID / "
        "AWS_SECRET_ACCESS_KEY";
    const std::string no_secret = "s3: access_key_id set but secret_access_key missing";
    const std::vector<CredCase> cases = {
        {"uk", "us", "ut", "ek", "es", "et", "uk|us|ut"},
        {std::nullopt, std::nullopt, std::nullopt, "ek", "es", "et", "ek|es|et"},
        {std::nullopt, std::nullopt, std::nullopt, "ek", "es", nullptr, "ek|es|-"},
        // An empty URL value wins; values are not trimmed.
        {"", std::nullopt, std::nullopt, "ek", "es", nullptr, "|es|-"},
        {"uk", std::nullopt, " t ", nullptr, "es", "et", "uk|es| t "},
        {std::nullopt, std::nullopt, std::nullopt, "ek\xff", "es", nullptr, none},
        {std::nullopt, std::nullopt, std::nullopt, "ek", "es", "et\xff", "ek|es|-"},
        {std::nullopt, std::nullopt, std::nullopt, nullptr, "es", nullptr, none},
        {std::nullopt, std::nullopt, std::nullopt, nullptr, nullptr, nullptr, none},
        {"uk", std::nullopt, std::nullopt, nullptr, nullptr, "et", no_secret},
        {std::nullopt, std::nullopt, std::nullopt, "ek", "es\xff", nullptr, no_secret},
    };
    for (const auto& c : cases) {
        ScopedEnv k("AWS_ACCESS_KEY_ID", c.env_key), s("AWS_SECRET_ACCESS_KEY", c.env_secret),
            t("AWS_SESSION_TOKEN", c.env_token);
        std::string got;
        try {
            const AwsCreds creds = read_credentials(c.url_key, c.url_secret, c.url_token);
            got = creds.access_key_id + "|" + creds.secret_access_key + "|" + creds.session_token.value_or("-");
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
            got = e.message();
        }
        EXPECT_EQ(got, c.want) << c.want;
    }
}

}  // namespace
}  // namespace quarry::aws
