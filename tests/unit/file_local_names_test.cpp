// The sanitizer trees compile each target in batches of source files, one
// file including the others, so what a file keeps to itself (an anonymous
// namespace's or a static function, constant or type) meets every other file
// of its batch, and so does all that the batch's headers declare. Which files
// share a batch moves whenever a file is added, so this scan of the source
// tree holds each target to rules under which any batch compiles as its
// files do one by one:
// - no two files define one file-local name, nor one type, alias, variable
//   or unscoped enumerator of a named namespace (a redefinition);
// - no file-local name is a name that another file or a header declares for
//   every file in the same namespace (each use that fits both is ambiguous);
// - no file-local helper is named as a standard function that
//   argument-dependent lookup reaches (silently called in its place);
// - no `using namespace` at namespace scope, which reaches every later file
//   of the batch, but of the standard's literal namespaces (nothing of ours
//   can meet their literal operators).
// It flags a shared name, not only the uses a compiler would refuse, so a
// rename settles each finding. Reading text rather than compiling, it cannot
// see:
// - declarations that a macro or a template writes, nor which branch of an
//   #if is taken (it reads them all);
// - the system's and the libraries' headers: a file-local name that one of
//   them declares in the same namespace (the global namespace above all,
//   where the C library's functions live) is unseen, beyond the standard
//   functions listed below;
// - argument-dependent lookup into our own namespaces: a file-local function
//   that meets a function of the same name in its argument's namespace;
// - a macro one file leaves defined that spells an identifier of another
//   file (macros are compared with macros alone);
// - one entity spelled two ways in two aliases or using-declarations: it
//   compares their text, so it reports them (a false alarm, never a miss);
// - the test tools, each built from its own file and one shared helper,
//   which no sanitizer tree batches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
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

// How far a name that one file gives at namespace scope reaches.
enum class Reach {
    // The file keeps it to itself: an anonymous namespace's, a static one, a
    // using-declaration. In a batch, another file's name of the same scope
    // is a second definition or makes each use ambiguous.
    Own,
    // A type, an alias, an unscoped enumerator or a variable of a named
    // namespace, or whatever a header gives but a function: one definition
    // per target, though a header may declare a type or a variable ahead.
    Defined,
    // A function, which any number of files may declare and overload, or a
    // type or an `extern` variable declared ahead.
    Shared,
};

// The name one declaration at namespace scope gives.
struct Declared {
    std::string name;
    Reach reach = Reach::Shared;
    bool function = false;
    // An alias's target as written: two files may say the same alias twice.
    std::string alias = {};
};

std::string joined(const std::vector<std::string>& stmt, size_t from, const char* gap = " ") {
    std::string out;
    for (size_t k = from; k < stmt.size(); ++k) out += stmt[k] + gap;
    return out;
}

// `body` says the declaration ended in a function's body.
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
    const Reach own_or_defined = in_anonymous ? Reach::Own : Reach::Defined;
    const std::string& head = stmt[0];
    if (head == "static_assert" || head == "friend") return {};
    if (head == "extern") {
        // An explicit instantiation's names are the template's.
        if (stmt.size() < 2 || stmt[1] == "template") return {};
        stmt.erase(stmt.begin(), stmt.begin() + (stmt[1] == "\"\"" ? 2 : 1));
        Declared d = declared(std::move(stmt), in_anonymous, body);
        // A variable declared for every file, which one file defines.
        if (!in_anonymous && !d.function && d.reach != Reach::Own) d.reach = Reach::Shared;
        return d;
    }
    if (head == "namespace") {
        // An alias of a namespace is a name of the scope like a type's alias.
        if (stmt.size() > 3 && stmt[2] == "=") return {stmt[1], own_or_defined, false, "namespace " + joined(stmt, 3)};
        return {};
    }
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
        type += joined(stmt, from);
        return {alias ? stmt[1] : stmt.back(), alias ? own_or_defined : Reach::Own, false, type};
    }
    if (head == "typedef") {
        for (size_t k = stmt.size(); k-- > 0;)
            if (is_identifier(stmt[k])) return {stmt[k], own_or_defined, false, joined(stmt, 0)};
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
        // A member defined outside its class, or a specialization: no new name.
        if (k >= stmt.size() || !is_identifier(stmt[k]) ||
            (k + 1 < stmt.size() && (stmt[k + 1] == "::" || stmt[k + 1] == "<")))
            return {};
        // A definition (its body kept as `{` `}`), not a declaration ahead.
        const bool defines = std::find(stmt.begin(), stmt.end(), "{") != stmt.end();
        return {stmt[k], defines || in_anonymous ? own_or_defined : Reach::Shared};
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
    const bool parens = split < stmt.size() && stmt[split] == "(";
    // `const Registrar kRegistered(kRecord);` is an object: a function
    // declared ahead returns a const through a reference or a pointer.
    const bool object = parens && !body && is_const && !is_inline && split >= 2 && stmt[split - 2] != "&" &&
                        stmt[split - 2] != "*";
    const bool function = parens && !object;
    if (in_anonymous || is_static) return {name, Reach::Own, function};
    // A variable's definition here is the target's one; a constant's is this
    // file's alone until a batch-mate defines its own.
    return {name, function ? Reach::Shared : Reach::Defined, function};
}

// Whether `using namespace` of this namespace brings in nothing of ours: the
// standard's literal namespaces hold only literal operators, whose suffixes
// without an underscore are the standard library's alone.
bool standard_literals(std::string_view name) {
    if (name.starts_with("::")) name.remove_prefix(2);
    if (!name.starts_with("std::")) return false;
    name.remove_prefix(5);
    while (!name.empty()) {
        const size_t end = name.find("::");
        if (!name.substr(0, end).ends_with("literals")) return false;
        name = end == std::string_view::npos ? std::string_view() : name.substr(end + 2);
    }
    return true;
}

// What one file gives at namespace scope.
struct Scan {
    // By key: the name with its named namespaces around it, the scope that
    // two files of a batch share (`#` and the name for a macro).
    std::map<std::string, Declared> names;
    // The namespaces its `using namespace` directives at namespace scope name.
    std::vector<std::string> directives;
};

// A header's names reach every file that includes it: none is its own.
Scan scan(const std::string& text, bool header) {
    const Tokens tokens = tokenize(text);
    const std::vector<std::string>& t = tokens.list;
    Scan out;
    if (!header)
        for (const std::string& macro : tokens.macros) out.names["#" + macro] = {macro, Reach::Own};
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
    const auto add = [&](Declared d) {
        if (d.name.empty()) return;
        if (header && d.reach == Reach::Own) d.reach = d.function ? Reach::Shared : Reach::Defined;
        // One file may declare a name ahead and define it after: the definition counts.
        const auto [at, fresh] = out.names.emplace(path() + "::" + d.name, d);
        if (!fresh && d.reach < at->second.reach) at->second = d;
    };
    const auto record = [&](bool body) {
        if (stmt.size() > 2 && stmt[0] == "using" && stmt[1] == "namespace") {
            const std::string nominated = joined(stmt, 2, "");
            if (!standard_literals(nominated)) out.directives.push_back(nominated);
        } else {
            add(declared(stmt, anonymous(), body));
        }
        stmt.clear();
    };
    // An unscoped enumeration's enumerators are names of the scope around it.
    const auto add_enumerators = [&](size_t k) {
        int depth = 0;
        bool next = true;
        for (; k < t.size(); ++k) {
            const std::string& e = t[k];
            if (e == "{" || e == "(" || e == "[") {
                ++depth;
                continue;
            }
            if (e == "}" || e == ")" || e == "]") {
                if (--depth == 0) return;
                continue;
            }
            if (depth == 1 && e == ",") {
                next = true;
                continue;
            }
            if (depth == 1 && next && is_identifier(e)) add({e, anonymous() ? Reach::Own : Reach::Defined});
            next = false;
        }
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
        for (size_t q = 0; q < stmt.size(); ++q) {
            const std::string& s = stmt[q];
            if (s == "<") ++angle;
            else if (s == ">" && angle > 0) --angle;
            else if (angle == 0 && s == "(") {
                function = true;
                break;
            } else if (angle == 0 && (s == "=" || kClassKeys.count(s))) {
                if (s == "enum" && std::find(stmt.begin(), stmt.end(), "{") == stmt.end() &&
                    (q + 1 >= stmt.size() || (stmt[q + 1] != "class" && stmt[q + 1] != "struct")))
                    add_enumerators(k);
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
    return out;
}

std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The files of `dirs` whose names end in `extension`, as the build globs them.
std::vector<fs::path> files_in(const fs::path& root, const std::vector<std::string>& dirs, bool recurse,
                               const std::string& extension) {
    std::vector<fs::path> out;
    for (const std::string& dir : dirs) {
        const auto add = [&](const fs::directory_entry& e) {
            if (e.is_regular_file() && e.path().extension() == extension) out.push_back(e.path());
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

// One file a target's batches may hold (a source file) or read (a header).
// `checked`: the target's own, whose clashes are reported; a header of
// another layer is read for what it declares alone.
struct File {
    std::string path;
    Scan names;
    bool checked = true;
};

File file(std::string path, const std::string& text, bool checked = true) {
    Scan names = scan(text, path.ends_with(".h"));
    return {std::move(path), std::move(names), checked};
}

// Whether two files' names of one scope break a batch that holds both.
bool clash(const Declared& a, const Declared& b) {
    if (!a.alias.empty() && a.alias == b.alias) return false;
    if (a.reach == Reach::Own || b.reach == Reach::Own) return true;
    return a.reach == Reach::Defined && b.reach == Reach::Defined;
}

// Every clash of the files' names, each as a line that names the files.
std::vector<std::string> clashes(const std::vector<File>& files) {
    struct Given {
        const File* file;
        Declared name;
    };
    std::map<std::string, std::vector<Given>> by_key;
    std::vector<std::string> out;
    for (const File& f : files) {
        for (const std::string& nominated : f.names.directives)
            if (f.checked)
                out.push_back(f.path + ": `using namespace " + nominated +
                              "` at namespace scope reaches every later file of a batch (name what it uses, or "
                              "move it into a function)");
        for (const auto& [key, name] : f.names.names) {
            if (f.checked && name.reach == Reach::Own && name.function && kStandardFunctions.count(name.name))
                out.push_back(key + ": " + f.path + " names a helper as a standard function is named (rename it)");
            by_key[key].push_back({&f, name});
        }
    }
    for (const auto& [key, given] : by_key) {
        for (size_t i = 0; i < given.size(); ++i) {
            for (size_t j = i + 1; j < given.size(); ++j) {
                const Given& a = given[i];
                const Given& b = given[j];
                if (a.file == b.file || !(a.file->checked || b.file->checked) || !clash(a.name, b.name)) continue;
                const bool a_own = a.name.reach == Reach::Own, b_own = b.name.reach == Reach::Own;
                if (a_own != b_own && (a.name.reach == Reach::Shared || b.name.reach == Reach::Shared)) {
                    const std::string& own = a_own ? a.file->path : b.file->path;
                    out.push_back(key + ": " + own + " keeps it to itself, " + (a_own ? b : a).file->path +
                                  " declares it for every file (rename " + own + "'s)");
                } else {
                    out.push_back(key + ": " + a.file->path + " and " + b.file->path + " both define it (rename one)");
                }
            }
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
enum Step : int { kRead = 1 << 2, kWrite = sizeof(Row), };
enum { kLanes = 4 };
using Rows = std::vector<Row>;
namespace fs = std::filesystem;
template <typename T> T twice(T v) { return v + v; }
const auto plus = [](int a) { return a + 1; };
std::string quoted(std::string_view s);
std::string quoted(std::string_view s) { return std::string(s); }
using namespace detail;
}  // namespace
static void helper() {}
constexpr std::string_view kPrefix{"p"};
const scheme::Registrar kRegistered(kRecord);
int shared_counter = 0;
extern const int kEveryFile;
void exported(int);
void exported(int a) { (void)a; }
const std::string& label(Kind k);
inline constexpr int kEveryone = 1;
struct Ahead;
struct Outside { void m(); };
enum Mode { kPlain };
using Lanes = std::vector<int>;
void Outside::m() { using namespace std::chrono; int not_at_namespace_scope = 0; }
template <> struct Trait<Row> { static constexpr bool kOn = true; };
using namespace std::chrono_literals;
TEST(Suite, Case) {}
}  // namespace quarry::x
)";
    const std::map<std::string, Reach> want = {
        {"#QUARRY_LEFT", Reach::Own},
        {"::quarry::x::kUsed", Reach::Own},
        {"::quarry::x::kLimit", Reach::Own},
        {"::quarry::x::kNames", Reach::Own},
        {"::quarry::x::Row", Reach::Own},
        {"::quarry::x::Kind", Reach::Own},
        {"::quarry::x::Step", Reach::Own},
        {"::quarry::x::kRead", Reach::Own},
        {"::quarry::x::kWrite", Reach::Own},
        {"::quarry::x::kLanes", Reach::Own},
        {"::quarry::x::Rows", Reach::Own},
        {"::quarry::x::fs", Reach::Own},
        {"::quarry::x::twice", Reach::Own},
        {"::quarry::x::plus", Reach::Own},
        {"::quarry::x::quoted", Reach::Own},
        {"::quarry::x::helper", Reach::Own},
        {"::quarry::x::kPrefix", Reach::Defined},
        {"::quarry::x::kRegistered", Reach::Defined},
        {"::quarry::x::shared_counter", Reach::Defined},
        {"::quarry::x::kEveryFile", Reach::Shared},
        {"::quarry::x::exported", Reach::Shared},
        {"::quarry::x::label", Reach::Shared},
        {"::quarry::x::kEveryone", Reach::Defined},
        {"::quarry::x::Ahead", Reach::Shared},
        {"::quarry::x::Outside", Reach::Defined},
        {"::quarry::x::Mode", Reach::Defined},
        {"::quarry::x::kPlain", Reach::Defined},
        {"::quarry::x::Lanes", Reach::Defined},
    };
    const Scan s = scan(text, false);
    std::map<std::string, Reach> got;
    for (const auto& [key, name] : s.names) got[key] = name.reach;
    EXPECT_EQ(got, want);
    EXPECT_EQ(s.directives, std::vector<std::string>{"detail"});
    // A header keeps nothing to itself: its constants are defined for every includer.
    const Scan h = scan("namespace q { constexpr int kMax = 1; static int twice(int v) { return v + v; } }", true);
    EXPECT_EQ(h.names.at("::q::kMax").reach, Reach::Defined);
    EXPECT_EQ(h.names.at("::q::twice").reach, Reach::Shared);
}

TEST(FileLocalNames, StandardLiteralNamespacesAloneMayBeUsedWhole) {
    for (const char* name : {"std::literals", "std::chrono_literals", "::std::string_view_literals",
                             "std::literals::string_literals"})
        EXPECT_TRUE(standard_literals(name)) << name;
    for (const char* name : {"std::chrono", "std", "detail", "std::literals::chrono", "quarry::literals"})
        EXPECT_FALSE(standard_literals(name)) << name;
}

TEST(FileLocalNames, ClashesNameBothFiles) {
    const struct {
        const char* first;
        const char* second;
        std::vector<std::string> want;
        const char* second_path = "b.cpp";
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
        // A file-local function beside a function every file may call, in
        // one namespace: each call that fits both is ambiguous in a batch.
        {"namespace q { namespace { int parse(std::string_view s) { return 0; } } }",
         "namespace q { int parse(std::string_view s) { return 1; } }",
         {"::q::parse: a.cpp keeps it to itself, b.cpp declares it for every file (rename a.cpp's)"}},
        {"namespace q { static int parse(std::string_view s) { return 0; } }",
         "namespace q { int parse(std::string_view s); }",
         {"::q::parse: a.cpp keeps it to itself, q/parse.h declares it for every file (rename a.cpp's)"},
         "q/parse.h"},
        {"namespace q { namespace { struct Pool {}; } }",
         "namespace q { class Pool; }",
         {"::q::Pool: a.cpp keeps it to itself, q/pool.h declares it for every file (rename a.cpp's)"},
         "q/pool.h"},
        // An inner namespace's name hides the outer one's: no ambiguity.
        {"namespace q::a { namespace { int parse(std::string_view s) { return 0; } } }",
         "namespace q { int parse(std::string_view s); }",
         {}},
        // Files may declare and overload one shared function at will.
        {"namespace q { void run(int); }", "namespace q { void run(long) {} }", {}},
        // Unscoped enumerators are names of the scope around their enumeration.
        {"namespace q { namespace { enum Step { kRead, kWrite }; } }",
         "namespace q { namespace { enum class Mode { kRead }; constexpr int kWrite = 2; } }",
         {"::q::kWrite: a.cpp and b.cpp both define it (rename one)"}},
        {"namespace q { namespace { enum { kLanes = 4 }; } }",
         "namespace q { enum Limits : int { kLanes = 8 }; }",
         {"::q::kLanes: a.cpp and q/limits.h both define it (rename one)"},
         "q/limits.h"},
        // A type, an alias or a namespace alias is defined once per target,
        // though a header may declare the type ahead.
        {"namespace q { struct Fixture { int a; }; }",
         "namespace q { struct Fixture { long a; }; }",
         {"::q::Fixture: a.cpp and b.cpp both define it (rename one)"}},
        {"namespace q { struct Impl { int a; }; }", "namespace q { struct Impl; }", {}, "q/impl.h"},
        {"namespace q { namespace pgo = wire::pgoutput; }", "namespace q { namespace pgo = wire::pgoutput; }", {}},
        {"namespace q { namespace { namespace pq = platform::parquet; } }",
         "namespace q { namespace pq = wire::pq; }",
         {"::q::pq: a.cpp and b.cpp both define it (rename one)"}},
        // A using-directive at namespace scope reaches every later file of
        // the batch; one in a function's body stays there.
        {"namespace q { namespace { using namespace json_read; } }",
         "namespace q { void f() { using namespace detail; } }",
         {"a.cpp: `using namespace json_read` at namespace scope reaches every later file of a batch (name what it "
          "uses, or move it into a function)"}},
        {"using namespace std::chrono_literals;",
         "namespace q { using namespace ::std::chrono; }",
         {"b.cpp: `using namespace ::std::chrono` at namespace scope reaches every later file of a batch (name what "
          "it uses, or move it into a function)"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(clashes({file("a.cpp", c.first), file(c.second_path, c.second)}), c.want)
            << c.first << "\n"
            << c.second;
}

// Only the target's own files are held to the rules: a header of a layer
// below is read for what it declares, and what it does wrong is its own
// target's finding.
TEST(FileLocalNames, ReadHeadersAreNotReported) {
    const std::vector<File> files = {
        file("tests/unit/x_test.cpp", "namespace q { namespace { int parse(int v) { return v; } } }"),
        file("src/q/parse.h", "namespace q { int parse(int v); using namespace detail; }", false),
        file("src/q/other.h", "namespace q { constexpr int kMax = 1; }", false),
        file("src/q/more.h", "namespace q { constexpr int kMax = 2; }", false),
    };
    EXPECT_EQ(clashes(files),
              std::vector<std::string>{
                  "::q::parse: tests/unit/x_test.cpp keeps it to itself, src/q/parse.h declares it for every file "
                  "(rename tests/unit/x_test.cpp's)"});
}

TEST(FileLocalNames, NoTwoFilesOfOneTargetShareOne) {
    const fs::path root(QUARRY_SOURCE_DIR);
    ASSERT_TRUE(fs::is_directory(root / "src")) << root;
    const std::vector<std::string> engine = {"src/core", "src/platform"};
    const struct {
        const char* target;
        std::vector<std::string> dirs;  // its source files and its own headers
        bool recurse;
        std::vector<std::string> reads;  // the headers of the layers below it
    } targets[] = {
        {"quarry_core", engine, true, {}},
        {"_quarry", {"src/binding"}, false, engine},
        {"quarry_tests", {"tests/unit"}, false, engine},
    };
    // The engine's headers are read for every target: scanned once.
    std::map<fs::path, File> scanned;
    for (const auto& target : targets) {
        std::vector<File> files;
        const auto add = [&](const std::vector<fs::path>& paths, bool checked) {
            for (const fs::path& path : paths) {
                auto at = scanned.find(path);
                if (at == scanned.end())
                    at = scanned.emplace(path, file(fs::relative(path, root).string(), read(path))).first;
                files.push_back(at->second);
                files.back().checked = checked;
            }
        };
        add(files_in(root, target.dirs, target.recurse, ".cpp"), true);
        EXPECT_GT(files.size(), 1u) << target.target;
        add(files_in(root, target.dirs, target.recurse, ".h"), true);
        add(files_in(root, target.reads, true, ".h"), false);
        for (const std::string& clash : clashes(files)) ADD_FAILURE() << target.target << ": " << clash;
    }
}

}  // namespace
}  // namespace quarry
