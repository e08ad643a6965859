#include "platform/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>

namespace quarry::platform {

namespace {

// The library's text for the oldest queued error, and the queue emptied.
std::string ssl_error_text(std::string_view fallback) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) return reason;
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

bool is_dns_name(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    if (host.back() == '.') host.remove_suffix(1);
    if (host.empty()) return false;
    bool last_all_digits = false;
    size_t start = 0;
    while (start <= host.size()) {
        size_t dot = host.find('.', start);
        if (dot == std::string_view::npos) dot = host.size();
        std::string_view label = host.substr(start, dot - start);
        if (label.empty() || label.size() > 63) return false;
        if (label.front() == '-' || label.back() == '-') return false;
        bool digits = true;
        for (char c : label) {
            bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            if (!alnum && c != '-' && c != '_') return false;
            if (c < '0' || c > '9') digits = false;
        }
        last_all_digits = digits;
        start = dot + 1;
    }
    return !last_all_digits;
}

}  // namespace

std::optional<ServerName> tls_server_name(std::string_view host) {
    if (is_dns_name(host)) return ServerName{ServerNameKind::Dns, std::string(host)};
    std::string z(host);
    unsigned char addr[16];
    if (inet_pton(AF_INET, z.c_str(), addr) == 1 || inet_pton(AF_INET6, z.c_str(), addr) == 1)
        return ServerName{ServerNameKind::Ip, std::move(z)};
    return std::nullopt;
}

struct TlsClientConfig::Impl {
    SSL_CTX* ctx = nullptr;
    bool verify = false;
    ~Impl() { SSL_CTX_free(ctx); }
};

TlsClientConfig::TlsClientConfig() : impl_(std::make_unique<Impl>()) {
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) throw TlsError(ssl_error_text("SSL_CTX_new failed"));
    impl_->ctx = ctx;
    bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
              SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
              SSL_CTX_set_ciphersuites(
                  ctx, "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256") == 1 &&
              SSL_CTX_set_cipher_list(ctx,
                                      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
                                      "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
                                      "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305") == 1 &&
              SSL_CTX_set1_sigalgs_list(ctx,
                                        "ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256:ed25519:"
                                        "rsa_pss_rsae_sha512:rsa_pss_rsae_sha384:rsa_pss_rsae_sha256:"
                                        "rsa_pkcs1_sha512:rsa_pkcs1_sha384:rsa_pkcs1_sha256") == 1;
    if (!ok) throw TlsError(ssl_error_text("TLS configuration refused"));
    SSL_CTX_set_options(
        ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_TICKET);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    // Read ahead in large socket reads instead of one read per record header
    // and one per record body.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, 256 * 1024);
}

TlsClientConfig::~TlsClientConfig() = default;
TlsClientConfig::TlsClientConfig(TlsClientConfig&&) noexcept = default;
TlsClientConfig& TlsClientConfig::operator=(TlsClientConfig&&) noexcept = default;

void TlsClientConfig::verify_peer() {
    impl_->verify = true;
    SSL_CTX_set_verify(impl_->ctx, SSL_VERIFY_PEER, nullptr);
    // Any certificate of the root store is a trust anchor, also one that is
    // not self-signed (a private intermediate CA given as the root).
    X509_STORE_set_flags(SSL_CTX_get_cert_store(impl_->ctx), X509_V_FLAG_PARTIAL_CHAIN);
}

void TlsClientConfig::trust_system_roots() {
    ERR_clear_error();
    if (SSL_CTX_set_default_verify_paths(impl_->ctx) != 1)
        throw TlsError(ssl_error_text("cannot load the system trust store"));
}

void TlsClientConfig::trust_der(std::span<const uint8_t> der) {
    ERR_clear_error();
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr || p != der.data() + der.size()) {
        X509_free(cert);
        throw TlsError(ssl_error_text("invalid certificate encoding"));
    }
    int ok = X509_STORE_add_cert(SSL_CTX_get_cert_store(impl_->ctx), cert);
    X509_free(cert);
    if (ok != 1) throw TlsError(ssl_error_text("certificate refused by the root store"));
}

struct TlsStream::Impl {
    SSL* ssl = nullptr;
    ~Impl() { SSL_free(ssl); }
};

TlsStream::TlsStream(std::unique_ptr<TcpSocket> socket, TlsClientConfig config, std::unique_ptr<Impl> impl)
    : socket_(std::move(socket)), config_(std::move(config)), impl_(std::move(impl)) {}

TlsStream::~TlsStream() = default;

std::unique_ptr<TlsStream> TlsStream::handshake(std::unique_ptr<TcpSocket> socket, TlsClientConfig config,
                                                const ServerName& name) {
    ERR_clear_error();
    auto impl = std::make_unique<Impl>();
    impl->ssl = SSL_new(config.impl_->ctx);
    if (impl->ssl == nullptr) throw TlsError(ssl_error_text("SSL_new failed"));
    SSL* ssl = impl->ssl;
    if (SSL_set_fd(ssl, socket->fd()) != 1) throw TlsError(ssl_error_text("SSL_set_fd failed"));
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (name.kind == ServerNameKind::Dns) {
        if (SSL_set_tlsext_host_name(ssl, name.text.c_str()) != 1)
            throw TlsError(ssl_error_text("invalid server name"));
        if (config.impl_->verify) {
            X509_VERIFY_PARAM_set_hostflags(param,
                                            X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
            if (X509_VERIFY_PARAM_set1_host(param, name.text.c_str(), name.text.size()) != 1)
                throw TlsError(ssl_error_text("invalid server name"));
        }
    } else if (config.impl_->verify) {
        if (X509_VERIFY_PARAM_set1_ip_asc(param, name.text.c_str()) != 1)
            throw TlsError(ssl_error_text("invalid IP address"));
    }
    for (;;) {
        ERR_clear_error();
        errno = 0;
        int r = SSL_connect(ssl);
        if (r == 1) break;
        int err = SSL_get_error(ssl, r);
        int saved_errno = errno;
        try {
            if (err == SSL_ERROR_WANT_READ) {
                socket->wait(Wait::Read);
                continue;
            }
            if (err == SSL_ERROR_WANT_WRITE) {
                socket->wait(Wait::Write);
                continue;
            }
        } catch (const IoError& e) {
            throw TlsError(e.text());
        }
        long verdict = SSL_get_verify_result(ssl);
        if (config.impl_->verify && verdict != X509_V_OK) {
            ERR_clear_error();
            throw TlsError(std::string("invalid peer certificate: ") + X509_verify_cert_error_string(verdict));
        }
        if (err == SSL_ERROR_SYSCALL) {
            ERR_clear_error();
            if (saved_errno != 0) throw TlsError(IoError::from_errno(saved_errno).text());
            throw TlsError("the server closed the connection during the handshake");
        }
        if (err == SSL_ERROR_ZERO_RETURN) throw TlsError("the server closed the connection during the handshake");
        throw TlsError(ssl_error_text("handshake failed"));
    }
    return std::make_unique<TlsStream>(std::move(socket), std::move(config), std::move(impl));
}

namespace {

struct CallResult {
    bool ok;
    size_t n;
    int err;          // SSL_get_error when !ok
    int saved_errno;  // errno right after the call
};

// One library call under the stream's lock, its error state read before the
// lock is given back.
template <class Call>
CallResult locked_call(std::mutex& mu, SSL* ssl, Call&& call) {
    std::lock_guard lock(mu);
    ERR_clear_error();
    errno = 0;
    size_t n = 0;
    int r = call(ssl, &n);
    if (r == 1) return {true, n, 0, 0};
    return {false, 0, SSL_get_error(ssl, r), errno};
}

enum class Asked : uint8_t { Waited, Other, EndedEarly };

// Waits when the library asks for the socket. A soft-read socket's wait may
// end early, which the read reports as its own early end.
Asked wait_if_asked(TcpSocket& socket, int err) {
    if (err == SSL_ERROR_WANT_READ) {
        if (socket.wait(Wait::Read) != EarlyEnd::None) return Asked::EndedEarly;
    } else if (err == SSL_ERROR_WANT_WRITE) {
        (void)socket.wait(Wait::Write);
    } else {
        return Asked::Other;
    }
    return Asked::Waited;
}

}  // namespace

size_t TlsStream::read_some(std::span<uint8_t> buf) {
    if (buf.empty()) return 0;
    socket_->check_cancel();
    socket_->clear_early_end();
    size_t got = 0;
    for (;;) {
        CallResult res = locked_call(mu_, impl_->ssl, [&](SSL* ssl, size_t* n) {
            return SSL_read_ex(ssl, buf.data() + got, buf.size() - got, n);
        });
        if (res.ok) {
            got += res.n;
            // Keep taking records that are already here, so that one call can
            // fill a large buffer; stop before any wait.
            if (got < buf.size()) continue;
            return got;
        }
        if (res.err == SSL_ERROR_SYSCALL) ERR_clear_error();
        if (got > 0) return got;  // report what arrived; a failure shows on the next call
        const Asked asked = wait_if_asked(*socket_, res.err);
        if (asked == Asked::EndedEarly) return 0;
        if (asked == Asked::Waited) continue;
        if (res.err == SSL_ERROR_ZERO_RETURN) return 0;
        if (res.err == SSL_ERROR_SYSCALL) {
            if (res.saved_errno == 0) return 0;
            throw IoError::from_errno(res.saved_errno);
        }
        throw IoError(0, ssl_error_text("TLS read failed"));
    }
}

size_t TlsStream::write_some(std::span<const uint8_t> buf) {
    if (buf.empty()) return 0;
    socket_->check_cancel();
    for (;;) {
        CallResult res = locked_call(mu_, impl_->ssl,
                                     [&](SSL* ssl, size_t* n) { return SSL_write_ex(ssl, buf.data(), buf.size(), n); });
        if (res.ok) return res.n;
        if (wait_if_asked(*socket_, res.err) == Asked::Waited) continue;
        if (res.err == SSL_ERROR_SYSCALL) {
            ERR_clear_error();
            throw IoError::from_errno(res.saved_errno != 0 ? res.saved_errno : EPIPE);
        }
        throw IoError(0, ssl_error_text("TLS write failed"));
    }
}

}  // namespace quarry::platform
