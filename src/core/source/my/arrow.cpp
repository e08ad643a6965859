/*
 * Moves MySQL rows into Arrow batches, one worker per lane. run_arrow_lanes settles each column's
 * cell kind and picks one plane for the whole read, the engine's own wire client or the pool, then
 * gives every lane an ArrowBody with its own batch builder. A body's run wraps its members in an
 * ArrowLane, which takes span statements until none are left and feeds their rows cell by cell to
 * the builder. Full batches go out on the channel the lanes share. Batches do not follow span
 * borders, so the rows left over are sealed after the last span.
 */
#include "core/source/my/arrow.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <utility>

#include "core/common/debug.h"
#include "core/common/run_context.h"
#include "core/common/stderr.h"
#include "core/source/my/source.h"
#include "core/source/my/worker.h"
#include "core/wire/my/myrow.h"
#include "core/wire/my/mywire.h"

namespace quarry::source {

namespace {

namespace mycell = wire::mycell;
using wire::arrowcol::ArrowBatch;
using Clock = std::chrono::steady_clock;

// The builder's size is looked at once every this many rows.
constexpr uint32_t kReadyEvery = 64;

// Holds references to the body's members, the spans and the token, so all of them must outlive
// run(); ArrowBody::run keeps to this by using it as a temporary.
class ArrowLane {
public:
    ArrowLane(const ArrowBody::Fields& f, wire::arrowcol::BatchBuilder& builder, platform::Sender<ArrowItem>& tx,
              const Spans& spans, const platform::CancelToken& cancel)
        : f_(f), kinds_(*f.kinds), builder_(builder), tx_(tx), spans_(spans), cancel_(cancel) {}

    uint64_t run() {
        const bool raw = f_.url != nullptr;
        std::optional<wire::MyWire> conn;
        // The raw plane opens one connection for all the spans of the lane and sets its session
        // once, before the first statement is taken.
        if (raw) {
            wire::MyConnectControl control;
            control.cancel = cancel_;
            conn.emplace(wire::MyWire::connect(*f_.url, control));
            conn->exec(kReadSessionSql);
        }
        while (std::optional<std::string> stmt = spans_.next()) {
            if (raw) {
                raw_span(*conn, *stmt);
            } else {
                pooled_span(*stmt);
            }
        }
        if (!builder_.input_complete()) throw Error::transfer("pg binary COPY: stream ended without the trailer");
        // Rows that never reached the byte target are still in the builder here. The check on the
        // count keeps an empty batch off the channel.
        if (builder_.rows_pending() > 0) send(builder_.seal());
        // The send figure covers the batches sent from row_done; the last one, sealed just above,
        // is not timed.
        if (f_.debug) {
            char line[160];
            std::snprintf(line, sizeof line,
                          raw ? "[my raw worker] fetch(wire)=%.1fs decode(cpu)=%.1fs send(backpressure)=%.1fs\n"
                              : "[my arrow worker] fetch(wire+parse)=%.1fs decode(cpu)=%.1fs "
                                "send(backpressure)=%.1fs\n",
                          seconds(fetch_), seconds(decode_), seconds(send_));
            progress::write_stderr(line);
        }
        // All batches have been handed over by now, so a failed goodbye must not turn a complete
        // lane into an error.
        if (conn) {
            try {
                conn->quit();
            } catch (const Error&) {
            }
        }
        // Read after the last seal, so the leftover rows are counted too.
        return builder_.rows_sealed();
    }

private:
    static double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
    // Without debug no clock is read: the empty mark makes add_since add nothing, which spares two
    // clock calls per step of each row.
    std::optional<Clock::time_point> mark() const {
        return f_.debug ? std::optional<Clock::time_point>(Clock::now()) : std::nullopt;
    }
    static void add_since(const std::optional<Clock::time_point>& from, Clock::duration& sum) {
        if (from) sum += Clock::now() - *from;
    }

    void send(ArrowBatch batch) {
        // Any status but Ok means the batch did not reach the consumer, so the lane stops by
        // throwing instead of reading on.
        if (tx_.send(ArrowItem(std::move(batch)), cancel_) != platform::QueueStatus::Ok) {
            throw Error::transfer("read cancelled by consumer");
        }
    }

    // The count runs on across spans. A target reached at row 65 is noticed at row 128, so a batch
    // can run past its byte target by up to 63 rows.
    void row_done() {
        builder_.end_row();
        if (++ready_count_ < kReadyEvery) return;
        ready_count_ = 0;
        if (std::optional<ArrowBatch> ready = builder_.take_ready()) {
            const auto from = mark();
            send(std::move(*ready));
            add_since(from, send_);
        }
    }

    // A null becomes a default ArrowCell; any other cell is converted by the kind at the same
    // index, so kinds_ and the builder's columns must share one order.
    void append(size_t i, mycell::Cell c) {
        if (!c) {
            builder_.append_cell(i, wire::arrowcol::ArrowCell{});
            return;
        }
        builder_.append_cell(i, wire::ar_cell(*c, kinds_[i]));
    }

    void raw_span(wire::MyWire& conn, const std::string& stmt) {
        const wire::MyPrepared st = conn.prepare(stmt);
        // Cells are decoded by their position in kinds_, so a differing column count must end the
        // read before the statement runs.
        if (st.columns != kinds_.size()) {
            throw Error::transfer("mysql wire: span returned " + std::to_string(st.columns) + " columns, planned " +
                                  std::to_string(kinds_.size()));
        }
        // The rows are read to their end before the statement is closed and the span ended on the
        // same connection. A throw skips both, and the connection goes as run unwinds.
        conn.exec(kSpanBeginSql);
        conn.execute(st.id);
        for (;;) {
            const auto fetch_from = mark();
            const std::optional<std::span<const uint8_t>> row = conn.next_row();
            add_since(fetch_from, fetch_);
            if (!row) break;
            const auto decode_from = mark();
            wire::walk_raw_cells(*row, kinds_, [this](size_t i, mycell::Cell c) { append(i, c); });
            add_since(decode_from, decode_);
            row_done();
        }
        conn.close_stmt(st.id);
        conn.exec(kSpanEndSql);
    }

    // Unlike the raw plane, this takes a pooled connection for each span and gives it up when the
    // span ends.
    void pooled_span(const std::string& stmt) {
        const platform::CancelCheck cancelled = platform::check_of(cancel_);
        const size_t n = kinds_.size();
        try {
            platform::MyPooledConn conn = f_.pool->acquire(cancelled);
            conn->exec(kSpanBeginSql, cancelled);
            {
                // The row stream ends before the connection runs anything else.
                platform::MyRowStream rows = conn->stream(stmt, cancelled);
                // The mark is renewed after row_done, so decoding and sending do not count as
                // fetching. The sum after the loop adds the last call, the one that found no row.
                auto fetch_from = mark();
                while (rows.next(cancelled)) {
                    add_since(fetch_from, fetch_);
                    const auto decode_from = mark();
                    for (size_t i = 0; i < n; ++i) {
                        append(i, wire::raw_cell(rows, i));
                    }
                    add_since(decode_from, decode_);
                    row_done();
                    fetch_from = mark();
                }
                add_since(fetch_from, fetch_);
            }
            conn->exec(kSpanEndSql, cancelled);
        } catch (const platform::MyError& e) {
            throw Error::transfer(std::string("mysql read: ") + e.what());
        }
    }

    const ArrowBody::Fields& f_;
    const std::vector<mycell::ArKind>& kinds_;
    wire::arrowcol::BatchBuilder& builder_;
    platform::Sender<ArrowItem>& tx_;
    const Spans& spans_;
    const platform::CancelToken& cancel_;
    uint32_t ready_count_ = 0;
    Clock::duration fetch_{};
    Clock::duration decode_{};
    Clock::duration send_{};
};

}  // namespace

uint64_t ArrowBody::run(Spans spans, const platform::CancelToken& cancel) {
    return ArrowLane(fields_, builder_, tx_, spans, cancel).run();
}

uint64_t run_arrow_lanes(const MySqlSource& source, const TablePlan& plan, std::vector<std::string> stmts,
                         const std::vector<wire::arrowcol::ColumnKind>& kinds, uint64_t target, uint64_t lanes,
                         const platform::Sender<ArrowItem>& tx, const platform::CancelToken& cancel) {
    const std::shared_ptr<const std::string> url = source.shared_url();
    ArrowBody::Fields fields;
    std::vector<mycell::ArKind> ar;
    ar.reserve(plan.columns.size());
    // Every column's cell shape before any connection: a refused type ends the read here.
    for (const ColumnPlan& c : plan.columns) ar.push_back(mycell::my_ar(c).kind);
    fields.kinds = std::make_shared<const std::vector<mycell::ArKind>>(std::move(ar));
    fields.debug = progress::debug_enabled();
    if (!run_context::settings().my_raw_off) {
        // A reason here is not an error: the URL stays unset and the whole read moves to the pool,
        // so no lane differs from another.
        if (const std::optional<std::string> why = raw_plane_declined(*url, cancel)) {
            if (fields.debug) {
                progress::write_stderr("[my raw] canary failed: " + *why +
                                       " — the read continues on the pooled driver\n");
            }
        } else {
            fields.url = url;
        }
    }
    // A cancel that arrives during the plane check ends the read here, before a pool is set or a
    // lane is built.
    if (cancel.cancelled()) throw Error::cancelled("read cancelled by consumer");
    if (!fields.url) fields.pool = source.shared_pool();
    std::vector<std::unique_ptr<SpanBody>> bodies;
    // Each lane gets its own builder and its own copy of the sender; the kinds are shared through
    // their pointer.
    for (uint64_t i = 0; i < lanes; ++i) {
        bodies.push_back(std::make_unique<ArrowBody>(fields, wire::arrowcol::BatchBuilder(kinds, target), tx));
    }
    return run_tasks(std::move(stmts), std::move(bodies), cancel);
}

}  // namespace quarry::source
