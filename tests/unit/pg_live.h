#pragma once
// Helpers of the live suites that talk to the private PostgreSQL server.

#include "live.h"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "core/common/dialect.h"

namespace quarry::testing {

// An identifier as the suites' statements quote it.
inline std::string q(std::string_view ident) { return dialect::postgres::quote_ident(ident); }

// QUARRY_TEST_PG_URL (or the named login's variable) with query keys added.
inline std::string pg_url(std::string_view query = {}, const char* var = "QUARRY_TEST_PG_URL") {
    std::string url = live_env(var);
    if (query.empty()) return url;
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += query;
    return url;
}

inline std::chrono::steady_clock::time_point pg_deadline(std::chrono::seconds s = std::chrono::seconds(10)) {
    return std::chrono::steady_clock::now() + s;
}

// Polls `done` until it holds or `limit` passes; returns whether it held.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace quarry::testing
