#include "core/sink/ch_ddl.h"

#include "core/common/error.h"

namespace quarry::sink {

ChDdl ChDdl::from_opts(const TransferOptions& opts, bool dest_is_clickhouse) {
    if (!dest_is_clickhouse) {
        if (opts.engine || opts.order_by || opts.on_cluster) {
            throw Error::invalid_input("engine/order_by/on_cluster only apply to ClickHouse destinations");
        }
        return {};
    }
    // Appending attaches the staged parts on whichever node answers the
    // finalize; behind a balancer that can be a replica without them.
    if (opts.on_cluster && opts.mode == Mode::Append) {
        throw Error::invalid_input(
            "mode='append' with on_cluster is not supported yet — its finalize attaches parts on "
            "whichever node answers, which behind a load balancer may be a replica missing some of "
            "them. Use mode='replace', or point quarry at one node instead of the balancer.");
    }
    return {opts.engine, opts.order_by, opts.on_cluster};
}

}  // namespace quarry::sink
