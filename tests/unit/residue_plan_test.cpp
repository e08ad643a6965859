// The residue's batches: segments that never hold two operations of one key,
// folds of a key's operations where they make one, batches by kind and column
// set, and whether a key change's old row was written earlier in the window.
#include "core/logbased/residue_plan.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "row_image.h"

namespace quarry::logbased {
namespace {

using quarry::testing::row_image;
namespace pgo = wire::pgoutput;

Layout abc() {
    Layout l;
    l.columns = {"id", "a", "b"};
    l.type_ids = {23, 25, 25};
    l.key_columns = {"id"};
    l.key_idx = {0};
    return l;
}

Cells cells(const std::vector<std::string>& texts) { return row_image(texts).to_cells(); }

// "kind(key[>new]:cols=cell,cell)" per op, batches joined by " ", segments by " | ".
std::string shown(const ResiduePlan& plan, const Layout& l) {
    std::string out;
    for (const auto& segment : plan.segments) {
        if (!out.empty()) out += " | ";
        std::string seg;
        for (const ResidueBatch& b : segment) {
            static const char* kinds[] = {"D", "U", "P", "R"};
            for (const PlannedOp& op : b.ops) {
                if (!seg.empty()) seg += " ";
                seg += std::string(kinds[static_cast<int>(b.kind)]) + (*op.key)[0];
                if (op.new_key) seg += ">" + (*op.new_key)[0] + (op.written_before ? "!" : "");
                std::string set;
                for (size_t i = 0; i < b.columns.size(); ++i) {
                    if (!b.columns[i]) continue;
                    const pgo::Cell* c = plan.cells[op.cells + i];
                    const auto* v = std::get_if<wire::SharedBytes>(c);
                    set += (set.empty() ? "" : ",") + l.columns[i] + "=" + (v ? std::string(v->text()) : "null");
                }
                if (!set.empty()) seg += ":" + set;
            }
        }
        out += seg;
    }
    return out;
}

TEST(ResiduePlan, SegmentsFoldsAndBatches) {
    const Layout l = abc();
    const struct Case {
        const char* name;
        std::vector<ResidueOp> residue;
        std::vector<std::vector<std::string>> images;
        std::string want;
    } cases[] = {
        {"same column set, one batch",
         {Patch{{"1"}, cells({"1", "x", "~"})}, Patch{{"2"}, cells({"2", "y", "~"})}},
         {},
         "P1:a=x P2:a=y"},
        {"other column sets, other batches",
         {Patch{{"1"}, cells({"1", "x", "~"})}, Patch{{"2"}, cells({"2", "~", "-"})}},
         {},
         "P1:a=x P2:b=null"},
        {"two updates of one row fold into one",
         {Patch{{"1"}, cells({"1", "x", "~"})}, Patch{{"1"}, cells({"1", "~", "z"})},
          Patch{{"1"}, cells({"1", "x2", "~"})}},
         {},
         "P1:a=x2,b=z"},
        {"an update of a whole row folds into it",
         {Upsert{cells({"1", "x", "y"})}, Patch{{"1"}, cells({"1", "~", "z"})}},
         {},
         "U1:id=1,a=x,b=z"},
        {"a delete wins over what came before, a whole row over a delete",
         {Patch{{"1"}, cells({"1", "x", "~"})}, DeleteOp{{"1"}}, Patch{{"1"}, cells({"1", "q", "~"})}, DeleteOp{{"2"}},
          Upsert{cells({"2", "n", "m"})}},
         {},
         "D1 U2:id=2,a=n,b=m"},
        {"an update that carries nothing runs nothing", {Patch{{"1"}, cells({"1", "~", "~"})}}, {}, ""},
        {"a key change ends the segment of its keys",
         {Patch{{"1"}, cells({"1", "x", "~"})}, Rekey{{"1"}, {"5"}, cells({"5", "~", "~"})},
          Patch{{"5"}, cells({"5", "y", "~"})}, Patch{{"9"}, cells({"9", "z", "~"})}},
         {},
         "P1:a=x | R1>5 | P5:a=y P9:a=z"},
        {"a key change knows whether its old row was written in the window",
         {Rekey{{"3"}, {"4"}, cells({"4", "~", "v"})}, Upsert{cells({"6", "a", "b"})},
          Rekey{{"6"}, {"7"}, cells({"7", "~", "~"})}, Rekey{{"4"}, {"8"}, cells({"8", "~", "~"})}},
         {{"3", "i", "j"}},
         "R3>4!:b=v U6:id=6,a=a,b=b | R6>7! R4>8!"},
        {"a key change of a row from before the window", {Rekey{{"3"}, {"4"}, cells({"4", "w", "~"})}}, {}, "R3>4:a=w"},
    };
    for (const auto& c : cases) {
        Collapsed body;
        for (const auto& r : c.images) body.rows.push_back(row_image(r));
        body.residue = c.residue;
        EXPECT_EQ(shown(ResiduePlan::make(body, l), l), c.want) << c.name;
    }
}

TEST(ResiduePlan, ShapesAreDistinctAcrossSegments) {
    const Layout l = abc();
    Collapsed body;
    body.residue = {Patch{{"1"}, cells({"1", "x", "~"})}, Patch{{"1"}, cells({"1", "~", "y"})},
                    Rekey{{"1"}, {"2"}, cells({"2", "~", "~"})}, Patch{{"2"}, cells({"2", "x", "~"})}};
    const ResiduePlan plan = ResiduePlan::make(body, l);
    EXPECT_EQ(plan.shapes(BatchKind::Patch),
              (std::vector<std::vector<bool>>{{false, true, true}, {false, true, false}}));
    EXPECT_EQ(plan.shapes(BatchKind::Rekey), (std::vector<std::vector<bool>>{{false, false, false}}));
    EXPECT_TRUE(plan.shapes(BatchKind::Delete).empty());
}

}  // namespace
}  // namespace quarry::logbased
