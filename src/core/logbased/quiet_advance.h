#pragma once
// When a follow whose tables are quiet moves the group's position on: a
// window that holds nothing of the followed tables and reads no transaction
// of theirs ends at the position up to which the server has sent everything,
// and that position is stored at the destination in a unit that writes only
// the state and then confirmed to the slot, so the slot does not hold the
// server's WAL while the rest of the server writes. The drain asks these
// rules at each keep-alive and each quiet turn; they decide on what the
// window knows and nothing else, so that each case can be pinned alone.

#include <chrono>
#include <cstdint>
#include <optional>

namespace quarry::logbased::drain {

// How soon a quiet position moves on: every 10 s, or QUARRY_WINDOW_MAX_SECS
// when that is shorter. Where a watermark alone costs the destination
// (Iceberg, BigQuery: a snapshot, a job) every 10 minutes instead (again at
// most the window's time), and at the 10 s pace once the slot holds 64 MiB of
// WAL past the stored position.
inline constexpr std::chrono::seconds kIdleAdvance{10};
inline constexpr std::chrono::seconds kCostlyIdleAdvance{600};
inline constexpr uint64_t kCostlyIdleBytes = 67108864;

struct IdleAdvance {
    // After this long from the window's start;
    std::chrono::steady_clock::duration every = kIdleAdvance;
    // or after this long once the position to move to lies `soon_bytes` past the start.
    std::chrono::steady_clock::duration soon = kIdleAdvance;
    uint64_t soon_bytes = UINT64_MAX;
    // The size of the source's WAL files when the destination writes into
    // that same WAL (a PostgreSQL destination on the source's server), else
    // 0. Each state write there makes WAL past the position it stores, and
    // so does the server in answer to it (a standby snapshot within 15 s, a
    // checkpoint record, full-page images after it) and the run's claim
    // renewals; the slot shows that WAL only as positions, like any other
    // database's, so the follow cannot tell its own apart. The server frees
    // WAL in whole files: a position that moves on inside the file of the
    // stored one frees nothing, so there the position moves on only into a
    // later file, and a follow alone on its server writes about once per
    // file of its own WAL instead of at every interval.
    uint64_t segment = 0;
};

// The pace of a follow into a destination where a watermark alone costs
// (`costly`) or not, with windows of at most `window_max_secs`; `scale`
// (QUARRY_TEST_IDLE_SCALE, tests only) divides the 10 s and 10 minutes;
// `segment` as IdleAdvance has it.
[[nodiscard]] IdleAdvance idle_advance(bool costly, uint64_t window_max_secs, uint64_t scale = 1,
                                       uint64_t segment = 0) noexcept;

// What a window knows when it asks whether to move the position on.
struct QuietWindow {
    uint64_t start = 0;
    // How far the server has sent everything (its keep-alives, or the
    // window's own end when that is further).
    uint64_t known = 0;
    // A member's stored watermark above the start: the window ends there at
    // the latest.
    std::optional<uint64_t> cut_at;
    std::chrono::steady_clock::time_point opened;
    // The window took a committed change of a followed table.
    bool holds_changes = false;
    // Changes of the followed tables of a transaction are in hand, its
    // commit not yet.
    bool in_transaction = false;
    // A streamed transaction, still running at the source, holds changes
    // of the followed tables: its commit may yet come at any position.
    bool streaming = false;
    // Part of the transaction being received already went to the apply.
    bool in_parts = false;
    // The transaction the previous window set aside opens this one.
    bool carried = false;
    // A table's layout changed after the window took its changes: the
    // window takes no more commits.
    bool layout_cut = false;
};

// `position`, or the cut when it lies past it.
[[nodiscard]] uint64_t clamped(uint64_t position, std::optional<uint64_t> cut_at) noexcept;

// Whether the window may end where the server has sent everything: it holds
// nothing of the followed tables and is inside none of their transactions.
[[nodiscard]] bool may_advance(const QuietWindow& w) noexcept;

// When the window may move the position on (`every` from its opening, or
// `soon` once the position lies `soon_bytes` past its start).
[[nodiscard]] std::chrono::steady_clock::time_point advance_due(const IdleAdvance& idle,
                                                                const QuietWindow& w) noexcept;

// Where a window that may advance ends when it moves the position on,
// whenever that is due: the known position clamped to the cut, when that is
// past the start; with `segment`, only once the known position lies in a
// later file than the start (a cut inside the start's file is still a step
// on the way there).
[[nodiscard]] std::optional<uint64_t> quiet_end(const IdleAdvance& idle, const QuietWindow& w) noexcept;

// Where the window ends if it moves the position on at `now`; none while it
// may not, before it is due, or when there is nowhere to move to.
[[nodiscard]] std::optional<uint64_t> advance_to(const IdleAdvance& idle, const QuietWindow& w,
                                                 std::chrono::steady_clock::time_point now) noexcept;

}  // namespace quarry::logbased::drain
