/*
 * Works out which events of a changelog window still need appending, which rows of an earlier
 * attempt stay and where trimming starts, so that a replay numbers its rows as the first attempt
 * did. The destination's text answers are parsed strictly into markers and stamp facts, and
 * contradictory ones throw. Memo keeps the marker and ceiling per table and source: probed must
 * come before plan, and ask tells whether plan needs facts. Afterwards committed records the
 * attempt, either directly or through hold and settle. One mutex guards both maps.
 */
#include "core/logbased/replay.h"

#include <limits>
#include <string>
#include <tuple>

#include "core/common/decimal.h"
#include "core/common/error.h"
#include "platform/utf8.h"

namespace quarry::logbased::replay {

namespace {

// Sums of seqs are made in 64 bits and compared with this before they are narrowed to uint32_t.
constexpr uint64_t kSeqMax = std::numeric_limits<uint32_t>::max();

std::string joined(std::span<const std::string_view> fields) {
    std::string out;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out += '\t';
        out += fields[i];
    }
    return out;
}

// A count and its max seq ("-1" for none), which must agree.
std::pair<uint64_t, std::optional<uint32_t>> counted_seq(std::span<const std::string_view> fields,
                                                         std::string_view count, std::string_view seq) {
    const uint64_t n = count_of("a stamp's row count", count);
    std::optional<uint32_t> max;
    const std::string_view t = platform::trim_unicode(seq);
    if (t != "-1") {
        auto v = parse_u64(t);
        if (!v || *v > kSeqMax) throw bad_answer("a stamp's max seq", seq);
        max = static_cast<uint32_t>(*v);
    }
    // "0" with "-1" passes and so does "3" with "7"; "0" with "7", or "3" with "-1", contradicts
    // itself.
    if ((n == 0) != !max) throw bad_answer("a stamp's facts", joined(fields));
    return {n, max};
}

std::string num(uint64_t v) { return std::to_string(v); }

Error range_error(std::string_view table, uint64_t start, uint64_t base, uint64_t events) {
    return Error::transfer("log_based: " + std::string(table) + ": the window at " + num(start) +
                           " would number its events past _quarry_seq's range (" + num(base) + " + " + num(events) +
                           " > " + num(kSeqMax) + ")");
}

}  // namespace

Error bad_answer(std::string_view what, std::string_view text) {
    return Error::transfer("log_based: the destination answered " + platform::debug_quoted(text) + " for " +
                           std::string(what));
}

// Whitespace around the number is tolerated; other text that does not parse throws, so a malformed
// answer is not mistaken for zero.
uint64_t count_of(std::string_view what, std::string_view text) {
    auto v = parse_u64(platform::trim_unicode(text));
    if (!v) throw bad_answer(what, text);
    return *v;
}

// Expects five fields in this order: the stamp's rows and max seq, the same pair counted from a
// base, and the distinct seqs.
StampFacts parse_facts(std::span<const std::string_view> fields) {
    if (fields.size() != 5) throw bad_answer("a stamp's facts", joined(fields));
    StampFacts f;
    std::tie(f.rows, f.max_seq) = counted_seq(fields, fields[0], fields[1]);
    std::tie(f.rows_from_base, f.max_seq_from_base) = counted_seq(fields, fields[2], fields[3]);
    f.distinct_seqs = count_of("a stamp's distinct seqs", fields[4]);
    if (f.rows_from_base > f.rows || f.distinct_seqs > f.rows) throw bad_answer("a stamp's facts", joined(fields));
    return f;
}

// With no rows, `highest` is not parsed at all, so an empty log may answer anything there.
std::optional<uint64_t> parse_ceiling(std::string_view rows, std::string_view highest) {
    if (count_of("the log's row count", rows) == 0) return std::nullopt;
    return count_of("the log's highest stamp", highest);
}

std::optional<Pending> parse_pending(std::string_view count, std::string_view start, std::string_view seq_base,
                                     std::string_view events) {
    if (count_of("the marker count", count) == 0) return std::nullopt;
    Pending p;
    p.start = count_of("a marker's start", start);
    const uint64_t base = count_of("a marker's seq_base", seq_base);
    if (base > kSeqMax) throw bad_answer("a marker's seq_base", seq_base);
    // A marker with zero events leaves seq_base unset, which replay_plan takes as an unknown base;
    // the range check above applies even so.
    if (count_of("a marker's events", events) != 0) p.seq_base = static_cast<uint32_t>(base);
    return p;
}

// The marker's start against the window's picks the case: none or an earlier one means a first
// attempt, an equal one a replay, a later one an error. The base stays in 64 bits until the range
// check near the end.
ReplayPlan replay_plan(std::string_view table, const std::optional<Pending>& marker,
                       const std::optional<StampFacts>& facts, Window window, uint64_t events) {
    const uint64_t start = window.start;
    ReplayPlan plan;
    uint64_t base = 0;
    if (!marker || marker->start < start) {
        // No attempt at this window: number on from the stamp's highest seq.
        if (facts && facts->max_seq) {
            // A stamp whose highest seq is 41 gives base 42; at the maximum there is no next
            // number.
            if (*facts->max_seq == kSeqMax) throw range_error(table, start, kSeqMax, events);
            base = uint64_t{*facts->max_seq} + 1;
        }
        plan.appends = events > 0;
    } else if (marker->start > start) {
        throw Error::transfer(
            "log_based: " + std::string(table) + ": the destination records an append attempt at position " +
            num(marker->start) + ", past this window's start " + num(start) +
            " \u2014 the watermark was moved backwards. Either put it back, or delete this table's "
            "rows with _quarry_lsn >= " +
            num(start) + " AND _quarry_op != 'B' together with its _quarry_cdc_pending rows, then re-run.");
    } else {
        // This window was attempted before: keep what it wrote, if whole.
        if (!facts)
            throw Error::transfer("log_based: " + std::string(table) + ": internal: replaying the window at " +
                                  num(start) + " needs the facts at its stamp");
        if (marker->seq_base) {
            // Without a recorded base numbering starts at 0, accepted only when no two rows of the
            // stamp share a seq.
            base = *marker->seq_base;
        } else if (facts->rows != facts->distinct_seqs) {
            throw Error::transfer("log_based: " + std::string(table) +
                                  ": a 0.56.0 run was interrupted while appending the window at " + num(start) +
                                  ", and rows of an older version share that stamp; quarry cannot tell them apart. "
                                  "Inspect `SELECT _quarry_at, count(), min(_quarry_seq), max(_quarry_seq) FROM " +
                                  std::string(table) + " WHERE _quarry_lsn = " + num(start) +
                                  " AND _quarry_op != 'B' GROUP BY 1`, delete the newest group, clear this table's "
                                  "_quarry_cdc_pending rows, and re-run.");
        }
        const uint64_t n = facts->rows_from_base;
        // Rows count as whole when their max seq fits their number: from base 10, three rows must
        // end at 12, and an end at 13 means a gap. Testing n - 1 first keeps the sum from
        // wrapping.
        const bool contiguous = n == 0 || (n - 1 <= kSeqMax && base + n - 1 <= kSeqMax && facts->max_seq_from_base &&
                                           *facts->max_seq_from_base == base + n - 1);
        if (!contiguous) {
            // With a gap nothing from the base on is kept, and the whole window is appended again.
            plan.trim_from = static_cast<uint32_t>(base);
            plan.appends = events > 0;
        } else if (n <= events) {
            // With base 10 and 5 events, 3 rows found are skipped and the other 2 follow as 13 and
            // 14; 5 found leave nothing to append.
            plan.skip = n;
            plan.appends = n < events;
        } else {
            // More rows than events: with base 10, 5 events and 7 rows, the first 5 stay and
            // trimming starts at 15. The check comes before the cast, which would otherwise cut
            // off high bits.
            if (base + events > kSeqMax) throw range_error(table, start, base, events);
            plan.trim_from = static_cast<uint32_t>(base + events);
            plan.skip = events;
        }
    }
    // Testing events alone first keeps base + events from wrapping; passing both tests makes the
    // narrowing of base below lossless.
    if (events > kSeqMax || base + events > kSeqMax) throw range_error(table, start, base, events);
    plan.start = start;
    plan.end = window.end;
    plan.events = events;
    plan.seq_base = static_cast<uint32_t>(base);
    return plan;
}

// The length prefix keeps pairs such as ("ab", "c") and ("a", "bc") apart, which plain joining
// would merge. It is in the machine's own byte order, so the key suits only this process's maps.
std::string Memo::entry_key(std::string_view table, std::string_view source) {
    std::string key;
    const uint64_t len = table.size();
    key.reserve(sizeof len + table.size() + source.size());
    key.append(reinterpret_cast<const char*>(&len), sizeof len);
    key.append(table);
    key.append(source);
    return key;
}

// A marker at this very start asks for facts from its base, or from 0 when it has none. Otherwise
// a start at or below the log's ceiling may already have rows, so facts from 0 are needed. A
// marker past the start is not refused here but in plan.
AskOutcome Memo::ask(std::string_view table, std::string_view source, uint64_t start) const {
    const std::string key = entry_key(table, source);
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return Unprobed{};
    const Entry& e = it->second;
    if (e.pending && e.pending->start == start) return NeedFacts{e.pending->seq_base.value_or(0)};
    if (e.ceiling && start <= *e.ceiling) return NeedFacts{0};
    return Fresh{};
}

// Replaces the entry whole, so a marker left by an earlier commit does not outlive a new probe.
void Memo::probed(std::string_view table, std::string_view source, std::optional<Pending> pending,
                  std::optional<uint64_t> ceiling) {
    std::string key = entry_key(table, source);
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(std::move(key), Entry{ceiling, pending});
}

ReplayPlan Memo::plan(std::string_view table, std::string_view source, const std::optional<StampFacts>& facts,
                      Window window, uint64_t events) const {
    const std::string key = entry_key(table, source);
    std::optional<Pending> marker;
    {
        // The marker is copied out so that planning, which may throw, runs without the lock.
        std::lock_guard lock(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end())
            throw Error::transfer("log_based: " + std::string(table) + ": internal: a changelog plan before its probe");
        marker = it->second.pending;
    }
    return replay_plan(table, marker, facts, window, events);
}

// A plan that appends nothing leaves the old marker in place. Otherwise the window becomes the
// pending one, so asking again for the same start wants facts. An entry forgotten meanwhile is not
// recreated.
void Memo::committed(std::string_view table, std::string_view source, const ReplayPlan& plan) {
    if (!plan.appends) return;
    const std::string key = entry_key(table, source);
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it != entries_.end()) it->second.pending = Pending{plan.start, plan.seq_base};
}

void Memo::forget(std::string_view table, std::string_view source) {
    const std::string key = entry_key(table, source);
    std::lock_guard lock(mutex_);
    entries_.erase(key);
}

// A second hold for the same key replaces the first plan, which is then never committed.
void Memo::hold(std::string_view table, std::string_view source, ReplayPlan plan) {
    std::string key = entry_key(table, source);
    std::lock_guard lock(mutex_);
    held_.insert_or_assign(std::move(key), std::move(plan));
}

// The held plan is taken out whatever the outcome, so it cannot be settled twice. On failure the
// entry goes too, and the next ask answers Unprobed.
void Memo::settle(std::string_view table, std::string_view source, bool ok) {
    const std::string key = entry_key(table, source);
    std::optional<ReplayPlan> plan;
    {
        // The lock ends with this block because forget and committed lock mutex_ themselves.
        std::lock_guard lock(mutex_);
        if (const auto it = held_.find(key); it != held_.end()) {
            plan = std::move(it->second);
            held_.erase(it);
        }
    }
    if (!ok) {
        forget(table, source);
    } else if (plan) {
        committed(table, source, *plan);
    }
}

}  // namespace quarry::logbased::replay
