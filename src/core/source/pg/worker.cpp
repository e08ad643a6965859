#include "core/source/pg/worker.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/run_context.h"
#include "core/source/pg/read_session.h"
#include "core/wire/codec/pgcopy.h"
#include "core/wire/pg/pgconn.h"
#include "core/wire/pg/pgmsg.h"
#include "core/wire/pg/tls_reading.h"
#include "core/wire/pg/walsender.h"
#include "platform/pq.h"

namespace quarry::source {

std::optional<bool> raw_copy_switch(const char* raw_copy) noexcept {
    const std::string_view v = raw_copy != nullptr ? std::string_view(raw_copy) : std::string_view();
    if (raw_copy != nullptr && v == "0") return false;
    if (raw_copy != nullptr && v == "1") return true;
    return std::nullopt;
}

PgPlane plane_for(const PgReadMode& mode, const char* raw_copy, bool wide_rows) noexcept {
    return plane_of(mode, raw_copy_switch(raw_copy), wide_rows);
}

PgPlane plane_of(const PgReadMode& mode, std::optional<bool> raw_copy, bool wide_rows) noexcept {
    if (mode.text()) return PgPlane::Pooled;
    if (raw_copy) return *raw_copy ? PgPlane::Raw : PgPlane::Pooled;
    // libpq hands a CopyData message over only whole, after gathering it in
    // its own buffer: a lane of rows wider than a chunk reads through the
    // engine's client, which passes a value on in pieces.
    const bool raw_by_default = std::holds_alternative<PgReadMode::Framed>(mode.mode) ||
                                std::holds_alternative<PgReadMode::RowBinary>(mode.mode) || wide_rows;
    return raw_by_default ? PgPlane::Raw : PgPlane::Pooled;
}

uint64_t row_copies(const PgReadMode& mode, PgPlane plane) noexcept {
    // The pooled plane: libpq's input buffer (grown by doubling to hold the
    // whole message) and the copy PQgetCopyData returns.
    const uint64_t read = plane == PgPlane::Pooled ? 3 : 0;
    // A transcoder holds the row it has begun in a carry grown by doubling
    // (room for up to two copies), and writes the row whole.
    const bool passed_on = std::holds_alternative<PgReadMode::Binary>(mode.mode) ||
                           std::holds_alternative<PgReadMode::Framed>(mode.mode) || mode.text();
    return read + (passed_on ? 0 : 3);
}

namespace {

// The raw plane parses statements the way the pool's sessions do.
constexpr const char* kBeginReadOnly = "BEGIN READ ONLY";

constexpr std::string_view kRawSessionSetup = "SET bytea_output = 'hex'; SET standard_conforming_strings = on";

std::string_view view_of(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Error copy_failed(std::string_view cause) { return Error::transfer("COPY OUT: " + std::string(cause)); }
Error read_failed(std::string_view cause) { return Error::transfer("pg read: " + std::string(cause)); }
Error ended_mid_stream() { return Error::transfer("pg binary COPY ended mid-stream"); }

std::optional<wire::Walsender> open_raw_plane(const std::string& url, const std::string* identity,
                                              const platform::CancelToken& cancel) {
    try {
        // The own client must check the server no less than the pool does.
        if (!wire::own_tls_as_strict(url)) return std::nullopt;
        wire::walsender::ConnectControl control;
        control.cancel = cancel;
        wire::Walsender ws = wire::Walsender::connect_with(url, std::nullopt, false, control);
        std::string setup(kRawSessionSetup);
        setup.append("; ").append(kSessionIdentitySql);
        const wire::walsender::Rows rows = ws.simple_query(setup);
        if (identity != nullptr && (rows.size() != 1 || session_identity(rows[0]) != *identity)) {
            return std::nullopt;
        }
        return ws;
    } catch (const Error&) {
        // The pooled plane reads every span instead; nothing is reported.
        return std::nullopt;
    }
}

class CopyOut {
public:
    CopyOut(const PgBody::Fields& body, const Spans& spans, Pipe& pipe, const platform::CancelToken& cancel)
        : body_(body), spans_(spans), pipe_(pipe), cancel_(cancel), cancelled_(platform::check_of(cancel)) {}

    void run() {
        out_ = fresh_buffer();
        const bool binary = std::holds_alternative<PgReadMode::Binary>(body_.mode.mode);
        if (binary) wire::pgcopy::header(out_);
        if (plane_of(body_.mode, run_context::settings().raw_copy, body_.wide_rows) == PgPlane::Raw) {
            raw_ = open_raw();
        }
        while (std::optional<std::string> stmt = spans_.next()) {
            if (raw_) {
                raw_span(*stmt);
            } else {
                pooled_span(*stmt);
            }
        }
        if (binary) wire::pgcopy::trailer(out_);
        if (!out_.empty()) pipe_.send(std::move(out_));
    }

private:
    // ---- buffers ----

    std::string fresh_buffer() const {
        std::string s;
        s.reserve(body_.chunk + kBufferRoom);
        return s;
    }

    std::string next_buffer() {
        std::optional<std::string> spare = pipe_.spare_buffer();
        // A buffer a wide value once stretched is let go rather than kept
        // circulating at that size.
        if (spare && spare->capacity() <= body_.chunk + kBufferRoom) {
            spare->clear();
            return std::move(*spare);
        }
        return fresh_buffer();
    }

    void flush_if_full() {
        if (out_.size() < body_.chunk) return;
        std::string full = std::exchange(out_, next_buffer());
        pipe_.send(std::move(full));
    }

    // Pushes a piece through the span's state in parts that fill the lane
    // buffer up to the chunk size, handing each full buffer on: a value longer
    // than a chunk crosses the lane in chunk-sized buffers, never in one.
    void push(SpanState& state, std::string_view piece) {
        do {
            const size_t room = out_.size() < body_.chunk ? body_.chunk - out_.size() : 1;
            const size_t n = std::min(room, piece.size());
            state.push(piece.substr(0, n), out_);
            piece.remove_prefix(n);
            flush_if_full();
        } while (!piece.empty());
    }

    // ---- raw plane ----

    std::optional<wire::Walsender> open_raw() { return open_raw_plane(*body_.url, body_.identity.get(), cancel_); }

    // A read's spans carry the caller's filter: they run in read-only
    // transactions, so that no function the filter calls can write.
    [[nodiscard]] bool read_only_tx() const {
        return !body_.snapshot && std::holds_alternative<PgReadMode::Framed>(body_.mode.mode);
    }

    void raw_span(const std::string& stmt) {
        wire::Walsender& ws = *raw_;
        if (body_.snapshot) {
            try {
                std::string begin(kBeginSnapshotRead);
                begin.append("; ").append(set_snapshot_sql(*body_.snapshot));
                (void)ws.simple_query(begin);
            } catch (const Error& e) {
                throw snapshot_failed(e.message());
            }
        } else if (read_only_tx()) {
            try {
                (void)ws.simple_query(kBeginReadOnly);
            } catch (const Error& e) {
                throw copy_failed(e.display());
            }
        }
        try {
            ws.copy_out_start(stmt);
        } catch (const Error& e) {
            throw copy_failed(e.message());
        }
        if (!std::holds_alternative<PgReadMode::Framed>(body_.mode.mode)) {
            window_loop(ws);
        } else if (pipe_.has_loader() && pipe_.framed_capable()) {
            framed_loop(ws);
        } else {
            forward_windows(ws);
        }
        if (body_.snapshot || read_only_tx()) {
            try {
                (void)ws.simple_query("COMMIT");
            } catch (const Error& e) {
                throw Error::transfer("COMMIT: " + e.message());
            }
        }
    }

    bool next_window(wire::Walsender& ws) {
        try {
            return ws.copy_out_next(window_, kCopyWindowTarget);
        } catch (const Error& e) {
            throw read_failed(e.message());
        }
    }

    void window_loop(wire::Walsender& ws) {
        SpanState state = SpanState::for_mode(body_.mode);
        while (next_window(ws)) push(state, view_of(window_));
        if (!state.complete()) throw ended_mid_stream();
    }

    // Every CopyData payload byte, the span's own header and trailer
    // included, in the windows the client reads.
    void forward_windows(wire::Walsender& ws) {
        while (next_window(ws)) {
            std::string buf = next_buffer();
            buf.assign(view_of(window_));
            pipe_.send(std::move(buf));
        }
    }

    static void refill(wire::Walsender& ws) {
        try {
            ws.co_refill();
        } catch (const Error& e) {
            throw read_failed(e.message());
        }
    }

    // Handles the non-CopyData message at the window's front; true once the
    // copy has ended.
    static bool control(wire::Walsender& ws) {
        try {
            return ws.co_control();
        } catch (const Error& e) {
            throw read_failed(e.message());
        }
    }

    // The loader reads whole rows straight out of the client's window.
    void framed_loop(wire::Walsender& ws) {
        for (;;) {
            const std::span<const uint8_t> window = ws.co_window();
            if (window.empty()) {
                refill(ws);
                continue;
            }
            const sink::FramedAnswer answer = pipe_.send_framed(window);
            if (answer.consumed > window.size()) {
                throw Error::transfer("framed send consumed " + std::to_string(answer.consumed) + " of " +
                                      std::to_string(window.size()) + " bytes");
            }
            ws.co_advance(answer.consumed);
            switch (answer.next) {
                case sink::FramedAnswer::Next::NeedMore: refill(ws); break;
                case sink::FramedAnswer::Next::Control:
                    if (control(ws)) return;
                    break;
                case sink::FramedAnswer::Next::PayloadLeft: forward_payloads(ws, answer.left); return;
            }
        }
    }

    // The rest of the span without framing: each run of payload bytes is
    // handed on as a buffer.
    void forward_payloads(wire::Walsender& ws, uint64_t left) {
        for (;;) {
            const std::span<const uint8_t> run = ws.co_payload(
                left, [&] { refill(ws); }, [&] { return control(ws); });
            if (run.empty()) return;
            std::string buf = next_buffer();
            buf.assign(view_of(run));
            pipe_.send(std::move(buf));
        }
    }

    // ---- pooled plane ----

    void pooled_span(const std::string& stmt) {
        platform::PgPooledConn pinned;
        if (body_.snapshot) {
            try {
                pinned = body_.pool.acquire(cancelled_);
            } catch (const platform::PgError& e) {
                throw Error::transfer(std::string("pin acquire: ") + e.what());
            }
            try {
                pinned->exec(kBeginSnapshotRead, cancelled_);
                pinned->exec(set_snapshot_sql(*body_.snapshot), cancelled_);
            } catch (const platform::PgError& e) {
                pinned = platform::PgPooledConn();
                throw snapshot_failed(e.what());
            }
        }
        if (read_only_tx()) {
            try {
                pinned = body_.pool.acquire(cancelled_);
                pinned->exec(kBeginReadOnly, cancelled_);
            } catch (const platform::PgError& e) {
                pinned = platform::PgPooledConn();
                throw copy_failed(e.what());
            }
        }
        platform::PgPooledConn lent;
        if (!pinned) {
            try {
                lent = body_.pool.acquire(cancelled_);
            } catch (const platform::PgError& e) {
                throw copy_failed(e.what());
            }
        }
        platform::PgConn& conn = pinned ? *pinned : *lent;
        try {
            conn.copy_out_start(stmt, cancelled_);
        } catch (const platform::PgError& e) {
            throw copy_failed(e.what());
        }
        SpanState state = SpanState::for_mode(body_.mode);
        for (;;) {
            std::optional<std::span<const uint8_t>> piece;
            try {
                piece = conn.copy_out_next(cancelled_);
            } catch (const platform::PgError& e) {
                throw read_failed(e.what());
            }
            if (!piece) break;
            push(state, view_of(*piece));
        }
        if (!state.complete()) throw ended_mid_stream();
        if (pinned) {
            try {
                pinned->exec("COMMIT", cancelled_);
            } catch (const platform::PgError&) {
                // The span's rows are all read; a transaction that only read
                // has nothing a failed COMMIT could lose.
            }
        }
    }

    const PgBody::Fields& body_;
    const Spans& spans_;
    Pipe& pipe_;
    const platform::CancelToken& cancel_;
    const platform::CancelCheck cancelled_;

    std::string out_;
    std::optional<wire::Walsender> raw_;
    std::vector<uint8_t> window_;
};

}  // namespace

bool raw_plane_usable(const std::string& url, const std::string* identity, const platform::CancelToken& cancel) {
    return open_raw_plane(url, identity, cancel).has_value();
}

std::string session_identity(const std::vector<std::optional<std::string>>& cells) {
    std::string out;
    for (const std::optional<std::string>& cell : cells) {
        if (cell) out += *cell;
        out += cell ? '\0' : '\1';  // no text of the server holds either
    }
    return out;
}

PgBody::PgBody(PgReadMode mode, platform::PgPool pool, std::shared_ptr<const std::string> url, size_t chunk,
               std::shared_ptr<const std::string> snapshot, Spans spans, std::shared_ptr<const std::string> identity,
               bool wide_rows)
    : fields_{std::move(mode),     std::move(pool),     std::move(url), chunk,
              std::move(snapshot), std::move(identity), wide_rows},
      spans_(std::move(spans)) {}

RowTally PgBody::run(Pipe& pipe, const platform::CancelToken& cancel) {
    copy_out_worker(fields_, spans_, pipe, cancel);
    return RowTally::by_loader();
}

void copy_out_worker(const PgBody::Fields& body, const Spans& spans, Pipe& pipe, const platform::CancelToken& cancel) {
    CopyOut(body, spans, pipe, cancel).run();
}

}  // namespace quarry::source
