#include "core/common/my_grants.h"

#include <algorithm>
#include <utility>

#include "core/common/dialect.h"
#include "platform/mysql.h"

namespace quarry {

namespace {

char upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_word(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// A reader over one SHOW GRANTS line.
class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    void skip_space() noexcept {
        while (at_ < s_.size() && is_blank(s_[at_])) ++at_;
    }
    [[nodiscard]] bool done() const noexcept { return at_ >= s_.size(); }
    [[nodiscard]] char peek() const noexcept { return done() ? '\0' : s_[at_]; }

    // The next word (letters, digits, _ and $), upper case; none at another character.
    std::string word() {
        skip_space();
        std::string out;
        while (at_ < s_.size() && is_word(s_[at_])) out.push_back(upper(s_[at_++]));
        return out;
    }
    // Whether the next word is `w` (upper case), taken when it is.
    bool keyword(std::string_view w) {
        const size_t save = at_;
        if (word() == w) return true;
        at_ = save;
        return false;
    }
    bool take(char c) {
        skip_space();
        if (peek() != c) return false;
        ++at_;
        return true;
    }

    // A name: `quoted` (`` for a backtick), 'quoted' or plain.
    std::optional<std::string> name() {
        skip_space();
        if (peek() == '`' || peek() == '\'') {
            const char q = s_[at_++];
            std::string out;
            while (at_ < s_.size()) {
                const char c = s_[at_++];
                if (c == q) {
                    if (peek() == q) {
                        out.push_back(q);
                        ++at_;
                        continue;
                    }
                    return out;
                }
                out.push_back(c);
            }
            return std::nullopt;  // unterminated
        }
        std::string out;
        while (at_ < s_.size() && is_word(s_[at_])) out.push_back(s_[at_++]);
        if (out.empty()) return std::nullopt;
        return out;
    }

    // The privilege list up to the ON that ends it, split at its top-level
    // commas; none when the line reaches TO or FROM first (a role granted).
    std::optional<std::vector<std::string>> privileges() {
        std::vector<std::string> items;
        std::string item;
        int depth = 0;
        while (at_ < s_.size()) {
            const char c = s_[at_];
            if (c == '`' || c == '\'') {
                const size_t start = at_;
                if (!name()) return std::nullopt;
                item.append(s_.substr(start, at_ - start));
                continue;
            }
            if (c == '(') ++depth;
            if (c == ')') --depth;
            if (depth == 0 && c == ',') {
                items.push_back(std::move(item));
                item.clear();
                ++at_;
                continue;
            }
            if (depth == 0 && is_word(c) && (at_ == 0 || !is_word(s_[at_ - 1]))) {
                const size_t save = at_;
                const std::string w = word();
                if (w == "ON") {
                    items.push_back(std::move(item));
                    return items;
                }
                if (w == "TO" || w == "FROM") return std::nullopt;
                item.append(s_.substr(save, at_ - save));
                continue;
            }
            item.push_back(c);
            ++at_;
        }
        return std::nullopt;
    }

private:
    std::string_view s_;
    size_t at_ = 0;
};

// A privilege as the server spells it: upper case, single spaces.
std::string normalized(std::string_view item) {
    std::string out;
    bool space = false;
    for (const char c : item) {
        if (is_blank(c)) {
            space = !out.empty();
            continue;
        }
        if (space) out.push_back(' ');
        space = false;
        out.push_back(upper(c));
    }
    return out;
}

std::optional<MyGrants::Line> parse_line(std::string_view text) {
    Reader r(text);
    MyGrants::Line line;
    const std::string verb = r.word();
    if (verb == "REVOKE") {
        line.revoke = true;
    } else if (verb != "GRANT") {
        return std::nullopt;
    }
    const std::optional<std::vector<std::string>> items = r.privileges();
    if (!items) return std::nullopt;
    for (const std::string& raw : *items) {
        // A column grant holds for its columns only.
        if (raw.find('(') != std::string::npos) continue;
        std::string p = normalized(raw);
        if (p == "ALL" || p == "ALL PRIVILEGES") {
            line.all = true;
        } else if (!p.empty() && p != "USAGE") {
            line.privileges.push_back(std::move(p));
        }
    }
    // The object: *.*, *, db.*, db.table; routines and proxies are not tables.
    r.keyword("TABLE");
    r.skip_space();
    if (r.peek() == '\'') return std::nullopt;
    if (r.take('*')) {
        if (r.take('.')) {
            if (!r.take('*')) return std::nullopt;
        }
        line.level = MyGrants::Line::Level::Global;
    } else {
        if (r.keyword("PROCEDURE") || r.keyword("FUNCTION") || r.keyword("PACKAGE")) return std::nullopt;
        std::optional<std::string> first = r.name();
        if (!first) return std::nullopt;
        if (!r.take('.')) return std::nullopt;
        line.database = std::move(*first);
        if (r.take('*')) {
            line.level = MyGrants::Line::Level::Database;
        } else {
            std::optional<std::string> table = r.name();
            if (!table) return std::nullopt;
            line.level = MyGrants::Line::Level::Table;
            line.table = std::move(*table);
        }
    }
    const std::string to = r.word();
    if (to != (line.revoke ? "FROM" : "TO")) return std::nullopt;
    if (line.revoke && line.level != MyGrants::Line::Level::Database) return std::nullopt;
    std::optional<std::string> grantee = r.name();
    if (!grantee) return std::nullopt;
    line.grantee = dialect::mysql::my_ident(*grantee);
    if (r.take('@')) {
        std::optional<std::string> host = r.name();
        if (!host) return std::nullopt;
        line.grantee += "@" + dialect::mysql::my_ident(*host);
    }
    return line;
}

// `user@host` as CURRENT_USER() gives it, quoted for a GRANT statement.
std::string account_of(std::string_view current_user) {
    const size_t at = current_user.rfind('@');
    if (at == std::string_view::npos) return dialect::mysql::my_ident(current_user);
    return dialect::mysql::my_ident(current_user.substr(0, at)) + "@" +
           dialect::mysql::my_ident(current_user.substr(at + 1));
}

// MySQL's CURRENT_ROLE(): "NONE", or `role`@`host` items separated by commas;
// each quoted again for SHOW GRANTS … USING.
std::vector<std::string> mysql_roles(std::string_view text) {
    std::vector<std::string> out;
    if (normalized(text) == "NONE") return out;
    Reader r(text);
    while (!r.done()) {
        std::optional<std::string> role = r.name();
        if (!role) return {};
        std::string quoted = dialect::mysql::my_ident(*role);
        if (r.take('@')) {
            std::optional<std::string> host = r.name();
            if (!host) return {};
            quoted += "@" + dialect::mysql::my_ident(*host);
        }
        out.push_back(std::move(quoted));
        r.skip_space();
        if (!r.done() && !r.take(',')) return {};
    }
    return out;
}

}  // namespace

bool my_grant_pattern_matches(std::string_view pattern, std::string_view name) noexcept {
    // Iterative matching with one backtrack point for the last %.
    size_t p = 0;
    size_t n = 0;
    size_t star = std::string_view::npos;
    size_t star_n = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '%') {
            star = ++p;
            star_n = n;
            continue;
        }
        if (p < pattern.size()) {
            const bool escaped = pattern[p] == '\\' && p + 1 < pattern.size();
            const char want = escaped ? pattern[p + 1] : pattern[p];
            if ((!escaped && want == '_') || want == name[n]) {
                p += escaped ? 2 : 1;
                ++n;
                continue;
            }
        }
        if (star == std::string_view::npos) return false;
        p = star;
        n = ++star_n;
    }
    while (p < pattern.size() && pattern[p] == '%') ++p;
    return p == pattern.size();
}

MyGrants MyGrants::parse(std::span<const std::string> lines) {
    MyGrants out;
    for (const std::string& text : lines) {
        if (std::optional<Line> line = parse_line(text)) out.lines_.push_back(std::move(*line));
    }
    return out;
}

bool MyGrants::in(const Line& line, std::string_view privilege) const {
    return line.all || std::find(line.privileges.begin(), line.privileges.end(), privilege) != line.privileges.end();
}

bool MyGrants::on_database(std::string_view privilege, std::string_view database) const {
    bool global = false;
    bool revoked = false;
    std::vector<std::string_view> seen;
    for (const Line& line : lines_) {
        if (line.revoke) {
            revoked = revoked || (line.database == database && in(line, privilege));
            continue;
        }
        if (line.level == Line::Level::Global) global = global || in(line, privilege);
        if (line.level != Line::Level::Database || !my_grant_pattern_matches(line.database, database)) continue;
        // Only a grantee's first matching database grant holds.
        if (std::find(seen.begin(), seen.end(), line.grantee) != seen.end()) continue;
        seen.push_back(line.grantee);
        if (in(line, privilege)) return true;
    }
    return global && !revoked;
}

const MyGrants::Line* MyGrants::database_line(std::string_view grantee, std::string_view database) const {
    for (const Line& line : lines_) {
        if (!line.revoke && line.level == Line::Level::Database && line.grantee == grantee &&
            my_grant_pattern_matches(line.database, database))
            return &line;
    }
    return nullptr;
}

bool MyGrants::on_table(std::string_view privilege, std::string_view database, std::string_view table) const {
    if (on_database(privilege, database)) return true;
    return std::any_of(lines_.begin(), lines_.end(), [&](const Line& line) {
        return !line.revoke && line.level == Line::Level::Table && line.database == database && line.table == table &&
               in(line, privilege);
    });
}

std::string my_account_literal(std::string_view current_user) {
    const auto literal = [](std::string_view text) {
        std::string out = "'";
        for (const char c : text) {
            if (c == '\'' || c == '\\') out += c;
            out += c;
        }
        return out + "'";
    };
    const size_t at = current_user.rfind('@');
    if (at == std::string_view::npos) return literal(current_user);
    return literal(current_user.substr(0, at)) + "@" + literal(current_user.substr(at + 1));
}

MyLogin read_my_login(platform::MyConn& conn, const platform::CancelCheck& check) {
    constexpr unsigned kNoSuchFunction = 1305;  // a server without roles has no CURRENT_ROLE()
    std::vector<platform::MyTextRow> who;
    try {
        who = conn.query("SELECT CURRENT_USER(), CURRENT_ROLE(), VERSION()", check);
    } catch (const platform::MyError& e) {
        if (!e.from_server() || e.code() != kNoSuchFunction) throw;
        who = conn.query("SELECT CURRENT_USER(), NULL, VERSION()", check);
    }
    const auto cell = [&](size_t i) -> std::string {
        return !who.empty() && i < who[0].size() ? who[0][i].value_or("") : std::string();
    };
    MyLogin out;
    out.account = account_of(cell(0));
    out.current_user = cell(0);
    // MariaDB's SHOW GRANTS lists the grants of the enabled role (and the
    // roles it holds) as well; MySQL's lists those of the roles named in
    // USING only.
    std::string show = "SHOW GRANTS";
    if (cell(2).find("MariaDB") == std::string::npos) {
        const std::vector<std::string> roles = mysql_roles(cell(1));
        if (!roles.empty()) {
            show = "SHOW GRANTS FOR CURRENT_USER() USING ";
            for (size_t i = 0; i < roles.size(); ++i) show += (i > 0 ? ", " : "") + roles[i];
        }
    }
    std::vector<std::string> lines;
    for (const platform::MyTextRow& row : conn.query(show, check)) {
        if (!row.empty() && row[0]) lines.push_back(*row[0]);
    }
    out.grants = MyGrants::parse(lines);
    return out;
}

}  // namespace quarry
