/*
 * Appends a window's changes to BigQuery changelog tables, under a replay plan that says which
 * events still have to be written. apply_group_changelog_unit leads: it asks the memo about each
 * member, probes the target and the pending table for those not yet known, reads facts about the
 * window's stamp where the memo wants them, and makes one plan per member. Only then do lanes
 * stage the members: masked cells are filled from the target's earlier rows, the staging table is
 * loaded and the statements are built, which go to the unit instead of being run here. A row's
 * place is the pair of the window's start, as its LSN, and a sequence number counted from the
 * plan's seq_base; probes, trims and read-backs all rest on that pair.
 */
#include "core/logbased/dest_bq/changelog.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <limits>
#include <map>
#include <variant>

#include "core/common/debug.h"
#include "core/common/decimal.h"
#include "core/common/error.h"
#include "core/common/progress.h"
#include "core/common/progress_counters.h"
#include "core/common/stderr.h"
#include "core/logbased/dest_bq/staging.h"
#include "core/logbased/dest_bq/store.h"
#include "platform/join_set.h"
#include "platform/joined.h"
#include "platform/utf8.h"

namespace quarry::logbased::dest_bq {

namespace bq = sink::bigquery;

namespace {

constexpr std::string_view kReserved[] = {kMaskField, kLsnField, kSeqField, kOpField, kAtField};

std::string num(uint64_t v) { return std::to_string(v); }

std::string ticked(std::string_view name) { return bq::bq_quoted("column", name); }

// A decimal number as a read-back slot: digits after at most one "+",
// within 64 bits, nothing else.
std::optional<uint64_t> strict_count(std::string_view text) {
    // One plus is dropped, so "+7" reads as 7, while "++7", "-1" and empty text give no value.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return parse_u64(text);
}

// A slot past the row's end and a NULL cell both read as empty text. The view points into the row,
// which must outlive it.
std::string_view cell_text(const std::vector<std::optional<std::string>>& row, size_t i) {
    if (i >= row.size() || !row[i]) return {};
    return *row[i];
}

Error unreadable_probe(const bq::Rows& rows) {
    return Error::transfer("log_based changelog: unreadable probe " + shown_rows(rows));
}

std::string_view op_letter(changelog::Op op) noexcept {
    switch (op) {
        case changelog::Op::Insert: return "I";
        case changelog::Op::Update: return "U";
        case changelog::Op::Delete: return "D";
        case changelog::Op::Truncate: return "T";
    }
    // Reached only by a value outside the cases above.
    return "I";
}

// The read-back's text form of a masked column.
std::string readback_value(std::string_view column, uint32_t type_id, std::string_view bq_type) {
    const std::string e = ticked(column);
    const auto is = [&](std::initializer_list<std::string_view> names) {
        return std::find(names.begin(), names.end(), bq_type) != names.end();
    };
    // A source boolean comes back as 't' or 'f', PostgreSQL's own text for it. The NULL test comes
    // first because IF takes a NULL condition as false and would turn an unknown value into 'f'.
    if (type_id == 16) {
        if (is({"BOOL", "BOOLEAN", "INT64", "NUMERIC", "FLOAT64", "BIGNUMERIC", "STRING"}))
            return "IF(" + e + " IS NULL, NULL, IF(" + e + ", 't', 'f'))";
        throw Error::invalid_input("log_based: boolean column '" + std::string(column) + "' maps to BigQuery type " +
                                   std::string(bq_type) +
                                   ", which the CDC path can't fill — run mode='replace' once so quarry owns the DDL");
    }
    if (bq_type == "STRING") return e;
    // Only source types other than boolean get here, so the value comes back as '1' or '0' and not
    // as a letter.
    if (is({"BOOL", "BOOLEAN"})) return "IF(" + e + " IS NULL, NULL, IF(" + e + ", '1', '0'))";
    // Follows PostgreSQL's hex text for bytea: the bytes 0A FF come back as \x0aff.
    if (bq_type == "BYTES") return "IF(" + e + " IS NULL, NULL, CONCAT(r'\\x', LOWER(TO_HEX(" + e + "))))";
    if (is({"INT64", "FLOAT64", "NUMERIC", "BIGNUMERIC", "DATE", "TIME", "DATETIME", "TIMESTAMP"}))
        return "CAST(" + e + " AS STRING)";
    throw Error::invalid_input("log_based: BigQuery column '" + std::string(column) + "' has type " +
                               std::string(bq_type) +
                               ", which the CDC apply path can't cast into from WAL text — run mode='replace' once so "
                               "quarry owns the DDL, or drop the column from replication");
}

}  // namespace

// IF NOT EXISTS lets this run ahead of any probe. The clustering columns are the two that the
// probe joins on, and `at` is quoted because AT is a reserved word in BigQuery.
std::string pending_create_sql(std::string_view pending_fq) {
    return "CREATE TABLE IF NOT EXISTS " + std::string(pending_fq) +
           " (dest_table STRING NOT NULL, source_id STRING NOT NULL, lsn INT64 NOT NULL, seq_base INT64 NOT NULL, "
           "end_lsn INT64 NOT NULL, events INT64 NOT NULL, `at` TIMESTAMP NOT NULL) CLUSTER BY dest_table, source_id;";
}

// A marker goes only if it is older than 7 days and a newer one exists for the same table and
// source, so the newest stays whatever its age. Of markers 9 and 8 days old, only the first is
// deleted.
std::string pending_compact_sql(std::string_view pending_fq) {
    const std::string t(pending_fq);
    return "DELETE FROM " + t +
           " x WHERE x.`at` < TIMESTAMP_SUB(CURRENT_TIMESTAMP(), INTERVAL 7 DAY) AND EXISTS (SELECT 1 FROM (SELECT "
           "dest_table, source_id, MAX(`at`) AS newest FROM " +
           t +
           " GROUP BY dest_table, source_id) y WHERE y.dest_table = x.dest_table AND y.source_id = x.source_id AND "
           "x.`at` < y.newest)";
}

bool pending_bloated(const bq::Json& meta) {
    const bq::Json* rows = bq::json_at(meta, {"numRows"});
    // BigQuery's API gives 64-bit counts as JSON strings. A count that is missing or unreadable is
    // taken as not bloated, so the compaction is skipped and no error is raised.
    if (rows == nullptr || !rows->is_string()) return false;
    const std::optional<uint64_t> n = strict_count(rows->get<std::string>());
    return n && *n > kPendingCompactAbove;
}

// One query answers for all items with two kinds of rows, told apart by their first column: 'm'
// for the newest pending marker and 'c' for the count and highest LSN in the target. UNION ALL
// needs one shape, so both have five text columns and 'c' fills the last with a NULL. read_probe
// reads them by position.
std::string probe_group_sql(std::string_view pending_fq, std::span<const ProbeItem> items) {
    std::vector<std::string> structs;
    structs.reserve(items.size());
    for (const auto& it : items)
        structs.push_back("STRUCT('" + bq::sql_str(it.bare) + "' AS t, '" + bq::sql_str(it.source_id) + "' AS s)");
    // The highest LSN wins, and the latest `at` among markers with the same LSN. An item without a
    // marker gives no 'm' row.
    std::string sql = "WITH k AS (SELECT * FROM UNNEST([" + platform::joined(structs, ", ") +
                      "])), m AS (SELECT p.dest_table, p.lsn, p.seq_base, p.events, ROW_NUMBER() OVER (PARTITION BY "
                      "p.dest_table, p.source_id ORDER BY p.lsn DESC, p.`at` DESC) AS rn FROM " +
                      std::string(pending_fq) +
                      " p JOIN k ON p.dest_table = k.t AND p.source_id = k.s) SELECT 'm', dest_table, CAST(lsn AS "
                      "STRING), CAST(seq_base AS STRING), CAST(events AS STRING) FROM m WHERE rn = 1";
    // An aggregate without GROUP BY returns a row even for an empty table, so each item gets its
    // 'c' row, with count 0 and -1 as the highest LSN. The caller relies on this and refuses an
    // answer that lacks one. Rows with op 'B' are not counted; op_letter never gives that letter.
    for (const auto& it : items)
        sql += " UNION ALL SELECT 'c', '" + bq::sql_str(it.bare) + "', CAST(COUNT(*) AS STRING), CAST(IFNULL(MAX(" +
               std::string(kLsnField) + "), -1) AS STRING), CAST(NULL AS STRING) FROM " + it.target_fq + " WHERE " +
               std::string(kOpField) + " != 'B'" + it.prune;
    return sql;
}

std::string facts_group_sql(uint64_t stamp, std::span<const FactsItem> items) {
    const std::string seq(kSeqField);
    std::vector<std::string> parts;
    parts.reserve(items.size());
    for (const auto& it : items) {
        const std::string from = num(it.from);
        // The columns after the name go to parse_facts in this order. With sequence numbers 0, 1,
        // 2, 2 at the stamp and from = 2 they are 4 rows, highest 2, 2 rows from there on, highest
        // of those 2, and 3 distinct numbers; a distinct count below the row count shows
        // duplicates.
        parts.push_back("SELECT '" + bq::sql_str(it.bare) + "', CAST(COUNT(*) AS STRING), CAST(IFNULL(MAX(" + seq +
                        "), -1) AS STRING), CAST(COUNTIF(" + seq + " >= " + from + ") AS STRING), CAST(IFNULL(MAX(IF(" +
                        seq + " >= " + from + ", " + seq + ", NULL)), -1) AS STRING), CAST(COUNT(DISTINCT " + seq +
                        ") AS STRING) FROM " + it.target_fq + " WHERE " + std::string(kLsnField) + " = " + num(stamp) +
                        " AND " + std::string(kOpField) + " != 'B'" + it.prune);
    }
    return platform::joined(parts, " UNION ALL ");
}

std::vector<std::string> changelog_group_sql(const replay::ReplayPlan& plan, const StatementContext& context,
                                             const std::optional<std::string>& append) {
    std::vector<std::string> out;
    // The trim has to come before the append: both work on the LSN plan.start, so a later trim
    // would also delete the new rows numbered from trim_from on.
    if (plan.trim_from)
        out.push_back("DELETE FROM " + context.target_fq + " WHERE " + std::string(kLsnField) + " = " +
                      num(plan.start) + " AND " + std::string(kOpField) + " != 'B' AND " + std::string(kSeqField) +
                      " >= " + num(*plan.trim_from) + context.prune + ";");
    // The marker depends on the plan and the append on the caller, so a plan that leaves no rows
    // to stage can still trim or leave its marker.
    if (plan.appends)
        out.push_back("INSERT INTO " + context.pending_fq +
                      " (dest_table, source_id, lsn, seq_base, end_lsn, events, `at`) VALUES ('" +
                      bq::sql_str(context.bare) + "', '" + bq::sql_str(context.source_id) + "', " + num(plan.start) +
                      ", " + num(plan.seq_base) + ", " + num(plan.end) + ", " + num(plan.events) +
                      ", CURRENT_TIMESTAMP());");
    if (append) out.push_back(*append);
    return out;
}

std::string changelog_select_list(const bq::Json& table) {
    const bq::Json* fields = bq::json_at(table, {"schema", "fields"});
    if (fields == nullptr || !fields->is_array()) throw Error::transfer("log_based: BigQuery table has no schema");
    std::vector<std::string> entries;
    for (const bq::Json& f : *fields) {
        if (!f.is_object()) continue;
        const auto name = f.find("name");
        if (name == f.end() || !name->is_string()) continue;
        const std::string n = name->get<std::string>();
        const auto type_at = f.find("type");
        std::string type = type_at != f.end() && type_at->is_string() ? type_at->get<std::string>() : "";
        const auto mode = f.find("mode");
        // A field without a mode counts as nullable, which is BigQuery's default.
        const bool required = mode != f.end() && mode->is_string() && mode->get<std::string>() == "REQUIRED";
        if (type == "RECORD" || type == "STRUCT" || !required) {
            entries.push_back(ticked(n));
            continue;
        }
        entries.push_back("CAST(" + ticked(n) + " AS " + standard_type(type) + ") AS " + ticked(n));
    }
    // Fields without a readable name were passed over, so the list can be empty even when the
    // schema has entries; an empty SELECT list would not be valid SQL.
    if (entries.empty())
        throw Error::transfer("log_based changelog: BigQuery target has no columns — the bootstrap must run first");
    return platform::joined(entries, ", ");
}

// There are two kinds of absence: a null pointer means that no 'c' row came for the table, an
// empty optional that the row came but held no ceiling. The search runs from the back, so the last
// row for a name wins. The pointer aims into ceilings and holds only while that vector is
// unchanged.
const std::optional<uint64_t>* ProbeAnswer::ceiling(std::string_view bare) const {
    for (auto it = ceilings.rbegin(); it != ceilings.rend(); ++it)
        if (it->first == bare) return &it->second;
    return nullptr;
}

// Here a missing row is a normal answer, a table without a marker, so it needs no second kind of
// absence.
std::optional<replay::Pending> ProbeAnswer::marker(std::string_view bare) const {
    for (auto it = markers.rbegin(); it != markers.rend(); ++it)
        if (it->first == bare) return it->second;
    return std::nullopt;
}

std::string shown_rows(const bq::Rows& rows) {
    std::string out = "[";
    for (size_t r = 0; r < rows.size(); ++r) {
        if (r > 0) out += ", ";
        out += "(";
        for (size_t c = 0; c < rows[r].size(); ++c) {
            if (c > 0) out += ", ";
            // A NULL cell is written bare, while text goes through debug_quoted, so the two can be
            // told apart in an error.
            out += rows[r][c] ? platform::debug_quoted(*rows[r][c]) : "NULL";
        }
        out += ")";
    }
    return out + "]";
}

ProbeAnswer read_probe(const bq::Rows& rows) {
    ProbeAnswer out;
    for (const auto& row : rows) {
        // One row with an unknown tag refuses the whole answer, and the error shows all of its
        // rows.
        if (row.empty() || !row[0] || (*row[0] != "c" && *row[0] != "m")) throw unreadable_probe(rows);
        const std::string name(cell_text(row, 1));
        // Cells from the third on are the count and highest LSN for 'c', and lsn, seq_base and
        // events for 'm', in the order probe_group_sql selects them; the two must change together.
        if (*row[0] == "c") {
            out.ceilings.emplace_back(name, replay::parse_ceiling(cell_text(row, 2), cell_text(row, 3)));
        } else {
            out.markers.emplace_back(
                name, replay::parse_pending("1", cell_text(row, 2), cell_text(row, 3), cell_text(row, 4)));
        }
    }
    return out;
}

std::vector<std::string> read_base_sqls(std::string_view target_fq, const ApplyPlan& plan, std::span<const Key> keys,
                                        std::span<const size_t> positions, const replay::ReplayPlan& replay) {
    // The changelog itself serves as the source of old values: for each key the queries find its
    // newest row before this window's position and after the last truncate, and return the wanted
    // columns as text.
    const std::string lsn(kLsnField), seq(kSeqField), op(kOpField);
    std::vector<std::string> values;
    // The values follow the order of positions, and read_base_answer expects exactly that many
    // cells after the slot.
    for (const size_t p : positions) {
        const auto& [type_id, bq_type] = plan.col_types.at(p);
        values.push_back(readback_value(plan.cols.at(p), type_id, bq_type));
    }
    std::vector<std::string> selects;
    selects.reserve(keys.size());
    // The slot number s stands for the key in the answer, so key values need not be read back and
    // compared as text. It counts over all keys, not per query, so answers of several queries fit
    // the same span.
    for (size_t s = 0; s < keys.size(); ++s) {
        const Key& key = keys[s];
        if (key.size() != plan.keys.size())
            throw Error::transfer("log_based changelog: readback key has " + num(key.size()) +
                                  " part(s), the key has " + num(plan.keys.size()));
        std::string sel = "SELECT " + num(s) + " AS _quarry_k";
        for (size_t j = 0; j < key.size(); ++j) {
            // The value becomes part of the query's text, which has to be UTF-8.
            if (!platform::is_valid_utf8(key[j])) throw Error::transfer("log_based: non-UTF8 key value");
            const auto& [type_id, bq_type] = plan.col_types.at(plan.key_pos.at(j));
            // The literal takes the cast of its key column, so the text '7' joins an INT64 column
            // as the number 7.
            sel += ", " + cast_expr_of("'" + bq::sql_str(key[j]) + "'", plan.keys[j], type_id, bq_type) +
                   " AS _quarry_k" + num(j);
        }
        selects.push_back(std::move(sel));
    }
    std::vector<std::string> join;
    for (size_t j = 0; j < plan.keys.size(); ++j)
        join.push_back("_quarry_p." + ticked(plan.keys[j]) + " = _quarry_keys._quarry_k" + num(j));
    // Keeps the read-back from seeing rows that an earlier try of this window already appended.
    // With start 500 and seq_base 3, rows (500, 2) and (499, 8) count, (500, 3) and (501, 0) do
    // not, and a 'B' row at 500 counts whatever its sequence number.
    const std::string position = "(_quarry_p." + lsn + " < " + num(replay.start) + " OR (_quarry_p." + lsn + " = " +
                                 num(replay.start) + " AND (_quarry_p." + seq + " < " + num(replay.seq_base) +
                                 " OR _quarry_p." + op + " = 'B')))";
    // The last truncate is found in two steps, since its place is a pair: the highest LSN of a 'T'
    // row, then the highest sequence number among the 'T' rows at that LSN. MAX over no rows still
    // gives one row holding NULL, so without a truncate the cross joins below lose nothing and the
    // IS NULL test lets every row through.
    const std::string head = "WITH _quarry_pre AS (SELECT * FROM " + std::string(target_fq) + " _quarry_p WHERE " +
                             position + "), _quarry_tr AS (SELECT MAX(" + lsn +
                             ") AS _quarry_l FROM _quarry_pre WHERE " + op +
                             " = 'T'), _quarry_trs AS (SELECT MAX(_quarry_p." + seq +
                             ") AS _quarry_s FROM _quarry_pre _quarry_p CROSS JOIN _quarry_tr WHERE _quarry_p." + op +
                             " = 'T' AND _quarry_p." + lsn + " = _quarry_tr._quarry_l), _quarry_keys AS (";
    std::vector<std::string> out;
    // Without keys or columns the text would have an empty list in it, so no query is made.
    if (keys.empty() || positions.empty()) return out;
    // QUALIFY keeps the newest row per key; on equal LSN and sequence number a 'B' row comes last,
    // because false sorts before true. The test for 'D' must stay outside: a key whose newest row
    // is a delete then returns nothing, whereas a test inside would drop the delete first and
    // bring an older, dead row back.
    const std::string tail =
        ") SELECT _quarry_k, " + platform::joined(values, ", ") +
        " FROM ( SELECT _quarry_p.*, _quarry_keys._quarry_k FROM _quarry_pre _quarry_p JOIN "
        "_quarry_keys ON " +
        platform::joined(join, " AND ") +
        " CROSS JOIN _quarry_tr CROSS JOIN _quarry_trs WHERE (_quarry_tr._quarry_l IS NULL OR "
        "_quarry_p." +
        lsn + " > _quarry_tr._quarry_l OR (_quarry_p." + lsn + " = _quarry_tr._quarry_l AND _quarry_p." + seq +
        " > _quarry_trs._quarry_s)) QUALIFY ROW_NUMBER() OVER ( PARTITION BY "
        "_quarry_keys._quarry_k ORDER BY _quarry_p." +
        lsn + " DESC, _quarry_p." + seq + " DESC, _quarry_p." + op + " = 'B' ASC) = 1 ) WHERE " + op + " != 'D'";
    std::string chunk;
    size_t running = head.size();
    const auto close = [&] {
        if (!chunk.empty()) out.push_back(head + chunk + tail);
        chunk.clear();
        running = head.size();
    };
    for (const auto& sel : selects) {
        // A query is closed before the select that would pass the limit. As only a chunk with
        // something in it is closed, one select that is too long by itself still goes out, alone
        // in its query.
        if (!chunk.empty() && running + sel.size() > kReadBackLimit) close();
        if (!chunk.empty()) chunk += " UNION ALL ";
        chunk += sel;
        // 11 is the length of " UNION ALL "; it is added for the first select as well, which only
        // makes the count slightly high.
        running += sel.size() + 11;
    }
    close();
    return out;
}

changelog::ReadBack read_base_answer(const bq::Rows& rows, std::span<const Key> keys, size_t positions,
                                     changelog::ReadBack into) {
    for (const auto& row : rows) {
        if (row.empty() || !row[0]) throw Error::transfer("log_based changelog: masked readback without its key slot");
        const std::optional<uint64_t> slot = strict_count(*row[0]);
        if (!slot) throw Error::transfer("log_based changelog: masked readback slot '" + *row[0] + "' is not a number");
        // A row holds the slot and one cell per position; any other width would shift values into
        // the wrong columns.
        if (row.size() != positions + 1)
            throw Error::transfer("log_based changelog: masked readback column count mismatch");
        // The number comes from the answer, so it is checked before it picks a key.
        if (*slot >= keys.size())
            throw Error::transfer("log_based changelog: masked readback slot " + num(*slot) + " is out of range");
        // Only keys with a row are entered; one that was deleted, truncated away or never written
        // stays out of the map.
        into.insert_or_assign(keys[*slot], std::vector<std::optional<std::string>>(row.begin() + 1, row.end()));
    }
    return into;
}

changelog::ReadBack read_base(const BqUnit& unit, std::string_view target_fq, const ApplyPlan& plan,
                              std::span<const Key> keys, std::span<const size_t> positions,
                              const replay::ReplayPlan& replay, const platform::CancelToken& cancel) {
    changelog::ReadBack map;
    // The queries run one after another, and the map is moved through read_base_answer to gather
    // their rows. The keys passed here must be the same span that numbered the slots.
    for (const auto& sql : read_base_sqls(target_fq, plan, keys, positions, replay))
        map = read_base_answer(unit.query(sql, cancel), keys, positions.size(), std::move(map));
    return map;
}

void check_changelog_columns(std::span<const std::string> columns) {
    // Names are compared whole, so a column that merely begins like a reserved one is accepted.
    for (const auto& c : columns)
        for (const std::string_view r : kReserved)
            if (c == r)
                throw Error::invalid_input("log_based changelog: source column '" + c +
                                           "' collides with a reserved changelog column — rename it at the source "
                                           "or alias it in a view");
}

namespace {

// One member's rows staged and its statements built.
TableResult stage_changelog(const BqUnit& unit, size_t index, const Member& member, const replay::ReplayPlan& plan,
                            const TableWindow<changelog::Changes>* part, const platform::CancelToken& cancel) {
    const std::string bare(bare_name(member.dest_table));
    StatementContext context{unit.fq(bare), unit.pending_fq(), unit.prune(bare, member.source_id), bare,
                             member.source_id};
    if (part != nullptr) check_changelog_columns(part->layout->columns);
    TableResult result;
    result.member = index;
    result.rows = part != nullptr ? part->body.count() : 0;
    // No event is left to write, so nothing is staged and only the plan's trim and marker remain.
    // A member without a part in the window leaves here too when its plan has no events. Past this
    // point skip is below events, so the difference used further down cannot wrap.
    if (plan.skip >= plan.events) {
        result.statements = changelog_group_sql(plan, context, std::nullopt);
        return result;
    }
    if (part == nullptr) throw Error::transfer("log_based: " + bare + ": internal: rows to append from no window");
    const std::optional<bq::Json> meta = unit.store().planned_meta(bare, part->layout, true, cancel);
    if (!meta)
        throw Error::transfer("log_based changelog: BigQuery target " + bare +
                              " does not exist — the bootstrap must run before a CDC window can apply");
    const Layout& layout = *part->layout;
    const ApplyPlan cols =
        ApplyPlan::build(bare, layout.columns, layout.type_ids, layout.key_columns, column_types(*meta));
    const changelog::Changes& changes = part->body;

    changelog::ResolvedRows completed;
    if (changes.masked()) {
        const changelog::MaskPlan mask = changes.mask_plan();
        changelog::ReadBack back;
        // With no key or no column to fetch the query is spared, but resolve_masked still runs,
        // with an empty read-back.
        if (!mask.keys.empty() && !mask.columns.empty())
            back = read_base(unit, context.target_fq, cols, mask.keys, mask.columns, plan, cancel);
        completed = changes.resolve_masked(mask.columns, back);
    }

    const auto started = std::chrono::steady_clock::now();
    std::string body;
    const auto& entries = changes.entries();
    // The index runs over the window's entries, so the plan must have been made from this window's
    // entry count. Sequence numbers count from the window's first event and not from the first one
    // staged: with seq_base 10, 5 events and skip 2, the rows get 12, 13 and 14.
    for (uint64_t p = plan.skip; p < plan.events; ++p) {
        const changelog::Change& change = entries[p];
        // A completed row, looked up by the event's index, goes before the one from the window,
        // which may still lack cells. The pointer stays null for a change that has no row in
        // either place.
        const wire::pgoutput::Tuple* row = completed.find(p);
        if (row == nullptr && change.row) row = &*change.row;
        push_change(body, cols.cols, row, op_letter(change.op), static_cast<uint32_t>(plan.seq_base + p),
                    layout.type_ids);
    }
    unit.load(member.dest_table, cols.staging_fields_changelog(), body, cancel);
    if (progress::debug_enabled()) {
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        char line[200];
        std::snprintf(line, sizeof line, "[bq stage] %s rows=%llu size=%.2fMiB load=%.1fs\n", bare.c_str(),
                      static_cast<unsigned long long>(plan.events - plan.skip),
                      static_cast<double>(body.size()) / (1024.0 * 1024.0), took.count());
        progress::write_stderr(line);
    }
    // The append casts into the planned types and BigQuery coerces them to
    // the columns as they now are (a column widened in place to FLOAT64
    // rounds them): the target is read again before the unit's script, as a
    // replica window's is (BqStore::prove_planned).
    std::vector<std::string> written(layout.columns.begin(), layout.columns.end());
    // The append also fills these four columns, so they are checked together with the source's
    // own.
    for (const std::string_view r : {kOpField, kLsnField, kSeqField, kAtField}) written.emplace_back(r);
    unit.store().prove_planned(bare, *meta, written, true, cancel);

    // INSERT pairs the two lists by position, so they must be filled in the same order: source
    // columns, then op, LSN, sequence number and time.
    std::vector<std::string> names, select;
    for (size_t i = 0; i < cols.cols.size(); ++i) {
        names.push_back(ticked(cols.cols[i]));
        select.push_back(cols.cast_plain[i]);
    }
    for (const std::string_view r : {kOpField, kLsnField, kSeqField, kAtField}) names.push_back(ticked(r));
    select.push_back(ticked(kOpField));
    // The LSN is a constant of the plan, the same for all rows of the window; it is the stamp that
    // the trim and the facts query filter on.
    select.push_back("CAST(" + num(plan.start) + " AS INT64)");
    select.push_back("CAST(" + ticked(kSeqField) + " AS INT64)");
    // Taken when the append runs, not when the rows are staged.
    select.push_back("CURRENT_TIMESTAMP()");
    const std::string append = "INSERT INTO " + context.target_fq + " (" + platform::joined(names, ", ") + ") SELECT " +
                               platform::joined(select, ", ") + " FROM " + unit.staging_fq(member.dest_table) + ";";
    result.statements = changelog_group_sql(plan, context, append);
    return result;
}

}  // namespace

ChangelogApplied apply_group_changelog_unit(BqUnit& unit, std::span<const Member> members, const DrainOutcome& window,
                                            replay::Memo& memo, size_t lanes, const platform::CancelToken& cancel) {
    struct Pair {
        std::string bare;
        const Member* member;
    };
    std::vector<Pair> pairs;
    pairs.reserve(members.size());
    for (const Member& m : members) pairs.push_back({std::string(bare_name(m.dest_table)), &m});

    // The pointers aim into pairs, which must not grow from here on.
    std::vector<const Pair*> unprobed;
    for (const Pair& p : pairs)
        if (std::holds_alternative<replay::Unprobed>(memo.ask(p.bare, p.member->source_id, window.start)))
            unprobed.push_back(&p);
    if (!unprobed.empty()) {
        const BqStore& store = unit.store();
        // The probe reads the pending table, so it has to exist before the query is sent.
        store.ensure_pending_table(cancel);
        std::vector<ProbeItem> items;
        for (const Pair* p : unprobed)
            items.push_back(
                {unit.fq(p->bare), p->bare, p->member->source_id, unit.prune(p->bare, p->member->source_id)});
        const bq::Rows rows = unit.query(probe_group_sql(unit.pending_fq(), items), cancel);
        const ProbeAnswer answer = read_probe(rows);
        store.compact_pending_if_bloated(cancel);
        // All ceilings are checked before the first one is recorded, so an unreadable answer
        // leaves the memo as it was.
        for (const Pair* p : unprobed)
            if (answer.ceiling(p->bare) == nullptr) throw unreadable_probe(rows);
        for (const Pair* p : unprobed)
            memo.probed(p->bare, p->member->source_id, answer.marker(p->bare), *answer.ceiling(p->bare));
    }

    std::vector<FactsItem> facts_items;
    for (const Pair& p : pairs) {
        // Asked again because the members probed above now have a different answer. Only those
        // whose plan depends on what already lies at this stamp join the facts query.
        const replay::AskOutcome asked = memo.ask(p.bare, p.member->source_id, window.start);
        if (const auto* need = std::get_if<replay::NeedFacts>(&asked))
            facts_items.push_back({unit.fq(p.bare), p.bare, need->probe_base, unit.prune(p.bare, p.member->source_id)});
    }
    std::map<std::string, replay::StampFacts> facts;
    if (!facts_items.empty()) {
        for (const auto& row : unit.query(facts_group_sql(window.start, facts_items), cancel)) {
            std::vector<std::string_view> fields;
            // The first cell is the table's name; the rest go to parse_facts in the order
            // facts_group_sql selects them.
            for (size_t i = 1; i < row.size(); ++i) fields.push_back(cell_text(row, i));
            facts.insert_or_assign(std::string(cell_text(row, 0)), replay::parse_facts(fields));
        }
        // A missing row would reach memo.plan as an empty optional, just like a member that needed
        // no facts, so it is refused here.
        for (const auto& it : facts_items)
            if (!facts.contains(it.bare))
                throw Error::transfer("log_based changelog: " + it.bare + ": no facts came back for its stamp");
    }

    // Null when the window holds another kind of tables; each part is then null and each plan is
    // made with 0 events.
    const auto* tables = std::get_if<ChangelogTables>(&window.tables);
    std::vector<const TableWindow<changelog::Changes>*> parts;
    std::vector<replay::ReplayPlan> plans;
    // parts and plans are filled in the order of members, because the lanes below pick from all
    // three with one index.
    for (const Pair& p : pairs) {
        const TableWindow<changelog::Changes>* part = nullptr;
        if (tables != nullptr) {
            const auto it = tables->tables.find(p.member->source_table);
            if (it != tables->tables.end()) part = &it->second;
        }
        parts.push_back(part);
        const auto f = facts.find(p.bare);
        plans.push_back(memo.plan(p.bare, p.member->source_id,
                                  f == facts.end() ? std::nullopt : std::optional<replay::StampFacts>(f->second),
                                  {window.start, window.end}, part != nullptr ? part->body.entries().size() : 0));
    }

    // At least one lane runs even when 0 is asked for. The plans are complete before the lanes
    // start, so these only read them and do not touch the memo. Each works with the token it is
    // handed, not with the caller's.
    std::vector<TableResult> results = stage_members(
        members.size(), std::max<size_t>(lanes, 1), "changelog stage",
        [&](size_t i, const platform::CancelToken& lane) {
            return stage_changelog(unit, i, members[i], plans[i], parts[i], lane);
        },
        cancel);
    // Copied out in member order, as take_results wants the end positions while the plans
    // themselves are moved into the answer afterwards.
    std::vector<uint64_t> ends;
    for (const auto& plan : plans) ends.push_back(plan.end);
    ChangelogApplied out;
    out.marks = unit.take_results(members, ends, std::move(results));
    out.plans = std::move(plans);
    return out;
}

}  // namespace quarry::logbased::dest_bq
