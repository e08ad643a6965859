/*
 * Checks how a replication slot's name is kept as a number in a state row, and how a later call
 * finds its slot again from such rows. A name turns into a nonzero 64-bit value and back, and
 * numbers outside the two name forms give no name. Choosing a slot then puts the recorded names
 * first and falls back to the names derived from the address. Tables whose rows disagree are
 * refused with the steps that repair them.
 */
#include "core/logbased/slot_record.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "error_text.h"

namespace quarry::logbased::run {
namespace {

using quarry::testing::invalid_input_message;

// The names cover both ends of each form: twelve hex digits, or a "g" and eleven. Even the name
// made of zeros must give a nonzero value, since zero reads back as no slot at all.
TEST(SlotRecord, EveryNameOfEitherFormComesBackFromItsRow) {
    for (const char* slot : {"quarry_000000000000", "quarry_ffffffffffff", "quarry_5d41402abc4b", "quarry_g00000000000",
                             "quarry_gfffffffffff", "quarry_g0123456789a"}) {
        const uint64_t value = slot_record_value(slot);
        EXPECT_NE(value, 0u) << slot;
        EXPECT_EQ(slot_of_record(value), slot) << slot;
    }
    // The two forms never meet: the same digits give two rows.
    EXPECT_NE(slot_record_value("quarry_00000000000a"), slot_record_value("quarry_g0000000000a"));
    EXPECT_EQ(slot_record_key("postgres://h:5432/db::public.t"), "replication-slot:postgres://h:5432/db::public.t");
}

TEST(SlotRecord, APositionNoNameGivesReadsAsNone) {
    // A log position, a value past either form, a group form with a 12th digit.
    for (uint64_t value :
         {uint64_t{0}, uint64_t{33597552}, uint64_t{3} << 48, (uint64_t{2} << 48) | (uint64_t{1} << 44), UINT64_MAX})
        EXPECT_EQ(slot_of_record(value), std::nullopt) << value;
}

using Recorded = std::vector<std::optional<std::string>>;
using Stored = std::vector<std::optional<uint64_t>>;

// The recorded, stored and destination lists run in parallel, one entry per table. A recorded slot
// wins even when it no longer exists on the source. Members are verified when that slot exists but
// is not the address's preferred name. The stamp list holds the indexes of tables that have a
// stored position but no recorded slot; the torn row has no position for "b", so nothing is
// stamped. When neither derived name exists, the preferred one is returned, flagged as a miss and
// not stamped.
TEST(SlotRecord, TheStateChoosesItsSlotBeforeTheAddressDoes) {
    const std::string pref = "quarry_aaaaaaaaaaa1";
    const std::string alt = "quarry_aaaaaaaaaaa2";
    const std::string other = "quarry_bbbbbbbbbbb1";
    const std::vector<std::string> dests = {"a", "b"};
    const struct {
        const char* name;
        Recorded recorded;
        Stored stored;
        std::vector<std::string> existing;
        std::string slot;
        bool verify;
        bool miss;
        std::vector<size_t> stamp;
    } cases[] = {
        {"recorded, reached by another address", {other, other}, {1, 1}, {pref, other}, other, true, false, {}},
        {"recorded, the address's own name", {pref, pref}, {1, 1}, {pref}, pref, false, false, {}},
        {"recorded and gone", {other, other}, {1, 1}, {pref}, other, false, false, {}},
        {"one member recorded", {other, std::nullopt}, {1, 1}, {other}, other, true, false, {1}},
        {"torn, recorded", {other, std::nullopt}, {1, std::nullopt}, {other}, other, true, false, {}},
        {"unrecorded, preferred there", {std::nullopt, std::nullopt}, {1, 1}, {pref, alt}, pref, false, false, {0, 1}},
        {"unrecorded, alternative there", {std::nullopt, std::nullopt}, {1, 1}, {alt}, alt, false, false, {0, 1}},
        {"unrecorded, neither there", {std::nullopt, std::nullopt}, {1, 1}, {other}, pref, false, true, {}},
    };
    for (const auto& c : cases) {
        const SlotChoice got = choose_recorded(c.recorded, c.stored, dests, c.existing, pref, alt);
        EXPECT_EQ(got.slot, c.slot) << c.name;
        EXPECT_EQ(got.verify_members, c.verify) << c.name;
        EXPECT_EQ(got.unrecorded_miss, c.miss) << c.name;
        EXPECT_EQ(got.stamp, c.stamp) << c.name;
    }
}

// Tables 1 and 3 share a slot, so the message groups the tables under each slot in order of first
// appearance. The refusal does not depend on which slots still exist; that changes only the advice
// at the end.
TEST(SlotRecord, StateOfSeveralSlotsIsRefusedNamingEach) {
    const Recorded recorded = {"quarry_aaaaaaaaaaa1", "quarry_bbbbbbbbbbb1", "quarry_aaaaaaaaaaa1"};
    const Stored stored = {1, 2, 3};
    const std::vector<std::string> dests = {"a", "b", "c"};
    const std::string head =
        "log_based: the state of this call's tables was made with more than one slot (quarry_aaaaaaaaaaa1 for a, c; "
        "quarry_bbbbbbbbbbb1 for b) — a call follows all its tables through one slot: name the tables as the calls "
        "that made their state did, or, to re-bootstrap them together, ";
    const std::vector<std::string> both = {"quarry_aaaaaaaaaaa1", "quarry_bbbbbbbbbbb1"};
    EXPECT_EQ(invalid_input_message([&] { (void)choose_recorded(recorded, stored, dests, both, "p", "q"); }),
              head +
                  "run SELECT pg_drop_replication_slot('quarry_aaaaaaaaaaa1'); SELECT "
                  "pg_drop_replication_slot('quarry_bbbbbbbbbbb1') on the source, clear the tables' state rows and "
                  "re-run");
    // Only the slots still there are dropped.
    const std::vector<std::string> one = {"quarry_bbbbbbbbbbb1"};
    EXPECT_EQ(invalid_input_message([&] { (void)choose_recorded(recorded, stored, dests, one, "p", "q"); }),
              head +
                  "run SELECT pg_drop_replication_slot('quarry_bbbbbbbbbbb1') on the source, clear the tables' state "
                  "rows and re-run");
    // With no slot left on the source there is nothing to drop, so the SQL step disappears from
    // the advice.
    EXPECT_EQ(invalid_input_message([&] { (void)choose_recorded(recorded, stored, dests, {}, "p", "q"); }),
              head + "clear the tables' state rows and re-run");
}

}  // namespace
}  // namespace quarry::logbased::run
