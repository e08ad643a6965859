#include "core/wire/my/mywire.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/wire/my/myurl.h"
#include "platform/byte_text.h"
#include "platform/digest.h"
#include "platform/keepalive.h"
#include "platform/socket.h"
#include "platform/tls.h"
#include "platform/utf8.h"

namespace quarry::wire {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kComQuit = 0x01;
constexpr uint8_t kComQuery = 0x03;
constexpr uint8_t kComBinlogDump = 0x12;
constexpr uint8_t kComStmtPrepare = 0x16;
constexpr uint8_t kComStmtExecute = 0x17;
constexpr uint8_t kComStmtClose = 0x19;

constexpr uint32_t kMaxPacketSize = 0x01000000;
constexpr uint8_t kUtf8mb4GeneralCi = 45;
constexpr std::string_view kNative = "mysql_native_password";
constexpr std::string_view kCachingSha2 = "caching_sha2_password";
constexpr std::string_view kTimeZone = "SET time_zone = '+00:00'";

void put_le(std::vector<uint8_t>& out, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t get_le(std::span<const uint8_t> b, size_t at, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= uint64_t{b[at + static_cast<size_t>(i)]} << (8 * i);
    return v;
}

std::string describe(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
    return std::to_string(d.count()) + "ms";
}

// Exactly `out.size()` bytes straight from the stream, before any buffer exists.
void read_exact(platform::ByteStream& stream, std::span<uint8_t> out) {
    while (!out.empty()) {
        const size_t n = stream.read_some(out);
        if (n == 0) throw platform::IoError::unexpected_eof();
        out = out.subspan(n);
    }
}

std::vector<uint8_t> handshake_response(uint32_t flags, const MyConnInfo& info, std::span<const uint8_t> auth,
                                        std::string_view plugin) {
    std::vector<uint8_t> out;
    out.reserve(64 + info.user.size() + auth.size() + info.database.size() + plugin.size());
    put_le(out, flags, 4);
    put_le(out, kMaxPacketSize, 4);
    out.push_back(kUtf8mb4GeneralCi);
    out.insert(out.end(), 23, 0);
    out.insert(out.end(), info.user.begin(), info.user.end());
    out.push_back(0);
    out.push_back(static_cast<uint8_t>(auth.size()));
    out.insert(out.end(), auth.begin(), auth.end());
    out.insert(out.end(), info.database.begin(), info.database.end());
    out.push_back(0);
    out.insert(out.end(), plugin.begin(), plugin.end());
    out.push_back(0);
    return out;
}

template <size_t N>
std::vector<uint8_t> xor_of(const std::array<uint8_t, N>& a, const std::array<uint8_t, N>& b) {
    std::vector<uint8_t> out(N);
    for (size_t i = 0; i < N; ++i) out[i] = a[i] ^ b[i];
    return out;
}

}  // namespace

Error my_io_err(const platform::IoError& e) {
    return Error::transfer("mysql wire: " + (e.eof() ? std::string("early eof") : e.text()));
}

Error my_unexpected(std::string_view what) { return Error::transfer("mysql wire: unexpected " + std::string(what)); }

Error my_parse_err(std::span<const uint8_t> body) {
    if (body.size() <= 1) return my_unexpected("truncated ERR packet");
    const auto code = static_cast<unsigned>(get_le(body, 0, 2));
    const size_t from = body.size() >= 8 && body[2] == '#' ? 8 : 2;
    const std::string_view msg(reinterpret_cast<const char*>(body.data()) + from, body.size() - from);
    return Error::transfer("mysql [" + std::to_string(code) + "]: " + platform::utf8_lossy(msg));
}

std::vector<uint8_t> binlog_dump_request(std::string_view file, uint32_t position, uint32_t server_id) {
    std::vector<uint8_t> out;
    out.reserve(11 + file.size());
    out.push_back(kComBinlogDump);
    put_le(out, position, 4);
    put_le(out, 0, 2);
    put_le(out, server_id, 4);
    out.insert(out.end(), file.begin(), file.end());
    return out;
}

uint32_t my_client_flags(uint32_t server, bool tls) noexcept {
    return (server & mycap::kEchoed) | mycap::kLongPassword | (tls ? mycap::kSsl : 0);
}

MyHandshake parse_handshake(std::span<const uint8_t> p) {
    if (p.empty() || (p[0] != 0x0A && p[0] != 0xFF)) throw my_unexpected("handshake protocol version");
    if (p[0] == 0xFF) throw my_parse_err(p.subspan(1));
    const auto zero = std::find(p.begin() + 1, p.end(), uint8_t{0});
    if (zero == p.end()) throw my_unexpected("handshake server version");
    const auto k = static_cast<size_t>(zero - p.begin());
    if (p.size() < k + 16) throw my_unexpected("short handshake");
    MyHandshake hs;
    hs.auth_data.assign(p.begin() + static_cast<long>(k + 5), p.begin() + static_cast<long>(k + 13));
    hs.capabilities = static_cast<uint32_t>(get_le(p, k + 14, 2));
    std::optional<size_t> plugin_at;
    if (p.size() >= k + 22) {
        hs.capabilities |= static_cast<uint32_t>(get_le(p, k + 19, 2)) << 16;
        const size_t len = p[k + 21];
        if (hs.capabilities & mycap::kSecureConnection) {
            const size_t n = len < 8 ? 13 : std::max<size_t>(13, len - 8);
            if (p.size() < k + 31 + n) throw my_unexpected("short handshake auth data");
            hs.auth_data.insert(hs.auth_data.end(), p.begin() + static_cast<long>(k + 32),
                                p.begin() + static_cast<long>(k + 31 + n));
            plugin_at = k + 32 + n;
        } else {
            plugin_at = k + 32;
        }
    }
    if ((hs.capabilities & mycap::kPluginAuth) && plugin_at && *plugin_at < p.size()) {
        const auto rest = p.subspan(*plugin_at);
        const auto end = std::find(rest.begin(), rest.end(), uint8_t{0});
        hs.plugin = platform::utf8_lossy(
            std::string_view(reinterpret_cast<const char*>(rest.data()), static_cast<size_t>(end - rest.begin())));
    }
    if (hs.plugin.empty()) hs.plugin = kNative;
    return hs;
}

std::vector<uint8_t> scramble(std::string_view plugin, std::string_view password, std::span<const uint8_t> nonce) {
    if (plugin == kNative) {
        if (password.empty()) return {};
        const auto s1 = platform::sha1(platform::bytes_of(password));
        const auto s2 = platform::sha1(s1);
        std::vector<uint8_t> salted(nonce.begin(), nonce.end());
        salted.insert(salted.end(), s2.begin(), s2.end());
        return xor_of(s1, platform::sha1(salted));
    }
    if (plugin == kCachingSha2) {
        if (password.empty()) return {};
        const auto h1 = platform::sha256(password);
        const auto h2 = platform::sha256(h1);
        std::vector<uint8_t> salted(h2.begin(), h2.end());
        salted.insert(salted.end(), nonce.begin(), nonce.end());
        return xor_of(h1, platform::sha256(salted));
    }
    throw Error::transfer("mysql wire: the server asks for the authentication plugin '" + std::string(plugin) +
                          "', which the raw MySQL plane does not speak — the pooled MySQL driver's lane is "
                          "used instead");
}

MyLenenc lenenc(std::span<const uint8_t> b) {
    if (b.empty()) throw my_unexpected("empty lenenc");
    const uint8_t first = b[0];
    if (first < 0xFB || first == 0xFF) return {first, 1};
    if (first == 0xFB) throw my_unexpected("NULL lenenc in binary row");
    const int width = first == 0xFC ? 2 : first == 0xFD ? 3 : 8;
    if (b.size() < static_cast<size_t>(width) + 1) {
        throw my_unexpected(width == 2 ? "short lenenc2" : width == 3 ? "short lenenc3" : "short lenenc8");
    }
    return {get_le(b, 1, width), static_cast<size_t>(width) + 1};
}

// ---------------------------------------------------------------------------
// MyWire

MyWire::MyWire(std::unique_ptr<platform::ByteStream> stream, platform::TcpSocket& socket,
               std::shared_ptr<platform::Interrupt> interrupt, bool deprecate_eof, uint8_t seq)
    : interrupt_(std::move(interrupt)),
      stream_(std::move(stream)),
      socket_(&socket),
      reader_(std::make_unique<platform::ReadBuffer>(*stream_, kMyReadBufferBytes)),
      writer_(std::make_unique<platform::WriteBuffer>(*stream_, kMyWriteBufferBytes)),
      deprecate_eof_(deprecate_eof),
      seq_(seq) {
    payload_.reserve(kMyPayloadStart);
}

MyWire::MyWire(MyWire&&) noexcept = default;
MyWire& MyWire::operator=(MyWire&&) noexcept = default;
MyWire::~MyWire() = default;

void MyWire::cancel() noexcept {
    if (interrupt_) interrupt_->fire();
}

void MyWire::set_deadline(std::optional<Clock::time_point> deadline) noexcept {
    deadline_ = deadline;
    socket_->set_deadline(deadline);
}

MyWire MyWire::connect(std::string_view url, const MyConnectControl& control) {
    const MyConnInfo info = parse_my_url(url);
    auto interrupt = std::make_shared<platform::Interrupt>();
    platform::CancelRegistration registration;
    if (control.cancel) registration = control.cancel->on_cancel([interrupt] { interrupt->fire(); });
    const auto deadline = Clock::now() + control.time_limit;
    auto late = [&] { return Clock::now() >= deadline && !interrupt->fired(); };
    auto timed_out = [&] {
        return Error::connect("mysql wire: connect timed out (" + describe(control.time_limit) + ")");
    };

    try {
        std::unique_ptr<platform::TcpSocket> socket;
        MyHandshake hs;
        try {
            socket = platform::TcpSocket::connect(info.host, info.port, interrupt, deadline);
            socket->set_nodelay();
            socket->set_keepalive(platform::kMyKeepAlive);
            uint8_t header[4];
            read_exact(*socket, header);
            if (header[3] != 0) throw my_unexpected("packet sequence");
            std::vector<uint8_t> greeting(get_le(header, 0, 3));
            read_exact(*socket, greeting);
            hs = parse_handshake(greeting);
        } catch (const platform::IoError& e) {
            throw my_io_err(e);
        }

        bool tls = false;
        switch (info.ssl_mode) {
            case SslMode::Required:
            case SslMode::VerifyIdentity:
                if (!(hs.capabilities & mycap::kSsl)) {
                    throw Error::connect("mysql wire: " +
                                         platform::my_no_tls_text(info.host, info.port, ssl_mode_name(info.ssl_mode)));
                }
                tls = true;
                break;
            case SslMode::Disabled: break;
            case SslMode::Preferred:
            case SslMode::PreferredExplicit:
                tls = (hs.capabilities & mycap::kSsl) != 0;
                if (!tls && info.ssl_mode == SslMode::PreferredExplicit) warn_cleartext_once(info.host, info.port);
                break;
        }
        const uint32_t flags = my_client_flags(hs.capabilities, tls);
        if (!(hs.capabilities & mycap::kProtocol41)) throw my_unexpected("server without PROTOCOL_41");

        uint8_t seq = 1;
        platform::TcpSocket* raw_socket = socket.get();
        std::unique_ptr<platform::ByteStream> stream;
        const bool verified = tls && info.ssl_mode == SslMode::VerifyIdentity;
        if (tls) {
            std::vector<uint8_t> request;
            put_le(request, 32, 3);
            request.push_back(seq++);
            std::vector<uint8_t> body = handshake_response(flags, info, {}, {});
            request.insert(request.end(), body.begin(), body.begin() + 32);
            try {
                socket->write_all(request);
            } catch (const platform::IoError& e) {
                throw my_io_err(e);
            }
            std::optional<platform::TlsClientConfig> config;
            try {
                config.emplace();
                if (verified) {
                    config->verify_peer();
                    config->trust_system_roots();
                }
            } catch (const platform::TlsError& e) {
                throw Error::transfer("mysql tls: " + e.text());
            }
            const auto name = platform::tls_server_name(info.host);
            if (!name) throw Error::transfer("mysql tls servername: invalid dns name");
            try {
                stream = platform::TlsStream::handshake(std::move(socket), std::move(*config), *name);
            } catch (const platform::TlsError& e) {
                throw Error::transfer("mysql wire: " + e.text());
            }
        } else {
            stream = std::move(socket);
        }

        MyWire wire(std::move(stream), *raw_socket, interrupt, (flags & mycap::kDeprecateEof) != 0, seq);
        wire.cancel_registration_ = std::move(registration);
        wire.authenticate(hs, info, tls, verified);
        wire.exec(kTimeZone);
        wire.set_deadline(std::nullopt);
        return wire;
    } catch (const Error& e) {
        if (late()) throw timed_out();
        throw;
    }
}

void MyWire::authenticate(const MyHandshake& hs, const MyConnInfo& info, bool tls, bool verified) {
    const std::vector<uint8_t> auth = scramble(hs.plugin, info.password, hs.auth_data);
    write_packet(handshake_response(my_client_flags(hs.capabilities, tls), info, auth, hs.plugin));
    for (;;) {
        const auto p = read_packet();
        if (p.empty()) throw my_unexpected("auth response");
        switch (p[0]) {
            case 0x00: return;
            case 0xFF: throw my_parse_err(p.subspan(1));
            case 0x01:
                if (p.size() < 2) throw my_unexpected("auth more-data");
                if (p[1] == 0x03) continue;  // fast authentication succeeded; the OK follows
                if (p[1] != 0x04) throw my_unexpected("auth more-data");
                if (!tls) {
                    throw Error::transfer(
                        "mysql wire: the server wants full caching_sha2_password authentication, which needs TLS "
                        "(its authentication cache is cold and this connection is plaintext) — the pooled MySQL "
                        "driver's lane is used instead");
                }
                if (!verified) {
                    throw Error::transfer(
                        "mysql wire: the server wants full caching_sha2_password authentication, which sends the "
                        "password itself; ssl-mode=required encrypts without verifying the certificate, so "
                        "nothing proves the peer is the server — use ssl-mode=verify_identity, or let the "
                        "connection use the pooled MySQL driver (whose RSA exchange does not send the password "
                        "in clear)");
                }
                out_.assign(info.password.begin(), info.password.end());
                out_.push_back(0);
                write_packet(out_);
                std::fill(out_.begin(), out_.end(), uint8_t{0});
                continue;
            case 0xFE: {
                const auto zero = std::find(p.begin() + 1, p.end(), uint8_t{0});
                if (p.size() < 2 || zero == p.end()) throw my_unexpected("auth switch packet");
                const auto z = static_cast<size_t>(zero - p.begin());
                const std::string plugin(reinterpret_cast<const char*>(p.data()) + 1, z - 1);
                auto nonce = p.subspan(z + 1);
                if (!nonce.empty() && nonce.back() == 0) nonce = nonce.first(nonce.size() - 1);
                const std::vector<uint8_t> nonce_copy(nonce.begin(), nonce.end());
                write_packet(scramble(plugin, info.password, nonce_copy));
                continue;
            }
            default: throw my_unexpected("auth response");
        }
    }
}

size_t MyWire::read_header() {
    uint8_t h[4];
    try {
        reader_->read_exact(h);
    } catch (const platform::IoError& e) {
        throw my_io_err(e);
    }
    return take_header(h);
}

size_t MyWire::take_header(const uint8_t (&h)[4]) {
    if (h[3] != seq_) throw my_unexpected("packet sequence");
    ++seq_;
    return static_cast<size_t>(get_le(h, 0, 3));
}

std::span<uint8_t> MyWire::payload_room(size_t n) {
    if (payload_.size() + n > kMyMaxPayload) throw my_unexpected("payload past max_allowed_packet");
    if (payload_.capacity() - payload_.size() < n) {
        payload_.reserve(std::max(payload_.size() + n, payload_.capacity() * 2));
    }
    return payload_.room().first(n);
}

std::span<const uint8_t> MyWire::read_packet() {
    payload_.clear();
    for (;;) {
        const size_t n = read_header();
        const std::span<uint8_t> room = payload_room(n);
        try {
            reader_->read_exact(room);
        } catch (const platform::IoError& e) {
            throw my_io_err(e);
        }
        payload_.commit(n);
        if (n != kMyMaxChunk) break;
    }
    return {payload_.data(), payload_.size()};
}

void MyWire::write_packet(std::span<const uint8_t> payload) {
    try {
        for (;;) {
            const size_t n = std::min(payload.size(), kMyMaxChunk);
            const uint8_t h[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                                  seq_++};
            writer_->write(h);
            writer_->write(payload.first(n));
            payload = payload.subspan(n);
            // A chunk of exactly the largest size is followed by another, empty if need be.
            if (n < kMyMaxChunk) break;
        }
        writer_->flush();
    } catch (const platform::IoError& e) {
        throw my_io_err(e);
    }
}

void MyWire::exec(std::string_view sql) {
    seq_ = 0;
    out_.assign(1, kComQuery);
    out_.insert(out_.end(), sql.begin(), sql.end());
    write_packet(out_);
    const auto p = read_packet();
    if (!p.empty() && p[0] == 0x00) return;
    if (!p.empty() && p[0] == 0xFF) throw my_parse_err(p.subspan(1));
    throw my_unexpected("exec response");
}

MyPrepared MyWire::prepare(std::string_view sql) {
    seq_ = 0;
    out_.assign(1, kComStmtPrepare);
    out_.insert(out_.end(), sql.begin(), sql.end());
    write_packet(out_);
    const auto p = read_packet();
    if (p.empty()) throw my_unexpected("prepare response");
    if (p[0] == 0xFF) throw my_parse_err(p.subspan(1));
    if (p[0] != 0x00) throw my_unexpected("prepare response");
    if (p.size() < 12) throw my_unexpected("short prepare-ok");
    MyPrepared st;
    st.id = static_cast<uint32_t>(get_le(p, 1, 4));
    st.columns = static_cast<uint32_t>(get_le(p, 5, 2));
    const auto params = static_cast<uint32_t>(get_le(p, 7, 2));
    // Definitions are skipped unread: the caller compares only the count.
    for (uint32_t i = 0; i < params; ++i) (void)read_packet();
    if (params > 0 && !deprecate_eof_) (void)read_packet();
    for (uint32_t i = 0; i < st.columns; ++i) (void)read_packet();
    if (st.columns > 0 && !deprecate_eof_) (void)read_packet();
    return st;
}

void MyWire::execute(uint32_t stmt_id) {
    seq_ = 0;
    out_.assign(1, kComStmtExecute);
    put_le(out_, stmt_id, 4);
    out_.push_back(0);  // no cursor
    put_le(out_, 1, 4);
    write_packet(out_);
    const auto p = read_packet();
    if (!p.empty() && p[0] == 0x00) throw my_unexpected("resultset-less span SELECT");
    if (!p.empty() && p[0] == 0xFF) throw my_parse_err(p.subspan(1));
    const uint64_t columns = lenenc(p).value;
    for (uint64_t i = 0; i < columns; ++i) (void)read_packet();
    if (!deprecate_eof_) (void)read_packet();
}

std::optional<std::span<const uint8_t>> MyWire::next_row() {
    const auto p = read_packet();
    if (p.empty()) throw my_unexpected("row packet header");
    switch (p[0]) {
        case 0x00: return p;
        case 0xFE:
            if (p.size() > 5 && !deprecate_eof_) throw my_unexpected("row packet header");
            return std::nullopt;
        case 0xFF: throw my_parse_err(p.subspan(1));
        default: throw my_unexpected("row packet header");
    }
}

void MyWire::close_stmt(uint32_t stmt_id) {
    seq_ = 0;
    out_.assign(1, kComStmtClose);
    put_le(out_, stmt_id, 4);
    write_packet(out_);
}

void MyWire::quit() {
    seq_ = 0;
    out_.assign(1, kComQuit);
    write_packet(out_);
}

void MyWire::binlog_dump(std::string_view file, uint32_t position, uint32_t server_id, uint32_t heartbeat_secs) {
    exec("SET @master_binlog_checksum = @@global.binlog_checksum");
    const uint64_t period = uint64_t{std::max<uint32_t>(heartbeat_secs, 1)} * 1'000'000'000;
    exec("SET @master_heartbeat_period = " + std::to_string(period));
    // Without it a MariaDB server rewrites each GTID event as a BEGIN, which
    // it cannot do for the groups of a two-phase XA transaction: the dump
    // would end there. With it GTID events come as they are (they open each
    // transaction, no BEGIN follows), and so do the GTID list and binlog
    // checkpoint events that otherwise come as placeholder statements.
    exec("SET @mariadb_slave_capability = 4");
    seq_ = 0;
    write_packet(binlog_dump_request(file, position, server_id));
}

MyBinlogRead MyWire::read_binlog_event(std::optional<Clock::time_point> silent_at,
                                       std::optional<Clock::time_point> idle_at, int wake_fd, int other_wake_fd,
                                       int third_wake_fd) {
    const std::optional<Clock::time_point> quiet = silent_at ? silent_at : deadline_;
    struct Restore {
        MyWire& w;
        ~Restore() {
            w.socket_->set_soft_reads(false);
            w.socket_->set_wake_fd(-1);
            w.socket_->set_deadline(w.deadline_);
        }
    } restore{*this};
    auto silent = [&](const platform::IoError& e) { return silent_at && e.os_code() == ETIMEDOUT && !e.eof(); };

    if (reader_->buffered().empty()) {
        // Waiting for the first byte is the only wait that may end early: the
        // stream stays whole because nothing of the event is taken yet.
        std::optional<Clock::time_point> limit = quiet;
        if (idle_at && (!limit || *idle_at < *limit)) limit = idle_at;
        socket_->set_deadline(limit);
        socket_->set_wake_fd(wake_fd, other_wake_fd, third_wake_fd);
        // A wake or the deadline ends this wait softly: an idle follow is
        // woken and timed out about as often as it reads an event.
        socket_->set_soft_reads(true);
        size_t n = 0;
        try {
            n = reader_->fill();
        } catch (const platform::IoError& e) {
            throw my_io_err(e);
        }
        if (n == 0) {
            switch (socket_->early_end()) {
                case platform::EarlyEnd::Woken: return {MyEventStatus::Idle, {}};
                case platform::EarlyEnd::Deadline:
                    if (idle_at && limit == idle_at) return {MyEventStatus::Idle, {}};
                    if (silent_at) return {MyEventStatus::Silent, {}};
                    throw my_io_err(platform::IoError::from_errno(ETIMEDOUT));
                case platform::EarlyEnd::None: break;
            }
            throw my_io_err(platform::IoError::unexpected_eof());
        }
        socket_->set_soft_reads(false);
        socket_->set_wake_fd(-1);
    }
    socket_->set_deadline(quiet);

    payload_.clear();
    for (;;) {
        uint8_t h[4];
        try {
            reader_->read_exact(h);
        } catch (const platform::IoError& e) {
            if (silent(e)) return {MyEventStatus::Silent, {}};
            throw my_io_err(e);
        }
        const size_t n = take_header(h);
        const std::span<uint8_t> room = payload_room(n);
        try {
            reader_->read_exact(room);
        } catch (const platform::IoError& e) {
            if (silent(e)) return {MyEventStatus::Silent, {}};
            if (e.eof()) throw my_unexpected("binlog stream closed mid-packet");
            throw my_io_err(e);
        }
        payload_.commit(n);
        if (n != kMyMaxChunk) break;
    }
    const std::span<const uint8_t> p(payload_.data(), payload_.size());
    if (p.empty()) throw my_unexpected("binlog stream packet");
    switch (p[0]) {
        case 0x00: return {MyEventStatus::Event, p.subspan(1)};
        case 0xFE:
            if (p.size() < 10) return {MyEventStatus::End, {}};
            throw my_unexpected("binlog stream packet");
        case 0xFF: throw my_parse_err(p.subspan(1));
        default: throw my_unexpected("binlog stream packet");
    }
}

std::optional<std::span<const uint8_t>> MyWire::next_binlog_event() {
    const MyBinlogRead r = read_binlog_event(std::nullopt, std::nullopt, -1);
    if (r.status != MyEventStatus::Event) return std::nullopt;
    return r.event;
}

}  // namespace quarry::wire
