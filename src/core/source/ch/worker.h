#pragma once
// The lane worker of the ClickHouse source: for each span statement it takes,
// counts the span's rows, streams the span as RowBinary and hands whole rows
// to the loader, never decoding a value; a span that ends inside a row,
// returns fewer or more rows than its count, or ends in the exception a
// server wrote after rows already sent (where those rows end) fails the lane.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/net/clickhouse.h"
#include "core/lane/pipe.h"
#include "core/wire/codec/rowbinary_rows.h"

namespace quarry::source {

class ChBody final : public PipeBody {
public:
    struct Shared {
        std::vector<wire::rowbinary::RowCol> layout;
        // The count statement of every span statement of the table.
        std::map<std::string, std::string> counts;
        size_t chunk = 0;
    };

    ChBody(clickhouse::ChConn conn, std::shared_ptr<const Shared> shared, Spans spans)
        : conn_(std::move(conn)), shared_(std::move(shared)), spans_(std::move(spans)) {}

    // The rows are the body's own count, checked span by span.
    [[nodiscard]] RowTally run(Pipe& pipe, const platform::CancelToken& cancel) override;

private:
    clickhouse::ChConn conn_;
    std::shared_ptr<const Shared> shared_;
    Spans spans_;
};

// The text of a stream that ended `tail.size()` bytes into a row, showing up
// to its first 180 bytes.
[[nodiscard]] std::string mid_row_text(std::string_view tail);

}  // namespace quarry::source
