#include "core/api/read.h"

#include <utility>

#include "core/api/read_impl.h"
#include "core/common/scheme.h"
#include "core/source/source.h"

namespace quarry::read {

ReadHandle::ReadHandle(std::vector<ArrowField> fields, platform::Receiver<BatchItem> rx, platform::Task<void> task,
                       std::shared_ptr<std::atomic<bool>> done)
    : fields_(std::move(fields)), rx_(std::move(rx)), task_(std::move(task)), done_(std::move(done)) {}

ReadHandle::~ReadHandle() { cancel(); }

std::optional<wire::arrowcol::ArrowBatch> ReadHandle::next_batch(const Interrupted& interrupted) {
    if (failed_) throw *failed_;
    std::optional<BatchItem> item;
    // The consumer's thread may be the one that must see a Ctrl-C: it waits
    // in slices and asks between them.
    const platform::CancelToken never;
    while (rx_) {
        bool timed_out = false;
        item = rx_.recv_until(never, std::chrono::steady_clock::now() + kWaitSlice, timed_out);
        if (!timed_out) break;
        if (interrupted && interrupted()) {
            cancel();
            failed_ = Error::cancelled("read: interrupted, the read was stopped");
            throw *failed_;
        }
    }
    if (!item) {
        if (done_ && done_->load()) return std::nullopt;
        failed_ = Error::transfer("read: stream ended before the scan completed");
        throw *failed_;
    }
    if (Error* error = std::get_if<Error>(&*item)) {
        // At most one error is ever sent; the task has nothing left to do.
        task_.request_stop();
        failed_ = std::move(*error);
        throw *failed_;
    }
    return std::move(std::get<wire::arrowcol::ArrowBatch>(*item));
}

void ReadHandle::cancel() {
    task_.request_stop();
    rx_.close();
}

std::vector<ArrowField> read_schema(std::string_view src_url, std::string_view table,
                                   const platform::CancelToken& cancel) {
    const std::string src = scheme::normalized_url(src_url);
    const ReadSourceOps& ops = read_impl::read_source(src);
    std::unique_ptr<source::Source> source = ops.connect(src, 1, cancel);
    TablePlan plan = source->probe(table, cancel);
    Lane lane = source->plan_lane(plan, LaneDialect::BinaryCopy);
    return read_impl::derive_fields(plan, lane, ops, false).fields;
}

}  // namespace quarry::read
