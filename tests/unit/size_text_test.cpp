// The settings' size and number grammar.

#include "core/common/size_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quarry {
namespace {

constexpr uint64_t kMiB = 1048576;
constexpr std::optional<uint64_t> kNone = std::nullopt;

// Blanks around the number and before the unit are skipped, including the wide Unicode ones, but
// not between digits. One unit letter in either case multiplies by a power of 1024, so "2 m" is
// 2097152. Digits too large for 64 bits give no value, while a product that overflows, as in
// 20000000000G, is held at UINT64_MAX.
TEST(ParseSize, Table) {
    const struct {
        std::string text;
        std::optional<uint64_t> want;
    } cases[] = {
        {"", kNone},
        {"   ", kNone},
        {"M", kNone},
        {"K", kNone},
        {"0", 0},
        {"0M", 0},
        {"1K", 1024},
        {"1k", 1024},
        {"2 m", 2 * kMiB},
        {"3g", 3221225472ULL},
        {"+7", 7},
        {"+", kNone},
        {"-", kNone},
        {"-5M", kNone},
        {"-1", kNone},
        {"5KB", kNone},
        {"5B", kNone},
        {"1_000", kNone},
        {"1.5G", kNone},
        {"5 MB", kNone},
        {"10KB", kNone},
        {"1 0", kNone},
        {"99999999999999999999", kNone},
        {"18446744073709551615", UINT64_MAX},
        {"20000000000G", UINT64_MAX},
        {"64M", 67108864},
        {" 10 k ", 10240},
        {"\t10\tk\n", 10240},
        {"\u00A010 k\u3000", 10240},
        {"+5G", 5368709120ULL},
        {"4096", 4096},
        {"512m", 536870912},
        {"99999999999G", UINT64_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_size(c.text), c.want) << '"' << c.text << '"';
}

// Stricter than parse_size: blanks and unit letters are refused, and one leading plus is allowed.
// The largest 64-bit value is accepted and the next number up gives no value.
TEST(ParseWhole, Table) {
    const struct {
        std::string text;
        std::optional<uint64_t> want;
    } cases[] = {{"", kNone},
                 {"+", kNone},
                 {"0", 0},
                 {"+12", 12},
                 {" 12", kNone},
                 {"12 ", kNone},
                 {"1k", kNone},
                 {"-1", kNone},
                 {"18446744073709551615", UINT64_MAX},
                 {"18446744073709551616", kNone},
                 {"++1", kNone}};
    for (const auto& c : cases) EXPECT_EQ(parse_whole(c.text), c.want) << '"' << c.text << '"';
}

}  // namespace
}  // namespace quarry
