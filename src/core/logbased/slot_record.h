#pragma once
// Which replication slot a PostgreSQL group with state follows, and the
// state row that records it.
//
// A slot's name is derived from the destination's address as the call wrote
// it, so a destination reached through another address (a proxy, a new DNS
// name, "localhost" for 127.0.0.1) derives another name. What the
// destination's state was made with is therefore kept beside it: one more
// state row per member, keyed "replication-slot:" and the member's source
// key, written in the unit of the member's first position and holding the
// slot's name packed into the row's position. A follow takes the slot its
// members' state names wherever it is reached from; state written before
// such rows were kept is followed by the names of its address, as before,
// and gains its rows at the start of that follow.
//
// A recorded slot is followed only for the tables it was made for: one that
// this call's address does not name is checked against what its publication
// carries, so that a call naming fewer or other tables never moves a slot on
// past changes of tables it does not apply.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/coord/lease.h"
#include "core/logbased/members.h"
#include "platform/cancel.h"

namespace quarry::platform {
class PgPool;
}

namespace quarry::logbased {
class ChangeStore;
}

namespace quarry::logbased::run {

struct GroupState;
struct ProbedGroup;

// "replication-slot:{source_id}": the source key of a member's slot row.
[[nodiscard]] std::string slot_record_key(std::string_view source_id);
// A slot's name as the row's position: the digits as a number, the form
// ("quarry_" or "quarry_g") in the bits above them. `slot` must be of the
// engine's form.
[[nodiscard]] uint64_t slot_record_value(std::string_view slot);
// The name a row's position holds; none for a position no slot name gives.
[[nodiscard]] std::optional<std::string> slot_of_record(uint64_t value);
// The member's slot row holding `slot`, and its removal.
[[nodiscard]] lease::Watermark slot_mark(const MemberRecord& member, std::string_view slot);
[[nodiscard]] lease::Watermark slot_clear(const MemberRecord& member);

// The slot each member's state names: none for a member without state, or
// whose state names none (written before slot rows were kept). Throws
// Transfer for a row that names no slot.
[[nodiscard]] std::vector<std::optional<std::string>> recorded_slots(ChangeStore& dest,
                                                                     std::span<const MemberRecord* const> members,
                                                                     const GroupState& state,
                                                                     const platform::CancelToken& cancel);

// The slot the member's state names; none without state or a record. Read
// before the lease, for the checks that come before it; the group's choice
// reads the state again under the lease.
[[nodiscard]] std::optional<std::string> state_slot(ChangeStore& dest, const MemberRecord& member,
                                                    const platform::CancelToken& cancel);

// What the recorded names and the slots found on the source decide.
struct SlotChoice {
    std::string slot;
    // A recorded slot this call's address does not name: it is followed only
    // when its publication carries exactly the members.
    bool verify_members = false;
    // State without a record, and neither of the address's names on the
    // source: the slot may be gone, or named by another address.
    bool unrecorded_miss = false;
    // The members with state whose slot row is still to be written.
    std::vector<size_t> stamp;
};
// `recorded` and `stored` (the position, none without state) per member;
// `existing` the names among `recorded`, `preferred` and `alternative` that
// the source has. Throws
// InvalidInput when the members' state names more than one slot.
[[nodiscard]] SlotChoice choose_recorded(std::span<const std::optional<std::string>> recorded,
                                         std::span<const std::optional<uint64_t>> stored,
                                         std::span<const std::string> dests, std::span<const std::string> existing,
                                         std::string_view preferred, std::string_view alternative);

// The slot a group with state follows, looked up on the source, and the
// members whose slot row it still has to write. Throws the refusals of a
// slot made for other tables and of state that names no slot where the
// source has others following its tables (InvalidInput), and Transfer for a
// failed query. A slot that is gone is chosen all the same: the follow's
// slot check refuses it as GONE.
[[nodiscard]] SlotChoice pick_slot(const platform::PgPool& pool, const ProbedGroup& group,
                                   std::span<const std::optional<std::string>> recorded,
                                   std::span<const std::optional<uint64_t>> stored,
                                   const platform::CancelToken& cancel);

// The statement that drops a slot, as a refusal prints it.
[[nodiscard]] std::string drop_statement(std::string_view slot);

}  // namespace quarry::logbased::run
