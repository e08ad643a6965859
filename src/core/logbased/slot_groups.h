#pragma once
// The log-based entry of a multi-table call: one group on the calling
// thread, or the tables split into slot groups that each follow their own
// replication slot on a thread of their own.
//
// A threaded group owns copies of everything it reads (URLs, options, its
// table list) and shares only process-wide facilities with the others; every
// group thread is joined before the call returns, whatever happened. What
// would fail every group alike (an option the destination refuses, a source
// URL it cannot use, an end that cannot be reached) is checked once before
// the threads start and fails the call. Once the threads are started the
// call succeeds: a failing group becomes the error text of its own tables
// and leaves the others to land. The groups share the connections both ends
// had left when the call started (conn_budget.h): a group starts once its
// connections fit beside the running groups'.

#include <chrono>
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
#include "core/logbased/members.h"
#include "platform/cancel.h"
#include "platform/task.h"

namespace quarry::logbased::run {

// What the call's check opened for one group (its connections to both
// ends), which that group takes over instead of logging in again: a login
// costs more than most windows. Defined where groups run.
struct GroupEnds;
using GroupEndsPtr = std::shared_ptr<GroupEnds>;

// How one group runs: (source URL, destination URL, the group's tables, the
// call's group count, options, cancel, what the check opened for it or null)
// → one (rows, lanes) pair per member. `run_group` in production; tests put
// a stand-in here.
using GroupRunner = std::function<GroupCounts(std::string_view, std::string_view, std::span<const std::string>, size_t,
                                              const TransferOptions&, const platform::CancelToken&, GroupEndsPtr)>;

// The checks of the whole call before the group threads start: (source URL,
// destination URL, the call's tables, options, cancel) → what it opened for
// the first groups in order (a group past the end, or given null, connects
// on its own; what the first group was given is where the call reads the
// connections its groups share); throws the call's error. `check_call` in
// production; empty: none.
using CallCheck = std::function<std::vector<GroupEndsPtr>(std::string_view, std::string_view,
                                                          std::span<const std::string>, const TransferOptions&,
                                                          const platform::CancelToken&)>;

// The slot count that "auto" resolves to for `tables` tables under the CPU
// limit `cpu_cores` (none: no limit): 4 × the limit rounded half away from
// zero (4 without a limit), then 1 when that is 0, else at most `tables` and 8.
[[nodiscard]] uint64_t auto_slots(size_t tables, std::optional<double> cpu_cores) noexcept;

// The tables sorted in byte order and cut into consecutive chunks of
// ceil(n / min(n, slots)); the last chunk may be shorter. `slots` ≥ 1.
[[nodiscard]] std::vector<std::vector<std::string>> split_groups(std::span<const std::string> tables, uint64_t slots);

// The refusals of the threaded path, in their order: a source with no change
// source in its scheme's record, one whose changes come in one stream (its
// change source's `slots_refusal`), a table named twice. Looks at the texts
// and the records only.
void check_sloted(std::string_view src, std::span<const std::string> tables);

// "slot group {i+1}/{count} ({names}) failed: {error} — …": what every table
// of a failed group reports.
[[nodiscard]] std::string group_failure_text(size_t index, size_t count, std::span<const std::string> names,
                                             const Error& error);

// One group thread's outcome: its counts, or the error that stands for the
// group's failure.
struct GroupOutcome {
    std::optional<GroupCounts> counts;
    std::optional<Error> error;
};

// What a joined group thread yields as the group's outcome: its report, or
// for a thread that ended without one (an unexpected failure, or a thread the
// system refused to start) an error that says so.
[[nodiscard]] GroupOutcome joined_outcome(platform::TaskResult<GroupOutcome> joined);

// The multi-table log-based call. `dest_table` and a zero `slots` are refused
// before anything else; "auto" and counts of 2 or more go to `run_sloted`,
// the rest runs as one group in the caller's table order whose error is the
// call's error.
[[nodiscard]] MultiReport run_many(std::string_view src, std::string_view dst, std::span<const std::string> tables,
                                   const TransferOptions& opts, const platform::CancelToken& cancel,
                                   const GroupRunner& runner, const CallCheck& check = {});
[[nodiscard]] MultiReport run_many(std::string_view src, std::string_view dst, std::span<const std::string> tables,
                                   const TransferOptions& opts, const platform::CancelToken& cancel);

// The threaded path for `slots` ≥ 2 groups wanted. Refuses as `check_sloted`
// does, then fails as `check` does (or as the reading of the connections
// left on what it opened for the first group does), before any thread
// starts; afterwards it returns a report whatever the groups did, unless
// `cancel` fired (Cancelled, once every thread is joined).
[[nodiscard]] MultiReport run_sloted(std::chrono::steady_clock::time_point start, std::string_view src,
                                     std::string_view dst, std::span<const std::string> tables,
                                     const TransferOptions& opts, uint64_t slots, const platform::CancelToken& cancel,
                                     const GroupRunner& runner, const CallCheck& check = {});

}  // namespace quarry::logbased::run
