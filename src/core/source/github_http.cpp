#include "core/source/github_http.h"

#include "platform/utf8.h"

namespace quarry::source::github {
namespace {

constexpr size_t kExcerptChars = 300;

// The start of `text` up to `chars` characters; `text` is UTF-8.
std::string_view first_chars(std::string_view text, size_t chars) {
    size_t i = 0;
    for (size_t n = 0; i < text.size() && n < chars; ++n) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return text.substr(0, i);
}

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

Error refusal(std::string_view word, std::string_view label, const http::Response& response, bool has_token,
              std::string_view unauthorized_hint) {
    const std::string body = platform::utf8_lossy(response.body);
    const std::string_view excerpt = platform::trim_unicode(first_chars(body, kExcerptChars));
    std::string_view reason = http::reason_phrase(response.status);
    if (reason.empty()) reason = "<unknown status code>";
    return Error::transfer(std::string(word) + " " + std::string(label) + " (" + std::to_string(response.status) +
                           " " + std::string(reason) + ")" + std::string(hint(response.status, has_token, unauthorized_hint)) +
                           ": " + std::string(excerpt));
}

}  // namespace quarry::source::github
