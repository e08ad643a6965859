#pragma once
// The TLS upgrade of a PostgreSQL connection (SSLRequest, then the handshake)
// and the one wording of socket failures of the wire client.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/common/error.h"

namespace quarry::platform {
class ByteStream;
class IoError;
class TcpSocket;
}  // namespace quarry::platform

namespace quarry::wire::walsender {

struct TlsDeclined {
    std::unique_ptr<platform::TcpSocket> socket;  // nothing read past the answer byte
};

// Upgraded: the TLS stream over the same connection. Declined: the server
// answered the SSLRequest with a byte other than 'S'. Failures throw Error
// (Transfer, or InvalidInput for an unusable root-certificate file).
using TlsOutcome = std::variant<std::unique_ptr<platform::ByteStream>, TlsDeclined>;

[[nodiscard]] TlsOutcome tls_upgrade(std::unique_ptr<platform::TcpSocket> socket, std::string_view host,
                                     const std::optional<std::string>& root_cert, bool verify);

// The DER certificates of the "CERTIFICATE" blocks of a PEM text, in order.
// Blocks that do not decode (encrypted-PEM headers) are skipped. Never fails.
[[nodiscard]] std::vector<std::vector<uint8_t>> pem_certs(std::string_view text);

// A socket failure as the engine reports it: the unexpected end of the stream
// has its own text (it tells that re-running is safe), every other error
// becomes "postgres wire io: {}".
[[nodiscard]] Error io_err(const platform::IoError& e);

}  // namespace quarry::wire::walsender
