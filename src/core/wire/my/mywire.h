#pragma once
// The engine's own MySQL client/server protocol client.
//
// A `MyWire` is one authenticated connection, owned by one thread at a time.
// It speaks the two password plugins mysql_native_password and
// caching_sha2_password, and sends a password itself only over TLS whose
// certificate and host name were verified; for anything else it declines,
// and the caller reads through the pooled driver instead. Failures throw
// quarry::Error; every blocking wait ends at once when the connection's
// cancel token fires or `cancel()` is called.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "platform/cancel.h"
#include "platform/stream_buffer.h"

namespace quarry::platform {
class ByteStream;
class Interrupt;
class IoError;
class TcpSocket;
}  // namespace quarry::platform

namespace quarry::wire {

struct MyConnInfo;

// Everything from the TCP connect to the time-zone statement must fit in this.
inline constexpr std::chrono::seconds kMyConnectTimeLimit{10};
inline constexpr size_t kMyReadBufferBytes = size_t{1} << 20;
inline constexpr size_t kMyWriteBufferBytes = size_t{8} << 10;
inline constexpr size_t kMyPayloadStart = size_t{64} << 10;
// A logical packet is refused beyond this, whatever the server's max_allowed_packet.
inline constexpr size_t kMyMaxPayload = size_t{1} << 30;
inline constexpr size_t kMyMaxChunk = 0xFFFFFF;

// Capability flags of the client/server protocol.
namespace mycap {
inline constexpr uint32_t kLongPassword = 0x00000001;
inline constexpr uint32_t kConnectWithDb = 0x00000008;
inline constexpr uint32_t kProtocol41 = 0x00000200;
inline constexpr uint32_t kSsl = 0x00000800;
inline constexpr uint32_t kSecureConnection = 0x00008000;
inline constexpr uint32_t kPluginAuth = 0x00080000;
inline constexpr uint32_t kPluginAuthLenencData = 0x00200000;
inline constexpr uint32_t kDeprecateEof = 0x01000000;
// What the client ever echoes of the server's offer.
inline constexpr uint32_t kEchoed = 0x01288208;
}  // namespace mycap

// What the client keeps of the server's initial handshake.
struct MyHandshake {
    std::vector<uint8_t> auth_data;  // the nonce: part 1, then part 2 without its last byte
    std::string plugin;              // "mysql_native_password" when the server names none
    uint32_t capabilities = 0;
};

struct MyConnectControl {
    // Cancelling it fails the attempt and, later, every wait of the connection.
    std::optional<platform::CancelToken> cancel;
    std::chrono::milliseconds time_limit = kMyConnectTimeLimit;
};

struct MyPrepared {
    uint32_t id = 0;
    uint32_t columns = 0;
};

struct MyLenenc {
    uint64_t value = 0;
    size_t used = 0;
};

// How one wait for a binlog event ended.
enum class MyEventStatus : uint8_t {
    Event,   // `event` holds it
    End,     // the server ended the stream
    Idle,    // the idle limit or the wake descriptor came first; nothing was consumed
    Silent,  // the event was not complete by the silence limit; the stream is unusable afterwards
};

struct MyBinlogRead {
    MyEventStatus status = MyEventStatus::End;
    // The event without the packet's 0x00 marker; valid until the next read.
    std::span<const uint8_t> event;
};

class MyWire {
public:
    // Parses the URL (parse_my_url), connects, secures, authenticates and
    // sets the session's time zone to UTC, all within the control's time
    // limit: "mysql wire: connect timed out (10s)" (Connect) when it runs out.
    [[nodiscard]] static MyWire connect(std::string_view url, const MyConnectControl& control = {});

    MyWire(MyWire&&) noexcept;
    MyWire& operator=(MyWire&&) noexcept;
    ~MyWire();

    // Wakes and fails every present and future wait of this connection. Thread-safe.
    void cancel() noexcept;
    // A limit for the waits that follow (none: wait as long as it takes).
    void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) noexcept;

    // The packet layer. `read_packet`'s bytes are valid until the next read.
    [[nodiscard]] std::span<const uint8_t> read_packet();
    void write_packet(std::span<const uint8_t> payload);

    // A statement without result set, as COM_QUERY.
    void exec(std::string_view sql);

    // The prepared-statement cycle of one span: prepare, execute, next_row
    // until nullopt, close_stmt. A row is the whole binary-protocol row
    // packet (its 0x00 header first), valid until the next read.
    [[nodiscard]] MyPrepared prepare(std::string_view sql);
    void execute(uint32_t stmt_id);
    [[nodiscard]] std::optional<std::span<const uint8_t>> next_row();
    void close_stmt(uint32_t stmt_id);
    // COM_QUIT; the caller drops the connection whatever happens.
    void quit();

    // Starts the binlog stream; the connection carries nothing else afterwards.
    // The stream is asked for as a MariaDB replica that knows GTIDs asks for
    // it: events as the server wrote them (a MySQL server ignores the setting).
    void binlog_dump(std::string_view file, uint32_t position, uint32_t server_id, uint32_t heartbeat_secs);
    // The next event, joined from its packets in the connection's one
    // growable buffer. `silent_at`: the event must be complete by then (none:
    // the connection's deadline applies, and passing it fails as an I/O
    // error). `idle_at` and the wake descriptors (-1: none) end only the
    // wait for the event's first byte, so that nothing of the stream is
    // lost.
    [[nodiscard]] MyBinlogRead read_binlog_event(std::optional<std::chrono::steady_clock::time_point> silent_at,
                                                 std::optional<std::chrono::steady_clock::time_point> idle_at,
                                                 int wake_fd, int other_wake_fd = -1, int third_wake_fd = -1);
    // The same without limits of its own; nullopt at the end of the stream.
    [[nodiscard]] std::optional<std::span<const uint8_t>> next_binlog_event();

    [[nodiscard]] bool deprecate_eof() const noexcept { return deprecate_eof_; }
    [[nodiscard]] uint8_t seq() const noexcept { return seq_; }

private:
    MyWire(std::unique_ptr<platform::ByteStream> stream, platform::TcpSocket& socket,
           std::shared_ptr<platform::Interrupt> interrupt, bool deprecate_eof, uint8_t seq);
    // Reads one packet's header and checks its sequence id; returns its length.
    size_t read_header();
    // Checks a read header's sequence id and advances it; returns the length.
    size_t take_header(const uint8_t (&h)[4]);
    // Room for the next `n` bytes of the payload being joined; refuses a payload past kMyMaxPayload.
    std::span<uint8_t> payload_room(size_t n);
    void authenticate(const MyHandshake& hs, const MyConnInfo& info, bool tls, bool verified);

    std::shared_ptr<platform::Interrupt> interrupt_;
    platform::CancelRegistration cancel_registration_;
    std::unique_ptr<platform::ByteStream> stream_;
    platform::TcpSocket* socket_ = nullptr;  // inside stream_
    std::unique_ptr<platform::ReadBuffer> reader_;
    std::unique_ptr<platform::WriteBuffer> writer_;
    platform::RecvBuf payload_;
    std::vector<uint8_t> out_;                                       // scratch of write_packet's callers
    std::optional<std::chrono::steady_clock::time_point> deadline_;  // as set_deadline left it
    bool deprecate_eof_ = false;
    uint8_t seq_ = 0;
};

// "mysql wire: {}" of a socket failure; the end of the stream reads "early eof".
[[nodiscard]] Error my_io_err(const platform::IoError& e);
// The server's ERR packet (without its 0xFF): "mysql [{code}]: {message}".
[[nodiscard]] Error my_parse_err(std::span<const uint8_t> body);
// "mysql wire: unexpected {what}".
[[nodiscard]] Error my_unexpected(std::string_view what);

// The COM_BINLOG_DUMP payload: position, flags 0, the replica's server id, the file name.
[[nodiscard]] std::vector<uint8_t> binlog_dump_request(std::string_view file, uint32_t position, uint32_t server_id);

[[nodiscard]] MyHandshake parse_handshake(std::span<const uint8_t> payload);
// The auth response of a plugin; declines (Transfer) any plugin but the two spoken ones.
[[nodiscard]] std::vector<uint8_t> scramble(std::string_view plugin, std::string_view password,
                                            std::span<const uint8_t> nonce);
// The flags the client answers a server's offer with.
[[nodiscard]] uint32_t my_client_flags(uint32_t server, bool tls) noexcept;
[[nodiscard]] MyLenenc lenenc(std::span<const uint8_t> bytes);

}  // namespace quarry::wire
