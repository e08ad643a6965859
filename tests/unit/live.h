#pragma once
// Live C++ tests run against the private servers that the pytest session
// starts (tests/integration/test_cpp_live.py passes their addresses in the
// environment). Name such suites Live*; run directly they skip.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace quarry::testing {

// The value of a QUARRY_TEST_* variable, or "" when the live servers are absent.
inline std::string live_env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

}  // namespace quarry::testing

// Skips the current test when the named variable is not set.
#define QUARRY_REQUIRE_LIVE(var)                                                                           \
    do {                                                                                                   \
        if (::quarry::testing::live_env(var).empty()) GTEST_SKIP() << var " not set (run through pytest)"; \
    } while (0)
