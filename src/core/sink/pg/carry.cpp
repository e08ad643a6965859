// The capture of what a PostgreSQL replace keeps, and the refusal of what it
// cannot keep. See pg_carry.h for where each statement runs.
#include "core/sink/pg/carry.h"

#include <algorithm>
#include <array>
#include <span>
#include <optional>

#include "core/common/dialect.h"
#include "core/common/error.h"
#include "core/sink/pg/sink.h"
#include "core/sink/pg/sql.h"
#include "core/sink/refusal.h"

namespace quarry::sink::postgres {

using dialect::postgres::quote_ident;
using platform::check_of;
using platform::PgError;

namespace {

// Whether the object `oid` of catalog `catalog` uses a column of the table
// ($1) that the source ($2) does not have: such a definition goes with that
// column, as ALTER TABLE ... DROP COLUMN would drop it.
std::string lost_sql(std::string_view catalog, std::string_view oid) {
    return "EXISTS (SELECT 1 FROM pg_depend dd JOIN pg_attribute da ON da.attrelid = dd.refobjid AND da.attnum = "
           "dd.refobjsubid WHERE dd.classid = '" +
           std::string(catalog) + "'::regclass AND dd.objid = " + std::string(oid) +
           " AND dd.refobjid = $1::regclass AND dd.refobjsubid > 0 AND NOT (da.attname = "
           "ANY($2::text[])))";
}

std::string text_of(const platform::PgResult& res, int row, int col) {
    return std::string(res.text(row, col).value_or(""));
}

bool has(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::string joined(const std::vector<std::string>& parts) {
    return join_mapped(parts, ", ", [](const std::string& x) { return x; });
}

std::string names_array(const std::vector<std::string>& columns) {
    std::vector<std::string_view> views(columns.begin(), columns.end());
    return platform::pg_text_array(views);
}

std::string refusal_head(const CarryNames& names) { return swap_refusal_head(names.target); }

constexpr std::string_view kNothingYet = kNothingCopiedYet;

// One carried statement per catalog query; a failure names what was being read.
template <class F>
void capture(std::string_view what, F&& body) {
    try {
        body();
    } catch (const PgError& e) {
        throw step_failed("capture " + std::string(what), e);
    }
}

}  // namespace

std::string quote_literal(std::string_view text) {
    std::string out = "E'";
    for (char c : text) {
        if (c == '\'' || c == '\\') out.push_back(c);
        out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

void refuse_unswappable(const platform::PgPool& pool, const CarryNames& names, const std::vector<std::string>& columns,
                        const platform::CancelToken& cancel) {
    const std::string head = refusal_head(names);
    std::optional<std::string> refusal;
    try {
        // One connection for the whole probe: each pooled statement would
        // test its connection first.
        platform::PgPooledConn conn = pool.acquire(check_of(cancel));
        const auto shape = conn->exec(
            "SELECT c.relkind::text, c.relispartition, (SELECT string_agg(i.inhparent::regclass::text, ', ') FROM "
            "pg_inherits i WHERE i.inhrelid = c.oid), EXISTS (SELECT 1 FROM pg_inherits i WHERE i.inhparent = c.oid) "
            "FROM pg_class c WHERE c.oid = to_regclass($1::text)",
            {names.target}, check_of(cancel));
        if (shape.rows() == 1) {
            const std::string parents = text_of(shape, 0, 2);
            if (text_of(shape, 0, 0) == "p") {
                refusal = head + "it is partitioned, and a swap would drop its partitions with it." +
                          std::string(kNothingYet) +
                          " Use mode='append'/'merge', which insert through the partitioned table and never drop "
                          "it (TRUNCATE it first for a full reload).";
            } else if (shape.boolean(0, 1).value_or(false) || !parents.empty()) {
                refusal = head + "it is a partition or child of " + parents + ", and the new table would not be." +
                          std::string(kNothingYet) +
                          " Use mode='append'/'merge' (TRUNCATE it first for a full reload), or replace into a "
                          "table of its own and attach that yourself.";
            } else if (shape.boolean(0, 3).value_or(false)) {
                refusal = head + "other tables inherit from it, and a swap would drop them with it." +
                          std::string(kNothingYet) +
                          " Use mode='append'/'merge' (TRUNCATE ONLY it first for a full reload).";
            }
        }
        if (refusal) throw Error::invalid_input(*refusal);

        const auto incoming = conn->exec(
            "SELECT quote_ident(c.conname) || ' on ' || c.conrelid::regclass::text FROM pg_constraint c WHERE "
            "c.contype = 'f' AND c.confrelid = to_regclass($1::text) AND c.conrelid <> c.confrelid ORDER BY 1",
            {names.target}, check_of(cancel));
        if (incoming.rows() > 0) {
            std::vector<std::string> fks;
            for (int r = 0; r < incoming.rows(); ++r) fks.push_back(text_of(incoming, r, 0));
            throw Error::invalid_input(
                head + "foreign key " + joined(fks) + (fks.size() == 1 ? " refers" : " refer") +
                " to it, and no swap can keep a table that other tables check their rows against." +
                std::string(kNothingYet) +
                " Drop the foreign key(s) before the transfer and add them back after it (ADD CONSTRAINT … NOT "
                "VALID, then VALIDATE CONSTRAINT), or use mode='append'/'merge', which never drop the table.");
        }

        // Whatever else the swap's DROP would refuse to drop the table from
        // under: functions whose body reads it, columns of its row type,
        // other tables' policies. What goes with the table itself (its
        // constraints, triggers, policies, defaults, publication entries)
        // does not count; views were refused with their own advice.
        const auto others = conn->exec(
            "SELECT string_agg(DISTINCT pg_describe_object(d.classid, d.objid, d.objsubid), ', ') FROM pg_class t "
            "JOIN pg_depend d ON d.deptype = 'n' AND ((d.refclassid = 'pg_class'::regclass AND d.refobjid = t.oid) "
            "OR (d.refclassid = 'pg_type'::regclass AND d.refobjid = t.reltype)) WHERE t.oid = to_regclass($1::text) "
            "AND d.classid <> 'pg_rewrite'::regclass AND NOT (d.classid = 'pg_class'::regclass AND d.objid = t.oid) "
            "AND NOT EXISTS (SELECT 1 FROM pg_depend o WHERE o.classid = d.classid AND o.objid = d.objid AND "
            "o.refclassid = 'pg_class'::regclass AND o.refobjid = t.oid AND o.deptype IN ('a', 'i'))",
            {names.target}, check_of(cancel));
        if (const auto users = others.rows() == 1 ? others.text(0, 0) : std::nullopt) {
            throw Error::invalid_input(head + std::string(*users) +
                                       " depend on it, and PostgreSQL refuses to drop a "
                                       "table they need." +
                                       std::string(kNothingYet) +
                                       " Drop and recreate them around the transfer, or use mode='append'/'merge', "
                                       "which never drop the table.");
        }

        // A serial column's sequence is handed to the new table; an identity
        // sequence, or the sequence of a column the source lacks, goes with
        // the old table, and must not be anyone else's.
        const auto seqs = conn->exec(
            "SELECT s.oid::regclass::text, a.attname, d.deptype::text, (SELECT string_agg(DISTINCT "
            "pg_describe_object(o.classid, o.objid, o.objsubid), '; ') FROM pg_depend o WHERE o.refclassid = "
            "'pg_class'::regclass AND o.refobjid = s.oid AND o.deptype = 'n' AND NOT (o.classid = "
            "'pg_attrdef'::regclass AND EXISTS (SELECT 1 FROM pg_attrdef ad WHERE ad.oid = o.objid AND ad.adrelid = "
            "d.refobjid))) FROM pg_depend d JOIN pg_class s ON s.oid = d.objid AND s.relkind = 'S' JOIN pg_attribute "
            "a ON a.attrelid = d.refobjid AND a.attnum = d.refobjsubid WHERE d.classid = 'pg_class'::regclass AND "
            "d.refclassid = 'pg_class'::regclass AND d.refobjid = to_regclass($1::text) AND d.deptype IN ('a', 'i') "
            "ORDER BY 1",
            {names.target}, check_of(cancel));
        for (int r = 0; r < seqs.rows(); ++r) {
            const auto users = seqs.text(r, 3);
            if (!users) continue;
            const std::string column = text_of(seqs, r, 1);
            const bool identity = text_of(seqs, r, 2) == "i";
            if (!identity && has(columns, column)) continue;
            throw Error::invalid_input(
                head + "its sequence " + text_of(seqs, r, 0) + " (of column " + quote_ident(column) +
                ") is also used by " + std::string(*users) + ", and the swap would drop it with the old table" +
                (identity ? " (an identity sequence cannot move to another table)."
                          : " (the source has no such column).") +
                std::string(kNothingYet) +
                " Give those objects a sequence of their own, or use mode='append'/'merge', which never drop the "
                "table.");
        }

        const auto pubs = conn->exec(
            "SELECT string_agg(quote_ident(p.pubname), ', ' ORDER BY p.pubname) FROM pg_publication_rel pr JOIN "
            "pg_publication p ON p.oid = pr.prpubid WHERE pr.prrelid = to_regclass($1::text) AND NOT "
            "pg_has_role(p.pubowner, 'USAGE')",
            {names.target}, check_of(cancel));
        if (const auto foreign = pubs.rows() == 1 ? pubs.text(0, 0) : std::nullopt) {
            throw Error::invalid_input(
                head + "it belongs to publication " + std::string(*foreign) +
                ", which this login does not own, so the new table could not re-join it." + std::string(kNothingYet) +
                " Load as the publication's owner (or a member of its role), or use mode='append'/'merge'.");
        }
    } catch (const PgError& e) {
        throw step_failed("probe what depends on the table", e);
    }
}

PgCarry bootstrap_key(const platform::PgPool& pool, const CarryNames& names, const PgKeptName& kept,
                      const std::vector<std::string>& key, const platform::CancelToken& cancel) {
    PgCarry carry;
    const std::string work = "qwk_" + names.token;
    // PostgreSQL's own name for the key: the table's name cut on a whole
    // character so that "_pkey" fits the name limit in the database's
    // encoding, and where a relation of the schema has that name, "_pkey1",
    // "_pkey2", … as the server chooses. Two long table names that begin
    // alike would otherwise ask for one.
    std::vector<std::string> candidates;
    for (int pass = 0; pass < 100; ++pass)
        candidates.push_back(kept.with_label(pass == 0 ? "_pkey" : "_pkey" + std::to_string(pass)));
    std::string name = candidates.front();
    try {
        std::vector<std::string_view> texts(candidates.begin(), candidates.end());
        const auto free = pool.exec(
            "SELECT t.c FROM unnest($1::text[]) WITH ORDINALITY AS t(c, i) WHERE NOT EXISTS (SELECT 1 FROM pg_class r "
            "JOIN pg_namespace n ON n.oid = r.relnamespace WHERE n.nspname = $2 AND r.relname = t.c) ORDER BY t.i "
            "LIMIT 1",
            {platform::pg_text_array(texts), names.schema}, check_of(cancel));
        // With every one taken, the rename names the first, and the server says so.
        if (free.rows() == 1) name = std::string(free.text(0, 0).value_or(name));
    } catch (const PgError& e) {
        throw step_failed("name the source's primary key", e);
    }
    carry.build.push_back({"the source's primary key",
                           "ALTER TABLE " + names.staging + " ADD CONSTRAINT " + quote_ident(work) + " PRIMARY KEY (" +
                               join_mapped(key, ", ", [](const std::string& k) { return quote_ident(k); }) + ")"});
    carry.after_rename.push_back({"the source's primary key", "ALTER TABLE " + quote_ident(names.schema) + "." +
                                                                  quote_ident(names.table) + " RENAME CONSTRAINT " +
                                                                  quote_ident(work) + " TO " + quote_ident(name)});
    return carry;
}

namespace {

// One capture of the old table: the statements collected so far, and what
// every catalog query of it shares. Each part reads one kind of definition.
class Capture {
public:
    Capture(const platform::PgPool& pool, const CarryNames& names, const std::vector<std::string>& columns,
            const platform::CancelToken& cancel)
        : names_(names),
          cancel_(cancel),
          staging_(names.staging),
          final_(quote_ident(names.schema) + "." + quote_ident(names.table)),
          columns_(names_array(columns)) {
        // One connection for the whole capture: each pooled statement would
        // test its connection first.
        capture("table", [&] { conn_ = pool.acquire(check_of(cancel)); });
    }

    [[nodiscard]] PgCarry run() && {
        table();
        storage();
        columns();
        sequences();
        constraints();
        indexes();
        row_security();
        grants();
        triggers();
        publications();
        owner();
        return std::move(carry_);
    }

private:
    // Every query takes the table ($1) and the source's column names ($2).
    platform::PgResult exec(const std::string& sql) {
        const std::array<platform::PgParam, 2> params = {names_.target, columns_};
        return conn_->exec(sql, std::span<const platform::PgParam>(params), check_of(cancel_));
    }
    // A working name: the run token keeps it apart from every name the schema has.
    std::string work(std::string_view kind) {
        return "qw" + std::string(kind) + std::to_string(++serial_) + "_" + names_.token;
    }

    // Statements run on the staging table after the load, in the swap before
    // the old table is dropped, and in the swap after the rename.
    void build(CarryStep step) { carry_.build.push_back(std::move(step)); }
    void before_drop(CarryStep step) { carry_.before_drop.push_back(std::move(step)); }
    void attach(CarryStep step) { carry_.after_rename.push_back(std::move(step)); }
    // What an index of the old table (`index`, its own or its constraint's)
    // was to the table besides: the one it is clustered on, the replica
    // identity.
    void index_roles(const std::string& what, const std::string& index, bool clustered, bool replica_identity) {
        if (clustered) attach({what, "ALTER TABLE " + final_ + " CLUSTER ON " + quote_ident(index)});
        if (replident_ == "i" && replica_identity)
            attach(
                {"replica identity", "ALTER TABLE " + final_ + " REPLICA IDENTITY USING INDEX " + quote_ident(index)});
    }

    void table();
    void storage();
    void columns();
    void sequences();
    void constraints();
    void indexes();
    void row_security();
    void grants();
    void triggers();
    void publications();
    void owner();

    const CarryNames& names_;
    const platform::CancelToken& cancel_;
    const std::string staging_;
    const std::string final_;  // the table's final name, schema-qualified and quoted
    const std::string columns_;
    platform::PgPooledConn conn_;
    PgCarry carry_;
    int serial_ = 0;
    std::string owner_;
    bool owned_by_me_ = true;
    int version_ = 0;
    std::string replident_ = "d";
};

void Capture::table() {
    capture("table", [&] {
        const auto t = exec(
            "SELECT pg_get_userbyid(c.relowner), c.relowner = (SELECT oid FROM pg_roles WHERE rolname = "
            "current_user), c.relrowsecurity, c.relforcerowsecurity, c.relreplident::text, obj_description(c.oid, "
            "'pg_class'), current_setting('server_version_num')::int, $2::text IS NOT NULL, "
            "has_schema_privilege(c.relowner, c.relnamespace, 'CREATE') OR (SELECT rolsuper FROM pg_roles WHERE "
            "rolname = current_user) FROM pg_class c WHERE c.oid = $1::regclass");
        if (t.rows() != 1) throw PgError(platform::PgErrorKind::Client, "the table was not found");
        owner_ = text_of(t, 0, 0);
        // PostgreSQL gives a table only to a role that may create in its
        // schema; where the old owner may not, the new table stays this login's.
        owned_by_me_ = t.boolean(0, 1).value_or(true) || !t.boolean(0, 8).value_or(false);
        replident_ = text_of(t, 0, 4);
        version_ = static_cast<int>(t.int64(0, 6).value_or(0));
        // Row rules go back before the grants: within one transaction the
        // order only matters to a reader of this list.
        if (t.boolean(0, 2).value_or(false))
            attach({"row-level security", "ALTER TABLE " + final_ + " ENABLE ROW LEVEL SECURITY"});
        if (t.boolean(0, 3).value_or(false))
            attach({"row-level security", "ALTER TABLE " + final_ + " FORCE ROW LEVEL SECURITY"});
        if (const auto c = t.text(0, 5))
            attach({"the table's comment", "COMMENT ON TABLE " + final_ + " IS " + quote_literal(*c)});
    });
}

void Capture::storage() {
    capture("storage options", [&] {
        const auto o = exec(
            "SELECT o.option_name, o.option_value FROM pg_class c, pg_options_to_table(c.reloptions) o WHERE c.oid = "
            "$1::regclass AND $2::text IS NOT NULL UNION ALL SELECT 'toast.' || o.option_name, o.option_value FROM "
            "pg_class c JOIN pg_class t ON t.oid = c.reltoastrelid, pg_options_to_table(t.reloptions) o WHERE c.oid = "
            "$1::regclass");
        std::vector<std::string> opts;
        for (int r = 0; r < o.rows(); ++r) {
            const std::string name = text_of(o, r, 0);
            const size_t dot = name.find('.');
            const std::string key = dot == std::string::npos
                                        ? quote_ident(name)
                                        : quote_ident(name.substr(0, dot)) + "." + quote_ident(name.substr(dot + 1));
            opts.push_back(key + " = " + quote_literal(text_of(o, r, 1)));
        }
        if (!opts.empty()) build({"storage options", "ALTER TABLE " + staging_ + " SET (" + joined(opts) + ")"});
    });
}

void Capture::columns() {
    // NOT NULL in one statement (one scan), then defaults and statistics targets.
    std::vector<std::string> not_null, defaults, stats;
    capture("columns", [&] {
        const auto c = exec(
            "SELECT a.attname, a.attnotnull, CASE WHEN a.attgenerated = '' THEN pg_get_expr(d.adbin, d.adrelid) END, "
            "CASE WHEN a.attgenerated <> '' THEN pg_get_expr(d.adbin, d.adrelid) END, a.attstattarget, "
            "col_description(a.attrelid, a.attnum) FROM pg_attribute a LEFT JOIN pg_attrdef d ON d.adrelid = "
            "a.attrelid AND d.adnum = a.attnum WHERE a.attrelid = $1::regclass AND a.attnum > 0 AND NOT "
            "a.attisdropped AND a.attname = ANY($2::text[]) ORDER BY a.attnum");
        for (int r = 0; r < c.rows(); ++r) {
            const std::string col = quote_ident(text_of(c, r, 0));
            if (c.boolean(r, 1).value_or(false)) not_null.push_back("ALTER COLUMN " + col + " SET NOT NULL");
            if (const auto def = c.text(r, 2))
                defaults.push_back("ALTER COLUMN " + col + " SET DEFAULT " + std::string(*def));
            // The destination computes this column from the others: the
            // source's values of it are never loaded.
            if (const auto gen = c.text(r, 3)) {
                carry_.generated.emplace_back(text_of(c, r, 0),
                                              "GENERATED ALWAYS AS (" + std::string(*gen) + ") STORED");
            }
            const int64_t target = c.int64(r, 4).value_or(-1);
            if (target >= 0) stats.push_back("ALTER COLUMN " + col + " SET STATISTICS " + std::to_string(target));
            if (const auto note = c.text(r, 5))
                attach({"the comment of column " + col,
                        "COMMENT ON COLUMN " + final_ + "." + col + " IS " + quote_literal(*note)});
        }
    });
    if (!not_null.empty()) build({"NOT NULL columns", "ALTER TABLE " + staging_ + " " + joined(not_null)});
    if (!defaults.empty()) build({"column defaults", "ALTER TABLE " + staging_ + " " + joined(defaults)});
    if (!stats.empty()) build({"statistics targets", "ALTER TABLE " + staging_ + " " + joined(stats)});
}

void Capture::sequences() {
    capture("sequences", [&] {
        const auto q = exec(
            "SELECT a.attname, d.deptype::text, quote_ident(sn.nspname) || '.' || quote_ident(sq.relname), "
            "sq.relname, p.seqstart, p.seqincrement, p.seqmin, p.seqmax, p.seqcache, p.seqcycle, a.attidentity::text "
            "FROM pg_depend d JOIN pg_class sq ON sq.oid = d.objid AND sq.relkind = 'S' JOIN pg_namespace sn ON "
            "sn.oid = sq.relnamespace JOIN pg_sequence p ON p.seqrelid = sq.oid JOIN pg_attribute a ON a.attrelid = "
            "d.refobjid AND a.attnum = d.refobjsubid WHERE d.classid = 'pg_class'::regclass AND d.refclassid = "
            "'pg_class'::regclass AND d.refobjid = $1::regclass AND d.deptype IN ('a', 'i') AND a.attname = "
            "ANY($2::text[]) ORDER BY a.attnum");
        for (int r = 0; r < q.rows(); ++r) {
            const std::string col = quote_ident(text_of(q, r, 0));
            const std::string old_seq = text_of(q, r, 2);
            const std::string inc = text_of(q, r, 5);
            const bool down = !inc.empty() && inc.front() == '-';
            // The loaded rows may hold ids past where the sequence stands (they
            // came from elsewhere): the sequence goes past the largest of them
            // (the smallest, counting down), as a setval after a bulk load does,
            // so the table's own next insert does not collide with them.
            const auto past_loaded = [&](const std::string& seq) {
                const std::string next =
                    "(CASE WHEN o.is_called THEN o.last_value::numeric + " + inc + " ELSE o.last_value END)";
                const std::string bound = down ? "GREATEST(m.v::numeric, " + text_of(q, r, 6) + ")"
                                               : "LEAST(m.v::numeric, " + text_of(q, r, 7) + ")";
                return "SELECT CASE WHEN m.v IS NOT NULL AND m.v::numeric " + std::string(down ? "<=" : ">=") + " " +
                       next + " THEN setval(" + quote_literal(seq) + "::regclass, " + bound +
                       "::bigint, true) ELSE setval(" + quote_literal(seq) +
                       "::regclass, o.last_value, o.is_called) END FROM " + old_seq + " o, (SELECT " +
                       (down ? "min(" : "max(") + col + ") AS v FROM " + staging_ + ") m";
            };
            if (text_of(q, r, 1) == "a") {
                // A serial column's sequence: the new column takes it over
                // before the old table, which would drop it, goes.
                before_drop(
                    {"the sequence " + old_seq, "ALTER SEQUENCE " + old_seq + " OWNED BY " + staging_ + "." + col});
                before_drop({"the sequence " + old_seq, past_loaded(old_seq)});
                continue;
            }
            // An identity cannot change tables: the new column gets its own
            // sequence with the same options, set to where the old one stands.
            const std::string seq = quote_ident(names_.schema) + "." + quote_ident(work("s"));
            const std::string kind = text_of(q, r, 10) == "a" ? "ALWAYS" : "BY DEFAULT";
            const std::string what = "the identity of column " + col;
            build({what, "ALTER TABLE " + staging_ + " ALTER COLUMN " + col + " ADD GENERATED " + kind +
                             " AS IDENTITY (SEQUENCE NAME " + seq + " START WITH " + text_of(q, r, 4) +
                             " INCREMENT BY " + text_of(q, r, 5) + " MINVALUE " + text_of(q, r, 6) + " MAXVALUE " +
                             text_of(q, r, 7) + " CACHE " + text_of(q, r, 8) +
                             (q.boolean(r, 9).value_or(false) ? " CYCLE" : " NO CYCLE") + ")"});
            before_drop({what, past_loaded(seq)});
            attach({what, "ALTER SEQUENCE " + seq + " RENAME TO " + quote_ident(text_of(q, r, 3))});
        }
    });
}

void Capture::constraints() {
    // Keys, unique and exclusion constraints get working names (their index
    // is a relation named in the schema, where the old one still is); checks
    // and foreign keys are named per table and keep theirs.
    capture("constraints", [&] {
        const auto c = exec(
            "SELECT c.conname, c.contype::text, pg_get_constraintdef(c.oid), c.convalidated, c.confrelid = c.conrelid, "
            "obj_description(c.oid, 'pg_constraint'), CASE WHEN pg_table_is_visible(c.conrelid) THEN "
            "quote_ident(t.relname) ELSE quote_ident(n.nspname) || '.' || quote_ident(t.relname) END, "
            "coalesce(i.indisclustered, false), coalesce(i.indisreplident, false) FROM "
            "pg_constraint c JOIN pg_class t ON t.oid = c.conrelid JOIN pg_namespace n ON n.oid = t.relnamespace "
            "LEFT JOIN pg_index i ON i.indexrelid = c.conindid AND c.contype IN ('p', 'u', 'x') WHERE c.conrelid = "
            "$1::regclass AND c.contype IN ('p', 'u', 'x', 'c', 'f') AND NOT " +
            lost_sql("pg_constraint", "c.oid") + " AND NOT (c.contype IN ('p', 'u', 'x') AND " +
            lost_sql("pg_class", "c.conindid") +
            ") ORDER BY CASE c.contype WHEN 'p' THEN 0 WHEN 'u' THEN 1 WHEN 'x' THEN 2 WHEN 'c' THEN 3 ELSE 4 END, "
            "c.conname");
        for (int r = 0; r < c.rows(); ++r) {
            const std::string name = text_of(c, r, 0);
            const std::string type = text_of(c, r, 1);
            std::string def = text_of(c, r, 2);
            const bool validated = c.boolean(r, 3).value_or(true);
            std::string kind = type == "p"   ? "primary key "
                               : type == "u" ? "unique constraint "
                               : type == "x" ? "exclusion constraint "
                               : type == "c" ? "check constraint "
                                             : "foreign key ";
            const std::string what = kind + quote_ident(name);
            std::string con = quote_ident(name);
            if (type == "p" || type == "u" || type == "x") {
                con = quote_ident(work("c"));
                attach({what, "ALTER TABLE " + final_ + " RENAME CONSTRAINT " + con + " TO " + quote_ident(name)});
                index_roles(what, name, c.boolean(r, 7).value_or(false), c.boolean(r, 8).value_or(false));
            }
            if (type == "f" && c.boolean(r, 4).value_or(false)) {
                // A key to the table itself: on the new table it refers to the new table.
                const std::string printed = " REFERENCES " + text_of(c, r, 6) + "(";
                const size_t at = def.find(printed);
                if (at == std::string::npos) throw PgError(platform::PgErrorKind::Client, "cannot read " + what);
                def.replace(at, printed.size(), " REFERENCES " + staging_ + "(");
            }
            if (type == "f" && validated) {
                // Added unchecked, then checked: the check holds a lighter
                // lock on the referenced table while it reads the new rows.
                build({what, "ALTER TABLE " + staging_ + " ADD CONSTRAINT " + con + " " + def + " NOT VALID"});
                build({what, "ALTER TABLE " + staging_ + " VALIDATE CONSTRAINT " + con});
            } else {
                build({what, "ALTER TABLE " + staging_ + " ADD CONSTRAINT " + con + " " + def});
            }
            if (const auto note = c.text(r, 5))
                attach({"the comment of " + what, "COMMENT ON CONSTRAINT " + quote_ident(name) + " ON " + final_ +
                                                      " IS " + quote_literal(*note)});
        }
    });
}

void Capture::indexes() {
    capture("indexes", [&] {
        const auto x = exec(
            "SELECT ic.relname, pg_get_indexdef(i.indexrelid), 'CREATE ' || CASE WHEN i.indisunique THEN 'UNIQUE ' "
            "ELSE '' END || 'INDEX ' || quote_ident(ic.relname) || ' ON ' || quote_ident(n.nspname) || '.' || "
            "quote_ident(t.relname) || ' ', i.indisclustered, i.indisreplident, obj_description(ic.oid, 'pg_class') "
            "FROM pg_index i JOIN pg_class ic ON ic.oid = i.indexrelid JOIN pg_class t ON t.oid = i.indrelid JOIN "
            "pg_namespace n ON n.oid = t.relnamespace WHERE i.indrelid = $1::regclass AND i.indisvalid AND NOT EXISTS "
            "(SELECT 1 FROM pg_constraint c WHERE c.conindid = i.indexrelid AND c.conrelid = i.indrelid) AND NOT " +
            lost_sql("pg_class", "i.indexrelid") + " ORDER BY ic.relname");
        for (int r = 0; r < x.rows(); ++r) {
            const std::string name = text_of(x, r, 0);
            const std::string def = text_of(x, r, 1);
            const std::string prefix = text_of(x, r, 2);
            const std::string what = "index " + quote_ident(name);
            if (def.rfind(prefix, 0) != 0) throw PgError(platform::PgErrorKind::Client, "cannot read " + what);
            const std::string idx = work("i");
            build({what, prefix.substr(0, prefix.find(" INDEX ")) + " INDEX " + quote_ident(idx) + " ON " + staging_ +
                             " " + def.substr(prefix.size())});
            attach({what, "ALTER INDEX " + quote_ident(names_.schema) + "." + quote_ident(idx) + " RENAME TO " +
                              quote_ident(name)});
            const std::string final_idx = quote_ident(names_.schema) + "." + quote_ident(name);
            index_roles(what, name, x.boolean(r, 3).value_or(false), x.boolean(r, 4).value_or(false));
            if (const auto note = x.text(r, 5))
                attach({"the comment of " + what, "COMMENT ON INDEX " + final_idx + " IS " + quote_literal(*note)});
        }
    });
    if (replident_ == "n" || replident_ == "f")
        attach({"replica identity",
                "ALTER TABLE " + final_ + " REPLICA IDENTITY " + (replident_ == "n" ? "NOTHING" : "FULL")});
}

void Capture::row_security() {
    capture("row security", [&] {
        const auto p = exec(
            "SELECT p.polname::text, p.polpermissive, CASE p.polcmd WHEN 'r' THEN 'SELECT' WHEN 'a' THEN 'INSERT' "
            "WHEN 'w' THEN 'UPDATE' WHEN 'd' THEN 'DELETE' ELSE 'ALL' END, (SELECT string_agg(CASE WHEN u.r = 0 "
            "THEN 'PUBLIC' ELSE quote_ident(pg_get_userbyid(u.r)::text) END, ', ' ORDER BY u.o) FROM "
            "unnest(p.polroles) WITH ORDINALITY AS u(r, o)), pg_get_expr(p.polqual, p.polrelid), "
            "pg_get_expr(p.polwithcheck, p.polrelid) FROM pg_policy p WHERE p.polrelid = $1::regclass AND NOT " +
            lost_sql("pg_policy", "p.oid") + " ORDER BY p.polname");
        for (int r = 0; r < p.rows(); ++r) {
            const std::string name = quote_ident(text_of(p, r, 0));
            std::string stmt = "CREATE POLICY " + name + " ON " + final_ + " AS " +
                               (p.boolean(r, 1).value_or(true) ? "PERMISSIVE" : "RESTRICTIVE") + " FOR " +
                               std::string(p.text(r, 2).value_or("ALL")) + " TO " +
                               std::string(p.text(r, 3).value_or("PUBLIC"));
            if (auto qual = p.text(r, 4)) stmt += " USING (" + std::string(*qual) + ")";
            if (auto check = p.text(r, 5)) stmt += " WITH CHECK (" + std::string(*check) + ")";
            attach({"policy " + name, std::move(stmt)});
        }
    });
}

void Capture::grants() {
    capture("grants", [&] {
        const auto g = exec(
            "SELECT CASE WHEN x.grantee = 0 THEN 'PUBLIC' ELSE quote_ident(pg_get_userbyid(x.grantee)::text) END, "
            "x.is_grantable, string_agg(x.privilege_type, ', ' ORDER BY x.privilege_type), NULL::text FROM pg_class "
            "c, aclexplode(c.relacl) x WHERE c.oid = $1::regclass AND x.grantee <> c.relowner GROUP BY 1, 2 UNION "
            "ALL SELECT CASE WHEN x.grantee = 0 THEN 'PUBLIC' ELSE quote_ident(pg_get_userbyid(x.grantee)::text) "
            "END, x.is_grantable, x.privilege_type, quote_ident(a.attname) FROM pg_class c JOIN pg_attribute a ON "
            "a.attrelid = c.oid, aclexplode(a.attacl) x WHERE c.oid = $1::regclass AND a.attnum > 0 AND NOT "
            "a.attisdropped AND a.attname = ANY($2::text[]) AND x.grantee <> c.relowner ORDER BY 4 NULLS FIRST, 1, 3");
        for (int r = 0; r < g.rows(); ++r) {
            const auto column = g.text(r, 3);
            std::string privs = text_of(g, r, 2);
            if (column) privs += " (" + std::string(*column) + ")";
            attach({"grants", "GRANT " + privs + " ON " + final_ + " TO " + text_of(g, r, 0) +
                                  (g.boolean(r, 1).value_or(false) ? " WITH GRANT OPTION" : "")});
        }
    });
}

void Capture::triggers() {
    capture("triggers", [&] {
        const auto t = exec(
            "SELECT t.tgname, pg_get_triggerdef(t.oid), t.tgenabled::text FROM pg_trigger t WHERE t.tgrelid = "
            "$1::regclass AND NOT t.tgisinternal AND NOT " +
            lost_sql("pg_trigger", "t.oid") + " ORDER BY t.tgname");
        for (int r = 0; r < t.rows(); ++r) {
            const std::string what = "trigger " + quote_ident(text_of(t, r, 0));
            // Its text names the table, which by then is the new one.
            attach({what, text_of(t, r, 1)});
            const std::string state = text_of(t, r, 2);
            const std::string_view verb = state == "D"   ? "DISABLE"
                                          : state == "R" ? "ENABLE REPLICA"
                                          : state == "A" ? "ENABLE ALWAYS"
                                                         : "";
            if (!verb.empty())
                attach({what, "ALTER TABLE " + final_ + " " + std::string(verb) + " TRIGGER " +
                                  quote_ident(text_of(t, r, 0))});
        }
    });
}

void Capture::publications() {
    capture("publications", [&] {
        const std::string filters =
            version_ >= 150000
                ? "(SELECT string_agg(quote_ident(a.attname), ', ' ORDER BY a.attnum) FROM pg_attribute a WHERE "
                  "a.attrelid = pr.prrelid AND a.attnum = ANY(pr.prattrs)), pg_get_expr(pr.prqual, pr.prrelid)"
                : "NULL::text, NULL::text";
        const auto p = exec("SELECT quote_ident(p.pubname), " + filters +
                            " FROM pg_publication_rel pr JOIN pg_publication p ON p.oid = pr.prpubid WHERE pr.prrelid "
                            "= $1::regclass AND $2::text IS NOT NULL ORDER BY 1");
        for (int r = 0; r < p.rows(); ++r) {
            std::string stmt = "ALTER PUBLICATION " + text_of(p, r, 0) + " ADD TABLE " + final_;
            if (const auto list = p.text(r, 1)) stmt += " (" + std::string(*list) + ")";
            if (const auto where = p.text(r, 2)) stmt += " WHERE (" + std::string(*where) + ")";
            attach({"publication " + text_of(p, r, 0), std::move(stmt)});
        }
    });
}

void Capture::owner() {
    // Last: once the new table is the owner's, this login acts on it as a
    // member of the owner's role, as it acted on the old one.
    if (!owned_by_me_) build({"the owner", "ALTER TABLE " + staging_ + " OWNER TO " + quote_ident(owner_)});
}

}  // namespace

PgCarry capture_carry(const platform::PgPool& pool, const CarryNames& names, const std::vector<std::string>& columns,
                      const platform::CancelToken& cancel) {
    return Capture(pool, names, columns, cancel).run();
}

}  // namespace quarry::sink::postgres
