#include "core/net/http.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/error.h"
#include "scoped_env.h"

namespace quarry::http {
namespace {

using testing::ScopedEnv;

// value of the variable (nullptr: unset) -> the connect limit and read limit a new client gets.
struct EnvCase {
    const char* value;
    int64_t connect;
    int64_t read;
};

TEST(HttpSettings, TimeLimitsComeFromTheEnvironmentAndFallBackSilently) {
    const std::vector<EnvCase> cases = {
        {nullptr, 15, 60},
        {"", 15, 60},
        {"   ", 15, 60},
        {"0", 15, 60},
        {"-5", 15, 60},
        {"+", 15, 60},
        {"-", 15, 60},
        {"1.5", 15, 60},
        {"30s", 15, 60},
        {"abc", 15, 60},
        {"++30", 15, 60},
        {"3 0", 15, 60},
        {"18446744073709551616", 15, 60},
        {"99999999999999999999999", 15, 60},
        {"\xff", 15, 60},
        {" 30\t", 30, 30},
        {"\xc2\xa0"
         "30\n",
         30, 30},
        {"+30", 30, 30},
        {"120", 120, 120},
        // The largest value parses; a limit that long is as good as none.
        {"18446744073709551615", -1, -1},
    };
    for (const auto& c : cases) {
        ScopedEnv connect("QUARRY_HTTP_CONNECT_TIMEOUT", c.value);
        ScopedEnv read("QUARRY_HTTP_READ_TIMEOUT", c.value);
        const Settings s = client_idle(90).settings();
        const std::string shown = c.value ? std::string("'") + c.value + "'" : "unset";
        if (c.connect < 0) {
            EXPECT_EQ(parse_secs(c.value), UINT64_MAX) << shown;
            EXPECT_GE(s.connect_timeout, std::chrono::hours(24 * 365 * 99)) << shown;
            EXPECT_GE(s.read_timeout.value_or(std::chrono::seconds(0)), std::chrono::hours(24 * 365 * 99)) << shown;
            continue;
        }
        EXPECT_EQ(s.connect_timeout.count(), c.connect) << shown;
        // Every client has a read limit: a server that never answers cannot hold a request.
        ASSERT_TRUE(s.read_timeout.has_value()) << shown;
        EXPECT_EQ(s.read_timeout->count(), c.read) << shown;
        EXPECT_EQ(s.keepalive_idle.count(), 60);
    }
}

TEST(HttpSettings, IdleLimitIsTheCallersAndTheEnvironmentIsReadAtEachCall) {
    EXPECT_EQ(client_idle(5).settings().idle.count(), 5);
    EXPECT_EQ(client_idle(90).settings().idle.count(), 90);
    std::optional<Client> before;
    {
        ScopedEnv connect("QUARRY_HTTP_CONNECT_TIMEOUT", "7");
        before.emplace(client_idle(90));
    }
    ScopedEnv connect("QUARRY_HTTP_CONNECT_TIMEOUT", "40");
    const Client after = client_idle(90);
    EXPECT_EQ(before->settings().connect_timeout.count(), 7);
    EXPECT_EQ(after.settings().connect_timeout.count(), 40);
    // A copy shares its settings (and its pool) with the original.
    const Client copy = after;  // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_EQ(&copy.settings(), &after.settings());
}

TEST(HttpForms, EncodeFieldsInTheirOrder) {
    EXPECT_EQ(form_encode({{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", "a.b-c_d"}}),
              "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=a.b-c_d");
    EXPECT_EQ(form_encode({{"q", "a b+c/=&\xc3\xa9"}, {"empty", ""}}), "q=a+b%2Bc%2F%3D%26%C3%A9&empty=");
}

TEST(HttpResponses, StatusLineAndHeaders) {
    Response r;
    r.status = 400;
    EXPECT_EQ(r.status_line(), "400 Bad Request");
    r.reason = "Nope";
    EXPECT_EQ(r.status_line(), "400 Nope");
    r.status = 599;
    r.reason.clear();
    EXPECT_EQ(r.status_line(), "599");
    r.headers = {{"Content-Type", "a"}, {"content-type", "b"}};
    EXPECT_EQ(r.header("CONTENT-TYPE"), "a");
    EXPECT_FALSE(r.header("etag"));
    EXPECT_FALSE(r.ok());
}

TEST(HttpRequests, HeaderValuesCannotAddHeadersOfTheirOwn) {
    Request req;
    req.url = "http://127.0.0.1:1/x?secret_access_key=s3cr3tvalue";
    req.headers = {{"x-note", "a\r\nauthorization: Bearer forged"}};
    try {
        (void)client_idle(90).send(req);
        ADD_FAILURE() << "sent";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "GET http://127.0.0.1:1: header x-note holds a line break");
    }
}

}  // namespace
}  // namespace quarry::http
