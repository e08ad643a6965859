/*
 * Checks the pieces of a source that need no database: cutting an integer key range into spans for
 * parallel reads, and the default behaviour a source inherits. The spans are tried on ordinary
 * ranges and at the limits of 64-bit integers, where plain arithmetic would overflow. A minimal
 * source then exercises the defaults for cursor literals and dialects.
 */
#include "core/source/source.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/common/error.h"
#include "core/lane/pipe.h"

namespace quarry::source {
namespace {

using Span = std::pair<int64_t, int64_t>;
using Spans = std::vector<Span>;
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(KeySpans, SplitsInclusiveRanges) {
    struct Case {
        int64_t lo, hi;
        uint64_t n;
        Spans want;
    };
    // The width is the number of keys divided by the count, rounded up: 1 to 10 in 3 gives width 4
    // and a last span of two. More spans than keys leaves one key per span, a count of 0 acts as
    // 1, and a reversed range gives none.
    const Case cases[] = {
        {1, 100, 4, {{1, 25}, {26, 50}, {51, 75}, {76, 100}}},
        {1, 10, 3, {{1, 4}, {5, 8}, {9, 10}}},
        {1, 3, 5, {{1, 1}, {2, 2}, {3, 3}}},
        {7, 7, 4, {{7, 7}}},
        {5, 4, 2, {}},
        {1, 100, 0, {{1, 100}}},
        {-10, 9, 2, {{-10, -1}, {0, 9}}},
        {kMin, kMax, 1, {{kMin, kMax}}},
        {kMin, kMax, 2, {{kMin, -1}, {0, kMax}}},
        {kMax - 2, kMax, 2, {{kMax - 2, kMax - 1}, {kMax, kMax}}},
        {kMin, kMin + 2, 2, {{kMin, kMin + 1}, {kMin + 2, kMin + 2}}},
        {kMax, kMax, 3, {{kMax, kMax}}},
        {kMax, kMin, 3, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(spans(c.lo, c.hi, c.n), c.want) << c.lo << ".." << c.hi << " in " << c.n;
    }
}

// Over the whole range and near its ends, for many counts: the spans stay in
// the range, touch without overlap or gap, and all but the last share a width.
TEST(KeySpans, CoverTheRangeExactlyAtTheExtremes) {
    const std::pair<int64_t, int64_t> ranges[] = {{kMin, kMax}, {kMin, kMin + 1000}, {kMax - 1000, kMax},
                                                  {kMin, 0},    {-1, kMax},          {kMin + 1, kMax - 1}};
    for (const auto& [lo, hi] : ranges) {
        // Counts just under and at the size of a 1001-key range matter: 1000 gives width 2 and 501
        // spans, 1001 gives one key per span. So the result may be shorter than the count but not
        // longer.
        for (uint64_t n : {1ull, 2ull, 3ull, 7ull, 64ull, 1000ull, 1001ull, 5000ull}) {
            const Spans got = spans(lo, hi, n);
            ASSERT_FALSE(got.empty());
            ASSERT_LE(got.size(), n);
            EXPECT_EQ(got.front().first, lo);
            EXPECT_EQ(got.back().second, hi);
            // The full range holds 2^64 keys, one more than an unsigned 64-bit integer can hold,
            // so widths are computed in 128 bits.
            const __int128 width = static_cast<__int128>(got.front().second) - got.front().first + 1;
            for (size_t i = 0; i < got.size(); ++i) {
                ASSERT_LE(got[i].first, got[i].second);
                if (i + 1 < got.size()) {
                    // Widened before adding 1, so that a wrong span ending at the maximum fails
                    // the check instead of overflowing.
                    ASSERT_EQ(static_cast<__int128>(got[i].second) + 1, got[i + 1].first);
                    ASSERT_EQ(static_cast<__int128>(got[i].second) - got[i].first + 1, width);
                }
            }
        }
    }
}

// Implements only what a test needs; the rest refuses.
class PlainSource final : public Source {
public:
    TablePlan probe(std::string_view, const platform::CancelToken&) override { throw Error::transfer("x"); }
    bool cursor_quoted(std::string_view) const override { return false; }
    Lane plan_lane(const TablePlan&, LaneDialect) const override { return {}; }
    std::vector<CatalogEntry> catalog(const TableSelection&, const platform::CancelToken&) override { return {}; }
    std::vector<std::string> span_stmts(std::string_view, const TablePlan&, const Lane&, size_t,
                                        const std::optional<Delta>&, const platform::CancelToken&) override {
        return {};
    }
    uint64_t run_workers(const TablePlan&, const Lane&, std::vector<std::string>, Pipes, uint64_t,
                         const platform::CancelToken&) override {
        return 0;
    }
};

// Backslashes stay as they are, since the default literal treats a doubled quote as the sole
// escape. Two quotes become four, plus the enclosing pair.
TEST(Source, DefaultCursorLiteralDoublesQuotesOnly) {
    PlainSource src;
    EXPECT_EQ(src.cursor_literal("O'Brien"), "'O''Brien'");
    EXPECT_EQ(src.cursor_literal("2024-01-01 00:00:00"), "'2024-01-01 00:00:00'");
    EXPECT_EQ(src.cursor_literal(""), "''");
    EXPECT_EQ(src.cursor_literal("''"), "''''''");
    EXPECT_EQ(src.cursor_literal("a\\'b"), "'a\\''b'");
}

// A source that overrides neither method claims all four dialects and reports no uncovered
// columns, even for an empty plan.
TEST(Source, DefaultsProduceEveryDialect) {
    PlainSource src;
    TablePlan plan;
    for (auto d : {LaneDialect::BinaryCopy, LaneDialect::RowBinary, LaneDialect::PgText, LaneDialect::MySqlText}) {
        EXPECT_TRUE(src.can_produce(plan, d));
        EXPECT_TRUE(src.uncovered_cols(plan, d).empty());
    }
}

}  // namespace
}  // namespace quarry::source
