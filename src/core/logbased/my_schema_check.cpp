#include "core/logbased/my_schema_check.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/ascii.h"

namespace quarry::logbased::mysource {

namespace {

// The integers and fixed-point numbers of either side: the bits of an
// integer, or the digits of a decimal, with its sign.
struct Number {
    bool decimal = false;
    unsigned bits = 0;  // integers
    bool is_unsigned = false;
    int precision = -1;  // decimals; -1: any
    int scale = -1;
};

std::optional<std::pair<int, int>> digits_in(std::string_view text) {
    const size_t open = text.find('(');
    const size_t comma = text.find(',', open);
    const size_t close = text.find(')', open);
    if (open == std::string_view::npos || close == std::string_view::npos) return std::nullopt;
    int p = 0;
    int s = 0;
    const std::string_view ps = text.substr(open + 1, (comma < close ? comma : close) - open - 1);
    if (std::from_chars(ps.data(), ps.data() + ps.size(), p).ec != std::errc()) return std::nullopt;
    if (comma < close) {
        const std::string_view ss = text.substr(comma + 1, close - comma - 1);
        if (std::from_chars(ss.data(), ss.data() + ss.size(), s).ec != std::errc()) return std::nullopt;
    }
    return std::pair{p, s};
}

// A MySQL column type text ("int(10) unsigned", "decimal(12,2)").
std::optional<Number> mysql_number(std::string_view column_type) {
    const std::string t = platform::ascii_lower(column_type);
    Number n;
    n.is_unsigned = t.find("unsigned") != std::string::npos;
    constexpr std::pair<std::string_view, unsigned> kInts[] = {{"tinyint", 8}, {"smallint", 16}, {"mediumint", 24},
                                                               {"int", 32},    {"integer", 32},  {"bigint", 64}};
    for (const auto& [word, bits] : kInts) {
        if (t.starts_with(word) && (t.size() == word.size() || t[word.size()] == '(' || t[word.size()] == ' ')) {
            n.bits = bits;
            return n;
        }
    }
    if (t.starts_with("decimal") || t.starts_with("numeric")) {
        n.decimal = true;
        const auto d = digits_in(t);
        n.precision = d ? d->first : 10;
        n.scale = d ? d->second : 0;
        return n;
    }
    return std::nullopt;
}

// A PostgreSQL column of a built-in number type.
std::optional<Number> pg_number(const DestColumn& c) {
    Number n;
    switch (c.type_oid) {
        case 21: n.bits = 16; return n;
        case 23: n.bits = 32; return n;
        case 20: n.bits = 64; return n;
        case 1700:
            n.decimal = true;
            if (c.typmod >= 4) {
                n.precision = ((c.typmod - 4) >> 16) & 0xFFFF;
                n.scale = (c.typmod - 4) & 0xFFFF;
            }
            return n;
        default: return std::nullopt;
    }
}

// The whole digits and fraction digits a number holds at most (an integer of
// b bits holds fewer whole digits than 2^b has, more than that minus one).
std::pair<int, int> digits_of(const Number& n) {
    if (n.decimal) return {n.precision < 0 ? 1000 : n.precision - n.scale, n.scale < 0 ? 1000 : n.scale};
    const int whole = n.bits == 8 ? 3 : n.bits == 16 ? 5 : n.bits == 24 ? 8 : n.bits == 32 ? 10 : 20;
    return {whole, 0};
}

bool holds(const Number& dest, const Number& src) {
    if (!dest.decimal && !src.decimal) {
        if (dest.is_unsigned) return src.is_unsigned && dest.bits >= src.bits;
        return src.is_unsigned ? dest.bits > src.bits : dest.bits >= src.bits;
    }
    if (!dest.decimal) return false;  // a fraction, or more digits than an integer column takes
    if (dest.is_unsigned && !src.is_unsigned) return false;
    const auto [sw, sf] = digits_of(src);
    const auto [dw, df] = digits_of(dest);
    return dw >= sw && df >= sf;
}

}  // namespace

std::optional<bool> number_holds(std::string_view dest, std::string_view source) {
    const std::optional<Number> at = mysql_number(dest);
    const std::optional<Number> from = mysql_number(source);
    if (!at || !from) return std::nullopt;
    return holds(*at, *from);
}

std::optional<Misfit> dest_misfit(const wire::mybinlog::TableSchema& source, std::span<const DestColumn> dest) {
    std::vector<SourceColumn> names;
    names.reserve(source.names.size());
    for (const std::string& n : source.names) names.push_back({n});
    if (std::optional<Misfit> misfit = column_change(names, dest)) return misfit;
    for (size_t j = 0; j < source.names.size() && j < source.column_types.size(); ++j) {
        const std::optional<Number> src = mysql_number(source.column_types[j]);
        if (!src) continue;
        const auto d =
            std::find_if(dest.begin(), dest.end(), [&](const DestColumn& c) { return c.name == source.names[j]; });
        if (d == dest.end()) continue;
        const std::optional<Number> at = d->type_oid != 0 ? pg_number(*d) : mysql_number(d->type_text);
        if (at && !holds(*at, *src))
            return Misfit{column_named(source.names[j]) + " is " + source.column_types[j] +
                          " at the source now, which the destination's " + d->type_text + " cannot hold unchanged"};
    }
    return std::nullopt;
}

}  // namespace quarry::logbased::mysource
