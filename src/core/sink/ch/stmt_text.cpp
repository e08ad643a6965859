#include "core/sink/ch/stmt_text.h"

#include "core/common/decimal.h"
#include "core/common/error.h"
#include "platform/utf8.h"

namespace quarry::sink {
namespace {

template <class Names>
std::string joined(const Names& names, char open, char close) {
    std::string out(1, open);
    bool first = true;
    for (const std::string& n : names) {
        if (!first) out += ", ";
        first = false;
        out += platform::debug_quoted(n);
    }
    out.push_back(close);
    return out;
}

}  // namespace

std::vector<std::string_view> lines_of(std::string_view answer) {
    std::vector<std::string_view> out;
    for (size_t at = 0; at < answer.size();) {
        size_t end = answer.find('\n', at);
        if (end == std::string_view::npos) end = answer.size();
        std::string_view line = answer.substr(at, end - at);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        at = end + 1;
    }
    return out;
}

std::vector<std::string_view> tab_fields(std::string_view line) {
    std::vector<std::string_view> out;
    for (size_t at = 0;;) {
        const size_t tab = line.find('\t', at);
        out.push_back(line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at));
        if (tab == std::string_view::npos) return out;
        at = tab + 1;
    }
}

uint64_t parse_count(std::string_view answer, std::string_view what) {
    const std::string_view t = platform::trim_unicode(answer);
    if (const std::optional<uint64_t> n = parse_u64(t)) return *n;
    const std::string_view digits = t.starts_with('+') ? t.substr(1) : t;
    const std::string_view why = digits.empty() ? "cannot parse integer from empty string"
                                 : digits.find_first_not_of("0123456789") != std::string_view::npos
                                     ? "invalid digit found in string"
                                     : "number too large to fit in target type";
    throw Error::transfer(std::string(what) + ": " + std::string(why));
}

std::vector<std::string> column_list(std::string_view text) {
    std::vector<std::string> out;
    for (size_t at = 0;;) {
        const size_t comma = text.find(',', at);
        std::string piece;
        for (const char c : text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at))
            if (c != ' ' && c != '`') piece.push_back(c);
        if (!piece.empty()) out.push_back(std::move(piece));
        if (comma == std::string_view::npos) break;
        at = comma + 1;
    }
    return out;
}

std::string debug_list(const std::vector<std::string>& names) { return joined(names, '[', ']'); }
std::string debug_set(const std::set<std::string>& names) { return joined(names, '{', '}'); }

}  // namespace quarry::sink
