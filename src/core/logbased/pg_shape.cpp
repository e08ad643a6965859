#include "core/logbased/pg_shape.h"

#include <algorithm>
#include <charconv>

#include "core/common/dialect.h"
#include "core/logbased/pg_error.h"
#include "platform/cancel_check.h"

namespace quarry::logbased::run {
namespace {

using platform::PgError;

constexpr std::string_view kHeader = "quarry source shape 1";

// Every partition under the member at any depth. The oid goes in as text:
// the member's own, resolved when the call's names were probed.
constexpr std::string_view kPartsSql =
    "SELECT c.oid::int8, c.relfilenode::int8, n.nspname || '.' || c.relname, c.xmin::text::int8 "
    "FROM pg_partition_tree($1::text::oid::regclass) t JOIN pg_class c ON c.oid = t.relid "
    "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE t.relid <> $1::text::oid::regclass ORDER BY c.oid";

TableShape shape_of(const platform::PgResult& r, std::string_view table, uint32_t relid) {
    TableShape out;
    out.table = std::string(table);
    out.relid = relid;
    for (int i = 0; i < r.rows(); ++i) {
        PartShape p;
        p.oid = static_cast<uint32_t>(r.int64(i, 0).value_or(0));
        p.filenode = static_cast<uint32_t>(r.int64(i, 1).value_or(0));
        p.name = std::string(r.text(i, 2).value_or(""));
        p.xmin = static_cast<uint32_t>(r.int64(i, 3).value_or(0));
        out.parts.push_back(std::move(p));
    }
    return out;
}

std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

std::optional<std::string> unhex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = digit(text[i]);
        const int lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

std::optional<uint32_t> number(std::string_view text) {
    uint32_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    size_t from = 0;
    for (;;) {
        const size_t at = text.find(sep, from);
        out.push_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) return out;
        from = at + 1;
    }
}

const PartShape* find_part(const TableShape& shape, uint32_t oid) {
    const auto it =
        std::find_if(shape.parts.begin(), shape.parts.end(), [&](const PartShape& p) { return p.oid == oid; });
    return it == shape.parts.end() ? nullptr : &*it;
}

}  // namespace

TableShape read_shape(const platform::PgPool& pool, std::string_view table, uint32_t relid, bool partitioned,
                      const platform::CancelToken& cancel) {
    if (!partitioned) return TableShape{std::string(table), relid, {}};
    try {
        return shape_of(pool.exec(kPartsSql, {std::to_string(relid)}, platform::check_of(cancel)), table, relid);
    } catch (const PgError& e) {
        throw db_err(e);
    }
}

TableShape read_shape(platform::PgConn& conn, std::string_view table, uint32_t relid, bool partitioned,
                      const platform::CancelToken& cancel) {
    if (!partitioned) return TableShape{std::string(table), relid, {}};
    try {
        return shape_of(conn.exec(kPartsSql, {std::to_string(relid)}, platform::check_of(cancel)), table, relid);
    } catch (const PgError& e) {
        throw db_err(e);
    }
}

std::optional<uint32_t> current_relid(const platform::PgPool& pool, std::string_view named,
                                      const platform::CancelToken& cancel) {
    try {
        // Read as the probe of the call's names reads it.
        const platform::PgResult r =
            pool.exec("SELECT to_regclass($1)::oid::int8", {dialect::postgres::quote_ident_path(named)},
                      platform::check_of(cancel));
        if (r.rows() < 1) return std::nullopt;
        const auto oid = r.int64(0, 0);
        if (!oid) return std::nullopt;
        return static_cast<uint32_t>(*oid);
    } catch (const PgError& e) {
        throw db_err(e);
    }
}

std::optional<Error> remade(const TableShape& recorded, std::optional<uint32_t> now) {
    if (!now)
        return source_remade(recorded.table,
                             "the table was dropped at the source; the rows it held reach no change "
                             "stream");
    if (*now == recorded.relid) return std::nullopt;
    return identity_change(recorded, TableShape{recorded.table, *now, recorded.parts});
}

std::string encode_shapes(std::span<const TableShape> shapes) {
    std::string out(kHeader);
    for (const TableShape& s : shapes) {
        out += '\n' + hex(s.table) + ' ' + std::to_string(s.relid);
        for (const PartShape& p : s.parts)
            out += ' ' + std::to_string(p.oid) + ':' + std::to_string(p.filenode) + ':' + hex(p.name);
    }
    return out;
}

std::optional<std::vector<TableShape>> decode_shapes(std::string_view text) {
    const std::vector<std::string_view> lines = split(text, '\n');
    if (lines.empty() || lines[0] != kHeader) return std::nullopt;
    std::vector<TableShape> out;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string_view> fields = split(lines[i], ' ');
        if (fields.size() < 2) return std::nullopt;
        TableShape s;
        auto table = unhex(fields[0]);
        const auto relid = number(fields[1]);
        if (!table || !relid) return std::nullopt;
        s.table = std::move(*table);
        s.relid = *relid;
        for (size_t f = 2; f < fields.size(); ++f) {
            const std::vector<std::string_view> part = split(fields[f], ':');
            if (part.size() != 3) return std::nullopt;
            const auto oid = number(part[0]);
            const auto filenode = number(part[1]);
            auto name = unhex(part[2]);
            if (!oid || !filenode || !name) return std::nullopt;
            s.parts.push_back(PartShape{*oid, *filenode, std::move(*name), 0});
        }
        out.push_back(std::move(s));
    }
    return out;
}

std::optional<std::vector<TableShape>> read_record(const platform::PgPool& pool, std::string_view publication,
                                                   const platform::CancelToken& cancel) {
    try {
        const platform::PgResult r =
            pool.exec("SELECT obj_description(oid, 'pg_publication') FROM pg_publication WHERE pubname = $1",
                      {publication}, platform::check_of(cancel));
        if (r.rows() < 1) return std::nullopt;
        const auto text = r.text(0, 0);
        if (!text) return std::nullopt;
        return decode_shapes(*text);
    } catch (const PgError& e) {
        throw db_err(e);
    }
}

void write_record(const platform::PgPool& pool, std::string_view publication, std::span<const TableShape> shapes,
                  const platform::CancelToken& cancel) {
    // COMMENT takes no parameters; the text is digits, hexadecimal, spaces,
    // colons and line ends only, which a literal holds as they are.
    const std::string text = encode_shapes(shapes);
    if (!std::all_of(text.begin(), text.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == ' ' || c == ':' || c == '\n';
        }))
        throw Error::transfer("log_based: internal: the source record holds a character of another kind");
    try {
        (void)pool.exec("COMMENT ON PUBLICATION " + dialect::postgres::quote_ident(publication) + " IS '" + text + "'",
                        platform::check_of(cancel));
    } catch (const PgError& e) {
        const std::string head =
            "log_based: keeping the bootstrap's record on publication " + std::string(publication) + " failed: ";
        if (!e.is("42501")) throw Error::transfer(head + e.what());
        // The start's check found it the login's, so it changed hands since;
        // a superuser may hand it to any role.
        std::string login;
        try {
            login = std::string(pool.exec("SELECT current_user::text", platform::check_of(cancel))
                                    .text(0, 0)
                                    .value_or(""));
        } catch (const PgError&) {
        }
        throw Error::transfer(head + e.what() + " — the login must own it: have a superuser run ALTER PUBLICATION " +
                              dialect::postgres::quote_ident(publication) + " OWNER TO " +
                              (login.empty() ? std::string("the source URL's login")
                                             : dialect::postgres::quote_ident(login)));
    }
}

Error source_remade(std::string_view table, std::string_view what) {
    return Error::transfer("log_based: " + std::string(table) + ": " + std::string(what) +
                           " — clear the table's state and re-run to bootstrap it")
        .asking_reload();
}

std::optional<Error> identity_change(const TableShape& recorded, const TableShape& now) {
    if (recorded.relid != now.relid)
        return source_remade(now.table,
                             "the table was dropped and created again at the source since its bootstrap "
                             "(its relation id changed from " +
                                 std::to_string(recorded.relid) + " to " + std::to_string(now.relid) +
                                 "); the rows it lost and gained that way reach "
                                 "no change stream");
    for (const PartShape& p : now.parts)
        if (find_part(recorded, p.oid) == nullptr)
            return source_remade(now.table, "partition " + p.name +
                                                " was attached at the source since the bootstrap; "
                                                "the rows it brought reach no change stream");
    for (const PartShape& p : recorded.parts)
        if (find_part(now, p.oid) == nullptr)
            return source_remade(now.table, "partition " + p.name +
                                                " was detached or dropped at the source since the "
                                                "bootstrap; the rows it took away reach no change stream");
    return std::nullopt;
}

bool adopt_new_parts(const platform::PgPool& pool, TableShape& recorded, const TableShape& now,
                     const platform::CancelToken& cancel) {
    bool taken = false;
    for (const PartShape& p : now.parts) {
        if (find_part(recorded, p.oid) != nullptr) continue;
        try {
            const std::string oid = std::to_string(p.oid);
            const platform::PgResult named = pool.exec("SELECT $1::text::oid::regclass::text", {oid},
                                                       platform::check_of(cancel));
            if (named.rows() < 1 || !named.text(0, 0)) continue;
            // A row of an earlier transaction than the catalogue row, or of
            // an earlier command of the same one, was there before; ages are
            // read in one statement, against one horizon.
            const platform::PgResult older = pool.exec(
                "SELECT EXISTS (SELECT 1 FROM ONLY " + std::string(*named.text(0, 0)) +
                    " r, pg_class c WHERE c.oid = $1::text::oid AND (age(r.xmin) > age(c.xmin) OR (r.xmin = c.xmin "
                    "AND r.cmin::text::int8 < c.cmin::text::int8)))",
                {oid}, platform::check_of(cancel));
            if (older.rows() < 1 || older.boolean(0, 0).value_or(true)) continue;
        } catch (const PgError& e) {
            throw db_err(e);
        }
        const auto at = std::find_if(recorded.parts.begin(), recorded.parts.end(),
                                     [&](const PartShape& r) { return r.oid > p.oid; });
        recorded.parts.insert(at, p);
        taken = true;
    }
    return taken;
}

std::set<uint32_t> restored_parts(const TableShape& recorded, const TableShape& now) {
    std::set<uint32_t> out;
    for (const PartShape& p : now.parts) {
        const PartShape* was = find_part(recorded, p.oid);
        if (was != nullptr && was->filenode != p.filenode) out.insert(p.oid);
    }
    return out;
}

std::optional<Error> settle_parts(TableShape& recorded, const TableShape& now, const std::set<uint32_t>& truncated,
                                  const std::set<uint32_t>& suspects, bool read_past_start) {
    std::optional<Error> refusal;
    for (PartShape& was : recorded.parts) {
        const PartShape* p = find_part(now, was.oid);
        if (p == nullptr || p->filenode == was.filenode) continue;
        if (truncated.contains(p->xmin)) {
            // The whole table's truncate that gave it this storage is in the
            // stream: it empties the destination table as well.
            was.filenode = p->filenode;
            continue;
        }
        if (!refusal && read_past_start && suspects.contains(was.oid))
            refusal =
                source_remade(now.table, "partition " + p->name +
                                             " was truncated or rewritten (VACUUM FULL, "
                                             "CLUSTER, a column type change) at the source since the bootstrap; a "
                                             "TRUNCATE of one partition reaches no change stream");
    }
    return refusal;
}

}  // namespace quarry::logbased::run
