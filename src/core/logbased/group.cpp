/*
 * Shared steps of a change-capture group, working on a span of member record pointers whose index
 * identifies the member throughout. A run first has its destination checked, then goes through the
 * lease wrapper, whose body reads the stored positions and from them bootstraps, follows or
 * refuses the group. For a bootstrap, the step callbacks built here validate, finish and clear
 * members by index under the same tenure. The functions keep no state of their own; what they
 * share is the change store, the tenure and the cancel token the caller passes in.
 */
#include "core/logbased/group.h"

#include <algorithm>
#include <map>
#include <utility>

#include "core/common/naming.h"
#include "core/common/source_identity.h"
#include "core/logbased/group_run.h"
#include "platform/time_limit.h"

namespace quarry::logbased::run {

void check_destination(ChangeStore& dest, std::span<const MemberRecord* const> members,
                       const platform::CancelToken& cancel) {
    std::vector<std::string> dests;
    dests.reserve(members.size());
    for (const MemberRecord* m : members) dests.push_back(m->dest);
    dest.refuse_lacking(dests, cancel);
}

GroupCounts under_lease(const std::shared_ptr<ChangeStore>& dest, std::string_view src,
                        std::span<const MemberRecord* const> members,
                        const std::function<GroupCounts(GroupTenure&)>& body, const platform::CancelToken& cancel) {
    const naming::RunId run = naming::RunId::mint_token(naming::RunKind::LogBased, source_origin(src));
    std::vector<std::string> dests;
    dests.reserve(members.size());
    for (const MemberRecord* m : members) dests.push_back(m->dest);
    // Before any load: a bootstrapped member would only fail at its first window.
    for (const MemberRecord* m : members) dest->check_source_columns(m->columns);
    dest->resolve_names(dests, cancel);
    const auto take_back = [&] {
        // What the call made at the destination and nothing holds any more
        // goes with it: a first run that failed leaves no claims table behind.
        const platform::CleanupToken cleanup(cancel);
        dest->take_back_made(cleanup.token());
    };
    std::unique_ptr<GroupTenure> tenure;
    try {
        const ChangeSourceOps* source = change_source_of(src);
        // If this throws there is no lease to give back, so only the take-back runs. A source
        // without a change-source record passes an empty claim reason.
        tenure = GroupTenure::acquire(dest, run, dests, cancel,
                                      source == nullptr ? std::string_view() : source->claim_reason);
    } catch (...) {
        take_back();
        throw;
    }
    // The body's error is held rather than thrown at once, because the lease must be released
    // first: the take-back removes only what nothing holds any more.
    std::optional<Error> failure;
    GroupCounts counts;
    try {
        counts = body(*tenure);
    } catch (const Error& e) {
        failure = e;
    }
    tenure->release(cancel);
    if (failure) {
        take_back();
        throw *failure;
    }
    return counts;
}

GroupState read_group_state(ChangeStore& dest, std::span<const MemberRecord* const> members,
                            const platform::CancelToken& cancel) {
    GroupState out;
    for (const MemberRecord* m : members) {
        const std::optional<uint64_t> state = dest.stored_position(m->dest, m->source_id, cancel);
        // Pushed before the test for a missing state, so that stored[i] stays the position of
        // member i; callers index it that way.
        out.stored.push_back(state);
        if (!state) {
            out.missing.push_back(m->dest);
            continue;
        }
        // The lowest position wins so that no member misses changes: with 120, none and 90 stored,
        // resume goes 120, stays, then becomes 90. It stays empty when no member has state.
        out.resume = std::min(out.resume.value_or(*state), *state);
    }
    return out;
}

Error torn_group(const GroupState& state, std::string_view remedy) {
    const size_t n = state.stored.size();
    // With three members and one missing, the message says 2 of 3.
    const size_t k = n - state.missing.size();
    std::string missing;
    for (const std::string& m : state.missing) missing += (missing.empty() ? "" : ", ") + m;
    return Error::invalid_input("log_based: the group has state for " + std::to_string(k) + " of " + std::to_string(n) +
                                " tables (missing: " + missing +
                                ") — group membership changed, or a bootstrap was interrupted. Clear the group's "
                                "state rows" +
                                std::string(remedy) + " to re-bootstrap");
}

std::optional<ChangelogDdl> changelog_ddl_of(const TransferOptions& opts, const MemberRecord& member) {
    if (!opts.changelog) return std::nullopt;
    const auto pick = [&](const std::map<std::string, std::string>& per_table,
                          const std::optional<std::string>& single) -> std::optional<std::string> {
        for (const std::string* name : {&member.table, &member.dest})
            if (const auto it = per_table.find(*name); it != per_table.end()) return it->second;
        return single;
    };
    // Each clause is looked up on its own, so one may come from a per-table entry and the other
    // from the single option. With neither given, the result still holds a value with two empty
    // clauses, which is what marks the member as a change log for the steps.
    return ChangelogDdl{pick(opts.partition_by_per_table, opts.partition_by),
                        pick(opts.order_by_per_table, opts.order_by)};
}

void unit_steps(MemberSteps& steps, GroupTenure& tenure, ChangeStore& dest,
                std::span<const MemberRecord* const> members, uint64_t position, const TransferOptions& opts,
                std::function<std::vector<lease::Watermark>(size_t)> more_marks,
                std::function<std::vector<lease::Watermark>(size_t)> clear_marks, const platform::CancelToken& cancel) {
    // Copies the pointers, not the records: the caller's span may go once this returns, but the
    // member records must outlive the steps.
    const std::vector<const MemberRecord*> held(members.begin(), members.end());
    std::vector<std::optional<ChangelogDdl>> ddl;
    for (const MemberRecord* m : held) ddl.push_back(changelog_ddl_of(opts, *m));
    steps.check = [&dest, held, ddl, &cancel](size_t i) {
        if (ddl[i]) dest.validate_changelog_ddl(held[i]->dest, *ddl[i], cancel);
    };
    steps.finish = [&tenure, &dest, held, position, ddl, more_marks](size_t i, LoadPair loaded,
                                                                     const platform::CancelToken& token) {
        const MemberRecord& m = *held[i];
        const std::string tables[] = {m.dest};
        auto unit = tenure.open_inner(tables, token);
        // The member's own mark comes first and any extra ones follow; all go to one close,
        // together with the unit that did the work.
        std::vector<lease::Watermark> marks = {
            dest.finish_member(*unit.unit(), m.dest, m.source_id, m.keys, position, loaded.first, ddl[i], token)};
        if (more_marks) {
            for (lease::Watermark& mark : more_marks(i)) marks.push_back(std::move(mark));
        }
        tenure.close(std::move(unit), marks, token);
    };
    steps.clear = [&tenure, held, clear_marks, &cancel](size_t i) {
        const MemberRecord& m = *held[i];
        // The roll-back runs to its end even when the run was cancelled,
        // under the clean-up's time limit.
        try {
            const platform::CleanupToken cleanup(cancel);
            const std::string tables[] = {m.dest};
            auto unit = tenure.open_inner(tables, cleanup.token());
            // Unlike the extra marks of the finish, these replace the default, so a caller that
            // gives them must include the member's own clear if it wants one.
            const std::vector<lease::Watermark> marks =
                clear_marks ? clear_marks(i)
                            : std::vector<lease::Watermark>{lease::Watermark::clear(m.dest, m.source_id)};
            try {
                tenure.close(std::move(unit), marks, cleanup.token());
            } catch (...) {
                // Best effort: the finish error is the one to report.
            }
        } catch (...) {
            // This member stays as it is; the others are still cleared.
        }
    };
    steps.qualified = [held](size_t i) { return held[i]->qualified; };
}

}  // namespace quarry::logbased::run
