#pragma once
// One change-capture group from its checks to its result: the destination
// and the source connected, the members prepared, the lease taken over their
// destination tables, and under it the bootstrap of a group without state,
// the follow of a group whose members all have state, or the refusal of a
// group in between. The lease is given back on every way out.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/common/options.h"
#include "core/logbased/change_store.h"
#include "core/logbased/members.h"
#include "core/logbased/slot_groups.h"
#include "platform/cancel.h"
#include "platform/pool.h"

namespace quarry::logbased::run {

// The part of `url` before its first "://"; all of it without one.
[[nodiscard]] std::string_view scheme(std::string_view url) noexcept;

// The scheme as a message may show it: the URL's display form when the text
// before "://" is not a plain scheme (no "://" at all, or user-info in it).
[[nodiscard]] std::string shown_scheme(std::string_view url);

// InvalidInput "log_based needs a Postgres source … — got '{}'" with the
// source's scheme as `shown_scheme` gives it.
[[nodiscard]] Error other_source(std::string_view src);

// Refuses a changelog request the destination cannot take (InvalidInput), as
// the scheme record of the destination's kind says; looks at the URL only.
void precheck_changelog(std::string_view dst, const TransferOptions& opts);

// What the call's check opened for one group.
struct GroupEnds {
    platform::PgPool source;
    std::shared_ptr<ChangeStore> dest;
};

// What would fail every group of a call alike, once for the call: the
// changelog request, the source's ssl mode, a connection to each end, made
// for the first group and handed to it (the others open theirs once the
// connections the servers have left let them run, conn_budget.h), and what
// the destination lacks for the call's `tables`
// (ChangeStore::refuse_lacking). Throws the error a group would.
[[nodiscard]] std::vector<GroupEndsPtr> check_call(std::string_view src, std::string_view dst,
                                                   std::span<const std::string> tables, const TransferOptions& opts,
                                                   const platform::CancelToken& cancel);

// One (rows, lanes) pair per member, in member order. `groups` is the call's
// number of slot groups (1 for a call that runs as one group). `ends`: what
// the call's check opened for this group; null, the group connects itself.
// Runs the group by the change source of the source's scheme record, else
// refuses with `other_source`.
[[nodiscard]] GroupCounts run_group(std::string_view src, std::string_view dst, std::span<const std::string> tables,
                                    size_t groups, const TransferOptions& opts, const platform::CancelToken& cancel,
                                    GroupEndsPtr ends = nullptr);

}  // namespace quarry::logbased::run

namespace quarry {

// What a scheme's record holds of its change source: the driver of one
// group (called by `run_group` after its checks, with its arguments), the
// refusal of `slots` for a source whose changes come in one stream (empty:
// its tables may be split over several slots), and why two change-capture
// runs from it cannot load one table at once, as the refusal of the second
// says it.
struct ChangeSourceOps {
    logbased::GroupCounts (*run_group)(std::string_view src, std::string_view dst,
                                       std::span<const std::string> tables, size_t groups,
                                       const TransferOptions& opts, const platform::CancelToken& cancel,
                                       logbased::run::GroupEndsPtr ends) = nullptr;
    std::string_view slots_refusal;
    std::string_view claim_reason;
};

}  // namespace quarry

namespace quarry::logbased::run {

// The change source of the record of `url`'s scheme (aliases folded), or null.
[[nodiscard]] const ChangeSourceOps* change_source_of(std::string_view url) noexcept;

// The PostgreSQL road of a group, from connecting both ends (or taking
// `ends`) to giving the lease back.
[[nodiscard]] GroupCounts run_postgres(std::string_view src, std::string_view dst, std::span<const std::string> tables,
                                       size_t groups, const TransferOptions& opts, const platform::CancelToken& cancel,
                                       GroupEndsPtr ends);

}  // namespace quarry::logbased::run
