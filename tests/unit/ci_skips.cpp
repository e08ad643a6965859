// In CI (CI=true) a test that skips itself fails the program, unless it is on
// the short list below: CI builds every tool and starts every server a test
// needs, so any other skip means a test that silently stopped testing (a
// dropped build target, a lost setting). The pytest side keeps the same rule
// in tests/conftest.py.

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace {

struct CiAllowedSkip {
    std::string_view test;    // Suite.Name
    std::string_view reason;  // a part of the skip's message
    std::string_view why;     // why CI may see it
};

constexpr std::array kCiAllowedSkips = {
    CiAllowedSkip{"Tenure.AKeeperThatCannotStartFailsTheClaimWithItsReasonAndGivesTheRunBack",
                "AddressSanitizer reserves more address space",
                "an address-space limit no sanitizer can run under; quarry_plain_tests runs it in CI"},
    CiAllowedSkip{"StreamOpWeight.CoversWhatTheChangesAndTheirWindowHold", "the sanitizer's allocator keeps its own books",
                "the sanitizers' allocators hide the heap from mallinfo2; quarry_plain_tests runs it in CI"},
};

std::string ci_skip_message(const ::testing::TestResult& result) {
    for (int i = 0; i < result.total_part_count(); ++i)
        if (result.GetTestPartResult(i).skipped()) return result.GetTestPartResult(i).message();
    return {};
}

bool ci_skip_allowed(std::string_view test, std::string_view message) {
    for (const CiAllowedSkip& a : kCiAllowedSkips)
        if (a.test == test && message.find(a.reason) != std::string_view::npos) return true;
    return false;
}

class CiSkips : public ::testing::Environment {
public:
    void TearDown() override {
        const char* ci = std::getenv("CI");
        if (ci == nullptr || std::string_view(ci) != "true") return;
        const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
        std::string refused;
        for (int s = 0; s < unit.total_test_suite_count(); ++s) {
            const ::testing::TestSuite& suite = *unit.GetTestSuite(s);
            for (int t = 0; t < suite.total_test_count(); ++t) {
                const ::testing::TestInfo& info = *suite.GetTestInfo(t);
                if (!info.should_run() || !info.result()->Skipped()) continue;
                const std::string name = std::string(suite.name()) + "." + info.name();
                const std::string message = ci_skip_message(*info.result());
                if (!ci_skip_allowed(name, message)) refused += "\n  " + name + ": " + message;
            }
        }
        if (!refused.empty())
            ADD_FAILURE() << "in CI a test may skip only for a reason listed in tests/unit/ci_skips.cpp; skipped:"
                          << refused;
    }
};

// gtest owns the environment once it is added.
[[maybe_unused]] ::testing::Environment* const kCiSkips =
    ::testing::AddGlobalTestEnvironment(std::make_unique<CiSkips>().release());

}  // namespace
