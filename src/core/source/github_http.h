#pragma once
// What the two GitHub sources (repository files and the REST API tables)
// share of their requests: the headers every request carries and the wording
// of a refused request.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <cstdint>
#include "core/net/http.h"

namespace quarry::source::github {

// user-agent "quarry" and, with a token, "authorization: Bearer <token>".
// The client logs no header, so the token goes nowhere else.
[[nodiscard]] std::vector<http::Header> request_headers(const std::optional<std::string>& token);

// The message of a request answered outside 2xx:
// "{word} {label} ({status} {reason}){hint}: {excerpt}", the reason the
// standard phrase of the status, the hint naming GITHUB_TOKEN where a token
// would help (404 and rate limits without one; rate limits with one), the
// excerpt the body's first 300 characters, trimmed. `unauthorized_hint` is
// the hint of a 401 without a token, for callers whose endpoints can need one.
[[nodiscard]] std::string refusal_message(std::string_view word, std::string_view label, uint16_t status,
                                          bool has_token, std::string_view body,
                                          std::string_view unauthorized_hint = {});

}  // namespace quarry::source::github
