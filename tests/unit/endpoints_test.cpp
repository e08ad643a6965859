#include "core/net/endpoints.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/run_context.h"
#include "scoped_env.h"

namespace quarry::endpoints {
namespace {

std::string refusal(std::string_view value) {
    try {
        return "(accepted " + check_base("QUARRY_GCS_URL", value) + ")";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
        return e.message();
    }
}

TEST(BaseUrls, AcceptHttpsAnywhereAndHttpOnLoopback) {
    const std::vector<std::pair<std::string, std::string>> ok = {
        {"https://example.com", "https://example.com"},
        {"https://example.com:8443/", "https://example.com:8443"},
        {"https://fake.test/prefix/", "https://fake.test/prefix"},
        {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
        {"http://127.1.2.3:9000", "http://127.1.2.3:9000"},
        {"http://localhost:8080/", "http://localhost:8080"},
        {"http://[::1]:4443", "http://[::1]:4443"},
    };
    for (const auto& [value, want] : ok) EXPECT_EQ(check_base("QUARRY_GCS_URL", value), want) << value;
}

TEST(BaseUrls, RefuseWhatIsNotABaseUrlWithoutShowingSecrets) {
    EXPECT_EQ(refusal("http://example.com:80"),
              "QUARRY_GCS_URL: plain http is accepted only for a loopback host — use https for example.com");
    EXPECT_EQ(refusal("http://10.0.0.1"),
              "QUARRY_GCS_URL: plain http is accepted only for a loopback host — use https for 10.0.0.1");
    EXPECT_TRUE(refusal("ftp://127.0.0.1").starts_with("QUARRY_GCS_URL must be an http or https base URL"));
    EXPECT_TRUE(refusal("127.0.0.1:9000").starts_with("QUARRY_GCS_URL: "));
    EXPECT_TRUE(refusal("https://127.0.0.1:9000?x=1").starts_with("QUARRY_GCS_URL must be a base URL without"));
    EXPECT_TRUE(refusal("https://127.0.0.1:9000#f").starts_with("QUARRY_GCS_URL must be a base URL without"));
    for (const char* value :
         {"https://me:hunter2secret@127.0.0.1:9000", "ftp://me:hunter2secret@h", "https://me:hunter2secret@[zz"}) {
        const std::string msg = refusal(value);
        EXPECT_EQ(msg.find("hunter2secret"), std::string::npos) << msg;
        EXPECT_TRUE(msg.starts_with("QUARRY_GCS_URL")) << msg;
    }
}

TEST(BaseUrls, ComeFromTheEnvironmentOrTheDefault) {
    struct Case {
        Service service;
        const char* name;
        const char* fallback;
    };
    const std::vector<Case> cases = {
        {Service::BigQuery, "QUARRY_BIGQUERY_URL", "https://bigquery.googleapis.com"},
        {Service::Gcs, "QUARRY_GCS_URL", "https://storage.googleapis.com"},
        {Service::Sheets, "QUARRY_SHEETS_URL", "https://sheets.googleapis.com"},
        {Service::GithubApi, "QUARRY_GITHUB_API_URL", "https://api.github.com"},
        {Service::GithubRaw, "QUARRY_GITHUB_RAW_URL", "https://raw.githubusercontent.com"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(env_name(c.service), c.name);
        {
            testing::ScopedEnv unset(c.name, nullptr);
            EXPECT_EQ(base_url(c.service), c.fallback);
        }
        {
            testing::ScopedEnv empty(c.name, "");
            EXPECT_EQ(base_url(c.service), c.fallback);
        }
        {
            testing::ScopedEnv local(c.name, "http://127.0.0.1:5555/");
            EXPECT_EQ(base_url(c.service), "http://127.0.0.1:5555");
        }
        testing::ScopedEnv remote(c.name, "http://example.com");
        EXPECT_THROW((void)base_url(c.service), Error);
    }
}

// A call checks its base URLs once, when it begins: a later change of the
// environment does not reach it, and a refused value is raised, its secret
// hidden, where the call first needs that service.
TEST(BaseUrls, AreCheckedOnceWhenTheCallBegins) {
    testing::ScopedEnv sheets("QUARRY_SHEETS_URL", "http://127.0.0.1:5555/");
    testing::ScopedEnv gcs("QUARRY_GCS_URL", "https://me:hunter2secret@127.0.0.1:9000?x=1");
    const run_context::Scope call(run_context::build());
    ::setenv("QUARRY_SHEETS_URL", "http://127.0.0.1:6666", 1);
    ::setenv("QUARRY_GCS_URL", "https://fine.test", 1);
    EXPECT_EQ(base_url(Service::Sheets), "http://127.0.0.1:5555");
    try {
        (void)base_url(Service::Gcs);
        ADD_FAILURE() << "the refused value was used";
    } catch (const Error& e) {
        EXPECT_TRUE(e.message().starts_with("QUARRY_GCS_URL must be a base URL without")) << e.message();
        EXPECT_EQ(e.message().find("hunter2secret"), std::string::npos) << e.message();
    }
}

}  // namespace
}  // namespace quarry::endpoints
