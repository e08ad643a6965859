#pragma once
// One lane's writer into a PostgreSQL staging table: a binary COPY FROM
// STDIN on one pooled connection, fed with the lane's bytes unchanged (the
// source writes the whole binary COPY stream, header and trailer included).
//
// Two forms. Spawned (finish-marked): the COPY runs in a task of its own; the
// lane's worker hands it buffers through a channel that holds at most three,
// which is the lane's back-pressure, and takes the emptied buffers back
// through a spare channel of at most five, so reading the source and writing
// the destination overlap without allocating. Direct: the worker writes each
// buffer to the connection itself.
//
// Either way the lane's rows reach the staging table only when `finish`
// succeeds. `abort`, or dropping the loader unfinished, fails the COPY with
// "quarry: source failed" (or drops its connection), so none of the lane's
// rows are committed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/common/error.h"
#include "core/coord/join_once.h"
#include "core/sink/finish_marked.h"
#include "core/sink/sink.h"
#include "platform/cancel.h"
#include "platform/pool.h"
#include "platform/queue.h"

namespace quarry::sink {

class PgCopyLoader final : public Loader {
public:
    using Buffer = std::string;
    // What the COPY task ends with: the server's row count or its failure.
    using CopyResult = std::variant<uint64_t, Error>;

    // The reason the server is given when a lane's COPY is abandoned.
    static constexpr std::string_view kAbortReason = "quarry: source failed";
    // How many data messages may wait for the COPY task, and emptied buffers for the worker.
    static constexpr size_t kDataSlots = 3;
    static constexpr size_t kSpareSlots = 5;

    // `spawned`: the Spawned form, which returns at once without a
    // connection (a failure to start reaches the next send or the finish).
    // Otherwise waits until the COPY has started; throws Transfer "COPY IN: {}".
    [[nodiscard]] static std::unique_ptr<PgCopyLoader> open(const platform::PgPool& pool, std::string sql, bool spawned,
                                                            const platform::CancelToken& cancel);

    ~PgCopyLoader() override;

    void send(Buffer buf, const platform::CancelToken& cancel) override;
    [[nodiscard]] uint64_t finish(const platform::CancelToken& cancel) override;
    [[nodiscard]] Error abort(Error reason) override;
    // An emptied buffer the COPY task is done with (length 0, capacity kept), or
    // none. Never waits.
    [[nodiscard]] std::optional<Buffer> spare_buffer() override;

    [[nodiscard]] bool spawned() const noexcept { return spawned_; }

private:
    PgCopyLoader() = default;

    // The outcome of the joined COPY task, by whether it received the finish marker.
    [[nodiscard]] uint64_t settle(bool marker_accepted, const platform::CancelToken& cancel);

    bool spawned_ = false;
    // Spawned: released in this order (see the destructor).
    platform::Sender<Msg<Buffer>> tx_;
    platform::Receiver<Buffer> spares_;
    JoinOnce<CopyResult> task_;
    // Direct.
    platform::PgPooledConn conn_;
};

}  // namespace quarry::sink
