#include "core/source/github_http.h"

#include "core/net/shown.h"

namespace quarry::source::github {
namespace {

constexpr size_t kExcerptChars = 300;

std::string_view hint(uint16_t status, bool has_token, std::string_view unauthorized_hint) {
    if (status == 403 || status == 429)
        return has_token ? " (rate limited — authenticated limits reset hourly)"
                         : " (rate limited? set GITHUB_TOKEN to lift 60/h → 5,000/h)";
    if (has_token) return {};
    if (status == 404) return " (a private repo needs GITHUB_TOKEN)";
    if (status == 401) return unauthorized_hint;
    return {};
}

}  // namespace

std::vector<http::Header> request_headers(const std::optional<std::string>& token) {
    std::vector<http::Header> headers{{"user-agent", "quarry"}};
    if (token) headers.emplace_back("authorization", "Bearer " + *token);
    return headers;
}

std::string refusal_message(std::string_view word, std::string_view label, uint16_t status, bool has_token,
                            std::string_view body, std::string_view unauthorized_hint) {
    return std::string(word) + " " + std::string(label) + " (" + http::status_text(status) + ")" +
           std::string(hint(status, has_token, unauthorized_hint)) + ": " + net::shown_body(body, {}, {.chars = kExcerptChars});
}

}  // namespace quarry::source::github
