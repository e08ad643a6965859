#pragma once
// What a change-capture group does the same whichever source it follows:
// the lease over its destination tables (the run token minted, the names
// resolved, the tenure taken and given back on every way out), the state
// decision (bootstrap a group without state, follow a group whose members
// all have state, refuse a group in between), and the bootstrap's member
// steps under that lease (each member finished in a unit of its own, every
// finish undone when one of them fails).
//
// The source-specific parts (the PostgreSQL slot, the binary log) stay with
// their roads: group_run.cpp and my_group.cpp.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/common/options.h"
#include "core/coord/tenure.h"
#include "core/logbased/bootstrap.h"
#include "core/logbased/change_store.h"
#include "core/logbased/members.h"
#include "platform/cancel.h"

namespace quarry::logbased::run {

using GroupTenure = lease::Tenure;

// The members of a group as the shared steps see them.
template <class Members>
[[nodiscard]] std::vector<const MemberRecord*> records_of(const Members& members) {
    std::vector<const MemberRecord*> out;
    out.reserve(members.size());
    for (const MemberRecord& m : members) out.push_back(&m);
    return out;
}

// What a group checks at its destination before its first request there
// (a state row read, the claim and state tables, a first load): the
// privileges and server settings the members' statements need
// (ChangeStore::refuse_lacking).
// Each road calls it once it knows its members, before anything else reaches
// the destination.
void check_destination(ChangeStore& dest, std::span<const MemberRecord* const> members,
                       const platform::CancelToken& cancel);

// Mints the run's token for `src`, resolves the members' destination names,
// takes the lease over them and runs `body` under it; the lease is given back
// however `body` ends, and `body`'s error is the one thrown.
[[nodiscard]] GroupCounts under_lease(const std::shared_ptr<ChangeStore>& dest, std::string_view src,
                                      std::span<const MemberRecord* const> members,
                                      const std::function<GroupCounts(GroupTenure&)>& body,
                                      const platform::CancelToken& cancel);

// What the members' stored positions say about a group.
struct GroupState {
    std::vector<std::optional<uint64_t>> stored;  // per member, none without state
    std::vector<std::string> missing;             // destination names of the members without state
    std::optional<uint64_t> resume;               // the lowest stored position

    // No member has state: the group bootstraps.
    [[nodiscard]] bool fresh() const noexcept { return missing.size() == stored.size(); }
    // Every member has state: the group follows from `resume`.
    [[nodiscard]] bool whole() const noexcept { return missing.empty(); }
};

// Reads every member's stored position.
[[nodiscard]] GroupState read_group_state(ChangeStore& dest, std::span<const MemberRecord* const> members,
                                          const platform::CancelToken& cancel);

// InvalidInput: some members of the group have state and others have none.
// `remedy` goes after "Clear the group's state rows": how, and what else
// the source needs ("" for nothing more).
[[nodiscard]] Error torn_group(const GroupState& state, std::string_view remedy);

// The change-log clauses of `member` in a changelog=True call (none in any
// other): the call's per-table entry for it (by its name as the call gave it,
// then by its destination name), else the call's single clause.
[[nodiscard]] std::optional<ChangelogDdl> changelog_ddl_of(const TransferOptions& opts, const MemberRecord& member);

// The check, finish and clear steps of a bootstrap under `tenure`: the check
// of a change-log member probes its clauses against its loaded table; the
// finish of a member makes its table fit to follow and writes its first mark at
// `position` (with `more_marks(i)`, when given) in a unit of its own; the
// clear removes the mark (or writes `clear_marks(i)`, when given) under the
// clean-up's time limit, which the run's `cancel` does not cut short. In a
// changelog call the check step validates each member's clauses and the
// finish makes the member a change log. The steps borrow `tenure`, `dest`,
// `opts` and `cancel`.
void unit_steps(MemberSteps& steps, GroupTenure& tenure, ChangeStore& dest,
                std::span<const MemberRecord* const> members, uint64_t position, const TransferOptions& opts,
                std::function<std::vector<lease::Watermark>(size_t)> more_marks,
                std::function<std::vector<lease::Watermark>(size_t)> clear_marks, const platform::CancelToken& cancel);

}  // namespace quarry::logbased::run
