// The MySQL window apply's statements without a server: the LOAD DATA text,
// bound values by type, key predicates and the residue statements, and what
// a window's values hold.
#include "core/logbased/dest_my/apply.h"
#include "core/logbased/dest_my/values.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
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

// The list of types decides how each column is loaded: a bytea column (17 here) goes into a user
// variable as hex text and a SET clause decodes it with UNHEX, while the other columns load
// directly.
TEST(MyDestCdcApply, LoadStatementReadsByteaThroughUserVariables) {
    const std::vector<std::string> cols = {"id", "b`in", "note"};
    // The variable carries the column's zero-based position, so the second column gets @quarry_1.
    // The backquote inside b`in is doubled to keep the identifier quoted.
    EXPECT_EQ(load_sql(42, "_qy_up", cols, std::vector<uint32_t>{23, 17, 25}),
              "LOAD DATA LOCAL INFILE 'quarry:42' INTO TABLE _qy_up CHARACTER SET utf8mb4 FIELDS TERMINATED BY "
              "'\\t' ESCAPED BY '\\\\' LINES TERMINATED BY '\\n' (`id`, @quarry_1, `note`) SET `b``in` = "
              "UNHEX(@quarry_1)");
    // One type against three names: the statement lists just the first column, so the length of
    // the type list bounds what is loaded. With no bytea among them there is no SET clause.
    EXPECT_EQ(load_sql(7, "_qy_del", cols, std::vector<uint32_t>{23}),
              "LOAD DATA LOCAL INFILE 'quarry:7' INTO TABLE _qy_del CHARACTER SET utf8mb4 FIELDS TERMINATED BY "
              "'\\t' ESCAPED BY '\\\\' LINES TERMINATED BY '\\n' (`id`)");
}

TEST(MyDestCdcApply, ValuesBindByType) {
    // A boolean counts as true by its one-letter wire text: t binds 1, while the spelled-out word
    // binds 0, as f does.
    const struct {
        std::string text;
        uint32_t type;
        // The SQL that stands in the statement for the value; bound is the parameter for its
        // question mark. Bytea loses its \x prefix and keeps its digits' case, and a zero offset
        // is cut from times.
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
    // Values that must be refused before they are bound. UNHEX returns NULL for a non-hex digit,
    // so a malformed bytea would otherwise be stored as NULL.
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
    // The table and column names matter here because the UTF-8 refusal quotes them as sh.t.c.
    for (const auto& c : bad)
        EXPECT_EQ(transfer_message([&] { (void)my_value(c.text, c.type, "sh.t", "c"); }), c.error) << c.text;
}

// A row image of the given cells: a value, NULL (none) or "~" for an
// unchanged out-of-line value.
wire::pgoutput::Tuple image(const std::vector<std::optional<std::string>>& cells) {
    // Spans point into one shared text by offset and length: cells 1 and ab give the text 1ab with
    // spans (0, 1) and (1, 2).
    std::vector<wire::CellSpan> spans;
    std::string text;
    for (const std::optional<std::string>& c : cells) {
        if (!c) {
            spans.push_back({wire::CellKind::Null, 0, 0});
        } else if (*c == "~") {
            spans.push_back({wire::CellKind::Unchanged, 0, 0});
        } else {
            // Taken before the append, so it is where this cell starts. An empty string still
            // becomes a Value span of length 0, distinct from NULL.
            const auto at = static_cast<uint32_t>(text.size());
            spans.push_back({wire::CellKind::Value, at, static_cast<uint32_t>(c->size())});
            text += *c;
        }
    }
    return wire::pgoutput::Tuple::packed(spans, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

TEST(MyDestCdcApply, AWindowHoldsANullInAnImageOrAStatement) {
    const auto body = [](std::vector<wire::pgoutput::Tuple> rows, std::vector<ResidueOp> residue) {
        Collapsed c;
        c.rows = std::move(rows);
        c.residue = std::move(residue);
        // Every case also carries a deleted key, which must not count as a NULL by itself.
        c.deletes.push_back(Key{"9"});
        return c;
    };
    const struct {
        const char* what;
        Collapsed body;
        bool null;
    } cases[] = {
        {"values only", body({image({"1", "a"}), image({"2", ""})}, {}), false},
        {"an unchanged value", body({image({"1", "~"})}, {Patch{Key{"2"}, {val("2"), UnchangedCell{}}}}), false},
        {"a NULL in an image", body({image({"1", "a"}), image({"2", std::nullopt})}, {}), true},
        {"a NULL in a patch", body({}, {DeleteOp{Key{"3"}}, Patch{Key{"2"}, {val("2"), NullCell{}}}}), true},
        {"a NULL in an upsert", body({}, {Upsert{{val("2"), NullCell{}}}}), true},
        {"a NULL in a key change", body({}, {Rekey{Key{"2"}, Key{"3"}, {val("3"), NullCell{}}}}), true},
    };
    // The residue cases that expect true have no row images, so the answer has to come from the
    // statements too, and in the patch case from behind a delete that has no cells.
    for (const auto& c : cases) EXPECT_EQ(holds_null(c.body), c.null) << c.what;
}

}  // namespace
}  // namespace quarry::logbased::dest_my
