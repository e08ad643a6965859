/*
 * Builds the SQL, keys, checks and working tables that applying a window and staging a transaction
 * in parts share. plan_window settles the layout, column types and row forms first, and
 * refuse_cut_window then checks the images against those types before anything is written. A
 * working table is the member table's columns plus a number and a kind, so staged changes, kept
 * rows and marks lie side by side and are told apart by kind alone. marks_of reads the marks of
 * tables other runs left, and left_tables stores that list in the store. replay_sources and
 * cleared_later filter it by the window's start, left_copies_sql reads the kept rows, and
 * mark_read retires them.
 */
#include "core/logbased/dest_ch/apply_internal.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/common/decimal.h"
#include "core/common/dialect.h"
#include "core/common/error.h"
#include "core/common/naming.h"
#include "core/common/run_context.h"
#include "core/net/clickhouse.h"
#include "core/logbased/dest_ch/dest.h"
#include "core/logbased/dest_ch/rows.h"
#include "core/logbased/rowtext.h"
#include "core/logbased/rowtext_ch.h"
#include "platform/task.h"
#include "platform/utf8.h"
#include "core/wire/codec/mytsv.h"
#include "core/wire/codec/pgbindec.h"
#include "core/wire/codec/rowbinary.h"

namespace quarry::logbased::dest_ch::detail {

// Passes each name through ch_ident and joins them with commas. An empty list gives an empty
// string, so callers that place the result in a SELECT or a tuple need at least one column.
std::string column_list(std::span<const std::string> columns) {
    std::string out;
    for (size_t i = 0; i < columns.size(); ++i) out += (i ? ", " : "") + ch_ident(columns[i]);
    return out;
}

// Two tests on the number decide whether a kept row counts. With a start of 500, a kWas row
// numbered 0 or 500 qualifies and one numbered 501 does not; a kRead mark of the same key at 400
// rules the row out, while a mark at 600 leaves it in. At least one condition is needed, since
// both the tag and the WHERE are built from them.
std::string left_copies_sql(std::string_view left, std::span<const std::string> names,
                            std::span<const std::string_view> conds, std::span<const std::string> key_columns,
                            uint64_t start) {
    // multiIf takes the first condition that holds, so a row meeting conditions 1 and 2 is tagged
    // 1.
    std::string tag = "multiIf(", where;
    for (size_t r = 0; r < conds.size(); ++r) {
        // The parentheses keep an AND or OR inside one condition from mixing with the ORs that
        // join them.
        const std::string cond = "(" + std::string(conds[r]) + ")";
        tag += cond + ", " + std::to_string(r) + ", ";
        where += (r ? " OR " : "") + cond;
    }
    // multiIf demands a final value; the WHERE lets through only rows that meet some condition, so
    // this tag does not reach the answer.
    tag += std::to_string(conds.size()) + ")";
    const std::string keys = column_list(key_columns);
    const std::string op(kStagedOp);
    const std::string seq(kStagedSeq), at = std::to_string(start);
    // LIMIT 1 BY keeps one row per tag even if the table holds several copies of a key. The NOT IN
    // compares whole key tuples, so a mark on one key leaves the kept rows of others alone.
    return "SELECT " + tag + " AS _quarry_tag, " + column_list(names) + " FROM " + ch_ident(left) + " WHERE " + op +
           " = " + std::to_string(kWas) + " AND " + seq + " <= " + at + " AND (" + where + ") AND (" + keys +
           ") NOT IN (SELECT " + keys +
           " FROM " + ch_ident(left) + " WHERE " + op + " = " + std::to_string(kRead) + " AND " + seq + " <= " + at +
           ") LIMIT 1 BY _quarry_tag FORMAT TabSeparated";
}

// Shifts out the lowest byte first, whatever the host's byte order, as RowBinary wants a UInt64:
// 258 gives the bytes 2 and 1, then six zeros.
void put_u64_le(uint64_t v, std::string& out) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A key as one text, its parts length-prefixed so that part boundaries count.
std::string packed(std::span<const std::string_view> key) {
    // The parts "ab" and "c" give "2:ab1:c", while "a" and "bc" give "1:a2:bc"; joined without
    // lengths both would read "abc" and two different keys would count as one.
    std::string out;
    for (const std::string_view part : key) {
        out += std::to_string(part.size());
        out.push_back(':');
        out += part;
    }
    return out;
}

std::string packed(std::span<const std::string> key) {
    // The views borrow the strings of the key, which outlive the call. Going through the other
    // overload gives the same text for the same key in either form.
    std::vector<std::string_view> views(key.begin(), key.end());
    return packed(views);
}

// Keeps the fraction: 1500 microseconds give 1.5.
double ms(steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The key of a residue row: its cells at the key positions; a null or
// unchanged cell gives an empty part.
Key key_of_cells(std::span<const Cell> cells, std::span<const size_t> key_idx) {
    Key key;
    key.reserve(key_idx.size());
    for (const size_t at : key_idx) {
        // A position past the end of the cells also gives an empty part, so the key has one part
        // for each entry of key_idx, in that order.
        const auto* bytes = at < cells.size() ? std::get_if<wire::SharedBytes>(&cells[at]) : nullptr;
        key.emplace_back(bytes ? std::string(bytes->text()) : std::string());
    }
    return key;
}

// The refusal of a value ClickHouse cannot hold, naming the table and the
// column: the first value cell of `cells` that cannot be held, else none.
std::optional<Error> unholdable(std::string_view table, const Layout& layout, std::span<const Cell> cells,
                                bool binary) {
    std::string text;
    // Stops at the shortest of the three lists, so a row with fewer cells than the layout has
    // columns is checked as far as it goes.
    for (size_t i = 0; i < cells.size() && i < layout.columns.size() && i < layout.type_ids.size(); ++i) {
        const auto* bytes = std::get_if<wire::SharedBytes>(&cells[i]);
        // Null and unchanged cells carry no bytes to check.
        if (bytes == nullptr) continue;
        std::string_view value = bytes->text();
        if (binary) {
            text.clear();
            // The check works on PostgreSQL's text form, so a binary value is rendered first. The
            // view then points into the buffer, which must not change until the message is built.
            wire::pgbindec::render(layout.type_ids[i], value, text);
            value = text;
        }
        if (const auto kind = ch_unholdable(value, layout.type_ids[i])) {
            // The error is returned, not thrown, so a caller can fall back to the renderer's own
            // error when no cell explains it. The lossy conversion keeps the message readable when
            // the value is not valid UTF-8.
            return Error::transfer("log_based: " + std::string(table) + "." + layout.columns[i] + ": the value '" +
                                   platform::utf8_lossy(value) + "' is " + std::string(*kind) +
                                   ", which ClickHouse cannot store as it is — change it at the source, or leave "
                                   "the row out through a source view, then re-run");
        }
    }
    return std::nullopt;
}

// The plan of `part` into `dest_table`; `binary`: its cells are PostgreSQL
// binary values.
WindowPlan plan_window(ChUnit& unit, std::string_view dest_table, const TableWindow<Collapsed>& part,
                       bool binary, const platform::CancelToken& cancel) {
    WindowPlan plan;
    // Only a view is kept: the caller's table name must outlive the plan.
    plan.dest_table = dest_table;
    // Has to come before the lines below, since layout() dereferences this pointer.
    plan.shape = ch_layout(part.layout);
    plan.types = unit.column_types(dest_table, cancel);
    plan.key_oids = plan.layout().key_oids();
    plan.binary = binary;
    // Text cells leave both lists unset, and the forms then write TabSeparated text. For binary
    // cells the rows and the keys are settled apart, so a row column that does not map need not
    // keep the keys from RowBinary.
    if (binary) {
        plan.row_rb = rb_types_for(plan.layout().columns, plan.types, plan.layout().type_ids);
        plan.key_rb = rb_types_for(plan.layout().key_columns, plan.types, plan.key_oids);
    }
    return plan;
}

// Refuses the first image of `w` holding a decimal the destination's
// column would cut, before anything of the window is written.
void refuse_cut_window(std::string_view dest_table, const Layout& layout,
                       const std::map<std::string, std::string>& types, const Collapsed& w, bool binary) {
    const std::vector<std::optional<uint32_t>> scales = decimal_scales(layout.columns, types, layout.type_ids);
    // A table where no column has a scale to check skips the walk over the window's rows.
    if (std::any_of(scales.begin(), scales.end(), [](const auto& s) { return s.has_value(); })) {
        for (const pgo::Tuple& row : w.rows)
            refuse_cut_decimals(dest_table, layout.columns, scales, row, layout.type_ids, binary);
        // The residue is written after the bulk rows, so a refusal found only then would come with
        // part of the window already in the table; its images are checked here along with the
        // rows.
        for (const ResidueOp& op : w.residue) {
            // Stays empty for an op of any other kind, which leaves no cell to check.
            std::span<const Cell> cells;
            if (const auto* p = std::get_if<Patch>(&op)) cells = p->cells;
            if (const auto* u = std::get_if<Upsert>(&op)) cells = u->cells;
            if (const auto* r = std::get_if<Rekey>(&op)) cells = r->cells;
            refuse_cut_decimals(dest_table, layout.columns, scales, cells, layout.type_ids, binary);
        }
    }
}

// ---- the working tables ----

std::vector<std::string> staged_cols(std::span<const std::string> columns) {
    std::vector<std::string> out(columns.begin(), columns.end());
    // The number comes before the kind, the order in which Form::end and staged_suffix end a line;
    // swapping these two would put values in the wrong columns.
    out.emplace_back(kStagedSeq);
    out.emplace_back(kStagedOp);
    return out;
}

// Ends the TabSeparated line in `out` with the change's number and kind.
void staged_suffix(std::string& out, uint64_t seq, uint8_t op) { insert_only_suffix(out, seq, op); }

// The changes of the working table that still count: the images and
// deletes after its last truncate.
std::string live_changes(const ChStaging& st) {
    // With a truncate at 40 this gives "_quarry_op_seq > 40 AND _quarry_op < 2". Only kImage and
    // kDelete lie below kTruncate, so kept rows and marks drop out as well; a new kind that is not
    // a change must be numbered above it.
    std::string out(kStagedSeq);
    out += " > " + std::to_string(st.truncated) + " AND ";
    out += kStagedOp;
    out += " < " + std::to_string(kTruncate);
    return out;
}

// Makes `table` anew as a working table of `dest_table`: the member table's
// columns as they are, and the change's number and kind.
void make_working_table(ChUnit& unit, std::string_view table, std::string_view dest_table, const Layout& layout,
                        const std::map<std::string, std::string>& types, const platform::CancelToken& cancel) {
    // A member column with either name would clash with the two added to the SELECT below. Both
    // this check and the type lookup run before the CREATE, so a refusal leaves no table behind.
    for (const std::string& c : layout.columns) {
        if (c == kStagedSeq || c == kStagedOp)
            throw Error::invalid_input("log_based: " + std::string(dest_table) + "." + c +
                                       ": the column's name is one quarry keeps for its working tables — rename it "
                                       "at the source, or raise QUARRY_TX_BUF_BYTES above the largest transaction");
    }
    // Holds only the layout's columns, as the new table does; the member table may have more.
    std::map<std::string, std::string> shape;
    for (const std::string& c : layout.columns) {
        const auto it = types.find(c);
        if (it == types.end())
            throw Error::transfer("log_based: column " + c + " is not in the destination table " +
                                  std::string(dest_table));
        shape.emplace(c, it->second);
    }
    // Its statements carry no fence (only this run writes it): the claim is
    // proved first.
    unit.keep(false, cancel);
    (void)unit.store().conn().exec(
        "CREATE OR REPLACE TABLE " + ch_ident(table) + " ENGINE = MergeTree ORDER BY tuple() AS SELECT " +
            column_list(layout.columns) + ", toUInt64(0) AS " + std::string(kStagedSeq) + ", toUInt8(0) AS " +
            std::string(kStagedOp) + " FROM " + ch_ident(dest_table) + " WHERE 0",
        clickhouse::Idempotent::Yes, cancel);
    // These types must match the toUInt64 and toUInt8 casts in the CREATE, whose WHERE 0 takes
    // over the column types without copying a row.
    shape.emplace(std::string(kStagedSeq), "UInt64");
    shape.emplace(std::string(kStagedOp), "UInt8");
    // Reached only once the CREATE has succeeded, so a failed one leaves no remembered shape.
    unit.store().remember_shape(table, std::move(shape));
}

// The working table of `dest_table` made anew for a transaction's first part.
ChStaging make_staging(ChUnit& unit, std::string_view dest_table, std::shared_ptr<const Layout> layout,
                       const std::map<std::string, std::string>& types, const platform::CancelToken& cancel) {
    ChStaging st;
    st.dest_table = std::string(dest_table);
    // The unit's token is part of the name, which keeps runs with different tokens in separate
    // tables. left_tables builds the same name to leave this run's own table out.
    st.table = naming::artifact_ident_tok(dest_table, naming::Artifact::Cdc, 1024, unit.token());
    // The parameter is empty after the move, so the next call reads the layout through the
    // staging.
    st.layout = std::move(layout);
    make_working_table(unit, st.table, dest_table, *st.layout, types, cancel);
    return st;
}

bool not_a_working_table(const Error& e) {
    if (e.kind() != ErrorKind::Transfer) return false;
    // A message without a server error name counts as a real failure, as does any error of another
    // kind. The names accepted below cover a table that is gone, a missing mark column, and a mark
    // column of an unfitting type.
    const std::optional<std::string_view> name = clickhouse::server_code_name(e.message());
    return name && (*name == "UNKNOWN_TABLE" || *name == "UNKNOWN_IDENTIFIER" || *name == "NO_SUCH_COLUMN_IN_TABLE" ||
                    *name == "THERE_IS_NO_COLUMN" || *name == "ILLEGAL_TYPE_OF_ARGUMENT" ||
                    *name == "NO_COMMON_TYPE" || *name == "TYPE_MISMATCH");
}

namespace {

// The working table `name` as its marks tell it: where the positions it
// covers end, none for a table that changed nothing of the member table (a
// table an earlier release made tells where its transaction began, or one
// before its window's last commit: what it covers ends one past that); and
// where the truncate commits that its run cleared the member table for.
WorkTable marks_of(const ChUnit& unit, std::string_view name, const platform::CancelToken& cancel) {
    const std::string seq(kStagedSeq), op(kStagedOp);
    // Asks for a count beside the maximum because maxIf over no rows answers 0, which would look
    // like a mark at position 0.
    const auto mark = [&](uint8_t kind) {
        return "countIf(" + op + " = " + std::to_string(kind) + "), maxIf(" + seq + ", " + op + " = " +
               std::to_string(kind) + ")";
    };
    const std::string answer = unit.read("SELECT " + mark(kTo) + ", " + mark(kBegins) + ", " + mark(kCleared) +
                                             " FROM " + ch_ident(name) + " FORMAT TabSeparatedRaw",
                                         cancel);
    std::vector<std::string_view> f;
    // The field is added before the test for a tab, so the last one, which has none after it, is
    // counted too.
    for (std::string_view line = platform::trim_unicode(answer);;) {
        const size_t tab = line.find('\t');
        f.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos) break;
        line.remove_prefix(tab + 1);
    }
    const auto bad = [&] {
        return Error::transfer("log_based: the marks of the working table " + std::string(name) + " do not read");
    };
    // Three marks of two fields each: the count and the highest number of kTo, then of kBegins,
    // then of kCleared.
    if (f.size() != 6) throw bad();
    WorkTable out{std::string(name), std::nullopt, std::nullopt};
    // A kTo mark takes precedence; kBegins is looked at only in a table without one.
    if (f[0] != "0") {
        out.to = parse_u64(f[1]);
    } else if (f[2] != "0") {
        // A number of 99 gives an end of 100. At UINT64_MAX the sum would wrap to 0, so the end
        // stays unset.
        const std::optional<uint64_t> begins = parse_u64(f[3]);
        if (begins && *begins < UINT64_MAX) out.to = *begins + 1;
    }
    if (f[4] != "0") {
        out.cleared = parse_u64(f[5]);
        // A clear whose position does not read may be later than any start.
        if (!out.cleared) throw bad();
    }
    return out;
}

}  // namespace

std::vector<WorkTable> left_tables(ChUnit& unit, std::string_view dest_table, const platform::CancelToken& cancel) {
    ChStore& store = unit.store();
    if (std::optional<std::vector<WorkTable>> known = store.left_tables(dest_table)) return std::move(*known);
    const auto [head, suffix] = naming::artifact_match(dest_table, naming::Artifact::Cdc, 1024);
    // Must be built with the same arguments as in make_staging, or this run's own table would be
    // listed as one left by another.
    const std::string own = naming::artifact_ident_tok(dest_table, naming::Artifact::Cdc, 1024, unit.token());
    // startsWith and endsWith compare literally, where LIKE would take each underscore of a name
    // as a wildcard. The length test drops names that merely share the start and the end.
    const std::string answer =
        unit.read("SELECT name FROM system.tables WHERE database = currentDatabase() AND startsWith(name, '" +
                      ch_str(head) + "') AND endsWith(name, '" + ch_str(suffix) + "') AND length(name) = " +
                      std::to_string(head.size() + 16 + suffix.size()) + " ORDER BY name FORMAT TabSeparatedRaw",
                  cancel);
    std::vector<WorkTable> out;
    for (std::string_view rest(answer); !rest.empty();) {
        // A last line without a newline is taken whole and ends the loop.
        const size_t nl = rest.find('\n');
        std::string_view name = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (name.ends_with('\r')) name.remove_suffix(1);
        if (name.empty() || name == own || !naming::parse_peer(name, naming::Artifact::Cdc)) continue;
        // The try covers one table at a time, so a table that vanished is skipped and the rest are
        // still read.
        try {
            out.push_back(marks_of(unit, name, cancel));
        } catch (const Error& e) {
            // A table dropped meanwhile, or one of another shape that only
            // looks like ours: neither holds kept rows, nor is it ours to drop.
            if (!not_a_working_table(e)) {
                throw Error(e.kind(), "log_based: " + std::string(dest_table) + ": reading the marks of the working "
                                      "table " + std::string(name) + " that another run left: " + e.message());
            }
        }
    }
    // Stored only after the whole list was read: an error above leaves nothing stored, and the
    // next call lists again.
    store.set_left_tables(dest_table, out);
    return out;
}

std::vector<std::string> replay_sources(ChUnit& unit, std::string_view dest_table, uint64_t start,
                                        const platform::CancelToken& cancel) {
    // The comparison is strict: a table covering positions up to 100 serves a replay from 99, but
    // not one from 100, which starts where its coverage ends.
    std::vector<std::string> out;
    for (const WorkTable& t : left_tables(unit, dest_table, cancel))
        if (t.to && *t.to > start) out.push_back(t.name);
    return out;
}

bool cleared_later(ChUnit& unit, std::string_view dest_table, uint64_t start, const platform::CancelToken& cancel) {
    // A truncate that commits at 200 counts for a window starting at 150, but not for one starting
    // at 200, which already lies behind it.
    for (const WorkTable& t : left_tables(unit, dest_table, cancel))
        if (t.cleared && *t.cleared > start) return true;
    return false;
}

void mark_read(ChUnit& unit, std::span<const std::string> tables, std::span<const std::string> key_columns,
               const std::string& keys, const platform::CancelToken& cancel) {
    // Without keys there is nothing to mark, and no INSERT is sent.
    if (keys.empty()) return;
    // Names only the key columns, the number and the kind, so ClickHouse fills the other columns
    // with defaults. The lines must follow the column order of staged_cols, and the same text goes
    // to each table.
    for (const std::string& table : tables) unit.insert_owned(table, staged_cols(key_columns), keys, cancel);
}

Error masked_row_missing() {
    return Error::transfer(
        "log_based: masked update for a row missing at the destination — window replay out of order?");
}

Error cleared_by_a_later_truncate(std::string_view dest_table) {
    return Error::transfer("log_based: " + std::string(dest_table) +
                           ": a change before a TRUNCATE of the source reads values back, but a run cut short has "
                           "cleared the table for that truncate since, and no copy of the row from before it is "
                           "kept — run again with a QUARRY_CDC_WINDOW_BYTES large enough for one window to reach "
                           "past the truncate, and a QUARRY_TX_BUF_BYTES large enough that no transaction before it "
                           "goes in parts");
}

void fill_unchanged(std::vector<Cell>& cells, std::span<const size_t> positions, std::span<const size_t> read_cols,
                    std::span<const std::string_view> fields) {
    // With read_cols 1, 4 and 6, position 4 is found at index 1 and takes fields[1]. Nothing
    // checks the match: each position must be among read_cols, and a leading tag column must be
    // stripped from the fields beforehand, or the values shift by one.
    for (const size_t p : positions) {
        const auto at =
            static_cast<size_t>(std::lower_bound(read_cols.begin(), read_cols.end(), p) - read_cols.begin());
        auto value = wire::mytsv::tsv_unescape(fields[at]);
        // A field that unescapes to no value becomes a null cell, which keeps NULL apart from
        // empty text.
        cells[p] = value ? Cell(wire::SharedBytes::adopt(std::move(*value))) : Cell(NullCell{});
    }
}

}  // namespace quarry::logbased::dest_ch::detail
