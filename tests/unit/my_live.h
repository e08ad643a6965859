#pragma once
// Helpers of the live suites that talk to the private MariaDB server.

#include "live.h"
#include "pg_live.h"

#include <chrono>
#include <string>

#include "platform/mysql.h"
#include "platform/url.h"

namespace quarry::testing {

// The connection settings of QUARRY_TEST_MY_URL (or the named login's
// variable), with the host and TLS mode given.
inline platform::MyConnectOptions my_options(const char* var = "QUARRY_TEST_MY_URL",
                                             platform::MyTls tls = platform::MyTls::Disabled,
                                             std::string host = "127.0.0.1") {
    const auto parsed = platform::Url::parse(live_env(var));
    const platform::Url& url = parsed.url();
    platform::MyConnectOptions o;
    o.host = std::move(host);
    o.port = url.port().value_or(3306);
    o.user = platform::percent_decode_lenient(url.username());
    o.password = platform::percent_decode_lenient(url.password());
    o.database = url.path().empty() ? std::string() : url.path().substr(1);
    o.tls = tls;
    return o;
}

// The URL of a login with another host and query keys.
inline std::string my_url(const char* var = "QUARRY_TEST_MY_URL", std::string_view query = {},
                          std::string_view host = {}) {
    std::string url = live_env(var);
    if (!host.empty()) {
        const size_t at = url.rfind('@');
        const size_t colon = url.find(':', at);
        url.replace(at + 1, colon - at - 1, host);
    }
    if (!query.empty()) {
        url += url.find('?') == std::string::npos ? '?' : '&';
        url += query;
    }
    return url;
}

inline std::chrono::steady_clock::time_point my_deadline(std::chrono::seconds s = std::chrono::seconds(10)) {
    return std::chrono::steady_clock::now() + s;
}

}  // namespace quarry::testing
