#include "core/logbased/dest_ch/changelog.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "core/common/dialect.h"
#include "core/common/error.h"
#include "core/common/uuid4.h"
#include "core/common/naming.h"
#include "core/coord/lease.h"
#include "core/logbased/dest_ch/dest.h"
#include "core/logbased/dest_ch/rows.h"
#include "core/logbased/rowtext.h"
#include "core/logbased/rowtext_ch.h"
#include "core/wire/codec/mytsv.h"
#include "core/wire/codec/pgbindec.h"
#include "core/wire/codec/rowbinary.h"
#include "platform/byte_text.h"
#include "platform/utf8.h"

namespace quarry::logbased::dest_ch {
namespace {

using clickhouse::Idempotent;
using dialect::clickhouse::ch_ident;
using dialect::clickhouse::ch_str;
namespace pgo = wire::pgoutput;

constexpr std::string_view kPending = "`_quarry_cdc_pending`";
constexpr std::string_view kReserved[] = {"_quarry_op", "_quarry_lsn", "_quarry_seq", "_quarry_at"};
// The type of _quarry_at: an instant written and shown in UTC, whatever the
// server's time zone.
constexpr std::string_view kAtType = "DateTime64(3, 'UTC')";
// The rows of the pending table that stand for a stamp the log may hold rows
// at: every marker, and the log's ceiling row (source_id '') when it holds
// one (events 1; 0: the log held none of its own).
constexpr std::string_view kStamped = "source_id != '' OR events = 1";
constexpr size_t kBodyBuf = 4194304;
// The RowBinary rows go in pieces of about this many bytes.
constexpr size_t kRbPiece = 1 << 20;

std::string lit(std::string_view value) { return "'" + ch_str(value) + "'"; }
std::string num(uint64_t v) { return std::to_string(v); }

// An answer's one line as its tab-separated fields, trailing newlines cut.
std::vector<std::string_view> fields_of_line(std::string_view answer) {
    while (!answer.empty() && answer.back() == '\n') answer.remove_suffix(1);
    std::vector<std::string_view> out;
    for (size_t at = 0;;) {
        const size_t tab = answer.find('\t', at);
        out.push_back(answer.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at));
        if (tab == std::string_view::npos) break;
        at = tab + 1;
    }
    return out;
}
// The fields point into the answer, so it must outlive them.
std::vector<std::string_view> fields_of_line(std::string&&) = delete;

std::string joined_idents(std::span<const std::string> names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + ch_ident(names[i]);
    return out;
}

// The current time in milliseconds since the epoch, the rows' _quarry_at.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A _quarry_at as UTC text with milliseconds.
std::string utc_text_ms(int64_t at_ms) {
    const std::time_t secs = static_cast<std::time_t>(at_ms / 1000);
    const int64_t ms = at_ms % 1000;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[80];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    return buf;
}

char op_letter(changelog::Op op) {
    switch (op) {
        case changelog::Op::Insert: return 'I';
        case changelog::Op::Update: return 'U';
        case changelog::Op::Delete: return 'D';
        case changelog::Op::Truncate: return 'T';
    }
    return 'I';
}

bool has_unchanged(const pgo::Tuple& row) {
    for (size_t c = 0; c < row.size(); ++c)
        if (row.cell(c).kind == pgo::CellKind::Unchanged) return true;
    return false;
}

// Which cells of the masked rows resolve_masked fills from the read-back
// (ClickHouse text) rather than from an earlier row of the window (the
// window's own form): it walks the window as resolve_masked does, carrying
// each cell's origin along the chain of rows of a key.
std::unordered_map<size_t, std::vector<size_t>> readback_cells(const changelog::Changes& changes) {
    constexpr uint8_t None = 0, Own = 1, Back = 2;
    const std::vector<changelog::Change>& entries = changes.entries();
    const std::vector<size_t>& key_idx = changes.layout()->key_idx;
    const auto lookup_of = [&](const changelog::Change& e) {
        return e.old_key ? *e.old_key : changelog::key_of(*e.row, key_idx);
    };
    std::unordered_set<Key, KeyHash> looked_up;
    for (const changelog::Change& e : entries)
        if (e.op != changelog::Op::Delete && e.row && has_unchanged(*e.row)) looked_up.insert(lookup_of(e));
    struct Seen {
        uint64_t epoch = 0;
        std::vector<uint8_t> origin;
    };
    std::unordered_map<Key, Seen, KeyHash> seen;
    std::unordered_map<size_t, std::vector<size_t>> out;
    uint64_t epoch = 1;
    std::vector<uint8_t> origin;
    for (size_t i = 0; i < entries.size(); ++i) {
        const changelog::Change& e = entries[i];
        if (e.op == changelog::Op::Delete) continue;
        if (e.op == changelog::Op::Truncate || !e.row) {
            ++epoch;
            continue;
        }
        const pgo::Tuple& row = *e.row;
        const bool masked = has_unchanged(row);
        origin.assign(row.size(), Own);
        if (masked) {
            const auto it = seen.find(lookup_of(e));
            const Seen* prior = it != seen.end() && it->second.epoch == epoch ? &it->second : nullptr;
            std::vector<size_t> back;
            for (size_t c = 0; c < row.size(); ++c) {
                if (row.cell(c).kind != pgo::CellKind::Unchanged) continue;
                const uint8_t from = prior != nullptr && c < prior->origin.size() ? prior->origin[c] : None;
                origin[c] = from == None ? Back : from;
                if (origin[c] == Back) back.push_back(c);
            }
            if (!back.empty()) out.emplace(i, std::move(back));
        }
        Key own = changelog::key_of(row, key_idx);
        if (!looked_up.contains(own)) continue;
        Seen& slot = seen[std::move(own)];
        if (slot.epoch != epoch) slot = Seen{epoch, {}};
        if (slot.origin.size() < origin.size()) slot.origin.resize(origin.size(), None);
        for (size_t c = 0; c < origin.size(); ++c) slot.origin[c] = origin[c];
    }
    return out;
}

// One row's first `n` columns as TabSeparated fields without a newline:
// NULL, unchanged and missing cells as \N, the cells at `back` as the
// ClickHouse text they were read back as.
void render_row(std::string_view table, const Layout& layout, const pgo::Tuple& row, size_t n, bool binary,
                std::span<const size_t> back, std::string& out) {
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) out.push_back('\t');
        const pgo::CellView cell = i < row.size() ? row.cell(i) : pgo::CellView{};
        if (cell.kind != pgo::CellKind::Value) {
            out.append("\\N");
            continue;
        }
        std::string_view value = platform::text_of(cell.bytes);
        if (std::find(back.begin(), back.end(), i) != back.end()) {
            copy_escape(value, out);
            continue;
        }
        const uint32_t type_id = i < layout.type_ids.size() ? layout.type_ids[i] : 0;
        if (binary) {
            text.clear();
            wire::pgbindec::render(type_id, value, text);
            value = text;
        }
        if (const auto kind = ch_unholdable(value, type_id)) {
            throw Error::transfer("log_based: " + std::string(table) + "." + layout.columns[i] + ": the value '" +
                                  platform::utf8_lossy(value) + "' is " + std::string(*kind) +
                                  ", which ClickHouse cannot store as it is — change it at the source, or leave "
                                  "the row out through a source view, then re-run");
        }
        render_ch_value(value, type_id, out);
    }
}

// The RowBinary columns of a window's rows when every source column maps
// from its binary values and the four reserved columns have the types the
// log is made with; none otherwise (the rows then go as TabSeparated).
std::optional<std::vector<wire::rowbinary::RbColumn>> changelog_rb(const Layout& layout,
                                                                   const std::map<std::string, std::string>& types) {
    std::optional<std::vector<wire::rowbinary::RbColumn>> rb = rb_types_for(layout.columns, types, layout.type_ids);
    if (!rb) return std::nullopt;
    const auto type_of = [&](std::string_view name) {
        const auto it = types.find(std::string(name));
        return it == types.end() ? std::string_view() : std::string_view(it->second);
    };
    const std::string_view at = type_of("_quarry_at");
    if (type_of("_quarry_op") != "String" || type_of("_quarry_lsn") != "UInt64" || type_of("_quarry_seq") != "UInt32" ||
        !(at == "DateTime64(3)" || at.starts_with("DateTime64(3, ")))
        return std::nullopt;
    return rb;
}

void put_le(uint64_t v, size_t bytes, std::string& out) {
    for (size_t i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

// The rows of the plan's part of a binary window as RowBinary, the reserved
// columns last, rendered piece by piece.
struct RbPieces {
    std::string table;
    const changelog::Changes* changes = nullptr;
    std::shared_ptr<const Layout> layout;
    std::vector<wire::rowbinary::RbColumn> rb;
    replay::ReplayPlan plan;
    std::vector<std::optional<uint32_t>> scales;
    bool decimals = false;
    int64_t at_ms = 0;  // the window's _quarry_at, milliseconds since the epoch
    uint64_t next = 0;  // the change rendered next; on a refusal, the refused one

    [[nodiscard]] uint64_t end() const { return std::min<uint64_t>(plan.events, changes->entries().size()); }
    [[nodiscard]] bool done() const { return next >= end(); }

    // Appends rows to `out` until it holds `bytes` or the rows end. Throws
    // the refusal of the first value that cannot go (the text form's words
    // where it refuses the row too).
    void fill(std::string& out, size_t bytes) {
        const std::vector<changelog::Change>& entries = changes->entries();
        for (; next < end() && out.size() < bytes; ++next) {
            const changelog::Change& e = entries[next];
            try {
                if (e.row) {
                    if (decimals) refuse_cut_decimals(table, layout->columns, scales, *e.row, layout->type_ids, true);
                    render_ch_row_rb(*e.row, rb, out);
                } else {
                    for (const wire::rowbinary::RbColumn& c : rb) {
                        if (!c.nullable)
                            throw Error::transfer("log_based: " + table + "." + c.name +
                                                  ": a change without a row image has no value for a column that "
                                                  "takes no NULL");
                        out.push_back('\1');
                    }
                }
            } catch (const Error& refused) {
                if (refused.kind() != ErrorKind::Transfer || !e.row || refused.message().starts_with("log_based"))
                    throw;
                std::string text;
                render_row(table, *layout, *e.row, layout->columns.size(), true, {}, text);
                throw Error::transfer("log_based: " + table + ": " + refused.message() +
                                      " — change it at the source, or leave the row out through a source view, "
                                      "then re-run");
            }
            out.push_back('\1');
            out.push_back(op_letter(e.op));
            put_le(plan.start, 8, out);
            put_le(static_cast<uint32_t>(next + plan.seq_base), 4, out);
            put_le(static_cast<uint64_t>(at_ms), 8, out);
        }
    }
};

namespace {

// The newest image of each masked key before the window, read from the log
// itself: masked column values by key.
changelog::ReadBack read_base(ChUnit& unit, std::string_view table, const Layout& layout,
                              const changelog::MaskPlan& mask, const replay::ReplayPlan& plan, bool binary,
                              const platform::CancelToken& cancel) {
    std::vector<std::string> masked_names;
    for (const size_t c : mask.columns) masked_names.push_back(layout.columns.at(c));
    std::vector<std::string> selected = layout.key_columns;
    selected.insert(selected.end(), masked_names.begin(), masked_names.end());
    const std::vector<uint32_t> key_oids = layout.key_oids();
    std::string keys;
    for (size_t k = 0; k < mask.keys.size(); ++k)
        keys += (k ? " OR (" : "(") + key_pred(layout.key_columns, mask.keys[k], key_oids, binary) + ")";
    const std::string log = ch_ident(table);
    const std::string before = before_window(plan.start, plan.seq_base);
    const std::string sql =
        "SELECT " + joined_idents(selected) + " FROM ( SELECT * FROM " + log + " WHERE (" + keys + ") AND " + before +
        " AND (_quarry_lsn, _quarry_seq) > ( SELECT ifNull(max((_quarry_lsn, _quarry_seq)), (toUInt64(0), "
        "toUInt32(0))) FROM " +
        log + " WHERE _quarry_op = 'T' AND " + before +
        " ) ORDER BY _quarry_lsn DESC, _quarry_seq DESC, _quarry_op = 'B' ASC LIMIT 1 BY " +
        joined_idents(layout.key_columns) + " ) WHERE _quarry_op != 'D' FORMAT TabSeparated";
    const std::string answer = unit.read(sql, cancel);
    // The answer names keys in their text form; a binary window looks its
    // keys up in their binary form.
    std::unordered_map<Key, const Key*, KeyHash> binary_of;
    if (binary) {
        std::string text;
        for (const Key& key : mask.keys) {
            Key as_text;
            for (size_t k = 0; k < key.size(); ++k) {
                text.clear();
                wire::pgbindec::render(k < key_oids.size() ? key_oids[k] : 0, key[k], text);
                as_text.push_back(text);
            }
            binary_of.emplace(std::move(as_text), &key);
        }
    }
    changelog::ReadBack out;
    const size_t nkeys = layout.key_columns.size();
    std::string_view rest(answer);
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) continue;
        const std::vector<std::string_view> f = fields_of_line(line);
        if (f.size() != nkeys + masked_names.size())
            throw Error::transfer("log_based changelog: masked readback column count mismatch");
        Key key;
        for (size_t k = 0; k < nkeys; ++k) key.push_back(wire::mytsv::tsv_unescape(f[k]).value_or(std::string()));
        std::vector<std::optional<std::string>> values;
        for (size_t j = nkeys; j < f.size(); ++j) values.push_back(wire::mytsv::tsv_unescape(f[j]));
        if (binary) {
            const auto it = binary_of.find(key);
            if (it == binary_of.end()) continue;  // not a key the window asked for
            key = *it->second;
        }
        out.insert_or_assign(std::move(key), std::move(values));
    }
    return out;
}

// `refusal`, the cause of a window's rows request that was broken off, once
// the rows the server kept of it are gone: it keeps the blocks it had
// written (up to min_insert_block_size_rows rows each), so the statement is
// ended first (nothing to end, or no right to, still lets the delete run),
// then the rows of this attempt, numbered from `from` on, are deleted. What
// could not be done is told after the refusal.
Error without_broken_rows(ChUnit& unit, std::string_view table, uint64_t stamp, uint32_t from,
                          std::string_view query_id, const Error& refusal, const platform::CancelToken& cancel) {
    try {
        try {
            (void)unit.store().conn().exec("KILL QUERY WHERE query_id = " + lit(query_id) + " SYNC", Idempotent::Yes,
                                           cancel);
        } catch (const Error& e) {
            if (e.kind() == ErrorKind::Cancelled) throw;
        }
        unit.delete_where(table, trim_condition(stamp, from), cancel);
        return refusal;
    } catch (const Error& e) {
        if (e.kind() == ErrorKind::Cancelled) throw;
        return {refusal.kind(), refusal.message() + "; rows its broken-off request left in " + std::string(table) +
                                    " could not be removed (" + e.display() + ")"};
    }
}

Error unresolved(std::string_view name, std::string_view clause, std::string_view table, const Error& said) {
    return Error::invalid_input("log_based changelog: " + std::string(name) + "=" + platform::debug_quoted(clause) +
                                " does not resolve against " + std::string(table) +
                                ". In a multi-table run every table gets this same clause unless you pass a dict — "
                                "give " +
                                std::string(name) + " per table, e.g. " + std::string(name) +
                                "={\"orders\": \"…\", \"events\": \"…\"}. ClickHouse said: " + said.display());
}

}  // namespace

// ---------------------------------------------------------------------------

std::string pending_table_ddl() {
    return "CREATE TABLE IF NOT EXISTS " + std::string(kPending) +
           " (dest_table String, source_id String, lsn UInt64, seq_base UInt32 DEFAULT 0, end_lsn UInt64 DEFAULT 0, "
           "events UInt64 DEFAULT 0, at DateTime64(6, 'UTC') DEFAULT now64(6)) ENGINE = ReplacingMergeTree(at) "
           "ORDER BY (dest_table, source_id)";
}

std::string pending_columns_ddl() {
    return "ALTER TABLE " + std::string(kPending) +
           " ADD COLUMN IF NOT EXISTS seq_base UInt32 DEFAULT 0, ADD COLUMN IF NOT EXISTS end_lsn UInt64 DEFAULT 0, "
           "ADD COLUMN IF NOT EXISTS events UInt64 DEFAULT 0";
}

std::string probe_sql(std::string_view table, std::string_view source_id, std::string_view pin_field) {
    const std::string mine = "source_id = " + lit(source_id);
    return "SELECT countIf(" + mine + "), toString(argMaxIf(lsn, (lsn, at), " + mine +
           ")), toString(argMaxIf(seq_base, (lsn, at), " + mine + ")), toString(argMaxIf(events, (lsn, at), " + mine +
           ")), toString(countIf(" + std::string(kStamped) + ")), toString(maxIf(lsn, " + std::string(kStamped) +
           ")), toString(countIf(source_id = ''))" + (pin_field.empty() ? "" : ", " + std::string(pin_field)) +
           " FROM " + std::string(kPending) + " WHERE dest_table = " + lit(table) + " FORMAT TabSeparatedRaw";
}

std::string ceiling_scan_sql(std::string_view table) {
    return "SELECT toString(count()), toString(max(_quarry_lsn)) FROM " + ch_ident(table) +
           " WHERE _quarry_op != 'B' FORMAT TabSeparatedRaw";
}

std::string ceiling_row_sql(std::string_view table, std::optional<uint64_t> seen, bool if_tracked,
                            std::string_view predicate) {
    return "INSERT INTO " + std::string(kPending) + " (dest_table, source_id, lsn, events) SELECT " + lit(table) +
           ", '', greatest(m, " + num(seen.value_or(0)) + "), toUInt64(c > 0" + (seen ? " OR 1" : "") +
           ") FROM (SELECT maxIf(lsn, " + std::string(kStamped) + ") AS m, countIf(" + std::string(kStamped) +
           ") AS c, countIf(source_id = '') AS tracked FROM " + std::string(kPending) + " WHERE dest_table = " +
           lit(table) + ") WHERE " + (if_tracked ? "tracked > 0 AND " : "") + std::string(predicate);
}

std::string facts_sql(std::string_view table, uint64_t stamp, uint32_t base) {
    const std::string b = num(base);
    return "SELECT count(), if(count() = 0, -1, toInt64(max(_quarry_seq))), countIf(_quarry_seq >= " + b +
           "), if(countIf(_quarry_seq >= " + b + ") = 0, -1, toInt64(maxIf(_quarry_seq, _quarry_seq >= " + b +
           "))), uniqExact(_quarry_seq) FROM " + ch_ident(table) + " WHERE _quarry_lsn = " + num(stamp) +
           " AND _quarry_op != 'B' FORMAT TabSeparatedRaw";
}

std::string trim_condition(uint64_t stamp, uint32_t trim_from) {
    return "_quarry_lsn = " + num(stamp) + " AND _quarry_op != 'B' AND _quarry_seq >= " + num(trim_from);
}

std::string mark_pending_sql(std::string_view table, std::string_view source_id, uint64_t stamp, uint32_t seq_base,
                             uint64_t end, uint64_t events, std::string_view predicate) {
    return "INSERT INTO " + std::string(kPending) + " (dest_table, source_id, lsn, seq_base, end_lsn, events) SELECT " +
           lit(table) + ", " + lit(source_id) + ", " + num(stamp) + ", " + num(seq_base) + ", " + num(end) + ", " +
           num(events) + " WHERE " + std::string(predicate);
}

std::string clear_pending_sql(std::string_view table, std::string_view source_id, std::string_view predicate) {
    return "ALTER TABLE " + std::string(kPending) + " DELETE WHERE dest_table = " + lit(table) +
           " AND source_id = " + lit(source_id) + " AND " + std::string(predicate) + " SETTINGS mutations_sync = 1";
}

std::string clause_probe_sql(std::string_view table, std::string_view clause) {
    return "SELECT " + std::string(clause) +
           " FROM (SELECT *, CAST('B' AS String) AS _quarry_op, CAST(0 AS UInt64) AS _quarry_lsn, CAST(0 AS UInt32) "
           "AS _quarry_seq, now64(3, 'UTC') AS _quarry_at FROM " +
           ch_ident(table) + " LIMIT 0) LIMIT 0 FORMAT TabSeparatedRaw";
}

bool is_reserved_column(std::string_view name) noexcept {
    return std::find(std::begin(kReserved), std::end(kReserved), name) != std::end(kReserved);
}

// ---------------------------------------------------------------------------

void ensure_pending_table(ChStore& store, const platform::CancelToken& cancel) {
    const std::string m = marker("pending");
    if (store.seen(m)) return;
    (void)store.conn().exec(pending_table_ddl(), Idempotent::Yes, cancel);
    (void)store.conn().exec(pending_columns_ddl(), Idempotent::Yes, cancel);
    (void)store.first_time(m);
}

namespace {

// Whether a statement on the pending table failed only because the table,
// or one of the columns older tables lack, is not there: nothing ran.
bool pending_missing(const Error& e) {
    if (e.kind() != ErrorKind::Transfer) return false;
    const std::optional<std::string_view> name = clickhouse::server_code_name(e.message());
    return name && (*name == "UNKNOWN_TABLE" || *name == "UNKNOWN_IDENTIFIER" || *name == "NO_SUCH_COLUMN_IN_TABLE" ||
                    *name == "THERE_IS_NO_COLUMN");
}

// Runs `statement`, which reads or writes the pending table; the table and
// its columns are made only when it fails for want of them (once per
// store), and the statement runs again: a table already in place costs no
// statement of its own.
template <class F>
auto on_pending_table(ChStore& store, const platform::CancelToken& cancel, F&& statement) {
    try {
        return statement();
    } catch (const Error& e) {
        if (store.seen(marker("pending")) || !pending_missing(e)) throw;
    }
    ensure_pending_table(store, cancel);
    return statement();
}

}  // namespace

std::pair<std::optional<replay::Pending>, std::optional<uint64_t>> probe(ChUnit& unit, std::string_view table,
                                                                         std::string_view source_id,
                                                                         const platform::CancelToken& cancel) {
    // A unit opened without a pin reads it with the probe: the claim is
    // proved in the same request, before any write. Should that read fail,
    // the pin and the probe go as requests of their own.
    std::string answer;
    bool pin_read = false;
    if (!unit.pinned()) {
        try {
            answer = on_pending_table(unit.store(), cancel,
                                      [&] { return unit.read(probe_sql(table, source_id, unit.pin_field()), cancel); });
            pin_read = true;
        } catch (const Error& e) {
            if (e.kind() != ErrorKind::Transfer) throw;
            unit.keep(false, cancel);
        }
    }
    if (!pin_read)
        answer = on_pending_table(unit.store(), cancel, [&] { return unit.read(probe_sql(table, source_id), cancel); });
    std::vector<std::string_view> f = fields_of_line(answer);
    if (pin_read && f.size() == 10) {
        const std::string_view line(f[7].data(), static_cast<size_t>(f[9].data() + f[9].size() - f[7].data()));
        unit.pin_from(line);
        f.resize(7);
    }
    if (f.size() != 7) {
        std::string_view shown(answer);
        while (!shown.empty() && shown.back() == '\n') shown.remove_suffix(1);
        throw Error::transfer("log_based changelog: " + std::string(table) + ": unreadable probe " +
                              platform::debug_quoted(shown));
    }
    std::optional<replay::Pending> pending = replay::parse_pending(f[0], f[1], f[2], f[3]);
    std::optional<uint64_t> ceiling = replay::parse_ceiling(f[4], f[5]);
    if (replay::count_of("the log's ceiling rows", f[6]) == 0) {
        // A log whose highest stamp the markers do not track yet (made by an
        // earlier release): read once from the log itself, and kept.
        const std::string scanned = unit.read(ceiling_scan_sql(table), cancel);
        const std::vector<std::string_view> scan = fields_of_line(scanned);
        if (scan.size() != 2) throw Error::transfer("log_based changelog: " + std::string(table) + ": unreadable scan");
        const std::optional<uint64_t> seen = replay::parse_ceiling(scan[0], scan[1]);
        if (seen && (!ceiling || *seen > *ceiling)) ceiling = seen;
        unit.keep(false, cancel);
        (void)unit.written_owned(ceiling_row_sql(table, seen, false, unit.pred()), cancel);
    }
    return {pending, ceiling};
}

replay::StampFacts facts(ChUnit& unit, std::string_view table, uint64_t stamp, uint32_t base,
                         const platform::CancelToken& cancel) {
    const std::string answer = unit.read(facts_sql(table, stamp, base), cancel);
    const std::vector<std::string_view> f = fields_of_line(answer);
    return replay::parse_facts(f);
}

void trim_owned(ChUnit& unit, std::string_view table, uint64_t stamp, uint32_t trim_from,
                const platform::CancelToken& cancel) {
    unit.delete_where(table, trim_condition(stamp, trim_from), cancel);
}

void mark_pending_owned(ChUnit& unit, std::string_view table, std::string_view source_id, uint64_t stamp,
                        uint32_t seq_base, uint64_t end, uint64_t events, const platform::CancelToken& cancel) {
    unit.keep(false, cancel);
    const std::optional<uint64_t> written = on_pending_table(unit.store(), cancel, [&] {
        return unit.written_owned(mark_pending_sql(table, source_id, stamp, seq_base, end, events, unit.pred()),
                                  cancel);
    });
    if (written) {
        if (*written != 1) throw lease::no_longer_holds(unit.keys());
        return;
    }
    // No count reported: the newest marker of the pair tells.
    const std::string back = unit.store().conn().read(
        "SELECT toString(argMax(lsn, (lsn, at))), toString(argMax(end_lsn, (lsn, at))) FROM " + std::string(kPending) +
            " WHERE dest_table = " + lit(table) + " AND source_id = " + lit(source_id) + " FORMAT TabSeparatedRaw",
        cancel);
    if (platform::trim_unicode(back) != num(stamp) + "\t" + num(end)) throw lease::no_longer_holds(unit.keys());
}

void clear_pending_owned(ChUnit& unit, std::string_view table, std::string_view source_id,
                         const platform::CancelToken& cancel) {
    unit.keep(false, cancel);
    try {
        // The stamps of the markers that go are kept in the ceiling row
        // first; a pending table of the older form tracks no ceiling.
        try {
            (void)unit.written_owned(ceiling_row_sql(table, std::nullopt, true, unit.pred()), cancel);
        } catch (const Error& e) {
            if (!pending_missing(e)) throw;
        }
        (void)unit.exec_owned(clear_pending_sql(table, source_id, unit.pred()), cancel);
    } catch (const Error& e) {
        if (e.kind() != ErrorKind::Transfer || e.message().find("UNKNOWN_TABLE") == std::string::npos) throw;
    }
}

// ---------------------------------------------------------------------------

replay::ReplayPlan plan_of(ChUnit& unit, std::string_view table, std::string_view source_id, uint64_t start,
                           uint64_t end, uint64_t events, replay::Memo& memo, const platform::CancelToken& cancel) {
    replay::AskOutcome asked = memo.ask(table, source_id, start);
    if (std::holds_alternative<replay::Unprobed>(asked)) {
        auto [marker, ceiling] = probe(unit, table, source_id, cancel);
        memo.probed(table, source_id, marker, ceiling);
        asked = memo.ask(table, source_id, start);
    }
    std::optional<replay::StampFacts> stamp_facts;
    if (const auto* need = std::get_if<replay::NeedFacts>(&asked))
        stamp_facts = facts(unit, table, start, need->probe_base, cancel);
    return memo.plan(table, source_id, stamp_facts, replay::Window{start, end}, events);
}

ChangelogBody changelog_body(ChUnit& unit, std::string_view table, const TableWindow<changelog::Changes>& part,
                             const replay::ReplayPlan& plan, bool binary, const platform::CancelToken& cancel) {
    const changelog::Changes& changes = part.body;
    const std::shared_ptr<const Layout> shape = ch_layout(part.layout);
    const Layout& layout = *shape;
    const std::vector<changelog::Change>& entries = changes.entries();

    std::vector<std::string> columns = layout.columns;
    for (const std::string_view r : kReserved) columns.emplace_back(r);

    // Every value the destination would cut is refused before the rows go.
    const std::map<std::string, std::string> types = unit.column_types(table, cancel);
    const std::vector<std::optional<uint32_t>> scales = decimal_scales(layout.columns, types, layout.type_ids);
    const bool decimals = std::any_of(scales.begin(), scales.end(), [](const auto& s) { return s.has_value(); });
    const int64_t at_ms = now_ms();

    // A binary window without unchanged values, whose every row has the
    // layout's columns, goes as RowBinary where every column maps: its first
    // piece rendered here, the rest as the insert sends them.
    if (binary && !changes.masked() && std::all_of(entries.begin(), entries.end(), [&](const changelog::Change& e) {
            return !e.row || e.row->size() == layout.columns.size();
        })) {
        if (auto rb = changelog_rb(layout, types)) {
            auto pieces = std::make_shared<RbPieces>(RbPieces{.table = std::string(table),
                                                              .changes = &changes,
                                                              .layout = shape,
                                                              .rb = std::move(*rb),
                                                              .plan = plan,
                                                              .scales = scales,
                                                              .decimals = decimals,
                                                              .at_ms = at_ms,
                                                              .next = plan.skip});
            std::string first;
            first.reserve(kRbPiece + kRbPiece / 4);
            pieces->fill(first, kRbPiece);
            if (pieces->done()) pieces.reset();
            return {std::move(columns), std::move(first), true, std::move(pieces)};
        }
    }

    changelog::ResolvedRows resolved;
    std::unordered_map<size_t, std::vector<size_t>> back;
    if (changes.masked()) {
        const changelog::MaskPlan mask = changes.mask_plan();
        changelog::ReadBack read_back;
        if (!mask.keys.empty() && !mask.columns.empty())
            read_back = read_base(unit, table, layout, mask, plan, binary, cancel);
        resolved = changes.resolve_masked(mask.columns, read_back);
        back = readback_cells(changes);
    }

    const std::string stamp = num(plan.start);
    const std::string at = utc_text_ms(at_ms);
    const size_t n = layout.columns.size();
    std::string body;
    body.reserve(kBodyBuf);
    const std::vector<size_t> none;
    for (uint64_t i = plan.skip; i < plan.events && i < entries.size(); ++i) {
        const changelog::Change& e = entries[i];
        const pgo::Tuple* image = resolved.find(i);
        if (image == nullptr && e.row) image = &*e.row;
        if (image != nullptr) {
            const auto b = back.find(i);
            const std::span<const size_t> from_back = b == back.end() ? std::span<const size_t>(none) : b->second;
            if (decimals && from_back.empty())
                refuse_cut_decimals(table, layout.columns, scales, *image, layout.type_ids, binary);
            render_row(table, layout, *image, n, binary, from_back, body);
        } else {
            for (size_t c = 0; c < n; ++c) body.append(c ? "\t\\N" : "\\N");
        }
        body.push_back('\t');
        body.push_back(op_letter(e.op));
        body.push_back('\t');
        body += stamp;
        body.push_back('\t');
        body += num(static_cast<uint32_t>(i + plan.seq_base));
        body.push_back('\t');
        body += at;
        body.push_back('\n');
    }
    return {std::move(columns), std::move(body), false, nullptr};
}

ChangelogApplied apply_changelog_unit(ChUnit& unit, std::string_view table, std::string_view source_id,
                                      const TableWindow<changelog::Changes>* part, uint64_t start, uint64_t end,
                                      bool binary, replay::Memo& memo, const platform::CancelToken& cancel) {
    unit.store().refuse_clustered(table, cancel);
    if (part != nullptr) {
        for (const std::string& c : part->layout->columns) {
            if (is_reserved_column(c))
                throw Error::invalid_input("log_based changelog: source column '" + c +
                                           "' collides with a reserved changelog column — rename it at the source or "
                                           "alias it in a view");
        }
    }
    const uint64_t events = part != nullptr ? part->body.entries().size() : 0;
    const replay::ReplayPlan plan = plan_of(unit, table, source_id, start, end, events, memo, cancel);
    if (plan.trim_from) trim_owned(unit, table, plan.start, *plan.trim_from, cancel);
    if (plan.appends) {
        // Rendered before the marker (RowBinary rows: their first piece): a
        // value the renderers refuse there writes nothing.
        if (part == nullptr)
            throw Error::transfer("log_based: " + std::string(table) + ": internal: rows to append from no window");
        ChangelogBody rows = changelog_body(unit, table, *part, plan, binary, cancel);
        mark_pending_owned(unit, table, source_id, plan.start, plan.seq_base, plan.end, plan.events, cancel);
        // _quarry_at goes as a UTC instant, into a log of either form (a log
        // made by an earlier release declares no zone).
        ChUnit::ReadAs as{.types = {{"_quarry_at", std::string(kAtType)}},
                          .query_id = "quarry-" + uuid4_hex("log_based changelog")};
        // A value refused while the rows go breaks their request off (the
        // rest of a RowBinary body is rendered while the server takes the
        // pieces before it), and a server that refuses one fails it; either
        // way the server keeps the blocks it had written, which then go, so
        // that the window stands as after a stop right after its marker.
        std::optional<Error> refused;
        try {
            if (!rows.rowbinary) {
                unit.insert_owned(table, rows.columns, std::move(rows.body), cancel, as);
            } else if (!rows.rest) {
                unit.insert_owned_rb(table, rows.columns, std::move(rows.body), cancel, as);
            } else {
                std::string first = std::move(rows.body);
                RbPieces& rest = *rows.rest;
                http::BodyProducer produce = [&](std::string& piece) {
                    piece.clear();
                    if (!first.empty()) {
                        piece.swap(first);
                        return true;
                    }
                    if (rest.done()) return false;
                    try {
                        rest.fill(piece, kRbPiece);
                    } catch (const Error& e) {
                        refused = e;
                        throw;
                    }
                    return true;
                };
                unit.insert_owned_rb(table, rows.columns, std::move(produce), cancel, as);
            }
        } catch (const Error& e) {
            if (e.kind() == ErrorKind::Cancelled || e.kind() == ErrorKind::Locked) throw;
            throw without_broken_rows(unit, table, plan.start, static_cast<uint32_t>(plan.seq_base + plan.skip),
                                      as.query_id, refused.value_or(e), cancel);
        }
        // Taken away again should the unit's close find the log's columns
        // changed under these rows.
        unit.appended(table, trim_condition(plan.start, static_cast<uint32_t>(plan.seq_base + plan.skip)));
    }
    const uint64_t rows = part != nullptr ? part->body.count() : 0;
    return {{rows, lease::Watermark::set(std::string(table), std::string(source_id), end, rows)}, plan};
}

// ---------------------------------------------------------------------------

void validate_changelog_clauses(ChStore& store, std::string_view table, const ChangelogDdl& ddl,
                                const platform::CancelToken& cancel) {
    const std::optional<std::string_view> partition_by =
        ddl.partition_by ? std::optional<std::string_view>(*ddl.partition_by) : std::nullopt;
    const std::optional<std::string_view> order_by =
        ddl.order_by ? std::optional<std::string_view>(*ddl.order_by) : std::nullopt;
    ChDest::validate_changelog_ddl(partition_by, order_by);
    std::vector<std::pair<std::string_view, std::string>> clauses;
    if (partition_by) clauses.emplace_back("partition_by", ch_partition_expr(partition_by));
    if (order_by) clauses.emplace_back("order_by", std::string(platform::trim_unicode(*order_by)));
    for (const auto& [name, clause] : clauses) {
        try {
            (void)store.conn().read(clause_probe_sql(table, clause), cancel);
        } catch (const Error& e) {
            if (e.kind() == ErrorKind::Cancelled) throw;
            throw unresolved(name, clause, table, e);
        }
    }
}

uint64_t reserved_columns(const ChUnit& unit, std::string_view table, const platform::CancelToken& cancel) {
    const std::string answer =
        unit.read("SELECT count() FROM system.columns WHERE database = currentDatabase() AND table = " + lit(table) +
                      " AND name IN ('_quarry_op', '_quarry_lsn', '_quarry_seq', '_quarry_at')",
                  cancel);
    return replay::count_of("the table's reserved column count", answer);
}

void changelog_bootstrap_finish(ChUnit& unit, replay::Memo& memo, std::string_view table, std::string_view source_id,
                                std::span<const std::string> key_columns, uint64_t position, const ChangelogDdl& ddl,
                                const platform::CancelToken& cancel) {
    memo.forget(table, source_id);
    ChStore& store = unit.store();
    store.refuse_clustered(table, cancel);
    unit.drop_legacy_scratch(table, cancel);
    const uint64_t reserved = reserved_columns(unit, table, cancel);
    if (reserved != 0 && reserved != 4) {
        throw Error::invalid_input("log_based changelog: ClickHouse target " + std::string(table) + " already has " +
                                   num(reserved) +
                                   " of the four reserved changelog columns (_quarry_op, _quarry_lsn, _quarry_seq, "
                                   "_quarry_at) — a source column is colliding with them. Rename it at the source "
                                   "or alias it in a view");
    }
    if (reserved == 0) {
        const std::vector<std::pair<std::string, std::string>> columns = store.columns(table, cancel);
        if (columns.empty())
            throw Error::transfer("log_based changelog: ClickHouse table " + std::string(table) +
                                  " has no columns — the bootstrap must run first");
        const std::optional<std::string_view> partition_by =
            ddl.partition_by ? std::optional<std::string_view>(*ddl.partition_by) : std::nullopt;
        const std::string partition = ch_partition_expr(partition_by);
        std::string ordering;
        if (ddl.order_by) {
            ordering = std::string(platform::trim_unicode(*ddl.order_by));
        } else {
            for (const std::string& k : key_columns) ordering += ch_ident(k) + ", ";
            ordering += "_quarry_lsn, _quarry_seq";
        }
        std::string list;
        for (const auto& [name, type] : columns) {
            if (!list.empty()) list += ", ";
            const std::string q = ch_ident(name);
            if (const auto nullable = cl_nullable(type)) {
                list += "CAST(" + q + " AS " + *nullable + ") AS " + q;
            } else {
                list += q;
            }
        }
        const std::string select = list + ", CAST('B' AS String) AS _quarry_op, CAST(" + num(position) +
                                   " AS UInt64) AS _quarry_lsn, CAST(0 AS UInt32) AS _quarry_seq, now64(3, 'UTC') AS "
                                   "_quarry_at";

        // The rebuild: the change log made beside the plain copy, exchanged
        // with it under a fresh proof of the claim, the copy dropped after a
        // second one.
        const std::string rebuild = naming::artifact_ident_tok(table, naming::Artifact::Cl, 1024, unit.token());
        const clickhouse::ChConn& conn = store.conn();
        (void)conn.exec("DROP TABLE IF EXISTS " + ch_ident(rebuild), Idempotent::Yes, cancel);
        (void)conn.exec("CREATE TABLE " + ch_ident(rebuild) + " ENGINE = MergeTree PARTITION BY " + partition +
                            " ORDER BY (" + ordering + ") SETTINGS allow_nullable_key = 1 AS SELECT " + select +
                            " FROM " + ch_ident(table),
                        Idempotent::No, cancel);
        unit.keep(true, cancel);
        (void)unit.exec_owned("EXCHANGE TABLES " + ch_ident(rebuild) + " AND " + ch_ident(table), cancel);
        unit.remade(table);
        try {
            unit.keep(true, cancel);
        } catch (const Error& e) {
            if (e.kind() != ErrorKind::Locked) throw;
            std::string keys;
            for (const std::string& k : unit.keys()) keys += (keys.empty() ? "" : ", ") + k;
            throw Error::locked(keys + ": this drain lost its claim right after rebuilding " + std::string(table) +
                                " as a changelog: the change log is in place, and the plain table it replaced is "
                                "left as " +
                                rebuild +
                                ", a working table of this run that its clean-up (or the next run's) removes. "
                                "Re-run to follow on");
        }
        (void)conn.exec("DROP TABLE " + ch_ident(rebuild), Idempotent::No, cancel);
        (void)conn.exec(current_view_sql(table, key_columns), Idempotent::Yes, cancel);
    }
    // Made here, the table costs the first window nothing.
    ensure_pending_table(store, cancel);
    // The markers track the log's highest stamp from here on: a log just
    // rebuilt holds none of its own rows; one made before is read once
    // unless they already do.
    unit.keep(false, cancel);
    if (reserved == 0) {
        (void)unit.written_owned(ceiling_row_sql(table, std::nullopt, false, unit.pred()), cancel);
    } else {
        (void)probe(unit, table, source_id, cancel);
    }
    clear_pending_owned(unit, table, source_id, cancel);
}

}  // namespace quarry::logbased::dest_ch
