// The change-capture destination on a real PostgreSQL server: windows applied
// through `Dest::apply` inside units of a real tenure's claims, state rows
// read and written under both spellings, the foreign-key precheck and the
// bootstrap key. Windows are built from row images over real tuples; every
// schema, table and column name needs quoting.
#include "core/logbased/change_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/dialect.h"
#include "core/coord/tenure.h"
#include "core/logbased/dest_pg/store.h"
#include "platform/pool.h"
#include "error_text.h"
#include "live_token.h"
#include "pg_live.h"
#include "row_image.h"

namespace quarry::logbased {
namespace {

using lease::Watermark;
using Unit = ChangeStore::Unit;
using platform::CancelToken;
using platform::PgPool;
using platform::PgPoolOptions;
using quarry::testing::error_display;
using quarry::testing::pg_url;
using quarry::testing::row_image;
namespace pgo = wire::pgoutput;

using quarry::testing::kLive;
// Printed in place of SQL NULL, so that a NULL cell and an empty text stay apart in the expected
// rows: "2|up|∅" against "2|-0.50||{}".
constexpr std::string_view kNull = "∅";

using quarry::testing::q;

// A table's part of a window, built by hand: row images are "-" for NULL and
// "~" for a value the change did not carry.
struct Part {
    // Keys of rows to remove, one text per key column. They go to the destination as the bulk part
    // of the window, staged in _qy_del unless the window truncates first.
    std::vector<std::vector<std::string>> deletes;
    // Final row images for the bulk path. A "~" cell has no meaning here, since a final row must
    // carry its whole content; UnchangedCellInAFinalRowIsRefused holds the destination to that.
    std::vector<std::vector<std::string>> rows;
    // Operations applied in the order they were added, after the truncate, the deletes and the
    // rows. A patch can therefore update a row that the same window inserted through `rows`.
    std::vector<ResidueOp> residue;
    // Not derived from the calls below: a test sets it by hand with count(), and the destination
    // is expected to hand it back and keep it as the state row's last_rows.
    uint64_t events = 0;
    bool truncate = false;

    // The comma expression runs the push and then yields *this, which is what lets a window be
    // written as one chain such as Part().del({"1"}).count(1).
    Part& del(std::vector<std::string> key) { return deletes.push_back(std::move(key)), *this; }
    Part& row(std::vector<std::string> cells) { return rows.push_back(std::move(cells)), *this; }
    // `key` finds the row and `cells` covers the whole layout, key column included. With columns
    // (id, name, big), patch({"1"}, {"1", "a2", "~"}) sets name and leaves big as the table has
    // it, while "-" would write NULL.
    Part& patch(Key key, std::vector<std::string> cells) {
        residue.emplace_back(Patch{std::move(key), row_image(cells).to_cells()});
        return *this;
    }
    // Inserts the row, or overwrites the row already under that key. The key is not passed apart:
    // it is read from the cells at the layout's key positions.
    Part& upsert(std::vector<std::string> cells) {
        residue.emplace_back(Upsert{row_image(cells).to_cells()});
        return *this;
    }
    Part& drop(Key key) { return residue.emplace_back(DeleteOp{std::move(key)}), *this; }
    // Moves a row from one key to another. `cells` is the image under the new key, and a "~" in it
    // keeps what the old row held: rekey({"3"}, {"8"}, {"8", "~", "Z"}) over 3|c|C gives 8|c|Z.
    Part& rekey(Key old_key, Key new_key, std::vector<std::string> cells) {
        residue.emplace_back(Rekey{std::move(old_key), std::move(new_key), row_image(cells).to_cells()});
        return *this;
    }
    Part& count(uint64_t n) { return events = n, *this; }
    Part& trunc() { return truncate = true, *this; }
};

// Builds the column description a window travels with. Every name in `keys` must also be in
// `columns`, because key_idx is found by searching there, and a name that is absent would yield an
// index one past the last column.
std::shared_ptr<const Layout> layout_of(std::vector<std::string> columns, std::vector<std::string> keys) {
    auto l = std::make_shared<Layout>();
    l->columns = std::move(columns);
    // One type id for all columns, whatever the destination declares. Casting to the real column
    // types is thus left to what the destination knows of its own table, as
    // ResidueCastsToTheDestinationTypes checks.
    l->type_ids.assign(l->columns.size(), 25);
    l->key_columns = std::move(keys);
    for (const auto& k : l->key_columns) {
        // Position of the key column inside a row image: keys {"id"} over {"id", "v"} give {0},
        // and the two-column key of Pairs gives {0, 1}.
        l->key_idx.push_back(
            static_cast<size_t>(std::find(l->columns.begin(), l->columns.end(), k) - l->columns.begin()));
    }
    return l;
}

// One window in which only `source` changed (or nothing, without a part).
DrainOutcome window_of(const std::string& source, std::shared_ptr<const Layout> layout, std::optional<Part> part,
                       uint64_t end) {
    // Stays empty when no part is given. The window then still has a start and an end, so applying
    // it moves the stored position without touching a row.
    ReplicaTables tables;
    if (part) {
        Collapsed c;
        // The part is a by-value copy, so its keys and residue can be moved out here while the
        // caller's case table stays whole; WindowAppliedAgainLeavesTheSameRows builds two windows
        // from one part.
        for (auto& k : part->deletes) c.deletes.push_back(std::move(k));
        for (const auto& r : part->rows) c.rows.push_back(row_image(r));
        c.residue = std::move(part->residue);
        c.events = part->events;
        c.truncate = part->truncate;
        tables.tables.emplace(source, TableWindow<Collapsed>{std::move(c), std::move(layout)});
    }
    DrainOutcome w;
    w.tables = std::move(tables);
    // `end` must be at least 1, as the value is unsigned and 0 would wrap round. The end is what a
    // successful apply turns into the watermark.
    w.start = end - 1;
    w.end = end;
    return w;
}

// Gives each test a schema, a source id and a connected destination of its own. The usual road is
// claim(), then open(), apply and close_unit under the same token_; results are read back through
// admin_, a separate pool that sees nothing until the unit has committed.
class LiveDestPg : public ::testing::Test {
protected:
    void SetUp() override {
        // Can leave SetUp when the server's URL is not set, with admin_ still null; TearDown
        // relies on that to tell that nothing was made.
        QUARRY_REQUIRE_LIVE("QUARRY_TEST_PG_URL");
        ::setenv("QUARRY_LEASE_TTL_SECS", "30", 1);
        PgPoolOptions o;
        o.max_connections = 2;
        admin_ = std::make_unique<PgPool>(PgPool::open(pg_url(), o));
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Within the 63 bytes a PostgreSQL name keeps, which the store holds names to.
        schema_ = ("Dest \"q\". " + name).substr(0, 63);
        // A run that died before TearDown may have left a schema of this name, and CREATE SCHEMA
        // would then fail.
        sql("DROP SCHEMA IF EXISTS " + q(schema_) + " CASCADE");
        sql("CREATE SCHEMA " + q(schema_));
        // The process id keeps this run's state rows apart from those of other runs, which matters
        // where a test writes to a state table outside its own schema, such as the one in public.
        use_source("src " + name + " " + std::to_string(::getpid()));
        dest_ = ChangeStore::connect(pg_url(), kLive);
    }
    void TearDown() override {
        // Without a pool there is neither a schema to drop nor a connection to drop it with.
        if (!admin_) return;
        sql("DROP SCHEMA IF EXISTS " + q(schema_) + " CASCADE");
        ::unsetenv("QUARRY_LEASE_TTL_SECS");
    }

    platform::PgResult sql(const std::string& text) const { return admin_->exec(text); }
    // Switches the source that apply_and_close and stored_as work with from here on.
    // StateSpellings calls it per member so that one member's rows cannot answer for another's.
    void use_source(std::string s) {
        source_ = s;
        sources_.push_back(std::move(s));
    }
    // The table as SQL text, with schema and name quoted apart.
    std::string at(std::string_view table) const { return q(schema_) + "." + q(table); }
    // The table as the destination is told of it: raw, unquoted, joined by a dot. The schema name
    // holds a dot of its own, so the table is what follows the last one.
    std::string member(std::string_view table) const { return schema_ + "." + std::string(table); }

    // Claims `tables` for a fresh run and keeps the claims open.
    void claim(std::vector<std::string> tables) {
        // Must come before lease_key: resolving settles which schema a name belongs to, and the
        // key is built from that. It also runs the foreign-key precheck, so a refused group never
        // gets as far as a claim.
        dest_->resolve_names(tables, kLive);
        // A new token per call. It replaces token_, so units opened afterwards belong to this
        // claim and not to one made earlier in the same test.
        token_ = naming::RunId::mint_token(naming::RunKind::LogBased, "postgres://src/db").token;
        std::vector<std::string> keys;
        for (const auto& t : tables) keys.push_back(dest_->lease_key(t));
        dest_->lease_open(keys, token_, kLive);
    }
    Unit open(const std::string& table) {
        // One table per unit, so a rollback here undoes that table's window and no other. The
        // table must be among those claimed under the current token_.
        const std::vector<std::string> keys{dest_->lease_key(table)};
        return dest_->open_unit(keys, token_, kLive);
    }
    // Applies one window to `table` (source "src.t") and commits it; `temps`
    // gets the temporary tables the apply made ("" for none, "_qy_del _qy_up").
    Applied apply_and_close(const std::string& table, const DrainOutcome& w, std::string* temps = nullptr) {
        // If apply throws, the unit is destroyed on the way out and its transaction rolls back,
        // leaving table and state row as they were.
        Unit unit = open(table);
        Applied a = dest_->apply(*unit, table, "src.t", source_, w, kLive);
        // Has to be asked before the close and on the unit's own connection, because temporary
        // tables are visible only to the session that made them. coalesce turns "none" into "", so
        // the cell read below is never NULL.
        if (temps != nullptr) {
            // Through the unit's own way to its connection: what it held
            // back goes first, as before any statement of its own.
            const auto res = unit_as<PgUnit>(unit).conn({}).exec(
                "SELECT coalesce(string_agg(relname, ' ' ORDER BY relname), '') FROM pg_class WHERE "
                "relname IN ('_qy_del', '_qy_up') AND relpersistence = 't' AND pg_table_is_visible(oid)");
            *temps = std::string(*res.text(0, 0));
        }
        // The mark that apply returned is written by the close, in the same transaction as the
        // rows, so the stored position and the table's content cannot part ways.
        const std::vector<Watermark> marks{a.watermark};
        dest_->close_unit(std::move(unit), marks, token_, kLive);
        return a;
    }

    // Every row of a table as "a|b|c" (NULL as ∅), ordered by its first column.
    std::vector<std::string> rows(const std::string& table, const std::string& columns) const {
        // Ordering follows the first expression as selected. Where a test selects id::text the
        // order is that of text, with "10" ahead of "2", and the expected lists must allow for it.
        const auto res = admin_->exec("SELECT " + columns + " FROM " + table + " ORDER BY 1");
        std::vector<std::string> out;
        for (int r = 0; r < res.rows(); ++r) {
            std::string line;
            for (int c = 0; c < res.columns(); ++c) {
                if (c > 0) line += '|';
                const auto v = res.text(r, c);
                line += v ? std::string(*v) : std::string(kNull);
            }
            out.push_back(line);
        }
        return out;
    }
    // The state row of a member, under the spelling a write uses.
    // The state table of a schema (the test's own by default): where the
    // state rows of that schema's tables live.
    std::string state_in(std::string_view schema = "") const {
        // An empty `schema` means the fixture's own, which is why a default argument of "" is
        // enough for most callers.
        return q(schema.empty() ? schema_ : schema) + "._quarry_state";
    }
    std::optional<std::string> stored(std::string_view member_name) const {
        // `first` is the bare spelling and `second` the qualified one; a Set writes under the bare
        // one.
        return stored_as(naming::pg_state_keys(member_name).first);
    }
    std::optional<std::string> stored_as(std::string_view dest_table, std::string_view schema = "") const {
        // Joins position and row count into one text, so "22/3" reads as position 22 with 3 rows
        // in the last window.
        const auto res = admin_->exec("SELECT watermark || '/' || last_rows FROM " + state_in(schema) +
                                          " WHERE dest_table = $1 AND "
                                          "source_id = $2",
                                      {dest_table, source_});
        // No row is a result of its own: it shows that a failed window stored no position, or that
        // a Clear removed it.
        if (res.rows() == 0) return std::nullopt;
        return std::string(*res.text(0, 0));
    }

    // Separate from the destination's connections. Reads through it show committed state, and
    // statements through it can interfere with an open unit from outside.
    std::unique_ptr<PgPool> admin_;
    std::string schema_;
    std::string source_;
    std::vector<std::string> sources_;
    // Token of the latest claim(). open() and close_unit must both be given it, as the claims were
    // opened under it.
    std::string token_;
    std::shared_ptr<ChangeStore> dest_;
};

// ---- the window apply ----

TEST_F(LiveDestPg, ApplyCaseTable) {
    // id is the key; "Na""me" and big are plain columns.
    const std::string cols = "id::text, \"Na\"\"me\", big";
    // The embedded quote in Na"me makes any place that pastes a column name without quoting fail
    // at once.
    const auto layout = layout_of({"id", "Na\"me", "big"}, {"id"});
    // Each case starts from rows 1, 2 and 3. The last one traced: 1 is deleted, 6|f|F inserted,
    // the patch makes it 6|f2|F, then 2 is dropped, leaving 3|c|C and 6|f2|F. The patch finds row
    // 6 only because bulk rows land before the residue.
    const struct Case {
        const char* name;
        std::optional<Part> part;
        std::vector<std::string> want;
        uint64_t events;
        std::string temps;  // the temporary tables the apply made
    } cases[] = {
        {"no part", std::nullopt, {"1|a|A", "2|b|B", "3|c|C"}, 0, ""},
        {"truncate only", Part().trunc().count(1), {}, 1, ""},
        // New keys go straight into the table; a key the table holds, or one
        // the window updated, takes the staged way (_qy_up).
        {"truncate and rows", Part().trunc().row({"7", "g", "G"}).count(2), {"7|g|G"}, 2, ""},
        {"deletes only", Part().del({"1"}).del({"3"}).del({"9"}).count(3), {"2|b|B"}, 3, "_qy_del"},
        {"rows replace and add",
         Part().row({"2", "bb", "-"}).row({"4", "d", "D"}).count(2),
         {"1|a|A", "2|bb|∅", "3|c|C", "4|d|D"},
         2,
         "_qy_del _qy_up"},
        {"deleted and re-imaged",
         Part().del({"2"}).row({"2", "new", "N"}).count(2),
         {"1|a|A", "2|new|N", "3|c|C"},
         2,
         "_qy_del"},
        {"update in place keeps unchanged cells",
         Part().patch({"1"}, {"1", "a2", "~"}).patch({"3"}, {"3", "~", "-"}).count(2),
         {"1|a2|A", "2|b|B", "3|c|∅"},
         2,
         ""},
        {"all cells unchanged runs nothing",
         Part().patch({"2"}, {"2", "~", "~"}).count(1),
         {"1|a|A", "2|b|B", "3|c|C"},
         1,
         ""},
        {"residue insert, conflict updates",
         Part().upsert({"2", "up", "-"}).upsert({"5", "e", "E"}).count(2),
         {"1|a|A", "2|up|∅", "3|c|C", "5|e|E"},
         2,
         ""},
        {"residue delete", Part().drop({"1"}).count(1), {"2|b|B", "3|c|C"}, 1, ""},
        {"key-changing update keeps unchanged cells",
         Part().rekey({"3"}, {"8"}, {"8", "~", "Z"}).count(1),
         {"1|a|A", "2|b|B", "8|c|Z"},
         1,
         ""},
        {"everything in order",
         Part().del({"1"}).row({"6", "f", "F"}).patch({"6"}, {"6", "f2", "~"}).drop({"2"}).count(4),
         {"3|c|C", "6|f2|F"},
         4,
         "_qy_del"},
    };
    sql("CREATE TABLE " + at("Or ders") + " (id int PRIMARY KEY, \"Na\"\"me\" text, big text)");
    const std::string table = member("Or ders");
    // One claim serves all the cases; each of them opens and commits its own unit under it.
    claim({table});
    uint64_t end = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reseeding makes the cases independent of one another. The claim and the state row live
        // elsewhere and survive the truncate.
        sql("TRUNCATE " + at("Or ders"));
        sql("INSERT INTO " + at("Or ders") + " VALUES (1, 'a', 'A'), (2, 'b', 'B'), (3, 'c', 'C')");
        std::string temps;
        // `end` is raised first, so the windows run from 101 upwards and each case must store a
        // position the one before it did not.
        const Applied a = apply_and_close(table, window_of("src.t", layout, c.part, ++end), &temps);
        // Tells which way the rows took and not just where they ended. "deleted and re-imaged"
        // makes _qy_del alone: once key 2 is deleted, its new image meets no row and needs no
        // _qy_up.
        EXPECT_EQ(temps, c.temps);
        EXPECT_EQ(a.events, c.events);
        EXPECT_EQ(a.watermark, Watermark::set(table, source_, end, c.events));
        EXPECT_EQ(rows(at("Or ders"), cols), c.want);
        // Holds for the case without a part too, which must store "101/0": a window that changes
        // nothing here still moves the position on.
        EXPECT_EQ(stored(table), std::to_string(end) + "/" + std::to_string(c.events));
    }
}

// A window's few new rows go with its state row at the close: their own
// failure there is the apply's, told as the server told it, and not taken
// for the claim's loss (the table is gone, not the lease table).
TEST_F(LiveDestPg, RowsSentWithTheCloseFailAsTheirOwn) {
    const auto layout = layout_of({"id", "Na\"me", "big"}, {"id"});
    sql("CREATE TABLE " + at("gone") + " (id int PRIMARY KEY, \"Na\"\"me\" text, big text)");
    const std::string table = member("gone");
    claim({table});
    Unit unit = open(table);
    // Returns without an error because the single new row is held back, to be sent together with
    // the state row at the close.
    const Applied a =
        dest_->apply(*unit, table, "src.t", source_, window_of("src.t", layout, Part().row({"1", "a", "A"}).count(1), 90),
                     kLive);
    // Runs on the admin connection while the unit is open. It gets through because the held-back
    // insert has not yet taken a lock on the table.
    sql("DROP TABLE " + at("gone"));
    const std::vector<Watermark> marks{a.watermark};
    const std::string err = error_display([&] { dest_->close_unit(std::move(unit), marks, token_, kLive); });
    // The server's own words for a missing table must come through, as they name the real cause.
    EXPECT_NE(err.find("does not exist"), std::string::npos) << err;
    // The wording of a lost claim. A failure in the combined send must not be read as one, since
    // that would point to another run as the cause.
    EXPECT_EQ(err.find("no longer holds"), std::string::npos) << err;
    // State row and data rows were in one transaction, so the position did not move and the window
    // can be applied again.
    EXPECT_EQ(stored(table), std::nullopt);
}

// A member whose unit committed while another member's did not gets the
// window again on the next run: applied a second time over its own effect,
// a window leaves the table as one application did. Rows are (id, v, big),
// big standing for an out-of-line value an update does not carry ("~").
TEST_F(LiveDestPg, WindowAppliedAgainLeavesTheSameRows) {
    // Rows come back ordered by id as text, under the database's collation; the sorts below bring
    // both sides into one byte order.
    const std::string cols = "id::text, v, big";
    const auto layout = layout_of({"id", "v", "big"}, {"id"});
    // The second case is the hard one. After the first pass row 1 is 1|new|N and row 7 is 7|a2|A.
    // On the second pass the move from 1 to 7 meets the newer row 1, and must leave A in row 7 and
    // not take N from it.
    const struct Case {
        const char* name;
        Part part;
        std::vector<std::string> want;
    } cases[] = {
        {"insert, then a key change that keeps the large value",
         Part().row({"5", "e", "E"}).rekey({"5"}, {"6"}, {"6", "e2", "~"}).count(2),
         {"1|a|A", "2|b|B", "3|c|C", "6|e2|E"}},
        {"key change of an older row, the old key written again after it",
         Part().rekey({"1"}, {"7"}, {"7", "a2", "~"}).upsert({"1", "new", "N"}).count(2),
         {"1|new|N", "2|b|B", "3|c|C", "7|a2|A"}},
        {"whole row, then a key change of it",
         Part().drop({"2"}).upsert({"2", "b2", "B2"}).rekey({"2"}, {"8"}, {"8", "~", "~"}).count(3),
         {"1|a|A", "3|c|C", "8|b2|B2"}},
        {"chained key changes",
         Part().rekey({"1"}, {"9"}, {"9", "~", "~"}).rekey({"9"}, {"10"}, {"10", "x", "~"}).count(2),
         {"10|x|A", "2|b|B", "3|c|C"}},
        {"updates of one row fold, a delete wins",
         Part()
             .patch({"1"}, {"1", "a2", "~"})
             .patch({"1"}, {"1", "~", "-"})
             .patch({"2"}, {"2", "b2", "~"})
             .drop({"2"})
             .patch({"2"}, {"2", "gone", "~"})
             .count(5),
         {"1|a2|∅", "3|c|C"}},
    };
    sql("CREATE TABLE " + at("again") + " (id int PRIMARY KEY, v text, big text)");
    const std::string table = member("again");
    claim({table});
    // Raised once per case and reused for the second apply, so the repeat is the same window with
    // the same end, as a run that resumes would get it.
    uint64_t end = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sql("TRUNCATE " + at("again"));
        sql("INSERT INTO " + at("again") + " VALUES (1, 'a', 'A'), (2, 'b', 'B'), (3, 'c', 'C')");
        (void)apply_and_close(table, window_of("src.t", layout, c.part, ++end));
        std::vector<std::string> want = c.want;
        std::sort(want.begin(), want.end());
        std::vector<std::string> once = rows(at("again"), cols);
        std::sort(once.begin(), once.end());
        // Checked after the first pass as well, so that a wrong result is not mistaken for a fault
        // of the repetition.
        EXPECT_EQ(once, want);
        (void)apply_and_close(table, window_of("src.t", layout, c.part, end));
        std::vector<std::string> twice = rows(at("again"), cols);
        std::sort(twice.begin(), twice.end());
        // Compared with `want` and not merely with `once`: a second pass must neither bring an old
        // key back nor lose a large value.
        EXPECT_EQ(twice, want);
    }
}

// Many updates that leave the large value out go as one batch per column
// set, each key's updates in their order.
TEST_F(LiveDestPg, ManyResidueUpdatesApplyInBatches) {
    sql("CREATE TABLE " + at("many") + " (id int PRIMARY KEY, n int, v text, big text)");
    sql("INSERT INTO " + at("many") + " SELECT g, 0, 'v', 'B' FROM generate_series(1, 3000) g");
    const auto layout = layout_of({"id", "n", "v", "big"}, {"id"});
    const std::string table = member("many");
    claim({table});
    Part part;
    // Two column sets follow: all 3000 rows set n alone, then the 1500 odd ids set n and v. If the
    // second batch ran first, the odd rows would end with n = 1.
    for (int i = 1; i <= 3000; ++i) part.patch({std::to_string(i)}, {std::to_string(i), "1", "~", "~"});
    for (int i = 1; i <= 3000; i += 2) part.patch({std::to_string(i)}, {std::to_string(i), "2", "w", "~"});
    // Comes after the updates of row 3000 and must see their effect. The row moves to 4000 with n
    // = 1, and since it is even it still counts among the 1500.
    part.rekey({"3000"}, {"4000"}, {"4000", "~", "~", "~"});
    // 3000 + 1500 updates and one key change.
    part.count(4501);
    (void)apply_and_close(table, window_of("src.t", layout, part, 300));
    const auto res = admin_->exec(
        "SELECT count(*) FILTER (WHERE n = 2 AND v = 'w'), count(*) FILTER (WHERE n = 1 "
        "AND v = 'v'), count(*) FILTER (WHERE big = 'B'), max(id) FROM " +
        at("many"));
    EXPECT_EQ(res.int64(0, 0), 1500);
    EXPECT_EQ(res.int64(0, 1), 1500);
    // The large value was never sent, so any row without 'B' was overwritten by a batch, or lost
    // it in the key change.
    EXPECT_EQ(res.int64(0, 2), 3000);
    // Shows that the key change went through; without it the highest id would be 3000.
    EXPECT_EQ(res.int64(0, 3), 4000);
}

TEST_F(LiveDestPg, ResidueCastsToTheDestinationTypes) {
    sql("CREATE TYPE " + at("Mood") + " AS ENUM ('sad', 'ok', 'happy')");
    sql("CREATE TABLE " + at("typed") +
        " (id bigint PRIMARY KEY, n numeric(10,2), v varchar(5), a int[], "
        "e " +
        at("Mood") + ", j jsonb, keep text)");
    // Seeds the row that the patch changes; `keep` is "~" there, so 'K' has to survive.
    sql("INSERT INTO " + at("typed") + " VALUES (1, 1, 'x', '{1}', 'sad', '{}', 'K')");
    const auto layout = layout_of({"id", "n", "v", "a", "e", "j", "keep"}, {"id"});
    const std::string table = member("typed");
    claim({table});
    const Part part = Part()
                          .patch({"1"}, {"1", "12.345", "abcde", "{1,2,3}", "happy", "{\"k\": [1, null]}", "~"})
                          .upsert({"2", "-0.5", "", "{}", "ok", "null", "-"})
                          .count(2);
    (void)apply_and_close(table, window_of("src.t", layout, part, 50));
    // 12.345 is rounded to the column's two decimals. In the second row the empty text stays
    // empty, and the JSON value null stays a value while "-" becomes SQL NULL.
    EXPECT_EQ(rows(at("typed"), "id, n, v, a, e, j, keep"),
              (std::vector<std::string>{"1|12.35|abcde|{1,2,3}|happy|{\"k\": [1, null]}|K", "2|-0.50||{}|ok|null|∅"}));
}

TEST_F(LiveDestPg, ResidueRefusesWhatTheColumnCannotHoldInsteadOfCuttingIt) {
    // In PostgreSQL an explicit cast to varchar(n), char(n) or bit(n) cuts a longer value without
    // an error, whereas plain assignment to the column refuses it. These three types show which of
    // the two a residue statement ends up doing.
    sql("CREATE TABLE " + at("narrow") + " (id bigint PRIMARY KEY, v varchar(5), c char(3), b bit(3))");
    sql("INSERT INTO " + at("narrow") + " VALUES (1, 'x', 'y', '000')");
    const auto layout = layout_of({"id", "v", "c", "b"}, {"id"});
    const std::string table = member("narrow");
    claim({table});
    // Values that fit keep every character and bit.
    (void)apply_and_close(table,
                          window_of("src.t", layout, Part().patch({"1"}, {"1", "abcde", "abc", "101"}).count(1), 80));
    EXPECT_EQ(rows(at("narrow"), "id, v, c, b"), (std::vector<std::string>{"1|abcde|abc|101"}));
    // A value too long for its column fails the window and changes nothing.
    for (const auto& cells : std::vector<std::vector<std::string>>{
             {"1", "abcdefg", "abc", "101"}, {"1", "abcde", "abcd", "101"}, {"1", "abcde", "abc", "1011"}}) {
        // One column is too long in each of the three: 7 characters for 5, 4 for 3, 4 bits for 3.
        // The end 81 can be used again because none of these windows commits.
        EXPECT_THROW((void)apply_and_close(table, window_of("src.t", layout, Part().patch({"1"}, cells).count(1), 81)),
                     quarry::Error);
        // Still the row from the window that fitted, so the columns whose values did fit were not
        // written either.
        EXPECT_EQ(rows(at("narrow"), "id, v, c, b"), (std::vector<std::string>{"1|abcde|abc|101"}));
    }
}

TEST_F(LiveDestPg, AllKeyTableDoesNothingOnConflict) {
    sql("CREATE TABLE " + at("Pairs") + " (a int, \"B b\" text, PRIMARY KEY (a, \"B b\"))");
    sql("INSERT INTO " + at("Pairs") + " VALUES (1, 'x')");
    // Both columns are key columns, which leaves nothing for an update to set.
    const auto layout = layout_of({"a", "B b"}, {"a", "B b"});
    const std::string table = member("Pairs");
    claim({table});
    // The first upsert meets the existing row and must pass over it without an error; the second
    // inserts. The patch carries key cells alone, so it has no column to change.
    const Part part = Part().upsert({"1", "x"}).upsert({"2", "y"}).patch({"1", "x"}, {"1", "x"}).count(3);
    const Applied a = apply_and_close(table, window_of("src.t", layout, part, 60));
    // Counts what the window held and not the rows written: one insert took place, three events
    // are reported.
    EXPECT_EQ(a.events, 3u);
    EXPECT_EQ(rows(at("Pairs"), "a, \"B b\""), (std::vector<std::string>{"1|x", "2|y"}));
}

TEST_F(LiveDestPg, EscapesSurviveEveryPath) {
    sql("CREATE TABLE " + at("esc") + " (k text PRIMARY KEY, v text)");
    // Tab, newline, carriage return and backslash are the characters COPY's text format escapes,
    // and an unescaped \N there would be read as NULL.
    const std::vector<std::string> awkward = {"tab\there", "new\nline", "cr\rhere", "back\\slash", "\\N"};
    // Each awkward text as a key and as a value, through the COPY tables and
    // through residue statements; "\N" must stay text, distinct from NULL.
    for (const auto& s : awkward) admin_->exec("INSERT INTO " + at("esc") + " VALUES ('old ' || $1, 'x')", {s});
    const auto layout = layout_of({"k", "v"}, {"k"});
    const std::string table = member("esc");
    claim({table});
    Part part;
    for (const auto& s : awkward) {
        // Sends the text through the delete staging. A key changed by wrong escaping would match
        // no row, and the "old" row would be left over for the final comparison to find.
        part.del({"old " + s});
        part.row({s, s});
        part.upsert({"r " + s, s});
    }
    // A real NULL beside the text "\N", so the two are told apart within one window.
    part.row({"null", "-"});
    // Three events for each of the five texts, plus the NULL row: 16.
    part.count(3 * awkward.size() + 1);
    (void)apply_and_close(table, window_of("src.t", layout, part, 70));
    const auto res = admin_->exec("SELECT k, v FROM " + at("esc"));
    std::map<std::string, std::optional<std::string>> got;
    for (int r = 0; r < res.rows(); ++r) {
        const auto v = res.text(r, 1);
        got[std::string(*res.text(r, 0))] = v ? std::optional<std::string>(*v) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> want{{"null", std::nullopt}};
    for (const auto& s : awkward) {
        want[s] = s;
        want["r " + s] = s;
    }
    // The whole map is compared, so a leftover "old" row or a mangled key fails just as a wrong
    // value does.
    EXPECT_EQ(got, want);
}

TEST_F(LiveDestPg, LargeWindowCrossesTheFlushSize) {
    sql("CREATE TABLE " + at("big") + " (id int PRIMARY KEY, v text)");
    // The odd ids, 10000 rows. Of the rows sent below half therefore replace a row and half are
    // new, and of the deleted ids half match nothing.
    sql("INSERT INTO " + at("big") + " SELECT g, 'old' FROM generate_series(1, 20000, 2) g");
    const auto layout = layout_of({"id", "v"}, {"id"});
    const std::string table = member("big");
    claim({table});
    Part part;
    const std::string value(1000, 'v');
    constexpr int kRows = 11000;  // about 11 MB of row text, 2.6 flushes
    for (int i = 1; i <= kRows; ++i) part.row({std::to_string(i), value + std::to_string(i)});
    // Covers ids 11001 to 20000, which are the 9000 events that with the 11000 rows make up the
    // count of 20000.
    for (int i = kRows + 1; i <= 20000; ++i) part.del({std::to_string(i)});
    part.count(20000);
    (void)apply_and_close(table, window_of("src.t", layout, part, 80));
    const auto res =
        admin_->exec("SELECT count(*), sum(length(v)), count(*) FILTER (WHERE v = 'old') FROM " + at("big"));
    EXPECT_EQ(res.int64(0, 0), kRows);
    int64_t want_len = 0;
    // The number behind the 1000 letters adds its own digits, so id 7 counts 1001 and id 11000
    // counts 1005. A value cut or doubled at a flush boundary would change the sum.
    for (int i = 1; i <= kRows; ++i) want_len += 1000 + static_cast<int64_t>(std::to_string(i).size());
    EXPECT_EQ(res.int64(0, 1), want_len);
    // No seeded row may remain: those up to 11000 were replaced and those above were deleted.
    EXPECT_EQ(res.int64(0, 2), 0);
}

TEST_F(LiveDestPg, FailingResidueLeavesTheTableAsItWas) {
    sql("CREATE TABLE " + at("fail") + " (id int PRIMARY KEY, n int)");
    sql("INSERT INTO " + at("fail") + " VALUES (1, 1), (2, 2)");
    const auto layout = layout_of({"id", "n"}, {"id"});
    const std::string table = member("fail");
    claim({table});
    // The truncate and the insert of row 5 succeed before the patch fails on its value, so the
    // rollback has real work to undo.
    const Part part = Part().trunc().row({"5", "5"}).patch({"5"}, {"5", "not a number"}).count(3);
    const DrainOutcome w = window_of("src.t", layout, part, 90);
    {
        // The block ends the unit's life: leaving it rolls back the transaction, and its locks are
        // gone before the table is read below.
        Unit unit = open(table);
        const std::string got = error_display([&] { (void)dest_->apply(*unit, table, "src.t", source_, w, kLive); });
        // The server's message is wrapped in the module's prefix, and the offending value must
        // still be found in it.
        EXPECT_TRUE(got.starts_with("transfer: log_based: ")) << got;
        EXPECT_NE(got.find("not a number"), std::string::npos) << got;
    }
    EXPECT_EQ(rows(at("fail"), "id, n"), (std::vector<std::string>{"1|1", "2|2"}));
    EXPECT_EQ(stored(table), std::nullopt);
    // The claim was freed with the rollback: the next unit opens and commits.
    EXPECT_EQ(apply_and_close(table, window_of("src.t", layout, Part().row({"3", "3"}).count(1), 91)).events, 1u);
    // Rows 1 and 2 are back although the failed window had truncated the table, and row 3 comes
    // from the window after it.
    EXPECT_EQ(rows(at("fail"), "id, n"), (std::vector<std::string>{"1|1", "2|2", "3|3"}));
}

TEST_F(LiveDestPg, UnchangedCellInAFinalRowIsRefused) {
    sql("CREATE TABLE " + at("toast") + " (id int PRIMARY KEY, v text)");
    const auto layout = layout_of({"id", "v"}, {"id"});
    const std::string table = member("toast");
    claim({table});
    // The good row goes first, so the refusal of the second comes with rows already being sent.
    const DrainOutcome w = window_of("src.t", layout, Part().row({"0", "zero"}).row({"1", "~"}).count(2), 95);
    {
        Unit unit = open(table);
        // The destination cannot work out the missing value on this path, and writing NULL or a
        // marker in its place would lose data without a word.
        EXPECT_EQ(error_display([&] { (void)dest_->apply(*unit, table, "src.t", source_, w, kLive); }),
                  "transfer: log_based: unchanged-TOAST cell reached the bulk path — collapse bug");
    }
    // The COPY under way was given up and the unit rolled back: nothing
    // landed, and the claim is free for the next unit at once.
    EXPECT_EQ(rows(at("toast"), "id, v"), std::vector<std::string>{});
    (void)apply_and_close(table, window_of("src.t", layout, Part().row({"2", "two"}).count(1), 96));
    // Row 0 was valid but belonged to the refused window, so it must not appear.
    EXPECT_EQ(rows(at("toast"), "id, v"), (std::vector<std::string>{"2|two"}));
}

// The one way a PostgreSQL source sends text that is not UTF-8: a database
// created with ENCODING 'SQL_ASCII'. Its bytes, read back as they are, reach a
// residue statement and refuse the window, naming table and column.
TEST_F(LiveDestPg, ResidueValueThatIsNotUtf8IsRefused) {
    const std::string db = "quarry_ascii_" + std::to_string(::getpid());
    sql("DROP DATABASE IF EXISTS " + q(db));
    // PostgreSQL copies a new database from a template and allows a different encoding only with
    // template0, which is why it is named.
    sql("CREATE DATABASE " + q(db) + " ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0");
    std::string bytes;
    {
        std::string url = pg_url();
        // Puts the new database's name after the last slash; whatever followed that slash in the
        // URL, options included, is dropped.
        url = url.substr(0, url.rfind('/') + 1) + db;
        PgPool src = PgPool::open(url, {});
        src.exec("CREATE TABLE t (v text)");
        // The server stores the bytes unchecked; the client sees them as sent.
        src.exec("INSERT INTO t VALUES (convert_from('\\x636166e9'::bytea, 'SQL_ASCII'))");
        // Read back as bytes: a UTF8 client would be refused the text, while
        // the replication stream carries it as it is stored.
        const std::string hex(*src.exec("SELECT v::bytea::text FROM t").text(0, 0));
        // Starts at 2 to pass over the leading \x of the hex text, then turns two digits at a time
        // into a byte.
        for (size_t i = 2; i + 1 < hex.size(); i += 2)
            bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    // Possible only after the block above has closed its pool, as a database with open sessions
    // cannot be dropped.
    sql("DROP DATABASE " + q(db));
    // Makes sure the bytes arrived unaltered. In UTF-8 the byte e9 opens a three-byte sequence, so
    // at the end of a text it is invalid.
    ASSERT_EQ(bytes, "caf\xe9");

    sql("CREATE TABLE " + at("latin") + " (id int PRIMARY KEY, \"Word\" text, keep text)");
    sql("INSERT INTO " + at("latin") + " VALUES (1, 'w', 'k')");
    const auto layout = layout_of({"id", "Word", "keep"}, {"id"});
    const std::string table = member("latin");
    claim({table});
    // The bad value sits in a patch because `keep` is unchanged, which sends it through a residue
    // statement and not through COPY.
    const DrainOutcome w = window_of("src.t", layout, Part().patch({"1"}, {"1", bytes, "~"}).count(1), 99);
    Unit unit = open(table);
    const std::string got = error_display([&] { (void)dest_->apply(*unit, table, "src.t", source_, w, kLive); });
    // The message names the member and the column, so the row's origin can be found without
    // printing the raw bytes.
    EXPECT_TRUE(got.starts_with("transfer: log_based: " + table +
                                ": column 'Word' holds a value that is "
                                "not valid UTF-8"))
        << got;
}

// The whole road of one window under a tenure of the destination: claim,
// unit, apply, close, give back.
TEST_F(LiveDestPg, TenureOverTheDestination) {
    sql("CREATE TABLE " + at("Ten") + " (id int PRIMARY KEY, v text)");
    const std::string table = member("Ten");
    // Stands in for the first step of claim(); the claims themselves are taken by the tenure below
    // and not by the fixture.
    dest_->resolve_names(std::vector<std::string>{table}, kLive);
    const auto run = naming::RunId::mint_token(naming::RunKind::LogBased, "postgres://src/db");
    auto tenure = lease::Tenure::acquire(dest_, run, {table}, kLive);
    const DrainOutcome w = window_of("src.t", layout_of({"id", "v"}, {"id"}), Part().row({"1", "one"}).count(1), 42);
    const std::vector<std::string> tables{table};
    // The unit is opened through the tenure, which lends it out as `held`. The apply works on
    // held.unit(), and ownership goes back with the close.
    auto held = tenure->open_inner(tables, kLive);
    const Applied a = dest_->apply(*held.unit(), table, "src.t", source_, w, kLive);
    const std::vector<Watermark> marks{a.watermark};
    // Commits the rows and the position but keeps the claim, so further windows could follow;
    // release() is what gives it up.
    tenure->close(std::move(held), marks, kLive);
    tenure->release(kLive);
    EXPECT_EQ(rows(at("Ten"), "id, v"), (std::vector<std::string>{"1|one"}));
    // Read back through the destination's own reader, which must find the end of the window just
    // closed.
    EXPECT_EQ(dest_->stored_position(table, source_, kLive), 42u);
    // Given back: no claim of the run is left.
    EXPECT_EQ(
        admin_->exec("SELECT count(*) FROM " + at("_quarry_lease") + " WHERE token = $1", {run.token}).int64(0, 0), 0);
}

// ---- state, names, keys ----

TEST_F(LiveDestPg, StateSpellings) {
    // These schemas have fixed names outside the fixture's own, so TearDown does not cover them
    // and the test drops them itself at the end.
    sql("CREATE SCHEMA IF NOT EXISTS sales");
    sql("CREATE SCHEMA IF NOT EXISTS \"a.b\"");
    for (const char* t : {"public.orders", "sales.orders", "\"a.b\".c"}) {
        sql(std::string("CREATE TABLE IF NOT EXISTS ") + t + " (id int PRIMARY KEY)");
    }
    // Each member's state rows live in its own schema's state table.
    const struct {
        // For a.b.c the two splits differ: the schema is a.b, taken at the last dot, while the
        // bare spelling b.c is what follows the first dot.
        std::string member, bare, qualified, schema;
    } cases[] = {{"orders", "orders", "public.orders", "public"},
                 {"sales.orders", "orders", "sales.orders", "sales"},
                 {"a.b.c", "b.c", "a.b.c", "a.b"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        use_source("src spelling " + c.member + " " + std::to_string(::getpid()));
        claim({c.member});
        // Only the qualified spelling: it is read.
        { const Unit first = open(c.member); }  // the first unit makes the schema's state table
        // Written by hand, because a Set made through the destination would use the bare spelling.
        // last_rows is left out and later reads as 0.
        admin_->exec("INSERT INTO " + state_in(c.schema) +
                         " (dest_table, source_id, cursor_col, watermark, mode) "
                         "VALUES ($1, $2, '_lsn', '11', 'log_based')",
                     {c.qualified, source_});
        EXPECT_EQ(dest_->stored_position(c.member, source_, kLive), 11u);
        // A Set writes the bare spelling, which wins from then on; the
        // qualified row stays as it was.
        {
            Unit unit = open(c.member);
            const std::vector<Watermark> marks{Watermark::set(c.member, source_, 22, 3)};
            dest_->close_unit(std::move(unit), marks, token_, kLive);
        }
        // Position 22 with the 3 rows given to the Set.
        EXPECT_EQ(stored_as(c.bare, c.schema), "22/3");
        EXPECT_EQ(stored_as(c.qualified, c.schema), "11/0");
        // Both rows exist now, 22 under the bare spelling and 11 under the qualified one, so this
        // checks which of them takes precedence.
        EXPECT_EQ(dest_->stored_position(c.member, source_, kLive), 22u);
        // A Clear removes both.
        {
            Unit unit = open(c.member);
            const std::vector<Watermark> marks{Watermark::clear(c.member, source_)};
            dest_->close_unit(std::move(unit), marks, token_, kLive);
        }
        EXPECT_EQ(stored_as(c.bare, c.schema), std::nullopt);
        EXPECT_EQ(stored_as(c.qualified, c.schema), std::nullopt);
        // Had the Clear removed the bare row alone, the reader would fall back to the qualified
        // one and return the old 11.
        EXPECT_EQ(dest_->stored_position(c.member, source_, kLive), std::nullopt);
    }
    sql("DROP SCHEMA sales CASCADE");
    sql("DROP SCHEMA \"a.b\" CASCADE");
    sql("DROP TABLE public.orders");
}

TEST_F(LiveDestPg, MalformedStateRows) {
    const std::string table = member("T");
    const auto [bare, qualified] = naming::pg_state_keys(table);
    const struct {
        // Empty here means SQL NULL, a case apart from the empty text, which gets an error of its
        // own.
        std::optional<std::string> watermark;
        std::string mode, cursor;
        // The numeric cases sit at the edge of an unsigned 64-bit position: 18446744073709551615
        // is the largest that fits and is accepted, one more is refused. A leading plus sign is
        // allowed, a minus sign is not.
        std::string want;  // the position, or the error's display text
    } cases[] = {
        {"+42", "log_based", "_lsn", "42"},
        {"18446744073709551615", "log_based", "_lsn", "18446744073709551615"},
        {"-1", "log_based", "_lsn", "transfer: log_based: bad LSN state '-1'"},
        {"12a", "log_based", "_lsn", "transfer: log_based: bad LSN state '12a'"},
        {"", "log_based", "_lsn", "transfer: log_based: bad LSN state ''"},
        {"18446744073709551616", "log_based", "_lsn", "transfer: log_based: bad LSN state '18446744073709551616'"},
        {std::nullopt, "log_based", "_lsn", "transfer: log_based: " + table + ": state row has NULL watermark"},
        {"7", "append", "updated_at",
         "invalid input: log_based: " + table +
             " is managed by mode='append' — its state watermark tracks cursor 'updated_at', not an LSN, "
             "so a CDC drain cannot resume from it. Keep using that mode, or clear this table's quarry "
             "state (its _quarry_state rows; on Iceberg, its quarry.watermark* table properties), under "
             "every spelling of its name, to hand it to CDC, which then re-bootstraps with a full load."},
    };
    claim({table});
    { const Unit first = open(table); }  // the first unit makes the schema's state table
    for (const auto& c : cases) {
        SCOPED_TRACE(c.watermark.value_or("NULL") + " " + c.mode);
        // Leaves one state row per case, so the answer can only come from the row inserted next.
        admin_->exec("DELETE FROM " + state_in() + " WHERE source_id = $1", {source_});
        admin_->exec("INSERT INTO " + state_in() +
                         " (dest_table, source_id, cursor_col, watermark, mode) "
                         "VALUES ($1, $2, $3, $4, $5)",
                     {bare, source_, c.cursor, c.watermark ? platform::PgParam(*c.watermark) : std::nullopt, c.mode});
        std::string got;
        try {
            // A missing row would make value() throw something other than Error, which the catch
            // below does not take, so "no state" cannot pass for a result.
            got = std::to_string(dest_->stored_position(table, source_, kLive).value());
        } catch (const Error& e) {
            got = e.display();
        }
        EXPECT_EQ(got, c.want);
    }
}

TEST_F(LiveDestPg, NoStateTableReadsAsNoState) {
    const std::string db = "quarry_nostate_" + std::to_string(::getpid());
    sql("DROP DATABASE IF EXISTS " + q(db));
    // A new database has had no unit opened in it, and it is the first unit that makes a state
    // table.
    sql("CREATE DATABASE " + q(db));
    {
        std::string url = pg_url();
        url = url.substr(0, url.rfind('/') + 1) + db;
        const auto fresh = ChangeStore::connect(url, kLive);
        // A first run has to be able to ask for its position: the missing table, and for x.y.z the
        // missing schema, count as no position and not as an error.
        EXPECT_EQ(fresh->stored_position("orders", source_, kLive), std::nullopt);
        EXPECT_EQ(fresh->stored_position("x.y.z", source_, kLive), std::nullopt);
    }
    // FORCE ends sessions that are still connected, so the drop does not depend on how fast the
    // pool's connections go away.
    sql("DROP DATABASE " + q(db) + " WITH (FORCE)");
}

TEST_F(LiveDestPg, ForeignKeyPrecheck) {
    // Parent is referenced by two tables, Tree by itself, and Kid and Zed by none, which covers
    // the directions the check must tell apart.
    sql("CREATE TABLE " + at("Parent") + " (id int PRIMARY KEY)");
    sql("CREATE TABLE " + at("Kid") + " (id int PRIMARY KEY, p int REFERENCES " + at("Parent") + ")");
    sql("CREATE TABLE " + at("Tree") + " (id int PRIMARY KEY, up int REFERENCES " + at("Tree") + ")");
    sql("CREATE TABLE " + at("Zed") + " (id int PRIMARY KEY, p int REFERENCES " + at("Parent") + ")");
    // The full text is spelled out, as it is what tells the user the reason and the two ways out.
    const auto refusal = [&](const std::string& parent, const std::string& child) {
        return "invalid input: log_based: destination table " + parent +
               " is a member of this group and is REFERENCED by a foreign key from " + child +
               ". The drain applies a changed key as delete-then-insert, so deleting a parent row "
               "fires the reference: ON DELETE CASCADE / SET NULL / SET DEFAULT silently rewrites or "
               "removes child rows — rows outside this group included — and NO ACTION / RESTRICT "
               "aborts the apply mid-run. Drop the foreign key on the destination (source commits "
               "already carry referential order) or keep one of the two tables out of this group.";
    };
    const struct {
        std::vector<std::string> members;
        std::string want;
    } cases[] = {
        // Referenced from outside the group, by two tables: always the first pair.
        {{member("Parent")}, refusal(member("Parent"), member("Kid"))},
        {{member("Kid"), member("Parent"), member("Zed")}, refusal(member("Parent"), member("Kid"))},
        {{member("Tree")}, refusal(member("Tree"), member("Tree"))},
        // Referencing a table outside the group is fine.
        {{member("Kid"), member("Zed")}, "no error"},
    };
    for (const auto& c : cases) {
        // The check belongs to resolve_names, so it refuses the group before a claim or a unit
        // exists.
        EXPECT_EQ(error_display([&] { dest_->resolve_names(c.members, kLive); }), c.want);
    }
}

TEST_F(LiveDestPg, BootstrapPrimaryKey) {
    sql("CREATE TABLE " + at("same") + " (a int, \"b\"\"q\" int, PRIMARY KEY (a, \"b\"\"q\"))");
    sql("CREATE TABLE " + at("none") + " (a int NOT NULL, \"b\"\"q\" int NOT NULL)");
    // The same two columns as the source's key but in the other order, which the destination
    // treats as a different key.
    sql("CREATE TABLE " + at("swapped") + " (a int, \"b\"\"q\" int, PRIMARY KEY (\"b\"\"q\", a))");
    const std::vector<std::string> key{"a", "b\"q"};
    claim({member("same"), member("none"), member("swapped")});
    // Goes as far as the commit when finish_member succeeds. When it throws, the unit dies with
    // the lambda's scope and leaves its table free for the next call.
    const auto finish = [&](const std::string& table, bool changelog) {
        Unit unit = open(member(table));
        const Watermark mark = dest_->finish_member(*unit, member(table), source_, key, 500, 9, changelog, kLive);
        EXPECT_EQ(mark, Watermark::set(member(table), source_, 500, 9));
        const std::vector<Watermark> marks{mark};
        dest_->close_unit(std::move(unit), marks, token_, kLive);
    };
    // Lists the primary key's columns with their position in the index. PostgreSQL numbers this
    // vector from 0, hence "0|a" for the first column.
    const auto pk = [&](const std::string& table) {
        return rows(
            "(SELECT a.attname::text, array_position(i.indkey, a.attnum) AS n FROM pg_index i "
            "JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = ANY(i.indkey) WHERE "
            "i.indrelid = '" +
                at(table) + "'::regclass AND i.indisprimary) k",
            "n, attname");
    };
    EXPECT_EQ(error_display([&] { finish("same", false); }), "no error");
    // A matching key is left as it is, and finishing the member does not fail on it.
    EXPECT_EQ(pk("same"), (std::vector<std::string>{"0|a", "1|b\"q"}));
    EXPECT_EQ(error_display([&] { finish("none", false); }), "no error");
    // The table had no primary key; finish_member made one in the order of the source's key.
    EXPECT_EQ(pk("none"), (std::vector<std::string>{"0|a", "1|b\"q"}));
    // The position goes in with the key, so the following windows start from 500.
    EXPECT_EQ(stored(member("none")), "500/9");
    EXPECT_EQ(error_display([&] { finish("swapped", false); }),
              "invalid input: log_based: " + member("swapped") +
                  " already has PRIMARY KEY (b\"q, a) but the source's key is (a, b\"q) — the drain "
                  "would apply updates against the wrong identity. Drop the destination table (or its "
                  "constraint) and re-run.");
    // Asked for on the table that now has the right key, so the refusal can only come from the
    // changelog flag.
    EXPECT_EQ(error_display([&] { finish("none", true); }),
              "invalid input: log_based: changelog=True lands in ClickHouse and BigQuery — Postgres, "
              "MySQL and Iceberg destinations stay replicas (changelog=False)");
}

TEST_F(LiveDestPg, ChangelogWindowIsRefusedBeforeTheDestination) {
    sql("CREATE TABLE " + at("cl") + " (id int PRIMARY KEY)");
    const std::string table = member("cl");
    claim({table});
    DrainOutcome w;
    // The window holds the changelog kind of tables and no rows at all: its kind alone must be
    // enough for the refusal.
    w.tables = ChangelogTables{};
    Unit unit = open(table);
    EXPECT_EQ(error_display([&] { (void)dest_->apply(*unit, table, "src.t", source_, w, kLive); }),
              "invalid input: log_based: changelog=True lands in ClickHouse and BigQuery — Postgres, "
              "MySQL and Iceberg destinations stay replicas (changelog=False)");
}

TEST_F(LiveDestPg, UnitOfNoKindIsAMismatch) {
    sql("CREATE TABLE " + at("m") + " (id int PRIMARY KEY)");
    const std::string table = member("m");
    claim({table});
    // A unit of another store, and no unit at all.
    struct Foreign final : ChangeUnit {};
    Foreign foreign;
    Unit unit = open(table);
    // Moving out leaves `unit` null for the last check below, while `taken` keeps the real unit
    // alive until the test ends.
    Unit taken = std::move(unit);
    const DrainOutcome w = window_of("src.t", layout_of({"id"}, {"id"}), Part().row({"1"}).count(1), 5);
    const std::string mismatch = "transfer: internal: unit/dest mismatch";
    // The unit's kind is checked before the window is used, so a wrong one gives an internal error
    // and not a cast to the wrong type.
    EXPECT_EQ(error_display([&] { (void)dest_->apply(foreign, table, "src.t", source_, w, kLive); }), mismatch);
    EXPECT_EQ(error_display([&] { (void)dest_->finish_member(foreign, table, source_, {}, 1, 1, false, kLive); }),
              mismatch);
    const std::vector<Watermark> marks{Watermark::set(table, source_, 5, 1)};
    EXPECT_EQ(error_display([&] { dest_->close_unit(std::make_unique<Foreign>(), marks, token_, kLive); }), mismatch);
    // The moved-from pointer is null, and that must end in the same message and not in a
    // dereference.
    EXPECT_EQ(error_display([&] { dest_->close_unit(std::move(unit), marks, token_, kLive); }), mismatch);
    // None of the refused calls may have stored the position 5 that was handed to them.
    EXPECT_EQ(stored(table), std::nullopt);
}

TEST_F(LiveDestPg, LeaseKeysAndGuards) {
    // The process id keeps the name free in public, which other runs share.
    const std::string found = "Lk Found " + std::to_string(::getpid());
    sql("CREATE TABLE public." + q(found) + " (id int)");
    // Unresolved names split at their last "."; resolved ones keep their schema.
    EXPECT_EQ(dest_->lease_key("orders"), "public.orders");
    EXPECT_EQ(dest_->lease_key("a.b.c"), "a.b.c");
    // Before this call the bare name would merely be assumed to be in public; now the table is
    // looked up and the schema it was found in is used.
    dest_->resolve_names(std::vector<std::string>{found}, kLive);
    EXPECT_EQ(dest_->lease_key(found), "public." + found);
    // The guard splits off the schema although that contains a dot and quotes, and gives the
    // table's name unquoted.
    EXPECT_EQ(dest_->guard(member("Or ders")).table, "Or ders");
    sql("DROP TABLE public." + q(found));
}

TEST(LiveDestPgConnect, WrongPasswordHidesItAndLeavesNoPool) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_PG_URL_SCRAM_USER");
    std::string url = pg_url({}, "QUARRY_TEST_PG_URL_SCRAM_USER");
    // The search starts behind "://", so the colon found is the one between user and password. The
    // URL must therefore carry both.
    const size_t colon = url.find(':', url.find("://") + 3);
    const size_t at = url.find('@');
    const std::string secret = "Wr0ng-Secret-Pass";
    // Keeps everything up to that colon and everything from the @ on, so the password alone is
    // wrong and the server is still reached.
    url = url.substr(0, colon + 1) + secret + url.substr(at);
    std::string got;
    try {
        (void)ChangeStore::connect(url, kLive);
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Connect);
        got = e.message();
    }
    // `got` stays empty if connecting succeeds, so this also fails when no error was thrown.
    EXPECT_TRUE(got.starts_with("postgres destination: ")) << got;
    EXPECT_EQ(got.find(secret), std::string::npos) << got;
    PgPool admin = PgPool::open(pg_url(), {});
    // Asked through another user's connection: a pool left behind by the failed connect would show
    // up as a session of scram_user.
    EXPECT_EQ(admin.exec("SELECT count(*) FROM pg_stat_activity WHERE usename = 'scram_user'").int64(0, 0), 0);
}

}  // namespace
}  // namespace quarry::logbased
