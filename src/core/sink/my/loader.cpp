#include "core/sink/my/loader.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "core/common/debug.h"
#include "core/common/dialect.h"
#include "core/lane/pipe.h"

namespace quarry::sink {

using platform::check_of;
using platform::MyError;
using platform::QueueStatus;

namespace {

// How long an aborted load may take to end once its statement is killed.
constexpr auto kEndAfterKill = std::chrono::seconds(10);

// A lane's buffers, read as the files of its statements one after another.
// An empty buffer is a commit point: it ends the file of the statement that
// reads it, and the next statement reads on from there. A channel that
// closes without the finish marker fails the read, and so the statement.
// A buffer read to its end is let go at once, and gives its bytes back to
// the lane's allowance.
class ChannelFeed {
public:
    ChannelFeed(platform::Receiver<Msg<std::string>> rx, std::shared_ptr<platform::Semaphore> room,
                platform::CancelToken cancel)
        : in_(std::move(rx)), room_(std::move(room)), cancel_(std::move(cancel)) {}
    ChannelFeed(const ChannelFeed&) = delete;
    ChannelFeed& operator=(const ChannelFeed&) = delete;
    ~ChannelFeed() { let_go(); }

    size_t read(std::span<uint8_t> buf) {
        while (at_ == cur_.size()) {
            let_go();
            std::optional<std::string> next = in_.next(cancel_);
            if (!next) return 0;
            if (next->empty()) {
                cut_ = true;
                return 0;
            }
            cur_ = std::move(*next);
            held_ = MySqlLoader::queued_cost(cur_.size());
            at_ = 0;
        }
        const size_t n = std::min(buf.size(), cur_.size() - at_);
        std::memcpy(buf.data(), cur_.data() + at_, n);
        at_ += n;
        if (at_ == cur_.size()) let_go();
        return n;
    }

    // Whether the last file ended at a commit point, not at the lane's end.
    [[nodiscard]] bool take_cut() noexcept { return std::exchange(cut_, false); }

private:
    void let_go() {
        if (held_ == 0) return;
        room_->release(std::exchange(held_, 0));
        std::string().swap(cur_);
        at_ = 0;
    }

    FinishMarked<std::string> in_;
    std::shared_ptr<platform::Semaphore> room_;
    platform::CancelToken cancel_;
    std::string cur_;
    uint64_t held_ = 0;  // the allowance cur_ holds
    size_t at_ = 0;
    bool cut_ = false;
};

// One statement's file: the feed, read up to its next commit point.
class ChannelInfile final : public platform::MyInfileStream {
public:
    explicit ChannelInfile(std::shared_ptr<ChannelFeed> feed) : feed_(std::move(feed)) {}
    size_t read(std::span<uint8_t> buf) override { return feed_->read(buf); }

private:
    std::shared_ptr<ChannelFeed> feed_;
};

// Every field goes straight into its column: text is read as utf8mb4 and
// converted to the column's character set, while a binary column takes the
// unescaped bytes as they are (no character set applies to it, and no byte
// of a UTF-8 sequence can be taken for a tab, newline or backslash).
std::string load_sql(const MySqlSink& sink, uint64_t id) {
    std::string cols;
    for (size_t i = 0; i < sink.staged.size(); ++i) {
        if (i > 0) cols += ", ";
        cols += dialect::mysql::my_ident(sink.staged[i]);
    }
    return "LOAD DATA LOCAL INFILE 'quarry:" + std::to_string(id) + "' INTO TABLE " + sink.fq(sink.staging_name) +
           " CHARACTER SET utf8mb4 FIELDS TERMINATED BY '\\t' ESCAPED BY '\\\\' LINES TERMINATED BY '\\n' (" + cols +
           ")";
}

uint64_t warning_count(platform::MyConn& conn, const platform::CancelCheck& check) {
    const auto rows = conn.query("SELECT @@warning_count", check);
    if (rows.empty() || rows[0].empty() || !rows[0][0]) return 0;
    uint64_t n = 0;
    (void)std::from_chars(rows[0][0]->data(), rows[0][0]->data() + rows[0][0]->size(), n);
    return n;
}

std::string warnings_of(platform::MyConn& conn, const platform::CancelCheck& check) {
    try {
        return my_statement_warnings(conn, check).value_or("");
    } catch (const MyError& e) {
        return std::string("SHOW WARNINGS failed: ") + e.what();
    }
}

// The unescaped line feeds of a buffer: its rows. The library's memchr
// steps over the bytes of a line many at a time, where a byte-by-byte
// count would cost the lane's thread more than the encoding.
uint64_t lines_in(std::string_view buf) noexcept {
    uint64_t n = 0;
    const char* p = buf.data();
    const char* const end = p + buf.size();
    while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) != nullptr) {
        ++n;
        ++p;
    }
    return n;
}

std::string join_text(const platform::JoinError& e) {
    return e.kind == platform::JoinError::Kind::Panic ? panic_text(e.payload) : e.reason;
}

}  // namespace

void MySqlLoader::EnumErrors::scan(std::string_view buf) noexcept {
    // A tab or line feed in a line is always a separator: the ones in values
    // go escaped, as a backslash and a letter.
    for (const char c : buf) {
        if (c != '\t' && c != '\n') {
            empty_ = false;
            continue;
        }
        if (empty_ && field_ < columns_.size() && columns_[field_]) ++count_;
        empty_ = true;
        field_ = c == '\t' ? field_ + 1 : 0;
    }
}

void MySqlLoader::EnumErrors::end_piece() {
    const std::lock_guard lock(mu_);
    ended_.push_back(std::exchange(count_, 0));
}

uint64_t MySqlLoader::EnumErrors::take() {
    const std::lock_guard lock(mu_);
    if (ended_.empty()) return 0;
    const uint64_t n = ended_.front();
    ended_.pop_front();
    return n;
}

std::unique_ptr<Loader> MySqlSink::loader(const platform::CancelToken& cancel) {
    return MySqlLoader::open(*this, cancel);
}

std::unique_ptr<MySqlLoader> MySqlLoader::open(const MySqlSink& sink, const platform::CancelToken& cancel) {
    std::unique_ptr<MySqlLoader> l(new MySqlLoader());
    l->shared_ = sink.shared;
    l->table_ = sink.table;
    l->id_ = sink.shared.next_id->fetch_add(1);
    std::string sql = load_sql(sink, l->id_);

    platform::MyPooledConn conn = sink.shared.conn(cancel);
    try {
        // The server waits on this session while the source produces rows:
        // a slow source must not make it give the load up. unique_checks and
        // foreign_key_checks stay on: the staging table has neither keys nor
        // references while it loads, and with both off MariaDB bulk-loads an
        // empty table under a table lock, on which the lanes deadlock. The
        // session keeps the pool's strict sql_mode; the connection never
        // goes back to the pool with these timeouts.
        (void)conn->exec("SET net_read_timeout=3600, net_write_timeout=3600", check_of(cancel));
    } catch (const MyError& e) {
        throw Error::transfer("mysql loader session: " + std::string(e.what()));
    }
    l->conn_id_ = conn->connection_id();

    auto [tx, rx] = platform::channel<Msg<std::string>>(kDataSlots);
    l->tx_ = std::move(tx);
    l->room_ = std::make_shared<platform::Semaphore>(kQueuedBytes);
    l->done_ = std::make_shared<std::atomic<bool>>(false);
    if (std::find(sink.enum_errors.begin(), sink.enum_errors.end(), true) != sink.enum_errors.end())
        l->enum_errors_ = std::make_shared<EnumErrors>(sink.enum_errors);
    l->task_ = JoinOnce<LoadResult>(platform::Task<LoadResult>::spawn(
        cancel,
        [shared = sink.shared, id = l->id_, sql = std::move(sql), conn = std::move(conn), rx = std::move(rx),
         room = l->room_, done = l->done_,
         enum_errors = l->enum_errors_](const platform::CancelToken& token) mutable -> LoadResult {
            const platform::CancelCheck check = check_of(token);
            auto feed = std::make_shared<ChannelFeed>(std::move(rx), room, token);
            LoadResult result = Error::transfer("LOAD DATA: not run");
            try {
                // A statement per piece of the lane, each committed on its
                // own: stopping the lane leaves the server only the rows
                // of the current piece to take back.
                Loaded loaded;
                do {
                    shared.registry->put(id, std::make_unique<ChannelInfile>(feed));
                    loaded.rows += conn->exec(sql, check);
                    const uint64_t expected = enum_errors ? enum_errors->take() : 0;
                    if (expected != 0 && warning_count(*conn, check) == expected) continue;
                    std::string warnings = warnings_of(*conn, check);
                    if (loaded.warnings.empty()) loaded.warnings = std::move(warnings);
                } while (feed->take_cut());
                result = std::move(loaded);
            } catch (const MyError& e) {
                result = Error::transfer("LOAD DATA: " +
                                         (my_local_infile_refused(e) ? std::string(kLocalInfileRemedy) + " " : "") +
                                         e.what());
            }
            conn.discard();
            // A statement that never asked for its stream leaves it here;
            // withdrawing it and the feed wakes a send that waits for room in
            // the queue.
            shared.forget_infile(id);
            feed.reset();
            done->store(true);
            room->release(kQueuedBytes);
            return result;
        }));
    return l;
}

MySqlLoader::~MySqlLoader() {
    // Without the finish marker the stream fails the statement: nothing of an
    // unfinished lane is stored. The task's handle joins it.
    tx_.close();
    if (shared_.registry) shared_.forget_infile(id_);
}

void MySqlLoader::closed_early(const platform::CancelToken& cancel) {
    tx_.close();
    auto joined = task_.join(cancel);
    if (joined && joined->ok()) {
        if (auto* err = std::get_if<Error>(&joined->value())) throw std::move(*err);
    }
    throw Error::transfer("mysql LOAD DATA stream closed early");
}

void MySqlLoader::send(std::string buf, const platform::CancelToken& cancel) {
    if (buf.empty()) return;
    const uint64_t lines = lines_in(buf);
    streamed_ += lines;
    piece_rows_ += lines;
    piece_bytes_ += buf.size();
    if (enum_errors_) enum_errors_->scan(buf);
    // Only a line feed of its own ends a row: escaped ones are a backslash
    // and the letter n.
    const bool row_ends = buf.back() == '\n';
    // A buffer waits for room before it joins the queue; the statement's
    // stream gives the room back once it has read the buffer through, and
    // all of it when the statement ends, so that the send then finds the
    // queue closed.
    if (!room_->acquire(queued_cost(buf.size()), cancel)) throw Error::transfer("mysql LOAD DATA send: cancelled");
    queue(Msg<std::string>::data(std::move(buf)), cancel);
    if (row_ends && (piece_rows_ >= kPieceRows || piece_bytes_ >= kPieceBytes)) {
        if (enum_errors_) enum_errors_->end_piece();
        queue(Msg<std::string>::data(std::string()), cancel);  // a commit point
        piece_rows_ = 0;
        piece_bytes_ = 0;
    }
}

void MySqlLoader::queue(Msg<std::string> msg, const platform::CancelToken& cancel) {
    const QueueStatus st = tx_ ? tx_.send(std::move(msg), cancel) : QueueStatus::Closed;
    if (st == QueueStatus::Ok) return;
    if (st == QueueStatus::Cancelled) throw Error::transfer("mysql LOAD DATA send: cancelled");
    closed_early(cancel);
}

uint64_t MySqlLoader::finish(const platform::CancelToken& cancel) {
    if (enum_errors_) enum_errors_->end_piece();
    const QueueStatus st = tx_ ? tx_.send(Msg<std::string>::finish(), cancel) : QueueStatus::Closed;
    if (st == QueueStatus::Cancelled) {
        tx_.close();
        throw Error::transfer("mysql LOAD DATA finish: cancelled");
    }
    if (st == QueueStatus::Closed) closed_early(cancel);
    tx_.close();
    auto joined = task_.join(cancel);
    if (!joined) throw Error::transfer("mysql LOAD DATA task had already ended");
    if (!joined->ok()) throw Error::transfer("mysql loader join: " + join_text(joined->error()));
    LoadResult& result = joined->value();
    if (auto* err = std::get_if<Error>(&result)) throw std::move(*err);
    const Loaded& loaded = std::get<Loaded>(result);
    if (loaded.rows < streamed_) {
        throw Error::transfer("LOAD DATA: the server stored " + std::to_string(loaded.rows) + " of the " +
                              std::to_string(streamed_) + " rows sent; the others became warnings (" +
                              (loaded.warnings.empty() ? std::string("none shown") : loaded.warnings) + ")");
    }
    // LOAD DATA LOCAL cannot stop the file midway, so the server turns what
    // strict mode would refuse into warnings and stores a value bent to fit.
    if (!loaded.warnings.empty()) {
        throw Error::transfer("LOAD DATA into " + table_ +
                              ": the server changed values to make them fit, and nothing was published (" +
                              loaded.warnings + ") — cast the column in a source view to a type that holds them");
    }
    return loaded.rows;
}

std::string MySqlLoader::kill_statement() { return shared_.kill_query(conn_id_); }

Error MySqlLoader::abort(Error reason) {
    const std::string note = done_ && done_->load() ? std::string("the load had already ended") : kill_statement();
    tx_.close();
    shared_.forget_infile(id_);
    auto joined = task_.join_within(kEndAfterKill);
    if (progress::debug_enabled()) {
        std::string outcome = "absent";
        if (joined && !joined->ok()) outcome = "join failed: " + join_text(joined->error());
        if (joined && joined->ok()) {
            const LoadResult& r = joined->value();
            outcome = std::holds_alternative<Error>(r) ? std::string(std::get<Error>(r).what())
                                                       : std::to_string(std::get<Loaded>(r).rows) + " rows";
        }
        std::fprintf(stderr, "[mysql loader %llu] %s; join: %s\n", static_cast<unsigned long long>(id_), note.c_str(),
                     outcome.c_str());
    }
    return reason;
}

}  // namespace quarry::sink
