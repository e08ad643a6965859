#pragma once
// The replay memo of a change-log destination: what is known of each table's
// change log (its latest append marker and its highest stamp), so that every
// window is appended exactly once even when a run died between appending it
// and storing its watermark. Also the parsers of the destination's answers to
// the memo's probes.
//
// A change-log apply, per table and window: `ask`; on `Unprobed` probe the
// destination (`parse_pending`, `parse_ceiling`), call `probed` and ask
// again; on `NeedFacts` read the facts at the window's stamp (`parse_facts`)
// and `plan` with them; on `Fresh` `plan` without. Carry out the plan, then
// `committed` on success or `forget` on failure (and after a bootstrap).

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

namespace quarry {
class Error;
}

namespace quarry::logbased::replay {

// One append marker as the memo knows it. A marker recorded with 0 events
// (and the markers of older versions) has no seq base.
struct Pending {
    uint64_t start = 0;
    std::optional<uint32_t> seq_base;
    bool operator==(const Pending&) const = default;
};

// The change log's rows at one stamp, other than bootstrap ('B') rows,
// counted against a probe base.
struct StampFacts {
    uint64_t rows = 0;
    std::optional<uint32_t> max_seq;  // present exactly when rows > 0
    uint64_t rows_from_base = 0;      // rows with seq >= the probe base
    std::optional<uint32_t> max_seq_from_base;
    uint64_t distinct_seqs = 0;
    bool operator==(const StampFacts&) const = default;
};

// The append of one window to one table. Row i of the window (from 0)
// carries seq_base + i; the destination writes the rows from `skip` on, and
// the marker, only when `appends`.
struct ReplayPlan {
    std::optional<uint32_t> trim_from;  // delete the stamp's rows with seq >= this first
    uint64_t start = 0;                 // the window's start: its rows' stamp
    uint64_t skip = 0;
    uint64_t events = 0;
    uint64_t end = 0;
    uint32_t seq_base = 0;
    bool appends = false;
    bool operator==(const ReplayPlan&) const = default;
};

struct Window {
    uint64_t start = 0;
    uint64_t end = 0;
};

struct Unprobed {
    bool operator==(const Unprobed&) const = default;
};
struct NeedFacts {
    uint32_t probe_base = 0;
    bool operator==(const NeedFacts&) const = default;
};
struct Fresh {
    bool operator==(const Fresh&) const = default;
};
using AskOutcome = std::variant<Unprobed, NeedFacts, Fresh>;

// The one refusal of the answer parsers: "log_based: the destination
// answered {text, quoted} for {what}". The change-log applies' own parsers
// use it too.
[[nodiscard]] Error bad_answer(std::string_view what, std::string_view text);

// A count: decimal digits after an optional '+', within 64 bits, white space
// around allowed. Throws bad_answer with the text as received.
[[nodiscard]] uint64_t count_of(std::string_view what, std::string_view text);

// The five fields of a stamp's facts: row count, max seq (-1 for none), rows
// from the base, their max seq (-1), distinct seqs.
[[nodiscard]] StampFacts parse_facts(std::span<const std::string_view> fields);

// The log's row count and highest stamp; none when the log has no rows.
[[nodiscard]] std::optional<uint64_t> parse_ceiling(std::string_view rows, std::string_view highest);

// The marker count and the latest marker's start, seq base and event count;
// none when there is no marker.
[[nodiscard]] std::optional<Pending> parse_pending(std::string_view count, std::string_view start,
                                                   std::string_view seq_base, std::string_view events);

// The decision of Memo::plan from the table's marker; touches no shared
// state. Throws Error::Transfer when the window cannot be appended.
[[nodiscard]] ReplayPlan replay_plan(std::string_view table, const std::optional<Pending>& marker,
                                     const std::optional<StampFacts>& facts, Window window, uint64_t events);

// One per change-log destination, shared by its apply lanes. The mutex is held
// only to look up, insert, update or remove one entry.
class Memo {
public:
    [[nodiscard]] AskOutcome ask(std::string_view table, std::string_view source, uint64_t start) const;
    void probed(std::string_view table, std::string_view source, std::optional<Pending> pending,
                std::optional<uint64_t> ceiling);
    // Throws Error::Transfer; the memo is left as it was.
    [[nodiscard]] ReplayPlan plan(std::string_view table, std::string_view source,
                                  const std::optional<StampFacts>& facts, Window window, uint64_t events) const;
    void committed(std::string_view table, std::string_view source, const ReplayPlan& plan);
    void forget(std::string_view table, std::string_view source);
    // A window's plan between its apply and the end of its unit: `settle`
    // records it once the unit committed, and forgets the member when it did
    // not, so that its next window probes again.
    void hold(std::string_view table, std::string_view source, ReplayPlan plan);
    void settle(std::string_view table, std::string_view source, bool ok);

private:
    struct Entry {
        std::optional<uint64_t> ceiling;  // highest stamp of the log's non-'B' rows
        std::optional<Pending> pending;   // the latest marker
    };
    // Table and source held as one text: the table's length, then both.
    [[nodiscard]] static std::string entry_key(std::string_view table, std::string_view source);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    std::unordered_map<std::string, ReplayPlan> held_;
};

}  // namespace quarry::logbased::replay
