#include "core/logbased/dest_ch/apply.h"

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
#include "core/common/run_context.h"
#include "core/logbased/dest_ch/dest.h"
#include "core/logbased/dest_ch/rows.h"
#include "core/logbased/rowtext.h"
#include "core/logbased/rowtext_ch.h"
#include "platform/task.h"
#include "platform/utf8.h"
#include "core/wire/codec/mytsv.h"
#include "core/wire/codec/pgbindec.h"
#include "core/wire/codec/rowbinary.h"
#include "core/logbased/dest_ch/residue_chunks.h"

namespace quarry::logbased::dest_ch {
namespace detail {
namespace {

// The positions of a window: where it starts, where it ends, and where the
// truncate it holds commits, if it holds one.
struct WindowSpan {
    uint64_t start = 0;
    uint64_t end = 0;
    std::optional<uint64_t> truncate;
};

// Makes a whole window's working table, under a token of its own: it tells
// where the window ends (and where the truncate commits that it clears the
// member table for) before the window changes the member table, and goes
// once the window is durable.
std::string make_window_table(ChUnit& unit, std::string_view dest_table, const Layout& layout,
                              const std::map<std::string, std::string>& types, const WindowSpan& span,
                              const platform::CancelToken& cancel) {
    const std::string token = naming::RunId::mint_token(naming::RunKind::LogBased, unit.token()).token;
    std::string name = naming::artifact_ident_tok(dest_table, naming::Artifact::Cdc, 1024, token);
    make_working_table(unit, name, dest_table, layout, types, cancel);
    unit.store().own_table(dest_table, name, span.end);
    std::string marks = std::to_string(span.end) + "\t" + std::to_string(kTo) + "\n";
    if (span.truncate) marks += std::to_string(*span.truncate) + "\t" + std::to_string(kCleared) + "\n";
    unit.insert_owned(name, staged_cols({}), std::move(marks), cancel);
    return name;
}

class Residue : ResidueChunks {
public:
    // `span`: the positions of the window, from its start to its end.
    Residue(ChUnit& unit, std::string_view table, const Layout& layout, const std::map<std::string, std::string>& types,
            bool binary, bool insert_only, WindowSpan span, const platform::CancelToken& cancel)
        : ResidueChunks(unit, layout, types, binary, insert_only, cancel),
          table_(table),
          span_(span),
          row_columns_(insert_only ? insert_only_cols(layout.columns) : layout.columns) {}

    // Renders every key condition and every value the residue carries, the
    // values it reads back left out: a refusal comes before the window's
    // first write.
    void check(std::span<const ResidueOp> ops) const {
        std::string scratch;
        const auto values = [&](std::span<const Cell> image) {
            std::vector<Cell> cells(image.begin(), image.end());
            for (Cell& c : cells)
                if (std::holds_alternative<UnchangedCell>(c)) c = NullCell{};
            scratch.clear();
            named(table_, layout_, cells, binary_, [&] { render_image_(cells, layout_.type_ids, scratch); });
        };
        for (const ResidueOp& op : ops) {
            if (const auto* patch = std::get_if<Patch>(&op)) {
                (void)condition(patch->key);
                values(patch->cells);
            } else if (const auto* rekey = std::get_if<Rekey>(&op)) {
                (void)condition(rekey->old_key);
                (void)condition(rekey->new_key);
                values(rekey->cells);
            } else if (const auto* upsert = std::get_if<Upsert>(&op)) {
                (void)condition(key_of_cells(upsert->cells, layout_.key_idx));
                values(upsert->cells);
            } else {
                (void)condition(std::get<DeleteOp>(op).key);
            }
        }
    }

    // Before the window's first write: where a run cut short has cleared
    // the member table for a truncate after the window's start (the window
    // holds none itself, so it ends before that truncate), the member table
    // holds no row as this window would read it, except those the window
    // writes whole itself (`w`'s final images). Every other key the residue
    // first reads must then be one a working table kept from before the
    // truncate, else the window fails here, with nothing of it written.
    void refuse_reads_a_later_truncate_cleared(const Collapsed& w) {
        if (span_.truncate || !cleared_later(unit_, table_, span_.start, cancel_)) return;
        std::unordered_set<std::string> written;
        for (const pgo::Tuple& row : w.rows) written.insert(packed(row_key_refs(row, layout_.key_idx)));
        std::vector<const Key*> missing;
        for (const Key* key : first_reads(w.residue)) {
            std::string k = packed(*key);
            if (written.contains(k)) continue;
            missing.push_back(key);
            only_kept_.insert(std::move(k));
        }
        const std::span<const std::string> names = layout_.key_columns;
        for (const std::string& left : replay_sources(unit_, table_, span_.start, cancel_)) {
            // Looked up in pieces as the chunks are, the keys not kept here
            // looked for in the next table.
            std::vector<const Key*> still;
            for (size_t at = 0; at < missing.size();) {
                std::vector<std::string> conds;
                for (size_t text = 0; at + conds.size() < missing.size() && conds.size() < kResidueBatch &&
                                      (conds.empty() || text < kResidueText);) {
                    conds.push_back(condition(*missing[at + conds.size()]));
                    text += conds.back().size();
                }
                const std::vector<std::string_view> views(conds.begin(), conds.end());
                std::vector<bool> kept(conds.size());
                std::deque<std::string> answers;
                if (const std::string* answer = read_left_copies(left, names, views, span_.start, answers)) {
                    parse_tagged(*answer, names.size(), conds.size(),
                                 [&](size_t r, std::vector<std::string_view>&) { kept[r] = true; });
                }
                for (size_t i = 0; i < conds.size(); ++i)
                    if (!kept[i]) still.push_back(missing[at + i]);
                at += conds.size();
            }
            missing = std::move(still);
        }
        if (!missing.empty()) throw cleared_by_a_later_truncate(table_);
    }

    // Applies the ops in chunks of distinct keys: per chunk one read-back of
    // every masked op, one DELETE of every key the chunk touches, one INSERT
    // of every row it writes.
    void run(std::span<const ResidueOp> ops) {
        sources_ = replay_sources(unit_, table_, span_.start, cancel_);
        // A window that holds a truncate reads back only rows it wrote itself
        // after it: another run's kept rows may stand before that truncate.
        take_ = !sources_.empty() && !span_.truncate;
        // With no other run's kept rows to prefer, the member table holds
        // each key as the residue starts: the rows of the keys first read
        // are kept in one copy, before any chunk deletes.
        if (!take_) keep_first_reads(ops);
        chunks(ops, [&](std::vector<Step>& chunk) { apply_chunk(chunk); });
        mark_reads(ops);
    }

    // The working table made for the window before its truncate: its kept
    // rows go there too.
    void keep_in(std::string table) { kept_ = std::move(table); }

private:
    void apply_chunk(std::vector<Step>& chunk) {
        // One read-back for every op with unchanged cells: each row tagged
        // with the first op whose key condition it meets.
        std::vector<size_t> asking;
        std::vector<size_t> read_cols;  // column positions read, in table order
        read_backs(chunk, asking, read_cols);
        std::vector<std::optional<std::vector<std::string_view>>> found(asking.size());
        std::string answer;
        if (!asking.empty()) {
            std::vector<std::string> names;
            for (const size_t p : read_cols) names.push_back(layout_.columns[p]);
            // A key's first read-back in the window is the change the kept
            // rows of other runs stood before: a valid one is the row as it
            // was then, whatever the member table shows now.
            std::vector<bool> first(asking.size());
            for (size_t j = 0; j < asking.size(); ++j) first[j] = !read_keys_.contains(packed(chunk[asking[j]].key));
            if (take_) take_left(chunk, asking, names, first, found);
            std::vector<size_t> rest;
            for (size_t j = 0; j < asking.size(); ++j) {
                if (found[j]) continue;
                // Checked before the window's first write; a guard here.
                if (first[j] && only_kept_.contains(packed(chunk[asking[j]].key)))
                    throw cleared_by_a_later_truncate(table_);
                rest.push_back(j);
            }
            std::vector<std::string_view> conds;
            for (const size_t j : rest) conds.push_back(chunk[asking[j]].cond);
            if (!rest.empty()) answer = unit_.read(readback_sql(table_, names, conds, insert_only_), cancel_);
            for_each_line(answer, [&](std::vector<std::string_view>& fields) {
                const auto tag = parse_u64(fields.front());
                const bool rekey = chunk[asking[rest[tag && *tag < rest.size() ? *tag : 0]]].rekey;
                if (!tag || *tag >= rest.size() || fields.size() != 1 + read_cols.size() + (insert_only_ ? 1 : 0))
                    throw count_mismatch(rekey);
                const size_t j = rest[*tag];
                if (found[j]) return;
                fields.erase(fields.begin());
                // The newest version of an insert-only replica ends with its
                // tombstone flag: a deleted newest version is no row.
                if (insert_only_) {
                    const bool deleted = fields.back() == "1";
                    fields.pop_back();
                    if (deleted) return;
                }
                found[j] = std::move(fields);
            });
            // What a first read-back found is kept before the DELETE below
            // removes it: a run cut short before the INSERT leaves it to the
            // next one.
            std::vector<std::string_view> fresh;
            for (const size_t j : rest)
                if (found[j] && first[j] && kept_keys_.insert(packed(chunk[asking[j]].key)).second)
                    fresh.push_back(chunk[asking[j]].cond);
            keep(fresh);
            for (const size_t i : asking) read_keys_.insert(packed(chunk[i].key));
        }

        std::string target, rows;
        for (size_t i = 0, asked = 0; i < chunk.size(); ++i) {
            Step& s = chunk[i];
            if (!s.positions.empty()) {
                const auto& fields = found[asked++];
                if (!fields) throw masked_row_missing();
                fill_unchanged(s.cells, s.positions, read_cols, *fields);
            }
            // A key change also clears its new key: a row there is one an
            // earlier attempt at this window already moved.
            target += (target.empty() ? "(" : " OR (") + s.cond + ")";
            if (s.rekey) target += " OR (" + s.new_cond + ")";
            if (!s.writes) continue;
            render_step(s, rows);
            if (insert_only_) insert_only_suffix(rows, span_.end, 0);
        }
        if (!target.empty()) unit_.delete_owned(table_, target, cancel_);
        if (!rows.empty()) unit_.insert_owned(table_, row_columns_, std::move(rows), cancel_);
    }

    // Fills the first read-backs (`first`) that `found` lacks from the kept
    // rows of other runs' working tables that are still valid for this
    // window. Each row taken is kept again in this window's table: this run
    // may be cut short as the one that left it was.
    void take_left(const std::vector<Step>& chunk, std::span<const size_t> asking, std::span<const std::string> names,
                   const std::vector<bool>& first, std::vector<std::optional<std::vector<std::string_view>>>& found) {
        for (const std::string& left : sources_) {
            std::vector<size_t> still;
            for (size_t j = 0; j < asking.size(); ++j)
                if (first[j] && !found[j]) still.push_back(j);
            if (still.empty()) break;
            std::vector<std::string_view> conds;
            for (const size_t j : still) conds.push_back(chunk[asking[j]].cond);
            const std::string* answer = read_left_copies(left, names, conds, span_.start, left_answers_);
            if (answer == nullptr) continue;
            std::vector<std::string_view> kept;
            parse_tagged(*answer, names.size(), still.size(), [&](size_t r, std::vector<std::string_view>& fields) {
                const size_t j = still[r];
                if (found[j]) return;
                found[j] = std::move(fields);
                if (kept_keys_.insert(packed(chunk[asking[j]].key)).second) kept.push_back(chunk[asking[j]].cond);
            });
            if (!kept.empty()) {
                if (!kept_) kept_ = make_window_table(unit_, table_, layout_, types_, span_, cancel_);
                keep_left_rows(*kept_, left, kept, span_.start);
            }
        }
    }

    // The keys whose first change in `ops` reads values back (a key first
    // written whole or deleted is written whole again by a replay before it
    // is read).
    [[nodiscard]] std::vector<const Key*> first_reads(std::span<const ResidueOp> ops) const {
        std::unordered_set<std::string> seen;
        std::vector<const Key*> first;
        for (const ResidueOp& op : ops) {
            if (const auto* patch = std::get_if<Patch>(&op)) {
                if (seen.insert(packed(patch->key)).second && reads(patch->cells)) first.push_back(&patch->key);
            } else if (const auto* rekey = std::get_if<Rekey>(&op)) {
                if (seen.insert(packed(rekey->old_key)).second && reads(rekey->cells)) first.push_back(&rekey->old_key);
                seen.insert(packed(rekey->new_key));
            } else if (const auto* upsert = std::get_if<Upsert>(&op)) {
                seen.insert(packed(key_of_cells(upsert->cells, layout_.key_idx)));
            } else {
                seen.insert(packed(std::get<DeleteOp>(op).key));
            }
        }
        return first;
    }

    // Copies into the window's working table the rows of the keys whose first
    // change in `ops` reads values back: a chunk's worth by their key
    // conditions, more through the run's key table.
    void keep_first_reads(std::span<const ResidueOp> ops) {
        const std::vector<const Key*> first = first_reads(ops);
        if (first.empty()) return;
        for (const Key* key : first) kept_keys_.insert(packed(*key));
        std::vector<std::string> conds;
        if (first.size() <= kResidueBatch) {
            for (const Key* key : first) conds.push_back(condition(*key));
        } else {
            std::string lines;
            for (const Key* key : first) render_key_(*key, key_oids_, lines);
            const KeyTable kt = unit_.insert_keys(table_, layout_.key_columns, std::move(lines), false, first.size(),
                                                  cancel_);
            const std::string keys = column_list(layout_.key_columns);
            conds.push_back((layout_.key_columns.size() == 1 ? keys : "(" + keys + ")") + " IN (" +
                            kt.select(layout_.key_columns) + ")");
        }
        const std::vector<std::string_view> views(conds.begin(), conds.end());
        keep(views);
    }

    // Tells the working tables of other runs which keys this window read
    // back: once its end is durable, their kept rows of those keys stood
    // before changes that are applied, and no replay takes them.
    void mark_reads(std::span<const ResidueOp> ops) {
        if (sources_.empty()) return;
        std::unordered_set<std::string> seen;
        std::vector<const Key*> keys;
        for (const ResidueOp& op : ops) {
            const Key* key = nullptr;
            if (const auto* patch = std::get_if<Patch>(&op); patch && reads(patch->cells)) key = &patch->key;
            if (const auto* rekey = std::get_if<Rekey>(&op); rekey && reads(rekey->cells)) key = &rekey->old_key;
            if (key != nullptr && seen.insert(packed(*key)).second) keys.push_back(key);
        }
        mark_read(unit_, sources_, layout_.key_columns, read_mark_lines(keys, span_.end), cancel_);
    }

    static bool reads(std::span<const Cell> cells) {
        return std::any_of(cells.begin(), cells.end(),
                           [](const Cell& c) { return std::holds_alternative<UnchangedCell>(c); });
    }

    // Copies the member table's rows that meet `conds` into the window's
    // working table, made with its first kept rows. Rows a window kept after
    // its truncate serve only replays that start past it.
    void keep(std::span<const std::string_view> conds) {
        if (conds.empty()) return;
        if (!kept_) kept_ = make_window_table(unit_, table_, layout_, types_, span_, cancel_);
        keep_rows(*kept_, table_, conds, span_.truncate.value_or(0));
    }

    static Error count_mismatch(bool rekey) {
        return Error::transfer(rekey ? "log_based: re-key readback column count mismatch"
                                     : "log_based: masked-update readback column count mismatch");
    }

    std::string_view table_;
    WindowSpan span_;
    std::vector<std::string> row_columns_;
    // Other runs' working tables whose kept rows may serve this window
    // (`take_`: this window takes them), and the answers the values found
    // there point into.
    std::vector<std::string> sources_;
    bool take_ = false;
    std::deque<std::string> left_answers_;
    // Where a run cut short has cleared the member table for a truncate
    // after this window's start: the keys whose first read-back only a kept
    // row may serve.
    std::unordered_set<std::string> only_kept_;
    // The window's working table, made at its first kept row, and the keys
    // whose rows it keeps.
    std::optional<std::string> kept_;
    std::unordered_set<std::string> kept_keys_;
    // The keys read back so far in this window.
    std::unordered_set<std::string> read_keys_;
};

// ---- one window of a member table ----

// The keys an insert-only replica's window writes again: a tombstone of the
// window's version would hide their new version. The residue deletes its
// keys itself.
std::unordered_set<std::string> rewritten_keys(const Collapsed& w, const Layout& layout) {
    std::unordered_set<std::string> written;
    for (const pgo::Tuple& row : w.rows) written.insert(packed(row_key_refs(row, layout.key_idx)));
    for (const ResidueOp& op : w.residue) {
        if (const auto* p = std::get_if<Patch>(&op)) written.insert(packed(p->key));
        if (const auto* r = std::get_if<Rekey>(&op)) {
            written.insert(packed(r->old_key));
            written.insert(packed(r->new_key));
        }
        if (const auto* u = std::get_if<Upsert>(&op)) written.insert(packed(key_of_cells(u->cells, layout.key_idx)));
        if (const auto* d = std::get_if<DeleteOp>(&op)) written.insert(packed(d->key));
    }
    return written;
}

// Every key the window deletes or rewrites, for the run's key table: the
// deleted keys, then the keys of the final images.
std::string render_key_lines(const WindowPlan& plan, const Collapsed& w) {
    std::string lines;
    lines.reserve(kKeyBuf);
    Form put = plan.keys();
    for (const Key& key : w.deletes) put.key(key, lines);
    for (const pgo::Tuple& row : w.rows) put.key(row_key_refs(row, plan.layout().key_idx), lines);
    return lines;
}

// The final images as RowBinary, rendered in one pass with the column plan
// made once.
void render_images_rb(const WindowPlan& plan, std::span<const pgo::Tuple> rows, std::optional<uint64_t> version,
                      std::string& out) {
    std::string suffix;
    if (version) plan.rows().end(suffix, *version, 0);
    try {
        render_ch_rows_rb(rows, *plan.row_rb, suffix, out);
    } catch (const Error& e) {
        if (e.kind() != ErrorKind::Transfer) throw;
        for (const pgo::Tuple& row : rows)
            if (auto told = unholdable(plan.dest_table, plan.layout(), row.to_cells(), plan.binary)) throw *told;
        // A cell's own refusal names its column; the table is this window's.
        if (e.message().starts_with("column "))
            throw Error::transfer("log_based: " + std::string(plan.dest_table) + ": " + e.message());
        throw;
    }
}

// The final images as TabSeparated lines.
void render_images_text(const WindowPlan& plan, std::span<const pgo::Tuple> rows, std::optional<uint64_t> version,
                        std::string& out) {
    const Form form = plan.rows();
    for (const pgo::Tuple& row : rows) {
        render_named(plan, row, [&] { form.row(row, out); });
        if (version) form.end(out, *version, 0);
    }
}

// The window's final images; `version`: an insert-only replica's, which
// ends each row with it and the not-deleted flag.
std::string render_images(const WindowPlan& plan, const Collapsed& w, std::optional<uint64_t> version) {
    std::string images;
    if (w.rows.empty()) return images;
    images.reserve(kRowBuf);
    if (plan.row_rb) {
        render_images_rb(plan, w.rows, version, images);
    } else {
        render_images_text(plan, w.rows, version, images);
    }
    return images;
}

// An insert-only replica's tombstones at `version`: the deleted keys the
// window does not write again.
std::string render_tombstones(const WindowPlan& plan, const Collapsed& w, uint64_t version) {
    std::string out;
    if (w.deletes.empty()) return out;
    const std::unordered_set<std::string> written = rewritten_keys(w, plan.layout());
    Form put = plan.keys();
    for (const Key& key : w.deletes) {
        if (written.contains(packed(key))) continue;
        if (out.empty()) out.reserve(kKeyBuf);
        put.key(key, out);
        put.end(out, version, 1);
    }
    return out;
}

// A window rendered whole before its first write: a value the renderers
// refuse leaves the table as it was.
struct RenderedWindow {
    std::string images;              // the final images, in the rows' form
    std::string tombstones;          // an insert-only replica's, in the keys' form
    std::optional<Residue> residue;  // checked, applied after the bulk writes
};

RenderedWindow render_window(ChUnit& unit, const WindowPlan& plan, bool insert_only, const Collapsed& w,
                             WindowSpan span, const platform::CancelToken& cancel) {
    RenderedWindow r;
    r.images = render_images(plan, w, insert_only ? std::optional<uint64_t>(span.end) : std::nullopt);
    if (insert_only) r.tombstones = render_tombstones(plan, w, span.end);
    if (!w.residue.empty()) {
        r.residue.emplace(unit, plan.dest_table, plan.layout(), plan.types, plan.binary, insert_only, span, cancel);
        r.residue->check(w.residue);
    }
    return r;
}

// The window's keys going into the run's key table (a working table of the
// run, not the destination) on a thread of their own while the rows are
// rendered; no other call is made on the unit until it is joined.
class KeyTableFill {
public:
    KeyTableFill(ChUnit& unit, const WindowPlan& plan, std::string lines, uint64_t rows,
                 const platform::CancelToken& cancel)
        : task_(platform::Task<KeyTable>::spawn(
              cancel, [&unit, &layout = plan.layout(), dest_table = plan.dest_table, body = std::move(lines),
                       rb = plan.key_rb.has_value(), rows](const platform::CancelToken& c) mutable {
                  return unit.insert_keys(dest_table, layout.key_columns, std::move(body), rb, rows, c);
              })) {}

    [[nodiscard]] KeyTable join(const platform::CancelToken& cancel) {
        platform::TaskResult<KeyTable> in = task_.join(cancel);
        if (!in.ok()) {
            if (in.error().payload) std::rethrow_exception(in.error().payload);
            throw Error::cancelled("log_based: the key table's insert: " + in.error().reason);
        }
        return std::move(in.value());
    }

private:
    platform::Task<KeyTable> task_;
};

// When each step of a window's write ended, for the "[apply]" line.
struct WriteTimes {
    steady_clock::time_point start, cleared, deleted, inserted;
};

// One fenced DELETE of the rows whose keys the key table holds.
void delete_keyed(ChUnit& unit, const WindowPlan& plan, const KeyTable& kt, const platform::CancelToken& cancel) {
    const std::vector<std::string>& key_columns = plan.layout().key_columns;
    const std::string keys = column_list(key_columns);
    const std::string lhs = key_columns.size() == 1 ? keys : "(" + keys + ")";
    unit.delete_owned(plan.dest_table, lhs + " IN (" + kt.select(key_columns) + ")", cancel);
}

// The rendered images, then the tombstones, each as one fenced INSERT.
void insert_rendered(ChUnit& unit, const WindowPlan& plan, bool insert_only, const Collapsed& w, RenderedWindow& r,
                     const platform::CancelToken& cancel) {
    const Layout& layout = plan.layout();
    if (!w.rows.empty()) {
        const std::vector<std::string> columns = insert_only ? insert_only_cols(layout.columns) : layout.columns;
        if (plan.row_rb) {
            unit.insert_owned_rb(plan.dest_table, columns, std::move(r.images), cancel);
        } else {
            unit.insert_owned(plan.dest_table, columns, std::move(r.images), cancel);
        }
    }
    if (!r.tombstones.empty()) {
        const std::vector<std::string> columns = insert_only_cols(layout.key_columns);
        if (plan.key_rb) {
            unit.insert_owned_rb(plan.dest_table, columns, std::move(r.tombstones), cancel);
        } else {
            unit.insert_owned(plan.dest_table, columns, std::move(r.tombstones), cancel);
        }
    }
}

void print_apply_line(std::string_view table, const Collapsed& w, const WriteTimes& t) {
    const steady_clock::time_point end = steady_clock::now();
    std::fprintf(stderr,
                 "[apply] %s up=%zu del=%zu res=%zu trunc=%.1fms clear=%.1fms ins=%.1fms residue=%.1fms "
                 "total=%.1fms\n",
                 std::string(table).c_str(), w.rows.size(), w.deletes.size(), w.residue.size(),
                 ms(t.cleared - t.start), ms(t.deleted - t.cleared), ms(t.inserted - t.deleted), ms(end - t.inserted),
                 ms(end - t.start));
}

// Writes a rendered window (`span`) to the member table: the truncate, the
// keyed DELETE (`kt`: the window's keys), the final images and tombstones,
// then the residue. A date the server holds no value for fails the window
// first.
void write_window(ChUnit& unit, const WindowPlan& plan, bool insert_only, const Collapsed& w, RenderedWindow& r,
                  const std::optional<KeyTable>& kt, const WindowSpan& span, steady_clock::time_point start,
                  const platform::CancelToken& cancel) {
    const Layout& layout = plan.layout();
    WriteTimes t{.start = start};
    if (!w.rows.empty())
        unit.check_dates(plan.dest_table, insert_only ? insert_only_cols(layout.columns) : layout.columns, r.images,
                         plan.row_rb.has_value(), cancel);
    if (w.truncate) {
        // Told before the member table is cleared: a run cut short after the
        // clear leaves no row from before the truncate, which a replay that
        // ends before it must know.
        std::string made = make_window_table(unit, plan.dest_table, layout, plan.types, span, cancel);
        if (r.residue) r.residue->keep_in(std::move(made));
        unit.clear_owned(plan.dest_table, cancel);
    }
    t.cleared = steady_clock::now();
    if (kt) delete_keyed(unit, plan, *kt, cancel);
    t.deleted = steady_clock::now();
    insert_rendered(unit, plan, insert_only, w, r, cancel);
    t.inserted = steady_clock::now();
    if (r.residue) r.residue->run(w.residue);
    if (run_context::debug()) print_apply_line(plan.dest_table, w, t);
}

}  // namespace
}  // namespace detail

std::string readback_sql(std::string_view table, std::span<const std::string> columns,
                         std::span<const std::string_view> key_conditions, bool insert_only) {
    using namespace detail;
    std::string tag = "multiIf(", where;
    for (size_t i = 0; i < key_conditions.size(); ++i) {
        const std::string cond = "(" + std::string(key_conditions[i]) + ")";
        tag += cond + ", " + std::to_string(i) + ", ";
        where += (i ? " OR " : "") + cond;
    }
    tag += std::to_string(key_conditions.size()) + ")";
    std::string sql = "SELECT " + tag + " AS _quarry_tag, " + column_list(columns);
    if (insert_only) sql += ", _quarry_deleted";
    sql += " FROM " + ch_ident(table) + " WHERE " + where;
    if (insert_only) sql += " ORDER BY _quarry_ver DESC";
    return sql + " LIMIT 1 BY _quarry_tag FORMAT TabSeparated";
}

Applied apply_unit(ChUnit& unit, std::string_view dest_table, std::string_view source_id,
                   const TableWindow<Collapsed>* part, uint64_t position, bool binary,
                   const platform::CancelToken& cancel, uint64_t start) {
    using namespace detail;
    const steady_clock::time_point began = steady_clock::now();
    ChStore& store = unit.store();
    store.refuse_clustered(dest_table, cancel);
    if (part == nullptr)
        return {0, lease::Watermark::set(std::string(dest_table), std::string(source_id), position, 0)};

    const Collapsed& w = part->body;
    const WindowPlan plan = plan_window(unit, dest_table, *part, binary, cancel);
    // Every image is checked before the first write: a value the destination
    // would cut leaves the table as it was.
    refuse_cut_window(dest_table, plan.layout(), plan.types, w, binary);
    const bool insert_only = store.detect_insert_only(dest_table, cancel);

    // The keys of a plain replica's keyed DELETE go into the key table while
    // the rest of the window is rendered; the destination's first write
    // waits for both.
    std::optional<KeyTableFill> keys_in;
    if (!insert_only && (!w.deletes.empty() || !w.rows.empty()))
        keys_in.emplace(unit, plan, render_key_lines(plan, w), w.deletes.size() + w.rows.size(), cancel);
    WindowSpan span{start, position, std::nullopt};
    // A truncate whose commit is not known commits at the window's end at
    // the latest.
    if (w.truncate) span.truncate = w.truncated_at > start && w.truncated_at <= position ? w.truncated_at : position;
    RenderedWindow rendered = render_window(unit, plan, insert_only, w, span, cancel);
    std::optional<KeyTable> kt;
    if (keys_in) kt = keys_in->join(cancel);
    if (rendered.residue) rendered.residue->refuse_reads_a_later_truncate_cleared(w);

    write_window(unit, plan, insert_only, w, rendered, kt, span, began, cancel);
    return {w.events, lease::Watermark::set(std::string(dest_table), std::string(source_id), position, w.events)};
}

}  // namespace quarry::logbased::dest_ch
