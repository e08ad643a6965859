#pragma once
// The ClickHouse table options of one call (engine, order_by, on_cluster).
// They are checked against the destination before a route is looked up and
// then travel unchanged to the ClickHouse destination, which alone uses them.

#include <optional>
#include <string>

#include "core/common/options.h"

namespace quarry::sink {

struct ChDdl {
    std::optional<std::string> engine;
    std::optional<std::string> order_by;
    std::optional<std::string> on_cluster;

    // Copies the three options for a ClickHouse destination (refusing
    // on_cluster in mode append); for any other destination refuses them when
    // one is given and yields all three absent. Throws InvalidInput.
    [[nodiscard]] static ChDdl from_opts(const TransferOptions& opts, bool dest_is_clickhouse);

    [[nodiscard]] ChDdl clone() const { return *this; }

    bool operator==(const ChDdl&) const = default;
};

}  // namespace quarry::sink
