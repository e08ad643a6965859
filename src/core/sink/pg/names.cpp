#include "core/sink/pg/names.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "core/common/error.h"
#include "core/common/naming.h"
#include "core/sink/pg/sql.h"

namespace quarry::sink::postgres {
namespace {

using platform::check_of;
using platform::PgError;

// The length of the UTF-8 character that begins with `lead`.
size_t utf8_len(char lead) noexcept {
    const auto c = static_cast<unsigned char>(lead);
    return c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
}

size_t char_count(std::string_view s) noexcept {
    size_t n = 0;
    for (size_t at = 0; at < s.size(); at += utf8_len(s[at])) ++n;
    return n;
}

// The hint every refusal ends with.
constexpr std::string_view kRename = " (transfer(src, dst, table, dest_table=...))";

[[noreturn]] void refuse_cut(std::string_view kind, std::string_view name, int64_t bytes, std::string_view encoding,
                             int64_t keeps) {
    const std::string what(kind);
    const std::string enc(encoding);
    throw Error::invalid_input("destination " + what + " name '" + naming::shown_name(name) + "' is " +
                               std::to_string(bytes) + " bytes long in the database's encoding " + enc +
                               ", but PostgreSQL keeps only the first " + std::to_string(keeps) +
                               " bytes of a name and drops the rest with no more than a notice, so two such names "
                               "would land in one " + what + " \u2014 load it under a " + what + " name of at most " +
                               std::to_string(keeps) + " bytes in " + enc + std::string(kRename));
}

[[noreturn]] void refuse_unwritable(std::string_view kind, std::string_view name, std::string_view encoding) {
    const std::string what(kind);
    const std::string enc(encoding);
    throw Error::invalid_input("destination " + what + " name '" + naming::shown_name(name) +
                               "' has characters that the database's encoding " + enc +
                               " cannot hold, so PostgreSQL cannot make a " + what + " of that name \u2014 load it "
                               "under a " + what + " name written in characters " + enc + " holds" +
                               std::string(kRename));
}

// The parts asked about, in the order they are refused: each name's schema,
// then its table.
struct Part {
    std::string_view kind;
    std::string_view text;
};

std::vector<Part> parts_of(std::span<const PgNameAsked> names) {
    std::vector<Part> parts;
    parts.reserve(names.size() * 2);
    for (const PgNameAsked& n : names) {
        parts.push_back({"schema", n.schema});
        parts.push_back({"table", n.table});
    }
    return parts;
}

// A name the database's encoding cannot hold fails the whole statement that
// carries it, as it reaches the server: finds the first such part and
// refuses it. Returns when none fails alone.
void refuse_first_unwritable(const platform::PgPool& pool, std::span<const Part> parts,
                             const platform::CancelToken& cancel) {
    const auto res = pool.exec("SELECT current_setting('server_encoding')", check_of(cancel));
    const std::string encoding(res.rows() == 1 ? res.text(0, 0).value_or("") : "");
    for (const Part& p : parts) {
        try {
            (void)pool.exec("SELECT octet_length($1::text)", {p.text}, check_of(cancel));
        } catch (const PgError& e) {
            if (e.is("22P05")) refuse_unwritable(p.kind, p.text, encoding);
            throw;
        }
    }
}

std::vector<uint8_t> parse_widths(std::string_view list) {
    std::vector<uint8_t> widths;
    while (!list.empty()) {
        const size_t comma = std::min(list.find(','), list.size());
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(list.data(), list.data() + comma, value);
        if (ec != std::errc() || end != list.data() + comma || value == 0 || value > 8)
            throw PgError(platform::PgErrorKind::Client, "unreadable character widths " + std::string(list));
        widths.push_back(static_cast<uint8_t>(value));
        list.remove_prefix(std::min(comma + 1, list.size()));
    }
    return widths;
}

}  // namespace

PgKeptName::PgKeptName(std::string table, std::vector<uint8_t> widths, size_t keeps)
    : table_(std::move(table)), widths_(std::move(widths)), keeps_(keeps) {}

std::vector<PgKeptName> PgKeptName::check(const platform::PgPool& pool, std::span<const PgNameAsked> names,
                                          const platform::CancelToken& cancel) {
    const std::vector<Part> parts = parts_of(names);
    std::vector<std::string_view> texts;
    texts.reserve(parts.size());
    for (const Part& p : parts) texts.push_back(p.text);
    // The server's own cut (a text cast to name, which only ever shortens
    // it: compared by length, whatever the collation) says whether it keeps
    // a name whole; the widths of a kept one's characters, in its encoding,
    // are what the names derived from it are cut by.
    static constexpr std::string_view kAsk =
        "SELECT current_setting('server_encoding'), current_setting('max_identifier_length')::int, "
        "octet_length(n.s), octet_length(n.s::name::text) = octet_length(n.s), CASE WHEN "
        "octet_length(n.s::name::text) = octet_length(n.s) THEN (SELECT coalesce(string_agg(octet_length(c)::text, "
        "',' ORDER BY j), '') FROM unnest(string_to_array(n.s, NULL)) WITH ORDINALITY AS u(c, j)) END FROM "
        "unnest($1::text[]) WITH ORDINALITY AS n(s, i) ORDER BY n.i";
    std::vector<PgKeptName> kept;
    try {
        const std::string array = platform::pg_text_array(texts);
        platform::PgResult res;
        try {
            res = pool.exec(kAsk, {array}, check_of(cancel));
        } catch (const PgError& e) {
            // untranslatable_character
            if (!e.is("22P05")) throw;
            refuse_first_unwritable(pool, parts, cancel);
            throw;
        }
        if (res.rows() != static_cast<int>(parts.size()))
            throw PgError(platform::PgErrorKind::Client, "the name check gave " + std::to_string(res.rows()) +
                                                             " rows for " + std::to_string(parts.size()) + " names");
        for (int r = 0; r < res.rows(); ++r) {
            const Part& p = parts[static_cast<size_t>(r)];
            const int64_t keeps = res.int64(r, 1).value_or(0);
            if (!res.boolean(r, 3).value_or(false))
                refuse_cut(p.kind, p.text, res.int64(r, 2).value_or(0), res.text(r, 0).value_or(""), keeps);
            if (p.kind != "table") continue;
            std::vector<uint8_t> widths = parse_widths(res.text(r, 4).value_or(""));
            if (widths.size() != char_count(p.text))
                throw PgError(platform::PgErrorKind::Client,
                              "the server counted " + std::to_string(widths.size()) + " characters in a name of " +
                                  std::to_string(char_count(p.text)));
            kept.emplace_back(std::string(p.text), std::move(widths), static_cast<size_t>(std::max<int64_t>(keeps, 0)));
        }
    } catch (const PgError& e) {
        throw step_failed("name check", e);
    }
    return kept;
}

size_t PgKeptName::derived_limit() const noexcept {
    // A derived name is a prefix of the table's characters and ASCII, which
    // takes one byte in every server encoding: it takes as many more bytes
    // in the database's encoding than in UTF-8 as its prefix does, at most
    // the largest such excess of any prefix.
    int64_t over = 0;
    int64_t most = 0;
    size_t at = 0;
    for (const uint8_t width : widths_) {
        if (at >= table_.size()) break;
        const size_t len = utf8_len(table_[at]);
        over += static_cast<int64_t>(width) - static_cast<int64_t>(len);
        most = std::max(most, over);
        at += len;
    }
    const size_t limit = std::min(kPgNameLimit, keeps_);
    return limit > static_cast<size_t>(most) ? limit - static_cast<size_t>(most) : 0;
}

std::string PgKeptName::with_label(std::string_view label) const {
    const size_t room = keeps_ > label.size() ? keeps_ - label.size() : 0;
    size_t bytes = 0;
    size_t at = 0;
    for (const uint8_t width : widths_) {
        if (at >= table_.size() || bytes + width > room) break;
        bytes += width;
        at += utf8_len(table_[at]);
    }
    std::string out = table_.substr(0, at);
    out += label;
    return out;
}

}  // namespace quarry::sink::postgres
