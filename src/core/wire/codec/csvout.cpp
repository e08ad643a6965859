#include "core/wire/codec/csvout.h"

#include <cstring>

#include "core/common/error.h"
#include "core/common/plan.h"
#include "core/wire/codec/pgtext.h"
#include "platform/hex.h"
#include "platform/utf8.h"

namespace quarry::wire::csvout {
namespace {

using Tag = Delivered::Tag;

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool needs_quote(std::string_view s) noexcept {
    for (unsigned char c : s) {
        if (CSV_NEEDS_QUOTE[c]) return true;
    }
    return false;
}

// Hexadecimal bytea text ("\x" prefix optional) written as standard base64.
// Text that is not whole hex pairs is refused rather than guessed at.
void write_bytes(std::string_view text, size_t column, std::string& out) {
    if (text.size() >= 2 && text[0] == '\\' && text[1] == 'x') text.remove_prefix(2);
    if (text.empty()) {
        out += "\"\"";
        return;
    }
    if (text.size() % 2 != 0) {
        throw Error::transfer("tsv column " + std::to_string(column) + ": bytea text is not valid hex");
    }
    uint32_t group = 0;
    int have = 0;
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = platform::hex_value(text[i]);
        const int lo = platform::hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) {
            throw Error::transfer("tsv column " + std::to_string(column) + ": bytea text is not valid hex");
        }
        group = group << 8 | static_cast<uint32_t>(hi << 4 | lo);
        if (++have == 3) {
            const char quad[4] = {kBase64[group >> 18], kBase64[group >> 12 & 63], kBase64[group >> 6 & 63],
                                  kBase64[group & 63]};
            out.append(quad, 4);
            group = 0;
            have = 0;
        }
    }
    if (have == 1) {
        group <<= 16;
        const char quad[4] = {kBase64[group >> 18], kBase64[group >> 12 & 63], '=', '='};
        out.append(quad, 4);
    } else if (have == 2) {
        group <<= 8;
        const char quad[4] = {kBase64[group >> 18], kBase64[group >> 12 & 63], kBase64[group >> 6 & 63], '='};
        out.append(quad, 4);
    }
}

void write_field(const Delivered& type, std::string_view value, size_t column, std::string& out) {
    switch (type.tag) {
        case Tag::Decimal:
            if (type.p == 0) {
                bignumeric_into(value, column, out);
            } else {
                out.append(value);
            }
            return;
        case Tag::Bool: out += value == "t" ? "true" : "false"; return;
        case Tag::DateTime:
            out.append(value);
            // A zone of hours only ("+00") gets its minutes, which CSV loaders require.
            if (type.utc && value.size() >= 4) {
                const char c = value[value.size() - 3];
                if (c == '-' || c == '+') out += ":00";
            }
            return;
        case Tag::Json:
        case Tag::Text:
            if (value.empty()) {
                out += "\"\"";
            } else if (needs_quote(value)) {
                csv_quote_into(value, out);
            } else {
                out.append(value);
            }
            return;
        case Tag::Bytes: write_bytes(value, column, out); return;
        default: out.append(value); return;
    }
}

// wm_max folded into a running maximum: the larger of `max` and
// `candidate`, the current one on a tie. Assigning into the existing string
// keeps the common case free of allocation.
void offer(std::optional<std::string>& max, std::string_view candidate, bool int_cursor) {
    std::string lossy;
    bool ascii = true;
    for (unsigned char c : candidate) ascii = ascii && c < 0x80;
    if (!ascii && !platform::is_valid_utf8(candidate)) {
        lossy = platform::utf8_lossy(candidate);
        candidate = lossy;
    }
    if (!max) {
        max.emplace(candidate);
        return;
    }
    if (int_cursor) {
        const auto a = parse_watermark_int(*max);
        const auto b = parse_watermark_int(candidate);
        if (a) {
            if (b && *b > *a) max->assign(candidate);
            return;
        }
        if (b) {
            max->assign(candidate);
            return;
        }
    }
    if (std::string_view(*max) < candidate) max->assign(candidate);
}

Error too_many_fields(size_t n) {
    return Error::transfer("tsv row has more fields than the " + std::to_string(n) + " planned columns");
}

// BIGNUMERIC's bounds: 38 digits after the point, and 2^255 - 1 (or -2^255)
// units of 10^-38 at most.
constexpr size_t kBigScale = 38;
constexpr std::string_view kBigMaxInteger = "578960446186580977117854925043439539266";
constexpr std::string_view kBigMaxFraction = "34992332820282019728792003956564819967";
constexpr std::string_view kBigMinFraction = "34992332820282019728792003956564819968";

bool all_digits(std::string_view s) noexcept {
    for (const char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

void bignumeric_into(std::string_view value, size_t column, std::string& out) {
    std::string_view v = value;
    const bool negative = !v.empty() && v.front() == '-';
    if (negative || (!v.empty() && v.front() == '+')) v.remove_prefix(1);
    const size_t point = v.find('.');
    std::string_view integer = v.substr(0, point);
    std::string_view fraction = point == std::string_view::npos ? std::string_view() : v.substr(point + 1);
    if (integer.empty() || !all_digits(integer) || !all_digits(fraction)) {
        // PostgreSQL writes NaN and the infinities as words.
        throw UnfitValue(column, "NaN or an infinity, which BigQuery's BIGNUMERIC cannot hold");
    }
    if (fraction.size() > kBigScale) {
        if (fraction.find_first_not_of('0', kBigScale) != std::string_view::npos) {
            throw UnfitValue(column,
                             "a value with more than 38 digits after the point, which BigQuery's "
                             "BIGNUMERIC cannot hold exactly");
        }
        fraction = fraction.substr(0, kBigScale);
    }
    while (integer.size() > 1 && integer.front() == '0') integer.remove_prefix(1);
    bool fits = integer.size() < kBigMaxInteger.size();
    if (integer.size() == kBigMaxInteger.size()) {
        const int c = integer.compare(kBigMaxInteger);
        if (c < 0) {
            fits = true;
        } else if (c == 0) {
            std::string padded(fraction);
            padded.resize(kBigScale, '0');
            fits = padded <= (negative ? kBigMinFraction : kBigMaxFraction);
        }
    }
    if (!fits) throw UnfitValue(column, "a value beyond the range of BigQuery's BIGNUMERIC");
    if (negative) out.push_back('-');
    out.append(integer);
    if (!fraction.empty()) {
        out.push_back('.');
        out.append(fraction);
    }
}

void csv_quote_into(std::string_view field, std::string& out) {
    out.push_back('"');
    const char* p = field.data();
    const char* end = p + field.size();
    while (p < end) {
        const auto* q = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
        if (q == nullptr) {
            out.append(p, end);
            break;
        }
        out.append(p, q + 1);
        out.push_back('"');
        p = q + 1;
    }
    out.push_back('"');
}

size_t tsv_to_csv(std::string_view text, std::span<const Delivered> types, bool null_marker, size_t cursor_col,
                  CursorKind cursor_kind, std::optional<std::string>& cursor_max, std::string& out,
                  std::string& scratch) {
    const size_t n = types.size();
    size_t rows = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const auto* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* line_end = nl != nullptr ? nl : end;
        const char* next = nl != nullptr ? nl + 1 : end;
        if (line_end > p && line_end[-1] == '\r') --line_end;

        size_t i = 0;
        const char* f = p;
        for (;;) {
            const auto* tab = static_cast<const char*>(std::memchr(f, '\t', static_cast<size_t>(line_end - f)));
            const char* f_end = tab != nullptr ? tab : line_end;
            const std::string_view field(f, static_cast<size_t>(f_end - f));
            if (i >= n) throw too_many_fields(n);
            if (i > 0) out.push_back(',');
            if (field == "\\N") {
                if (null_marker) out += "\\N";
            } else if (null_marker && field == "\\\\N") {
                out += "\"\\N\"";
            } else {
                std::string_view value = field;
                if (std::memchr(field.data(), '\\', field.size()) != nullptr) {
                    scratch.clear();
                    pgtext::unescape_into(field, scratch);
                    value = scratch;
                }
                write_field(types[i], value, i, out);
                if (cursor_kind != CursorKind::None && i == cursor_col) {
                    offer(cursor_max, field, cursor_kind == CursorKind::Int);
                }
            }
            ++i;
            if (tab == nullptr) break;
            f = tab + 1;
        }
        if (i != n) {
            throw Error::transfer("tsv row has " + std::to_string(i) + " fields, expected " + std::to_string(n));
        }
        out.push_back('\n');
        ++rows;
        p = next;
    }
    return rows;
}

}  // namespace quarry::wire::csvout
