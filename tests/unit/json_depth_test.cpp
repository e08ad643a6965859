// The measure of an outside JSON answer's nesting, and its refusal.

#include "core/net/json_depth.h"

#include <gtest/gtest.h>

#include <string>

#include "error_text.h"

namespace quarry::net {
namespace {

using testing::transfer_message;

std::string nested(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(JsonDepth, CountsArraysAndObjectsNotStrings) {
    EXPECT_EQ(json_depth(""), 0u);
    EXPECT_EQ(json_depth("7"), 0u);
    EXPECT_EQ(json_depth(R"({"a": [1, {"b": []}], "c": {}})"), 4u);
    // Brackets inside strings, escaped quotes and backslashes are text.
    EXPECT_EQ(json_depth(R"(["[[[", "\"[[", "\\", ["x"]])"), 2u);
    EXPECT_EQ(json_depth(R"(["\\\"{{"])"), 1u);
    // Closers past the opened ones do not lower the count below zero.
    EXPECT_EQ(json_depth("]]][]"), 1u);
    // Counting stops once past the limit.
    EXPECT_EQ(json_depth(nested(100'000), 10), 11u);
    EXPECT_EQ(json_depth(nested(kMaxJsonDepth)), kMaxJsonDepth);
}

TEST(JsonDepth, RefusalNamesTheUrlWithoutItsSecrets) {
    EXPECT_NO_THROW(refuse_deep_json(nested(kMaxJsonDepth), "gsheets", "http://127.0.0.1:1/v4/x"));
    const std::string tail =
        " is JSON nested more than 512 levels deep, which the service never sends; check that the endpoint, or a "
        "proxy on the way, is the service";
    EXPECT_EQ(transfer_message([] {
                  refuse_deep_json(nested(513), "github+api issues",
                                   "https://api.github.com/repositories/1/issues?per_page=100&page=2");
              }),
              "github+api issues: the answer of https://api.github.com/repositories/1/issues" + tail);
    // A password, even one holding a "?", is never shown.
    const std::string shown = transfer_message(
        [] { refuse_deep_json(nested(600), "iceberg catalog", "http://u:se?cret@127.0.0.1:9/v1/config?key=k"); });
    EXPECT_EQ(shown.find("se?cret"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("key=k"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("cret"), std::string::npos) << shown;
}

}  // namespace
}  // namespace quarry::net
