// The ClickHouse change-capture destination against the local ClickHouse
// peer (tests/support/clickhouse.py): connecting, the claims (open, renew,
// unclaimed, collected), units closed with their state rows under the
// fence, and a run's tenure over the store.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ch_peer.h"
#include "core/common/dialect.h"
#include "core/common/error.h"
#include "core/common/naming.h"
#include "core/coord/tenure.h"
#include "copy_stream.h"
#include "core/logbased/dest_ch/dest.h"
#include "core/logbased/dest_ch/rows.h"
#include "core/logbased/rowtext_ch.h"
#include "core/sink/ch/lease.h"
#include "error_text.h"
#include "platform/cancel.h"
#include "row_image.h"

namespace quarry::logbased::dest_ch {
namespace {

using lease::Watermark;
using naming::RunId;
using naming::RunKind;
using quarry::testing::ch_url_with;
using quarry::testing::ChPeerControl;
using quarry::testing::error_display;
using quarry::testing::live_env;

class LiveChChangeDest : public ::testing::Test {
protected:
    void SetUp() override {
        QUARRY_REQUIRE_LIVE("QUARRY_TEST_CH_URL");
        ::setenv("QUARRY_LEASE_TTL_SECS", "30", 1);
        peer.reset();
        db = peer.fresh_database("chdest");
        url = ch_url_with(live_env("QUARRY_TEST_CH_URL"), db);
        dest = ChDest::connect(url);
    }
    void TearDown() override {
        ::unsetenv("QUARRY_LEASE_TTL_SECS");
        if (!db.empty()) (void)peer.sql("DROP DATABASE IF EXISTS " + dialect::clickhouse::ch_ident(db) + " SYNC");
    }
    std::string sql(const std::string& text) const { return peer.sql(text, db); }
    // Another run collects the claim of `token` on `key`.
    void collect(const std::string& key, const std::string& token) const {
        sink::lease_write(dest->conn(), key, token, 30, true, cancel);
    }
    static std::string mint() { return RunId::mint_token(RunKind::LogBased, "postgres://src/db").token; }

    ChPeerControl peer;
    std::string db;
    std::string url;
    std::shared_ptr<ChDest> dest;
    platform::CancelToken cancel;
};

// Connecting sends nothing; a bad URL is the connection's own refusal.
TEST_F(LiveChChangeDest, ConnectSendsNothingAndReachAsks) {
    peer.reset();
    auto other = ChDest::connect(url);
    EXPECT_TRUE(peer.log().empty());
    other->reach(cancel);
    EXPECT_FALSE(peer.log().empty());
    EXPECT_EQ(other->lease_key("Orders"), db + ".Orders");
    EXPECT_EQ(error_display([] { (void)ChDest::connect("clickhouse://"); }).rfind("invalid input: ", 0), 0u)
        << error_display([] { (void)ChDest::connect("clickhouse://"); });

    sql("CREATE TABLE t (id Int64, s Nullable(String)) ENGINE = MergeTree ORDER BY id");
    const auto cols = dest->columns_of("t", cancel);
    ASSERT_EQ(cols.size(), 2u);
    EXPECT_EQ(cols[0].name, "id");
    EXPECT_EQ(cols[1].type_text, "Nullable(String)");
    EXPECT_TRUE(dest->columns_of("gone", cancel).empty());
    EXPECT_EQ(dest->read_state("t", "src", cancel), std::nullopt);  // no state table yet
}

// Claims: opened for every key, renewed while held, listed while not
// collected; a collected one drops out of both.
TEST_F(LiveChChangeDest, ClaimsOpenRenewAndDropOutWhenCollected) {
    const std::string tok = mint();
    EXPECT_TRUE(dest->lease_unclaimed(tok, cancel).empty());  // no lease table yet
    const std::vector<std::string> keys = {dest->lease_key("a"), dest->lease_key("b")};
    dest->lease_open(keys, tok, cancel);
    EXPECT_EQ(dest->lease_unclaimed(tok, cancel), keys);
    EXPECT_EQ(dest->lease_renew(keys, tok, cancel), 2u);
    EXPECT_TRUE(dest->lease_unclaimed(mint(), cancel).empty());

    // The peer guard sees the claim held.
    lease::TableGuard g = dest->guard("a");
    EXPECT_EQ(g.table, "a");
    EXPECT_EQ(g.store->lease_claim(keys[0], tok, cancel), guard::ClaimOutcome::Busy);

    collect(keys[0], tok);
    EXPECT_EQ(dest->lease_unclaimed(tok, cancel), std::vector<std::string>{keys[1]});
    EXPECT_EQ(dest->lease_renew(keys, tok, cancel), 1u);
    dest->close_run(tok, cancel);
}

// A unit closes with its state rows, written under the fence; a clear
// removes them; after the claim was collected the close writes nothing and
// fails naming every key of the unit.
TEST_F(LiveChChangeDest, UnitsCloseWithStateRowsUnderTheFence) {
    const std::string tok = mint();
    const std::vector<std::string> keys = {dest->lease_key("t"), dest->lease_key("u")};
    dest->lease_open(keys, tok, cancel);

    auto unit = dest->open_unit(keys, tok, cancel);
    const Watermark marks[] = {Watermark::set("t", "src 1", 42, 7), Watermark::set("u", "src 1", 43, 0)};
    dest->close_unit(std::move(unit), marks, tok, cancel);
    const auto row = dest->read_state("t", "src 1", cancel);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->watermark, "42");
    EXPECT_EQ(row->cursor_col, "_lsn");
    EXPECT_EQ(row->mode, "log_based");
    EXPECT_EQ(dest->stored_position("u", "src 1", cancel), 43u);
    EXPECT_EQ(sql("SELECT last_rows FROM _quarry_state FINAL WHERE dest_table = 't'"), "7\n");

    // A later position supersedes; a clear removes the row.
    dest->close_unit(dest->open_unit(keys, tok, cancel), std::vector{Watermark::set("t", "src 1", 50, 1)}, tok, cancel);
    EXPECT_EQ(dest->stored_position("t", "src 1", cancel), 50u);
    dest->close_unit(dest->open_unit(keys, tok, cancel), std::vector{Watermark::clear("u", "src 1")}, tok, cancel);
    EXPECT_EQ(dest->read_state("u", "src 1", cancel), std::nullopt);
    EXPECT_EQ(dest->stored_position("t", "src 1", cancel), 50u);

    // Nothing to write: the close still proves the claims hold.
    dest->close_unit(dest->open_unit(keys, tok, cancel), {}, tok, cancel);

    // Another run collects one claim while a unit is open.
    auto late = dest->open_unit(keys, tok, cancel);
    collect(keys[1], tok);
    const std::string lost = lease::no_longer_holds(keys).display();
    EXPECT_EQ(error_display([&] {
                  dest->close_unit(std::move(late), std::vector{Watermark::set("t", "src 1", 60, 1)}, tok, cancel);
              }),
              lost);
    EXPECT_EQ(dest->stored_position("t", "src 1", cancel), 50u);
    EXPECT_EQ(error_display([&] { dest->close_unit(dest->open_unit(keys, tok, cancel), {}, tok, cancel); }), lost);

    // A unit of no kind is refused.
    EXPECT_EQ(error_display([&] { dest->close_unit(nullptr, {}, tok, cancel); }), unit_mismatch().display());
}

// Two or more state rows go in one fenced insert whose written count must
// match; a member whose claim was collected is left out by the server, and
// the close fails naming every key. Without a count the rows are written one
// by one and read back.
TEST_F(LiveChChangeDest, BatchCloseTrustsTheWrittenCountOrReadsBack) {
    const std::string tok = mint();
    const std::vector<std::string> keys = {dest->lease_key("t"), dest->lease_key("u")};
    dest->lease_open(keys, tok, cancel);
    const auto marks = [](uint64_t at) {
        return std::vector{Watermark::set("t", "src", at, 1), Watermark::set("u", "src", at + 1, 2)};
    };
    const auto stored = [&] {
        return std::pair{dest->stored_position("t", "src", cancel), dest->stored_position("u", "src", cancel)};
    };

    dest->close_unit(dest->open_unit(keys, tok, cancel), marks(10), tok, cancel);
    EXPECT_EQ(stored(), std::pair(std::optional<uint64_t>(10), std::optional<uint64_t>(11)));
    peer.reset();
    peer.fault("no_summary", 10);
    dest->close_unit(dest->open_unit(keys, tok, cancel), marks(20), tok, cancel);
    EXPECT_EQ(stored(), std::pair(std::optional<uint64_t>(20), std::optional<uint64_t>(21)));
    peer.reset();

    // Units opened while the claims held; then another run collects one.
    std::vector<ChangeStore::Unit> units;
    units.push_back(dest->open_unit(keys, tok, cancel));
    units.push_back(dest->open_unit(keys, tok, cancel));
    collect(keys[1], tok);
    const std::string lost = lease::no_longer_holds(keys).display();
    for (const bool summary : {true, false}) {
        SCOPED_TRACE(summary);
        if (!summary) peer.fault("no_summary", 10);
        EXPECT_EQ(error_display([&] { dest->close_unit(std::move(units[summary ? 0 : 1]), marks(30), tok, cancel); }),
                  lost);
        peer.reset();
        // The held member's row may be written; the collected one's never is.
        EXPECT_EQ(dest->stored_position("u", "src", cancel), 21u);
    }
}

// The bootstrap finish of a replica: a ReplacingMergeTree table gains its
// version and tombstone columns and is an insert-only replica from then on;
// any other table is left as loaded.
TEST_F(LiveChChangeDest, BootstrapFinishShapesAReplica) {
    sql("CREATE TABLE plain (id Int64) ENGINE = MergeTree ORDER BY id");
    sql("CREATE TABLE versions (id Int64, v String) ENGINE = ReplacingMergeTree ORDER BY id");
    const std::string tok = mint();
    const std::vector<std::string> keys = {dest->lease_key("plain"), dest->lease_key("versions")};
    dest->lease_open(keys, tok, cancel);
    auto unit = dest->open_unit(keys, tok, cancel);
    dest->bootstrap_finish(*unit, "plain", std::vector<std::string>{"id"}, cancel);
    dest->bootstrap_finish(*unit, "versions", std::vector<std::string>{"id"}, cancel);
    dest->close_unit(std::move(unit), {}, tok, cancel);
    EXPECT_EQ(sql("SELECT name FROM system.columns WHERE database = currentDatabase() AND table = 'plain'"), "id\n");
    EXPECT_EQ(sql("SELECT name FROM system.columns WHERE database = currentDatabase() AND table = 'versions' "
                  "ORDER BY position"),
              "id\nv\n_quarry_ver\n_quarry_deleted\n");
    EXPECT_TRUE(dest->store().detect_insert_only("versions", cancel));
    // The schema check sees the source's columns only.
    EXPECT_EQ(dest->columns_of("versions", cancel).size(), 2u);

    // A change-log target is refused for a replica run, a replica for a change-log run.
    sql("CREATE TABLE cl (id Int64, _quarry_op String) ENGINE = MergeTree ORDER BY id");
    EXPECT_EQ(error_display([&] {
                  dest->resolve_names(std::vector<std::string>{"plain", "cl"}, cancel);
              }),
              "invalid input: log_based: ClickHouse target cl is a CHANGELOG (it has an _quarry_op column) but this "
              "run asked for a replica — pass changelog=True, or point at a different dest_table");
    const std::string replica = error_display([&] { dest->precheck_mode("plain", true, cancel); });
    EXPECT_TRUE(replica.starts_with("invalid input: log_based: ClickHouse target plain is a REPLICA")) << replica;
    dest->precheck_mode("cl", true, cancel);
    dest->resolve_names(std::vector<std::string>{"plain", "gone"}, cancel);
}

// A run's tenure over the store: claims opened and announced, units opened
// and closed with state rows, the run given back at the end; a second run
// is kept off while the first holds the table.
TEST_F(LiveChChangeDest, TenureOverTheStore) {
    using T = lease::Tenure;
    sql("CREATE TABLE Orders (id Int64) ENGINE = MergeTree ORDER BY id");
    const RunId run = RunId::mint_token(RunKind::LogBased, "postgres://src/db");
    const std::vector<std::string> tables = {"Orders"};
    const std::string key = dest->lease_key("Orders");
    auto t = T::acquire(dest, run, tables, cancel);
    EXPECT_EQ(dest->lease_unclaimed(run.token, cancel), std::vector<std::string>{key});

    const std::string refused = error_display([&] {
        (void)T::acquire(ChDest::connect(url), RunId::mint_token(RunKind::LogBased, "postgres://src/db"), tables,
                         cancel);
    });
    EXPECT_TRUE(refused.starts_with("locked: ")) << refused;

    {
        auto held = t->open_inner(tables, cancel);
        ChUnit& unit = unit_as<ChUnit>(held.unit());
        unit.insert_owned("Orders", std::vector<std::string>{"id"}, "1\n2\n", cancel);
        const Watermark marks[] = {Watermark::set("Orders", "src", 9, 2)};
        t->close(std::move(held), marks, cancel);
    }
    EXPECT_EQ(sql("SELECT count() FROM Orders"), "2\n");
    EXPECT_EQ(dest->stored_position("Orders", "src", cancel), 9u);
    t->release(cancel);
    EXPECT_TRUE(dest->lease_unclaimed(run.token, cancel).empty());
    EXPECT_EQ(error_display([&] { (void)t->open_inner(tables, cancel); }),
              "locked: " + key + ": the run is winding down");
}

// ClickHouse cuts the decimal places its Decimal column lacks without a
// word; the apply's rows refuse such a value on both paths, and a value that
// fits lands exactly.
TEST_F(LiveChChangeDest, DecimalsTheColumnWouldCutAreRefused) {
    sql("CREATE TABLE d (id Int64, price Nullable(Decimal(10, 2))) ENGINE = MergeTree ORDER BY id");
    sql("INSERT INTO d FORMAT TabSeparated 0\t1.239\n");
    EXPECT_EQ(sql("SELECT toString(price) FROM d"), "1.23\n");  // what the refusal prevents
    sql("TRUNCATE TABLE d");

    const std::string tok = mint();
    const std::vector<std::string> keys = {dest->lease_key("d")};
    dest->lease_open(keys, tok, cancel);
    ChUnit unit = dest->open_tx(keys, tok, cancel);
    const std::vector<std::string> cols = {"id", "price"};
    const std::vector<uint32_t> ids = {20, 1700};
    const auto types = dest->store().types("d", cancel);
    const auto scales = decimal_scales(cols, types, ids);
    const std::string refused = "log_based: d.price: the value 1.239 has more decimal places";

    // TabSeparated, from text values.
    const auto cut_text = quarry::testing::cells_image({"1", "1.239"});
    EXPECT_TRUE(quarry::testing::transfer_message([&] {
                    refuse_cut_decimals("d", cols, scales, cut_text, ids, false);
                }).starts_with(refused));
    const auto fits_text = quarry::testing::cells_image({"1", "1.2300"});
    refuse_cut_decimals("d", cols, scales, fits_text, ids, false);
    std::string tsv;
    render_ch_row(fits_text, ids, tsv);
    unit.insert_owned("d", cols, tsv, cancel);

    // RowBinary, from binary values.
    const auto rb = rb_types_for(cols, types, ids);
    ASSERT_TRUE(rb.has_value());
    std::string id8(8, '\0');
    id8[7] = 2;  // big-endian 2
    const auto cut_bin = quarry::testing::cells_image({id8, quarry::testing::numeric("1.239")});
    EXPECT_TRUE(quarry::testing::transfer_message([&] {
                    refuse_cut_decimals("d", cols, scales, cut_bin, ids, true);
                }).starts_with(refused));
    std::string body;
    EXPECT_NE(
        quarry::testing::transfer_message([&] { render_ch_row_rb(cut_bin, *rb, body); }).find("would lose digits"),
        std::string::npos);
    body.clear();
    render_ch_row_rb(quarry::testing::cells_image({id8, quarry::testing::numeric("1.24")}), *rb, body);
    unit.insert_owned_rb("d", cols, body, cancel);
    EXPECT_EQ(sql("SELECT id, toString(price) FROM d ORDER BY id"), "1\t1.23\n2\t1.24\n");
}

// The change-log clauses that reach DDL as they stand.
TEST(ChChangeDestClauses, ValidateChangelogDdl) {
    struct Case {
        std::optional<std::string_view> partition_by, order_by;
        std::string_view refused_option;  // empty: accepted
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, ""},         {"created_at", "(id, _quarry_lsn)", ""},
        {"toYYYYMMDD(`at`)", "tuple()", ""},      {std::nullopt, "id; DROP TABLE x", "order_by"},
        {std::nullopt, "id -- c", "order_by"},    {std::nullopt, "(id", "order_by"},
        {std::nullopt, "'it\\'s", "order_by"},    {"toYYYYMM(at) /* x */", "id", "partition_by"},
        {"at # c", std::nullopt, "partition_by"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.partition_by.value_or("-")) + " | " + std::string(c.order_by.value_or("-")));
        const std::string got = error_display([&] { ChDest::validate_changelog_ddl(c.partition_by, c.order_by); });
        if (c.refused_option.empty()) {
            EXPECT_EQ(got, "no error");
        } else {
            EXPECT_TRUE(got.starts_with("invalid input: log_based: " + std::string(c.refused_option) + " '")) << got;
        }
    }
}

}  // namespace
}  // namespace quarry::logbased::dest_ch
