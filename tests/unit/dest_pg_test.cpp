// The text pieces of the PostgreSQL window apply: key lines of the COPY key table.
#include "core/logbased/dest_pg/apply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarry::logbased::dest_pg {
namespace {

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
