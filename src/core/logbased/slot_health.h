#pragma once
// The look at a group's replication slot before a follow phase streams from
// it: how much WAL it holds back on the source (reported, and explained above
// a threshold), and the refusals of a slot that cannot deliver what the
// destination waits for (LOST, GONE, in use elsewhere, confirmed past the
// destination's watermark). Nothing here changes the source.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cancel.h"

namespace quarry::platform {
class PgPool;
}

namespace quarry::logbased::run {

// QUARRY_SLOT_WAL_WARN as a byte size; 4 GiB when unset or unreadable.
[[nodiscard]] uint64_t slot_wal_warn();
// The same rules over the setting's text (absent: unset).
[[nodiscard]] uint64_t slot_wal_warn_setting(const std::optional<std::string>& raw);

// What the retention report prints for a slot holding `retained` bytes.
struct WalReport {
    std::vector<std::pair<std::string, std::string>> fields;  // of the "slot.wal" event
    std::string text;
    bool warning = false;
};
// `keep_size` is the server's max_slot_wal_keep_size (none when it could not
// be read); it only matters at or over the threshold.
[[nodiscard]] WalReport wal_report(std::string_view slot, uint64_t retained, uint64_t warn_at,
                                   const std::optional<std::string>& keep_size);

// Emits the "slot.wal" event and, with `note`, the note or warning. Never
// fails: a failed statement only shortens the report.
void slot_wal_report(const platform::PgPool& pool, std::string_view slot,
                     const platform::CancelToken& cancel = platform::CancelToken(), bool note = true);

// The refusals, in order: LOST, GONE, already active, BEHIND. Throws Transfer.
void check_slot(const platform::PgPool& pool, std::string_view slot, uint64_t resume,
                const platform::CancelToken& cancel = platform::CancelToken());

}  // namespace quarry::logbased::run
