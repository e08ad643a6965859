/*
 * Runs a table of URL and base pairs through same_origin and compares each answer with the
 * expected one. Paths, queries and the letter case of the host must not matter, while scheme, host
 * and effective port must.
 */
#include "core/net/origin.h"

#include <gtest/gtest.h>

#include <string_view>

namespace quarry::net {
namespace {

TEST(SameOrigin, SchemeHostAndPortDecide) {
    struct Case {
        std::string_view url;
        std::string_view base;
        bool same;
    };
    // A missing port means the scheme's default: https with :443 equals https without it, but http
    // without a port is 80 and differs from 8080. User info before the host gives false even when
    // the host matches, and so does a text that does not parse as an absolute URL.
    const Case cases[] = {
        {"https://api.github.com/repositories/1/issues?page=2", "https://api.github.com", true},
        {"https://API.GitHub.com/x", "https://api.github.com", true},
        {"https://api.github.com:443/x", "https://api.github.com", true},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/base/", true},
        {"http://127.0.0.1:8081/x", "http://127.0.0.1:8080", false},
        {"http://127.0.0.1/x", "http://127.0.0.1:8080", false},
        {"http://127.0.0.1:80/x", "http://127.0.0.1:8080", false},
        {"http://api.github.com/x", "https://api.github.com", false},
        {"https://api.github.com.evil.example/x", "https://api.github.com", false},
        {"https://api.github.com@evil.example/x", "https://api.github.com", false},
        {"https://user:pw@api.github.com/x", "https://api.github.com", false},
        {"https://evil.example/?https://api.github.com/", "https://api.github.com", false},
        {"/repositories/1/issues", "https://api.github.com", false},
        {"", "https://api.github.com", false},
        {"https://api.github.com/x", "not a url", false},
        {"https://[::1]:9/x", "https://[::1]:9", true},
    };
    for (const auto& c : cases) EXPECT_EQ(same_origin(c.url, c.base), c.same) << c.url << " vs " << c.base;
}

}  // namespace
}  // namespace quarry::net
