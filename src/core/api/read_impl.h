#pragma once
// The planning and the lanes of a columnar read (see read.h).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/read.h"
#include "core/common/plan.h"
#include "core/common/sql_clause.h"
#include "core/sink/sink.h"
#include "core/wire/codec/arrowcol.h"
#include "platform/cancel.h"
#include "platform/queue.h"

namespace quarry::source {
class Source;
}  // namespace quarry::source

namespace quarry::read_impl {
// The dialect a filter's quoted text and comments are read in.
using ReadDialect = sql_clause::Dialect;
}  // namespace quarry::read_impl

namespace quarry {

// What the read path needs of a source it reads; the source's scheme record
// holds it, and a scheme the read cannot take has none.
struct ReadSourceOps {
    // The source on `url` with at most `connections` connections.
    std::unique_ptr<source::Source> (*connect)(std::string_view url, uint32_t connections,
                                               const platform::CancelToken& cancel) = nullptr;
    // Whether the lanes hand the loader the server's COPY frames as they came.
    bool framed_lanes = false;
    // How a push_where filter is read.
    read_impl::ReadDialect filter = read_impl::ReadDialect::Postgres;
    // Whether a column delivered as a float holds numbers no float keeps
    // whole (a numeric without a declared precision): it reads as its exact
    // text. Null: none does.
    bool (*numeric_as_text)(const ColumnPlan& column) = nullptr;
    // Whether a column delivered as text arrives in another form unless it
    // is asked for as text. Null: none does.
    bool (*text_asked)(const ColumnPlan& column) = nullptr;
    // Asks the server for the column as its text.
    void (*ask_text)(ColumnPlan& column, LaneCol& lane_col) = nullptr;
    // Lanes whose own workers build the Arrow batches from the source's cells,
    // one per statement at most `lanes` at a time; the rows put into batches.
    // Null: the lanes' COPY goes through the read's loader.
    using WorkerLanes = uint64_t (*)(source::Source& source, const TablePlan& plan, std::vector<std::string> stmts,
                                     const std::vector<wire::arrowcol::ColumnKind>& kinds, uint64_t target,
                                     uint64_t lanes, const platform::Sender<read::BatchItem>& tx,
                                     const platform::CancelToken& cancel);
    WorkerLanes worker_lanes = nullptr;
};

}  // namespace quarry

namespace quarry::read_impl {

// The read's entry of a URL's scheme record (the scheme compared exactly,
// aliases included); InvalidInput naming the schemes read for any other.
[[nodiscard]] const ReadSourceOps& read_source(std::string_view src);
// Its filter dialect.
[[nodiscard]] ReadDialect read_dialect(std::string_view src);

// Refuses (InvalidInput) a filter that could be more than one condition:
// ";" or a comment opener outside quoted text, an unterminated quoted
// text, or unbalanced parentheses. Quoted text is read as the source's
// server reads it: PostgreSQL's standard strings, E'…' and dollar quotes;
// MySQL's '…' and "…" strings with backslash escapes, `…` names and "#"
// comments (the source's sessions pin that dialect).
void check_push_where(std::string_view filter, ReadDialect dialect);

// The output columns of `lane` over `plan`, and their builder kinds. With
// `rewrite`, columns without an Arrow kind are rewritten to arrive as text.
struct Derived {
    std::vector<read::ArrowField> fields;
    std::vector<wire::arrowcol::ColumnKind> kinds;
};
[[nodiscard]] Derived derive_fields(TablePlan& plan, Lane& lane, const ReadSourceOps& ops, bool rewrite);

// Narrows the plan and the lane to `wanted`, in that order; InvalidInput
// for a name that is not a column of the table.
void select_columns(TablePlan& plan, Lane& lane, const std::vector<std::string>& wanted, std::string_view table);

// The batch byte target and the channel capacity of a read.
struct BatchSizing {
    uint64_t target = 0;
    uint64_t capacity = 0;
    friend bool operator==(const BatchSizing&, const BatchSizing&) = default;
};
// `env`: the value of QUARRY_BATCH_BYTES, or null when unset.
[[nodiscard]] BatchSizing batch_sizing(std::optional<uint64_t> batch_bytes, std::optional<uint64_t> mem_limit,
                                       uint64_t lanes, const char* env);
// The same with QUARRY_BATCH_BYTES as parsed (none: unset or not a positive count).
[[nodiscard]] BatchSizing batch_sizing(std::optional<uint64_t> batch_bytes, std::optional<uint64_t> mem_limit,
                                       uint64_t lanes, std::optional<uint64_t> setting);
// QUARRY_BATCH_BYTES's text (null when unset) as a positive count.
[[nodiscard]] std::optional<uint64_t> batch_bytes_setting(const char* text);

// The read's pipes when no `parallel` is given and the memory limit is known.
[[nodiscard]] size_t fit_pipes(uint64_t chunk, uint64_t mem_limit);

// Sets the C allocator's mmap threshold to 64 MiB, once per process.
void tune_allocator();

// Plans the read and starts its task; returns at once.
[[nodiscard]] read::ReadHandle start(std::string_view src, std::string_view table, const read::ReadOptions& opts,
                                     const platform::CancelToken& cancel = platform::CancelToken());

// The read path's loader: one lane's binary COPY (in buffers or as raw
// CopyData messages) into Arrow batches on the read's channel.
class ArrowLoader final : public sink::Loader {
public:
    ArrowLoader(std::vector<wire::arrowcol::ColumnKind> kinds, uint64_t target, platform::Sender<read::BatchItem> tx);

    void send(std::string buf, const platform::CancelToken& cancel) override;
    [[nodiscard]] bool framed_capable() const override { return true; }
    [[nodiscard]] sink::FramedAnswer send_framed(std::span<const uint8_t> frames,
                                                 const platform::CancelToken& cancel) override;
    [[nodiscard]] std::optional<std::string> spare_buffer() override;
    [[nodiscard]] uint64_t finish(const platform::CancelToken& cancel) override;
    [[nodiscard]] Error abort(Error reason) override;

private:
    void deliver(wire::arrowcol::ArrowBatch batch, const platform::CancelToken& cancel);
    void send_ready(const platform::CancelToken& cancel);

    wire::arrowcol::BatchBuilder builder_;
    std::optional<std::string> spare_;
    platform::Sender<read::BatchItem> tx_;
};

}  // namespace quarry::read_impl
