#pragma once
// One URL, two readers: libpq (the pools) takes its TLS setting and its trust
// from the URL and from PGSSLMODE, PGSSLROOTCERT and ~/.postgresql; the
// engine's own client takes both from the URL alone. A connection of the own
// client must check the server no less than the pool does for the same URL.

#include <string>
#include <string_view>

#include "core/wire/pg/pgconn.h"

namespace quarry::wire {

// How much of the server a TLS setting checks: none 0, opportunistic 1,
// encrypted 2, verified 3.
[[nodiscard]] int tls_strictness(walsender::SslMode mode) noexcept;
[[nodiscard]] int tls_strictness(std::string_view libpq_mode) noexcept;

// True when the own client reads the URL at least as strictly as libpq.
[[nodiscard]] bool own_tls_as_strict(std::string_view url);

// The URL for the own client, raised where libpq reads it more strictly:
// sslmode require or verify-full (the own client has no verify-ca, so a
// verifying libpq mode becomes the stricter verify-full), and the root file
// libpq would trust when the URL names none. Unchanged otherwise.
[[nodiscard]] std::string own_url_as_strict(std::string_view url);

}  // namespace quarry::wire
