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

// The residue of a part staged in arrival order: each change's missing
// values read back from what the transaction staged before it (its newest
// change of the key), else from the member table, and the change staged as
// a whole image or a delete. Chunks of distinct keys as in the apply.
class StagedResidue : ResidueChunks {
public:
    StagedResidue(ChUnit& unit, ChStaging& st, const std::map<std::string, std::string>& types, bool binary,
                  bool insert_only, const platform::CancelToken& cancel)
        : ResidueChunks(unit, *st.layout, types, binary, insert_only, cancel), st_(st) {}

    void run(std::span<const ResidueOp> ops) {
        chunks(ops, [&](std::vector<Step>& chunk) { stage_chunk(chunk); });
    }

private:
    void stage_chunk(std::vector<Step>& chunk) {
        std::vector<size_t> asking;
        std::vector<size_t> read_cols;
        read_backs(chunk, asking, read_cols);
        // Per asking op: unknown yet, gone, or the values.
        enum class Found : uint8_t { Unknown, Gone, Values };
        std::vector<Found> state(asking.size(), Found::Unknown);
        std::vector<std::vector<std::string_view>> found(asking.size());
        std::string staged_answer, dest_answer;
        std::deque<std::string> left_answers;
        if (!asking.empty()) {
            std::vector<std::string> names;
            for (const size_t p : read_cols) names.push_back(layout_.columns[p]);
            std::string tag = "multiIf(", where;
            for (size_t j = 0; j < asking.size(); ++j) {
                const std::string cond = "(" + chunk[asking[j]].cond + ")";
                tag += cond + ", " + std::to_string(j) + ", ";
                where += (j ? " OR " : "") + cond;
            }
            tag += std::to_string(asking.size()) + ")";
            // The newest change the transaction staged for each key.
            staged_answer = unit_.read("SELECT " + tag + " AS _quarry_tag, " + column_list(names) + ", " +
                                           std::string(kStagedOp) + " FROM " + ch_ident(st_.table) + " WHERE " +
                                           live_changes(st_) + " AND (" + where + ") ORDER BY " +
                                           std::string(kStagedSeq) + " DESC LIMIT 1 BY _quarry_tag FORMAT TabSeparated",
                                       cancel_);
            parse_tagged(staged_answer, read_cols.size() + 1, asking.size(),
                         [&](size_t j, std::vector<std::string_view>& fields) {
                             if (state[j] != Found::Unknown) return;
                             const bool gone = fields.back() != std::to_string(kImage);
                             fields.pop_back();
                             state[j] = gone ? Found::Gone : Found::Values;
                             found[j] = std::move(fields);
                         });
            // The keys the transaction has not touched yet: their first
            // read-back at or after the transaction's first part is the
            // change that a valid kept row of another run's working table
            // stood before, which the member table may no longer show (that
            // run deleted the row, or went on to change it); else the member
            // table's row, unless a run cut short cleared it for a truncate
            // after the transaction's first part. None after a staged
            // truncate.
            std::vector<size_t> rest;
            for (size_t j = 0; j < asking.size(); ++j)
                if (state[j] == Found::Unknown) rest.push_back(j);
            if (!rest.empty() && st_.truncated == 0) {
                for (const std::string& left : st_.sources) {
                    std::vector<size_t> still;
                    for (const size_t j : rest)
                        if (state[j] == Found::Unknown) still.push_back(j);
                    if (still.empty()) break;
                    std::vector<std::string_view> conds;
                    for (const size_t j : still) conds.push_back(chunk[asking[j]].cond);
                    const std::string* answer = read_left_copies(left, names, conds, st_.from, left_answers);
                    if (answer == nullptr) continue;
                    std::vector<std::string_view> kept;
                    parse_tagged(*answer, read_cols.size(), still.size(),
                                 [&](size_t r, std::vector<std::string_view>& fields) {
                                     const size_t j = still[r];
                                     if (state[j] != Found::Unknown) return;
                                     state[j] = Found::Values;
                                     found[j] = std::move(fields);
                                     kept.push_back(chunk[asking[j]].cond);
                                 });
                    keep_left_rows(st_.table, left, kept, st_.from);
                }
                std::vector<size_t> asked_dest;
                std::vector<std::string_view> conds;
                for (const size_t j : rest) {
                    if (state[j] != Found::Unknown) continue;
                    if (st_.cleared_later) throw cleared_by_a_later_truncate(st_.dest_table);
                    asked_dest.push_back(j);
                    conds.push_back(chunk[asking[j]].cond);
                }
                if (!asked_dest.empty()) {
                    dest_answer = unit_.read(readback_sql(st_.dest_table, names, conds, insert_only_), cancel_);
                    parse_tagged(dest_answer, read_cols.size() + (insert_only_ ? 1 : 0), asked_dest.size(),
                                 [&](size_t r, std::vector<std::string_view>& fields) {
                                     const size_t j = asked_dest[r];
                                     if (state[j] != Found::Unknown) return;
                                     if (insert_only_) {
                                         const bool deleted = fields.back() == "1";
                                         fields.pop_back();
                                         if (deleted) {
                                             state[j] = Found::Gone;
                                             return;
                                         }
                                     }
                                     state[j] = Found::Values;
                                     found[j] = std::move(fields);
                                 });
                    // The rows read back are kept as they are, whole: the
                    // commit's writes may replace them.
                    std::vector<std::string_view> found_conds;
                    for (const size_t j : asked_dest)
                        if (state[j] == Found::Values) found_conds.push_back(chunk[asking[j]].cond);
                    keep_rows(st_.table, st_.dest_table, found_conds, 0);
                }
            }
        }

        std::string images, deletes;
        const auto stage_delete = [&](const Key& key) {
            render_key_(key, key_oids_, deletes);
            staged_suffix(deletes, st_.next++, kDelete);
        };
        for (size_t i = 0, asked = 0; i < chunk.size(); ++i) {
            Step& s = chunk[i];
            if (!s.positions.empty()) {
                const size_t j = asked++;
                if (state[j] != Found::Values) throw masked_row_missing();
                fill_unchanged(s.cells, s.positions, read_cols, found[j]);
                // The transaction's reads, for the marks its commit leaves
                // in the working tables it may have read kept rows from.
                if (!st_.sources.empty()) {
                    render_key_(s.key, key_oids_, deletes);
                    staged_suffix(deletes, 0, kReadKey);
                }
            }
            if (s.rekey || !s.writes) stage_delete(s.key);
            if (!s.writes) continue;
            named(st_.dest_table, layout_, s.cells, binary_, [&] { render_step(s, images); });
            staged_suffix(images, st_.next++, kImage);
        }
        if (!deletes.empty())
            unit_.insert_owned(st_.table, staged_cols(layout_.key_columns), std::move(deletes), cancel_);
        if (!images.empty()) unit_.insert_owned(st_.table, staged_cols(layout_.columns), std::move(images), cancel_);
    }

    ChStaging& st_;
};


// The unit's working table of the transaction whose staged changes start
// at `from`: made at its first part, with the other runs' working tables its
// reads may take kept rows from. A later part must be of the same table and
// columns.
ChStaging& staging_for(ChUnit& unit, const WindowPlan& plan, uint64_t from, const platform::CancelToken& cancel) {
    std::optional<ChStaging>& st = unit.staging();
    if (!st) {
        std::vector<std::string> sources = replay_sources(unit, plan.dest_table, from, cancel);
        const bool cleared = cleared_later(unit, plan.dest_table, from, cancel);
        st = make_staging(unit, plan.dest_table, plan.shape, plan.types, cancel);
        st->from = from;
        st->sources = std::move(sources);
        st->cleared_later = cleared;
    } else if (st->dest_table != plan.dest_table || st->layout->columns != plan.layout().columns ||
               st->layout->key_columns != plan.layout().key_columns) {
        throw Error::transfer("log_based: " + std::string(plan.dest_table) +
                              ": the table's columns changed inside a transaction larger than QUARRY_TX_BUF_BYTES — "
                              "raise QUARRY_TX_BUF_BYTES above the transaction's size and re-run");
    }
    return *st;
}

void stage_truncate(ChUnit& unit, ChStaging& st, const platform::CancelToken& cancel) {
    st.truncated = st.next++;
    std::string line = std::to_string(st.truncated) + "\t" + std::to_string(kTruncate) + "\n";
    unit.insert_owned(st.table, staged_cols({}), std::move(line), cancel);
}

// The part's deleted keys, each a change of its own.
void stage_deletes(ChUnit& unit, ChStaging& st, const WindowPlan& plan, std::span<const Key> deletes,
                   const platform::CancelToken& cancel) {
    std::string keys;
    keys.reserve(kKeyBuf);
    Form put = plan.keys();
    for (const Key& key : deletes) {
        put.key(key, keys);
        put.end(keys, st.next++, kDelete);
    }
    const std::vector<std::string> cols = staged_cols(plan.layout().key_columns);
    if (plan.key_rb) {
        unit.insert_owned_rb(st.table, cols, std::move(keys), cancel);
    } else {
        unit.insert_owned(st.table, cols, std::move(keys), cancel);
    }
}

// The part's final images, each a change of its own.
void stage_images(ChUnit& unit, ChStaging& st, const WindowPlan& plan, std::span<const pgo::Tuple> rows,
                  const platform::CancelToken& cancel) {
    std::string images;
    images.reserve(kRowBuf);
    const Form form = plan.rows();
    for (const pgo::Tuple& row : rows) {
        render_named(plan, row, [&] { form.row(row, images); });
        form.end(images, st.next++, kImage);
    }
    const std::vector<std::string> cols = staged_cols(plan.layout().columns);
    if (plan.row_rb) {
        unit.insert_owned_rb(st.table, cols, std::move(images), cancel);
    } else {
        unit.insert_owned(st.table, cols, std::move(images), cancel);
    }
}

}  // namespace
}  // namespace detail

uint64_t stage_part(ChUnit& unit, std::string_view dest_table, const TableWindow<Collapsed>* part, bool binary,
                    uint64_t start, const platform::CancelToken& cancel) {
    using namespace detail;
    ChStore& store = unit.store();
    store.refuse_clustered(dest_table, cancel);
    if (part == nullptr) return 0;
    const Collapsed& w = part->body;
    const WindowPlan plan = plan_window(unit, dest_table, *part, binary, cancel);
    ChStaging& st = staging_for(unit, plan, start, cancel);
    // The working table has the member table's types: a value they would
    // cut is refused here as the apply refuses it.
    refuse_cut_window(dest_table, plan.layout(), plan.types, w, binary);

    // In the apply's order: the truncate, the deleted keys, the final
    // images, then the residue.
    if (w.truncate) stage_truncate(unit, st, cancel);
    if (!w.deletes.empty()) stage_deletes(unit, st, plan, w.deletes, cancel);
    if (!w.rows.empty()) stage_images(unit, st, plan, w.rows, cancel);
    if (!w.residue.empty()) {
        StagedResidue residue(unit, st, plan.types, binary, store.detect_insert_only(dest_table, cancel), cancel);
        residue.run(w.residue);
    }
    // A fresh reading after the part's writes: the unit may wait for the
    // next part as long as its claim holds, not only as long as this pin.
    unit.keep(true, cancel);
    return w.events;
}

void apply_staged(ChUnit& unit, uint64_t position, const platform::CancelToken& cancel) {
    using namespace detail;
    const bool debug = run_context::debug();
    const steady_clock::time_point start = steady_clock::now();
    std::optional<ChStaging>& st = unit.staging();
    if (!st) throw Error::transfer("log_based: internal: no staged transaction to apply");
    ChStore& store = unit.store();
    const std::string& dest_table = st->dest_table;
    const Layout& layout = *st->layout;
    const bool insert_only = store.detect_insert_only(dest_table, cancel);
    const std::string cols = column_list(layout.columns);
    const std::string keys = column_list(layout.key_columns);
    const std::string live = live_changes(*st);
    // Each key's newest change, found by the server.
    const std::string newest = "(SELECT " + cols + ", " + std::string(kStagedOp) + " FROM " + ch_ident(st->table) +
                               " WHERE " + live + " ORDER BY " + std::string(kStagedSeq) + " DESC LIMIT 1 BY " + keys +
                               ")";
    const auto image_of = [&](uint8_t op) { return " WHERE " + std::string(kStagedOp) + " = " + std::to_string(op); };

    // Before the member table changes: the working table covers the
    // positions up to the commit (its kept rows serve any replay until that
    // is durable; with a truncate, the table holds no row from before it
    // until then), and the working tables this transaction read kept rows
    // from learn which keys it read, so that no replay past the commit takes
    // those rows again.
    std::string marks = std::to_string(position) + "\t" + std::to_string(kTo) + "\n";
    if (st->truncated != 0) marks += std::to_string(position) + "\t" + std::to_string(kCleared) + "\n";
    unit.insert_owned(st->table, staged_cols({}), std::move(marks), cancel);
    store.own_table(dest_table, st->table, position);
    for (const std::string& left : st->sources) {
        unit.keep(false, cancel);
        (void)unit.exec_owned("INSERT INTO " + ch_ident(left) + " (" + keys + ", " + std::string(kStagedSeq) + ", " +
                                  std::string(kStagedOp) + ") SELECT DISTINCT " + keys + ", toUInt64(" +
                                  std::to_string(position) + "), toUInt8(" + std::to_string(kRead) + ") FROM " +
                                  ch_ident(st->table) + " WHERE " + std::string(kStagedOp) + " = " +
                                  std::to_string(kReadKey) + " AND " + unit.pred(),
                              cancel);
    }
    if (st->truncated != 0) unit.clear_owned(dest_table, cancel);
    const steady_clock::time_point cleared = steady_clock::now();
    if (!insert_only) {
        const KeyTable kt = unit.insert_keys_from(dest_table, layout.key_columns,
                                                  ch_ident(st->table) + " WHERE " + live, st->next - 1, cancel);
        const std::string lhs = layout.key_columns.size() == 1 ? keys : "(" + keys + ")";
        unit.delete_owned(dest_table, lhs + " IN (" + kt.select(layout.key_columns) + ")", cancel);
    }
    const steady_clock::time_point deleted = steady_clock::now();
    unit.keep(false, cancel);
    if (!insert_only) {
        (void)unit.exec_owned("INSERT INTO " + ch_ident(dest_table) + " (" + cols + ") SELECT " + cols + " FROM " +
                                  newest + image_of(kImage) + " AND " + unit.pred(),
                              cancel);
    } else {
        // New versions at the commit's position, tombstones for the keys
        // whose newest change is a delete.
        const std::string ver = std::to_string(position);
        (void)unit.exec_owned("INSERT INTO " + ch_ident(dest_table) + " (" + cols +
                                  ", _quarry_ver, _quarry_deleted) SELECT " + cols + ", toUInt64(" + ver +
                                  "), toUInt8(0) FROM " + newest + image_of(kImage) + " AND " + unit.pred(),
                              cancel);
        unit.keep(false, cancel);
        (void)unit.exec_owned("INSERT INTO " + ch_ident(dest_table) + " (" + keys +
                                  ", _quarry_ver, _quarry_deleted) SELECT " + keys + ", toUInt64(" + ver +
                                  "), toUInt8(1) FROM " + newest + image_of(kDelete) + " AND " + unit.pred(),
                              cancel);
    }
    if (debug) {
        const steady_clock::time_point end = steady_clock::now();
        std::fprintf(stderr, "[apply] %s staged=%llu trunc=%s clear=%.1fms delete=%.1fms ins=%.1fms total=%.1fms\n",
                     dest_table.c_str(), static_cast<unsigned long long>(st->next - 1),
                     st->truncated != 0 ? "yes" : "no", ms(cleared - start), ms(deleted - cleared), ms(end - deleted),
                     ms(end - start));
    }
}

void list_left(ChUnit& unit, std::string_view dest_table, const platform::CancelToken& cancel) {
    (void)detail::left_tables(unit, dest_table, cancel);
}

void drop_durable(ChUnit& unit, std::span<const lease::Watermark> marks, const platform::CancelToken& cancel) {
    using namespace detail;
    ChStore& store = unit.store();
    for (const lease::Watermark& mark : marks) {
        if (mark.kind != lease::Watermark::Kind::Set) continue;
        for (const std::string& name : store.take_durable(mark.dest_table, mark.position)) {
            (void)store.conn().exec("DROP TABLE IF EXISTS " + ch_ident(name), clickhouse::Idempotent::Yes, cancel);
            store.forget_shape(name);
        }
    }
}

}  // namespace quarry::logbased::dest_ch

