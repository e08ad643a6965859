#pragma once
// A PostgreSQL group's replication slot and its publication, from the name
// to the drop: the one place that names them, finds the slot a group's state
// follows, makes it, records it in that state and drops it.
//
// Names. A slot is named from its group's members (each one's source key
// and destination name) and an origin: the destination's identity where it
// keeps one, else what the call would keep (ChangeStore::own_origin: the
// address it reaches the destination by, and what tells the destination
// apart from others behind that address; its digest where it is longer than
// any state row holds). The identity is that text of the call that first
// kept change-capture state there, kept in the destination's state table
// under no table's name (ChangeStore::kept_identity), so it stays when a
// table's state rows are deleted, and an identity kept in an earlier form
// goes on naming the slots it named. Every address of one destination so derives one name, and a
// fresh load after a table's state was cleared makes anew the slot its
// earlier state followed, rather than a second one beside it. The earliest
// releases named a slot without any origin.
//
// Records. Each member's state has a row, "replication-slot:" and its
// source key, naming its slot as pg_replication_slots shows it, written in
// the unit of its first position. The rows of an earlier release hold the
// name's digits packed into a number: they are read as well, and a follow
// writes them again as text. A follow goes on through the slot its state
// names, wherever the destination is reached from, as long as that slot was
// made for exactly its tables; state that names none (an earlier release's)
// is followed by the names of the call's address.
//
// What cannot be known: state cleared under an earlier release may leave a
// slot that no name of this destination gives. A first call that finds an
// unused slot whose publication carries exactly its tables warns, with the
// WAL it holds and the statements that drop it, and never drops it, since
// another destination may follow those tables through it.
//
// Slot and publication names are spliced into replication commands and DDL,
// so each is checked against the engine's form first.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/coord/lease.h"
#include "core/logbased/members.h"
#include "core/wire/pg/pgmsg.h"
#include "platform/cancel.h"

namespace quarry::platform {
class PgPool;
}
namespace quarry::wire {
class Walsender;
}

namespace quarry::lease {
class Tenure;
}

namespace quarry::logbased {
class ChangeStore;
}

namespace quarry::logbased::run {

struct GroupState;
struct ProbedGroup;
struct PubTable;

// ---- names ----

// The first n digits of the lower-case hexadecimal MD5 of `bytes` (n <= 32).
[[nodiscard]] std::string hex_prefix(std::string_view bytes, size_t n);
// A group's slot name: for one member "quarry_" and 12 digits, else
// "quarry_g" and 11 digits over the members in byte order, so that the order
// the call named them in does not matter. `origin` takes part in each
// member's text; none gives the earliest releases' names.
[[nodiscard]] std::string slot_name(const std::vector<TableCtx>& members, std::optional<std::string_view> origin);
// True for the only two forms a slot name can take; nothing else ever
// reaches a replication statement.
[[nodiscard]] bool is_slot_name(std::string_view name) noexcept;
// Throws Transfer when `slot` is not of the engine's form.
void require_engine_slot(std::string_view slot);
// "{slot}_pub".
[[nodiscard]] std::string publication_of(std::string_view slot);
// The statements that drop a slot and its publication, as refusals print
// them: "SELECT pg_drop_replication_slot('{slot}')" and "DROP PUBLICATION
// {slot}_pub" (the engine's names need no quoting).
[[nodiscard]] std::string slot_drop_statement(std::string_view slot);
[[nodiscard]] std::string publication_drop_statement(std::string_view slot);

// ---- records ----

// "replication-slot:{source_id}": the source key of a member's slot row.
[[nodiscard]] std::string slot_record_key(std::string_view source_id);
// The slot a row's watermark names: the name itself, or the digits of an
// earlier release (the name's digits as a number, its form in the bits above
// them); none for a text that names no slot.
[[nodiscard]] std::optional<std::string> slot_of_record(std::string_view text);
// A member's slot as it reads from its state: none without a record.
struct SlotRecord {
    std::optional<std::string> slot;
    bool packed = false;  // in an earlier release's digits
};

// ---- at the source ----

// The consistent point and the snapshot of a new slot.
struct SlotExport {
    uint64_t consistent_point = 0;
    std::string snapshot;
};
// Reads the reply of CREATE_REPLICATION_SLOT … EXPORT_SNAPSHOT. Throws
// Transfer for a reply without LSN or snapshot, or with a snapshot name the
// server would never export; the LSN parser's error as it comes.
[[nodiscard]] SlotExport read_slot_reply(const wire::walsender::Rows& rows);
// Creates the logical slot on the replication connection, which must then
// stay open and idle for as long as the snapshot is to be imported.
[[nodiscard]] SlotExport create_exported_slot(wire::Walsender& conn, std::string_view slot);
// (slot name, active) of those of `names` that exist on the source.
// Throws Transfer "log_based: {}".
[[nodiscard]] std::vector<std::pair<std::string, bool>> existing_slots(
    const platform::PgPool& pool, std::span<const std::string> names,
    const platform::CancelToken& cancel = platform::CancelToken());
// Makes the slot name free for a new slot: refuses an active slot, drops an
// inactive one. Throws Transfer.
void free_slot_name(const platform::PgPool& pool, std::string_view slot, const platform::CancelToken& cancel);
// How long a quiet drop may take.
inline constexpr std::chrono::seconds kQuietDropLimit{30};
// Drops the slot within kQuietDropLimit and ignores the outcome.
void drop_slot_quietly(const platform::PgPool& pool, std::string_view slot) noexcept;
// Creates the publication over every member, or re-adds the members it lost;
// true when it created it. `publication` must be "{engine slot name}_pub".
// Throws Transfer.
bool ensure_publication(const platform::PgPool& pool, std::string_view publication, std::span<const PubTable> tables,
                        const platform::CancelToken& cancel = platform::CancelToken());
// Drops a publication within kQuietDropLimit and ignores the outcome (one
// left behind is taken up by the next run as it finds it).
void drop_publication_quietly(const platform::PgPool& pool, std::string_view publication) noexcept;

// ---- the choice ----

// The names a group's slot may have.
struct SlotNames {
    std::string made;     // what a new slot takes: by the destination's identity, else by the call's address
    std::string address;  // by the call's address
    std::string bare;     // without any origin
};

// What the recorded names and the slots found on the source decide.
struct SlotChoice {
    std::string slot;
    // A recorded slot this call's names do not give: it is followed only
    // when its publication carries exactly the members.
    bool verify_members = false;
    // State without a record, and none of the names on the source: the slot
    // may be gone, or named by another address.
    bool unrecorded_miss = false;
    // The members with state whose slot row is still to be written.
    std::vector<size_t> stamp;
};
// `recorded` and `stored` (the position, none without state) per member;
// `present` the slots and publications among those of `recorded` and
// `names` that the source has. Throws InvalidInput when the members' state
// names more than one slot.
[[nodiscard]] SlotChoice choose_recorded(std::span<const std::optional<std::string>> recorded,
                                         std::span<const std::optional<uint64_t>> stored,
                                         std::span<const std::string> dests, std::span<const std::string> present,
                                         const SlotNames& names);

// ---- one group's slot ----

class GroupSlot {
public:
    // The slot of `group`, probed on the source `pool`, whose state `dest`
    // keeps; `dst` is the call's destination URL. Borrows all three.
    GroupSlot(const platform::PgPool& pool, ChangeStore& dest, const ProbedGroup& group, std::string_view dst);

    // Before the lease, for the source's checks: the slot the group goes on
    // with or makes, as the destination's state and the source have them
    // now, and whether the source has it. Writes nothing.
    struct Foreseen {
        std::string slot;
        bool exists = false;
    };
    [[nodiscard]] Foreseen foresee(const platform::CancelToken& cancel);

    // Under the lease, once the members' positions are read: the slot a group
    // with state follows (refusing one made for other tables, or state of
    // several slots), or the one a group without state makes. A group that
    // follows has the rows it lacks written now, each member's in a unit of
    // its own, so that the next call finds its slot through any address
    // even when this one applies nothing.
    void settle(lease::Tenure& tenure, const GroupState& state, const platform::CancelToken& cancel);

    [[nodiscard]] const std::string& name() const noexcept { return slot_; }
    [[nodiscard]] std::string publication() const { return publication_of(slot_); }

    // The publication over every member: made where missing (true), the
    // members it lacks added.
    [[nodiscard]] bool ensure_publication(const platform::CancelToken& cancel) const;
    void drop_publication_quietly() const noexcept;

    // A bootstrap's slot: frees the name (an unused slot of it is what this
    // destination's earlier state followed, or what a killed first call
    // left), warns of unused slots carrying exactly these tables that no
    // name of this destination gives, and makes the slot on `exporting` with
    // an exported snapshot.
    [[nodiscard]] SlotExport make(wire::Walsender& exporting, const platform::CancelToken& cancel) const;
    void drop_quietly() const noexcept;
    // The rows a member's first position goes with (its slot's, and the
    // destination's identity where none is kept yet), and those that take
    // its first position back.
    [[nodiscard]] std::vector<lease::Watermark> first_marks(const MemberRecord& member) const;
    [[nodiscard]] std::vector<lease::Watermark> clear_marks(const MemberRecord& member) const;

    // InvalidInput: some members have state and others none; what clears
    // the group for a fresh load of all of them.
    [[nodiscard]] Error torn(const GroupState& state, const platform::CancelToken& cancel) const;
    // A refusal whose remedy is a fresh load (Error::asks_reload), with what
    // that load takes of the group: the state of every member, and the slot
    // and publication to drop where the next call makes another.
    [[nodiscard]] Error for_reload(const Error& refusal, const platform::CancelToken& cancel) const;

private:
    // What the destination keeps to be known by: as found before, else as it
    // reads now; none where its kind keeps none.
    [[nodiscard]] std::optional<std::string> identity(const platform::CancelToken& cancel) const;
    // Derives the names from the kept identity (none: from the call's
    // address).
    void name_by(std::optional<std::string> identity);
    // The statements that drop `slot` and its publication, those of them the
    // source has; none for the slot the next call makes.
    [[nodiscard]] std::vector<std::string> drops_unless_next(std::string_view slot,
                                                             const platform::CancelToken& cancel) const;
    // The same for this group's slot; none where the source could not be
    // asked.
    [[nodiscard]] std::optional<std::vector<std::string>> drops_if_known(
        const platform::CancelToken& cancel) const noexcept;
    // The store's statement that clears the members' state; empty where it
    // has none.
    [[nodiscard]] std::string clear_statement() const;

    const platform::PgPool& pool_;
    ChangeStore& dest_;
    const ProbedGroup& group_;
    std::string address_;  // the call's, in `source_origin` form
    std::string own_;      // what the destination is to keep to be known by (own_origin), where it keeps none yet
    std::optional<std::string> identity_;
    SlotNames names_;
    std::string slot_;
};

}  // namespace quarry::logbased::run
