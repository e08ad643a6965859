/*
 * Asks a PostgreSQL server for TLS on a plain TCP connection and, once it agrees, runs the
 * handshake over that same socket. tls_upgrade owns the socket from the call on: it ends up inside
 * the TLS stream, goes back to the caller in TlsDeclined, or is destroyed when an Error is thrown.
 * With verify set, the trust store is filled before the handshake, either from the system roots or
 * from a PEM file that is read, checked as text, cut into blocks and decoded. Socket and TLS
 * exceptions are reworded as Error on the way out.
 */
#include "core/wire/pg/pgtls.h"

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "platform/base64.h"
#include "platform/socket.h"
#include "platform/tls.h"
#include "platform/utf8.h"

namespace quarry::wire::walsender {

namespace {

// Big-endian: the length 8, which counts itself, then the request code as the halves 1234 and
// 5679. Unlike later messages it has no tag byte.
constexpr uint8_t kSslRequest[8] = {0x00, 0x00, 0x00, 0x08, 0x04, 0xD2, 0x16, 0x2F};

constexpr std::string_view kBeginCert = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEndCert = "-----END CERTIFICATE-----";

// The whole file as text, or the I/O error's text.
std::string read_root_cert_file(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        throw Error::invalid_input("sslrootcert " + path + ": " + platform::IoError::from_errno(errno).text());
    std::string text;
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    bool failed = std::ferror(f) != 0;
    // Saved before fclose, which may overwrite errno.
    int err = errno;
    std::fclose(f);
    if (failed) throw Error::invalid_input("sslrootcert " + path + ": " + platform::IoError::from_errno(err).text());
    if (auto bad = platform::utf8_check(text))
        throw Error::invalid_input("sslrootcert " + path + ": not UTF-8 text (" + bad->describe() + ")");
    return text;
}

// Lenient decoding of one PEM body: white space dropped, stop at the first
// "=", a final group of 2 or 3 characters yields its whole bytes.
std::optional<std::vector<uint8_t>> decode_pem_body(std::string_view body) {
    std::vector<uint8_t> out;
    // Four characters carry three bytes, so this is an upper bound; white space only makes it
    // larger than needed.
    out.reserve(body.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    size_t i = 0;
    while (i < body.size()) {
        auto c = static_cast<unsigned char>(body[i]);
        // A space may take several bytes in UTF-8, so the index moves by its full length.
        if (size_t n = platform::unicode_space_len(body, i)) {
            i += n;
            continue;
        }
        if (c == '=') break;
        int s = platform::base64_value(static_cast<char>(c));
        if (s < 0) return std::nullopt;
        // Older bits simply shift out at the top; only the lowest `bits` bits still matter. For
        // "TW" the values 19 and 22 give acc 1238 with 12 bits, so 1238 >> 4 = 77 ("M") is written
        // and 4 bits wait for the next character.
        acc = (acc << 6) | uint32_t(s);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(uint8_t(acc >> bits));
        }
        ++i;
    }
    // Bits left over are dropped: 4 after a final group of two characters, 2 after one of three.
    return out;
}

}  // namespace

std::vector<std::vector<uint8_t>> pem_certs(std::string_view text) {
    std::vector<std::vector<uint8_t>> certs;
    size_t pos = 0;
    for (;;) {
        size_t begin = text.find(kBeginCert, pos);
        if (begin == std::string_view::npos) break;
        size_t body = begin + kBeginCert.size();
        size_t end = text.find(kEndCert, body);
        // A block without its end marker stops the scan, but certificates found before it are
        // kept.
        if (end == std::string_view::npos) break;
        if (auto der = decode_pem_body(text.substr(body, end - body))) certs.push_back(std::move(*der));
        pos = end + kEndCert.size();
    }
    return certs;
}

Error io_err(const platform::IoError& e) {
    if (e.eof())
        return Error::transfer(
            "postgres closed the connection mid-stream — a server restart, a              "
            "pg_terminate_backend, an idle/statement timeout, or a dropped              network path. "
            "Nothing was committed at the destination (bulk loads              swap only at the end, "
            "and a CDC watermark advances only with its              data), so re-running is safe and is "
            "the recovery.");
    return Error::transfer("postgres wire io: " + e.text());
}

TlsOutcome tls_upgrade(std::unique_ptr<platform::TcpSocket> socket, std::string_view host,
                       const std::optional<std::string>& root_cert, bool verify) {
    uint8_t answer = 0;
    try {
        socket->write_all(kSslRequest);
        // Exactly one byte: nothing sent after it may be read as plaintext.
        if (socket->read_some({&answer, 1}) == 0) throw platform::IoError::unexpected_eof();
    } catch (const platform::IoError& e) {
        throw io_err(e);
    }
    // Only the answer byte has been consumed, so the socket can still carry a plain-text
    // conversation. Whether that is acceptable is not decided here.
    if (answer != 'S') return TlsDeclined{std::move(socket)};

    // Optional so that construction can fail inside the try block while the object outlives it.
    std::optional<platform::TlsClientConfig> config;
    try {
        config.emplace();
    } catch (const platform::TlsError& e) {
        throw Error::transfer("postgres tls: " + e.text());
    }
    // Without verify, root_cert is ignored and its file is not even opened.
    if (verify) {
        config->verify_peer();
        if (!root_cert) {
            try {
                config->trust_system_roots();
            } catch (const platform::TlsError& e) {
                throw Error::transfer("postgres tls: " + e.text());
            }
        } else {
            const std::string& path = *root_cert;
            auto certs = pem_certs(read_root_cert_file(path));
            if (certs.empty())
                throw Error::invalid_input("sslrootcert " + path +
                                           " contains no CERTIFICATE block — an empty trust store would "
                                           "verify nothing, so this is refused rather than accepted");
            // One certificate the store rejects fails the whole call; it is InvalidInput because
            // the file, not the connection, is at fault.
            for (const auto& der : certs) {
                try {
                    config->trust_der(der);
                } catch (const platform::TlsError& e) {
                    throw Error::invalid_input("sslrootcert " + path + ": " + e.text());
                }
            }
        }
    }
    // Needed in both modes: a host that cannot serve as a server name fails even when verify is
    // off.
    auto name = platform::tls_server_name(host);
    if (!name) throw Error::transfer("postgres tls servername: invalid dns name");
    try {
        // The socket is moved in, so a failed handshake can only end in an Error, never in
        // TlsDeclined and a fallback to plain text.
        return platform::TlsStream::handshake(std::move(socket), std::move(*config), *name);
    } catch (const platform::TlsError& e) {
        std::string hint;
        if (verify && !root_cert)
            hint =
                " — sslmode=verify-full checks the chain against the bundled trust anchors and the "
                "hostname against the certificate. For a PRIVATE CA, point sslrootcert= at its PEM file; "
                "sslmode=require encrypts without verifying, which is a different thing and worth "
                "choosing deliberately.";
        else if (verify)
            hint = " — sslmode=verify-full checked the chain against " + *root_cert +
                   " and the hostname against the certificate. If the CA is right, the name you connected "
                   "to is probably not one the certificate carries.";
        throw Error::transfer("postgres tls handshake: " + e.text() + hint);
    }
}

}  // namespace quarry::wire::walsender
