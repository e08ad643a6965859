#include "core/net/json_answer.h"

#include <string>

#include "core/common/error.h"
#include "core/common/urlerr.h"
#include "core/net/http.h"
#include "core/net/shown.h"

namespace quarry::net {
namespace {

using Json = nlohmann::json;

// How much of the parser's own words a message quotes: they hold the token
// at the fault, which may be a string as long as the body.
constexpr size_t kFaultChars = 400;

void refuse_nesting(std::string_view text, const AnswerOf& from) {
    if (json_depth(text) <= kMaxJsonDepth) return;
    // The query may carry a key, the user information a password (which
    // may itself hold a "?", so it is looked for in the whole URL).
    const std::string_view url = from.url;
    const size_t scheme_end = url.find("://");
    const bool has_user = scheme_end == std::string_view::npos ||
                          urlerr::split_authority(url.substr(scheme_end + 3)).userinfo.has_value();
    const std::string shown = has_user ? urlerr::sanitized(url) : std::string(url.substr(0, url.find('?')));
    const std::string answer = from.status != 0 ? "the " + http::status_text(from.status) + " answer" : "the answer";
    throw Error::transfer(std::string(from.label) + ": " + answer + " of " + shown + " is JSON nested more than " +
                          std::to_string(kMaxJsonDepth) +
                          " levels deep, which the service never sends; check that the endpoint, or a proxy on "
                          "the way, is the service");
}

Error not_json(const Json::exception& e, std::string_view body, const AnswerOf& from) {
    const std::string what =
        from.malformed.empty() ? std::string(from.label) + " response" : std::string(from.malformed);
    const std::string fault =
        from.quote_body ? shown_body(e.what(), from.secrets, {.chars = kFaultChars}) : unquoted_fault(e, body);
    return Error::transfer(what + ": " + fault);
}

}  // namespace

size_t json_depth(std::string_view text, size_t limit) noexcept {
    size_t depth = 0;
    size_t deepest = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) {
                deepest = depth;
                if (deepest > limit) return deepest;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

Json parse_answer(std::string_view body, const AnswerOf& from) {
    refuse_nesting(body, from);
    try {
        return Json::parse(body);
    } catch (const Json::exception& e) {
        throw not_json(e, body, from);
    }
}

std::optional<Json> parse_answer_if_json(std::string_view body, const AnswerOf& from) {
    refuse_nesting(body, from);
    Json doc = Json::parse(body, nullptr, false);
    if (doc.is_discarded()) return std::nullopt;
    return doc;
}

bool read_answer(std::string_view body, const AnswerOf& from, nlohmann::json_sax<Json>& reader) {
    refuse_nesting(body, from);
    return Json::sax_parse(body, &reader);
}

std::string unquoted_fault(const Json::exception& e, std::string_view text) {
    if (const auto* pe = dynamic_cast<const Json::parse_error*>(&e)) {
        if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return "expected JSON, found no content";
        if (pe->byte > text.size()) return "unexpected end of input at byte " + std::to_string(pe->byte);
        return "syntax error at byte " + std::to_string(pe->byte);
    }
    return "not valid JSON";
}

std::string shown_json(const Json& piece, size_t chars, std::span<const std::string_view> secrets) {
    return shown_body(piece.dump(-1, ' ', false, Json::error_handler_t::replace), secrets, {.chars = chars});
}

}  // namespace quarry::net
