// COPY OUT of the wire client: the copying reader scans the read buffer and
// hands over CopyData payloads as one byte stream; the window reader leaves
// the raw messages in a window that its caller reads in place.

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/wire/pg/pgtls.h"
#include "core/wire/pg/walsender.h"
#include "platform/socket.h"

namespace quarry::wire {

using walsender::io_err;

namespace {

// Shared by both readers for a read that returns 0 bytes. A COPY ends only with 'Z', so a closed
// socket before it is a failure and not an end of data.
Error closed_mid_stream() { return Error::transfer("copy_out: connection closed mid-stream"); }

Error stray_tag(uint8_t tag) { return Error::transfer("copy_out: unexpected message " + walsender::quote_tag(tag)); }

// The messages the copying reader accepts while a COPY runs.
bool copy_tag_allowed(uint8_t tag) {
    switch (tag) {
        case 'A':
        case 'C':
        case 'E':
        case 'N':
        case 'S':
        case 'Z':
        case 'c':
        case 'd': return true;
        default: return false;
    }
}

}  // namespace

// Sends the statement as a simple query and reads until 'H' announces the COPY, skipping notices
// and parameter changes. The co_ fields are reset first because an abandoned or failed COPY can
// leave half a header or body behind, which would be taken for the start of this stream.
void Walsender::copy_out_start(std::string_view sql) {
    if (copy_both_) throw std::logic_error("copy_out during CopyBoth");
    co_done_ = false;
    co_header_len_ = 0;
    co_tag_ = 0;
    co_remaining_ = 0;
    co_error_body_.clear();
    std::vector<uint8_t> body(sql.begin(), sql.end());
    // The protocol wants the query text terminated by a zero byte.
    body.push_back(0);
    send_msg('Q', body);
    for (;;) {
        walsender::Message m = read_message();
        switch (m.tag) {
            case 'H': return;
            case 'N':
            case 'S': break;
            case 'E': fail_after_drain(walsender::parse_error(m.body));
            default: throw stray_tag(m.tag);
        }
    }
}

// Fills `out` until it holds at least `want` bytes or the COPY ends. It can overshoot by one
// piece: with want 100 and 90 bytes held, a buffered 50-byte payload gives 140. The last data may
// come back short with true; false means the end with nothing left.
bool Walsender::copy_out_next(std::vector<uint8_t>& out, size_t want) {
    out.clear();
    if (co_done_) return false;
    for (;;) {
        std::span<const uint8_t> win = reader_->buffered();
        if (win.empty()) {
            size_t n;
            try {
                n = reader_->fill();
            } catch (const platform::IoError& e) {
                throw io_err(e);
            }
            if (n == 0) throw closed_mid_stream();
            win = reader_->buffered();
        }
        // Errors wait here until the scanned bytes are consumed, so that the drain does not read
        // them a second time.
        std::optional<Error> pending;
        bool ended = false;
        bool stop = false;
        size_t i = 0;
        // Actions at the end of a message body; true stops the scan.
        auto complete = [&]() -> bool {
            switch (co_tag_) {
                case 'd': return out.size() >= want;
                case 'E': {
                    pending = walsender::parse_error(co_error_body_);
                    co_error_body_.clear();
                    return true;
                }
                case 'Z': ended = true; return true;
                default: return false;
            }
        };
        while (i < win.size() && !stop) {
            // Inside a body, perhaps one begun in an earlier window or call. With 100 bytes due
            // and 40 in the window, 40 are taken and 60 stay in co_remaining_ for the next one.
            // Bodies other than 'd' and 'E' are skipped without copying.
            if (co_remaining_ > 0) {
                size_t take = static_cast<size_t>(std::min<uint64_t>(co_remaining_, win.size() - i));
                if (co_tag_ == 'd') out.insert(out.end(), win.data() + i, win.data() + i + take);
                else if (co_tag_ == 'E')
                    co_error_body_.insert(co_error_body_.end(), win.data() + i, win.data() + i + take);
                i += take;
                co_remaining_ -= take;
                if (co_remaining_ == 0) {
                    stop = complete();
                } else if (co_tag_ == 'd' && out.size() >= want) {
                    // A value wider than the window goes on in pieces: the
                    // rest of its message is read at the next call, so no
                    // buffer here ever holds a whole wide row.
                    stop = true;
                }
                continue;
            }
            const uint8_t* h;
            // The header is read in place only if it is whole and no part of it was gathered
            // before.
            if (co_header_len_ == 0 && win.size() - i >= 5) {
                h = win.data() + i;
                i += 5;
            } else {
                // A header split across reads is gathered here.
                size_t take = std::min<size_t>(5 - co_header_len_, win.size() - i);
                std::memcpy(co_header_ + co_header_len_, win.data() + i, take);
                co_header_len_ = static_cast<uint8_t>(co_header_len_ + take);
                i += take;
                if (co_header_len_ < 5) break;
                // Cleared for the next header; the bytes in co_header_ stay intact for the parse
                // below. A header split 3 and 2 gets here on the second window.
                co_header_len_ = 0;
                h = co_header_;
            }
            uint8_t tag = h[0];
            uint32_t len = walsender::be32(h + 1);
            // The length counts its own four bytes but not the tag, so a smaller value would wrap
            // in `len - 4`.
            if (len < 4) {
                pending = Error::transfer("copy_out: bad message length");
                break;
            }
            if (!copy_tag_allowed(tag)) {
                pending = stray_tag(tag);
                break;
            }
            // An error body is gathered whole, so it is held to the protocol's cap.
            if (tag == 'E' && len > walsender::kMaxMessageLen) {
                pending = walsender::too_large("copy_out: ", len);
                break;
            }
            co_tag_ = tag;
            co_remaining_ = len - 4;
            // An empty body never enters the branch above, so its message is completed here.
            if (co_remaining_ == 0) stop = complete();
        }
        // Releases exactly what was scanned. Later bytes stay buffered, and co_tag_ and
        // co_remaining_ remember a message that was cut.
        reader_->consume(i);
        if (pending) {
            co_done_ = true;
            fail_after_drain(std::move(*pending));
        }
        if (ended) {
            co_done_ = true;
            return !out.empty();
        }
        if (out.size() >= want) return true;
    }
}

// Adds at least one byte to the window or throws. It may move the buffer, so pointers into the
// window must be fetched again afterwards.
void Walsender::co_refill() {
    if (co_pos_ > 0) {
        co_buf_.erase_front(co_pos_);
        co_pos_ = 0;
    }
    // Bytes the reader already holds come before those still in the socket, so they must be
    // appended first.
    std::span<const uint8_t> held = reader_->buffered();
    if (!held.empty()) {
        co_buf_.append(held);
        reader_->consume(held.size());
        return;
    }
    if (co_buf_.capacity() - co_buf_.size() < walsender::kCopyWindowRoom)
        co_buf_.reserve(std::max(co_buf_.capacity() * 2, co_buf_.size() + walsender::kCopyWindowRoom));
    size_t n;
    try {
        n = reader_->read_direct(co_buf_.room());
    } catch (const platform::IoError& e) {
        throw io_err(e);
    }
    if (n == 0) throw closed_mid_stream();
    co_buf_.commit(n);
}

// Returns bytes read beyond the COPY's end to the reader. If they are not accepted, the window
// keeps them.
void Walsender::co_finish_window() noexcept {
    std::span<const uint8_t> rest = co_window();
    if (reader_->put_back(rest)) {
        co_buf_.clear();
        co_pos_ = 0;
    }
}

// Handles the message at the front of the window when it is not CopyData; a 'd' is refused as
// stray, so the caller must take those itself. Returns true once 'Z' has ended the COPY, false
// after skipping another message.
bool Walsender::co_control() {
    while (co_window().size() < 5) co_refill();
    const uint8_t* w = co_window().data();
    uint8_t tag = w[0];
    uint32_t len = walsender::be32(w + 1);
    if (len < 4) throw Error::transfer("copy_out: bad message length");
    if (len > walsender::kMaxMessageLen) throw walsender::too_large("copy_out: ", len);
    // The tag is checked before the body is awaited, so a stray message fails without further
    // reads.
    switch (tag) {
        case 'A':
        case 'C':
        case 'N':
        case 'S':
        case 'c':
        case 'Z':
        case 'E': break;
        default: throw stray_tag(tag);
    }
    while (co_window().size() < size_t{len} + 1) co_refill();
    // The refills may have moved the window. A message takes len + 1 bytes: a length of 5 means 6
    // with the tag.
    w = co_window().data();
    switch (tag) {
        case 'Z':
            co_pos_ += size_t{len} + 1;
            co_done_ = true;
            co_finish_window();
            return true;
        case 'E': {
            // Parsed before the drain, whose refills overwrite the bytes `w` points to.
            Error err = walsender::parse_error({w + 5, size_t{len} - 4});
            co_pos_ += size_t{len} + 1;
            co_done_ = true;
            co_drain_in_window();
            throw err;
        }
        default: co_pos_ += size_t{len} + 1; return false;
    }
}

// Discards messages of whatever tag up to and including 'Z', leaving the connection at a message
// boundary.
void Walsender::co_drain_in_window() {
    for (;;) {
        while (co_window().size() < 5) co_refill();
        const uint8_t* w = co_window().data();
        uint8_t tag = w[0];
        uint32_t len = walsender::be32(w + 1);
        // Without a usable length the next boundary cannot be found; returning lets the caller
        // throw the server's error.
        if (len < 4 || len > walsender::kMaxMessageLen) return;
        while (co_window().size() < size_t{len} + 1) co_refill();
        co_pos_ += size_t{len} + 1;
        if (tag == 'Z') {
            co_finish_window();
            return;
        }
    }
}

}  // namespace quarry::wire
