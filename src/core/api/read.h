#pragma once
// The columnar read: a table's rows as Arrow batches pulled by the host.
//
// `read_impl::start` plans the read and starts its task; the `ReadHandle` it
// returns is the consumer's end. The task's lanes push sealed batches into a
// bounded channel (the consumer's pace is the read's only throttle), then at
// most one error (the read's first failure), and the task marks the scan
// complete before its sender goes, so the consumer can tell a finished scan
// from one that stopped early.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/common/error.h"
#include "core/wire/codec/arrowcol.h"
#include "platform/cancel.h"
#include "platform/queue.h"
#include "platform/task.h"

namespace quarry::read {

// One output column. `precision` and `scale` mean something for decimals only.
struct ArrowField {
    std::string name;
    bool nullable = true;
    wire::arrowcol::Kind kind = wire::arrowcol::Kind::Text;
    uint8_t precision = 0;
    int8_t scale = 0;

    friend bool operator==(const ArrowField&, const ArrowField&) = default;
};

// The options of one read, as the host passes them.
struct ReadOptions {
    std::optional<uint64_t> parallel;                 // pipes; none: sized from the process limits
    std::optional<uint64_t> batch_bytes;              // set: batches cut at this size, one batch queued
    std::optional<std::string> cursor;                // split column; none: the table's key column
    std::optional<std::string> query;                 // refused: not served yet
    std::optional<std::vector<std::string>> columns;  // output columns in this order
    std::optional<std::string> push_where;            // a condition added to every span
};

// What travels on the batch channel.
using BatchItem = std::variant<wire::arrowcol::ArrowBatch, Error>;

// The consumer end of a running read. One thread at a time uses it.
class ReadHandle {
public:
    ReadHandle(std::vector<ArrowField> fields, platform::Receiver<BatchItem> rx, platform::Task<void> task,
               std::shared_ptr<std::atomic<bool>> done);
    ReadHandle(ReadHandle&&) noexcept = default;
    ReadHandle& operator=(ReadHandle&&) noexcept = default;
    ReadHandle(const ReadHandle&) = delete;
    ReadHandle& operator=(const ReadHandle&) = delete;
    // Cancels the read and waits for its task (every wait of the task's
    // lanes is cancellable, so the wait is short).
    ~ReadHandle();

    // Asked between slices of a wait for the next batch: true stops the read.
    using Interrupted = std::function<bool()>;
    // How long one slice of that wait is.
    static constexpr std::chrono::milliseconds kWaitSlice{50};

    // Blocks until the next batch, the end of the scan (none) or a failure
    // (thrown). The wait goes in slices; when `interrupted` answers true
    // between two of them, the read is cancelled and the call throws
    // Cancelled. Once a failure has been reported, every later call reports
    // it again: a stream that failed never ends cleanly.
    [[nodiscard]] std::optional<wire::arrowcol::ArrowBatch> next_batch(const Interrupted& interrupted = {});

    // Stops the read: the task's token fires (its lanes stop at their next
    // wait) and the channel closes, so blocked producers fail at once.
    // Does not wait.
    void cancel();

    [[nodiscard]] const std::vector<ArrowField>& fields() const noexcept { return fields_; }

private:
    std::vector<ArrowField> fields_;
    platform::Receiver<BatchItem> rx_;
    platform::Task<void> task_;
    std::shared_ptr<std::atomic<bool>> done_;
    std::optional<Error> failed_;
};

// The output columns of a table, as a read without `columns` would give
// them; connects and probes, reads no row, starts nothing.
[[nodiscard]] std::vector<ArrowField> read_schema(std::string_view src, std::string_view table,
                                                  const platform::CancelToken& cancel = platform::CancelToken());

}  // namespace quarry::read
