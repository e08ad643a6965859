#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "row_image.h"

#include "core/common/error.h"
#include "core/logbased/changelog.h"

namespace quarry::logbased::changelog {
namespace {

namespace pgo = wire::pgoutput;

pgo::Tuple row(const std::vector<std::string>& cells) { return quarry::testing::row_image(cells); }

std::shared_ptr<const Layout> layout() {
    auto l = std::make_shared<Layout>();
    l->columns = {"a", "b", "v"};
    l->type_ids = {23, 23, 25};
    l->key_columns = {"b", "a"};
    l->key_idx = {1, 0};
    return l;
}

TEST(Changes, KeyOfTakesEmptyPartsForNullUnchangedAndMissing) {
    std::vector<size_t> idx{1, 0, 5};
    EXPECT_EQ(key_of(row({"1", "2", "x"}), idx), (Key{"2", "1", ""}));
    EXPECT_EQ(key_of(row({"-", "~"}), idx), (Key{"", "", ""}));
    EXPECT_EQ(key_of(row({"-", "-"}), idx), key_of(row({"~", "-", "z"}), idx));
}

TEST(Changes, RecordingKeepsArrivalOrderAndSplitsKeyChanges) {
    Changes c(layout());
    c.insert(row({"1", "1", "a"}));
    c.update(nullptr, row({"1", "1", "b"}));
    pgo::Tuple same = row({"1", "1", "-"});
    c.update(&same, row({"1", "1", "c"}));
    pgo::Tuple old = row({"1", "1", "-"});
    c.update(&old, row({"2", "1", "d"}));
    c.delete_row(row({"2", "1", "~"}));
    c.truncate();
    EXPECT_EQ(c.count(), 6u);
    EXPECT_FALSE(c.masked());  // a delete's unchanged cell does not mask
    const auto& e = c.entries();
    ASSERT_EQ(e.size(), 7u);
    std::vector<Op> ops;
    for (const auto& x : e) ops.push_back(x.op);
    EXPECT_EQ(ops,
              (std::vector<Op>{Op::Insert, Op::Update, Op::Update, Op::Delete, Op::Update, Op::Delete, Op::Truncate}));
    EXPECT_FALSE(e[2].old_key);
    // The key change: Delete of the old image (sharing its buffer), then the
    // Update with the old key.
    EXPECT_TRUE(e[3].row->buf().shares_storage_with(old.buf()));
    EXPECT_FALSE(e[3].old_key);
    EXPECT_EQ(e[4].old_key, (Key{"1", "1"}));
    EXPECT_FALSE(e[6].row);
}

TEST(Changes, MaskedOnlyFromNewImages) {
    Changes ins(layout());
    ins.insert(row({"1", "1", "~"}));
    EXPECT_TRUE(ins.masked());
    Changes up(layout());
    pgo::Tuple old = row({"1", "1", "~"});
    up.update(&old, row({"1", "1", "x"}));
    EXPECT_FALSE(up.masked());
    up.update(nullptr, row({"1", "1", "~"}));
    EXPECT_TRUE(up.masked());
    up.insert(row({"1", "1", "x"}));
    EXPECT_TRUE(up.masked());  // never cleared
}

// Change lists of a table (id, v, w) keyed by id, written as steps: "i"
// insert, "u" update (with an old image when `old` is given), "d" delete,
// "t" truncate; cells as row_image's ("~" unchanged TOAST, "-" NULL).
struct Step {
    const char* op;
    std::vector<std::string> row;
    std::vector<std::string> old = {};
};

std::shared_ptr<const Layout> toast_layout() {
    auto l = std::make_shared<Layout>();
    l->columns = {"id", "v", "w"};
    l->type_ids = {23, 25, 25};
    l->key_columns = {"id"};
    l->key_idx = {0};
    return l;
}

Changes list_of(const std::vector<Step>& steps) {
    Changes c(toast_layout());
    for (const Step& s : steps) {
        const std::string op = s.op;
        if (op == "i") {
            c.insert(row(s.row));
        } else if (op == "u") {
            std::optional<pgo::Tuple> old;
            if (!s.old.empty()) old = row(s.old);
            c.update(old ? &*old : nullptr, row(s.row));
        } else if (op == "d") {
            c.delete_row(row(s.row));
        } else {
            c.truncate();
        }
    }
    return c;
}

std::vector<std::string> cells_of(const pgo::Tuple& t) {
    std::vector<std::string> out;
    for (size_t i = 0; i < t.size(); ++i) {
        const pgo::CellView c = t.cell(i);
        if (c.kind == pgo::CellKind::Value)
            out.emplace_back(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size());
        else out.emplace_back(c.kind == pgo::CellKind::Null ? "-" : "~");
    }
    return out;
}

TEST(Changes, MaskPlanKeysAndColumns) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<Key> keys;
        std::vector<size_t> columns;
    };
    const std::vector<Case> cases = {
        {"nothing masked", {{"i", {"1", "a", "b"}}, {"u", {"1", "c", "-"}}}, {}, {}},
        {"a key in several masked rows, columns ascending",
         {{"u", {"1", "x", "~"}}, {"u", {"2", "~", "y"}}, {"u", {"1", "~", "y"}}, {"i", {"3", "p", "q"}}},
         {{"1"}, {"2"}},
         {1, 2}},
        {"a key change is planned under its old key",
         {{"u", {"5", "~", "b"}, {"1", "a", "b"}}, {"u", {"5", "c", "~"}}},
         {{"1"}, {"5"}},
         {1, 2}},
        {"a delete's unchanged cells are not planned", {{"d", {"3", "~", "~"}}}, {}, {}},
        {"a masked insert is planned", {{"i", {"4", "a", "~"}}}, {{"4"}}, {2}},
        {"rows after a truncate are planned too", {{"t", {}}, {"u", {"4", "~", "x"}}}, {{"4"}}, {1}},
    };
    for (const Case& c : cases) {
        const MaskPlan plan = list_of(c.steps).mask_plan();
        EXPECT_EQ(plan.keys, c.keys) << c.name;
        EXPECT_EQ(plan.columns, c.columns) << c.name;
    }
}

TEST(Changes, ResolveMaskedFillsFromTheWindowThenTheDestination) {
    using Back = std::vector<std::pair<Key, std::vector<std::optional<std::string>>>>;
    const auto torn = [](const std::string& column) {
        return "log_based changelog: column '" + column +
               "' arrived as unchanged-TOAST for a row the destination has never seen \u2014 the window is torn. "
               "Clear this table's _quarry_state row to re-bootstrap";
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<size_t> columns;
        Back back;
        std::map<size_t, std::vector<std::string>> want;  // by entry position
        std::string error;
    };
    const std::vector<Case> cases = {
        {"an insert fills a later update of its key",
         {{"i", {"1", "a", "b"}}, {"u", {"1", "~", "c"}}},
         {},
         {},
         {{1, {"1", "a", "c"}}},
         ""},
        {"an earlier NULL wins over the read-back",
         {{"u", {"1", "-", "b"}}, {"u", {"1", "~", "c"}}},
         {1},
         {{{"1"}, {"old"}}},
         {{1, {"1", "-", "c"}}},
         ""},
        {"read-back values, a NULL among them",
         {{"u", {"1", "~", "~"}}, {"u", {"2", "z", "y"}}},
         {1, 2},
         {{{"1"}, {"rv", std::nullopt}}},
         {{0, {"1", "rv", "-"}}},
         ""},
        {"a key change reads the old key and leaves its values under the new",
         {{"u", {"5", "~", "c"}, {"1", "a", "b"}}, {"u", {"5", "~", "d"}}},
         {1},
         {{{"1"}, {"rv"}}},
         {{1, {"5", "rv", "c"}}, {2, {"5", "rv", "d"}}},
         ""},
        {"a key in several masked rows",
         {{"u", {"2", "~", "x"}}, {"u", {"2", "y", "~"}}, {"u", {"3", "p", "q"}}},
         {1, 2},
         {{{"2"}, {"r1", "r2"}}},
         {{0, {"2", "r1", "x"}}, {1, {"2", "y", "x"}}},
         ""},
        {"a delete between two updates keeps what the first recorded",
         {{"u", {"1", "a", "b"}}, {"d", {"1", "a", "b"}}, {"u", {"1", "~", "c"}}},
         {},
         {},
         {{2, {"1", "a", "c"}}},
         ""},
        {"after a truncate, rows of the window still fill",
         {{"u", {"1", "a", "b"}}, {"t", {}}, {"i", {"1", "n", "m"}}, {"u", {"1", "~", "c"}}},
         {1},
         {{{"1"}, {"old"}}},
         {{3, {"1", "n", "c"}}},
         ""},
        {"a truncate stops the read-back",
         {{"u", {"1", "a", "b"}}, {"t", {}}, {"u", {"1", "~", "c"}}},
         {1},
         {{{"1"}, {"old"}}},
         {},
         torn("v")},
        {"a column not planned", {{"u", {"1", "~", "c"}}}, {2}, {{{"1"}, {"x"}}}, {}, torn("v")},
        {"a key without read-back row", {{"u", {"1", "a", "~"}}}, {2}, {{{"9"}, {"x"}}}, {}, torn("w")},
        {"a read-back row too short", {{"u", {"1", "a", "~"}}}, {1, 2}, {{{"1"}, {"x"}}}, {}, torn("w")},
        {"a column past the layout's names", {{"u", {"1", "a", "b", "~"}}}, {3}, {}, {}, torn("?")},
    };
    for (const Case& c : cases) {
        const Changes list = list_of(c.steps);
        ReadBack back;
        for (const auto& [k, v] : c.back) back.emplace(k, v);
        if (!c.error.empty()) {
            try {
                (void)list.resolve_masked(c.columns, back);
                ADD_FAILURE() << c.name << ": resolved";
            } catch (const Error& e) {
                EXPECT_EQ(e.kind(), ErrorKind::Transfer) << c.name;
                EXPECT_EQ(e.message(), c.error) << c.name;
            }
            continue;
        }
        const ResolvedRows got = list.resolve_masked(c.columns, back);
        std::map<size_t, std::vector<std::string>> seen;
        for (const auto& [i, t] : got) {
            seen[i] = cells_of(t);
            EXPECT_EQ(list.resolve_masked(c.columns, back).find(i) != nullptr, true) << c.name;
            // A filled row owns a new buffer; its entry is untouched.
            EXPECT_FALSE(t.buf().shares_storage_with(list.entries()[i].row->buf())) << c.name;
            EXPECT_EQ(cells_of(*list.entries()[i].row)[0], cells_of(t)[0]) << c.name;
        }
        EXPECT_EQ(seen, c.want) << c.name;
        EXPECT_EQ(got.find(c.steps.size() + 5), nullptr);
    }
}

}  // namespace
}  // namespace quarry::logbased::changelog
