/*
 * Decides which replication slot a group that already has state goes on from, and converts slot
 * names to state-row positions and back. recorded_slots reads the name each member's state holds;
 * pick_slot adds what the source has, lets choose_recorded decide from those lists alone, and then
 * runs the further catalogue queries that only the doubtful cases need. The lists of recorded
 * names, stored positions and destinations run in parallel, one entry per member in the same
 * order. Conflicts end as InvalidInput errors that tell the user which statements to run, while a
 * failed catalogue query goes through db_err.
 */
#include "core/logbased/slot_record.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "core/common/panic.h"
#include "core/common/state_row.h"
#include "core/logbased/change_store.h"
#include "core/logbased/group.h"
#include "core/logbased/pg_error.h"
#include "core/logbased/pg_group.h"
#include "platform/cancel_check.h"
#include "platform/joined.h"
#include "platform/pool.h"

namespace quarry::logbased::run {
namespace {

using platform::PgError;

constexpr std::string_view kRecordPrefix = "replication-slot:";
constexpr std::string_view kOne = "quarry_";
constexpr std::string_view kGroup = "quarry_g";
// Twelve hex digits take 48 bits, so the form number sits directly above them and never overlaps
// the digits.
constexpr unsigned kFormShift = 48;
constexpr uint64_t kDigitsMask = (uint64_t{1} << kFormShift) - 1;
constexpr uint64_t kOneForm = 1;
constexpr uint64_t kGroupForm = 2;

// Fills from the right and keeps leading zeros, so 0x1f at width 4 gives "001f". Bits above the
// width are dropped silently, so callers must make sure the value fits.
std::string hex_digits(uint64_t value, size_t width) {
    std::string out(width, '0');
    for (size_t i = width; i-- > 0; value >>= 4) out[i] = "0123456789abcdef"[value & 0xf];
    return out;
}

bool contains(std::span<const std::string> names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// A null cell reads as an empty string; callers cannot tell the two apart.
std::string cell_text(const platform::PgResult& r, int row, int col) {
    const auto v = r.text(row, col);
    return v ? std::string(*v) : std::string();
}

// The members' relids as one array parameter, which the query casts to oid[]. The views borrow
// from the strings, so all strings are in place before the first view is taken.
std::string oid_array(const ProbedGroup& group) {
    std::vector<std::string> oids;
    for (const TableCtx& m : group.members) oids.push_back(std::to_string(m.relid));
    std::vector<std::string_view> views(oids.begin(), oids.end());
    return platform::pg_text_array(views);
}

// The tables a slot's publication was made to carry: (oid, "schema.name").
std::vector<std::pair<uint32_t, std::string>> publication_tables(const platform::PgPool& pool,
                                                                 std::string_view publication,
                                                                 const platform::CancelToken& cancel) {
    std::vector<std::pair<uint32_t, std::string>> out;
    try {
        // A publication that does not exist gives no rows, not an error, so the caller sees it as
        // carrying no tables. Sorting by name keeps the list in a refusal stable between runs.
        const platform::PgResult r = pool.exec(
            "SELECT pr.prrelid::text, n.nspname || '.' || c.relname FROM pg_publication p JOIN pg_publication_rel pr "
            "ON pr.prpubid = p.oid JOIN pg_class c ON c.oid = pr.prrelid JOIN pg_namespace n ON n.oid = "
            "c.relnamespace WHERE p.pubname = $1 ORDER BY 2",
            {publication}, platform::check_of(cancel));
        for (int i = 0; i < r.rows(); ++i) {
            const std::string oid = cell_text(r, i, 0);
            uint32_t value = 0;
            (void)std::from_chars(oid.data(), oid.data() + oid.size(), value);
            out.emplace_back(value, cell_text(r, i, 1));
        }
    } catch (const PgError& e) {
        throw db_err(e);
    }
    return out;
}

// The engine's slots in this database whose publication carries any of the
// members.
std::vector<std::string> slots_following(const platform::PgPool& pool, const ProbedGroup& group,
                                         const platform::CancelToken& cancel) {
    std::vector<std::string> out;
    try {
        // A slot is tied to its publication only by name, the slot's name plus "_pub". One shared
        // table is enough for a match, and slots whose names are not of the engine's form are left
        // out below.
        const platform::PgResult r = pool.exec(
            "SELECT s.slot_name FROM pg_replication_slots s WHERE s.database = current_database() AND EXISTS "
            "(SELECT 1 FROM pg_publication p JOIN pg_publication_rel pr ON pr.prpubid = p.oid WHERE p.pubname = "
            "s.slot_name || '_pub' AND pr.prrelid = ANY($1::oid[])) ORDER BY 1",
            {oid_array(group)}, platform::check_of(cancel));
        for (int i = 0; i < r.rows(); ++i)
            if (std::string name = cell_text(r, i, 0); is_slot_name(name)) out.push_back(std::move(name));
    } catch (const PgError& e) {
        throw db_err(e);
    }
    return out;
}

// Groups the destinations by slot: recorded A, B, A for x, y, z prints "A for x, z; B for y".
// Members without a recorded slot appear under none.
Error split_refusal(std::span<const std::optional<std::string>> recorded, std::span<const std::string> dests,
                    std::span<const std::string> existing) {
    std::vector<std::string> slots;
    for (const auto& r : recorded)
        if (r && !contains(slots, *r)) slots.push_back(*r);
    std::vector<std::string> made;
    std::vector<std::string> drops;
    for (const std::string& slot : slots) {
        std::vector<std::string> tables;
        for (size_t i = 0; i < recorded.size() && i < dests.size(); ++i)
            if (recorded[i] == slot) tables.push_back(dests[i]);
        made.push_back(slot + " for " + platform::joined(tables, ", "));
        // Only slots found on the source get a drop statement, since dropping one that is gone
        // would fail when the user runs it.
        if (contains(existing, slot)) drops.push_back(drop_statement(slot));
    }
    const std::string rebootstrap =
        drops.empty() ? "clear the tables' state rows and re-run"
                      : "run " + platform::joined(drops, "; ") + " on the source, clear the tables' state rows and re-run";
    return Error::invalid_input("log_based: the state of this call's tables was made with more than one slot (" +
                                platform::joined(made, "; ") +
                                ") — a call follows all its tables through one slot: name the tables as the calls "
                                "that made their state did, or, to re-bootstrap them together, " +
                                rebootstrap);
}

// Names both sides of the mismatch: the destinations whose state came from this slot, and the
// tables its publication carries now. An empty publication reads as "no table".
Error members_refusal(std::string_view slot, std::span<const std::optional<std::string>> recorded,
                      std::span<const std::string> dests,
                      const std::vector<std::pair<uint32_t, std::string>>& carried) {
    std::vector<std::string> made;
    for (size_t i = 0; i < recorded.size() && i < dests.size(); ++i)
        if (recorded[i] == slot) made.push_back(dests[i]);
    std::vector<std::string> follows;
    for (const auto& [oid, name] : carried) follows.push_back(name);
    return Error::invalid_input(
        "log_based: the state of " + platform::joined(made, ", ") + " was made with slot " + std::string(slot) +
        ", which still exists on the source and follows " + (follows.empty() ? "no table" : platform::joined(follows, ", ")) +
        " — name the same tables as the call that made it, or, to re-bootstrap these, run " +
        drop_statement(slot) + " on the source, clear these tables' state rows and re-run");
}

// Expects at least one name in `others`; pick_slot calls it only then. With one slot the text
// gives its drop statement outright, with several it offers them as alternatives joined by "or".
Error unrecorded_refusal(std::string_view preferred, const std::vector<std::string>& others) {
    // Another destination may follow these tables too: which of the slots
    // was this state's, only the user can tell.
    std::vector<std::string> drops;
    for (const std::string& s : others) drops.push_back(drop_statement(s));
    const bool one = others.size() == 1;
    return Error::invalid_input(
        "log_based: destination has a watermark but its state does not name the slot it was made with (an "
        "earlier quarry wrote it), and slot " +
        std::string(preferred) + ", which this destination's address names, is not on the source; " +
        (one ? "slot " : "slots ") + platform::joined(others, ", ") +
        (one ? " still exists there and follows" : " still exist there and follow") +
        " these tables — if the state was made through another address of this destination, run once through "
        "that address, which records its slot in the state so that any address follows on from it; to "
        "re-bootstrap instead, clear the state row and re-run, first " +
        (one ? "running " + drops.front() + " on the source unless another destination follows these tables "
                                            "through that slot"
             : "dropping on the source the one this state was made with (" + platform::joined(drops, " or ") + ")"));
}

}  // namespace

std::string slot_record_key(std::string_view source_id) { return std::string(kRecordPrefix) + std::string(source_id); }

// Packs the name without loss: "quarry_00000000002a" becomes (1 << 48) | 0x2a. The longer prefix
// is tested first because "quarry_" also begins every group name; "g" is no hex digit, so the two
// forms cannot be mixed up. A name out of form is a caller's error and panics.
uint64_t slot_record_value(std::string_view slot) {
    if (!is_slot_name(slot)) panic("slot record of a name out of form");
    const bool group = slot.starts_with(kGroup);
    const std::string_view digits = slot.substr(group ? kGroup.size() : kOne.size());
    uint64_t value = 0;
    (void)std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    return ((group ? kGroupForm : kOneForm) << kFormShift) | value;
}

std::optional<std::string> slot_of_record(uint64_t value) {
    const uint64_t form = value >> kFormShift;
    const uint64_t digits = value & kDigitsMask;
    if (form == kOneForm) return std::string(kOne) + hex_digits(digits, 12);
    // A group name has eleven digits, 44 bits. A value with any of the next four bits set would
    // lose them in hex_digits and come back as another slot's name, so it is turned down.
    if (form == kGroupForm && digits >> 44 == 0) return std::string(kGroup) + hex_digits(digits, 11);
    return std::nullopt;
}

// The row lives under its own key, apart from the one that holds the member's stream position, so
// setting or clearing it leaves that position alone.
lease::Watermark slot_mark(const MemberRecord& member, std::string_view slot) {
    return lease::Watermark::set(member.dest, slot_record_key(member.source_id), slot_record_value(slot), 0);
}

lease::Watermark slot_clear(const MemberRecord& member) {
    return lease::Watermark::clear(member.dest, slot_record_key(member.source_id));
}

std::vector<std::optional<std::string>> recorded_slots(ChangeStore& dest, std::span<const MemberRecord* const> members,
                                                       const GroupState& state, const platform::CancelToken& cancel) {
    std::vector<std::optional<std::string>> out;
    for (size_t i = 0; i < members.size(); ++i) {
        const MemberRecord& m = *members[i];
        // A member without a stored position gets none without a read, so a slot row left behind
        // on its own does not count. An index past the end of `stored` is treated the same way.
        if (i >= state.stored.size() || !state.stored[i]) {
            out.emplace_back();
            continue;
        }
        const std::string key = slot_record_key(m.source_id);
        const std::optional<uint64_t> value = dest.stored_position(m.dest, key, cancel);
        if (!value) {
            out.emplace_back();
            continue;
        }
        std::optional<std::string> slot = slot_of_record(*value);
        // Passing this on as none would make it look like state from before slot rows were kept,
        // and the follow would then pick a slot by address.
        if (!slot)
            throw Error::transfer("log_based: " + m.dest + ": its state row " + key + " holds " +
                                  std::to_string(*value) + ", which names no replication slot — " +
                                  std::string(naming::kClearStateRemedy) + " and re-run to bootstrap it");
        out.push_back(std::move(slot));
    }
    return out;
}

// Unlike recorded_slots, a position that decodes to no slot gives none here and does not throw.
// The state is read first so that a slot row without state is ignored.
std::optional<std::string> state_slot(ChangeStore& dest, const MemberRecord& member,
                                      const platform::CancelToken& cancel) {
    if (!dest.read_state(member.dest, member.source_id, cancel)) return std::nullopt;
    const std::optional<uint64_t> value = dest.stored_position(member.dest, slot_record_key(member.source_id), cancel);
    return value ? slot_of_record(*value) : std::nullopt;
}

// A recorded name wins over the address; only when no member has one do the address's two names
// count, the preferred before the alternative.
SlotChoice choose_recorded(std::span<const std::optional<std::string>> recorded,
                           std::span<const std::optional<uint64_t>> stored, std::span<const std::string> dests,
                           std::span<const std::string> existing, std::string_view preferred,
                           std::string_view alternative) {
    // The views point into `recorded`, which outlives the set. Duplicates collapse, so a size
    // above one means the members really disagree.
    std::set<std::string_view> names;
    for (const auto& r : recorded)
        if (r) names.insert(*r);
    if (names.size() > 1) throw split_refusal(recorded, dests, existing);
    SlotChoice out;
    // With stored 5, none, 9 and recorded A, none, none, only index 2 is stamped: member 1 has no
    // state to attach a slot to.
    for (size_t i = 0; i < stored.size(); ++i)
        if (stored[i] && (i >= recorded.size() || !recorded[i])) out.stamp.push_back(i);
    if (names.size() == 1) {
        out.slot = std::string(*names.begin());
        // A slot missing from the source is returned without this check, as there is nothing left
        // to follow.
        out.verify_members = contains(existing, out.slot) && out.slot != preferred && out.slot != alternative;
        return out;
    }
    if (contains(existing, preferred)) {
        out.slot = std::string(preferred);
    } else if (contains(existing, alternative)) {
        out.slot = std::string(alternative);
    } else {
        out.slot = std::string(preferred);
        out.unrecorded_miss = true;
        // The preferred name is only a guess here, and stamping it would record it as the slot the
        // state was made with.
        out.stamp.clear();
    }
    return out;
}

SlotChoice pick_slot(const platform::PgPool& pool, const ProbedGroup& group,
                     std::span<const std::optional<std::string>> recorded,
                     std::span<const std::optional<uint64_t>> stored, const platform::CancelToken& cancel) {
    // The lookup covers both address names and each recorded one once, since choose_recorded
    // judges by this list whether a slot exists.
    std::vector<std::string> names = {group.preferred, group.alternative};
    for (const auto& r : recorded)
        if (r && !contains(names, *r)) names.push_back(*r);
    std::vector<std::string> existing;
    for (auto& [name, active] : existing_slots(pool, names, cancel)) existing.push_back(std::move(name));
    std::vector<std::string> dests;
    for (const TableCtx& m : group.members) dests.push_back(m.dest);

    SlotChoice choice = choose_recorded(recorded, stored, dests, existing, group.preferred, group.alternative);
    // Compared as sets of oids, so order does not matter and a renamed table still matches. A call
    // naming fewer tables than the slot carries is refused just like one naming more.
    if (choice.verify_members) {
        const auto carried = publication_tables(pool, publication_of(choice.slot), cancel);
        std::set<uint32_t> theirs;
        for (const auto& [oid, name] : carried) theirs.insert(oid);
        std::set<uint32_t> ours;
        for (const TableCtx& m : group.members) ours.insert(m.relid);
        if (theirs != ours) throw members_refusal(choice.slot, recorded, dests, carried);
    }
    // Only a group that follows: one with members still to be loaded is
    // refused as torn, naming the slot its address gives.
    const bool whole = std::all_of(stored.begin(), stored.end(), [](const auto& s) { return s.has_value(); });
    // When no other slot follows these tables, the choice goes back with the preferred name, its
    // flag still set and nothing to stamp.
    if (choice.unrecorded_miss && whole) {
        const std::vector<std::string> others = slots_following(pool, group, cancel);
        if (!others.empty()) throw unrecorded_refusal(group.preferred, others);
    }
    return choice;
}

// Has no closing semicolon, because the refusals join several of these with "; " or " or ".
std::string drop_statement(std::string_view slot) {
    // Slot names are of the engine's form (letters, digits, "_"): the
    // literal needs no escaping.
    return "SELECT pg_drop_replication_slot('" + std::string(slot) + "')";
}

}  // namespace quarry::logbased::run
