// The MySQL window apply's statements without a server: the LOAD DATA text,
// bound values by type, key predicates and the residue statements.
#include "core/logbased/dest_my/apply.h"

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

TEST(MyDestCdcApply, ResidueStatements) {
    const auto l = layout({"id", "k2", "b", "v`"}, {23, 25, 17, 25}, {"id", "k2"});
    const std::string T = "`d`.`t`";
    using P = std::vector<std::optional<std::string>>;
    const struct {
        const char* name;
        ResidueOp op;
        std::optional<Bound> want;
    } cases[] = {
        {"full row",
         Upsert{{val("1"), val("a'b"), val("\\x0a"), NullCell{}}},
         Bound{"INSERT INTO `d`.`t` (`id`, `k2`, `b`, `v```) VALUES (?, ?, UNHEX(?), ?) ON DUPLICATE KEY UPDATE "
               "`b` = VALUES(`b`), `v``` = VALUES(`v```)",
               P{"1", "a'b", "0a", std::nullopt}}},
        {"key delete", DeleteOp{{"1", "x\\y"}},
         Bound{"DELETE FROM `d`.`t` WHERE `id` = ? AND `k2` = ?", P{"1", "x\\y"}}},
        {"update in place", Patch{{"1", "x"}, {val("1"), val("x"), UnchangedCell{}, val("w")}},
         Bound{"UPDATE `d`.`t` SET `v``` = ? WHERE `id` = ? AND `k2` = ?", P{"w", "1", "x"}}},
        {"update of unchanged cells only", Patch{{"1", "x"}, {val("1"), val("x"), UnchangedCell{}, UnchangedCell{}}},
         std::nullopt},
        {"key change", Rekey{{"1", "x"}, {"2", "x"}, {val("2"), val("x"), UnchangedCell{}, NullCell{}}},
         Bound{"UPDATE `d`.`t` SET `id` = ?, `k2` = ?, `v``` = ? WHERE `id` = ? AND `k2` = ?",
               P{"2", "x", std::nullopt, "1", "x"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(residue_sql(c.op, *l, T, "t"), c.want) << c.name;

    const auto keys_only = layout({"a", "b"}, {23, 23}, {"a", "b"});
    EXPECT_EQ(residue_sql(Upsert{{val("1"), val("2")}}, *keys_only, T, "t"),
              (Bound{"INSERT IGNORE INTO `d`.`t` (`a`, `b`) VALUES (?, ?)", P{"1", "2"}}));
    EXPECT_EQ(transfer_message([&] { (void)residue_sql(DeleteOp{{"1", "\xc3"}}, *l, T, "sh.t"); }),
              "log_based: sh.t.k2: a text value is not valid UTF-8 — refusing the window rather than changing the "
              "value");
}

}  // namespace
}  // namespace quarry::logbased::dest_my
