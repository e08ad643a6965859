#pragma once
// The one place where the engine parses the JSON answers of the services it
// talks to (Cloud Storage, BigQuery, the Google token endpoint, the Iceberg
// catalog, GitHub, Sheets) and the objects it reads back from a store.
// nlohmann parses and frees a document without recursion, but renders,
// copies and compares one by recursion, so an answer nested deep enough
// overflows the stack and kills the process: a broken or hostile endpoint,
// or a proxy in front of one, must not be able to. Each answer is measured
// here before it is parsed, and nesting no service sends is refused; a tree
// that came from here is safe to render, copy and compare. A source scan in
// the unit tests keeps every other parse of an answer out of the engine.
// Included by .cpp files only.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quarry::net {

// Far past any answer of the services read here (a few levels), far below
// what the recursion can take on a thread's stack.
inline constexpr size_t kMaxJsonDepth = 512;

// The deepest nesting of arrays and objects in a JSON text, strings and
// their escapes skipped; it stops counting at `limit + 1`. Malformed text is
// measured as far as it goes (the parser refuses it afterwards).
[[nodiscard]] size_t json_depth(std::string_view text, size_t limit = kMaxJsonDepth) noexcept;

// Where an answer came from, as the refusals name it.
struct AnswerOf {
    // Who asked: "gcs list", "gsheets".
    std::string_view label;
    // The request's URL, shown without its query and with its password hidden.
    std::string_view url;
    // What a body that is no JSON is called: "{malformed}: {the fault}";
    // "{label} response" when empty.
    std::string_view malformed = {};
    // Texts the client holds that no message may show: the parser's words
    // quote the body around the fault, and an answer may quote a request.
    std::span<const std::string_view> secrets = {};
    // An answer that carries a credential (the token endpoint's) is never
    // quoted: its fault is told by kind and byte only.
    bool quote_body = true;
    // The HTTP status of an error answer, which the depth refusal names: the
    // run fails all the same, and the status tells what the service meant.
    // 0 for an answer given as a success.
    uint16_t status = 0;
};

// The answer parsed. Throws Transfer "{label}: the answer of {url} is JSON
// nested more than 512 levels deep, which the service never sends; check
// that the endpoint, or a proxy on the way, is the service" when `body` nests
// deeper than kMaxJsonDepth, and Transfer "{malformed}: {fault}" when it is
// no JSON (the fault cut to 400 characters).
[[nodiscard]] nlohmann::json parse_answer(std::string_view body, const AnswerOf& from);

// As parse_answer, but nothing for a body that is no JSON (an error answer
// that may be a proxy's page, an object another writer left): only the depth
// refusal throws.
[[nodiscard]] std::optional<nlohmann::json> parse_answer_if_json(std::string_view body, const AnswerOf& from);

// The answer given to `reader` event by event, for answers read straight into
// rows; false where the reader stopped or the body is no JSON. Throws the
// depth refusal before any event.
[[nodiscard]] bool read_answer(std::string_view body, const AnswerOf& from,
                               nlohmann::json_sax<nlohmann::json>& reader);

// A JSON parse fault told by its kind and byte alone, never the text around
// it: for texts that hold a key or a token.
[[nodiscard]] std::string unquoted_fault(const nlohmann::json::exception& e, std::string_view text);

// A piece of a parsed answer as a message quotes it: compact JSON, on one
// line, cut to `chars` characters, secrets hidden as shown_body hides them.
// `piece` must come from parse_answer (or be the engine's own), whose
// measure bounds the recursion of its rendering.
[[nodiscard]] std::string shown_json(const nlohmann::json& piece, size_t chars,
                                     std::span<const std::string_view> secrets = {});

}  // namespace quarry::net
