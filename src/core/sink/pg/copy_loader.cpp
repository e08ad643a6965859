#include "core/sink/pg/copy_loader.h"

#include <span>
#include <utility>

#include "core/lane/pipe.h"
#include "core/sink/pg/sql.h"

namespace quarry::sink {

using platform::check_of;
using platform::PgError;
using platform::QueueStatus;
using postgres::step_failed;

namespace {

using Buffer = PgCopyLoader::Buffer;
using CopyResult = PgCopyLoader::CopyResult;

std::span<const uint8_t> bytes_of(const Buffer& buf) {
    return {reinterpret_cast<const uint8_t*>(buf.data()), buf.size()};
}

// The body of a Spawned loader's COPY task.
CopyResult copy_task(const platform::PgPool& pool, const std::string& sql, platform::Receiver<Msg<Buffer>> rx,
                     const platform::Sender<Buffer>& spares, const platform::CancelToken& token) {
    const platform::CancelCheck check = check_of(token);
    platform::PgPooledConn conn;
    try {
        conn = pool.acquire(check);
        conn->copy_in_start(sql, check);
    } catch (const PgError& e) {
        return step_failed("COPY IN", e);
    }
    FinishMarked<Buffer> stream(std::move(rx));
    for (;;) {
        std::optional<Buffer> buf;
        try {
            buf = stream.next(token);
        } catch (const StreamBroken&) {
            // The loader was aborted or dropped: its lane failed, so nothing
            // of it may be committed.
            conn->copy_in_abort(PgCopyLoader::kAbortReason);
            return Error::transfer("copy aborted");
        }
        if (!buf) break;  // the finish marker
        try {
            conn->copy_in_send(bytes_of(*buf), check);
        } catch (const PgError& e) {
            conn.discard();  // dropped mid-COPY: the server fails it
            return step_failed("pg send", e);
        }
        buf->clear();
        // A full spare channel, or a worker that is gone, frees the buffer instead.
        (void)spares.try_send(std::move(*buf));
    }
    try {
        return conn->copy_in_finish(check);
    } catch (const PgError& e) {
        return step_failed("pg finish", e);
    }
}

Error join_failed(const platform::JoinError& failure) {
    const std::string what =
        failure.kind == platform::JoinError::Kind::Panic ? panic_text(failure.payload) : failure.reason;
    return Error::transfer("join: " + what);
}

}  // namespace

std::unique_ptr<PgCopyLoader> PgCopyLoader::open(const platform::PgPool& pool, std::string sql, bool spawned,
                                                 const platform::CancelToken& cancel) {
    std::unique_ptr<PgCopyLoader> loader(new PgCopyLoader());
    loader->spawned_ = spawned;
    if (!spawned) {
        try {
            loader->conn_ = pool.acquire(check_of(cancel));
            loader->conn_->copy_in_start(sql, check_of(cancel));
        } catch (const PgError& e) {
            throw step_failed("COPY IN", e);
        }
        return loader;
    }
    auto [tx, rx] = platform::channel<Msg<Buffer>>(kDataSlots);
    auto [spare_tx, spare_rx] = platform::channel<Buffer>(kSpareSlots);
    loader->tx_ = std::move(tx);
    loader->spares_ = std::move(spare_rx);
    loader->task_ = JoinOnce<CopyResult>(platform::Task<CopyResult>::spawn(
        cancel, [pool, sql = std::move(sql), rx = std::move(rx),
                 spares = std::move(spare_tx)](const platform::CancelToken& token) mutable {
            return copy_task(pool, sql, std::move(rx), spares, token);
        }));
    return loader;
}

PgCopyLoader::~PgCopyLoader() {
    // The data channel ends first, without the finish marker, so that a COPY
    // task still running aborts its COPY; then the spares; the task's handle
    // (a member) joins it last.
    tx_.close();
    spares_.close();
}

void PgCopyLoader::send(Buffer buf, const platform::CancelToken& cancel) {
    if (!spawned_) {
        try {
            conn_->copy_in_send(bytes_of(buf), check_of(cancel));
        } catch (const PgError& e) {
            throw step_failed("pg send", e);
        }
        return;
    }
    if (tx_) {
        const QueueStatus st = tx_.send(Msg<Buffer>::data(std::move(buf)), cancel);
        if (st == QueueStatus::Ok) return;
        if (st == QueueStatus::Cancelled) throw Error::transfer("pg send: cancelled");
    }
    // The COPY task let go of the channel: it has ended. Its outcome says why.
    (void)settle(false, cancel);
}

uint64_t PgCopyLoader::finish(const platform::CancelToken& cancel) {
    if (!spawned_) {
        try {
            return conn_->copy_in_finish(check_of(cancel));
        } catch (const PgError& e) {
            throw step_failed("pg finish", e);
        }
    }
    const bool accepted = tx_ && tx_.send(Msg<Buffer>::finish(), cancel) == QueueStatus::Ok;
    // Accepted: the task finishes the COPY once it reaches the marker.
    // Otherwise (cancelled) the channel ends without it and the task aborts.
    tx_.close();
    const uint64_t rows = settle(accepted, cancel);
    spares_.close();
    return rows;
}

uint64_t PgCopyLoader::settle(bool marker_accepted, const platform::CancelToken& cancel) {
    auto joined = task_.join(cancel);
    if (!joined) {
        spares_.close();
        throw Error::transfer(marker_accepted ? "pg copy closed early"
                                              : "pg copy closed early: the sender task had already ended");
    }
    if (!joined->ok()) {
        spares_.close();
        throw join_failed(joined->error());
    }
    CopyResult& result = joined->value();
    if (auto* err = std::get_if<Error>(&result)) {
        spares_.close();
        throw std::move(*err);
    }
    if (!marker_accepted) {
        spares_.close();
        throw Error::transfer("pg copy closed early");
    }
    return std::get<uint64_t>(result);
}

Error PgCopyLoader::abort(Error reason) {
    if (!spawned_) {
        if (conn_) conn_->copy_in_abort(kAbortReason);
        return reason;
    }
    tx_.close();
    // The closed channel makes the task fail its COPY, unless it sits in a
    // send that a destination which stopped reading never completes: after
    // the grace its cancel closes the connection. Whatever it ended with, the
    // lane's error stands.
    (void)task_.join_within(platform::copy_abort_grace);
    spares_.close();
    return reason;
}

std::optional<PgCopyLoader::Buffer> PgCopyLoader::spare_buffer() {
    if (!spawned_ || !spares_) return std::nullopt;
    return spares_.try_recv();
}

}  // namespace quarry::sink
