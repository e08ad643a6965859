// The MySQL window apply's statements without a server: the LOAD DATA text,
// bound values by type, key predicates and the residue statements.
#include "core/logbased/dest_my/apply.h"
#include "core/logbased/dest_my/values.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "error_text.h"
#include "my_dest_cdc_window.h"

namespace quarry::logbased::dest_my {
namespace {

using quarry::testing::layout;
using quarry::testing::transfer_message;
using quarry::testing::val;
using wire::pgoutput::Cell;
using wire::pgoutput::NullCell;
using wire::pgoutput::UnchangedCell;

TEST(MyDestCdcApply, LoadStatementReadsByteaThroughUserVariables) {
    const std::vector<std::string> cols = {"id", "b`in", "note"};
    EXPECT_EQ(load_sql(42, "_qy_up", cols, std::vector<uint32_t>{23, 17, 25}),
              "LOAD DATA LOCAL INFILE 'quarry:42' INTO TABLE _qy_up CHARACTER SET utf8mb4 FIELDS TERMINATED BY "
              "'\\t' ESCAPED BY '\\\\' LINES TERMINATED BY '\\n' (`id`, @quarry_1, `note`) SET `b``in` = "
              "UNHEX(@quarry_1)");
    EXPECT_EQ(load_sql(7, "_qy_del", cols, std::vector<uint32_t>{23}),
              "LOAD DATA LOCAL INFILE 'quarry:7' INTO TABLE _qy_del CHARACTER SET utf8mb4 FIELDS TERMINATED BY "
              "'\\t' ESCAPED BY '\\\\' LINES TERMINATED BY '\\n' (`id`)");
}

TEST(MyDestCdcApply, ValuesBindByType) {
    const struct {
        std::string text;
        uint32_t type;
        std::string frag;
        std::string bound;
    } cases[] = {
        {"t", 16, "?", "1"},
        {"f", 16, "?", "0"},
        {"true", 16, "?", "0"},
        {"\\x00fF", 17, "UNHEX(?)", "00fF"},
        {"\\x", 17, "UNHEX(?)", ""},
        {"2024-01-01 12:00:00+00", 1184, "?", "2024-01-01 12:00:00"},
        {"2024-01-01 12:00:00.5+00:00", 1184, "?", "2024-01-01 12:00:00.5"},
        {"12:00:00+00", 1266, "?", "12:00:00"},
        {"a\\b'c", 25, "?", "a\\b'c"},
        {"ünï", 1043, "?", "ünï"},
    };
    for (const auto& c : cases) {
        const auto [frag, bound] = my_value(c.text, c.type, "t", "c");
        EXPECT_EQ(frag, c.frag) << c.text;
        EXPECT_EQ(bound, c.bound) << c.text;
    }
    const struct {
        std::string text;
        uint32_t type;
        std::string error;
    } bad[] = {
        {"00ff", 17, "log_based: bytea value without \\x prefix"},
        {"\\x0", 17, "log_based: bytea value is not \\x followed by an even number of hex digits"},
        {"\\xag", 17, "log_based: bytea value is not \\x followed by an even number of hex digits"},
        {"2024-01-01 12:00:00+02", 1184,
         "log_based: timestamptz '2024-01-01 12:00:00+02' does not carry a +00 offset — the replication session "
         "should be pinned to UTC (walsender bug?)"},
        {"a\xff", 25,
         "log_based: sh.t.c: a text value is not valid UTF-8 — refusing the window rather than changing the value"},
    };
    for (const auto& c : bad)
        EXPECT_EQ(transfer_message([&] { (void)my_value(c.text, c.type, "sh.t", "c"); }), c.error) << c.text;
}

}  // namespace
}  // namespace quarry::logbased::dest_my
