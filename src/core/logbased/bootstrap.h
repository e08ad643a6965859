#pragma once
// The bootstrap of a PostgreSQL change-capture group: its slot is made
// with an exported snapshot, every member is loaded in full at that snapshot
// through the single-table path, finished at the destination, and given the
// slot's consistent point as its watermark.
//
// A failure leaves a group that the next run bootstraps again: once the loads
// have begun, every failure drops the slot, and a failure among the finishes
// deletes every member's state row. The exporting connection stays open and
// idle until the bootstrap returns, since the loads import its snapshot.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/naming.h"
#include "core/common/options.h"
#include "core/coord/tenure.h"
#include "core/logbased/members.h"
#include "core/logbased/change_store.h"
#include "platform/cancel.h"

namespace quarry::platform {
class PgPool;
}
namespace quarry::wire {
class Walsender;
}

namespace quarry::logbased::run {

class GroupSlot;

// Rows moved and lanes used by one member's load.
using LoadPair = MemberCount;

// Refuses a log-based source URL that already names a snapshot: every member
// must load at the slot's own snapshot. InvalidInput.
void refuse_snapshot_source(std::string_view src);
// The source URL with the snapshot key appended last in its query.
[[nodiscard]] std::string snapshot_url(std::string_view src, std::string_view snapshot);

// One member's full load nested in the group's run `run` (its token carries
// the group's): the pipeline's single-table path, reported as a table of its
// own. Refuses a change-capture mode and `slots` (InvalidInput): a nested
// run is never a drain.
[[nodiscard]] TransferReport nested_load(const naming::RunId& run, std::string_view src, std::string_view dst,
                                         std::string_view table, const TransferOptions& opts,
                                         const platform::CancelToken& cancel);

// The bulk driver `nested_load` runs a member's load through: the
// pipeline's single-table path, its run nested in `parent`. The records'
// layer, above both, hands it in when the library loads, so log_based
// never reaches up into the pipeline.
using BulkLoad = TransferReport (*)(std::string_view src, std::string_view dst, std::string_view table,
                                   const TransferOptions& opts, const naming::RunId* parent,
                                   const platform::CancelToken& cancel);
struct BulkLoadRegistrar {
    explicit BulkLoadRegistrar(BulkLoad load) noexcept;
};

// How many members load (and finish) at once: the BigQuery lanes shared among
// the call's groups, at least 1; 1 for every other destination.
[[nodiscard]] size_t load_width(bool bigquery, size_t bq_lanes, size_t groups) noexcept;
// The options of one member's nested load. `by_key`: a call without order_by
// orders the table by `keys` (the change store's `load_orders_by_key`).
[[nodiscard]] TransferOptions member_load_options(const TransferOptions& call, std::string_view dest,
                                                  std::span<const std::string> keys, bool by_key);
// Whether a member's full load into `dst` orders its table by the source's
// key, as the change store of `dst`'s scheme record says.
[[nodiscard]] bool load_orders_by_key(std::string_view dst) noexcept;

// The member steps of one bootstrap, by member index. `load`, `check` and
// `finish` throw quarry::Error; `clear` deletes the member's state row and
// never throws; `check` runs only for change-log groups.
struct MemberSteps {
    std::function<LoadPair(size_t, const platform::CancelToken&)> load;
    std::function<void(size_t)> check;
    std::function<void(size_t, LoadPair, const platform::CancelToken&)> finish;
    std::function<void(size_t)> clear;
    std::function<std::string(size_t)> qualified;
    std::function<void()> drop_slot;
    // Makes a failing load's error safe to show (the snapshot URL carries the password).
    std::function<std::string(const std::string&)> scrub;
};

// Loads, checks and finishes `members` members, `width` at a time, and rolls
// the group back as described above. Returns the load pairs in member order.
[[nodiscard]] std::vector<LoadPair> run_members(size_t members, size_t width, bool changelog, const MemberSteps& steps,
                                                const platform::CancelToken& cancel);

// Bootstraps a group without state under the run's tenure: makes its slot
// (`slot.make`) with an exported snapshot on `exporting` (the group's
// replication connection, opened by the source check), loads every member at
// that snapshot through the single-table path, finishes each one with the
// consistent point as its watermark and its slot's rows, and gives the load
// counts in member order. `groups` is the call's number of slot groups.
[[nodiscard]] GroupCounts bootstrap_group(std::string_view src, std::string_view dst, const GroupSlot& slot,
                                          const std::vector<TableCtx>& members, size_t groups,
                                          const TransferOptions& opts, lease::Tenure& tenure, ChangeStore& dest,
                                          const platform::PgPool& pool, wire::Walsender exporting,
                                          const platform::CancelToken& cancel);

}  // namespace quarry::logbased::run
