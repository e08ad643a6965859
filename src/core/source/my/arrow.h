#pragma once
// The MySQL lane worker of a columnar read: reads its spans on the raw or the
// pooled plane (as the transfer worker of my_worker.h does) and turns every
// cell straight into the Arrow cell of its column, appending to the lane's
// own batch builder and sending each batch that reaches the byte target on
// the read's channel.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/common/error.h"
#include "core/common/plan.h"
#include "core/lane/pipe.h"
#include "core/wire/codec/arrowcol.h"
#include "core/wire/codec/mycell.h"
#include "platform/my_pool.h"
#include "platform/queue.h"

namespace quarry::source {

class MySqlSource;

// The read's channel: batches, and the read's one error at its end.
using ArrowItem = std::variant<wire::arrowcol::ArrowBatch, Error>;

class ArrowBody final : public SpanBody {
public:
    struct Fields {
        std::shared_ptr<const std::vector<wire::mycell::ArKind>> kinds;
        bool debug = false;
        // One plane: the source's pool, or its URL for the engine's own client.
        std::shared_ptr<const platform::MyPool> pool;
        std::shared_ptr<const std::string> url;
    };

    ArrowBody(Fields fields, wire::arrowcol::BatchBuilder builder, platform::Sender<ArrowItem> tx)
        : fields_(std::move(fields)), builder_(std::move(builder)), tx_(std::move(tx)) {}

    // The rows the lane put into batches.
    [[nodiscard]] uint64_t run(Spans spans, const platform::CancelToken& cancel) override;

private:
    Fields fields_;
    wire::arrowcol::BatchBuilder builder_;
    platform::Sender<ArrowItem> tx_;
};

// The read's lanes over `source`'s statements, at most `lanes` at a time,
// each building the Arrow cells of `kinds` in its worker, on one plane
// chosen here for the whole read; the rows put into batches.
[[nodiscard]] uint64_t run_arrow_lanes(const MySqlSource& source, const TablePlan& plan, std::vector<std::string> stmts,
                                       const std::vector<wire::arrowcol::ColumnKind>& kinds, uint64_t target,
                                       uint64_t lanes, const platform::Sender<ArrowItem>& tx,
                                       const platform::CancelToken& cancel);

}  // namespace quarry::source
