#include "core/common/dialect.h"

#include <algorithm>

#include "platform/ascii.h"

namespace quarry::dialect {
namespace {

std::string quote_with(std::string_view name, char q) {
    std::string out;
    out.reserve(name.size() + 2);
    out.push_back(q);
    for (char c : name) {
        if (c == q) out.push_back(q);
        out.push_back(c);
    }
    out.push_back(q);
    return out;
}

std::string quote_path_with(std::string_view dotted, char q) {
    std::string out;
    size_t start = 0;
    for (;;) {
        const size_t dot = dotted.find('.', start);
        out += quote_with(dotted.substr(start, dot == std::string_view::npos ? dotted.npos : dot - start), q);
        if (dot == std::string_view::npos) return out;
        out.push_back('.');
        start = dot + 1;
    }
}

}  // namespace

std::string like_literal(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\' || c == '_' || c == '%') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

namespace postgres {

std::string quote_ident(std::string_view name) { return quote_with(name, '"'); }

std::vector<std::string> ident_parts(std::string_view dotted) {
    std::vector<std::string> parts;
    size_t at = 0;
    for (;;) {
        // A quoted part runs to its closing quote (a doubled quote stays
        // inside) and must end the name or meet the next ".".
        if (at < dotted.size() && dotted[at] == '"') {
            std::string part;
            size_t i = at + 1;
            bool closed = false;
            while (i < dotted.size()) {
                if (dotted[i] == '"') {
                    if (i + 1 < dotted.size() && dotted[i + 1] == '"') {
                        part.push_back('"');
                        i += 2;
                        continue;
                    }
                    closed = true;
                    ++i;
                    break;
                }
                part.push_back(dotted[i++]);
            }
            if (closed && (i == dotted.size() || dotted[i] == '.')) {
                parts.push_back(std::move(part));
                if (i == dotted.size()) return parts;
                at = i + 1;
                continue;
            }
        }
        const size_t dot = dotted.find('.', at);
        parts.emplace_back(dotted.substr(at, dot == std::string_view::npos ? dotted.npos : dot - at));
        if (dot == std::string_view::npos) return parts;
        at = dot + 1;
    }
}

std::string quote_ident_path(std::string_view dotted) {
    std::string out;
    for (const std::string& part : ident_parts(dotted)) {
        if (!out.empty()) out.push_back('.');
        out += quote_ident(part);
    }
    return out;
}

std::string canonical_table(std::string_view name) {
    if (ident_parts(name).size() > 1) return std::string(name);
    return "public." + std::string(name);
}

}  // namespace postgres

namespace mysql {

std::string my_ident(std::string_view name) { return quote_with(name, '`'); }

std::string my_ident_path(std::string_view dotted) { return quote_path_with(dotted, '`'); }

std::string like_pipe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '|' || c == '_' || c == '%') out.push_back('|');
        out.push_back(c);
    }
    return out;
}

bool is_binary_udt(std::string_view t) noexcept {
    return t == "bit" || t == "binary" || t == "varbinary" || t == "tinyblob" || t == "blob" || t == "mediumblob" ||
           t == "longblob" || t == "geometry" || t == "bytea";
}

std::optional<std::vector<std::string>> enum_labels(std::string_view column_type) {
    const std::string head = platform::ascii_lower(platform::trim_ascii_space(column_type).substr(0, 5));
    if (!head.starts_with("enum(") && !head.starts_with("set(")) return std::nullopt;
    const size_t open = column_type.find('(');
    const size_t close = column_type.rfind(')');
    if (close == std::string_view::npos || close < open) return std::nullopt;
    const std::string_view body = column_type.substr(open + 1, close - open - 1);
    std::vector<std::string> labels;
    std::string label;
    bool inside = false;
    for (size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (!inside) {
            inside = c == '\'';
            continue;
        }
        if (c != '\'') {
            label.push_back(c);
        } else if (i + 1 < body.size() && body[i + 1] == '\'') {
            label.push_back('\'');
            ++i;
        } else {
            labels.push_back(std::move(label));
            label.clear();
            inside = false;
        }
    }
    return labels;
}

bool empty_is_enum_error(std::string_view column_type) {
    if (!platform::ascii_lower(platform::trim_ascii_space(column_type).substr(0, 5)).starts_with("enum(")) return false;
    const std::optional<std::vector<std::string>> labels = enum_labels(column_type);
    return labels && std::none_of(labels->begin(), labels->end(), [](const std::string& l) { return l.empty(); });
}

}  // namespace mysql

namespace clickhouse {
namespace {

std::string backslash_escaped(std::string_view text, char quote) {
    std::string out;
    out.reserve(text.size() + 2);
    for (char c : text) {
        if (c == '\\' || c == quote) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

}  // namespace

std::string ch_ident(std::string_view name) { return '`' + backslash_escaped(name, '`') + '`'; }

std::string ch_str(std::string_view text) { return backslash_escaped(text, '\''); }

}  // namespace clickhouse

}  // namespace quarry::dialect
