/*
 * Opens a PostgreSQL connection, logs in and runs simple queries over it. connect_with parses the
 * URL, opens the socket, tries TLS unless the mode is Disable, then hands over to startup, which
 * sends the parameters and reads messages until ReadyForQuery, passing authentication requests to
 * authenticate. Apart from the untagged start-up packet, messages go out through send_msg and come
 * in through read_message. One deadline covers connecting and login and is lifted at the end,
 * while the cancel registration stays with the connection. Once copy_both_ is set, simple_query
 * refuses to run.
 */
#include "core/wire/pg/walsender.h"

#include <atomic>
#include <stdexcept>

#include "core/common/progress.h"
#include "core/wire/pg/pgtls.h"
#include "core/wire/pg/scram.h"
#include "platform/byte_text.h"
#include "platform/socket.h"
#include "platform/utf8.h"

namespace quarry::wire {

using walsender::ConnInfo;
using walsender::io_err;
using walsender::Message;
using walsender::Rows;

namespace {

// The major version sits in the upper 16 bits: 3 * 65536 + 0.
constexpr uint32_t kProtocolVersion = 196608;  // 3.0

void put_cstr(std::vector<uint8_t>& out, std::string_view s) {
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
}

std::string_view sslmode_text(walsender::SslMode m) {
    return m == walsender::SslMode::VerifyFull ? "verify-full" : "require";
}

}  // namespace

namespace walsender {

// exchange returns the old value, so of several threads falling back at once just one prints;
// later hosts are not reported.
void warn_cleartext_once(std::string_view host, uint16_t port) {
    static std::atomic<bool> warned{false};
    if (warned.exchange(true)) return;
    std::string text = "postgres " + std::string(host) + ":" + std::to_string(port) +
                       " refused TLS and sslmode=prefer permits cleartext — this connection is NOT "
                       "encrypted. sslmode=require makes that a failure instead.";
    progress::warn_or_note(text, true);
}

}  // namespace walsender

// The reader and writer keep working on *stream_, so stream_ must be initialised before them. The
// stream lives on the heap, which keeps both, and the raw socket pointer, valid when the Walsender
// is moved.
Walsender::Walsender(std::unique_ptr<platform::ByteStream> stream, platform::TcpSocket& socket,
                     std::shared_ptr<platform::Interrupt> interrupt)
    : interrupt_(std::move(interrupt)),
      stream_(std::move(stream)),
      reader_(std::make_unique<walsender::ReadBuffer>(*stream_, walsender::kReadBufferBytes)),
      writer_(std::make_unique<walsender::WriteBuffer>(*stream_, walsender::kWriteBufferBytes)),
      socket_(&socket) {}

// Defaulted here because the header only forward-declares the stream type, and destroying its
// unique_ptr needs the complete type.
Walsender::Walsender(Walsender&&) noexcept = default;
Walsender& Walsender::operator=(Walsender&&) noexcept = default;
Walsender::~Walsender() = default;

void Walsender::cancel() noexcept {
    // A moved-from Walsender holds no interrupt, so cancelling it does nothing.
    if (interrupt_) interrupt_->fire();
}

// Without this, waits long after login would still be held to the start-up deadline.
void Walsender::clear_deadline() noexcept { socket_->set_deadline(std::nullopt); }

Walsender Walsender::connect(std::string_view url, const walsender::ConnectControl& control) {
    auto workmem = walsender::decode_workmem_override();
    if (!workmem) return connect_with(url, std::nullopt, true, control);
    std::string options = "-c logical_decoding_work_mem=" + *workmem;
    try {
        // Each attempt computes its own deadline, so with an override set the two together can
        // take up to twice time_limit. Any Error leads to the second attempt, not just a refused
        // setting.
        return connect_with(url, options, true, control);
    } catch (const Error&) {
        // A server that refuses the setting still takes a plain connection;
        // the second attempt's result is the one reported.
    }
    return connect_with(url, std::nullopt, true, control);
}

Walsender Walsender::connect_with(std::string_view url, std::optional<std::string_view> options, bool replication,
                                  const walsender::ConnectControl& control) {
    ConnInfo info = walsender::parse_url(url);
    auto interrupt = std::make_shared<platform::Interrupt>();
    platform::CancelRegistration registration;
    // The callback holds the interrupt by shared_ptr and never the Walsender, so it stays valid
    // while the connection is still being built and after it is moved.
    if (control.cancel) registration = control.cancel->on_cancel([interrupt] { interrupt->fire(); });
    auto deadline = platform::Clock::now() + control.time_limit;

    std::unique_ptr<platform::TcpSocket> socket;
    try {
        socket = platform::TcpSocket::connect(info.host, info.port, interrupt, deadline);
    } catch (const platform::IoError& e) {
        throw Error::transfer("walsender connect " + info.host + ":" + std::to_string(info.port) + ": " + e.text());
    }
    socket->set_nodelay();
    socket->set_keepalive(platform::kKeepAlive);
    // Taken before ownership moves into the stream, since the deadline must still be lifted on the
    // socket itself once TLS may wrap it.
    platform::TcpSocket* raw_socket = socket.get();

    std::unique_ptr<platform::ByteStream> stream;
    if (info.ssl_mode == walsender::SslMode::Disable) {
        stream = std::move(socket);
    } else {
        bool must = info.ssl_mode == walsender::SslMode::Require || info.ssl_mode == walsender::SslMode::VerifyFull;
        auto outcome = walsender::tls_upgrade(std::move(socket), info.host, info.root_cert,
                                              info.ssl_mode == walsender::SslMode::VerifyFull);
        // The outcome holds either the encrypted stream or, when the server declined, the
        // untouched socket. Only a declined upgrade reaches the fallback; Require and VerifyFull
        // turn it into an error.
        if (auto* up = std::get_if<std::unique_ptr<platform::ByteStream>>(&outcome)) {
            stream = std::move(*up);
        } else {
            if (must)
                throw Error::transfer("postgres " + info.host + ":" + std::to_string(info.port) +
                                      " answered the SSLRequest with 'N': it is not built with TLS support, or "
                                      "ssl is off in postgresql.conf. sslmode=" +
                                      std::string(sslmode_text(info.ssl_mode)) +
                                      " does not permit a cleartext fallback.");
            if (info.ssl_mode == walsender::SslMode::Prefer) walsender::warn_cleartext_once(info.host, info.port);
            stream = std::move(std::get<walsender::TlsDeclined>(outcome).socket);
        }
    }

    Walsender ws(std::move(stream), *raw_socket, std::move(interrupt));
    // Handed over before startup runs, so the token can interrupt the login as well as every later
    // wait.
    ws.cancel_registration_ = std::move(registration);
    ws.startup(info, options, replication);
    ws.clear_deadline();
    return ws;
}

// Sends the start-up packet, then handles messages until 'Z'. The session settings are fixed here
// so that text values arrive in one known form: UTF-8, UTC, ISO dates and floats with enough
// digits to round-trip.
void Walsender::startup(const ConnInfo& info, std::optional<std::string_view> options, bool replication) {
    std::vector<uint8_t> msg;
    msg.reserve(128);
    msg.resize(4);  // length, filled in below
    walsender::put_be32(msg, kProtocolVersion);
    put_cstr(msg, "user");
    put_cstr(msg, info.user);
    put_cstr(msg, "database");
    put_cstr(msg, info.database);
    put_cstr(msg, "client_encoding");
    put_cstr(msg, "UTF8");
    put_cstr(msg, "TimeZone");
    put_cstr(msg, "UTC");
    put_cstr(msg, "DateStyle");
    put_cstr(msg, "ISO");
    put_cstr(msg, "IntervalStyle");
    put_cstr(msg, "postgres");
    put_cstr(msg, "extra_float_digits");
    put_cstr(msg, "3");
    if (replication) {
        put_cstr(msg, "replication");
        // The value "database" asks for logical replication tied to the named database, which also
        // permits ordinary SQL on the connection.
        put_cstr(msg, "database");
    }
    if (options) {
        put_cstr(msg, "options");
        put_cstr(msg, *options);
    }
    // An empty name ends the list of name and value pairs.
    msg.push_back(0);
    // The length is big-endian and counts its own four bytes: a packet of 300 bytes starts with 0,
    // 0, 1, 44.
    uint32_t len = static_cast<uint32_t>(msg.size());
    msg[0] = uint8_t(len >> 24);
    msg[1] = uint8_t(len >> 16);
    msg[2] = uint8_t(len >> 8);
    msg[3] = uint8_t(len);
    try {
        writer_->write(msg);
        writer_->flush();
    } catch (const platform::IoError& e) {
        throw io_err(e);
    }

    // Lives across the loop because one SCRAM exchange spans several 'R' messages.
    std::unique_ptr<walsender::ScramState> scram;
    for (;;) {
        Message m = read_message();
        switch (m.tag) {
            case 'R': authenticate(m.body, info, scram); break;
            case 'S':
            case 'K':
            case 'N': break;
            case 'E': throw walsender::parse_error(m.body);
            case 'Z':
                // A server that skips its final SCRAM message has not proved that it knows the
                // password, so the login fails here even though it reports ready.
                if (scram) scram->require_verified();
                return;
            default: throw Error::transfer("walsender startup: unexpected message " + walsender::quote_tag(m.tag));
        }
    }
}

// Answers one 'R' message, whose first four bytes select the request. A SASL login arrives as
// codes 10, 11 and 12 in that order: 10 creates the state in scram, and the other two are refused
// without it.
void Walsender::authenticate(std::span<const uint8_t> body, const ConnInfo& info,
                             std::unique_ptr<walsender::ScramState>& scram) {
    using walsender::bad_scram;
    if (body.size() < 4) throw Error::transfer("walsender: truncated authentication request");
    uint32_t code = walsender::be32(body.data());
    // Governs cleartext and MD5 only; SCRAM goes ahead in every mode because it never sends the
    // password.
    bool downgrade_ok = info.ssl_mode == walsender::SslMode::VerifyFull || walsender::auth_downgrade_allowed();
    auto refuse = [](std::string_view what) {
        return Error::transfer("walsender: the server asked for a " + std::string(what) +
                               ", which exposes the password on an unverified channel (a MITM can ask for "
                               "cleartext, and MD5 is offline-crackable). Use sslmode=verify-full, or set "
                               "QUARRY_ALLOW_INSECURE_AUTH=1 if the network is trusted");
    };
    auto rest = body.subspan(4);
    switch (code) {
        case 0: return;
        case 3:
            if (!downgrade_ok) throw refuse("cleartext password");
            send_password(platform::bytes_of(info.password));
            return;
        case 5: {
            if (!downgrade_ok) throw refuse("MD5 password");
            // Four bytes of code and four of salt must be present before the salt span is formed.
            if (body.size() < 8) throw Error::transfer("walsender: truncated authentication request");
            std::span<const uint8_t, 4> salt(body.data() + 4, 4);
            send_password(platform::bytes_of(walsender::md5_password(info.user, info.password, salt)));
            return;
        }
        case 10: {
            std::string_view list = platform::text_of(rest);
            // A list that is not valid UTF-8 is treated as empty, so it ends in the error below
            // without putting broken bytes into the message.
            if (platform::utf8_check(list).has_value()) list = {};
            if (list.find("SCRAM-SHA-256") == std::string_view::npos)
                throw Error::transfer("walsender: server offers SASL " + walsender::quote_text(list) +
                                      ", only SCRAM-SHA-256 is supported");
            scram = std::make_unique<walsender::ScramState>(walsender::ScramState::start());
            std::string first = scram->client_first();
            std::vector<uint8_t> out;
            // 13 characters of mechanism name and its zero byte make 14, followed by the 4-byte
            // length of the first message.
            out.reserve(14 + 4 + first.size());
            put_cstr(out, "SCRAM-SHA-256");
            walsender::put_be32(out, static_cast<uint32_t>(first.size()));
            out.insert(out.end(), first.begin(), first.end());
            send_msg('p', out);
            return;
        }
        case 11: {
            std::string_view text = platform::text_of(rest);
            if (platform::utf8_check(text).has_value() || !scram) throw bad_scram();
            std::string final_msg = scram->client_final(text, info.password);
            // Unlike a password answer, the SCRAM text is sent without a closing zero byte; the
            // message length delimits it.
            send_msg('p', platform::bytes_of(final_msg));
            return;
        }
        case 12: {
            std::string_view text = platform::text_of(rest);
            if (platform::utf8_check(text).has_value() || !scram) throw bad_scram();
            scram->verify_server(text);
            return;
        }
        default: throw Error::transfer("walsender: unsupported auth method " + std::to_string(code));
    }
}

// Reads one whole message: a tag byte, a four-byte length and the body. The length counts itself
// but not the tag, so 13 means 9 body bytes and 4 an empty body.
Message Walsender::read_message() {
    uint8_t header[5];
    try {
        reader_->read_exact(header);
    } catch (const platform::IoError& e) {
        throw io_err(e);
    }
    uint32_t len = walsender::be32(header + 1);
    // Must come before the subtraction below, which would wrap around for a smaller length. The
    // upper limit likewise comes before the allocation, so a bad header cannot request a huge
    // buffer.
    if (len < 4) throw Error::transfer("walsender: bad message length");
    if (len > walsender::kMaxMessageLen) throw walsender::too_large("walsender: ", len);
    Message m;
    m.tag = header[0];
    m.body.resize(len - 4);
    try {
        reader_->read_exact(m.body);
    } catch (const platform::IoError& e) {
        // An end of stream here means a cut-off message, which is reported apart from a connection
        // closed between messages.
        if (e.eof()) throw Error::transfer("walsender: stream ended inside a frame body");
        throw io_err(e);
    }
    return m;
}

void Walsender::send_msg(uint8_t tag, std::span<const uint8_t> body) {
    // A length that wrapped around would let the body's tail pass for further
    // messages; callers send statements and small control messages only.
    if (body.size() > walsender::kMaxMessageLen) throw std::length_error("send_msg: body past the 1 GB protocol limit");
    uint8_t header[5];
    header[0] = tag;
    uint32_t len = static_cast<uint32_t>(body.size() + 4);
    header[1] = uint8_t(len >> 24);
    header[2] = uint8_t(len >> 16);
    header[3] = uint8_t(len >> 8);
    header[4] = uint8_t(len);
    try {
        writer_->write(header);
        writer_->write(body);
        // Flushed per message, because the peer's reply is usually awaited next and would not come
        // while the request sat in the buffer.
        writer_->flush();
    } catch (const platform::IoError& e) {
        throw io_err(e);
    }
}

void Walsender::send_password(std::span<const uint8_t> answer) {
    std::vector<uint8_t> body(answer.begin(), answer.end());
    body.push_back(0);
    send_msg('p', body);
}

// Sends the statement and gathers rows until ReadyForQuery. 'C' ends one statement rather than the
// reply, so the rows of several statements in one string come back in a single list.
Rows Walsender::simple_query(std::string_view sql) {
    if (copy_both_) throw std::logic_error("simple_query during CopyBoth");
    std::vector<uint8_t> body(sql.begin(), sql.end());
    body.push_back(0);
    send_msg('Q', body);
    Rows rows;
    std::optional<Error> pending;
    for (;;) {
        Message m = read_message();
        switch (m.tag) {
            case 'D': {
                walsender::Row row;
                if (!walsender::decode_data_row(m.body, row)) throw Error::transfer("walsender: truncated DataRow");
                rows.push_back(std::move(row));
                break;
            }
            // Kept rather than thrown at once: the server still sends 'Z', and leaving it unread
            // would make the next query take it for its own answer.
            case 'E': pending = walsender::parse_error(m.body); break;
            case 'C':
            case 'I':
            case 'N':
            case 'S':
            case 'T': break;
            // No 'Z' follows while replication runs, so waiting for one would block; the flag
            // switches the connection to CopyBoth.
            case 'W': copy_both_ = true; return rows;
            case 'Z':
                if (pending) throw *pending;
                return rows;
            default: throw Error::transfer("walsender query: unexpected message " + walsender::quote_tag(m.tag));
        }
    }
}

// Discards everything up to and including 'Z', error messages too, which leaves the connection
// ready for the next query.
void Walsender::drain_to_ready() {
    for (;;) {
        if (read_message().tag == 'Z') return;
    }
}

void Walsender::fail_after_drain(Error first) {
    // If reading fails here, that error propagates and `first` is never thrown.
    drain_to_ready();
    throw first;
}

}  // namespace quarry::wire
