/*
 * Checks how the changes collected for a set of tables are sealed into a window and then handed
 * out per table. A test fills a Bodies, either by placing entries straight into its maps or by
 * adding whole transactions, then consumes it with seal, whose flag picks replica (false) or
 * changelog (true) mode. The sealed result goes into a DrainOutcome, and slice returns a variant
 * matching that mode, with a null table when the window holds nothing under that name. Row widths
 * are checked in seal, so a bad row fails before there is anything to slice.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "row_image.h"

#include "core/logbased/window.h"
#include "error_text.h"

namespace quarry::logbased {
namespace {

using quarry::testing::transfer_message;
namespace pgo = wire::pgoutput;

pgo::Tuple tup(const std::vector<std::string>& cells) { return quarry::testing::row_image(cells); }

// key_idx holds positions in columns, so it must agree with key_columns: here "id" is at 0. Each
// call builds a new Layout, so tests that compare layout pointers must share one instance.
std::shared_ptr<const Layout> two_columns() {
    auto l = std::make_shared<Layout>();
    l->columns = {"id", "v"};
    l->type_ids = {23, 25};
    l->key_columns = {"id"};
    l->key_idx = {0};
    return l;
}

// The 2 in the text is the column count of two_columns(); change both together.
std::string width_error(const std::string& table, size_t cells) {
    return "log_based: " + table + ": a row in this window has " + std::to_string(cells) +
           " columns but the window's layout has 2 — the table's definition changed inside one source transaction. "
           "Clear this table's quarry state on the destination and re-run to bootstrap it from its current schema.";
}

TEST(Window, EmptyWindowsSliceToNothingInTheirMode) {
    DrainOutcome replica{Bodies{}.seal(false), 5, 5, false, false};
    auto rs = replica.slice("public.t");
    // The mode must show even without a table. The fatal assert also keeps std::get from throwing
    // on the wrong alternative.
    ASSERT_TRUE(std::holds_alternative<ReplicaSlice>(rs));
    EXPECT_EQ(std::get<ReplicaSlice>(rs).table, nullptr);
    DrainOutcome log{Bodies{}.seal(true), 5, 5, false, false};
    auto cs = log.slice("public.t");
    ASSERT_TRUE(std::holds_alternative<ChangelogSlice>(cs));
    EXPECT_EQ(std::get<ChangelogSlice>(cs).table, nullptr);
}

TEST(Window, ReplicaTablesKeepTheirCollapsedChanges) {
    Bodies b;
    auto layout = two_columns();
    b.collapsers.emplace("public.trunc", Collapser(layout)).first->second.truncate();
    // The reference points at the entry stored in the map, so the calls below change what seal
    // will receive.
    auto& cancel = b.collapsers.emplace("public.cancel", Collapser(layout)).first->second;
    cancel.insert(tup({"9", "x"}));
    cancel.delete_row(tup({"9", "-"}));
    auto& res = b.collapsers.emplace("public.res", Collapser(layout)).first->second;
    // This update and the delete after it both end up in residue, hence the expected size of 2
    // below.
    res.update(nullptr, tup({"1", "~"}));
    res.delete_row(tup({"1"}));  // residue Delete: no cells, no check
    // The changelog map of a replica window is ignored, even with rows that would fail.
    b.changes.emplace("public.ignored", changelog::Changes(layout)).first->second.insert(tup({"1"}));
    DrainOutcome w{std::move(b).seal(false), 1, 2, false, false};
    const auto* t = std::get<ReplicaSlice>(w.slice("public.trunc")).table;
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->body.truncate);
    EXPECT_TRUE(t->body.rows.empty() && t->body.deletes.empty() && t->body.residue.empty());
    // Compares shared_ptr identity, not contents: the slice must carry the very layout the
    // collapser was given.
    EXPECT_EQ(t->layout, layout);
    const auto* c = std::get<ReplicaSlice>(w.slice("public.cancel")).table;
    ASSERT_NE(c, nullptr);
    // Inserting and then deleting key 9 does not cancel to nothing; the delete of the key is kept.
    EXPECT_EQ(c->body.deletes, (std::vector<Key>{{"9"}}));
    EXPECT_EQ(std::get<ReplicaSlice>(w.slice("public.res")).table->body.residue.size(), 2u);
    // Table names match case-sensitively: "public.Trunc" does not find "public.trunc".
    EXPECT_EQ(std::get<ReplicaSlice>(w.slice("public.Trunc")).table, nullptr);
    EXPECT_EQ(std::get<ReplicaSlice>(w.slice("public.ignored")).table, nullptr);
}

TEST(Window, WrongWidthsRefuseTheWholeWindow) {
    auto layout = two_columns();
    struct Case {
        std::string what;
        bool changelog;
        std::function<void(Bodies&)> fill;
        std::string error;  // empty: seals
    };
    const std::vector<Case> cases = {
        {"image too narrow", false,
         [&](Bodies& b) { b.collapsers.emplace("t", Collapser(layout)).first->second.insert(tup({"1"})); },
         width_error("t", 1)},
        {"patch too wide", false,
         [&](Bodies& b) {
             // The "~" cell counts towards the width, so this patch is 3 cells against 2 columns.
             b.collapsers.emplace("t", Collapser(layout)).first->second.update(nullptr, tup({"1", "~", "x"}));
         },
         width_error("t", 3)},
        {"changelog delete narrower", true,
         [&](Bodies& b) { b.changes.emplace("t", changelog::Changes(layout)).first->second.delete_row(tup({"1"})); },
         ""},
        {"changelog insert narrower", true,
         [&](Bodies& b) { b.changes.emplace("t", changelog::Changes(layout)).first->second.insert(tup({"1"})); },
         width_error("t", 1)},
        {"changelog delete wider", true,
         [&](Bodies& b) {
             // A changelog delete may have fewer cells than the layout, as the case with one cell
             // shows, but not more.
             b.changes.emplace("t", changelog::Changes(layout)).first->second.delete_row(tup({"1", "a", "b"}));
         },
         width_error("t", 3)},
        {"first failing table by name", false,
         [&](Bodies& b) {
             b.collapsers.emplace("a_ok", Collapser(layout)).first->second.insert(tup({"1", "a"}));
             // Added before m_bad on purpose: the error must name m_bad with its 4 cells, so the
             // choice follows name order, not insertion order.
             b.collapsers.emplace("z_bad", Collapser(layout)).first->second.insert(tup({"1"}));
             b.collapsers.emplace("m_bad", Collapser(layout)).first->second.insert(tup({"1", "a", "b", "c"}));
         },
         width_error("m_bad", 4)},
    };
    for (const Case& c : cases) {
        Bodies b;
        c.fill(b);
        // seal consumes the Bodies, so each case fills a fresh one. A seal that throws nothing
        // yields "no error".
        std::string got = transfer_message([&] { (void)std::move(b).seal(c.changelog); });
        EXPECT_EQ(got, c.error.empty() ? "no error" : c.error) << c.what;
    }
}

// A replica's window keeps where the transaction of its last truncate of a
// table commits (a replay that starts before that ends before the
// truncate); a part of a transaction that goes in parts does not know it.
TEST(Window, ATruncateKeepsWhereItsTransactionCommits) {
    auto layout = two_columns();
    const TableName t = std::make_shared<const std::string>("public.t");
    // Each transaction as its changes ("T" a truncate, a digit the insert of
    // that key) and where it commits.
    const auto truncated_at = [&](const std::vector<std::pair<std::string, uint64_t>>& txs) {
        Bodies b;
        for (const auto& [changes, commit] : txs) {
            TxEntries tx;
            for (const char c : changes) {
                if (c == 'T') {
                    tx.push_back(TxEntry{t, stream_op::Truncate{}});
                } else {
                    tx.push_back(TxEntry{t, stream_op::Insert{tup({std::string(1, c), "v"})}});
                }
            }
            b.add(std::move(tx), false, [&](const std::string&) { return layout; }, commit);
        }
        DrainOutcome w{std::move(b).seal(false), 1, 50, false, false};
        const auto* part = std::get<ReplicaSlice>(w.slice("public.t")).table;
        // truncated_at is read only when truncate is set, which keeps "no truncate" (nullopt)
        // apart from a truncate whose stored position is 0.
        return part->body.truncate ? std::optional<uint64_t>(part->body.truncated_at) : std::nullopt;
    };
    // Only the truncating transaction counts: neither the insert committed at 10 nor the later one
    // at 30 moves the result from 20.
    EXPECT_EQ(truncated_at({{"1", 10}, {"T1", 20}, {"2", 30}}), 20u);
    // With two truncates the later one wins, even when it follows an insert in its own
    // transaction.
    EXPECT_EQ(truncated_at({{"T", 20}, {"2T", 40}}), 40u);
    // A commit of 0 stands for a position not known yet; the truncate itself is still recorded.
    EXPECT_EQ(truncated_at({{"T2", 0}}), 0u);
    EXPECT_EQ(truncated_at({{"2", 20}}), std::nullopt);
}

}  // namespace
}  // namespace quarry::logbased
