#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "core/logbased/collapse.h"
#include "error_text.h"
#include "row_image.h"

namespace quarry::logbased {
namespace {

using quarry::testing::transfer_message;
namespace pgo = wire::pgoutput;

// Row images of a table (id, v) keyed on id.
pgo::Tuple row(const std::string& id, const std::string& v) { return quarry::testing::row_image({id, v}); }

std::shared_ptr<const Layout> layout() {
    auto l = std::make_shared<Layout>();
    l->columns = {"id", "v"};
    l->type_ids = {23, 25};
    l->key_columns = {"id"};
    l->key_idx = {0};
    return l;
}

// Ops: "I k v", "U k v" (no old image), "U o>k v" (old key image), "D k", "T".
void apply(Collapser& c, const std::string& op) {
    std::istringstream in(op);
    std::string what, key, v;
    in >> what >> key >> v;
    if (what == "I") return c.insert(row(key, v));
    if (what == "D") return c.delete_row(row(key, "-"));
    if (what == "T") return c.truncate();
    auto arrow = key.find('>');
    if (arrow == std::string::npos) return c.update(nullptr, row(key, v));
    pgo::Tuple old = row(key.substr(0, arrow), "-");
    c.update(&old, row(key.substr(arrow + 1), v));
}

std::string cells_text(const Cells& cells) {
    std::string out;
    for (const auto& cell : cells) {
        if (!out.empty()) out += ",";
        if (std::holds_alternative<pgo::NullCell>(cell)) out += "-";
        else if (std::holds_alternative<pgo::UnchangedCell>(cell)) out += "~";
        else out += std::string(std::get<wire::SharedBytes>(cell).text());
    }
    return out;
}

// "deletes=[..] rows=[..] residue=[..] events=N truncate=B"
std::string describe(Collapsed c) {
    std::vector<std::string> deletes;
    for (const Key& k : c.deletes) deletes.push_back(k.at(0));
    std::sort(deletes.begin(), deletes.end());
    std::string out = "deletes=[";
    for (size_t i = 0; i < deletes.size(); ++i) out += (i ? "," : "") + deletes[i];
    out += "] rows=[";
    for (size_t i = 0; i < c.rows.size(); ++i) {
        auto id = c.rows[i].cell(0).bytes, v = c.rows[i].cell(1).bytes;
        out += (i ? " " : "") + std::string(id.begin(), id.end()) + ":" + std::string(v.begin(), v.end());
    }
    out += "] residue=[";
    for (size_t i = 0; i < c.residue.size(); ++i) {
        out += i ? " " : "";
        std::visit(
            [&](const auto& op) {
                using T = std::decay_t<decltype(op)>;
                if constexpr (std::is_same_v<T, Patch>) out += "P" + op.key[0] + "(" + cells_text(op.cells) + ")";
                if constexpr (std::is_same_v<T, Upsert>) out += "U(" + cells_text(op.cells) + ")";
                if constexpr (std::is_same_v<T, DeleteOp>) out += "D" + op.key[0];
                if constexpr (std::is_same_v<T, Rekey>)
                    out += "R" + op.old_key[0] + ">" + op.new_key[0] + "(" + cells_text(op.cells) + ")";
            },
            c.residue[i]);
    }
    return out + "] events=" + std::to_string(c.events) + " truncate=" + (c.truncate ? "1" : "0");
}

TEST(Collapser, EveryTransitionFromEveryState) {
    struct Case {
        std::vector<std::string> ops;
        std::string expected;
    };
    // Prior states: unseen, Live (after I), Deleted (after D), Residue (after a
    // patch), each followed by each change.
    const std::vector<Case> cases = {
        // insert
        {{"I 1 a"}, "deletes=[] rows=[1:a] residue=[] events=1 truncate=0"},
        {{"I 1 a", "I 2 b", "I 1 c"}, "deletes=[] rows=[1:c 2:b] residue=[] events=3 truncate=0"},
        {{"D 1", "I 1 a"}, "deletes=[1] rows=[1:a] residue=[] events=2 truncate=0"},
        {{"U 1 ~", "I 1 a"}, "deletes=[] rows=[] residue=[P1(1,~) U(1,a)] events=2 truncate=0"},
        // update without unchanged cells, key kept
        {{"U 1 a"}, "deletes=[] rows=[1:a] residue=[] events=1 truncate=0"},
        {{"I 1 a", "U 1 b", "U 1>1 c"}, "deletes=[] rows=[1:c] residue=[] events=3 truncate=0"},
        {{"D 1", "U 1 a"}, "deletes=[1] rows=[1:a] residue=[] events=2 truncate=0"},
        {{"U 1 ~", "U 1 b"}, "deletes=[] rows=[] residue=[P1(1,~) U(1,b)] events=2 truncate=0"},
        // update with unchanged cells, key kept
        {{"U 1 ~"}, "deletes=[] rows=[] residue=[P1(1,~)] events=1 truncate=0"},
        {{"I 1 a", "U 1 ~"}, "deletes=[] rows=[1:a] residue=[P1(1,~)] events=2 truncate=0"},
        {{"D 1", "U 1 ~"}, "deletes=[1] rows=[] residue=[P1(1,~)] events=2 truncate=0"},
        {{"D 1", "U 1 ~", "U 1 ~"}, "deletes=[1] rows=[] residue=[P1(1,~) P1(1,~)] events=3 truncate=0"},
        // key change without unchanged cells: a delete of the old key, the image under the new one
        {{"U 1>2 a"}, "deletes=[1] rows=[2:a] residue=[] events=1 truncate=0"},
        {{"I 1 a", "U 1>2 b"}, "deletes=[1] rows=[2:b] residue=[] events=2 truncate=0"},
        {{"I 2 x", "U 1>2 b"}, "deletes=[1] rows=[2:b] residue=[] events=2 truncate=0"},
        {{"U 1 ~", "U 1>2 b"}, "deletes=[] rows=[2:b] residue=[P1(1,~) D1] events=2 truncate=0"},
        // key change with unchanged cells: one Rekey, both keys to Residue with their flags
        {{"U 1>2 ~"}, "deletes=[] rows=[] residue=[R1>2(2,~)] events=1 truncate=0"},
        {{"I 1 a", "D 2", "U 1>2 ~", "I 2 c", "D 1"},
         "deletes=[2] rows=[1:a] residue=[R1>2(2,~) U(2,c) D1] events=5 truncate=0"},
        {{"D 1", "U 1>2 ~", "U 1 z"}, "deletes=[1] rows=[] residue=[R1>2(2,~) U(1,z)] events=3 truncate=0"},
        // delete
        {{"D 1"}, "deletes=[1] rows=[] residue=[] events=1 truncate=0"},
        {{"I 1 a", "I 2 b", "D 1"}, "deletes=[1] rows=[2:b] residue=[] events=3 truncate=0"},
        {{"D 1", "D 1"}, "deletes=[1] rows=[] residue=[] events=2 truncate=0"},
        {{"U 1 ~", "D 1"}, "deletes=[] rows=[] residue=[P1(1,~) D1] events=2 truncate=0"},
        // truncate: what came before is gone
        {{"I 1 a", "D 2", "U 3 ~", "T", "I 4 d"}, "deletes=[] rows=[4:d] residue=[] events=5 truncate=1"},
        {{"I 1 a", "T", "D 1"}, "deletes=[1] rows=[] residue=[] events=3 truncate=1"},
    };
    for (const Case& c : cases) {
        Collapser col(layout());
        std::string trace;
        for (const std::string& op : c.ops) {
            apply(col, op);
            trace += op + "; ";
        }
        EXPECT_EQ(describe(std::move(col).finish()), c.expected) << trace;
    }
}

TEST(Collapser, BadKeyCellsFailAndLeaveTheState) {
    const std::string missing =
        "log_based: NULL/missing replica-identity key column in row image — is REPLICA IDENTITY sane on the "
        "source table?";
    const std::string unchanged =
        "log_based: replica-identity key column arrived as unchanged-TOAST — unsupported layout";
    Collapser col(layout());
    col.insert(row("1", "a"));
    EXPECT_EQ(transfer_message([&] { col.insert(row("-", "b")); }), missing);
    EXPECT_EQ(transfer_message([&] { col.update(nullptr, row("~", "b")); }), unchanged);
    pgo::Tuple bad_old = row("-", "-");
    EXPECT_EQ(transfer_message([&] { col.update(&bad_old, row("1", "c")); }), missing);
    EXPECT_EQ(transfer_message([&] { col.delete_row(pgo::Tuple({}, {})); }), missing);
    EXPECT_EQ(describe(std::move(col).finish()), "deletes=[] rows=[1:a] residue=[] events=5 truncate=0");
}

TEST(Collapser, KeysCompareByteForByteAndHashWithTheirBoundaries) {
    auto l = std::make_shared<Layout>(*layout());
    l->key_idx = {0, 1};
    l->key_columns = {"id", "v"};
    Collapser col(l);
    col.insert(row("ab", "c"));
    col.insert(row("a", "bc"));  // same bytes, other boundary: another key
    col.insert(row("AB", "c"));  // letter case is not folded
    // Empty parts and parts that hold bytes like a length prefix: one key each.
    col.insert(row("", "abc"));
    col.insert(row("abc", ""));
    col.insert(row(std::string("\x01\0\0\0a", 5), ""));
    col.insert(row("", std::string("\x01\0\0\0a", 5)));
    col.insert(row(std::string("a\0", 2), "bc"));
    col.insert(row("ab", "c"));  // an image of a key seen before replaces it
    col.put_delete(Key{"a", "bc"});
    Collapsed out = std::move(col).finish();
    EXPECT_EQ(out.rows.size(), 7u);
    EXPECT_EQ(out.deletes, (std::vector<Key>{{"a", "bc"}}));
    KeyHash h;
    EXPECT_NE(h(Key{"ab", "c"}), h(Key{"a", "bc"}));
    EXPECT_EQ(h(Key{"x", "y"}), h(Key{"x", "y"}));
}

// Enough keys to grow the index many times, with deletes emptying images
// between kept ones, then a truncate and a second fill of the same keys;
// room made before each fill, too little, all of it or more, changes nothing.
TEST(Collapser, ManyKeysKeepTheirStatesAcrossGrowthAndTruncate) {
    constexpr int n = 5000;
    for (size_t room : {size_t{0}, size_t{7}, size_t{2 * n}, size_t{1} << 16}) {
        SCOPED_TRACE("room " + std::to_string(room));
        Collapser col(layout());
        for (int round = 0; round < 2; ++round) {
            if (round == 1) col.truncate();
            if (room > 0) col.reserve(room, room / 2);
            for (int i = 0; i < n; ++i) col.insert(row(std::to_string(i), "a"));
            for (int i = 0; i < n; i += 3) col.delete_row(row(std::to_string(i), "-"));
            for (int i = 0; i < n; i += 2) col.update(nullptr, row(std::to_string(i), "b"));
        }
        Collapsed out = std::move(col).finish();
        std::vector<std::string> expected_rows, got_rows;
        std::vector<std::string> expected_deletes, got_deletes;
        for (int i = 0; i < n; ++i) {
            if (i % 3 == 0) expected_deletes.push_back(std::to_string(i));
            if (i % 3 != 0) expected_rows.push_back(std::to_string(i) + (i % 2 == 0 ? ":b" : ":a"));
        }
        // Deleted then updated keys come back as images after every kept one.
        for (int i = 0; i < n; i += 6) expected_rows.push_back(std::to_string(i) + ":b");
        for (const auto& r : out.rows) {
            auto id = r.cell(0).bytes, v = r.cell(1).bytes;
            got_rows.push_back(std::string(id.begin(), id.end()) + ":" + std::string(v.begin(), v.end()));
        }
        for (const Key& k : out.deletes) got_deletes.push_back(k.at(0));
        std::sort(expected_deletes.begin(), expected_deletes.end());
        std::sort(got_deletes.begin(), got_deletes.end());
        EXPECT_EQ(got_rows, expected_rows);
        EXPECT_EQ(got_deletes, expected_deletes);
        EXPECT_TRUE(out.residue.empty());
        EXPECT_EQ(out.events, uint64_t(2 * (n + (n + 2) / 3 + n / 2) + 1));
        EXPECT_TRUE(out.truncate);
    }
}

}  // namespace
}  // namespace quarry::logbased
