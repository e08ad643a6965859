// The MySQL window apply on the private MariaDB: each shape of a table's
// part of a window (nothing, truncate, deletes, final images, residue, a mix),
// the values that need care (bytea, bool, timestamps with their offset, a
// backslash and a quote), and the refusals (a load that warns, a key column
// the destination lacks, a timestamp off UTC, a malformed bytea).
#include "core/logbased/dest_my/apply.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/dialect.h"
#include "error_text.h"
#include "live_token.h"
#include "my_dest_cdc_live.h"
#include "my_dest_cdc_window.h"
#include "row_image.h"

namespace quarry::logbased::dest_my {
namespace {

using lease::Watermark;
using platform::CancelToken;
using platform::MyConn;
using platform::MyError;
using quarry::testing::error_display;
using quarry::testing::kLive;
using quarry::testing::layout;
using quarry::testing::row_image;
using quarry::testing::val;
using wire::pgoutput::Cell;
using wire::pgoutput::UnchangedCell;

// A window part of final images alone.
Collapsed final_images(const std::vector<std::vector<std::string>>& rows) {
    Collapsed c;
    for (const auto& r : rows) c.rows.push_back(row_image(r));
    c.events = c.rows.size();
    return c;
}

class LiveMyDestCdcApply : public ::testing::Test {
protected:
    void SetUp() override {
        QUARRY_REQUIRE_LIVE("QUARRY_TEST_MY_URL");
        ::setenv("QUARRY_LEASE_TTL_SECS", "30", 1);
        db_.emplace("apply");
        admin_ = &db_->admin();
        (void)admin_->exec("CREATE TABLE " + at("T b`l") +
                           " (id INT PRIMARY KEY, b LONGBLOB, flag TINYINT(1), ts DATETIME(6), `no te` TEXT)");
        dest_ = db_->connect();
        dest_->lease_open(keys_, "tok", kLive);
    }
    void TearDown() override {
        dest_.reset();
        db_.reset();
        ::unsetenv("QUARRY_LEASE_TTL_SECS");
    }

    std::string at(std::string_view t) const { return db_->at(t); }
    // The rows a query returns, each as its values joined by '|'.
    std::vector<std::string> lines(const std::string& query) {
        std::vector<std::string> out;
        for (const auto& r : admin_->query(query)) {
            std::string line;
            for (const auto& c : r) line += (line.empty() ? "" : "|") + c.value_or("NULL");
            out.push_back(line);
        }
        return out;
    }
    std::vector<std::string> table() {
        return lines("SELECT id, HEX(b), flag, ts, `no te` FROM " + at("T b`l") + " ORDER BY id");
    }
    std::vector<std::string> contents(std::string_view t) { return lines("SELECT * FROM " + at(t) + " ORDER BY 1"); }
    bool registry_empty() const {
        std::lock_guard lock(dest_->shared().registry->mu);
        return dest_->shared().registry->streams.empty();
    }
    // Applies one part of a window in a unit of its own and closes it.
    Applied apply(const TableWindow<Collapsed>* slice, bool* began = nullptr, bool* temps = nullptr) {
        MyTx unit = dest_->open_tx(keys_, "tok", kLive);
        auto out = apply_unit(unit, kName, "src", slice, 77, false, kLive);
        if (began) *began = unit.began();
        if (temps) *temps = unit.temps();
        const Watermark marks[] = {out.watermark};
        dest_->close_tx(std::move(unit), marks, "tok", kLive);
        return out;
    }
    std::string refusal(const TableWindow<Collapsed>& slice, bool* temps = nullptr) {
        MyTx unit = dest_->open_tx(keys_, "tok", kLive);
        const std::string err = error_display([&] { (void)apply_unit(unit, kName, "src", &slice, 77, false, kLive); });
        if (temps) *temps = unit.temps();
        return err;
    }
    TableWindow<Collapsed> slice(Collapsed body) const { return {std::move(body), layout_}; }

    static constexpr const char* kName = "shop.T b`l";
    std::optional<quarry::testing::MyCdcDb> db_;
    MyConn* admin_ = nullptr;
    std::shared_ptr<MyDest> dest_;
    std::vector<std::string> keys_ = {"k"};
    std::shared_ptr<Layout> layout_ = layout({"id", "b", "flag", "ts", "no te"}, {23, 17, 16, 1184, 25}, {"id"});
};

TEST_F(LiveMyDestCdcApply, EachShapeOfATablesPart) {
    // Nothing for the table: nothing sent, no transaction.
    bool began = true, temps = true;
    const auto none = apply(nullptr, &began, &temps);
    EXPECT_EQ(none.events, 0u);
    EXPECT_EQ(none.watermark, Watermark::set(kName, "src", 77, 0));
    EXPECT_FALSE(began);

    // Final images and deletes: the images replace the current rows of their
    // keys, the deleted keys go.
    (void)admin_->exec("INSERT INTO " + at("T b`l") + " VALUES (1, 'old', 0, NULL, 'old'), (3, NULL, 0, NULL, 'x')");
    Collapsed mixed;
    mixed.rows = {row_image({"1", "\\x00ff", "t", "2024-01-01 12:00:00+00", "a\\b'c\ttab\nnl"}),
                  row_image({"2", "\\x", "f", "2024-01-01 12:00:00.25+00:00", "-"})};
    mixed.deletes = {{"3"}};
    mixed.events = 3;
    const auto window = slice(std::move(mixed));
    const auto got = apply(&window, &began, &temps);
    EXPECT_EQ(got.events, 3u);
    EXPECT_EQ(got.watermark, Watermark::set(kName, "src", 77, 3));
    EXPECT_TRUE(temps);
    EXPECT_EQ(table(), (std::vector<std::string>{"1|00FF|1|2024-01-01 12:00:00.000000|a\\b'c\ttab\nnl",
                                                 "2||0|2024-01-01 12:00:00.250000|NULL"}));
    EXPECT_TRUE(registry_empty());

    // Residue only: it goes through temporary tables of its own; values
    // arrive unchanged.
    Collapsed residue;
    residue.residue = {Upsert{{val("4"), val("\\x5c27"), val("t"), val("2024-02-02 00:00:00+00"), val("q'\\")}},
                       Patch{{"1"}, {val("1"), UnchangedCell{}, UnchangedCell{}, UnchangedCell{}, val("p")}},
                       Rekey{{"2"}, {"5"}, {val("5"), UnchangedCell{}, val("t"), UnchangedCell{}, UnchangedCell{}}},
                       DeleteOp{{"1"}}};
    residue.events = 4;
    const auto w2 = slice(std::move(residue));
    (void)apply(&w2, &began, &temps);
    EXPECT_TRUE(began);
    EXPECT_TRUE(temps);
    EXPECT_EQ(table(), (std::vector<std::string>{"4|5C27|1|2024-02-02 00:00:00.000000|q'\\",
                                                 "5||1|2024-01-01 12:00:00.250000|NULL"}));

    // An update whose non-key cells are all unchanged sends nothing.
    Collapsed idle;
    idle.residue = {Patch{{"4"}, {val("4"), UnchangedCell{}, UnchangedCell{}, UnchangedCell{}, UnchangedCell{}}}};
    const auto w3 = slice(std::move(idle));
    (void)apply(&w3, &began, &temps);
    EXPECT_FALSE(began);

    // Deletes only: the key table alone.
    Collapsed deletes;
    deletes.deletes = {{"5"}};
    const auto w4 = slice(std::move(deletes));
    {
        MyTx unit = dest_->open_tx(keys_, "tok", kLive);
        (void)apply_unit(unit, kName, "src", &w4, 77, false, kLive);
        EXPECT_NO_THROW((void)unit.conn().query("SELECT * FROM _qy_del"));
        try {
            (void)unit.conn().query("SELECT * FROM _qy_up");
            ADD_FAILURE() << "_qy_up exists";
        } catch (const MyError& e) {
            EXPECT_EQ(e.code(), 1146u);
        }
        dest_->close_tx(std::move(unit), {}, "tok", kLive);
    }
    EXPECT_EQ(table(), std::vector<std::string>{"4|5C27|1|2024-02-02 00:00:00.000000|q'\\"});

    // Truncate only: the owned DDL and nothing else; no open transaction.
    Collapsed truncate;
    truncate.truncate = true;
    const auto w5 = slice(std::move(truncate));
    (void)apply(&w5, &began, &temps);
    EXPECT_FALSE(began);
    EXPECT_FALSE(temps);
    EXPECT_TRUE(table().empty());
}

// Applied a second time over its own effect (a member replayed after a failed
// group window), a window leaves the table as one application did. `b` holds
// a value an update does not carry.
TEST_F(LiveMyDestCdcApply, WindowAppliedAgainLeavesTheSameRows) {
    const auto body = [](std::vector<std::vector<std::string>> images, std::vector<ResidueOp> residue) {
        Collapsed c;
        for (const auto& r : images) c.rows.push_back(row_image(r));
        c.residue = std::move(residue);
        return c;
    };
    const auto U = UnchangedCell{};
    struct Case {
        const char* name;
        Collapsed part;
        std::vector<std::string> want;
    };
    Case cases[] = {
        {"insert, then a key change that keeps the large value",
         body({{"5", "\\x05", "t", "-", "e"}}, {Rekey{{"5"}, {"6"}, {val("6"), U, val("f"), U, val("e2")}}}),
         {"1|01|0|NULL|a", "2|02|0|NULL|b", "6|05|0|NULL|e2"}},
        {"key change of an older row, the old key written again after it",
         body({}, {Rekey{{"1"}, {"7"}, {val("7"), U, U, U, val("a2")}},
                   Upsert{{val("1"), val("\\x0a"), val("t"), Cell{}, val("new")}}}),
         {"1|0A|1|NULL|new", "2|02|0|NULL|b", "7|01|0|NULL|a2"}},
        {"updates of one row fold, a delete wins",
         body({}, {Patch{{"1"}, {val("1"), U, U, U, val("a2")}}, Patch{{"1"}, {val("1"), U, val("t"), U, U}},
                   Patch{{"2"}, {val("2"), U, U, U, val("b2")}}, DeleteOp{{"2"}}}),
         {"1|01|1|NULL|a2"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)admin_->exec("DELETE FROM " + at("T b`l"));
        (void)admin_->exec("INSERT INTO " + at("T b`l") + " VALUES (1, x'01', 0, NULL, 'a'), (2, x'02', 0, NULL, 'b')");
        const auto window = slice(std::move(c.part));
        (void)apply(&window);
        EXPECT_EQ(table(), c.want);
        (void)apply(&window);
        EXPECT_EQ(table(), c.want);
        EXPECT_TRUE(registry_empty());
    }
}

// A patch batch longer than one statement applies (its updates go in several,
// by their place in the batch): every row takes its update, one past the last
// full statement too, and keeps the columns the update leaves unchanged;
// whole and in parts (one working table for every column set).
TEST_F(LiveMyDestCdcApply, APatchBatchOfManyStatementsReachesEveryRow) {
    constexpr int kRows = 20001;
    const auto U = UnchangedCell{};
    for (const bool parts : {false, true}) {
        SCOPED_TRACE(parts ? "in parts" : "whole");
        (void)admin_->exec("DELETE FROM " + at("T b`l"));
        (void)admin_->exec("INSERT INTO " + at("T b`l") +
                           " SELECT seq, x'01', 1, '2024-01-01 00:00:00', 'a' FROM seq_1_to_" + std::to_string(kRows));
        Collapsed c;
        for (int id = kRows; id >= 1; --id) {
            const std::string k = std::to_string(id);
            c.residue.push_back(Patch{{k}, {val(k), U, U, U, val("p" + k)}});
        }
        c.events = c.residue.size();
        const auto window = slice(std::move(c));
        MyTx unit = dest_->open_tx(keys_, "tok", kLive);
        (void)apply_unit(unit, kName, "src", &window, 77, parts, kLive);
        dest_->close_tx(std::move(unit), {}, "tok", kLive);
        EXPECT_EQ(admin_->query("SELECT COUNT(*) FROM " + at("T b`l") +
                                " WHERE `no te` = CONCAT('p', id) AND b = x'01' AND flag = 1 AND ts = "
                                "'2024-01-01 00:00:00'")
                      .at(0)
                      .at(0),
                  std::to_string(kRows));
        EXPECT_TRUE(registry_empty());
    }
}

// The parts of one transaction applied into one unit: every working table is
// made before its transaction opens (a temporary table made inside it would
// be refused), each part sees the rows of the parts before it, a truncate in
// a later part clears them without ending the transaction, and nothing is
// visible outside the unit until its close; a unit dropped unclosed leaves
// the table as it was.
TEST_F(LiveMyDestCdcApply, PartsOfOneTransactionGoIntoOneUnit) {
    (void)admin_->exec("INSERT INTO " + at("T b`l") + " VALUES (1, x'01', 0, NULL, 'a'), (2, x'02', 0, NULL, 'b')");
    const std::vector<std::string> before = table();
    const auto U = UnchangedCell{};
    const auto images = [](std::vector<std::vector<std::string>> rows, std::vector<Key> deletes) {
        Collapsed c;
        for (const auto& r : rows) c.rows.push_back(row_image(r));
        c.deletes = std::move(deletes);
        c.events = c.rows.size() + c.deletes.size();
        return c;
    };
    const auto residue = [](std::vector<ResidueOp> ops, bool truncate = false) {
        Collapsed c;
        c.truncate = truncate;
        c.residue = std::move(ops);
        c.events = c.residue.size();
        return c;
    };
    std::vector<TableWindow<Collapsed>> parts;
    parts.push_back(slice(images({{"3", "\\x03", "t", "-", "c"}}, {{"1"}})));
    parts.push_back(
        slice(residue({Patch{{"3"}, {val("3"), U, U, U, val("c2")}}, Patch{{"2"}, {val("2"), U, val("t"), U, U}},
                       Rekey{{"3"}, {"4"}, {val("4"), U, U, U, val("d")}}, DeleteOp{{"2"}}})));
    parts.push_back(slice(residue(
        {Upsert{{val("5"), val("\\x05"), val("f"), Cell{}, val("e")}}, Patch{{"5"}, {val("5"), U, U, U, val("e2")}}},
        true)));
    parts.push_back(slice(images({{"6", "\\x06", "f", "-", "f"}, {"5", "\\x55", "t", "-", "e3"}}, {})));
    const std::vector<std::string> want = {"5|55|1|NULL|e3", "6|06|0|NULL|f"};

    for (const bool close : {false, true}) {
        SCOPED_TRACE(close ? "closed" : "dropped");
        {
            MyTx unit = dest_->open_tx(keys_, "tok", kLive);
            for (size_t i = 0; i < parts.size(); ++i) {
                const bool last = i + 1 == parts.size();
                SCOPED_TRACE(i);
                ASSERT_NO_THROW((void)apply_unit(unit, kName, "src", &parts[i], 77, !last, kLive));
                EXPECT_TRUE(unit.in_parts());
                EXPECT_EQ(table(), before) << "part " << i << " visible outside its unit";
            }
            EXPECT_EQ(unit.conn().query("SELECT COUNT(*) FROM " + at("T b`l")).at(0).at(0), "2");
            if (close) dest_->close_tx(std::move(unit), {}, "tok", kLive);
        }
        EXPECT_EQ(table(), close ? want : before);
        EXPECT_TRUE(registry_empty());
    }
}

// A unit over several tables (a group's window in one transaction) carries
// each table's part with working tables of its own, the tables after the
// first making theirs inside the transaction: in a window taken whole, and in
// parts where a table's first part comes after another table's. Dropped, it
// leaves every table as it was; closed, every table as the window left it,
// and no working table of any of them on its connection.
TEST_F(LiveMyDestCdcApply, AUnitCarriesSeveralTablesEachWithWorkingTablesOfItsOwn) {
    (void)admin_->exec("INSERT INTO " + at("T b`l") + " VALUES (1, x'01', 0, NULL, 'a'), (2, x'02', 0, NULL, 'b')");
    // A text key: the first table's key table (an INT) would not take it.
    (void)admin_->exec("CREATE TABLE " + at("codes") + " (c VARCHAR(8) PRIMARY KEY, n INT)");
    (void)admin_->exec("INSERT INTO " + at("codes") + " VALUES ('x', 1), ('y', 2)");
    const auto codes = layout({"c", "n"}, {25, 23}, {"c"});
    const std::vector<std::string> table_before = table(), codes_before = contents("codes");
    const auto part = [](std::vector<std::vector<std::string>> rows, std::vector<Key> deletes) {
        Collapsed c = final_images(rows);
        c.deletes = std::move(deletes);
        c.events += c.deletes.size();
        return c;
    };
    const TableWindow<Collapsed> both =
        slice(part({{"3", "\\x03", "t", "-", "c"}, {"4", "\\x04", "f", "-", "d"}}, {{"1"}, {"2"}}));
    const TableWindow<Collapsed> mine = slice(part({{"3", "\\x03", "t", "-", "c"}}, {{"1"}}));
    // Its keys go through its own key table again, after the other table made one.
    const TableWindow<Collapsed> more = slice(part({{"4", "\\x04", "f", "-", "d"}}, {{"2"}}));
    const TableWindow<Collapsed> theirs{part({{"z", "3"}, {"w", "4"}}, {{"x"}}), codes};
    struct Apply {
        const char* table;
        const TableWindow<Collapsed>* slice;
        bool partial;
    };
    const std::vector<std::pair<const char*, std::vector<Apply>>> cases = {
        {"whole", {{kName, &both, false}, {"codes", &theirs, false}}},
        {"in parts",
         {{kName, &mine, true}, {"codes", &theirs, true}, {kName, &more, false}, {"codes", nullptr, false}}},
    };
    const std::vector<std::string> table_after = {"3|03|1|NULL|c", "4|04|0|NULL|d"};
    const std::vector<std::string> codes_after = {"w|4", "y|2", "z|3"};
    for (const auto& [name, applies] : cases) {
        for (const bool close : {false, true}) {
            SCOPED_TRACE(std::string(name) + (close ? ", closed" : ", dropped"));
            {
                MyTx unit = dest_->open_tx(keys_, "tok", kLive);
                for (const Apply& a : applies)
                    ASSERT_NO_THROW((void)apply_unit(unit, a.table, "src", a.slice, 77, a.partial, kLive));
                EXPECT_EQ(contents("codes"), codes_before);
                if (close) dest_->close_tx(std::move(unit), {}, "tok", kLive);
            }
            EXPECT_EQ(table(), close ? table_after : table_before);
            EXPECT_EQ(contents("codes"), close ? codes_after : codes_before);
            MyTx next = dest_->open_tx(keys_, "tok", kLive);
            for (const char* working : {"_qy_del", "_qy_del_1"}) {
                try {
                    (void)next.conn().query("SELECT COUNT(*) FROM " + std::string(working));
                    ADD_FAILURE() << working << " left on the connection";
                } catch (const MyError& e) {
                    EXPECT_EQ(e.code(), 1146u) << e.what();
                }
            }
            (void)admin_->exec("DELETE FROM " + at("T b`l"));
            (void)admin_->exec("INSERT INTO " + at("T b`l") +
                               " VALUES (1, x'01', 0, NULL, 'a'), (2, x'02', 0, NULL, 'b')");
            (void)admin_->exec("DELETE FROM " + at("codes"));
            (void)admin_->exec("INSERT INTO " + at("codes") + " VALUES ('x', 1), ('y', 2)");
        }
    }
}

TEST_F(LiveMyDestCdcApply, ATableOfKeysOnlyIgnoresRepeatedImages) {
    (void)admin_->exec("CREATE TABLE " + at("k") + " (a INT, b VARCHAR(5), PRIMARY KEY (a, b))");
    Collapsed body;
    body.residue = {Upsert{{val("1"), val("x")}}, Upsert{{val("1"), val("x")}}};
    const TableWindow<Collapsed> w{std::move(body), layout({"a", "b"}, {23, 25}, {"a", "b"})};
    MyTx unit = dest_->open_tx(keys_, "tok", kLive);
    (void)apply_unit(unit, "k", "src", &w, 1, false, kLive);
    dest_->close_tx(std::move(unit), {}, "tok", kLive);
    EXPECT_EQ(admin_->query("SELECT COUNT(*) FROM " + at("k")).at(0).at(0), "1");
}

// Under a unique index besides the key, a window whose rows pass through
// states the source never committed (its residue, one statement after
// another, or a transaction in parts) changes a working copy of the rows it
// touches, and the unit's close moves that copy into the table: values
// swapped or handed on between the window's own rows go in, a value another
// row of the table holds (or two rows of the window) fails the unit naming
// the value and the index, and nothing of the window stays; rows of other
// keys are never touched.
TEST_F(LiveMyDestCdcApply, UnderAnotherUniqueIndexAWindowMeetsItOnlyAsItLeavesTheTable) {
    const auto codes = layout({"id", "code", "big"}, {23, 23, 25}, {"id"});
    const auto pairs = layout({"a", "b"}, {23, 23}, {"a", "b"});
    const Cell unchanged = UnchangedCell{};
    const std::string clash = "as the window leaves the table, two of its rows hold that value under that unique index";
    struct Case {
        const char* name;
        bool keys_only;  // the table of (a, b), keyed by both, unique on a
        std::vector<std::vector<std::string>> images;
        std::vector<ResidueOp> residue;
        std::string error;  // empty: applied
        std::vector<std::string> after;
    };
    const Case cases[] = {
        {"a whole row of its own key", false, {}, {Upsert{{val("2"), val("21"), val("b2")}}}, "",
         {"1|10|a", "2|21|b2", "9|90|z"}},
        {"whole rows swapping their values", false, {},
         {Upsert{{val("1"), val("20"), val("a2")}}, Upsert{{val("2"), val("10"), val("b2")}}}, "",
         {"1|20|a2", "2|10|b2", "9|90|z"}},
        {"updates swapping their values", false, {},
         {Patch{{"1"}, {val("1"), val("20"), unchanged}}, Patch{{"2"}, {val("2"), val("10"), unchanged}}}, "",
         {"1|20|a", "2|10|b", "9|90|z"}},
        {"key changes swapping their values", false, {},
         {Rekey{{"1"}, {"11"}, {val("11"), val("20"), unchanged}}, Rekey{{"2"}, {"12"}, {val("12"), val("10"), unchanged}}},
         "", {"9|90|z", "11|20|a", "12|10|b"}},
        {"keys moved away, new rows taking their values", false, {{"3", "20", "c"}, {"4", "10", "d"}},
         {Rekey{{"1"}, {"101"}, {val("101"), val("30"), unchanged}},
          Rekey{{"2"}, {"102"}, {val("102"), val("40"), unchanged}}},
         "", {"3|20|c", "4|10|d", "9|90|z", "101|30|a", "102|40|b"}},
        {"a whole row taking another key's value", false, {}, {Upsert{{val("3"), val("90"), val("c")}}},
         "Duplicate entry '90' for key 'code'", {"1|10|a", "2|20|b", "9|90|z"}},
        {"two whole rows taking one value", false, {},
         {Upsert{{val("3"), val("30"), val("c")}}, Upsert{{val("4"), val("30"), val("d")}}},
         "Duplicate entry '30' for key 'code'", {"1|10|a", "2|20|b", "9|90|z"}},
        {"a key change then a whole row under the old key taking another key's value", false, {},
         {Rekey{{"2"}, {"60"}, {val("60"), val("20"), unchanged}}, Upsert{{val("2"), val("10"), val("new")}}},
         "Duplicate entry '10' for key 'code'", {"1|10|a", "2|20|b", "9|90|z"}},
        {"an update taking another key's value", false, {}, {Patch{{"2"}, {val("2"), val("10"), unchanged}}},
         "Duplicate entry '10' for key 'code'", {"1|10|a", "2|20|b", "9|90|z"}},
        {"a key change taking another key's value", false, {},
         {Rekey{{"2"}, {"3"}, {val("3"), val("10"), unchanged}}}, "Duplicate entry '10' for key 'code'",
         {"1|10|a", "2|20|b", "9|90|z"}},
        {"a row of keys only taking another's part", true, {}, {Upsert{{val("1"), val("9")}}},
         "Duplicate entry '1' for key 'a'", {"1|5", "2|6"}},
        {"a row of keys only, new", true, {}, {Upsert{{val("3"), val("7")}}}, "", {"1|5", "2|6", "3|7"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string t = c.keys_only ? "pairs" : "codes";
        (void)admin_->exec("DROP TABLE IF EXISTS " + at(t));
        if (c.keys_only) {
            (void)admin_->exec("CREATE TABLE " + at(t) + " (a INT, b INT, PRIMARY KEY (a, b), UNIQUE KEY a (a))");
            (void)admin_->exec("INSERT INTO " + at(t) + " VALUES (1, 5), (2, 6)");
        } else {
            (void)admin_->exec("CREATE TABLE " + at(t) + " (id INT PRIMARY KEY, code INT, big TEXT, UNIQUE KEY "
                               "code (code))");
            (void)admin_->exec("INSERT INTO " + at(t) + " VALUES (1, 10, 'a'), (2, 20, 'b'), (9, 90, 'z')");
        }
        Collapsed body = final_images(c.images);
        body.residue = c.residue;
        body.events += body.residue.size();
        const TableWindow<Collapsed> window{std::move(body), c.keys_only ? pairs : codes};
        MyTx unit = dest_->open_tx(keys_, "tok", kLive);
        const std::string err = error_display([&] {
            (void)apply_unit(unit, t, "src", &window, 1, false, kLive);
            dest_->close_tx(std::move(unit), {}, "tok", kLive);
        });
        if (c.error.empty()) {
            EXPECT_EQ(err, "no error");
        } else {
            EXPECT_NE(err.find(c.error), std::string::npos) << err;
            EXPECT_NE(err.find(clash), std::string::npos) << err;
        }
        EXPECT_EQ(contents(t), c.after);
    }

    // A transaction in parts meets the index only as its last part leaves
    // the table: the parts swap two values between them; dropped unclosed,
    // the unit leaves the table as it was.
    (void)admin_->exec("DROP TABLE IF EXISTS " + at("codes"));
    (void)admin_->exec("CREATE TABLE " + at("codes") + " (id INT PRIMARY KEY, code INT, big TEXT, UNIQUE KEY code "
                       "(code))");
    (void)admin_->exec("INSERT INTO " + at("codes") + " VALUES (1, 10, 'a'), (2, 20, 'b'), (9, 90, 'z')");
    const auto part = [&](std::vector<std::vector<std::string>> images, std::vector<ResidueOp> residue) {
        Collapsed body = final_images(images);
        body.residue = std::move(residue);
        body.events += body.residue.size();
        return TableWindow<Collapsed>{std::move(body), codes};
    };
    std::vector<TableWindow<Collapsed>> parts;
    parts.push_back(part({}, {Patch{{"1"}, {val("1"), val("20"), unchanged}}}));
    parts.push_back(part({{"3", "10", "c"}}, {DeleteOp{{"2"}}}));
    parts.push_back(part({}, {}));
    for (const bool close : {false, true}) {
        SCOPED_TRACE(close ? "closed" : "dropped");
        {
            MyTx unit = dest_->open_tx(keys_, "tok", kLive);
            for (size_t i = 0; i < parts.size(); ++i) {
                SCOPED_TRACE(i);
                ASSERT_EQ(error_display([&] {
                              (void)apply_unit(unit, "codes", "src", &parts[i], 1, i + 1 < parts.size(), kLive);
                          }),
                          "no error");
            }
            if (close) dest_->close_tx(std::move(unit), {}, "tok", kLive);
        }
        const std::vector<std::string> closed = {"1|20|a", "3|10|c", "9|90|z"}, dropped = {"1|10|a", "2|20|b", "9|90|z"};
        EXPECT_EQ(contents("codes"), close ? closed : dropped);
        EXPECT_TRUE(registry_empty());
    }
}

// A window's working tables are made of the table's columns as the
// catalogue declares them (type, collation) and its key, never copied from
// the table: a table partitioned, with a FULLTEXT index or system-versioned
// takes its windows through them. In a session without explicit defaults,
// a TIMESTAMP NOT NULL of the table keeps its value through each update of
// the working copy, and a nullable one keeps its NULL through the working
// copy and the final images' table alike.
TEST_F(LiveMyDestCdcApply, WorkingTablesAreMadeOfTheCataloguesColumns) {
    const auto stamps = layout({"id", "code", "ts", "tn", "note"}, {23, 23, 1184, 1184, 25}, {"id"});
    const Cell U = UnchangedCell{};
    const char* shapes[] = {
        "PARTITION BY HASH (id) PARTITIONS 3",
        ", FULLTEXT KEY ftx (note)",
        "WITH SYSTEM VERSIONING",
    };
    for (const char* shape : shapes) {
        SCOPED_TRACE(shape);
        (void)admin_->exec("DROP TABLE IF EXISTS " + at("stamps"));
        const std::string body = "id INT PRIMARY KEY, code INT, ts TIMESTAMP(6) NOT NULL, tn TIMESTAMP(6) NULL, "
                                 "note TEXT NOT NULL, UNIQUE KEY code_id (code, id)";
        (void)admin_->exec("CREATE TABLE " + at("stamps") + " (" + body +
                           (shape[0] == ',' ? std::string(shape) + ")" : ") " + std::string(shape)));
        (void)admin_->exec("INSERT INTO " + at("stamps") + " VALUES (1, 10, '2020-01-01 00:00:00.5', NULL, 'a'), "
                           "(2, 20, '2020-01-02 00:00:00.5', '2021-01-02 00:00:00', 'b')");
        // Updates that keep an out-of-line value go through a working copy,
        // a whole row through the final images' working table.
        Collapsed part = final_images({{"3", "30", "2020-01-03 00:00:00.5+00", "-", "c"}});
        part.residue = {Patch{{"1"}, {val("1"), val("11"), U, U, U}}, Patch{{"2"}, {val("2"), U, U, U, val("b2")}}};
        part.events += part.residue.size();
        const TableWindow<Collapsed> window{std::move(part), stamps};
        MyTx unit = dest_->open_tx(keys_, "tok", kLive);
        (void)unit.conn().exec("SET SESSION explicit_defaults_for_timestamp = 0");
        EXPECT_EQ(error_display([&] {
                      (void)apply_unit(unit, "stamps", "src", &window, 1, false, kLive);
                      dest_->close_tx(std::move(unit), {}, "tok", kLive);
                  }),
                  "no error");
        EXPECT_EQ(contents("stamps"), (std::vector<std::string>{"1|11|2020-01-01 00:00:00.500000|NULL|a",
                                                                "2|20|2020-01-02 00:00:00.500000|2021-01-02 "
                                                                "00:00:00.000000|b2",
                                                                "3|30|2020-01-03 00:00:00.500000|NULL|c"}));
    }
}

TEST_F(LiveMyDestCdcApply, RefusalsLeaveTheTableAsItWas) {
    (void)admin_->exec("INSERT INTO " + at("T b`l") + " VALUES (9, NULL, 0, NULL, 'keep')");
    (void)admin_->exec("CREATE TABLE " + at("short") + " (id INT PRIMARY KEY, v VARCHAR(3))");
    (void)admin_->exec("CREATE TABLE " + at("short2") + " (id INT PRIMARY KEY, v VARCHAR(3), UNIQUE (v))");
    const auto shorty = layout({"id", "v"}, {23, 25}, {"id"});
    const auto rows_of = [](std::vector<std::string> cells) {
        Collapsed c;
        c.rows = {row_image(cells)};
        c.deletes = {{"9"}};
        return c;
    };
    const auto two_rows_of = [&](std::vector<std::string> first, std::vector<std::string> second) {
        Collapsed c = rows_of(std::move(first));
        c.rows.push_back(row_image(second));
        return c;
    };
    struct Case {
        const char* name;
        TableWindow<Collapsed> window;
        std::string table;
        std::string error;
        bool temps;
    };
    Case cases[] = {
        // Straight into the table, the strict load refuses the value itself.
        {"value too long",
         {rows_of({"1", "abcd"}), shorty},
         "short",
         "transfer: log_based: mysql load rows: ERROR 1406 (22001): Data too long for column 'v'",
         true},
        // Through the temporary table, the load warns and the probe refuses.
        {"value too long, another unique index",
         {rows_of({"1", "abcd"}), shorty},
         "short2",
         "transfer: log_based: the row load raised 1 warning(s)",
         true},
        // Two rows of the window holding one value under another unique
        // index meet it as they leave their working table for the table.
        {"two rows holding one value under another unique index",
         {two_rows_of({"1", "abc"}, {"2", "abc"}), shorty},
         "short2",
         "transfer: log_based: mysql bulk insert: ERROR 1062 (23000): Duplicate entry 'abc' for key 'v' \u2014 as "
         "the window leaves the table, two of its rows hold that value under that unique index: a row the window "
         "writes and another row of the table, or two rows the window writes; nothing of the window was applied. "
         "Drop that index at the destination with ALTER TABLE " +
             at("short2") + " DROP INDEX `v`, or change the other row there, and run again",
         true},
        {"timestamp off UTC",
         {rows_of({"1", "-", "t", "2024-01-01 12:00:00+02", "-"}), layout_},
         kName,
         "transfer: log_based: timestamptz '2024-01-01 12:00:00+02' does not carry a +00 offset",
         true},
        // What a SQL_ASCII source database lets through: a row alone is
        // refused before it is sent, rows loaded together by the server.
        {"text not UTF-8",
         {rows_of({"1", "-", "t", "-", "caf\xe9"}), layout_},
         kName,
         "transfer: log_based: " + std::string(kName) + ".no te: a text value is not valid UTF-8",
         true},
        {"text not UTF-8, among other rows",
         {two_rows_of({"1", "-", "t", "-", "caf\xe9"}, {"2", "-", "t", "-", "ok"}), layout_},
         kName,
         "transfer: log_based: mysql load rows: ERROR 1366 (22007): Incorrect string value",
         true},
        {"bytea odd",
         {rows_of({"1", "\\x0", "t", "-", "-"}), layout_},
         kName,
         "transfer: log_based: bytea value is not \\x followed by an even number of hex digits",
         true},
        {"key missing",
         {rows_of({"1", "-"}), layout({"nope", "v"}, {23, 25}, {"nope"})},
         kName,
         "transfer: log_based: PK column 'nope' missing at the MySQL destination",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MyTx unit = dest_->open_tx(keys_, "tok", kLive);
        const std::string err =
            error_display([&] { (void)apply_unit(unit, c.table, "src", &c.window, 1, false, kLive); });
        EXPECT_TRUE(err.starts_with(c.error)) << err;
        EXPECT_EQ(unit.temps(), c.temps);
        EXPECT_TRUE(registry_empty());
    }
    EXPECT_EQ(table(), std::vector<std::string>{"9|NULL|0|NULL|keep"});
    EXPECT_TRUE(admin_->query("SELECT * FROM " + at("short2")).empty());
}

// Final images replace their keys' rows straight in the table only where the
// primary key is the one unique index: another one would let REPLACE delete
// a row the window never touched.
TEST_F(LiveMyDestCdcApply, FinalImagesReplaceOnlyTheirOwnKeys) {
    (void)admin_->exec("CREATE TABLE " + at("u") + " (id INT PRIMARY KEY, email VARCHAR(20), UNIQUE (email))");
    (void)admin_->exec("CREATE TABLE " + at("ba") + " (a INT, b INT, v TEXT, PRIMARY KEY (b, a))");
    (void)admin_->exec("INSERT INTO " + at("u") + " VALUES (1, 'a'), (2, 'b')");
    (void)admin_->exec("INSERT INTO " + at("ba") + " VALUES (1, 2, 'old'), (3, 4, 'keep')");
    const auto users = layout({"id", "email"}, {23, 25}, {"id"});
    const auto pairs = layout({"a", "b", "v"}, {23, 23, 25}, {"a", "b"});
    // Whether the unit staged its images in _qy_up.
    const auto staged = [](MyTx& unit) {
        try {
            (void)unit.conn().query("SELECT 1 FROM _qy_up");
            return true;
        } catch (const MyError& e) {
            EXPECT_EQ(e.code(), 1146u);
            return false;
        }
    };

    // Key (a, b) against PRIMARY KEY (b, a): the same columns, so REPLACE.
    const TableWindow<Collapsed> replaced{final_images({{"1", "2", "new"}, {"5", "6", "added"}}), pairs};
    {
        MyTx unit = dest_->open_tx(keys_, "tok", kLive);
        (void)apply_unit(unit, "ba", "src", &replaced, 1, false, kLive);
        EXPECT_FALSE(staged(unit));
        dest_->close_tx(std::move(unit), {}, "tok", kLive);
    }
    EXPECT_EQ(contents("ba"), (std::vector<std::string>{"1|2|new", "3|4|keep", "5|6|added"}));

    // Another unique index: the images go through the temporary table.
    const TableWindow<Collapsed> moved{final_images({{"2", "c"}, {"4", "d"}}), users};
    {
        MyTx unit = dest_->open_tx(keys_, "tok", kLive);
        (void)apply_unit(unit, "u", "src", &moved, 1, false, kLive);
        EXPECT_TRUE(staged(unit));
        dest_->close_tx(std::move(unit), {}, "tok", kLive);
    }
    EXPECT_EQ(contents("u"), (std::vector<std::string>{"1|a", "2|c", "4|d"}));

    // An image taking an untouched row's unique value is refused; that row stays.
    const TableWindow<Collapsed> clash{final_images({{"3", "a"}}), users};
    {
        MyTx unit = dest_->open_tx(keys_, "tok", kLive);
        const std::string err = error_display([&] { (void)apply_unit(unit, "u", "src", &clash, 1, false, kLive); });
        EXPECT_TRUE(err.starts_with("transfer: log_based: mysql bulk insert: ERROR 1062 (23000): Duplicate entry"))
            << err;
    }
    EXPECT_EQ(contents("u"), (std::vector<std::string>{"1|a", "2|c", "4|d"}));
}

// What a follow learned of a table's unique indexes only chooses the way:
// with a unique index added since, a window's REPLACE that removed a row of
// another key is rolled back and the window goes the staged way, which
// applies it when its own rows were all it touched and fails naming the
// index otherwise, the row holding the value kept (one image by one
// statement, more by a load).
TEST_F(LiveMyDestCdcApply, AUniqueIndexAddedSinceTheFollowLookedIsProvedByTheWindow) {
    const auto codes = layout({"id", "code"}, {23, 23}, {"id"});
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> rows;
        std::string error;  // empty: applied
        std::vector<std::string> after;
    };
    const Case cases[] = {
        {"one image of its own key", {{"1", "11"}}, "", {"1|11", "2|20"}},
        {"one image taking another key's value", {{"3", "20"}}, "Duplicate entry '20' for key 'code'", {"1|10", "2|20"}},
        {"images of their own keys", {{"1", "11"}, {"2", "21"}}, "", {"1|11", "2|21"}},
        {"images of their own keys swapping values", {{"1", "20"}, {"2", "10"}}, "", {"1|20", "2|10"}},
        {"an image taking another key's value", {{"1", "11"}, {"3", "20"}}, "Duplicate entry '20' for key 'code'",
         {"1|10", "2|20"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        (void)admin_->exec("DROP TABLE IF EXISTS " + at("codes"));
        (void)admin_->exec("CREATE TABLE " + at("codes") + " (id INT PRIMARY KEY, code INT)");
        (void)admin_->exec("INSERT INTO " + at("codes") + " VALUES (1, 10), (2, 20)");
        MyTableFacts facts;
        facts.unique.keep("codes", codes, MyUniqueIndexes{true, {}});
        (void)admin_->exec("ALTER TABLE " + at("codes") + " ADD UNIQUE KEY code (code)");
        const TableWindow<Collapsed> window{final_images(c.rows), codes};
        MyTx unit = dest_->open_tx(keys_, "tok", kLive);
        const std::string err =
            error_display([&] { (void)apply_unit(unit, "codes", "src", &window, 1, false, kLive, &facts); });
        if (c.error.empty()) {
            EXPECT_EQ(err, "no error");
            dest_->close_tx(std::move(unit), {}, "tok", kLive);
        } else {
            EXPECT_NE(err.find(c.error), std::string::npos) << err;
        }
        EXPECT_EQ(contents("codes"), c.after);
        EXPECT_EQ(facts.unique.find("codes", codes), (MyUniqueIndexes{false, {"code"}}));
    }
}

// A unit that already carries another table's part of the window takes a
// table's attempt back alone (to a savepoint) when its REPLACE removed a row
// of another key under a unique index added since the follow looked, and
// that table's part goes the staged way inside the same transaction: applied
// where only its own keys stood in the way, else failing on the clash,
// naming the index; the other table's part stays in the unit either way.
TEST_F(LiveMyDestCdcApply, AUniqueIndexAddedSinceIsProvedAloneInAUnitCarryingAnotherTable) {
    const auto codes = layout({"id", "code"}, {23, 23}, {"id"});
    // One source transaction changed both tables: the first table's image,
    // then a part of codes.
    const TableWindow<Collapsed> first = slice(final_images({{"1", "\\x0102", "t", "-", "a2"}}));
    const std::vector<std::string> first_after = {"1|0102|1|NULL|a2"};
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> rows;
        std::string error;  // empty: applied
        std::vector<std::string> after;
    };
    const Case cases[] = {
        {"images of their own keys swapping values", {{"1", "20"}, {"2", "10"}}, "", {"1|20", "2|10"}},
        {"an image taking another key's value", {{"1", "11"}, {"3", "20"}},
         "ERROR 1062 (23000): Duplicate entry '20' for key 'code'", {"1|10", "2|20"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        (void)admin_->exec("DELETE FROM " + at("T b`l"));
        (void)admin_->exec("INSERT INTO " + at("T b`l") + " VALUES (1, x'01', 0, NULL, 'a')");
        (void)admin_->exec("DROP TABLE IF EXISTS " + at("codes"));
        (void)admin_->exec("CREATE TABLE " + at("codes") + " (id INT PRIMARY KEY, code INT)");
        (void)admin_->exec("INSERT INTO " + at("codes") + " VALUES (1, 10), (2, 20)");
        const std::vector<std::string> table_before = table();
        MyTableFacts learned;
        learned.unique.keep("codes", codes, MyUniqueIndexes{true, {}});
        (void)admin_->exec("ALTER TABLE " + at("codes") + " ADD UNIQUE KEY code (code)");
        MyTx unit = dest_->open_tx(keys_, "tok", kLive);
        ASSERT_NO_THROW((void)apply_unit(unit, kName, "src", &first, 1, false, kLive, &learned));
        ASSERT_TRUE(unit.began());
        const TableWindow<Collapsed> window{final_images(c.rows), codes};
        const std::string err =
            error_display([&] { (void)apply_unit(unit, "codes", "src", &window, 1, false, kLive, &learned); });
        if (c.error.empty()) {
            EXPECT_EQ(err, "no error");
            dest_->close_tx(std::move(unit), {}, "tok", kLive);
            EXPECT_EQ(table(), first_after);
        } else {
            EXPECT_NE(err.find(c.error), std::string::npos) << err;
            { MyTx dropped = std::move(unit); }
            EXPECT_EQ(table(), table_before);
        }
        EXPECT_EQ(contents("codes"), c.after);
        EXPECT_EQ(learned.unique.find("codes", codes), (MyUniqueIndexes{false, {"code"}}));
    }
}

// A table whose engine cannot roll back takes no window: whatever its shape,
// the window is refused before any of it is sent, naming the table, its
// engine and the ALTER TABLE that converts it, and the table stays as it
// was. Once converted as the refusal says, the same window applies.
TEST_F(LiveMyDestCdcApply, ATableThatCannotRollBackTakesNoWindow) {
    const auto codes = layout({"id", "code", "big"}, {23, 23, 25}, {"id"});
    const Cell unchanged = UnchangedCell{};
    const auto body = [](std::vector<std::vector<std::string>> images, std::vector<Key> deletes,
                         std::vector<ResidueOp> residue, bool truncate = false) {
        Collapsed c = final_images(images);
        c.deletes = std::move(deletes);
        c.residue = std::move(residue);
        c.truncate = truncate;
        c.events = c.rows.size() + c.deletes.size() + c.residue.size() + (truncate ? 1 : 0);
        return c;
    };
    struct Case {
        const char* name;
        const char* engine;
        bool unique;  // a unique index besides the key
        Collapsed part;
        std::vector<std::string> after;  // once converted
    };
    Case cases[] = {
        {"one final image", "Aria", false, body({{"1", "11", "a2"}}, {}, {}), {"1|11|a2", "2|20|b"}},
        {"final images and a delete", "MyISAM", false, body({{"1", "11", "a2"}, {"3", "30", "c"}}, {{"2"}}, {}),
         {"1|11|a2", "3|30|c"}},
        {"a residue", "MEMORY", false, body({}, {}, {Patch{{"1"}, {val("1"), val("12"), unchanged}}}),
         {"1|12|a", "2|20|b"}},
        {"a residue under another unique index", "Aria", true,
         body({}, {}, {Patch{{"1"}, {val("1"), val("20"), unchanged}}, Patch{{"2"}, {val("2"), val("10"), unchanged}}}),
         {"1|20|a", "2|10|b"}},
        {"a truncate and an image", "Aria", false, body({{"5", "50", "e"}}, {}, {}, true), {"5|50|e"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)admin_->exec("DROP TABLE IF EXISTS " + at("codes"));
        (void)admin_->exec("CREATE TABLE " + at("codes") + " (id INT PRIMARY KEY, code INT, big VARCHAR(50)" +
                           (c.unique ? ", UNIQUE KEY code (code)" : "") + ") ENGINE=" + c.engine);
        (void)admin_->exec("INSERT INTO " + at("codes") + " VALUES (1, 10, 'a'), (2, 20, 'b')");
        const TableWindow<Collapsed> window{std::move(c.part), codes};
        const auto apply_closed = [&] {
            return error_display([&] {
                MyTx unit = dest_->open_tx(keys_, "tok", kLive);
                (void)apply_unit(unit, "codes", "src", &window, 1, false, kLive);
                dest_->close_tx(std::move(unit), {}, "tok", kLive);
            });
        };
        const std::string fq = at("codes");
        EXPECT_EQ(apply_closed(), "invalid input: log_based: codes: the table's engine is " + std::string(c.engine) +
                                      ", which cannot roll back \u2014 a window that failed part-way would stay "
                                      "applied in part while the follow's position stayed behind it. Nothing of the "
                                      "window was applied. Convert it with ALTER TABLE " + fq +
                                      " ENGINE=InnoDB and run again.");
        EXPECT_EQ(contents("codes"), (std::vector<std::string>{"1|10|a", "2|20|b"}));
        EXPECT_TRUE(registry_empty());
        (void)admin_->exec("ALTER TABLE " + fq + " ENGINE=InnoDB");
        EXPECT_EQ(apply_closed(), "no error");
        EXPECT_EQ(contents("codes"), c.after);
    }
}

}  // namespace
}  // namespace quarry::logbased::dest_my
