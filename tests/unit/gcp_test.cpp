#include "core/net/gcp.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "platform/base64.h"
#include "scoped_env.h"

namespace quarry::gcp {
namespace {

using testing::ScopedEnv;

const platform::CancelToken never;

struct PkeyFree {
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A key pair made for this test run only.
const Pkey& test_key() {
    static const Pkey key(EVP_RSA_gen(2048));
    return key;
}

std::string private_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
}

std::string b64url_decode(std::string s) {
    for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (s.size() % 4) s += '=';
    const auto bytes = platform::base64_decode(s);
    EXPECT_TRUE(bytes);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

std::string key_json(const std::string& extra) {
    return R"({"type":"service_account","private_key_id":"abc123","client_email":"a@p.iam.gserviceaccount.com",)"
           R"("private_key":)" +
           nlohmann::json(private_pem(test_key().get())).dump() + extra + "}";
}

TEST(GcpAssertion, SignedJwtWithTheDefaultAudienceVerifiesWithThePublicKey) {
    const ServiceAccountKey key = parse_key(key_json(R"(,"client_id":"1","project_id":"p")"));
    EXPECT_EQ(key.token_uri, default_token_uri());
    EXPECT_TRUE(default_token_uri().starts_with("https://") && default_token_uri().ends_with("/token"));
    const JwtClaims claims{key.client_email, "https://scope.example/auth/bigquery", key.token_uri, 1700000000,
                           1700003600};
    const std::string jwt = sign_assertion(key.private_key, claims);

    const size_t d1 = jwt.find('.'), d2 = jwt.rfind('.');
    ASSERT_NE(d1, d2);
    EXPECT_EQ(jwt.find_first_of("=+/"), std::string::npos);
    // No key id reaches the header; members in this order.
    EXPECT_EQ(b64url_decode(jwt.substr(0, d1)), R"({"typ":"JWT","alg":"RS256"})");
    EXPECT_EQ(b64url_decode(jwt.substr(d1 + 1, d2 - d1 - 1)),
              std::string(R"({"iss":"a@p.iam.gserviceaccount.com","scope":"https://scope.example/auth/bigquery",)") +
                  R"("aud":")" + std::string(default_token_uri()) + R"(","iat":1700000000,"exp":1700003600})");

    const std::string signed_part = jwt.substr(0, d2);
    const std::string sig = b64url_decode(jwt.substr(d2 + 1));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, test_key().get()), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                               reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()),
              1);
}

std::string key_refusal(const std::string& text) {
    try {
        (void)parse_key(text);
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
        return e.message();
    }
    return "(accepted)";
}

TEST(GcpKeyFile, FaultsAreNamedWithoutEchoingTheFile) {
    const std::string pem = nlohmann::json(private_pem(test_key().get())).dump();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"client_email":"a@b","private_key":)" + pem + R"(,"private_key":"x"})", "duplicate field `private_key`"},
        {R"({"private_key":)" + pem + "}", "missing field `client_email`"},
        {R"({"client_email":"a@b"})", "missing field `private_key`"},
        {R"({"client_email":7,"private_key":)" + pem + "}", "field `client_email` must be a string"},
        {R"({"client_email":"a@b","private_key":)" + pem + R"(,"token_uri":null})",
         "field `token_uri` must be a string"},
        {"[1,2]", "expected a JSON object"},
        {"", "expected JSON, found no content"},
        {R"({"client_email":"a@b","private_key":"-----BEGIN PRIVATE KEY-----MIIEv)",
         "unexpected end of input at byte 70"},
        {R"({"client_email":"a@b","private_key":"MIIEvQIBADANBgkqhkiG9w0BAQEFAASC" x})", "syntax error at byte 72"},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(key_refusal(text), "invalid Google service-account JSON: " + want) << text.substr(0, 60);
    // A nested member of the same name is not a repeat.
    EXPECT_EQ(key_refusal(key_json(R"(,"extra":{"client_email":"x"})")), "(accepted)");
}

TEST(GcpKeyFile, PrivateKeyMustBeAnRsaPem) {
    const JwtClaims claims{"a", "s", "https://t/token", 1, 3601};
    for (const std::string& pem :
         {std::string("not a key"), std::string("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")}) {
        try {
            (void)sign_assertion(pem, claims);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
            EXPECT_TRUE(e.message().starts_with("invalid Google service-account private_key: ")) << e.message();
            EXPECT_EQ(e.message().find("AAAA"), std::string::npos) << e.message();
        }
    }
    Pkey ec(EVP_EC_gen("P-256"));
    try {
        (void)sign_assertion(private_pem(ec.get()), claims);
        ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "invalid Google service-account private_key: not an RSA key");
    }
}

TEST(GcpCredentials, UrlValueWinsOverTheEnvironment) {
    const std::string dir = ::testing::TempDir();
    const std::string url_path = dir + "/quarry_gcp_url.json", env_path = dir + "/quarry_gcp_env.json";
    std::ofstream(url_path) << "from url";
    std::ofstream(env_path) << "from env";
    {
        ScopedEnv env("GOOGLE_APPLICATION_CREDENTIALS", env_path.c_str());
        EXPECT_EQ(read_credentials(url_path, "gcs"), "from url");
        EXPECT_EQ(read_credentials(std::nullopt, "gcs"), "from env");
    }
    ScopedEnv unset("GOOGLE_APPLICATION_CREDENTIALS", nullptr);
    auto refusal = [](std::optional<std::string_view> path) {
        try {
            (void)read_credentials(path, "gsheets");
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
            return e.message();
        }
        return std::string("(read)");
    };
    EXPECT_EQ(refusal(std::nullopt),
              "gsheets needs a service-account key: add ?credentials=/path/key.json to the url or set "
              "GOOGLE_APPLICATION_CREDENTIALS");
    EXPECT_EQ(refusal("/nonexistent/key.json"),
              "can't read gsheets credentials /nonexistent/key.json: No such file or directory");
    EXPECT_EQ(refusal(dir), "can't read gsheets credentials " + dir + ": not a regular file");
    // A device would be read without end, a FIFO would block the read.
    EXPECT_EQ(refusal("/dev/zero"), "can't read gsheets credentials /dev/zero: not a regular file");
    const std::string fifo = dir + "/quarry_gcp_fifo";
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(refusal(fifo), "can't read gsheets credentials " + fifo + ": not a regular file");
    ::unlink(fifo.c_str());
    const std::string big = dir + "/quarry_gcp_big.json";
    std::ofstream(big) << std::string(kMaxKeyFileBytes, ' ');
    EXPECT_EQ(read_credentials(big, "gcs").size(), kMaxKeyFileBytes);
    std::ofstream(big, std::ios::app) << ' ';
    EXPECT_EQ(refusal(big), "can't read gsheets credentials " + big + ": larger than 1 MiB, not a key file");
}

TEST(GcpCredentials, ATokenUriThatWouldCarryTheAssertionInClearIsRefusedNamingTheKeyFile) {
    const auto refusal = [](const std::string& uri) -> std::string {
        try {
            check_key({"/keys/k.json", key_json(R"(,"token_uri":)" + nlohmann::json(uri).dump())});
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
            return e.message();
        }
        return "";
    };
    for (const std::string uri : {"https://oauth2.googleapis.com/token", "http://127.0.0.1:9/token",
                                  "http://localhost:9/token", "http://[::1]:9/token"})
        EXPECT_EQ(refusal(uri), "") << uri;
    const std::string head =
        "Google service-account key /keys/k.json: its token_uri must be https, or http to a "
        "loopback host, so the signed assertion never travels in clear (got ";
    EXPECT_EQ(refusal("telnet://127.0.0.1:9/"), head + "telnet://127.0.0.1:9)");
    EXPECT_EQ(refusal("file:///tmp/assertion"), head + "file://<empty>)");
    EXPECT_EQ(refusal("http://oauth2.example.com/token"), head + "http://oauth2.example.com)");
    EXPECT_EQ(refusal("ftp://u:secret@127.0.0.1/x"), head + "ftp://u:<6 chars, hidden>@127.0.0.1)");
    // Without a token_uri the provider's https endpoint is used.
    EXPECT_NO_THROW(check_key({"/keys/k.json", key_json("")}));
}

TEST(GcpTokenKeeper, ReusedUntil3300SecondsThenReplaced) {
    using Clock = TokenKeeper::Clock;
    Clock::time_point now{std::chrono::hours(1000)};
    TokenKeeper keeper([&now] { return now; });
    int fetches = 0;
    auto fetch = [&fetches] { return "token-" + std::to_string(++fetches); };
    EXPECT_EQ(keeper.get(fetch, never), "token-1");
    const Clock::time_point t0 = now;
    now = t0 + std::chrono::seconds(3299) + std::chrono::milliseconds(999);
    EXPECT_EQ(keeper.get(fetch, never), "token-1");
    now = t0 - std::chrono::seconds(5);  // a clock that reads earlier keeps the token
    EXPECT_EQ(keeper.get(fetch, never), "token-1");
    now = t0 + std::chrono::seconds(3300);
    EXPECT_EQ(keeper.get(fetch, never), "token-2");
    // A failed fetch leaves the kept token and its time in place.
    now = t0 + std::chrono::seconds(3300 + 3300);
    EXPECT_THROW((void)keeper.get([]() -> std::string { throw Error::transfer("google token exchange: down"); }, never),
                 Error);
    now = t0 + std::chrono::seconds(3300 + 3299);
    EXPECT_EQ(keeper.get(fetch, never), "token-2");
    EXPECT_EQ(fetches, 2);
}

TEST(GcpTokenKeeper, CallersWaitingForAFetchLeaveWhenCancelledAndThenShareItsToken) {
    TokenKeeper keeper;
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, release = false;
    std::atomic<int> fetches{0};
    // A fetch that stalls, as one to a token service that never answers.
    std::thread first([&] {
        EXPECT_EQ(keeper.get(
                      [&] {
                          ++fetches;
                          std::unique_lock lock(mu);
                          entered = true;
                          cv.notify_all();
                          cv.wait(lock, [&] { return release; });
                          return std::string("token-1");
                      },
                      never),
                  "token-1");
    });
    {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return entered; });
    }
    const platform::CancelToken cancel;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cancel.cancel();
    });
    // Without the cancel this wait would last as long as the stalled fetch.
    try {
        (void)keeper.get([&] { return std::string("not asked"); }, cancel);
        ADD_FAILURE() << "a second fetch ran beside the first";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Cancelled);
    }
    canceller.join();
    {
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    first.join();
    EXPECT_EQ(keeper.get([&] { return std::string("not asked"); }, never), "token-1");
    EXPECT_EQ(fetches.load(), 1);
}

}  // namespace
}  // namespace quarry::gcp
