// The sanitizer trees compile each target in batches of source files, one
// file including the others, so a name one file keeps to itself (an
// anonymous namespace's or a static function, constant or type) meets every
// other file of its batch: two files that define the same one stop the batch
// compiling, and a helper that a standard function's argument-dependent lookup
// can reach is silently called in its place. Which files share a batch moves
// whenever a file is added, so no two files of one target may define the same
// file-local name at all, and this scan of the source tree keeps it so.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace quarry {
namespace {

namespace fs = std::filesystem;

bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The file's tokens with comments, literals and preprocessor lines left out
// (identifiers and numbers whole, `::` as one, every other character alone),
// and the macros it defines and leaves defined.
struct Tokens {
    std::vector<std::string> list;
    std::set<std::string> macros;
};

Tokens tokenize(const std::string& s) {
    Tokens out;
    size_t i = 0;
    bool line_start = true;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '\n') {
            line_start = true;
            ++i;
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        if (line_start && c == '#') {
            size_t end = i;
            while (end < s.size() && (s[end] != '\n' || s[end - 1] == '\\')) ++end;
            std::istringstream line(s.substr(i + 1, end - i - 1));
            std::string word, name;
            line >> word >> name;
            name = name.substr(0, name.find('('));
            if (word == "define") out.macros.insert(name);
            if (word == "undef") out.macros.erase(name);
            i = end;
            continue;
        }
        line_start = false;
        if (s.compare(i, 2, "//") == 0) {
            i = s.find('\n', i);
            if (i == std::string::npos) i = s.size();
            continue;
        }
        if (s.compare(i, 2, "/*") == 0) {
            i = s.find("*/", i + 2);
            i = i == std::string::npos ? s.size() : i + 2;
            continue;
        }
        if (c == 'R' && i + 1 < s.size() && s[i + 1] == '"' && (i == 0 || !ident_char(s[i - 1]) || s[i - 1] == '8' ||
                                                                 s[i - 1] == 'u' || s[i - 1] == 'U' || s[i - 1] == 'L')) {
            const size_t open = s.find('(', i);
            const std::string close = ")" + s.substr(i + 2, open - i - 2) + "\"";
            const size_t end = s.find(close, open);
            i = end == std::string::npos ? s.size() : end + close.size();
            out.list.push_back("\"\"");
            continue;
        }
        if (c == '"' || c == '\'') {
            size_t j = i + 1;
            while (j < s.size() && s[j] != c) j += s[j] == '\\' ? 2 : 1;
            i = j + 1;
            out.list.push_back("\"\"");
            continue;
        }
        if (ident_char(c)) {
            size_t j = i;
            // A digit separator (1'000) stays inside its number.
            const bool number = std::isdigit(static_cast<unsigned char>(c));
            while (j < s.size() && (ident_char(s[j]) || (number && s[j] == '\'' && j + 1 < s.size() &&
                                                         ident_char(s[j + 1]))))
                ++j;
            out.list.push_back(s.substr(i, j - i));
            i = j;
            continue;
        }
        if (s.compare(i, 2, "::") == 0) {
            out.list.emplace_back("::");
            i += 2;
            continue;
        }
        out.list.emplace_back(1, c);
        ++i;
    }
    return out;
}

bool is_identifier(const std::string& t) {
    return !t.empty() && (std::isalpha(static_cast<unsigned char>(t[0])) || t[0] == '_');
}

// A macro's call at namespace scope (TEST(...) { ... }) is no name of the file.
bool macro_like(const std::string& t) {
    for (char c : t)
        if (std::islower(static_cast<unsigned char>(c))) return false;
    return true;
}

const std::set<std::string> kClassKeys = {"struct", "class", "union", "enum"};

// The name one declaration at namespace scope defines, and whether the file
// keeps it to itself; `body` says the declaration ended in a function's body.
struct Declared {
    std::string name;
    bool local = false;
    bool function = false;
    // An alias's type as written: two files may say the same alias twice.
    std::string alias = {};
};

Declared declared(std::vector<std::string> stmt, bool in_anonymous, bool body) {
    // A template's parameter list says nothing about the name.
    while (stmt.size() > 1 && stmt[0] == "template" && stmt[1] == "<") {
        size_t depth = 0, k = 1;
        for (; k < stmt.size(); ++k) {
            if (stmt[k] == "<") ++depth;
            if (stmt[k] == ">" && --depth == 0) break;
        }
        stmt.erase(stmt.begin(), stmt.begin() + static_cast<std::ptrdiff_t>(std::min(k + 1, stmt.size())));
    }
    if (stmt.empty()) return {};
    const std::string& head = stmt[0];
    if (head == "static_assert" || head == "extern" || head == "friend" || head == "namespace") return {};
    if (head == "using") {
        // A using-declaration brings its name into the scope as surely as
        // a definition: it meets another file's definition of that name.
        const bool alias = stmt.size() > 2 && stmt[2] == "=";
        if (!alias && (stmt.size() < 2 || stmt[1] == "namespace" || stmt[1] == "enum")) return {};
        std::string type = alias ? "" : "using ";
        // `quarry::testing::x` and `testing::x` name one entity from inside quarry.
        size_t from = alias ? 3 : 1;
        if (from < stmt.size() && stmt[from] == "::") ++from;
        if (!alias && from + 1 < stmt.size() && stmt[from] == "quarry" && stmt[from + 1] == "::") from += 2;
        for (size_t k = from; k < stmt.size(); ++k) type += stmt[k] + " ";
        return {alias ? stmt[1] : stmt.back(), alias ? in_anonymous : true, false, type};
    }
    if (head == "typedef") {
        for (size_t k = stmt.size(); k-- > 0;)
            if (is_identifier(stmt[k])) return {stmt[k], in_anonymous};
        return {};
    }
    size_t lead = 0;
    bool is_static = false, is_const = false, is_inline = false;
    for (; lead < stmt.size(); ++lead) {
        const std::string& t = stmt[lead];
        if (t == "static") is_static = true;
        else if (t == "constexpr" || t == "const" || t == "constinit") is_const = true;
        else if (t == "inline") is_inline = true;
        else if (t == "[" && lead + 1 < stmt.size() && stmt[lead + 1] == "[") {
            while (lead < stmt.size() && stmt[lead] != "]") ++lead;
            ++lead;
        } else break;
    }
    if (lead < stmt.size() && kClassKeys.count(stmt[lead])) {
        size_t k = lead + 1;
        if (stmt[lead] == "enum" && k < stmt.size() && (stmt[k] == "class" || stmt[k] == "struct")) ++k;
        while (k < stmt.size() && (stmt[k] == "alignas" || stmt[k] == "[")) {
            // alignas(...) or [[...]] before the name
            const std::string close = stmt[k] == "[" ? "]" : ")";
            while (k < stmt.size() && stmt[k] != close) ++k;
            while (k < stmt.size() && stmt[k] == close) ++k;
        }
        // A definition (its body kept as `{` `}`), not a mere declaration.
        const bool defines = std::find(stmt.begin(), stmt.end(), "{") != stmt.end();
        if (k < stmt.size() && is_identifier(stmt[k]) && defines && (k + 1 >= stmt.size() || stmt[k + 1] != "::"))
            return {stmt[k], in_anonymous};
        return {};
    }
    // The name stands before the first `(`, `=`, `{` or `[` outside a
    // template's argument list.
    size_t angle = 0, split = stmt.size();
    for (size_t k = lead; k < stmt.size(); ++k) {
        const std::string& t = stmt[k];
        if (t == "<") ++angle;
        else if (t == ">" && angle > 0) --angle;
        else if (angle == 0 && (t == "(" || t == "=" || t == "{" || t == "[" || t == ";")) {
            split = k;
            break;
        }
    }
    if (split == 0 || split > stmt.size()) return {};
    const std::string& name = stmt[split - 1];
    if (!is_identifier(name) || name == "operator" || macro_like(name)) return {};
    if (split >= 2 && (stmt[split - 2] == "::" || stmt[split - 2] == "operator" || stmt[split - 2] == "~")) return {};
    const bool function = split < stmt.size() && stmt[split] == "(" && (body || is_static || in_anonymous);
    const bool constant = !function && is_const && !is_inline;
    return {name, in_anonymous || is_static || constant, function};
}

// One file-local name: `key` is it with its named namespaces around it, the
// scope two files of a batch share.
struct Local {
    std::string name;
    bool function = false;
    std::string alias;
};

// The names a source file keeps to itself, by their keys.
std::map<std::string, Local> file_local_names(const std::string& text) {
    const Tokens tokens = tokenize(text);
    const std::vector<std::string>& t = tokens.list;
    std::map<std::string, Local> names;
    for (const std::string& macro : tokens.macros) names["#" + macro] = {macro, false, {}};
    // For every open brace: whether it opened a namespace, whether that
    // namespace (or one around it) is anonymous, and the named ones around it.
    struct Scope {
        bool is_namespace;
        bool anonymous;
        std::string path;
    };
    std::vector<Scope> scopes;
    std::vector<std::string> stmt;
    int parens = 0;
    const auto at_namespace = [&] { return scopes.empty() || scopes.back().is_namespace; };
    const auto anonymous = [&] { return !scopes.empty() && scopes.back().anonymous; };
    const auto path = [&] { return scopes.empty() ? std::string() : scopes.back().path; };
    const auto skip_braces = [&](size_t& k) {
        int depth = 0;
        for (; k < t.size(); ++k) {
            if (t[k] == "{") ++depth;
            if (t[k] == "}" && --depth == 0) return;
        }
    };
    const auto record = [&](bool body) {
        const Declared d = declared(stmt, anonymous(), body);
        if (d.local && !d.name.empty()) names[path() + "::" + d.name] = {d.name, d.function, d.alias};
        stmt.clear();
    };
    for (size_t k = 0; k < t.size(); ++k) {
        const std::string& tok = t[k];
        if (!at_namespace()) {
            if (tok == "{") scopes.push_back({false, anonymous(), path()});
            if (tok == "}") scopes.pop_back();
            continue;
        }
        if (tok == "(") ++parens;
        if (tok == ")") --parens;
        if (tok == "}" && parens == 0) {
            if (!scopes.empty()) scopes.pop_back();
            stmt.clear();
            continue;
        }
        if (tok == ";" && parens == 0) {
            record(false);
            continue;
        }
        if (tok != "{" || parens != 0) {
            stmt.push_back(tok);
            continue;
        }
        if (!stmt.empty() && (stmt[0] == "namespace" || stmt[0] == "extern")) {
            const bool unnamed = stmt[0] == "namespace" && stmt.size() == 1;
            std::string inner = path();
            if (stmt[0] == "namespace")
                for (size_t q = 1; q < stmt.size(); ++q)
                    if (stmt[q] != "inline") inner += stmt[q] == "::" ? "" : "::" + stmt[q];
            scopes.push_back({true, anonymous() || unnamed, inner});
            stmt.clear();
            continue;
        }
        if (stmt.empty()) {
            scopes.push_back({false, anonymous(), path()});
            continue;
        }
        // A function's body ends its definition; any other brace (a class's
        // body, an initializer) runs on to the `;`.
        size_t angle = 0;
        bool function = false;
        for (const std::string& s : stmt) {
            if (s == "<") ++angle;
            else if (s == ">" && angle > 0) --angle;
            else if (angle == 0 && (s == "=" || kClassKeys.count(s))) break;
            else if (angle == 0 && s == "(") {
                function = true;
                break;
            }
        }
        skip_braces(k);
        if (function) {
            record(true);
        } else {
            stmt.emplace_back("{");
            stmt.emplace_back("}");
        }
    }
    return names;
}

std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The source files of one target, as the build globs them.
std::vector<fs::path> sources(const fs::path& root, const std::vector<std::string>& dirs, bool recurse) {
    std::vector<fs::path> out;
    for (const std::string& dir : dirs) {
        const auto add = [&](const fs::directory_entry& e) {
            if (e.is_regular_file() && e.path().extension() == ".cpp") out.push_back(e.path());
        };
        if (recurse)
            for (const auto& e : fs::recursive_directory_iterator(root / dir)) add(e);
        else
            for (const auto& e : fs::directory_iterator(root / dir)) add(e);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Standard functions that an unqualified call reaches by argument-dependent
// lookup whenever an argument's type is the standard library's: a file-local
// helper of the same name loses the call to them where their header shares
// the batch and their overload fits better.
const std::set<std::string> kStandardFunctions = {
    "abs", "accumulate", "all_of", "any_of", "as_bytes", "begin", "clamp", "copy", "count", "data", "distance",
    "empty", "end", "equal", "erase", "fill", "find", "find_if", "format", "get", "getline", "hash", "max", "merge",
    "min", "mismatch", "move", "next", "none_of", "prev", "quoted", "remove", "replace", "reverse", "rotate",
    "search", "size", "sort", "swap", "to_chars", "to_string", "transform", "unique", "visit"};

// A target's source files: each one's path and text.
using Files = std::vector<std::pair<std::string, std::string>>;

// Every pair of files that define one file-local name, and every file-local
// function named as a standard one, each as a line that names the files.
std::vector<std::string> clashes(const Files& files) {
    std::map<std::string, std::pair<std::string, std::string>> first;  // key -> file, alias
    std::vector<std::string> out;
    for (const auto& [file, text] : files) {
        for (const auto& [key, local] : file_local_names(text)) {
            if (local.function && kStandardFunctions.count(local.name))
                out.push_back(key + ": " + file + " names a helper as a standard function is named (rename it)");
            const auto [at, fresh] = first.emplace(key, std::pair{file, local.alias});
            if (!fresh && (local.alias.empty() || local.alias != at->second.second))
                out.push_back(key + ": " + at->second.first + " and " + file + " both define it (rename one)");
        }
    }
    return out;
}

TEST(FileLocalNames, ScanFindsEachKind) {
    const std::string text = R"(
#define QUARRY_LEFT 1
#define QUARRY_GONE(x) x
#undef QUARRY_GONE
namespace quarry::x {
namespace {
using other::kUsed;
constexpr int kLimit = 3;
const char* const kNames[] = {"a", "b"};
struct Row { int a; };
enum class Kind : int { A, B };
using Rows = std::vector<Row>;
template <typename T> T twice(T v) { return v + v; }
const auto plus = [](int a) { return a + 1; };
std::string quoted(std::string_view s);
std::string quoted(std::string_view s) { return std::string(s); }
}  // namespace
static void helper() {}
constexpr std::string_view kPrefix{"p"};
int shared_counter = 0;
void exported(int);
void exported(int a) { (void)a; }
inline constexpr int kEveryone = 1;
struct Outside { void m(); };
void Outside::m() { int not_at_namespace_scope = 0; }
TEST(Suite, Case) {}
}  // namespace quarry::x
)";
    const std::set<std::string> want = {
        "#QUARRY_LEFT",      "::quarry::x::kUsed",  "::quarry::x::kLimit", "::quarry::x::kNames",
        "::quarry::x::Row",  "::quarry::x::Kind",   "::quarry::x::Rows",   "::quarry::x::twice",
        "::quarry::x::plus", "::quarry::x::quoted", "::quarry::x::helper", "::quarry::x::kPrefix"};
    std::set<std::string> got;
    for (const auto& [key, local] : file_local_names(text)) got.insert(key);
    EXPECT_EQ(got, want);
}

TEST(FileLocalNames, ClashesNameBothFiles) {
    const struct {
        const char* first;
        const char* second;
        std::vector<std::string> want;
    } cases[] = {
        {"namespace q::a { namespace { int trim(int v) { return v; } } }",
         "namespace q::a { namespace { std::string trim(std::string s) { return s; } } }",
         {"::q::a::trim: a.cpp and b.cpp both define it (rename one)"}},
        // Apart in named namespaces, two batch-mates' anonymous ones differ.
        {"namespace q::a { namespace { int trim(int v) { return v; } } }",
         "namespace q::b { namespace { int trim(int v) { return v; } } }",
         {}},
        {"namespace q { namespace { using Clock = std::chrono::steady_clock; } }",
         "namespace q { using Clock = std::chrono::steady_clock; }",
         {}},
        {"namespace q { namespace { using Buffer = std::string; } }",
         "namespace q { namespace { using Buffer = std::vector<char>; } }",
         {"::q::Buffer: a.cpp and b.cpp both define it (rename one)"}},
        {"namespace quarry::sink { using mysql::kWait; }",
         "namespace quarry::sink { namespace { constexpr unsigned kWait = 5; } }",
         {"::quarry::sink::kWait: a.cpp and b.cpp both define it (rename one)"}},
        {"namespace quarry::t { using quarry::testing::kLive; }",
         "namespace quarry::t { namespace { using testing::kLive; } }",
         {}},
        {"namespace q { namespace { std::string quoted(std::string_view s) { return std::string(s); } } }",
         "namespace q { constexpr int kQuoted = 1; }",
         {"::q::quoted: a.cpp names a helper as a standard function is named (rename it)"}},
    };
    for (const auto& c : cases) EXPECT_EQ(clashes({{"a.cpp", c.first}, {"b.cpp", c.second}}), c.want) << c.second;
}

TEST(FileLocalNames, NoTwoFilesOfOneTargetShareOne) {
    const fs::path root(QUARRY_SOURCE_DIR);
    ASSERT_TRUE(fs::is_directory(root / "src")) << root;
    const struct {
        const char* target;
        std::vector<std::string> dirs;
        bool recurse;
    } targets[] = {
        {"quarry_core", {"src/core", "src/platform"}, true},
        {"_quarry", {"src/binding"}, false},
        {"quarry_tests", {"tests/unit"}, false},
    };
    for (const auto& target : targets) {
        Files files;
        for (const fs::path& file : sources(root, target.dirs, target.recurse))
            files.emplace_back(fs::relative(file, root).string(), read(file));
        EXPECT_GT(files.size(), 1u) << target.target;
        for (const std::string& clash : clashes(files)) ADD_FAILURE() << target.target << ": " << clash;
    }
}

}  // namespace
}  // namespace quarry
