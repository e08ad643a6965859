// The rows a GitHub API table holds until its read is whole: one copy per
// key, the newest, in read order, the same past the memory part as within it.

#include "core/source/github_api/row_spool.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quarry::source::github_api {
namespace {

std::vector<std::string> replayed(RowSpool& spool) {
    std::vector<std::string> out;
    const uint64_t n = spool.replay([&](std::string_view row) { out.emplace_back(row); });
    EXPECT_EQ(n, out.size());
    return out;
}

TEST(RowSpool, OneCopyPerKeyTheNewest) {
    struct Add {
        std::optional<std::string> key;
        std::optional<int64_t> changed;
        std::string row;
    };
    struct Case {
        const char* name;
        std::vector<Add> adds;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"a later copy replaces the earlier", {{"i1", 10, "a1"}, {"i2", 10, "b"}, {"i1", 20, "a2"}}, {"b", "a2"}},
        {"an older copy read later is dropped", {{"i1", 20, "a2"}, {"i1", 10, "a1"}}, {"a2"}},
        {"the same time: the copy read last", {{"i1", 10, "a"}, {"i1", 10, "a'"}}, {"a'"}},
        {"no time: the copy read last", {{"i1", std::nullopt, "a"}, {"i1", 5, "a'"}, {"i1", std::nullopt, "a''"}},
         {"a''"}},
        {"rows without a key are each their own", {{std::nullopt, 1, "x"}, {std::nullopt, 1, "x"}}, {"x", "x"}},
        {"keys of two kinds never meet", {{"i1", 1, "int"}, {"t1", 1, "text"}}, {"int", "text"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RowSpool spool("github+api t");
        for (const Add& a : c.adds) spool.add(a.key, a.changed, a.row);
        EXPECT_EQ(replayed(spool), c.want);
    }
}

TEST(RowSpool, RowsPastTheMemoryPartComeBackFromTheFile) {
    // 40 MiB of rows of 300 KiB: most go through the file; every fifth key
    // is read again later, so its first copy (in the file) gives way to one
    // in memory or further on in the file.
    RowSpool spool("github+api t");
    std::vector<std::string> want;
    const auto row_of = [](int n, char fill) { return std::to_string(n) + std::string(300 << 10, fill); };
    for (int n = 0; n < 120; ++n) spool.add("i" + std::to_string(n), 1, row_of(n, 'a'));
    for (int n = 0; n < 120; ++n)
        if (n % 5 != 0) want.push_back(row_of(n, 'a'));
    for (int n = 0; n < 120; n += 5) {
        spool.add("i" + std::to_string(n), 2, row_of(n, 'b'));
        want.push_back(row_of(n, 'b'));
    }
    const std::vector<std::string> got = replayed(spool);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == want[i]) << i;
}

}  // namespace
}  // namespace quarry::source::github_api
