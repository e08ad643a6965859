#pragma once
// The clickhouse scheme's source and destination adapters, and the
// destination's own table options as its record parses them.

#include "core/schemes/adapter.h"
#include "core/sink/ch/ddl.h"

namespace quarry::schemes {

QUARRY_SRC_ADAPTER(ChFrom, "clickhouse");
QUARRY_DST_ADAPTER(ChTo, "clickhouse");

struct ChOptions final : DestOptions {
    explicit ChOptions(sink::ChDdl d) : ddl(std::move(d)) {}
    sink::ChDdl ddl;
};

// The call's engine/order_by/on_cluster; throws InvalidInput as ChDdl::from_opts does.
[[nodiscard]] std::shared_ptr<const DestOptions> ch_options(const TransferOptions& opts);

}  // namespace quarry::schemes
