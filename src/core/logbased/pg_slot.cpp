#include "core/logbased/pg_slot.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "core/common/naming.h"
#include "core/common/panic.h"
#include "core/common/progress.h"
#include "core/common/source_identity.h"
#include "core/common/state_row.h"
#include "core/common/text_stamp.h"
#include "core/coord/tenure.h"
#include "core/logbased/change_store.h"
#include "core/logbased/group.h"
#include "core/logbased/pg_group.h"
#include "core/logbased/pg_slot_source.h"
#include "platform/digest.h"
#include "platform/hex.h"
#include "platform/joined.h"

namespace quarry::logbased::run {
namespace {

constexpr char kUnitSep = '\x1f';
constexpr char kRecordSep = '\x1e';
constexpr std::string_view kRecordPrefix = "replication-slot:";
constexpr std::string_view kOne = "quarry_";
constexpr std::string_view kGroup = "quarry_g";
// An earlier release's record: the name's digits as a number, its form in
// the bits above them.
constexpr unsigned kFormShift = 48;
constexpr uint64_t kDigitsMask = (uint64_t{1} << kFormShift) - 1;
constexpr uint64_t kOneForm = 1;
constexpr uint64_t kGroupForm = 2;

std::string member_text(const TableCtx& m, std::optional<std::string_view> origin) {
    std::string out = m.source_id;
    out += kUnitSep;
    if (origin) {
        out += *origin;
        out += kUnitSep;
    }
    out += m.dest;
    return out;
}

std::string checked(std::string name) {
    // The names reach replication statements as they stand, so the form is
    // checked in every build, not only in debug ones.
    if (!is_slot_name(name)) panic("slot name out of form");
    return name;
}

std::string hex_digits(uint64_t value, size_t width) {
    std::string out(width, '0');
    for (size_t i = width; i-- > 0; value >>= 4) out[i] = "0123456789abcdef"[value & 0xf];
    return out;
}

bool contains(std::span<const size_t> items, size_t item) {
    return std::find(items.begin(), items.end(), item) != items.end();
}

bool contains(std::span<const std::string> names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The drop statements of `slot` and its publication, those of them in
// `present`.
std::vector<std::string> drops_of(std::string_view slot, std::span<const std::string> present) {
    std::vector<std::string> out;
    if (contains(present, slot)) out.push_back(slot_drop_statement(slot));
    if (contains(present, publication_of(slot))) out.push_back(publication_drop_statement(slot));
    return out;
}

Error split_refusal(std::span<const std::optional<std::string>> recorded, std::span<const std::string> dests,
                    std::span<const std::string> present) {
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
        for (std::string& d : drops_of(slot, present)) drops.push_back(std::move(d));
    }
    const std::string rebootstrap = drops.empty() ? "clear the tables' state rows and re-run"
                                                  : "run " + platform::joined(drops, "; ") +
                                                        " on the source, clear the tables' state rows and re-run";
    return Error::invalid_input("log_based: the state of this call's tables was made with more than one slot (" +
                                platform::joined(made, "; ") +
                                ") — a call follows all its tables through one slot: name the tables as the calls "
                                "that made their state did, or, to re-bootstrap them together, " +
                                rebootstrap);
}

Error members_refusal(std::string_view slot, std::span<const std::optional<std::string>> recorded,
                      std::span<const std::string> dests,
                      const std::vector<std::pair<uint32_t, std::string>>& carried,
                      std::span<const std::string> present) {
    std::vector<std::string> made;
    for (size_t i = 0; i < recorded.size() && i < dests.size(); ++i)
        if (recorded[i] == slot) made.push_back(dests[i]);
    std::vector<std::string> follows;
    for (const auto& [oid, name] : carried) follows.push_back(name);
    return Error::invalid_input(
        "log_based: the state of " + platform::joined(made, ", ") + " was made with slot " + std::string(slot) +
        ", which still exists on the source and follows " +
        (follows.empty() ? "no table" : platform::joined(follows, ", ")) +
        " — name the same tables as the call that made it, or, to re-bootstrap these, run " +
        platform::joined(drops_of(slot, present), "; ") +
        " on the source, clear these tables' state rows and re-run");
}

Error unrecorded_refusal(std::string_view address, const std::vector<std::string>& others,
                         const platform::PgPool& pool, const platform::CancelToken& cancel) {
    // Another destination may follow these tables too: which of the slots
    // was this state's, only the user can tell.
    const std::vector<std::string> present = present_at_source(pool, others, cancel);
    std::vector<std::string> drops;
    for (const std::string& s : others) drops.push_back(platform::joined(drops_of(s, present), "; "));
    const bool one = others.size() == 1;
    return Error::invalid_input(
        "log_based: destination has a watermark but its state does not name the slot it was made with (an "
        "earlier quarry wrote it), and slot " +
        std::string(address) + ", which this destination's address names, is not on the source; " +
        (one ? "slot " : "slots ") + platform::joined(others, ", ") +
        (one ? " still exists there and follows" : " still exist there and follow") +
        " these tables — if the state was made through another address of this destination, run once through "
        "that address, which records its slot in the state so that any address follows on from it; to "
        "re-bootstrap instead, clear the state row and re-run, first " +
        (one ? "running " + drops.front() + " on the source unless another destination follows these tables "
                                            "through that slot"
             : "dropping on the source the one this state was made with (" + platform::joined(drops, " or ") + ")"));
}

// What a destination first reached by `address` keeps to be known by: the
// address itself, or where it is longer than a state row's watermark holds
// everywhere (MySQL's VARCHAR(255)), the digest of it.
constexpr size_t kIdentityMax = 255;
std::string kept_form(const std::string& address) {
    return address.size() <= kIdentityMax ? address : "md5:" + hex_prefix(address, 32);
}

// A refusal's text with one more sentence after it.
std::string then(std::string_view text, std::string_view sentence) {
    std::string out(text);
    if (!out.ends_with('.')) out += '.';
    out += ' ';
    out += sentence;
    return out;
}

}  // namespace

std::string hex_prefix(std::string_view bytes, size_t n) {
    const auto digest = platform::md5(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    std::string out = platform::hex_lower(digest);
    out.resize(std::min(n, out.size()));
    return out;
}

std::string slot_name(const std::vector<TableCtx>& members, std::optional<std::string_view> origin) {
    if (members.empty()) panic("slot name of an empty group");
    if (members.size() == 1) return checked(std::string(kOne) + hex_prefix(member_text(members.front(), origin), 12));
    std::vector<std::string> parts;
    parts.reserve(members.size());
    for (const TableCtx& m : members) parts.push_back(member_text(m, origin));
    std::sort(parts.begin(), parts.end());
    return checked(std::string(kGroup) + hex_prefix(platform::joined(parts, std::string_view(&kRecordSep, 1)), 11));
}

bool is_slot_name(std::string_view name) noexcept {
    std::string_view digits;
    if (name.starts_with(kGroup) && name.size() == 19) {
        digits = name.substr(kGroup.size());
    } else if (name.starts_with(kOne) && name.size() == 19) {
        digits = name.substr(kOne.size());
    } else {
        return false;
    }
    return std::all_of(digits.begin(), digits.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void require_engine_slot(std::string_view slot) {
    // Every slot name comes from the engine's own digest; anything else here
    // is a fault upstream, and the name must not reach a command unquoted.
    if (!is_slot_name(slot))
        throw Error::transfer("log_based: internal: slot name is not of the engine's form (" +
                              std::to_string(slot.size()) + " characters)");
}

std::string publication_of(std::string_view slot) { return std::string(slot) + "_pub"; }

std::string slot_drop_statement(std::string_view slot) {
    // Slot names are of the engine's form (letters, digits, "_"): neither
    // the literal nor the identifier needs quoting.
    return "SELECT pg_drop_replication_slot('" + std::string(slot) + "')";
}

std::string publication_drop_statement(std::string_view slot) { return "DROP PUBLICATION " + publication_of(slot); }

std::string slot_record_key(std::string_view source_id) { return std::string(kRecordPrefix) + std::string(source_id); }

std::optional<std::string> slot_of_record(std::string_view text) {
    if (is_slot_name(text)) return std::string(text);
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    const uint64_t form = value >> kFormShift;
    const uint64_t digits = value & kDigitsMask;
    if (form == kOneForm) return std::string(kOne) + hex_digits(digits, 12);
    if (form == kGroupForm && digits >> 44 == 0) return std::string(kGroup) + hex_digits(digits, 11);
    return std::nullopt;
}

SlotChoice choose_recorded(std::span<const std::optional<std::string>> recorded,
                           std::span<const std::optional<uint64_t>> stored, std::span<const std::string> dests,
                           std::span<const std::string> present, const SlotNames& names) {
    std::set<std::string_view> slots;
    for (const auto& r : recorded)
        if (r) slots.insert(*r);
    if (slots.size() > 1) throw split_refusal(recorded, dests, present);
    SlotChoice out;
    for (size_t i = 0; i < stored.size(); ++i)
        if (stored[i] && (i >= recorded.size() || !recorded[i])) out.stamp.push_back(i);
    if (slots.size() == 1) {
        // A name of the call's own derives from exactly its members.
        out.slot = std::string(*slots.begin());
        out.verify_members = contains(present, out.slot) && out.slot != names.made && out.slot != names.address &&
                             out.slot != names.bare;
        return out;
    }
    // What an earlier release made without a record: by the address it was
    // reached through, or by none.
    for (const std::string* name : {&names.address, &names.bare, &names.made}) {
        if (!contains(present, *name)) continue;
        out.slot = *name;
        return out;
    }
    out.slot = names.address;
    out.unrecorded_miss = true;
    out.stamp.clear();
    return out;
}

GroupSlot::GroupSlot(const platform::PgPool& pool, ChangeStore& dest, const ProbedGroup& group, std::string_view dst)
    : pool_(pool), dest_(dest), group_(group), address_(source_origin(dst)), own_(kept_form(dest.own_origin(dst))) {}

void GroupSlot::name_by(std::optional<std::string> identity) {
    identity_ = std::move(identity);
    names_ = SlotNames{slot_name(group_.members, identity_ ? std::string_view(*identity_) : own_),
                       slot_name(group_.members, address_), slot_name(group_.members, std::nullopt)};
}

std::optional<std::string> GroupSlot::identity(const platform::CancelToken& cancel) const {
    // Once kept, what the destination is known by stays: it is read again
    // only while none is found.
    if (identity_) return identity_;
    return dest_.keeps_identity() ? dest_.kept_identity(group_.members.front().dest, cancel) : std::nullopt;
}

GroupSlot::Foreseen GroupSlot::foresee(const platform::CancelToken& cancel) {
    const TableCtx& first = group_.members.front();
    name_by(identity(cancel));
    // A group without state makes its slot by the destination's name for it;
    // one with state goes on with what `settle` will choose, as far as the
    // first member's state tells.
    std::vector<std::string> candidates;
    if (!dest_.read_state(first.dest, first.source_id, cancel)) {
        candidates = {names_.made};
    } else {
        const auto row = dest_.read_state(first.dest, slot_record_key(first.source_id), cancel);
        if (const auto slot = row && row->watermark ? slot_of_record(*row->watermark) : std::nullopt)
            candidates.push_back(*slot);
        for (const std::string* name : {&names_.address, &names_.bare, &names_.made})
            if (!contains(candidates, *name)) candidates.push_back(*name);
    }
    const auto rows = existing_slots(pool_, candidates, cancel);
    for (const std::string& name : candidates)
        if (std::any_of(rows.begin(), rows.end(), [&](const auto& r) { return r.first == name; }))
            return {name, true};
    return {candidates.front(), false};
}

void GroupSlot::settle(lease::Tenure& tenure, const GroupState& state, const platform::CancelToken& cancel) {
    const std::vector<TableCtx>& members = group_.members;
    name_by(identity(cancel));
    slot_ = names_.made;
    if (state.fresh()) return;

    std::vector<SlotRecord> records(members.size());
    std::vector<std::optional<std::string>> recorded(members.size());
    for (size_t i = 0; i < members.size(); ++i) {
        if (i >= state.stored.size() || !state.stored[i]) continue;
        const TableCtx& m = members[i];
        const std::string key = slot_record_key(m.source_id);
        const std::optional<naming::StateRow> row = dest_.read_state(m.dest, key, cancel);
        if (!row || !row->watermark) continue;
        records[i].slot = slot_of_record(*row->watermark);
        if (!records[i].slot)
            throw Error::transfer("log_based: " + m.dest + ": its state row " + key + " holds " + *row->watermark +
                                  ", which names no replication slot — " + std::string(naming::kClearStateRemedy) +
                                  " and re-run to bootstrap it");
        records[i].packed = !is_slot_name(*row->watermark);
        recorded[i] = records[i].slot;
    }
    std::vector<std::string> candidates = {names_.made, names_.address, names_.bare};
    for (const auto& r : recorded)
        if (r && !contains(candidates, *r)) candidates.push_back(*r);
    const std::vector<std::string> present = present_at_source(pool_, candidates, cancel);
    std::vector<std::string> dests;
    for (const TableCtx& m : members) dests.push_back(m.dest);

    SlotChoice choice = choose_recorded(recorded, state.stored, dests, present, names_);
    if (choice.verify_members) {
        const auto carried = publication_tables(pool_, publication_of(choice.slot), cancel);
        std::set<uint32_t> theirs;
        for (const auto& [oid, name] : carried) theirs.insert(oid);
        std::set<uint32_t> ours;
        for (const TableCtx& m : members) ours.insert(m.relid);
        if (theirs != ours) throw members_refusal(choice.slot, recorded, dests, carried, present);
    }
    if (choice.unrecorded_miss && state.whole()) {
        std::vector<uint32_t> relids;
        for (const TableCtx& m : members) relids.push_back(m.relid);
        const std::vector<std::string> others = slots_following(pool_, relids, cancel);
        if (!others.empty()) throw unrecorded_refusal(names_.address, others, pool_, cancel);
    }
    slot_ = choice.slot;
    // Only a group that follows: a torn one is refused.
    if (!state.whole()) return;
    // The rows still to be written, in a unit of each member's own: a record
    // an earlier release did not keep or kept in digits, and where the
    // destination keeps no identity yet and this slot is the one that a text
    // of this call names (what the destination is to keep, or the call's
    // address as the earliest releases named slots by), that text as its
    // identity, beside the first member's state.
    const auto needs_record = [&](size_t i) {
        return contains(choice.stamp, i) || (records[i].packed && records[i].slot == slot_);
    };
    std::optional<std::string> adopted;
    if (dest_.keeps_identity() && !identity_ && contains(present, slot_)) {
        if (slot_ == names_.made) {
            adopted = own_;
        } else if (slot_ == names_.address && kept_form(address_) == address_) {
            adopted = address_;
        }
    }
    for (size_t i = 0; i < members.size(); ++i) {
        const bool keep = adopted && i == 0;
        if (!needs_record(i) && !keep) continue;
        const TableCtx& m = members[i];
        std::vector<lease::Watermark> marks;
        if (needs_record(i)) marks.push_back(lease::Watermark::set_text(m.dest, slot_record_key(m.source_id), slot_));
        if (keep) marks.push_back(lease::Watermark::keep(m.dest, std::string(naming::kIdentityKey), *adopted));
        const std::string tables[] = {m.dest};
        tenure.close(tenure.open_inner(tables, cancel), marks, cancel);
    }
    if (adopted) name_by(std::move(adopted));
}

bool GroupSlot::ensure_publication(const platform::CancelToken& cancel) const {
    return run::ensure_publication(pool_, publication(), group_.pub_tables, cancel);
}

void GroupSlot::drop_publication_quietly() const noexcept { run::drop_publication_quietly(pool_, publication()); }

SlotExport GroupSlot::make(wire::Walsender& exporting, const platform::CancelToken& cancel) const {
    free_slot_name(pool_, slot_, cancel);
    std::vector<uint32_t> relids;
    std::vector<std::string> tables;
    for (const TableCtx& m : group_.members) {
        relids.push_back(m.relid);
        tables.push_back(m.qualified);
    }
    for (const UnusedSlot& other : unused_slots_of(pool_, relids, slot_, cancel)) {
        const std::string held = other.wal ? progress::human_bytes(*other.wal) : std::string("an unknown amount");
        progress::warn_or_note(
            "log_based: slot " + other.name + " at the source is not in use, and its publication " +
                publication_of(other.name) + " carries exactly the tables of this call (" +
                platform::joined(tables, ", ") + "); it holds " + held +
                " of WAL, which the source keeps for as long as the slot is there. No state of this destination "
                "names it (state cleared under an earlier release, or another destination's): unless another "
                "destination follows these tables through it, drop it at the source with " +
                slot_drop_statement(other.name) + "; " + publication_drop_statement(other.name),
            true);
    }
    return create_exported_slot(exporting, slot_);
}

void GroupSlot::drop_quietly() const noexcept { drop_slot_quietly(pool_, slot_); }

std::vector<lease::Watermark> GroupSlot::first_marks(const MemberRecord& member) const {
    std::vector<lease::Watermark> out = {
        lease::Watermark::set_text(member.dest, slot_record_key(member.source_id), slot_)};
    if (dest_.keeps_identity() && !identity_)
        out.push_back(lease::Watermark::keep(member.dest, std::string(naming::kIdentityKey), own_));
    return out;
}

std::vector<lease::Watermark> GroupSlot::clear_marks(const MemberRecord& member) const {
    return {lease::Watermark::clear(member.dest, member.source_id),
            lease::Watermark::clear(member.dest, slot_record_key(member.source_id))};
}

std::vector<std::string> GroupSlot::drops_unless_next(std::string_view slot,
                                                      const platform::CancelToken& cancel) const {
    if (slot == names_.made) return {};
    const std::string one[] = {std::string(slot)};
    return drops_of(slot, present_at_source(pool_, one, cancel));
}

std::string GroupSlot::clear_statement() const {
    std::vector<std::string> dests;
    for (const TableCtx& m : group_.members) dests.push_back(m.dest);
    return dest_.clear_state_statement(dests);
}

std::optional<std::vector<std::string>> GroupSlot::drops_if_known(const platform::CancelToken& cancel) const noexcept {
    try {
        return drops_unless_next(slot_, cancel);
    } catch (...) {
        // The refusal at hand is the one to report, without what the source
        // could not be asked.
        return std::nullopt;
    }
}

Error GroupSlot::torn(const GroupState& state, const platform::CancelToken& cancel) const {
    const std::vector<std::string> drops = drops_if_known(cancel).value_or(std::vector<std::string>{});
    const std::string statement = clear_statement();
    std::string source;
    if (slot_ == names_.made) {
        source = " (the next call drops slot " + slot_ + " and makes it anew)";
    } else if (!drops.empty()) {
        source = " and run " + platform::joined(drops, "; ") + " at the source";
    }
    return torn_group(state, (statement.empty() ? "" : " with " + statement) + source);
}

Error GroupSlot::for_reload(const Error& refusal, const platform::CancelToken& cancel) const {
    const std::optional<std::vector<std::string>> known = drops_if_known(cancel);
    if (!known) return refusal;
    const std::vector<std::string>& drops = *known;
    const std::string at_source = platform::joined(drops, "; ");
    std::string text;
    if (group_.members.size() > 1) {
        std::vector<std::string> dests;
        for (const TableCtx& m : group_.members) dests.push_back(m.dest);
        const std::string statement = clear_statement();
        text = then(refusal.message(),
                    "The " + std::to_string(dests.size()) + " tables of this call follow through one slot, " + slot_ +
                        ", and load afresh together: before the next call, " +
                        (statement.empty() ? "clear the quarry state of every one of them (" +
                                                 platform::joined(dests, ", ") + ")"
                                           : "clear the state of them all with " + statement) +
                        (drops.empty() ? "" : ", and run " + at_source + " at the source") + ".");
    } else if (!drops.empty()) {
        text = then(refusal.message(), "Run " + at_source + " at the source before the next call: this table's " +
                                           "state followed slot " + slot_ + ", and the next call makes another.");
    } else {
        return refusal;
    }
    return Error(refusal.kind(), std::move(text)).asking_reload();
}

}  // namespace quarry::logbased::run
