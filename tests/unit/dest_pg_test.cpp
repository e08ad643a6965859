// The text pieces of the PostgreSQL window apply: key predicates with their
// bound parameters, key lines of the COPY key table, and casts.
#include "core/logbased/dest_pg/apply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarry::logbased::dest_pg {
namespace {

TEST(DestPgText, KeyPredicateBindsInOrderAfterEarlierParameters) {
    const TypeMap types{{"id", "bigint"}, {"Re\"gion", "character varying(5)"}};
    const std::vector<std::string> names{"Re\"gion", "id", "extra"};
    const std::vector<std::string> cells{"eu", "42"};
    Params params{std::string_view("set value")};
    EXPECT_EQ(key_pred_bound(names, cells, types, params),
              "\"Re\"\"gion\" = $2::character varying(5) AND \"id\" = $3::bigint");
    ASSERT_EQ(params.size(), 3u);
    EXPECT_EQ(params[1], "eu");
    EXPECT_EQ(params[2], "42");
    // A column the catalogue does not know is cast to text.
    Params fresh;
    EXPECT_EQ(key_pred_bound(std::vector<std::string>{"gone"}, std::vector<std::string>{"1", "2"}, types, fresh),
              "\"gone\" = $1::text");
    EXPECT_EQ(fresh.size(), 1u);
    EXPECT_EQ(cast_of(types, "id"), "bigint");
    EXPECT_EQ(cast_of(types, "ID"), "text");
}

TEST(DestPgText, KeyLinesEscapeAndNeverWriteNull) {
    const struct {
        std::vector<std::string> cells;
        std::string want;
    } cases[] = {
        {{"1"}, "1\n"},
        {{"a\tb", "c\nd"}, "a\\tb\tc\\nd\n"},
        {{"\\N"}, "\\\\N\n"},
        {{"", "x\r"}, "\tx\\r\n"},
    };
    std::string out;
    for (const auto& c : cases) {
        out.clear();
        render_key_row(c.cells, out);
        EXPECT_EQ(out, c.want);
    }
    // Appends: the buffer is the caller's.
    out = "kept";
    render_key_row(std::vector<std::string>{"z"}, out);
    EXPECT_EQ(out, "keptz\n");
}

}  // namespace
}  // namespace quarry::logbased::dest_pg
