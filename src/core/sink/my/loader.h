#pragma once
// One lane's writer into a MySQL staging table: LOAD DATA LOCAL INFILE
// statements one after another, on a pooled connection of its own, whose
// "file" is the in-memory stream "quarry:{id}" fed from this loader through a
// channel of at most three buffers and kQueuedBytes (the lane's
// back-pressure): a buffer that holds a whole wide row is held once here,
// never three times. The stream is cut into pieces of about kPieceRows rows
// or kPieceBytes bytes, each its own statement and transaction, so that a
// stopped lane leaves the server one piece to take back, not the whole lane
// (the staging table is dropped whole on any failure).
//
// A LOCAL load cannot be stopped midway, so the server turns a bad value or
// a duplicate key into a warning and drops or bends the row, strict
// sql_mode or not: the loader counts the rows it streamed and fails the lane
// when the server stored fewer, or when the load left any warning, with the
// first warnings; but for the error values of enum columns (MySQL's index 0,
// an empty field), which the load stores exactly as the source holds them
// with one warning each: a statement whose warnings are as many as the empty
// fields it was sent in such columns stored every value as sent. A statement
// that ends before it reads the stream (LOCAL INFILE
// off, a missing table) withdraws the stream, which wakes a waiting send;
// the send then reports the statement's own error.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "core/common/error.h"
#include "core/coord/join_once.h"
#include "core/sink/finish_marked.h"
#include "core/sink/my/sink.h"
#include "core/sink/sink.h"
#include "platform/cancel.h"
#include "platform/queue.h"
#include "platform/semaphore.h"

namespace quarry::sink {

class MySqlLoader final : public Loader {
public:
    struct Loaded {
        uint64_t rows = 0;
        std::string warnings;  // the first few, when the server reported any
    };
    using LoadResult = std::variant<Loaded, Error>;

    static constexpr size_t kDataSlots = 3;
    // The bytes queued and being read at once; a larger buffer takes all of
    // it, so it waits until the statement has read everything before it.
    static constexpr uint64_t kQueuedBytes = uint64_t{48} << 20;
    [[nodiscard]] static constexpr uint64_t queued_cost(uint64_t bytes) noexcept {
        return bytes < kQueuedBytes ? bytes : kQueuedBytes;
    }
    // A piece ends after the first buffer that ends a row once either is
    // reached.
    static constexpr uint64_t kPieceRows = 100'000;
    static constexpr uint64_t kPieceBytes = uint64_t{16} << 20;

    // Opens the lane's statement. Throws Transfer.
    [[nodiscard]] static std::unique_ptr<MySqlLoader> open(const MySqlSink& sink, const platform::CancelToken& cancel);
    ~MySqlLoader() override;

    void send(std::string buf, const platform::CancelToken& cancel) override;
    [[nodiscard]] uint64_t finish(const platform::CancelToken& cancel) override;
    [[nodiscard]] Error abort(Error reason) override;
    // Cancels the statement from a second connection; says how that went.
    [[nodiscard]] std::string kill_statement();

    [[nodiscard]] uint64_t stream_id() const noexcept { return id_; }

private:
    // The empty fields of the enum columns whose empty value is the error
    // value, counted line by line across the buffers of a lane: one count
    // per statement, handed from the lane's sends to the statements as each
    // piece ends.
    class EnumErrors {
    public:
        explicit EnumErrors(std::vector<bool> columns) : columns_(std::move(columns)) {}
        [[nodiscard]] bool any() const noexcept { return !columns_.empty(); }
        void scan(std::string_view buf) noexcept;
        // The piece so far ends: its count goes to the statement that reads it.
        void end_piece();
        // The count of the statement that has just read its piece.
        [[nodiscard]] uint64_t take();

    private:
        std::vector<bool> columns_;
        size_t field_ = 0;
        bool empty_ = true;
        uint64_t count_ = 0;
        std::mutex mu_;
        std::deque<uint64_t> ended_;
    };

    MySqlLoader() = default;
    // The receiving side is gone: the statement ended. Throws its error, or
    // "stream closed early" when it has none.
    [[noreturn]] void closed_early(const platform::CancelToken& cancel);
    // Puts a message on the statement's queue; throws as send does.
    void queue(Msg<std::string> msg, const platform::CancelToken& cancel);

    MySqlShared shared_;
    std::string table_;  // the destination table, for messages
    uint64_t id_ = 0;
    uint64_t conn_id_ = 0;
    uint64_t streamed_ = 0;    // rows sent: unescaped newlines
    uint64_t piece_rows_ = 0;  // since the last commit point
    uint64_t piece_bytes_ = 0;
    std::shared_ptr<platform::Semaphore> room_;
    std::shared_ptr<std::atomic<bool>> done_;
    std::shared_ptr<EnumErrors> enum_errors_;
    platform::Sender<Msg<std::string>> tx_;
    JoinOnce<LoadResult> task_;
};

}  // namespace quarry::sink
