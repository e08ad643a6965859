// The source's own PostgreSQL type names in the staging table's definition:
// each checked to be exactly one type name here, then written as this
// database resolves it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sink/pg/sql.h"
#include "core/sink/pg/sink.h"

namespace quarry::sink::postgres {

using platform::check_of;
using platform::PgError;

std::optional<std::string_view> type_without_schema(std::string_view type) {
    size_t end = 0;
    if (!type.empty() && type.front() == '"') {
        // A quoted schema: up to the quote that is not doubled.
        for (size_t at = 1;;) {
            const size_t quote = type.find('"', at);
            if (quote == std::string_view::npos) return std::nullopt;
            if (quote + 1 < type.size() && type[quote + 1] == '"') {
                at = quote + 2;
                continue;
            }
            end = quote + 1;
            break;
        }
    } else {
        auto plain = [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
        };
        while (end < type.size() && plain(type[end])) ++end;
        if (end == 0) return std::nullopt;
    }
    if (end >= type.size() || type[end] != '.') return std::nullopt;
    return type.substr(end + 1);
}

std::vector<std::optional<std::string>> resolve_native_types(const platform::PgPool& pool,
                                                             std::span<const ColumnPlan> columns,
                                                             const platform::CancelToken& cancel) {
    std::vector<std::optional<std::string>> out(columns.size());
    std::vector<std::string_view> named;
    std::vector<std::string_view> bare;
    std::vector<size_t> at;
    for (size_t i = 0; i < columns.size(); ++i) {
        if (!columns[i].native) continue;
        named.push_back(*columns[i].native);
        bare.push_back(type_without_schema(*columns[i].native).value_or(""));
        at.push_back(i);
    }
    if (named.empty()) return out;

    // The source names a type by its schema. A database that keeps that type
    // in another schema finds it on its own search path, by the bare name.
    std::optional<std::string> unknown;
    try {
        const auto res = pool.exec(
            "SELECT u.t, CASE WHEN to_regtype(u.t) IS NOT NULL THEN u.t WHEN u.b = '' THEN NULL WHEN "
            "to_regtype(u.b) IS NOT NULL THEN u.b END FROM unnest($1::text[], $2::text[]) WITH ORDINALITY AS "
            "u(t, b, i) ORDER BY u.i",
            {platform::pg_text_array(named), platform::pg_text_array(bare)}, check_of(cancel));
        if (static_cast<size_t>(res.rows()) != named.size()) {
            throw PgError(platform::PgErrorKind::Client, "the type lookup gave " + std::to_string(res.rows()) +
                                                             " rows for " + std::to_string(named.size()) + " types");
        }
        for (int r = 0; r < res.rows(); ++r) {
            const auto found = res.text(r, 1);
            if (!found) {
                unknown = std::string(res.text(r, 0).value_or(""));
                break;
            }
            out[at[static_cast<size_t>(r)]] = std::string(*found);
        }
    } catch (const PgError& e) {
        // Some servers refuse a text that does not parse rather than answer NULL.
        if (e.is("42601")) throw step_failed("create staging: a column type from the source is no type name here", e);
        throw step_failed("create staging", e);
    }
    if (unknown) {
        throw Error::transfer("create staging: the source's column type " + *unknown + " is no type name here");
    }
    return out;
}

}  // namespace quarry::sink::postgres
