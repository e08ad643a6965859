#include "core/sink/gcs/gcs_conn.h"

#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/net/gcp.h"
#include "error_text.h"
#include "platform/cancel.h"
#include "scoped_env.h"

namespace quarry::sink::gcs {
namespace {

using testing::invalid_input_message;
using testing::ScopedEnv;

const platform::CancelToken never;

TEST(GcsUrl, BucketPrefixAndFormat) {
    struct Case {
        const char* url;
        const char* bucket;
        const char* prefix;
        Format format;
    };
    const Case cases[] = {
        {"gcs://bkt", "bkt", "", Format::Csv},
        {"gcs://bkt/", "bkt", "", Format::Csv},
        {"gcs://bkt/x/y", "bkt", "x/y/", Format::Csv},
        {"gcs://bkt//x/y//", "bkt", "x/y/", Format::Csv},
        {"gcs://bkt/a//b/", "bkt", "a//b/", Format::Csv},
        {"gcs://bkt/a%20c", "bkt", "a c/", Format::Csv},
        {"gcs://bkt/a%2Fc", "bkt", "a/c/", Format::Csv},
        {"gcs://bkt/a+b", "bkt", "a+b/", Format::Csv},
        {"gcs://bkt/x?&&format=parquet&&", "bkt", "x/", Format::Parquet},
        {"gcs://bkt?format=parquet&format=csv", "bkt", "", Format::Csv},
        {"gcs://bkt?form%61t=parquet", "bkt", "", Format::Parquet},
        {"gcs://user@bkt:8080/p#frag", "bkt", "p/", Format::Csv},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const GcsUrl u = parse_url(c.url);
        EXPECT_EQ(u.bucket, c.bucket);
        EXPECT_EQ(u.prefix, c.prefix);
        EXPECT_EQ(u.format, c.format);
    }
    EXPECT_EQ(parse_url("gcs://bkt?credentials=%2Fk%2Bey.json").credentials, "/k+ey.json");
}

TEST(GcsUrl, Refusals) {
    const std::string needs =
        "gcs url needs a bucket: gcs://<bucket>[/prefix]?format=csv|parquet[&credentials=/path/key.json]";
    const std::string escape =
        "gcs url: invalid percent-escape in a url component — percent-encode it fully, e.g. quote(value, safe='')";
    const std::pair<const char*, std::string> cases[] = {
        {"gcs:///x", needs},
        {"gcs:b", needs},
        {"gcs://bkt/a%2", escape},
        {"gcs://bkt/a%zz", escape},
        {"gcs://bkt?format=%", escape},
        {"gcs://bkt?format=CSV", "gcs url: unknown format 'CSV' (supported: csv, parquet)"},
        {"gcs://bkt?format", "gcs url: unknown format '' (supported: csv, parquet)"},
        {"gcs://bkt?Format=csv", "unknown gcs url parameter 'Format' (supported: format, credentials)"},
        {"gcs://../x",
         "gcs url: '..' is not a Cloud Storage bucket name: it is 2 characters long, where 3 to 222 (with dots) are "
         "allowed"},
        // Taken as written, it would be encoded again in every path; no bucket has that name.
        {"gcs://%2e%2e/p", "gcs url: '%2e%2e' is not a Cloud Storage bucket name: it may hold only lower-case "
                           "letters, digits, \".\", \"-\", \"_\""},
        {"gcs://my.google.bkt/x", "gcs url: 'my.google.bkt' is not a Cloud Storage bucket name: it must not hold "
                                  "\"google\""},
    };
    for (const auto& [url, text] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(invalid_input_message([&] { (void)parse_url(url); }), text);
    }
    const std::string bad_utf8 = invalid_input_message([] { (void)parse_url("gcs://bkt/%FF"); });
    EXPECT_TRUE(bad_utf8.starts_with("gcs url path is not UTF-8: ")) << bad_utf8;
    EXPECT_TRUE(invalid_input_message([] {
                    (void)parse_url("gcs://bkt?format=%C3%28");
                }).starts_with("gcs url path is not UTF-8: "));
}

TEST(GcsUrl, UrlFaultsComeBeforeKeyFileFaults) {
    const ScopedEnv no_key("GOOGLE_APPLICATION_CREDENTIALS", nullptr);
    const ScopedEnv base("QUARRY_GCS_URL", "http://127.0.0.1:9");
    EXPECT_EQ(invalid_input_message([] { (void)GcsConn::parse("gcs://bkt?bogus=1", never); }),
              "unknown gcs url parameter 'bogus' (supported: format, credentials)");
    EXPECT_EQ(invalid_input_message([] { (void)GcsConn::parse("gcs://bkt?format=csv", never); }),
              "gcs needs a service-account key: add ?credentials=/path/key.json to the url or set "
              "GOOGLE_APPLICATION_CREDENTIALS");
    const std::string missing =
        invalid_input_message([] { (void)GcsConn::parse("gcs://bkt?credentials=/nonexistent/k.json", never); });
    EXPECT_TRUE(missing.starts_with("can't read gcs credentials /nonexistent/k.json: ")) << missing;

    // A key whose private key is no key fails while signing, before any request.
    const auto dir = std::filesystem::temp_directory_path() / ("gcs_conn_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string secret = "MIIsecretmaterial";
    {
        std::ofstream(dir / "key.json")
            << R"({"client_email":"a@b.iam.gserviceaccount.com","private_key":"-----BEGIN PRIVATE KEY-----\n)" << secret
            << R"(\n-----END PRIVATE KEY-----\n","token_uri":"http://127.0.0.1:9/token"})";
    }
    const std::string invalid = invalid_input_message(
        [&] { (void)GcsConn::parse("gcs://bkt?credentials=" + (dir / "key.json").string(), never); });
    EXPECT_TRUE(invalid.starts_with("invalid Google service-account private_key: ")) << invalid;
    EXPECT_EQ(invalid.find(secret), std::string::npos) << invalid;
    std::filesystem::remove_all(dir);
}

TEST(GcsUrl, StatusText) {
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

// Cloud Storage's token cache: each caller that finds the token old fetches
// its own, with no lock held, and the last store stays.
TEST(GcsTokenCache, ReusedUntil3300SecondsAndConcurrentFetchesEachStore) {
    using Clock = gcp::TokenKeeper::Clock;
    Clock::time_point now{std::chrono::hours(1000)};
    gcp::TokenKeeper keeper([&now] { return now; }, gcp::TokenKeeper::Fetching::EachCaller);
    keeper.put("token-0");
    const Clock::time_point t0 = now;
    int fetches = 0;
    auto fetch = [&] { return "token-" + std::to_string(++fetches); };
    now = t0 + std::chrono::seconds(3299);
    EXPECT_EQ(keeper.get(fetch, never), "token-0");
    now = t0 + std::chrono::seconds(3300);
    EXPECT_EQ(keeper.get(fetch, never), "token-1");
    EXPECT_EQ(keeper.get(fetch, never), "token-1");

    // Two callers find the token old at once: both are inside their fetch at
    // the same time, which the one-at-a-time keeper would never allow.
    now += std::chrono::seconds(4000);
    std::barrier both(2);
    std::vector<std::string> got(2);
    std::vector<std::thread> callers;
    for (int i = 0; i < 2; ++i)
        callers.emplace_back([&, i] {
            got[i] = keeper.get(
                [&, i] {
                    both.arrive_and_wait();
                    return "concurrent-" + std::to_string(i);
                },
                never);
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(got[0], "concurrent-0");
    EXPECT_EQ(got[1], "concurrent-1");
    const std::string kept = keeper.get(fetch, never);
    EXPECT_TRUE(kept == "concurrent-0" || kept == "concurrent-1") << kept;
    EXPECT_EQ(fetches, 1);
}

}  // namespace
}  // namespace quarry::sink::gcs
