#include "core/logbased/dest_ch/store.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "core/common/decimal.h"
#include "core/common/dialect.h"
#include "core/common/naming.h"
#include "core/common/progress.h"
#include "core/common/run_context.h"
#include "core/coord/lease.h"
#include "core/logbased/dest_ch/dest.h"
#include "core/sink/ch/dates.h"
#include "core/sink/ch/lease.h"
#include "platform/utf8.h"

namespace quarry::logbased::dest_ch {

namespace {

using clickhouse::Idempotent;
using dialect::clickhouse::ch_ident;
using dialect::clickhouse::ch_str;
using std::chrono::steady_clock;

constexpr char kMark = '\x01';
constexpr std::string_view kPatchMode = " SETTINGS lightweight_delete_mode='lightweight_update'";

// The key-set text of `keys`: the keys joined by the byte 0x01.
std::string key_set(std::span<const std::string> keys) {
    std::string out;
    for (size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) out.push_back(kMark);
        out += keys[i];
    }
    return out;
}

std::string ident_list(std::span<const std::string> columns) {
    std::string out;
    for (size_t i = 0; i < columns.size(); ++i) out += (i ? ", " : "") + ch_ident(columns[i]);
    return out;
}

std::string insert_sql(std::string_view table, std::span<const std::string> columns, std::string_view structure,
                       std::string_view predicate, std::string_view format) {
    const std::string cols = ident_list(columns);
    return "INSERT INTO " + ch_ident(table) + " (" + cols + ") SELECT " + cols + " FROM input('" + ch_str(structure) +
           "') WHERE " + std::string(predicate) + " FORMAT " + std::string(format);
}

// The trimmed fields of a tab-separated answer.
std::vector<std::string_view> fields_of(std::string_view answer) {
    std::vector<std::string_view> out;
    answer = platform::trim_unicode(answer);
    if (answer.empty()) return out;
    for (;;) {
        const size_t tab = answer.find('\t');
        out.push_back(platform::trim_unicode(answer.substr(0, tab)));
        if (tab == std::string_view::npos) return out;
        answer.remove_prefix(tab + 1);
    }
}

uint64_t number_at(const std::vector<std::string_view>& fields, size_t i) {
    if (i >= fields.size()) return 0;
    return parse_u64(fields[i]).value_or(0);
}

}  // namespace

uint64_t half_ttl_secs() { return lease::ttl_secs() / 2; }

clickhouse::Settings owned_settings() {
    const std::string half = std::to_string(half_ttl_secs());
    // A replicated table drops an insert block identical to a recent one: a
    // window replayed after a failure, or a key whose values went A → B → A,
    // would lose its rows to that.
    return {{"max_execution_time", half}, {"http_receive_timeout", half}, {"insert_deduplicate", "0"}};
}

std::string fence_predicate(std::span<const std::string> keys, std::string_view token, uint64_t expires_us,
                            uint64_t half_ttl) {
    std::string out;
    for (const std::string& key : keys) out += sink::lease_held_sql(key, token, half_ttl) + " AND ";
    out += "toUnixTimestamp64Micro(now64(6)) + " + std::to_string(half_ttl * 1'000'000) + " < " +
           std::to_string(expires_us);
    return out;
}

std::string pin_sql(std::span<const std::string> keys, std::string_view token) {
    return "SELECT toUnixTimestamp64Micro(now64(6)), toUnixTimestamp64Micro(min(e)), count() FROM (" +
           sink::lease_expiries_sql(keys, token) + ") FORMAT TabSeparated";
}

std::string pin_field_sql(std::span<const std::string> keys, std::string_view token) {
    return "(SELECT concat(toString(toUnixTimestamp64Micro(now64(6))), '\\t', "
           "toString(toUnixTimestamp64Micro(min(e))), "
           "'\\t', toString(count())) FROM (" +
           sink::lease_expiries_sql(keys, token) + "))";
}

std::optional<std::pair<uint64_t, std::chrono::microseconds>> pin_of_answer(std::string_view answer,
                                                                            std::span<const std::string> keys,
                                                                            std::optional<uint64_t> bound,
                                                                            uint64_t half_ttl_us) {
    const std::vector<std::string_view> fields = fields_of(answer);
    const uint64_t server_now = number_at(fields, 0);
    const uint64_t earliest = number_at(fields, 1);
    const uint64_t held = number_at(fields, 2);
    const std::set<std::string_view> distinct(keys.begin(), keys.end());
    uint64_t margin = 0;
    if (__builtin_add_overflow(server_now, half_ttl_us, &margin)) margin = std::numeric_limits<uint64_t>::max();
    if (held != distinct.size() || !(margin < earliest) || (bound && !(margin < *bound))) return std::nullopt;
    return std::pair{earliest, std::chrono::microseconds(static_cast<int64_t>(earliest - margin))};
}

bool pin_fresh(const CachedPin& pin, steady_clock::time_point now) noexcept {
    const auto elapsed = now < pin.taken_at ? steady_clock::duration::zero() : now - pin.taken_at;
    return elapsed < std::chrono::duration_cast<steady_clock::duration>(pin.valid_for) / 8;
}

std::string structure(std::span<const std::string> columns, const std::map<std::string, std::string>& shape) {
    std::string out;
    for (size_t i = 0; i < columns.size(); ++i) {
        const auto it = shape.find(columns[i]);
        if (it == shape.end()) {
            throw Error::transfer("log_based: column " + columns[i] + " is not in the destination table");
        }
        out += (i ? ", " : "") + ch_ident(columns[i]) + " " + it->second;
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> columns_of_answer(std::string_view answer) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!answer.empty()) {
        const size_t lf = answer.find('\n');
        std::string_view line = answer.substr(0, lf);
        answer.remove_prefix(lf == std::string_view::npos ? answer.size() : lf + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        const size_t tab = line.find('\t');
        if (line.empty() || tab == std::string_view::npos) continue;
        out.emplace_back(std::string(line.substr(0, tab)), std::string(line.substr(tab + 1)));
    }
    return out;
}

std::string insert_owned_sql(std::string_view table, std::span<const std::string> columns, std::string_view structure,
                             std::string_view predicate) {
    return insert_sql(table, columns, structure, predicate, "TabSeparated");
}

std::string insert_owned_rb_sql(std::string_view table, std::span<const std::string> columns,
                                std::string_view structure, std::string_view predicate) {
    return insert_sql(table, columns, structure, predicate, "RowBinary");
}

bool insert_only_of_answer(std::string_view answer) {
    const std::vector<std::string_view> f = fields_of(answer);
    const auto at = [&](size_t i) { return i < f.size() ? f[i] : std::string_view("0"); };
    return !f.empty() && at(0).starts_with("ReplacingMergeTree") && at(1) == "1" && at(2) == "1";
}

std::string marker(std::string_view kind, std::optional<std::string_view> name) {
    std::string out(1, kMark);
    out += kind;
    if (name) {
        out.push_back(kMark);
        out += *name;
    }
    return out;
}

bool patch_version_ok(std::string_view version) {
    version = platform::trim_unicode(version);
    uint32_t parts[2] = {0, 0};
    for (uint32_t& part : parts) {
        const size_t dot = version.find('.');
        std::string_view piece = version.substr(0, dot);
        if (piece.starts_with('+')) piece.remove_prefix(1);
        const auto v = parse_u64(piece);
        part = v && *v <= UINT32_MAX ? static_cast<uint32_t>(*v) : 0;
        version = dot == std::string_view::npos ? std::string_view() : version.substr(dot + 1);
    }
    return parts[0] > 25 || (parts[0] == 25 && parts[1] >= 7);
}

bool patch_columns_ready(std::string_view engine_full) {
    constexpr std::string_view kSettings = " SETTINGS ";
    const size_t at = engine_full.rfind(kSettings);
    if (at == std::string_view::npos) return false;
    bool number = false, offset = false;
    for (std::string_view rest = engine_full.substr(at + kSettings.size()); !rest.empty();) {
        const size_t comma = rest.find(", ");
        const std::string_view item = platform::trim_unicode(rest.substr(0, comma));
        number = number || item == "enable_block_number_column = 1";
        offset = offset || item == "enable_block_offset_column = 1";
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
    }
    return number && offset;
}

// ---------------------------------------------------------------------------

ChStore::ChStore(clickhouse::ChConn conn, Clock clock)
    : conn_(std::move(conn)), clock_(clock ? std::move(clock) : Clock([] { return steady_clock::now(); })) {}

CachedPin ChStore::pin(std::optional<uint64_t> bound, std::span<const std::string> keys, std::string_view token,
                       const platform::CancelToken& cancel) {
    std::string answer;
    try {
        answer = conn_.read(pin_sql(keys, token), cancel);
    } catch (const Error& e) {
        // No lease table: no claim either.
        if (e.kind() != ErrorKind::Transfer || e.message().find("UNKNOWN_TABLE") == std::string::npos) throw;
    }
    return pin_of(answer, bound, keys);
}

CachedPin ChStore::pin_of(std::string_view answer, std::optional<uint64_t> bound, std::span<const std::string> keys) {
    const auto accepted = pin_of_answer(answer, keys, bound, half_ttl_secs() * 1'000'000);
    if (!accepted) throw lease::no_longer_holds(keys);
    const CachedPin pin{accepted->first, clock_(), accepted->second};
    const std::lock_guard lock(pins_mu_);
    pins_[key_set(keys)] = pin;
    return pin;
}

std::optional<CachedPin> ChStore::cached_pin(std::span<const std::string> keys) const {
    const steady_clock::time_point now = clock_();
    const std::lock_guard lock(pins_mu_);
    const auto it = pins_.find(key_set(keys));
    if (it == pins_.end() || !pin_fresh(it->second, now)) return std::nullopt;
    const auto elapsed = now < it->second.taken_at ? steady_clock::duration::zero() : now - it->second.taken_at;
    return CachedPin{it->second.expires_us, now,
                     it->second.valid_for - std::chrono::duration_cast<std::chrono::microseconds>(elapsed)};
}

bool ChStore::first_time(const std::string& m) {
    const std::lock_guard lock(seen_mu_);
    return seen_.insert(m).second;
}

bool ChStore::seen(const std::string& m) const {
    const std::lock_guard lock(seen_mu_);
    return seen_.contains(m);
}

void ChStore::remember_shape(std::string_view table, std::map<std::string, std::string> shape) {
    const std::lock_guard lock(shapes_mu_);
    shapes_.insert_or_assign(std::string(table), std::move(shape));
}

void ChStore::forget_shape(std::string_view table) {
    {
        const std::lock_guard lock(shapes_mu_);
        if (const auto it = shapes_.find(table); it != shapes_.end()) shapes_.erase(it);
    }
    const std::lock_guard lock(insert_only_mu_);
    if (const auto it = insert_only_.find(table); it != insert_only_.end()) insert_only_.erase(it);
    if (const auto it = engines_.find(table); it != engines_.end()) engines_.erase(it);
}

ChUnit ChStore::open_unit_at(std::span<const std::string> keys, std::string_view token, std::optional<uint64_t> bound,
                             const platform::CancelToken& cancel, bool defer) {
    std::vector<std::string> owned(keys.begin(), keys.end());
    std::optional<CachedPin> p;
    if (!bound) p = cached_pin(owned);
    if (!p && defer && !bound) return ChUnit(*this, std::move(owned), std::string(token), CachedPin{});
    if (!p) p = pin(bound, owned, token, cancel);
    if (bound && p->expires_us > *bound) {
        p->valid_for -= std::chrono::microseconds(static_cast<int64_t>(p->expires_us - *bound));
        p->expires_us = *bound;
    }
    return ChUnit(*this, std::move(owned), std::string(token), *p);
}

std::vector<std::pair<std::string, std::string>> ChStore::columns(std::string_view table,
                                                                  const platform::CancelToken& cancel) const {
    return columns_of_answer(
        conn_.read("SELECT name, type FROM system.columns WHERE database = currentDatabase() "
                   "AND table = '" +
                       ch_str(table) + "' ORDER BY position FORMAT TabSeparatedRaw",
                   cancel));
}

std::map<std::string, std::string> ChStore::types(std::string_view table, const platform::CancelToken& cancel) {
    {
        const std::lock_guard lock(shapes_mu_);
        if (const auto it = shapes_.find(table); it != shapes_.end()) return it->second;
    }
    std::map<std::string, std::string> shape;
    for (auto& [name, type] : columns(table, cancel)) shape[name] = std::move(type);
    const std::lock_guard lock(shapes_mu_);
    shapes_.insert_or_assign(std::string(table), shape);
    return shape;
}

void ChStore::refuse_clustered(std::string_view table, const platform::CancelToken& cancel) {
    const std::string m = marker("cluster", table);
    if (seen(m)) return;
    std::optional<std::string> known;
    {
        const std::lock_guard lock(insert_only_mu_);
        if (const auto it = engines_.find(table); it != engines_.end()) known = it->second;
    }
    const std::string answer =
        known ? *known
              : conn_.read("SELECT engine FROM system.tables WHERE database = currentDatabase() AND name = '" +
                               ch_str(table) + "'",
                           cancel);
    const std::string_view engine = platform::trim_unicode(answer);
    ch_engine_ok(table, engine);
    if (!engine.empty()) (void)first_time(m);
}

std::vector<ChStore::KeptChange> ChStore::changed_since(const KeptShapes& relied, const platform::CancelToken& cancel) {
    std::vector<KeptChange> out;
    if (relied.empty()) return out;
    std::string names;
    for (const auto& [table, types] : relied) names += (names.empty() ? "'" : ", '") + ch_str(table) + "'";
    const std::string answer =
        conn_.read("SELECT 'c', table, name, type FROM system.columns WHERE database = currentDatabase() AND table IN (" +
                       names +
                       ") UNION ALL SELECT 't', name, engine, '' FROM system.tables WHERE database = "
                       "currentDatabase() AND name IN (" +
                       names + ") FORMAT TabSeparatedRaw",
                   cancel);
    KeptShapes now;
    std::map<std::string, std::string, std::less<>> engines;
    for (std::string_view rest(answer); !rest.empty();) {
        const size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        std::string_view f[4];
        for (std::string_view& field : f) {
            const size_t tab = line.find('\t');
            field = line.substr(0, tab);
            line = tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
        }
        if (f[0] == "c") now[std::string(f[1])].insert_or_assign(std::string(f[2]), std::string(f[3]));
        if (f[0] == "t") engines.insert_or_assign(std::string(f[1]), std::string(f[2]));
    }
    for (const auto& [table, types] : relied) {
        std::string what;
        const auto engine = engines.find(table);
        if (engine == engines.end()) {
            what = "the table is gone";
        } else {
            const std::lock_guard lock(insert_only_mu_);
            if (const auto kept = engines_.find(table); kept != engines_.end() && kept->second != engine->second)
                what = "its engine is now " + engine->second + ", was " + kept->second;
        }
        const auto& columns = now[table];
        for (auto it = types.begin(); what.empty() && it != types.end(); ++it) {
            const auto found = columns.find(it->first);
            if (found == columns.end()) {
                what = "column '" + it->first + "' is gone";
            } else if (found->second != it->second) {
                what = "column '" + it->first + "' is now " + found->second + ", was " + it->second;
            }
        }
        if (what.empty()) continue;
        forget_shape(table);
        out.push_back(KeptChange{table, std::move(what)});
    }
    return out;
}

bool ChStore::detect_insert_only(std::string_view table, const platform::CancelToken& cancel) {
    {
        const std::lock_guard lock(insert_only_mu_);
        if (const auto it = insert_only_.find(table); it != insert_only_.end()) return it->second;
    }
    std::string answer;
    try {
        answer = conn_.read(
            "SELECT t.engine, countIf(c.name = '_quarry_ver'), countIf(c.name = '_quarry_deleted'), "
            "any(t.engine_full), version() FROM system.tables t LEFT JOIN system.columns c ON c.database = t.database "
            "AND "
            "c.table = t.name WHERE t.database = currentDatabase() AND t.name = '" +
                ch_str(table) + "' GROUP BY t.engine LIMIT 1 FORMAT TabSeparated",
            cancel);
    } catch (const Error& e) {
        if (run_context::debug()) {
            std::fprintf(stderr, "[insert-only] detection query failed for %s: %s\n", std::string(table).c_str(),
                         e.display().c_str());
        }
    }
    const bool yes = insert_only_of_answer(answer);
    {
        const std::lock_guard lock(insert_only_mu_);
        insert_only_.insert_or_assign(std::string(table), yes);
        // The answer names the engine of an existing table: the engine check
        // takes it from here.
        if (const std::vector<std::string_view> f = fields_of(answer); !f.empty() && !f[0].empty())
            engines_.insert_or_assign(std::string(table), std::string(f[0]));
    }
    // The same answer tells whether the table already has the columns patch
    // deletes need, and the server's version.
    if (const std::vector<std::string_view> f = fields_of(answer); f.size() >= 5) {
        if (patch_columns_ready(f[3])) (void)first_time(marker("patch", table));
        const std::lock_guard lock(patch_mu_);
        if (!patch_answer_) patch_answer_ = patch_version_ok(f[4]);
    }
    if (yes) {
        progress::warn_or_note("insert-only apply: " + std::string(table) +
                                   " (ReplacingMergeTree with tombstones; readers need FINAL or __current)",
                               false);
    }
    return yes;
}

bool ChStore::patch_ok(const platform::CancelToken& cancel) {
    if (run_context::settings().patch_delete_off) return false;
    {
        const std::lock_guard lock(patch_mu_);
        if (patch_answer_) return *patch_answer_;
    }
    bool yes = false;
    try {
        yes = patch_version_ok(conn_.read("SELECT version()", cancel));
    } catch (const Error&) {
        // A server that does not say runs plain lightweight deletes.
    }
    const std::lock_guard lock(patch_mu_);
    patch_answer_ = yes;
    return yes;
}

std::string ChStore::engine_of(std::string_view table, const platform::CancelToken& cancel) const {
    try {
        return std::string(platform::trim_unicode(
            conn_.read("SELECT engine FROM system.tables WHERE database = currentDatabase() AND name = '" +
                           ch_str(table) + "' LIMIT 1 FORMAT TabSeparated",
                       cancel)));
    } catch (const Error&) {
        return {};
    }
}

// ---------------------------------------------------------------------------

void ChUnit::keep(bool force, const platform::CancelToken& cancel) {
    if (!force && pin_fresh(pin_, store_->now())) return;
    std::optional<uint64_t> bound;
    if (wrote_) bound = pin_.expires_us;
    pin_ = store_->pin(bound, keys_, token_, cancel);
    wrote_ = false;
}

void ChUnit::pin_from(std::string_view answer) {
    pin_ = store_->pin_of(answer, std::nullopt, keys_);
    wrote_ = false;
}

std::string ChUnit::pred() const { return fence_predicate(keys_, token_, pin_.expires_us, half_ttl_secs()); }

std::string ChUnit::exec_owned(std::string_view sql, const platform::CancelToken& cancel) {
    wrote_ = true;
    return store_->conn().exec_with(sql, owned_settings(), Idempotent::No, cancel);
}

std::optional<uint64_t> ChUnit::written_owned(std::string_view sql, const platform::CancelToken& cancel) {
    wrote_ = true;
    return store_->conn().exec_written(sql, owned_settings(), Idempotent::No, cancel);
}

void ChUnit::delete_where(std::string_view table, std::string_view condition, const platform::CancelToken& cancel) {
    keep(false, cancel);
    const std::string mode(delete_mode(table, cancel));
    (void)exec_owned("DELETE FROM " + ch_ident(table) + " WHERE (" + std::string(condition) + ") AND " + pred() + mode,
                     cancel);
}

std::string_view ChUnit::delete_mode(std::string_view table, const platform::CancelToken& cancel) {
    if (!store_->patch_ok(cancel)) return {};
    const std::string m = marker("patch", table);
    if (!store_->seen(m)) {
        // The table gets the columns patch deletes need before its first one.
        (void)store_->conn().exec("ALTER TABLE " + ch_ident(table) +
                                      " MODIFY SETTING enable_block_number_column=1, enable_block_offset_column=1",
                                  Idempotent::Yes, cancel);
        (void)store_->first_time(m);
    }
    return kPatchMode;
}

std::optional<sink::ChDateGuard> ChUnit::date_guard(std::string_view table, std::span<const std::string> columns,
                                                    const std::map<std::string, std::string>& shape, bool rowbinary,
                                                    const platform::CancelToken& cancel) const {
    std::vector<sink::ChDateCol> cols;
    bool any = false;
    for (const std::string& name : columns) {
        const auto it = shape.find(name);
        std::optional<sink::ChDateCol> col = it == shape.end() ? std::nullopt : sink::ch_date_col(it->second, name);
        // A column this check cannot step over ends a RowBinary check;
        // TabSeparated needs none of its layout.
        if (!col && rowbinary) return std::nullopt;
        if (!col) col = sink::ChDateCol{.name = name};
        any = any || col->kind != sink::ChDateCol::Kind::Other;
        cols.push_back(std::move(*col));
    }
    if (!any) return std::nullopt;
    return sink::ChDateGuard::make(std::move(cols), sink::ch_date_range(store_->conn(), cancel), rowbinary,
                                   "log_based: " + std::string(table));
}

void ChUnit::check_dates(std::string_view table, std::span<const std::string> columns, std::string_view rows,
                         bool rowbinary, const platform::CancelToken& cancel) const {
    if (const auto guard = date_guard(table, columns, store_->types(table, cancel), rowbinary, cancel))
        guard->check(rows);
}

void ChUnit::check_body_dates(std::string_view table, std::span<const std::string> columns,
                              const std::map<std::string, std::string>& shape, clickhouse::InsertBody& body,
                              bool rowbinary, const platform::CancelToken& cancel) const {
    auto guard = date_guard(table, columns, shape, rowbinary, cancel);
    if (!guard) return;
    if (const auto* whole = std::get_if<std::string>(&body)) {
        guard->check(*whole);
    } else {
        body = sink::ch_dates_checked(std::move(std::get<http::BodyProducer>(body)),
                                      std::make_shared<const sink::ChDateGuard>(std::move(*guard)));
    }
}

void ChUnit::insert(std::string_view table, std::span<const std::string> columns, clickhouse::InsertBody body,
                    bool rowbinary, const platform::CancelToken& cancel, const ReadAs& as) {
    keep(false, cancel);
    std::map<std::string, std::string> shape = store_->types(table, cancel);
    for (const auto& [name, type] : as.types)
        if (shape.contains(name)) shape[name] = type;
    // Before anything of it goes: a value the server would store as another date.
    check_body_dates(table, columns, shape, body, rowbinary, cancel);
    const std::string s = structure(columns, shape);
    const std::string sql =
        rowbinary ? insert_owned_rb_sql(table, columns, s, pred()) : insert_owned_sql(table, columns, s, pred());
    wrote_ = true;
    clickhouse::Settings settings = owned_settings();
    if (!as.query_id.empty()) settings.emplace_back("query_id", as.query_id);
    store_->conn().insert_stream_with(sql, settings, std::move(body), cancel);
}

void ChUnit::insert_owned(std::string_view table, std::span<const std::string> columns, std::string body,
                          const platform::CancelToken& cancel, const ReadAs& as) {
    insert(table, columns, std::move(body), false, cancel, as);
}

void ChUnit::insert_owned_rb(std::string_view table, std::span<const std::string> columns, clickhouse::InsertBody body,
                             const platform::CancelToken& cancel, const ReadAs& as) {
    insert(table, columns, std::move(body), true, cancel, as);
}

std::optional<uint64_t> ChUnit::insert_summary_owned(std::string_view sql, std::string body,
                                                     const platform::CancelToken& cancel) {
    wrote_ = true;
    return store_->conn().insert_stream_summary(sql, owned_settings(), std::move(body), cancel);
}

std::string ChUnit::read(std::string_view sql, const platform::CancelToken& cancel) const {
    return store_->conn().read(sql, cancel);
}

std::map<std::string, std::string> ChUnit::column_types(std::string_view table,
                                                        const platform::CancelToken& cancel) {
    std::map<std::string, std::string> types = store_->types(table, cancel);
    if (!relied_.contains(table)) relied_.emplace(std::string(table), types);
    return types;
}

void ChUnit::remade(std::string_view table) {
    store_->forget_shape(table);
    if (const auto it = relied_.find(table); it != relied_.end()) relied_.erase(it);
}

void ChUnit::clear_owned(std::string_view table, const platform::CancelToken& cancel) {
    keep(false, cancel);
    const std::string mode(delete_mode(table, cancel));
    (void)exec_owned("DELETE FROM " + ch_ident(table) + " WHERE " + pred() + mode, cancel);
}

std::string KeyTable::select(std::span<const std::string> key_columns) const {
    return "SELECT " + ident_list(key_columns) + " FROM " + ch_ident(name) + " WHERE " + ch_ident(tag_column) + " = " +
           std::to_string(tag);
}

bool key_table_due(uint64_t rows, uint64_t windows) noexcept { return rows > 4'000'000 || windows >= 1000; }

bool ChStore::key_table_grows(const std::string& name, uint64_t rows) {
    const std::lock_guard lock(key_tables_mu_);
    auto& [held, windows] = key_tables_[name];
    const bool due = key_table_due(held + rows, windows + 1);
    if (due) held = windows = 0;
    held += rows;
    ++windows;
    return due;
}

void ChStore::key_table_emptied(const std::string& name) {
    const std::lock_guard lock(key_tables_mu_);
    key_tables_.erase(name);
}

std::optional<std::vector<WorkTable>> ChStore::left_tables(std::string_view table) const {
    const std::lock_guard lock(left_mu_);
    const auto it = left_.find(table);
    if (it == left_.end()) return std::nullopt;
    return it->second;
}

void ChStore::set_left_tables(std::string_view table, std::vector<WorkTable> left) {
    const std::lock_guard lock(left_mu_);
    left_.insert_or_assign(std::string(table), std::move(left));
}

void ChStore::own_table(std::string_view table, std::string name, uint64_t to) {
    const std::lock_guard lock(left_mu_);
    own_[std::string(table)].push_back(WorkTable{std::move(name), to, std::nullopt});
}

std::vector<std::string> ChStore::take_durable(std::string_view table, uint64_t position) {
    const std::lock_guard lock(left_mu_);
    std::vector<std::string> out;
    for (auto* tables : {&left_, &own_}) {
        const auto it = tables->find(table);
        if (it == tables->end()) continue;
        std::erase_if(it->second, [&](WorkTable& t) {
            if (t.to && *t.to > position) return false;
            out.push_back(std::move(t.name));
            return true;
        });
    }
    return out;
}

void ChUnit::make_key_table(const KeyTable& kt, std::string_view table, std::span<const std::string> key_columns,
                            const platform::CancelToken& cancel) {
    // The key table holds the table's key columns as they are: its shape is
    // the table's own, known without asking. Its name is the run's alone, so
    // one already there is this run's, made by an earlier try.
    const std::map<std::string, std::string> types = store_->types(table, cancel);
    (void)store_->conn().exec("CREATE TABLE IF NOT EXISTS " + ch_ident(kt.name) + " (" + structure(key_columns, types) +
                                  ", " + ch_ident(kt.tag_column) + " UInt64) ENGINE = MergeTree ORDER BY " +
                                  ch_ident(kt.tag_column),
                              Idempotent::Yes, cancel);
    store_->key_table_emptied(kt.name);
    std::map<std::string, std::string> shape;
    for (const std::string& c : key_columns) shape.emplace(c, types.at(c));
    store_->remember_shape(kt.name, std::move(shape));
}

KeyTable ChUnit::insert_keys(std::string_view table, std::span<const std::string> key_columns, std::string body,
                             bool rowbinary, uint64_t rows, const platform::CancelToken& cancel) {
    check_dates(table, key_columns, body, rowbinary, cancel);
    return fill_key_table(table, key_columns, rows, cancel, [&](const KeyTable& kt, bool last_try) {
        const std::string cols = ident_list(key_columns);
        const std::string sql = "INSERT INTO " + ch_ident(kt.name) + " (" + cols + ", " + ch_ident(kt.tag_column) +
                                ") SELECT " + cols + ", " + std::to_string(kt.tag) + " FROM input('" +
                                ch_str(structure(key_columns, store_->types(kt.name, cancel))) + "') WHERE " + pred() +
                                (rowbinary ? " FORMAT RowBinary" : " FORMAT TabSeparated");
        // Kept for a second try into a key table made again.
        store_->conn().insert_stream_with(sql, owned_settings(), last_try ? std::move(body) : std::string(body),
                                          cancel);
    });
}

KeyTable ChUnit::insert_keys_from(std::string_view table, std::span<const std::string> key_columns,
                                  std::string_view from_where, uint64_t rows, const platform::CancelToken& cancel) {
    return fill_key_table(table, key_columns, rows, cancel, [&](const KeyTable& kt, bool) {
        const std::string cols = ident_list(key_columns);
        (void)exec_owned("INSERT INTO " + ch_ident(kt.name) + " (" + cols + ", " + ch_ident(kt.tag_column) +
                             ") SELECT " + cols + ", " + std::to_string(kt.tag) + " FROM " + std::string(from_where) +
                             " AND " + pred(),
                         cancel);
    });
}

KeyTable ChUnit::fill_key_table(std::string_view table, std::span<const std::string> key_columns, uint64_t rows,
                                const platform::CancelToken& cancel,
                                const std::function<void(const KeyTable&, bool last_try)>& send) {
    KeyTable kt{naming::artifact_ident_tok(table, naming::Artifact::CdcDel, 1024, token_), "_quarry_window",
                store_->next_key_tag()};
    while (std::find(key_columns.begin(), key_columns.end(), kt.tag_column) != key_columns.end())
        kt.tag_column.push_back('_');
    // The key table's own statements carry no fence: the claim is proved first.
    keep(false, cancel);
    const clickhouse::ChConn& conn = store_->conn();
    if (store_->first_time(marker("kt", kt.name))) {
        make_key_table(kt, table, key_columns, cancel);
        (void)store_->key_table_grows(kt.name, rows);
    } else if (store_->key_table_grows(kt.name, rows)) {
        // Past its bound: the keys of earlier windows go. A table that is
        // gone is made again below, when the insert finds it missing.
        try {
            (void)conn.exec("TRUNCATE TABLE " + ch_ident(kt.name), Idempotent::Yes, cancel);
        } catch (const Error& e) {
            if (e.kind() != ErrorKind::Transfer || e.message().find("UNKNOWN_TABLE") == std::string::npos) throw;
        }
    }
    keep(false, cancel);
    wrote_ = true;
    try {
        send(kt, false);
        return kt;
    } catch (const Error& e) {
        if (e.kind() != ErrorKind::Transfer || e.message().find("UNKNOWN_TABLE") == std::string::npos) throw;
    }
    // Only the run that collects this run's claim drops its key table: a
    // fresh reading tells, and a claim still held makes it again.
    keep(true, cancel);
    make_key_table(kt, table, key_columns, cancel);
    (void)store_->key_table_grows(kt.name, rows);
    keep(false, cancel);
    wrote_ = true;
    send(kt, true);
    return kt;
}

void ChUnit::drop_legacy_scratch(std::string_view table, const platform::CancelToken& cancel) const {
    for (const naming::Artifact kind : {naming::Artifact::CdcDel, naming::Artifact::Cl}) {
        const std::string name = naming::artifact_ident(table, kind, 1024);
        (void)store_->conn().exec("DROP TABLE IF EXISTS " + ch_ident(name), Idempotent::Yes, cancel);
    }
}

}  // namespace quarry::logbased::dest_ch
