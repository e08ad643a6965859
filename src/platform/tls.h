#pragma once
// TLS client streams over our cancellable TCP sockets (OpenSSL underneath).
//
// A `TlsClientConfig` is built per connection: TLS 1.3 and 1.2 with ECDHE
// AES-GCM and ChaCha20-Poly1305 suites, and one of two trust policies:
// verify the chain against a root store and the server name against the
// certificate, or accept whatever certificate the server shows.

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/socket.h"

namespace quarry::platform {

// A refusal of the TLS layer, with the library's text.
class TlsError : public std::exception {
public:
    explicit TlsError(std::string text) : text_(std::move(text)) {}
    [[nodiscard]] const std::string& text() const noexcept { return text_; }
    [[nodiscard]] const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

enum class ServerNameKind : uint8_t { Dns, Ip };

struct ServerName {
    ServerNameKind kind;
    std::string text;
};

// A host as a TLS server name: a valid DNS name first, otherwise an IPv4 or
// IPv6 address; nothing for any other text. A name whose last label is all
// digits is not a DNS name, so "127.0.0.1" is an address.
[[nodiscard]] std::optional<ServerName> tls_server_name(std::string_view host);

class TlsClientConfig {
public:
    // Throws TlsError when the library refuses the protocol configuration.
    TlsClientConfig();
    ~TlsClientConfig();
    TlsClientConfig(TlsClientConfig&&) noexcept;
    TlsClientConfig& operator=(TlsClientConfig&&) noexcept;

    // Verify the chain and the server name; the roots come from the calls below.
    void verify_peer();
    // The system trust store (OpenSSL's default paths; SSL_CERT_FILE applies).
    void trust_system_roots();
    // One trusted certificate in DER form; throws TlsError when it is refused.
    void trust_der(std::span<const uint8_t> der);

private:
    friend class TlsStream;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class TlsStream final : public ByteStream {
public:
    // Runs the handshake over `socket`. Every failure (certificate, protocol,
    // I/O, cancel, deadline) is a TlsError; the socket is closed with it.
    [[nodiscard]] static std::unique_ptr<TlsStream> handshake(std::unique_ptr<TcpSocket> socket, TlsClientConfig config,
                                                              const ServerName& name);
    ~TlsStream() override;

    size_t read_some(std::span<uint8_t> buf) override;
    size_t write_some(std::span<const uint8_t> buf) override;
    void flush() override {}

    [[nodiscard]] TcpSocket& socket() noexcept { return *socket_; }

    struct Impl;
    TlsStream(std::unique_ptr<TcpSocket> socket, TlsClientConfig config, std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<TcpSocket> socket_;
    TlsClientConfig config_;
    std::unique_ptr<Impl> impl_;
    // The two directions may be driven from different threads; each library
    // call takes the lock, no wait for the socket holds it.
    std::mutex mu_;
};

}  // namespace quarry::platform
