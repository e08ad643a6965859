/*
 * Reads the span statements of one MySQL table and encodes their rows into the buffers that a pipe
 * carries to the loader. The plan is first turned into per-column tables (encoders, raw cell
 * kinds, date and NUL rules), all indexed by column position, so they must come from the same
 * plan. MyBody::run then drives one MyLane, which takes statements until none is left, over a wire
 * connection of its own when the raw kinds are set and over pooled connections otherwise. Both
 * planes feed the same row steps: begin, cells, refusal check, end, hand-on.
 */
#include "core/source/my/worker.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "core/common/dialect.h"
#include "core/common/progress_counters.h"
#include "core/common/stderr.h"
#include "core/wire/codec/byte_order.h"
#include "core/wire/codec/mytsv.h"
#include "core/wire/codec/pgcopy.h"
#include "core/wire/my/myrow.h"
#include "core/wire/my/mywire.h"

namespace quarry::source {

namespace mycell = wire::mycell;

// The type of the vector returned is what later tells MyLane its form: RbColumn means RowBinary,
// TsvKind means MySqlText and PgKind means BinaryCopy. PgText shares the PgKind vector, so a lane
// built from it would write binary COPY.
MyEnc my_enc(const TablePlan& plan, LaneDialect dialect) {
    switch (dialect) {
        case LaneDialect::RowBinary: {
            std::vector<wire::rowbinary::RbColumn> out;
            for (const ColumnPlan& c : plan.columns) out.push_back({mycell::my_rb(c).kind, c.nullable, c.name});
            return out;
        }
        case LaneDialect::MySqlText: {
            std::vector<mycell::TsvKind> out;
            for (const ColumnPlan& c : plan.columns) out.push_back(mycell::my_tsv(c));
            return out;
        }
        case LaneDialect::BinaryCopy:
        case LaneDialect::PgText: break;
    }
    std::vector<mycell::PgKind> out;
    for (const ColumnPlan& c : plan.columns) out.push_back(mycell::my_pg(c).kind);
    return out;
}

// Fills vectors that run parallel to the plan's columns, so one column index serves them all.
// `key` and `key_kinds` run parallel to each other instead, in key order.
ZeroDates ZeroDates::of(std::string quoted_table, const TablePlan& plan, LaneDialect form) {
    ZeroDates z;
    z.table = quoted_table.empty() ? std::string("?") : std::move(quoted_table);
    for (const ColumnPlan& c : plan.columns) {
        z.columns.push_back(dialect::mysql::my_ident(c.name));
        // 0 marks a column without zero dates, 1 a plain date, and 2 any other type that can hold
        // one; refusal() hands the difference on when it writes the date out.
        z.dated.push_back(!c.zero_dates ? 0 : c.udt == "date" ? 1 : 2);
        // RowBinary has no NULL for a column it carries without the marker.
        z.refused.push_back(c.dest_not_null || (form == LaneDialect::RowBinary && !c.nullable) ? 1 : 0);
        // Only a column written as Text in binary COPY is checked for NUL; other kinds and forms
        // skip the test even if the destination's column is marked.
        z.no_nul.push_back(c.dest_no_nul && form == LaneDialect::BinaryCopy &&
                                   mycell::my_pg(c).kind == mycell::PgKind::Text
                               ? 1
                               : 0);
    }
    // The key in its declared order.
    for (const std::string& name : plan.key) {
        // With columns (a, b, c) and the key (c, a), `key` becomes {2, 0}. A key name that matches
        // no plan column adds nothing.
        for (size_t i = 0; i < plan.columns.size(); ++i) {
            if (plan.columns[i].name != name) continue;
            z.key.push_back(i);
            z.key_kinds.push_back(mycell::my_tsv(plan.columns[i]));
        }
    }
    return z;
}

// `key_cells` holds the row's key values in the order of `key`. A key `id` with the value 7 gives
// "the row (`id`)=(7)" in the message.
Error ZeroDates::refusal(size_t i, std::string_view cell, std::span<const mycell::Cell> key_cells) const {
    std::string row;
    if (key.empty()) {
        row = "a row (the table has no primary key)";
    } else {
        std::string names, values;
        for (size_t k = 0; k < key.size(); ++k) {
            if (k > 0) {
                names += ", ";
                values += ", ";
            }
            names += columns[key[k]];
            // A cell that is absent is written as NULL, as is one beyond the end of `key_cells`.
            if (k < key_cells.size() && key_cells[k]) {
                mycell::tsv_write(key_kinds[k], *key_cells[k], values);
            } else {
                values += "NULL";
            }
        }
        row = "the row (" + names + ")=(" + values + ")";
    }
    // The cell itself tells which refusal applies, as the caller notes only its column and text: a
    // NUL is looked for first, and what remains is a zero date.
    if (nul(i, cell))
        return Error::transfer("mysql table " + table + ", column " + columns[i] + ": " + row +
                               " holds a NUL character, which the destination's text cannot hold — nothing was "
                               "written; remove it at the source, or in a source view (e.g. REPLACE(" + columns[i] +
                               ", CHAR(0), ''))");
    return Error::transfer("mysql table " + table + ", column " + columns[i] + ": " + row + " holds the date " +
                           mycell::zero_date_text(cell, dated[i] == 2) +
                           ", a zero month or day (MySQL's zero date among them) that arrives as NULL where the "
                           "destination has no such date, but the destination's column takes no NULL — nothing was "
                           "written; make that column nullable at the destination, or fix the rows at the source (a "
                           "real date, or NULL)");
}

// All or nothing: one column that my_ar refuses leaves the whole table without raw kinds. The
// refusal is not passed on as an error, since a lane without kinds reads through the pool.
std::optional<std::vector<mycell::ArKind>> my_kinds(const TablePlan& plan) {
    std::vector<mycell::ArKind> out;
    out.reserve(plan.columns.size());
    try {
        for (const ColumnPlan& c : plan.columns) out.push_back(mycell::my_ar(c).kind);
    } catch (const Error&) {
        return std::nullopt;
    }
    return out;
}

// Opens one raw connection as a trial and drops it. None means that the connection was made;
// otherwise the text is the reason it was not, handed back instead of thrown.
std::optional<std::string> raw_plane_declined(const std::string& url, const platform::CancelToken& cancel) {
    try {
        wire::MyConnectControl control;
        control.cancel = cancel;
        wire::MyWire probe = wire::MyWire::connect(url, control);
        // A goodbye, so that the server counts no aborted connection.
        try {
            // A failed goodbye changes nothing: the connection has already been made, which is all
            // the trial asks.
            probe.quit();
        } catch (const Error&) {
        }
        return std::nullopt;
    } catch (const Error& e) {
        return std::string(e.what());
    }
}

namespace {

// Space kept above the chunk size, because a buffer is handed on only after the row that fills it,
// and so usually ends a little past the chunk.
constexpr size_t kMyBufferRoom = 65536;

using Clock = std::chrono::steady_clock;

Error my_read_failed(const platform::MyError& e) { return Error::transfer(std::string("mysql read: ") + e.what()); }

// One lane's run on either plane.
class MyLane {
public:
    // The lane keeps references and raw pointers into `body`, so the body, the spans, the pipe and
    // the token must all outlive it.
    MyLane(const MyBody::Fields& body, const Spans& spans, Pipe& pipe, const platform::CancelToken& cancel)
        : body_(body), spans_(spans), pipe_(pipe), cancel_(cancel) {
        // The lane's form, looked at per cell.
        if (const auto* v = std::get_if<std::vector<wire::rowbinary::RbColumn>>(&body.encs)) {
            form_ = LaneDialect::RowBinary;
            rb_ = v->data();
            n_ = v->size();
        } else if (const auto* p = std::get_if<std::vector<mycell::PgKind>>(&body.encs)) {
            form_ = LaneDialect::BinaryCopy;
            pg_ = p->data();
            n_ = p->size();
        } else if (const auto* t = std::get_if<std::vector<mycell::TsvKind>>(&body.encs)) {
            form_ = LaneDialect::MySqlText;
            tsv_ = t->data();
            n_ = t->size();
        }
        // MySqlText leaves the pointer null, which switches off the zero date and NUL checks in
        // cell(): its values pass as the server gave them.
        if (form_ != LaneDialect::MySqlText) zero_dates_ = body.zero_dates.get();
        // One slot per key column, so that key_cell can store by key position.
        if (zero_dates_ != nullptr) key_cells_.resize(zero_dates_->key.size());
    }

    void run() {
        out_ = fresh_buffer();
        // The header is written once, before the first span, and the trailer once, after the last:
        // all spans of a lane form a single COPY stream. A lane that gets no rows still sends
        // both.
        if (form_ == LaneDialect::BinaryCopy) wire::pgcopy::header(out_);
        const bool raw = body_.kinds != nullptr;
        std::optional<wire::MyWire> wire;
        if (raw) {
            wire::MyConnectControl control;
            control.cancel = cancel_;
            wire.emplace(wire::MyWire::connect(*body_.url, control));
            // Runs before any span, since a raw connection does not come from the pool and has not
            // had the pool's session statement.
            wire->exec(kReadSessionSql);
        }
        while (std::optional<std::string> stmt = spans_.next()) {
            if (raw) {
                raw_span(*wire, *stmt);
            } else {
                pooled_span(*stmt);
            }
        }
        if (form_ == LaneDialect::BinaryCopy) wire::pgcopy::trailer(out_);
        // Nothing left in the buffer means that hand_on has sent and counted every row, or that
        // there was none.
        if (!out_.empty()) {
            report_rows();
            pipe_.send(std::move(out_));
        }
        if (body_.debug) {
            char line[160];
            std::snprintf(line, sizeof line,
                          raw ? "[my raw transfer] fetch(wire)=%.1fs encode(cpu)=%.1fs send(backpressure)=%.1fs\n"
                              : "[my worker] fetch(wire+parse)=%.1fs encode(cpu)=%.1fs send(backpressure)=%.1fs\n",
                          seconds(fetch_), seconds(encode_), seconds(send_));
            progress::write_stderr(line);
        }
        // A goodbye, as the probe says it: a finished lane is no aborted client
        // on the server. A failed lane just drops its connection.
        if (wire) {
            // The rows have all been sent by now, so a goodbye that fails must not fail the lane.
            try {
                wire->quit();
            } catch (const Error&) {
            }
        }
    }

private:
    static double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

    // A chunk of 1,048,576 bytes reserves 1,114,112, so a row that runs slightly over the chunk
    // does not make the string grow.
    std::string fresh_buffer() const {
        std::string s;
        s.reserve(body_.chunk + kMyBufferRoom);
        return s;
    }

    // None without debug, which makes add_since do nothing, so an ordinary run reads no clock per
    // row.
    std::optional<Clock::time_point> mark() const {
        return body_.debug ? std::optional<Clock::time_point>(Clock::now()) : std::nullopt;
    }
    static void add_since(const std::optional<Clock::time_point>& from, Clock::duration& sum) {
        if (from) sum += Clock::now() - *from;
    }

    // Counts whole rows only. A row whose value was cut across buffers is counted with the buffer
    // that follows its end, not with the ones that carried its pieces.
    void report_rows() {
        progress::add_rows(unreported_);
        unreported_ = 0;
    }

    // After each whole row: a buffer of the chunk size or more goes to the loader.
    void row_done() {
        ++unreported_;
        // With a chunk of 0 this test never holds, so every row is handed on by itself.
        if (out_.size() < body_.chunk) return;
        hand_on();
    }

    void hand_on() {
        std::optional<std::string> spare = pipe_.spare_buffer();
        std::string next;
        // A spare that a wide row made grow past the usual size is not reused; otherwise the lane
        // would hold that memory for the rest of the read.
        if (spare && spare->capacity() <= body_.chunk + kMyBufferRoom) {
            spare->clear();
            next = std::move(*spare);
        } else {
            next = fresh_buffer();
        }
        // The lane gets its next buffer before the send, so out_ is ready for more bytes when send
        // returns, even in the middle of a value.
        std::string full = std::exchange(out_, std::move(next));
        const Clock::time_point start = Clock::now();
        report_rows();
        pipe_.send(std::move(full));
        // A value passed in pieces calls this from inside cell(), so the time of such a send is
        // counted under encode as well.
        if (body_.debug) send_ += Clock::now() - start;
    }

    // Binary COPY puts the number of fields before each row; the other forms have no row prefix.
    void begin_row() {
        if (form_ == LaneDialect::BinaryCopy) wire::pgcopy::tuple_start(static_cast<int16_t>(n_), out_);
    }
    // The order matters: a zero date may turn into NULL, so it is settled first, then NUL, and
    // only then is anything written. A refused cell writes nothing, which leaves the row's bytes
    // incomplete; both planes therefore check refused_ before they end the row.
    void cell(size_t i, mycell::Cell c) {
        if (c && zero_dates_ != nullptr && zero_dates_->zero(i, *c)) {
            // A NULL the destination refuses: the row is refused once it is read whole.
            if (zero_dates_->refused[i] != 0) {
                // Only the first refused cell of a row is kept, with a copy of its text for the
                // message.
                if (!refused_) refused_ = std::pair<size_t, std::string>(i, std::string(*c));
                return;
            }
            // The destination takes NULL here, so the cell goes on as one and the encoders below
            // write their own NULL.
            c.reset();
        }
        if (c && zero_dates_ != nullptr && zero_dates_->nul(i, *c)) {
            if (!refused_) refused_ = std::pair<size_t, std::string>(i, std::string(*c));
            return;
        }
        // A chunk of 0 asks for every row in a buffer of its own, values whole.
        if (c && body_.chunk > 0 && c->size() > body_.chunk && passed_in_pieces(i, *c)) return;
        if (form_ == LaneDialect::BinaryCopy) {
            mycell::encode_pg(c, i, pg_[i], out_);
        } else if (form_ == LaneDialect::RowBinary) {
            mycell::encode_value(c, i, rb_[i], out_);
        } else {
            if (i) out_.push_back('\t');
            if (c) {
                mycell::tsv_write(tsv_[i], *c, out_);
            } else {
                // The NULL mark of MySQL's text format. It goes out unescaped, so a real value of
                // the same two characters stays distinct once its backslash is escaped.
                out_ += "\\N";
            }
        }
    }
    // A value wider than a chunk is written a piece at a time, each full
    // buffer handed on as it fills, where the lane's form lets a buffer end
    // inside a value (both are byte streams to their loaders): a lane then
    // holds such a value only in its read buffer. False, having written
    // nothing, for a value whose encoding needs all of it at once.
    bool passed_in_pieces(size_t i, std::string_view v) {
        if (form_ == LaneDialect::MySqlText) {
            const mycell::TsvKind::Tag tag = tsv_[i].tag;
            // Returns before the tab is written, because cell() then writes both the tab and the
            // value itself.
            if (tag != mycell::TsvKind::Tag::Text && tag != mycell::TsvKind::Tag::Bytes) return false;
            if (i) out_.push_back('\t');
        } else if (form_ == LaneDialect::BinaryCopy) {
            const mycell::PgKind kind = pg_[i];
            if (kind == mycell::PgKind::Json) {
                // The length sent counts the version byte too, so the longest value that passes is
                // 2,147,483,646 bytes, one less than for Text and Bytes below.
                if (v.size() >= INT32_MAX) return false;  // the encoder refuses it
                wire::append_be32(out_, static_cast<uint32_t>(v.size() + 1));
                out_.push_back('\x01');  // jsonb version
            } else if (kind == mycell::PgKind::Text || kind == mycell::PgKind::Bytes) {
                if (v.size() > INT32_MAX) return false;
                // COPY wants the length before the bytes. It is known here because the value
                // already lies whole in the read buffer; only the writing is cut.
                wire::append_be32(out_, static_cast<uint32_t>(v.size()));
            } else {
                return false;
            }
        } else {
            return false;
        }
        while (!v.empty()) {
            // Escaping at most doubles a piece: it stays within the
            // room the buffer was made with.
            const size_t room = out_.size() < body_.chunk ? body_.chunk - out_.size() : 0;
            // With a chunk of 1000 and 400 bytes in the buffer, the room is 600 and the piece 300,
            // which escaping can bring to 600 at most. The minimum of 1 keeps the loop moving when
            // the room is down to a single byte.
            const size_t n = std::min(v.size(), std::max<size_t>(room / 2, 1));
            if (form_ == LaneDialect::BinaryCopy) {
                out_.append(v.data(), n);
            } else {
                // The cut is made in the source text, before escaping, so an escape pair is never
                // split between two buffers.
                wire::mytsv::tsv_escape(v.substr(0, n), out_);
            }
            v.remove_prefix(n);
            if (out_.size() >= body_.chunk) hand_on();
        }
        return true;
    }

    // Stores the cell at its place in the key; columns outside the key are passed over.
    void key_cell(size_t i, mycell::Cell c) {
        const std::vector<size_t>& key = zero_dates_->key;
        const auto at = std::find(key.begin(), key.end(), i);
        if (at != key.end()) key_cells_[static_cast<size_t>(at - key.begin())] = c;
    }
    // Needs refused_ to be set and the key cells of the same row to be collected. Both planes call
    // it before they fetch the next row, while those cells still belong to the current one.
    [[noreturn]] void refuse_row() { throw zero_dates_->refusal(refused_->first, refused_->second, key_cells_); }

    // Only the text form marks the end of a row; a COPY row ends by its field count.
    void end_row() {
        if (form_ == LaneDialect::MySqlText) out_.push_back('\n');
    }

    void raw_span(wire::MyWire& wire, const std::string& stmt) {
        const std::vector<mycell::ArKind>& kinds = *body_.kinds;
        const wire::MyPrepared st = wire.prepare(stmt);
        // The raw cells are decoded by `kinds` alone, so a differing count would put values under
        // the wrong columns. The check comes before the span begins and any row is read.
        if (st.columns != kinds.size()) {
            throw Error::transfer("mysql wire: span returned " + std::to_string(st.columns) + " columns, planned " +
                                  std::to_string(kinds.size()));
        }
        wire.exec(kSpanBeginSql);
        wire.execute(st.id);
        for (;;) {
            const auto fetch_from = mark();
            const std::optional<std::span<const uint8_t>> row = wire.next_row();
            add_since(fetch_from, fetch_);
            if (!row) break;
            const auto encode_from = mark();
            begin_row();
            wire::walk_raw_cells(*row, kinds, [this](size_t i, mycell::Cell c) { cell(i, c); });
            // Looked at only after the whole row, since a key column may come after the refused
            // one. The row is then walked a second time for its key, a cost that only a failing
            // read pays.
            if (refused_) {
                wire::walk_raw_cells(*row, kinds, [this](size_t i, mycell::Cell c) { key_cell(i, c); });
                refuse_row();
            }
            end_row();
            add_since(encode_from, encode_);
            row_done();
        }
        // The connection serves the lane's next spans too, and each prepares a statement of its
        // own: left open, they would pile up on the server.
        wire.close_stmt(st.id);
        wire.exec(kSpanEndSql);
    }

    // Takes a connection for this span alone and gives it back at the end, unlike the raw plane,
    // which keeps one for the whole lane.
    void pooled_span(const std::string& stmt) {
        const platform::CancelCheck cancelled = platform::check_of(cancel_);
        // The first fetch time also takes in the wait for a pooled connection and the opening
        // statement.
        auto fetch_from = mark();
        try {
            // The connection is declared first: the row stream must end before it goes back.
            platform::MyPooledConn conn = body_.pool->acquire(cancelled);
            conn->exec(kSpanBeginSql, cancelled);
            {
                // The inner block ends the row stream before kSpanEndSql runs, as the connection
                // cannot take another statement while a result is still being read.
                platform::MyRowStream rows = conn->stream(stmt, cancelled);
                for (;;) {
                    if (!rows.next(cancelled)) break;
                    add_since(fetch_from, fetch_);
                    const auto encode_from = mark();
                    begin_row();
                    for (size_t i = 0; i < n_; ++i) cell(i, wire::raw_cell(rows, i));
                    if (refused_) {
                        for (size_t i = 0; i < n_; ++i) key_cell(i, wire::raw_cell(rows, i));
                        refuse_row();
                    }
                    end_row();
                    add_since(encode_from, encode_);
                    row_done();
                    // Starts again after row_done, so that time spent waiting on the pipe is not
                    // counted as fetch.
                    fetch_from = mark();
                }
            }
            conn->exec(kSpanEndSql, cancelled);
        } catch (const platform::MyError& e) {
            // Only driver errors are reworded. A refused row or a failure of the pipe that is
            // thrown as another type passes through unchanged.
            throw my_read_failed(e);
        }
    }

    const MyBody::Fields& body_;
    const Spans& spans_;
    Pipe& pipe_;
    const platform::CancelToken& cancel_;
    LaneDialect form_ = LaneDialect::BinaryCopy;
    // Just one of these three pointers is set, the one that matches form_, and it holds n_
    // entries.
    const wire::rowbinary::RbColumn* rb_ = nullptr;
    const mycell::PgKind* pg_ = nullptr;
    const mycell::TsvKind* tsv_ = nullptr;
    const ZeroDates* zero_dates_ = nullptr;
    std::optional<std::pair<size_t, std::string>> refused_;  // a refused zero date or NUL: its column and cell
    // Filled only for a row that is about to be refused.
    std::vector<mycell::Cell> key_cells_;
    size_t n_ = 0;
    std::string out_;
    uint64_t unreported_ = 0;
    Clock::duration fetch_{};
    Clock::duration encode_{};
    Clock::duration send_{};
};

}  // namespace

// The lane's own count feeds the progress display only; the tally returned takes nothing from it.
RowTally MyBody::run(Pipe& pipe, const platform::CancelToken& cancel) {
    MyLane(fields_, spans_, pipe, cancel).run();
    return RowTally::by_loader();
}

}  // namespace quarry::source
