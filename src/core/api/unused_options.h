#pragma once
// The options a call gives that would do nothing where it goes: refused
// before anything connects, never ignored.

#include <span>
#include <string_view>

#include "core/common/options.h"

namespace quarry {

// Refuses (InvalidInput) an option that no table of a call of `modes` (the
// modes its tables run in) into `dst_url` uses:
//  - changelog=True outside log_based;
//  - partition_by, partition_by_per_table and order_by_per_table outside a
//    change log (log_based with changelog=True);
//  - durable=False but for a replace or a log_based call into a destination
//    whose record takes it;
//  - engine, order_by and on_cluster in a log_based call into a destination
//    whose record parses no table options (order_by stays for a change log
//    that takes it); bulk calls refuse them where the route is dispatched;
//  - slots (a count or "auto") where no table runs log_based;
//  - cursor where every table runs log_based.
void refuse_unused_options(std::string_view dst_url, std::span<const Mode> modes, const TransferOptions& opts);

}  // namespace quarry
