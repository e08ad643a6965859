#include "core/logbased/pg_slot.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/common/panic.h"
#include "error_text.h"

namespace quarry::logbased::run {
namespace {

using quarry::testing::invalid_input_message;
using quarry::testing::transfer_message;

constexpr char kOrigin[] = "postgres://10.0.0.9:5432/wh";

TableCtx member(std::string table, std::string dest) {
    TableCtx m;
    m.table = table;
    m.qualified = "public." + table;
    m.dest = std::move(dest);
    m.keys = {"id"};
    m.source_id = "postgres://127.0.0.1:5432/app::public." + table;
    return m;
}

TEST(HexPrefix, Md5Vectors) {
    EXPECT_EQ(hex_prefix("", 32), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(hex_prefix("abc", 12), "900150983cd2");
    EXPECT_EQ(hex_prefix("abc", 0), "");
    EXPECT_EQ(hex_prefix("abc", 40), "900150983cd24fb0d6963f7d28e17f72");
}

// Expected digests computed independently (Python's hashlib) over the joined
// member texts: the names of earlier releases, which their slots still bear.
TEST(SlotNames, FixedVectors) {
    EXPECT_EQ(slot_name({member("orders", "orders")}, kOrigin), "quarry_72228823355b");
    EXPECT_EQ(slot_name({member("orders", "orders")}, std::nullopt), "quarry_8a3bceede810");
    const std::vector<TableCtx> two = {member("orders", "orders"), member("items", "items")};
    EXPECT_EQ(slot_name(two, kOrigin), "quarry_gfd5653134f1");
    EXPECT_EQ(slot_name(two, std::nullopt), "quarry_g6d677eb5c98");
}

TEST(SlotNames, IndependentOfMemberOrderAndOfNothingButTheOrigin) {
    const std::vector<TableCtx> ab = {member("a", "a"), member("b", "b"), member("c", "x")};
    const std::vector<TableCtx> ba = {member("c", "x"), member("b", "b"), member("a", "a")};
    for (const std::optional<std::string_view> origin : {std::optional<std::string_view>(kOrigin),
                                                         std::optional<std::string_view>()})
        EXPECT_EQ(slot_name(ab, origin), slot_name(ba, origin));
    EXPECT_NE(slot_name(ab, kOrigin), slot_name(ab, "mysql://10.0.0.10:3306/wh"));
    EXPECT_NE(slot_name(ab, kOrigin), slot_name(ab, std::nullopt));
    // The destination table name takes part in every form.
    const std::vector<TableCtx> renamed = {member("a", "a"), member("b", "b"), member("c", "y")};
    EXPECT_NE(slot_name(ab, kOrigin), slot_name(renamed, kOrigin));
    EXPECT_NE(slot_name(ab, std::nullopt), slot_name(renamed, std::nullopt));
}

TEST(SlotNames, FormOfEveryName) {
    for (const auto& members : {std::vector<TableCtx>{member("a", "a")},
                                std::vector<TableCtx>{member("a", "a"), member("b", "b")}}) {
        for (const auto& name : {slot_name(members, kOrigin), slot_name(members, std::nullopt)}) {
            EXPECT_EQ(name.size(), 19u) << name;
            EXPECT_TRUE(is_slot_name(name)) << name;
            EXPECT_EQ(name.starts_with("quarry_g"), members.size() > 1) << name;
        }
    }
    EXPECT_THROW((void)slot_name({}, kOrigin), Panic);
}

TEST(SlotNames, IsSlotNameRefusesEverythingElse) {
    for (const char* bad :
         {"", "quarry_", "quarry_72228823355", "quarry_72228823355bb", "quarry_72228823355B", "quarry_g6d677eb5c9",
          "quarry_g6d677eb5c98'", "Quarry_72228823355b", "quarry_7222882335;b", "quarry_gxd677eb5c98"}) {
        EXPECT_FALSE(is_slot_name(bad)) << bad;
    }
    EXPECT_TRUE(is_slot_name("quarry_g6d677eb5c98"));
    EXPECT_TRUE(is_slot_name("quarry_72228823355b"));
}

TEST(SlotNames, OnlyEngineNamesAreSplicedAndPrinted) {
    require_engine_slot("quarry_g0123456789a");
    require_engine_slot("quarry_0123456789ab");
    for (const char* bad : {"a\" LOGICAL x", "quarry_0123456789aB", "", "quarry_g0123456789a_pub"})
        EXPECT_NE(transfer_message([&] { require_engine_slot(bad); }), "no error") << bad;
    EXPECT_EQ(publication_of("quarry_g0123456789a"), "quarry_g0123456789a_pub");
    EXPECT_EQ(slot_drop_statement("quarry_g0123456789a"), "SELECT pg_drop_replication_slot('quarry_g0123456789a')");
    EXPECT_EQ(publication_drop_statement("quarry_g0123456789a"), "DROP PUBLICATION quarry_g0123456789a_pub");
}

TEST(SlotRecord, NamesReadAsWrittenAndInAnEarlierReleasesDigits) {
    const struct {
        const char* text;
        std::optional<std::string> slot;
    } cases[] = {
        {"quarry_5d41402abc4b", "quarry_5d41402abc4b"},
        {"quarry_g0123456789a", "quarry_g0123456789a"},
        // What earlier releases wrote: the digits as a number, the form above them.
        {"285043976474401", "quarry_033ef8f68f21"},
        {"384009807510603", "quarry_5d41402abc4b"},
        {"563028140914842", "quarry_g0123456789a"},
        {"281474976710656", "quarry_000000000000"},
        {"562949953421311", "quarry_ffffffffffff"},
        {"562949953421312", "quarry_g00000000000"},
        {"580542139465727", "quarry_gfffffffffff"},
        // A log position, a form past either, a group form with a 12th
        // digit, and what no number is.
        {"0", std::nullopt},
        {"33597552", std::nullopt},
        {"844424930131968", std::nullopt},
        {"580542139465728", std::nullopt},
        {"18446744073709551615", std::nullopt},
        {"", std::nullopt},
        {"384009807510603 ", std::nullopt},
        {"quarry_5d41402abc4", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(slot_of_record(c.text), c.slot) << c.text;
    EXPECT_EQ(slot_record_key("postgres://h:5432/db::public.t"), "replication-slot:postgres://h:5432/db::public.t");
}

using Recorded = std::vector<std::optional<std::string>>;
using Stored = std::vector<std::optional<uint64_t>>;

TEST(SlotChoice, TheStateChoosesItsSlotBeforeTheNamesDo) {
    const SlotNames names{"quarry_aaaaaaaaaaa0", "quarry_aaaaaaaaaaa1", "quarry_aaaaaaaaaaa2"};
    const std::string& made = names.made;
    const std::string& addr = names.address;
    const std::string& bare = names.bare;
    const std::string other = "quarry_bbbbbbbbbbb1";
    const std::vector<std::string> dests = {"a", "b"};
    const std::optional<std::string> none;
    const struct {
        const char* name;
        Recorded recorded;
        Stored stored;
        std::vector<std::string> present;
        std::string slot;
        bool verify;
        bool miss;
        std::vector<size_t> stamp;
    } cases[] = {
        {"recorded, reached by another address", {other, other}, {1, 1}, {addr, other}, other, true, false, {}},
        {"recorded, the name the identity gives", {made, made}, {1, 1}, {made, addr}, made, false, false, {}},
        {"recorded, the address's own name", {addr, addr}, {1, 1}, {addr}, addr, false, false, {}},
        {"recorded and gone", {other, other}, {1, 1}, {addr}, other, false, false, {}},
        {"one member recorded", {other, none}, {1, 1}, {other}, other, true, false, {1}},
        {"torn, recorded", {other, none}, {1, std::nullopt}, {other}, other, true, false, {}},
        {"unrecorded, the address's name there", {none, none}, {1, 1}, {made, addr, bare}, addr, false, false, {0, 1}},
        {"unrecorded, the bare name there", {none, none}, {1, 1}, {made, bare}, bare, false, false, {0, 1}},
        {"unrecorded, the identity's name there", {none, none}, {1, 1}, {made}, made, false, false, {0, 1}},
        {"unrecorded, only a publication there", {none, none}, {1, 1}, {addr + "_pub"}, addr, false, true, {}},
        {"unrecorded, none there", {none, none}, {1, 1}, {other}, addr, false, true, {}},
    };
    for (const auto& c : cases) {
        const SlotChoice got = choose_recorded(c.recorded, c.stored, dests, c.present, names);
        EXPECT_EQ(got.slot, c.slot) << c.name;
        EXPECT_EQ(got.verify_members, c.verify) << c.name;
        EXPECT_EQ(got.unrecorded_miss, c.miss) << c.name;
        EXPECT_EQ(got.stamp, c.stamp) << c.name;
    }
}

TEST(SlotChoice, StateOfSeveralSlotsIsRefusedNamingEachWithWhatTheSourceHasOfIt) {
    const Recorded recorded = {"quarry_aaaaaaaaaaa1", "quarry_bbbbbbbbbbb1", "quarry_aaaaaaaaaaa1"};
    const Stored stored = {1, 2, 3};
    const std::vector<std::string> dests = {"a", "c", "b"};
    const SlotNames names{"p", "q", "r"};
    const std::string head =
        "log_based: the state of this call's tables was made with more than one slot (quarry_aaaaaaaaaaa1 for a, b; "
        "quarry_bbbbbbbbbbb1 for c) — a call follows all its tables through one slot: name the tables as the calls "
        "that made their state did, or, to re-bootstrap them together, ";
    const struct {
        std::vector<std::string> present;
        std::string tail;
    } cases[] = {
        {{"quarry_aaaaaaaaaaa1", "quarry_aaaaaaaaaaa1_pub", "quarry_bbbbbbbbbbb1", "quarry_bbbbbbbbbbb1_pub"},
         "run SELECT pg_drop_replication_slot('quarry_aaaaaaaaaaa1'); DROP PUBLICATION quarry_aaaaaaaaaaa1_pub; "
         "SELECT pg_drop_replication_slot('quarry_bbbbbbbbbbb1'); DROP PUBLICATION quarry_bbbbbbbbbbb1_pub on the "
         "source, clear the tables' state rows and re-run"},
        // Only what is still there is dropped.
        {{"quarry_bbbbbbbbbbb1", "quarry_aaaaaaaaaaa1_pub"},
         "run DROP PUBLICATION quarry_aaaaaaaaaaa1_pub; SELECT pg_drop_replication_slot('quarry_bbbbbbbbbbb1') on "
         "the source, clear the tables' state rows and re-run"},
        {{}, "clear the tables' state rows and re-run"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(invalid_input_message([&] { (void)choose_recorded(recorded, stored, dests, c.present, names); }),
                  head + c.tail);
}

}  // namespace
}  // namespace quarry::logbased::run
