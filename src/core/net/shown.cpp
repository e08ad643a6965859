#include "core/net/shown.h"

#include "platform/replace_all.h"
#include "platform/utf8.h"

namespace quarry::net {
namespace {

constexpr std::string_view kHidden = "<hidden>";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The characters of a bearer credential (RFC 6750's b64token, and the
// backslash a JSON echo puts before "/").
bool token_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '+' || c == '/' || c == '=' || c == '\\';
}

// Hides what follows each "Bearer ": a token the client no longer holds
// (one it replaced after a refusal) is still a token.
void hide_bearer_credentials(std::string& text) {
    constexpr std::string_view kWord = "bearer";
    for (size_t i = 0; i + kWord.size() < text.size(); ++i) {
        if (i > 0 && token_char(text[i - 1])) continue;
        bool word = true;
        for (size_t k = 0; k < kWord.size() && word; ++k) word = lower(text[i + k]) == kWord[k];
        if (!word) continue;
        size_t start = i + kWord.size();
        while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
        if (start == i + kWord.size()) continue;
        size_t end = start;
        while (end < text.size() && token_char(text[end])) ++end;
        if (end == start || text.compare(start, end - start, kHidden) == 0) continue;
        text.replace(start, end - start, kHidden);
        i = start + kHidden.size() - 1;
    }
}

// The characters of a URL query value as a session URL carries it.
bool query_value_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '%' || c == '+';
}

// Hides the value of each "upload_id=": a resumable session's URL is a
// bearer capability for its upload, and an answer may quote the request.
void hide_upload_ids(std::string& text) {
    constexpr std::string_view kKey = "upload_id=";
    for (size_t i = 0; i + kKey.size() <= text.size(); ++i) {
        bool key = true;
        for (size_t k = 0; k < kKey.size() && key; ++k) key = lower(text[i + k]) == kKey[k];
        if (!key) continue;
        const size_t start = i + kKey.size();
        size_t end = start;
        while (end < text.size() && query_value_char(text[end])) ++end;
        if (end > start) text.replace(start, end - start, kHidden);
        i = start;
    }
}

}  // namespace

std::string redacted(std::string_view text, std::span<const std::string_view> secrets) {
    std::string out(text);
    for (const std::string_view secret : secrets) platform::replace_all(out, secret, kHidden);
    hide_bearer_credentials(out);
    hide_upload_ids(out);
    return out;
}

std::string shown_body(std::string_view body, std::span<const std::string_view> secrets, Cut cut) {
    const std::string lossy = platform::utf8_lossy(redacted(body, secrets));
    std::string text;
    text.reserve(lossy.size());
    for (size_t i = 0; i < lossy.size(); ++i) {
        const char c = lossy[i];
        if (c != '\r' && c != '\n') {
            text += c;
            continue;
        }
        if (c == '\r' && i + 1 < lossy.size() && lossy[i + 1] == '\n') ++i;
        text += ' ';
    }
    std::string_view kept = text;
    if (cut.chars > 0) kept = platform::utf8_char_prefix(kept, cut.chars);
    if (cut.bytes > 0) kept = platform::utf8_prefix(kept, cut.bytes);
    return std::string(platform::trim_unicode(kept));
}

}  // namespace quarry::net
