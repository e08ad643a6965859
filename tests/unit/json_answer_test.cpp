// The one parse of the services' JSON answers: its measure, its refusals, the
// form in which messages quote a piece of an answer, and a scan of the
// sources that keeps every other parse of an answer out of the engine.

#include "core/net/json_answer.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "error_text.h"

namespace quarry::net {
namespace {

using testing::transfer_message;
using Json = nlohmann::json;

std::string nested(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

std::string nested_objects(size_t levels) {
    std::string out;
    for (size_t i = 0; i < levels; ++i) out += "{\"a\":";
    out += "1";
    return out + std::string(levels, '}');
}

TEST(JsonDepth, CountsArraysAndObjectsNotStrings) {
    EXPECT_EQ(json_depth(""), 0u);
    EXPECT_EQ(json_depth("7"), 0u);
    EXPECT_EQ(json_depth(R"({"a": [1, {"b": []}], "c": {}})"), 4u);
    // Brackets inside strings, escaped quotes and backslashes are text.
    EXPECT_EQ(json_depth(R"(["[[[", "\"[[", "\\", ["x"]])"), 2u);
    EXPECT_EQ(json_depth(R"(["\\\"{{"])"), 1u);
    // Closers past the opened ones do not lower the count below zero.
    EXPECT_EQ(json_depth("]]][]"), 1u);
    // Counting stops once past the limit.
    EXPECT_EQ(json_depth(nested(100'000), 10), 11u);
    EXPECT_EQ(json_depth(nested(kMaxJsonDepth)), kMaxJsonDepth);
}

// Counts the events a reader is given.
struct Counting final : nlohmann::json_sax<Json> {
    size_t events = 0;
    bool null() override { return ++events, true; }
    bool boolean(bool) override { return ++events, true; }
    bool number_integer(number_integer_t) override { return ++events, true; }
    bool number_unsigned(number_unsigned_t) override { return ++events, true; }
    bool number_float(number_float_t, const string_t&) override { return ++events, true; }
    bool string(string_t&) override { return ++events, true; }
    bool binary(binary_t&) override { return ++events, true; }
    bool start_object(std::size_t) override { return ++events, true; }
    bool key(string_t&) override { return ++events, true; }
    bool end_object() override { return ++events, true; }
    bool start_array(std::size_t) override { return ++events, true; }
    bool end_array() override { return ++events, true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }
};

constexpr std::string_view kTail =
    " is JSON nested more than 512 levels deep, which the service never sends; check that the endpoint, or a "
    "proxy on the way, is the service";

TEST(JsonAnswer, EveryReadingRefusesNestingPastTheLimitNamingTheUrl) {
    const AnswerOf from{.label = "github+api issues",
                        .url = "https://api.github.com/repositories/1/issues?per_page=100&page=2"};
    const std::string want = "github+api issues: the answer of https://api.github.com/repositories/1/issues" +
                             std::string(kTail);
    for (const std::string& body : {nested(513), nested(100'000), nested_objects(100'000),
                                    "{\"items\": [" + nested(600) + "], \"nextPageToken\": \"t\"}"}) {
        EXPECT_EQ(transfer_message([&] { (void)parse_answer(body, from); }), want);
        EXPECT_EQ(transfer_message([&] { (void)parse_answer_if_json(body, from); }), want);
        Counting counting;
        EXPECT_EQ(transfer_message([&] { (void)read_answer(body, from, counting); }), want);
        EXPECT_EQ(counting.events, 0u) << "the reader saw the answer before it was measured";
    }
    // At the limit the answer is read.
    EXPECT_TRUE(parse_answer(nested(kMaxJsonDepth), from).is_array());
}

TEST(JsonAnswer, RefusalShowsNoPasswordNorQuery) {
    const std::string shown = transfer_message([] {
        (void)parse_answer(nested(600),
                           {.label = "iceberg catalog", .url = "http://u:se?cret@127.0.0.1:9/v1/config?key=k"});
    });
    EXPECT_TRUE(shown.starts_with("iceberg catalog: the answer of http://")) << shown;
    for (const char* hidden : {"se?cret", "cret", "key=k"}) EXPECT_EQ(shown.find(hidden), std::string::npos) << shown;
}

TEST(JsonAnswer, BodyThatIsNoJson) {
    const std::array<std::string_view, 1> secrets{"s3cr3t"};
    // The parser's words, as the callers have always shown them.
    EXPECT_EQ(transfer_message([] { (void)parse_answer("", {.label = "gsheets", .url = "http://h/v4"}); }),
              "gsheets response: [json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
              "parsing value - unexpected end of input; expected '[', '{', or a literal");
    EXPECT_EQ(transfer_message([] {
                  (void)parse_answer("{\"a\": x}",
                                     {.label = "b", .url = "http://h", .malformed = "bigquery response parse"});
              }).substr(0, 60),
              "bigquery response parse: [json.exception.parse_error.101] pa");
    // A string at the fault as long as the body is cut, a secret hidden.
    const std::string long_token = "[\"s3cr3t " + std::string(100'000, 'x');
    const std::string cut = transfer_message(
        [&] { (void)parse_answer(long_token, {.label = "gcs list", .url = "http://h", .secrets = secrets}); });
    EXPECT_TRUE(cut.starts_with("gcs list response: [json.exception.parse_error.101]")) << cut;
    EXPECT_LE(cut.size(), 420u);
    EXPECT_EQ(cut.find("s3cr3t"), std::string::npos) << cut;
    // An answer that carries a credential is told by kind and byte alone.
    const AnswerOf token{.label = "google token", .url = "http://h/token", .quote_body = false};
    EXPECT_EQ(transfer_message([&] { (void)parse_answer(" \n", token); }),
              "google token response: expected JSON, found no content");
    EXPECT_EQ(transfer_message([&] { (void)parse_answer(R"({"access_token": "ya29.x)", token); }),
              "google token response: unexpected end of input at byte 25");
    EXPECT_EQ(transfer_message([&] { (void)parse_answer(R"({"access_token": ya29})", token); }),
              "google token response: syntax error at byte 18");
    // The lenient reading takes a body that is no JSON as none.
    EXPECT_FALSE(parse_answer_if_json("<html>proxy</html>", {.label = "x", .url = "http://h"}));
    EXPECT_EQ(parse_answer_if_json(R"({"error": 1})", {.label = "x", .url = "http://h"})->at("error"), 1);
}

TEST(JsonAnswer, ShownPieceIsCutAndHidesSecrets) {
    const Json item = parse_answer(R"({"name": "s3cr3t/a", "pad": ")" + std::string(5000, 'p') + R"("})",
                                   {.label = "x", .url = "http://h"});
    const std::array<std::string_view, 1> secrets{"s3cr3t"};
    EXPECT_EQ(shown_json(item, 30, secrets), R"({"name":"<hidden>/a","pad":"pp)");
    EXPECT_EQ(shown_json(parse_answer(nested(kMaxJsonDepth), {.label = "x", .url = "http://h"}), 8), "[[[[[[[[");
}

// ---- the scan: no parse of an answer outside net/json_answer.cpp ----

namespace fs = std::filesystem;

bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The code's tokens: comments, string and character literals and
// preprocessor lines left out; identifiers and numbers whole, "::" as one,
// every other character alone.
std::vector<std::string> code_tokens(const std::string& s) {
    std::vector<std::string> out;
    bool line_start = true;
    for (size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (c == '\n') {
            line_start = true;
            ++i;
        } else if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (line_start && c == '#') {
            while (i < s.size() && (s[i] != '\n' || s[i - 1] == '\\')) ++i;
        } else if (s.compare(i, 2, "//") == 0) {
            i = std::min(s.find('\n', i), s.size());
        } else if (s.compare(i, 2, "/*") == 0) {
            const size_t end = s.find("*/", i + 2);
            i = end == std::string::npos ? s.size() : end + 2;
        } else if (c == 'R' && i + 1 < s.size() && s[i + 1] == '"' && (i == 0 || !ident_char(s[i - 1]))) {
            line_start = false;
            const size_t open = s.find('(', i);
            const std::string close = ")" + s.substr(i + 2, open - i - 2) + "\"";
            const size_t end = s.find(close, open);
            i = end == std::string::npos ? s.size() : end + close.size();
            out.emplace_back("\"\"");
        } else if (c == '"' || c == '\'') {
            line_start = false;
            size_t j = i + 1;
            while (j < s.size() && s[j] != c) j += s[j] == '\\' ? 2 : 1;
            i = j + 1;
            out.emplace_back("\"\"");
        } else if (ident_char(c)) {
            line_start = false;
            const bool number = std::isdigit(static_cast<unsigned char>(c));
            size_t j = i;
            while (j < s.size() &&
                   (ident_char(s[j]) || (number && s[j] == '\'' && j + 1 < s.size() && ident_char(s[j + 1]))))
                ++j;
            out.push_back(s.substr(i, j - i));
            i = j;
        } else if (s.compare(i, 2, "::") == 0) {
            line_start = false;
            out.emplace_back("::");
            i += 2;
        } else {
            line_start = false;
            out.emplace_back(1, c);
            ++i;
        }
    }
    return out;
}

// nlohmann's ways into a tree or a reader from text or bytes.
const std::set<std::string> kParsers = {"parse",      "sax_parse",    "accept",    "from_cbor",
                                        "from_msgpack", "from_ubjson", "from_bjdata", "from_bson"};

bool identifier(const std::string& token) {
    return !token.empty() && ident_char(token[0]) && !std::isdigit(static_cast<unsigned char>(token[0]));
}

// The JSON types: nlohmann's names and every alias of them the files declare
// ("using Json = nlohmann::json;" or "typedef nlohmann::json Json;", in any
// file, of any alias).
std::set<std::string> json_types(const std::vector<std::pair<std::string, std::vector<std::string>>>& tokens) {
    std::set<std::string> types = {"json", "basic_json", "ordered_json"};
    for (bool grew = true; grew;) {
        grew = false;
        const auto learn = [&](const std::vector<std::string>& t, size_t from, size_t to, const std::string& name) {
            if (types.count(name)) return;
            for (size_t j = from; j < to; ++j)
                if (types.count(t[j])) {
                    types.insert(name);
                    grew = true;
                    return;
                }
        };
        for (const auto& [path, t] : tokens)
            for (size_t i = 0; i + 3 < t.size(); ++i) {
                if (t[i] == "using" && t[i + 2] == "=") {
                    size_t end = i + 3;
                    while (end < t.size() && t[end] != ";") ++end;
                    learn(t, i + 3, end, t[i + 1]);
                } else if (t[i] == "typedef") {
                    size_t end = i + 1;
                    while (end < t.size() && t[end] != ";") ++end;
                    if (end < t.size() && identifier(t[end - 1])) learn(t, i + 1, end - 1, t[end - 1]);
                }
            }
    }
    return types;
}

// The names declared with a JSON type ("json doc", "const Json& doc"): the
// objects a parse can be called through.
std::set<std::string> json_objects(const std::vector<std::string>& t, const std::set<std::string>& types) {
    std::set<std::string> out;
    for (size_t i = 0; i + 1 < t.size(); ++i) {
        if (!types.count(t[i])) continue;
        size_t j = i + 1;
        while (j < t.size() && (t[j] == "&" || t[j] == "*" || t[j] == "const")) ++j;
        if (j < t.size() && identifier(t[j]) && !types.count(t[j])) out.insert(t[j]);
    }
    return out;
}

// The "<" less the ">" of the statement before `t[at]`: two or more open
// make a ">>" at `at` the close of two templates.
int open_angles(const std::vector<std::string>& t, size_t at) {
    int open = 0;
    for (size_t j = at; j-- > 0 && t[j] != ";" && t[j] != "{" && t[j] != "}";)
        open += t[j] == "<" ? 1 : t[j] == ">" ? -1 : 0;
    return open;
}

// The call from `t[from]` up to its first argument's end.
std::string first_argument(const std::vector<std::string>& t, size_t from) {
    std::string out;
    for (size_t j = from, depth = 0; j < t.size(); ++j) {
        if (depth == 0 && (t[j] == "," || t[j] == ")")) break;
        depth += t[j] == "(" ? 1 : 0;
        depth -= t[j] == ")" ? 1 : 0;
        out += t[j];
    }
    return out;
}

// Every parse of JSON text in `files` (path, text), as "{path}: {call up to
// its first argument's end}", e.g. "core/net/gcp.cpp: json::parse(key_json":
// a parser called on a JSON type or through an object of one, a "_json"
// literal, and a stream read into an object (">> doc", "doc <<").
std::vector<std::string> json_parses(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<std::pair<std::string, std::vector<std::string>>> tokens;
    for (const auto& [path, text] : files) tokens.emplace_back(path, code_tokens(text));
    const std::set<std::string> types = json_types(tokens);
    std::vector<std::string> out;
    for (const auto& [path, t] : tokens) {
        const std::set<std::string> objects = json_objects(t, types);
        for (size_t i = 2; i + 1 < t.size(); ++i) {
            if (t[i] == "_json" && t[i - 1] == "\"\"") {
                out.push_back(path + ": \"\"_json");
                continue;
            }
            // A stream read: ">> doc" (not two templates' close, as in
            // "vector<pair<int, X>> doc") and the older "doc << stream".
            if (objects.count(t[i]) && t[i - 1] == ">" && t[i - 2] == ">" && open_angles(t, i - 2) < 2) {
                out.push_back(path + ": >> " + t[i]);
                continue;
            }
            if (objects.count(t[i]) && t[i + 1] == "<" && i + 2 < t.size() && t[i + 2] == "<") {
                out.push_back(path + ": " + t[i] + " <<");
                continue;
            }
            if (!kParsers.count(t[i]) || t[i + 1] != "(") continue;
            // Through an object: "doc.parse(", "doc->parse(".
            const bool arrow = t[i - 1] == ">" && t[i - 2] == "-";
            if (t[i - 1] == "." || arrow) {
                const size_t object = i - (arrow ? 3 : 2);
                if (objects.count(t[object]))
                    out.push_back(path + ": " + t[object] + (arrow ? "->" : ".") + t[i] + "(" + first_argument(t, i + 2));
                continue;
            }
            if (t[i - 1] != "::") continue;
            size_t type = i - 2;
            if (t[type] == ">") {  // basic_json<...>::parse
                for (int depth = 0; type > 0; --type) {
                    depth += t[type] == ">" ? 1 : t[type] == "<" ? -1 : 0;
                    if (depth == 0) break;
                }
                --type;
            }
            if (!types.count(t[type])) continue;
            out.push_back(path + ": " + t[type] + "::" + t[i] + "(" + first_argument(t, i + 2));
        }
    }
    return out;
}

TEST(JsonAnswerScan, FindsEachFormOfParse) {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a.h", "using Doc = nlohmann::json;\nnamespace x { using Tree = Doc; }\ntypedef x::Tree Old;"},
        {"b.cpp", R"src(
#include <nlohmann/json.hpp>
// Json::parse(in_a_comment)
const char* text = "Json::parse(in_a_string)";
auto a = Tree::parse(r.body, nullptr, false);
auto b = nlohmann::json::parse(body);
auto c = nlohmann::basic_json<>::from_cbor(bytes);
bool d = Doc::accept(x.y) && Doc::sax_parse(z, &reader);
auto e = R"x({"k": 1})x"_json;
auto f = platform::Url::parse(url);
Old g;
in >> g;
std::vector<std::pair<int, Old>> g;
Doc* i = &g;
i->parse(more);
g.sax_parse(text, &reader);
g << in;
url.parse(text);
)src"}};
    const std::vector<std::string> want = {"b.cpp: Tree::parse(r.body",          "b.cpp: json::parse(body",
                                           "b.cpp: basic_json::from_cbor(bytes", "b.cpp: Doc::accept(x.y",
                                           "b.cpp: Doc::sax_parse(z",            "b.cpp: \"\"_json",
                                           "b.cpp: >> g",                        "b.cpp: i->parse(more",
                                           "b.cpp: g.sax_parse(text",            "b.cpp: g <<"};
    EXPECT_EQ(json_parses(files), want);
}

// The parses outside the one place, each of a text that is no service's
// answer. Kept short: a new entry needs the same kind of reason.
const std::set<std::string> kNotAnswers = {
    // The user's own key file, measured first all the same.
    "core/net/gcp.cpp: json::parse(key_json",
    // The span statement the table's planner wrote.
    "core/source/github_api/github_api_pages.cpp: Json::parse(stmt",
    // A field's default as rendered back from a catalog answer already measured.
    "core/sink/iceberg/iceberg_schema.cpp: Json::parse(*f.initial_default",
    "core/sink/iceberg/iceberg_schema.cpp: Json::parse(*f.write_default",
    // An Avro file's own schema, under src/platform, which includes nothing of
    // the engine: its walk refuses nesting past 64 levels and never renders it.
    "platform/avro/schema.cpp: Json::parse(json",
};

TEST(JsonAnswerScan, NoAnswerIsParsedOutsideTheOnePlace) {
    const fs::path root = fs::path(QUARRY_SOURCE_DIR) / "src";
    ASSERT_TRUE(fs::is_directory(root)) << root;
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string ext = entry.path().extension().string();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        files.emplace_back(fs::relative(entry.path(), root).string(), text.str());
    }
    ASSERT_GT(files.size(), 100u);
    std::set<std::string> outside;
    size_t inside = 0;
    for (const std::string& parse : json_parses(files)) {
        if (parse.starts_with("core/net/json_answer.cpp: ")) ++inside;
        else outside.insert(parse);
    }
    EXPECT_GE(inside, 2u) << "the one place no longer parses";
    // A parse of an answer belongs in net::parse_answer (or read_answer);
    // an entry no longer found leaves the list.
    EXPECT_EQ(outside, kNotAnswers) << "an answer is parsed by net::parse_answer, net::parse_answer_if_json or "
                                       "net::read_answer alone, which measure it first";
}

}  // namespace
}  // namespace quarry::net
