#pragma once
// The changelog apply of a window into BigQuery: every change of a member
// becomes one more row of its target, stamped with the window's start
// (`_quarry_lsn`) and numbered from the member's seq base (`_quarry_seq`).
// A window applied again after an interrupted close adds each change once:
// one probe of the pending table and the targets, at most one facts query,
// the replay memo's plan per member, then the staged rows, the target read
// again (`BqStore::prove_planned`) and the statements queued in the unit,
// which commits them with the member's pending and state rows in one fenced
// script.
//
// Unchanged-TOAST cells of a change are filled from an earlier image of the
// same key in the window, else from the newest row of the key that the
// target held before this window's append (the masked read-back).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/coord/lease.h"
#include "core/logbased/change_store.h"
#include "core/logbased/changelog.h"
#include "core/logbased/replay.h"
#include "core/logbased/window.h"
#include "core/sink/bq/conn.h"
#include "platform/cancel.h"

namespace quarry::logbased::dest_bq {

class BqUnit;
class BqStore;
struct ApplyPlan;

inline constexpr std::string_view kLsnField = "_quarry_lsn";
inline constexpr std::string_view kAtField = "_quarry_at";
// The pending table is compacted only above this many rows.
inline constexpr uint64_t kPendingCompactAbove = 4096;
// What one read-back query text holds at most, its fixed tail aside.
inline constexpr size_t kReadBackLimit = 262144;

// ---- texts ----

// The pending table's creation.
[[nodiscard]] std::string pending_create_sql(std::string_view pending_fq);
// The deletion of pending rows older than a week, the newest of each pair kept.
[[nodiscard]] std::string pending_compact_sql(std::string_view pending_fq);
// Whether a pending table resource counts more rows than the compaction bound.
[[nodiscard]] bool pending_bloated(const sink::bigquery::Json& meta);

struct ProbeItem {
    std::string target_fq;
    std::string bare;
    std::string source_id;
    std::string prune;
};
// The newest pending row of each item's pair ("m" rows) and each target's
// non-bootstrap row count and highest stamp ("c" rows), in one query.
[[nodiscard]] std::string probe_group_sql(std::string_view pending_fq, std::span<const ProbeItem> items);

struct FactsItem {
    std::string target_fq;
    std::string bare;
    uint32_t from = 0;
    std::string prune;
};
// Each item's facts at `stamp`, one row per item.
[[nodiscard]] std::string facts_group_sql(uint64_t stamp, std::span<const FactsItem> items);

// What the member's statements need besides its plan.
struct StatementContext {
    std::string target_fq;
    std::string pending_fq;
    std::string prune;
    std::string bare;
    std::string source_id;
};
// The DELETE of an earlier attempt's rows, the pending-row INSERT and the
// append, each present as the plan says.
[[nodiscard]] std::vector<std::string> changelog_group_sql(const replay::ReplayPlan& plan,
                                                           const StatementContext& context,
                                                           const std::optional<std::string>& append);

// The select list of a changelog target's columns: REQUIRED plain columns
// cast to their own type (so a rebuild keeps them REQUIRED), every other
// column as it is.
[[nodiscard]] std::string changelog_select_list(const sink::bigquery::Json& table);

// ---- answers ----

// The probe answer read by target name: the highest stamp of each "c" row
// (none for an empty log) and the marker of each "m" row.
struct ProbeAnswer {
    std::vector<std::pair<std::string, std::optional<uint64_t>>> ceilings;
    std::vector<std::pair<std::string, std::optional<replay::Pending>>> markers;
    [[nodiscard]] const std::optional<uint64_t>* ceiling(std::string_view bare) const;
    [[nodiscard]] std::optional<replay::Pending> marker(std::string_view bare) const;
};
// Throws Transfer "log_based changelog: unreadable probe {answer}" for a row
// that is neither, and the answer parsers' refusals.
[[nodiscard]] ProbeAnswer read_probe(const sink::bigquery::Rows& rows);
// Every answer row shown, NULL apart from an empty text.
[[nodiscard]] std::string shown_rows(const sink::bigquery::Rows& rows);

// ---- the masked read-back ----

// The read-back query texts of `keys` (each the key's parts in key order)
// for the masked `positions`, chunked near `kReadBackLimit` bytes, each
// with the full head; none when either list is empty.
[[nodiscard]] std::vector<std::string> read_base_sqls(std::string_view target_fq, const ApplyPlan& plan,
                                                      std::span<const Key> keys, std::span<const size_t> positions,
                                                      const replay::ReplayPlan& replay);
// The answers of the read-back queries as a map by key.
[[nodiscard]] changelog::ReadBack read_base_answer(const sink::bigquery::Rows& rows, std::span<const Key> keys,
                                                   size_t positions, changelog::ReadBack into = {});
// Runs the read-back queries one after another.
[[nodiscard]] changelog::ReadBack read_base(const BqUnit& unit, std::string_view target_fq, const ApplyPlan& plan,
                                            std::span<const Key> keys, std::span<const size_t> positions,
                                            const replay::ReplayPlan& replay, const platform::CancelToken& cancel);

// ---- the window ----

// Refuses a source column named like one of the change log's own columns
// (or the read-back's mask).
void check_changelog_columns(std::span<const std::string> columns);

struct ChangelogApplied {
    std::vector<std::pair<uint64_t, lease::Watermark>> marks;  // per member: rows and watermark
    std::vector<replay::ReplayPlan> plans;                     // per member
};

// Appends the window's changes of `members` in `unit`: probe, facts, plans,
// then at most max(lanes, 1) member stages at a time; statements reach the
// unit only once every stage succeeded.
[[nodiscard]] ChangelogApplied apply_group_changelog_unit(BqUnit& unit, std::span<const Member> members,
                                                          const DrainOutcome& window, replay::Memo& memo, size_t lanes,
                                                          const platform::CancelToken& cancel);

}  // namespace quarry::logbased::dest_bq
