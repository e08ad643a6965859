#include "core/wire/pg/replication.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "core/common/run_context.h"
#include "core/common/error.h"
#include "core/wire/pg/lsn.h"
#include "core/wire/pg/pgconn.h"
#include "core/wire/pg/pgio.h"
#include "core/wire/pg/pgmsg.h"
#include "core/wire/pg/pgtls.h"
#include "core/wire/pg/walsender.h"
#include "platform/socket.h"
#include "platform/utf8.h"

namespace quarry::wire {

namespace walsender {

namespace {

// A whole unsigned decimal with at most one leading "+"; nothing else.
std::optional<uint64_t> parse_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = uint64_t(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

Error silent(std::chrono::seconds silence) {
    return Error::transfer("log_based: replication stream silent for " + std::to_string(silence.count()) +
                           "s — the source's keepalives stopped (half-open connection?); aborting at the last "
                           "committed watermark");
}

}  // namespace

std::chrono::seconds silence_value(std::optional<std::string_view> raw) noexcept {
    if (!raw) return kDefaultSilence;
    auto v = parse_u64(*raw);
    if (!v || *v == 0 || *v > uint64_t(std::chrono::seconds::max().count())) return kDefaultSilence;
    return std::chrono::seconds(static_cast<int64_t>(*v));
}

uint64_t coalesce_value(std::optional<std::string_view> raw) noexcept {
    if (!raw) return kDefaultCoalesceUs;
    if (*raw == "0") return 0;
    if (raw->size() == 3 && (((*raw)[0] | 0x20) == 'o') && (((*raw)[1] | 0x20) == 'f') && (((*raw)[2] | 0x20) == 'f'))
        return 0;
    auto v = parse_u64(*raw);
    if (!v || *v == 0) return kDefaultCoalesceUs;
    return *v;
}

std::optional<bool> pg_binary_value(std::optional<std::string_view> raw) noexcept {
    if (!raw) return std::nullopt;
    if (*raw == "1" || *raw == "on" || *raw == "true") return true;
    if (*raw == "0" || *raw == "off" || *raw == "false") return false;
    return std::nullopt;
}

std::optional<bool> pg_binary_setting() { return run_context::settings().pg_binary; }

FrameScanner::FrameScanner()
    : FrameScanner(std::chrono::seconds(static_cast<int64_t>(run_context::settings().replication_silence_secs)),
                   run_context::settings().read_coalesce_us) {}

FrameScanner::FrameScanner(std::chrono::seconds silence, uint64_t coalesce_us)
    : chunk_(std::make_shared_for_overwrite<uint8_t[]>(kScanBufferBytes)),
      cap_(kScanBufferBytes),
      last_arrival_(MonoClock::now()),
      silence_(silence),
      coalesce_us_(coalesce_us) {}

std::optional<Frame> FrameScanner::step() {
    size_t have = end_ - begin_;
    if (have <= 4) return std::nullopt;
    const uint8_t* p = chunk_.get() + begin_;
    uint32_t len = be32(p + 1);
    if (len < 4) throw Error::transfer("walsender: bad message length");
    if (len > kMaxMessageLen) throw too_large("walsender: ", len);
    if (have < size_t{len} + 1) return std::nullopt;
    Frame f{p[0], SharedBytes(chunk_, p + 5, len - 4)};
    begin_ += size_t{len} + 1;
    // Nobody else holds the chunk: its space can be reused from the start.
    if (begin_ == end_ && chunk_.use_count() == 1) begin_ = end_ = 0;
    return f;
}

void FrameScanner::make_room() {
    if (end_ < cap_) return;
    size_t have = end_ - begin_;
    size_t want = have + kScanBufferBytes;
    // A frame whose header is here says how much it needs: take it in one go
    // instead of growing a megabyte at a time.
    if (have >= 5) {
        uint32_t len = be32(chunk_.get() + begin_ + 1);
        if (len >= 4 && len <= kMaxMessageLen) want = std::max(want, size_t{len} + 1);
    }
    if (chunk_.use_count() == 1 && want <= cap_) {
        // Nothing handed out refers to this chunk: slide the partial frame
        // to the front.
        std::memmove(chunk_.get(), chunk_.get() + begin_, have);
    } else {
        auto grown = std::make_shared_for_overwrite<uint8_t[]>(want);
        if (have > 0) std::memcpy(grown.get(), chunk_.get() + begin_, have);
        chunk_ = std::move(grown);
        cap_ = want;
    }
    begin_ = 0;
    end_ = have;
}

void FrameScanner::push(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        make_room();
        size_t n = std::min(bytes.size(), cap_ - end_);
        std::memcpy(chunk_.get() + end_, bytes.data(), n);
        end_ += n;
        bytes = bytes.subspan(n);
    }
    last_arrival_ = MonoClock::now();
}

bool FrameScanner::refill(ReadBuffer& reader, platform::TcpSocket& socket, std::optional<MonoClock::time_point> limit) {
    const std::chrono::microseconds pause(std::min(coalesce_us_, kMaxCoalesceUs));
    // Only a stream that is flowing gathers: on one that is quiet (a follow
    // between sparse commits) the pause would find nothing, and the read
    // would wait after it all the same, one more wake-up per read.
    if (coalesce_us_ > 0 && begin_ == end_ && flowing_) std::this_thread::sleep_for(pause);
    std::span<const uint8_t> held = reader.buffered();
    if (!held.empty()) {
        push(held);
        reader.consume(held.size());
        return true;
    }
    make_room();
    // A deadline past what the clock can hold means no limit.
    std::optional<MonoClock::time_point> deadline;
    if (silence_ < std::chrono::duration_cast<std::chrono::seconds>(MonoClock::duration::max())) {
        auto span = std::chrono::duration_cast<MonoClock::duration>(silence_);
        if (last_arrival_.time_since_epoch() <= MonoClock::duration::max() - span) deadline = last_arrival_ + span;
    }
    bool silence_first = true;
    if (limit && (!deadline || *limit < *deadline)) {
        deadline = limit;
        silence_first = false;
    }
    // The socket is read even when the deadline has passed: a consumer that
    // paused must first see what arrived meanwhile; only an empty socket is
    // silence (the wait then fails at once).
    // A wake or the deadline ends the read softly: the drain is woken and
    // timed out about as often as it reads, and a throw per window costs.
    struct Soft {
        platform::TcpSocket& socket;
        ~Soft() {
            socket.set_soft_reads(false);
            socket.set_deadline(std::nullopt);
        }
    } soft{socket};
    socket.set_deadline(deadline);
    socket.set_soft_reads(true);
    size_t n;
    const MonoClock::time_point asked = MonoClock::now();
    try {
        n = reader.read_direct({chunk_.get() + end_, cap_ - end_});
    } catch (const platform::IoError& e) {
        flowing_ = false;
        throw io_err(e);
    }
    if (n == 0) {
        flowing_ = false;
        switch (socket.early_end()) {
            case platform::EarlyEnd::Woken: return false;  // like reaching the limit, the caller decides
            case platform::EarlyEnd::Deadline:
                if (!silence_first) return false;
                throw silent(silence_);
            case platform::EarlyEnd::None: break;
        }
        throw Error::transfer("walsender: stream ended unexpectedly");
    }
    end_ += n;
    last_arrival_ = MonoClock::now();
    // Bytes that came within a pause's time of asking: the stream flows.
    flowing_ = last_arrival_ - asked < pause;
    return true;
}

std::optional<Frame> FrameScanner::next_raw(ReadBuffer& reader, platform::TcpSocket& socket,
                                            std::optional<MonoClock::time_point> limit) {
    for (;;) {
        if (auto f = step()) return f;
        if (!refill(reader, socket, limit)) return std::nullopt;
    }
}

}  // namespace walsender

namespace {

using walsender::Frame;

// Names go into START_REPLICATION as they are: only plain lower-case names
// can be inserted without quoting.
void check_name(std::string_view what, std::string_view name) {
    bool ok = !name.empty() && name.size() <= 63 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
    if (!ok)
        throw Error::invalid_input("walsender: " + std::string(what) + " " + walsender::quote_text(name) +
                                   " must be 1 to 63 characters of a-z, 0-9 and _");
}

uint64_t be_u64(const uint8_t* p) { return (uint64_t{walsender::be32(p)} << 32) | walsender::be32(p + 4); }

void put_be64(std::vector<uint8_t>& out, uint64_t v) {
    walsender::put_be32(out, uint32_t(v >> 32));
    walsender::put_be32(out, uint32_t(v));
}

Error stream_server_error(const SharedBytes& body) {
    return Error::transfer("walsender: " + walsender::parse_error(body.span()).message());
}

}  // namespace

void Walsender::start_replication(std::string_view slot, std::string_view publication, uint64_t start, bool binary,
                                  bool in_progress) {
    if (copy_both_) throw std::logic_error("start_replication during CopyBoth");
    received_ = 0;
    check_name("replication slot", slot);
    check_name("publication", publication);
    auto workmem = walsender::decode_workmem_override();
    if (workmem) {
        std::string value;
        for (char c : *workmem)
            if (c != '\'') value.push_back(c);
        try {
            (void)simple_query("SET logical_decoding_work_mem = '" + value + "'");
        } catch (const Error&) {
            // The setting only tunes when large transactions are streamed.
        }
    }
    std::string head = "START_REPLICATION SLOT \"" + std::string(slot) + "\" LOGICAL " + lsn_to_string(start) +
                       " (\"proto_version\" '";
    std::string pub = "', \"publication_names\" '" + std::string(publication) + "'";
    const std::string streaming = in_progress ? ", \"streaming\" 'true'" : "";
    binary_stream_ = false;
    if (binary) {
        try {
            (void)simple_query(head + "2" + pub + streaming + ", \"binary\" 'true')");
        } catch (const Error&) {
            // An older server or plugin: the next variant asks for less.
        }
        if (copy_both_) binary_stream_ = true;
    }
    if (!copy_both_) {
        try {
            (void)simple_query(head + "2" + pub + streaming + ")");
        } catch (const Error&) {
        }
    }
    if (!copy_both_) (void)simple_query(head + "1" + pub + ")");
    if (!copy_both_) throw Error::transfer("walsender: START_REPLICATION did not enter copy mode");
    scanner_ = std::make_unique<walsender::FrameScanner>();
}

std::optional<walsender::ReplEvent> Walsender::next_event() {
    bool ended = false;
    return next_event_until(std::nullopt, {-1, -1, -1}, ended);
}

std::optional<walsender::ReplEvent> Walsender::next_event_until(std::optional<walsender::MonoClock::time_point> limit,
                                                                std::array<int, 3> wake_fds, bool& ended) {
    if (!copy_both_ || !scanner_) throw std::logic_error("next_event outside CopyBoth");
    ended = false;
    struct Unwake {
        platform::TcpSocket& socket;
        ~Unwake() { socket.set_wake_fd(-1); }
    } unwake{*socket_};
    socket_->set_wake_fd(wake_fds[0], wake_fds[1], wake_fds[2]);
    for (;;) {
        std::optional<Frame> next = scanner_->next_raw(*reader_, *socket_, limit);
        if (!next) return std::nullopt;
        Frame& f = *next;
        switch (f.tag) {
            case 'N': continue;
            case 'E': throw stream_server_error(f.body);
            case 'c':
                copy_both_ = false;
                ended = true;
                return std::nullopt;
            case 'd': {
                const SharedBytes& p = f.body;
                uint8_t kind = p.empty() ? 0 : p.data()[0];
                if (kind == 'w') {
                    if (p.size() <= 24) throw Error::transfer("walsender: truncated CopyData frame");
                    received_ = std::max(received_, be_u64(p.data() + 1));
                    return walsender::XLogData{be_u64(p.data() + 1), p.slice(25)};
                }
                if (kind == 'k') {
                    if (p.size() <= 8) throw Error::transfer("walsender: truncated CopyData frame");
                    // A keep-alive comes alone: after it, changes are awaited rather than gathered.
                    if (scanner_->pending().empty()) scanner_->settle();
                    received_ = std::max(received_, be_u64(p.data() + 1));
                    return walsender::Keepalive{be_u64(p.data() + 1), p.size() >= 18 && p.data()[17] == 1};
                }
                throw Error::transfer("walsender: unknown CopyData frame");
            }
            default: throw Error::transfer("walsender copy: unexpected message " + walsender::quote_tag(f.tag));
        }
    }
}

void Walsender::standby_status(uint64_t position, bool reply_requested) {
    using namespace std::chrono;
    constexpr int64_t kPgEpochShiftUs = 946'684'800'000'000;
    int64_t now_us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    std::vector<uint8_t> body;
    body.reserve(34);
    body.push_back('r');
    // Written (received), flushed and applied.
    put_be64(body, std::max(received_, position));
    put_be64(body, position);
    put_be64(body, position);
    put_be64(body, static_cast<uint64_t>(now_us - kPgEpochShiftUs));
    body.push_back(reply_requested ? 1 : 0);
    send_msg('d', body);
}

void Walsender::stop_replication() {
    if (!copy_both_) return;
    send_msg('c', {});
    // Whatever happens below, the conversation is over for this side.
    struct Leave {
        Walsender& ws;
        ~Leave() {
            ws.copy_both_ = false;
            ws.scanner_.reset();
        }
    } leave{*this};
    auto limit = walsender::MonoClock::now() + walsender::kStopTimeLimit;
    std::optional<Error> pending;
    for (;;) {
        auto f = scanner_->next_raw(*reader_, *socket_, limit);
        if (!f) {
            if (pending) throw *pending;
            throw Error::transfer("walsender: the server did not finish the replication conversation within " +
                                  std::to_string(walsender::kStopTimeLimit.count()) +
                                  "s — the connection is half-open (a firewall or load balancer reaped it). The "
                                  "window's data is unaffected; re-run to continue from the watermark.");
        }
        if (f->tag == 'E') pending = stream_server_error(f->body);
        if (f->tag == 'Z') break;
    }
    // Bytes after ReadyForQuery belong to the next query.
    (void)reader_->put_back(scanner_->pending());
    if (pending) throw *pending;
}

}  // namespace quarry::wire
