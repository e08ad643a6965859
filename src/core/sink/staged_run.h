#pragma once
// The bookkeeping every staging destination shares: one run's
// announcement to the peer guard and the order of the steps around the
// destination's own statements.
//
// `prepare`: announce the run and hold the announcement; check the peers
// (dropping this run's own leftovers); in append, re-read the source's state
// row and refuse when another run moved its watermark since `dest_state`
// read it; create the staging; give the announcement back once the staging
// marks the run.
// `finalize`: the empty-run rule (nothing moved: drop the staging and publish
// nothing), else the destination's publication; then, whatever happened,
// give the announcement back. `discard`: drop the staging, then give it back.
// `release`: give it back only. The announcement is given back at most once.
//
// The destination is the hooks type `Dest`. A `StagedRun` member of it calls,
// in the order above (the destination makes `StagedRun` a friend, so they may
// stay private):
//
//   std::unique_ptr<guard::GuardStore> guard() const;  // its peer guard
//   std::string_view guarded_table() const;            // the table the guard names
//   const naming::RunId& run_id() const;
//   // The table as the state-row refusals name it, and this source's state
//   // row as it is now (append's re-check after the peer check).
//   std::string state_key() const;
//   std::optional<naming::StateRow> read_state_row(const platform::CancelToken&) const;
//   // Publishes the staged rows by mode and writes the state row.
//   void publish(uint64_t rows, Mode mode, const platform::CancelToken&);
//   // Drops the staging of a run that moved nothing.
//   void drop_unpublished(const platform::CancelToken&);
//   // Drops the staging after a failure.
//   void drop_staging(const platform::CancelToken&);
//   // Whether the staging, once created, marks the run for other runs' peer
//   // checks, so the announcement goes back at the end of `prepare`.
//   static constexpr bool kStagingMarksRun;
//   // Whether the destination can publish an empty staging (`publishes_empty`).
//   static constexpr bool kPublishesEmpty;
//   // Optional, true when absent: whether the peer check drops this run's
//   // own leftover working objects. A destination whose run marker is
//   // spelled as a working object (Iceberg's) sets it false.
//   static constexpr bool kDropsOwnLeftovers;
//   // Optional: what other runs left part-way and this run can carry to its
//   // end or undo by itself, done after the announcement and before the peer
//   // check (which would otherwise name those runs' objects).
//   void settle_others(const platform::CancelToken&);
//   // Optional, true when absent: whether the destination keeps state rows.
//   // One that keeps none (it runs replace only, as the file destinations
//   // do) sets it false and leaves out state_key and read_state_row.
//   static constexpr bool kKeepsState;
//
// Everything here runs once per table run, never per row.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/options.h"
#include "core/common/state_row.h"
#include "core/coord/guard.h"
#include "core/sink/announce_slot.h"
#include "platform/cancel.h"

namespace quarry::sink {

// Whether a run that moved `rows` still publishes its (empty) staging: only a
// replace nested in a change-capture bootstrap (`nested`: its RunId has a
// parent) does, since the changes that follow need a table to land in and the
// replica must hold exactly the source's rows, so rows the table held before
// go. Every other empty run leaves the destination and its state as they were.
[[nodiscard]] bool publishes_empty(uint64_t rows, Mode mode, bool nested) noexcept;

class MarkerRenewal;

class StagedRun {
public:
    StagedRun();
    StagedRun(const StagedRun&) = delete;
    StagedRun& operator=(const StagedRun&) = delete;
    ~StagedRun();

    // ---- dest_state ----
    // Forgets what an earlier look at the destination found.
    void look_again() noexcept;
    // dest_state found no destination table: the run loads it for the first
    // time, and its publication drops none.
    void found_no_table() noexcept { first_load_ = true; }
    [[nodiscard]] bool first_load() const noexcept { return first_load_; }
    // The watermark this cursor run resumes from, through
    // naming::cursor_watermark of `key` (which refuses rows of another cursor
    // or of a log-based run), remembering the row's watermark for the re-check
    // in `prepare`.
    [[nodiscard]] std::optional<std::string> resume_point(std::string_view key, std::string_view cursor,
                                                          const std::optional<naming::StateRow>& row);
    // Refuses (Locked, naming::watermark_moved with `key`) when `now`, the
    // state row as it is after the peer check, moved from the one
    // `resume_point` read. Nothing when no resume point was read.
    void recheck(std::string_view key, const std::optional<naming::StateRow>& now) const;
    // Whether `resume_point` read this source's state for the run.
    [[nodiscard]] bool resumes() const noexcept { return resumes_; }

    // ---- the sequence ----
    // After the destination's own up-front work (definitions, refusals that
    // come before the marker): announce, settle what others left (where the
    // destination can), check the peers, re-check the resume point in append,
    // `create_staging()`, and give the announcement back when the staging
    // marks the run. A failure leaves the announcement held, for `release`.
    template <class Dest, class Create>
    void prepare(Dest& dest, Mode mode, Create&& create_staging, const platform::CancelToken& cancel);
    template <class Dest>
    void finalize(Dest& dest, uint64_t rows, Mode mode, const platform::CancelToken& cancel);
    template <class Dest>
    void discard(Dest& dest, const platform::CancelToken& cancel);
    // Gives the announcement back if still held. Never fails: markers that
    // stay are named on standard error.
    template <class Dest>
    void release(const Dest& dest, const platform::CancelToken& cancel) noexcept;

    [[nodiscard]] bool holds_announcement() const { return announced_.holds(); }

    // On a destination whose markers are the run's claim, renews them now
    // and throws Locked when another run collected them: called right before
    // the step after which the run's rows are the table's. Nothing elsewhere.
    void hold_markers(const platform::CancelToken& cancel) const;

private:
    // Starts renewing the announced markers `names` of the table `label`
    // through `store`, whose markers are the run's claim.
    void renew_markers(std::unique_ptr<guard::GuardStore> store, std::vector<std::string> names, std::string label);
    // Stops the renewal, before the markers are given back.
    void stop_renewal() noexcept;

    // Dest::kDropsOwnLeftovers, true when absent (a member, so that the
    // destination's friendship lets it read a private one).
    template <class Dest>
    static constexpr bool drops_own_leftovers() noexcept {
        if constexpr (requires { Dest::kDropsOwnLeftovers; }) {
            return Dest::kDropsOwnLeftovers;
        } else {
            return true;
        }
    }
    // Whether Dest has `settle_others` (a member, as above).
    template <class Dest>
    static constexpr bool settles_others() noexcept {
        return requires(Dest& dest, const platform::CancelToken& cancel) { dest.settle_others(cancel); };
    }
    // Dest::kKeepsState, true when absent (a member, as above).
    template <class Dest>
    static constexpr bool keeps_state() noexcept {
        if constexpr (requires { Dest::kKeepsState; }) {
            return Dest::kKeepsState;
        } else {
            return true;
        }
    }

    AnnouncementSlot announced_;
    std::unique_ptr<MarkerRenewal> renewal_;
    bool resumes_ = false;
    bool first_load_ = false;
    std::optional<std::string> seen_watermark_;
};

template <class Dest, class Create>
void StagedRun::prepare(Dest& dest, Mode mode, Create&& create_staging, const platform::CancelToken& cancel) {
    {
        const std::unique_ptr<guard::GuardStore> store = dest.guard();
        guard::Announced announced = guard::announce(*store, dest.guarded_table(), dest.run_id(), cancel);
        std::vector<std::string> names = announced.names();
        std::string label = announced.label();
        announced_.hold(std::move(announced));
        if (store->renews_markers()) renew_markers(dest.guard(), std::move(names), std::move(label));
    }
    if constexpr (settles_others<Dest>()) dest.settle_others(cancel);
    {
        const std::unique_ptr<guard::GuardStore> store = dest.guard();
        guard::check_peers(*store, dest.guarded_table(), dest.run_id(), drops_own_leftovers<Dest>(), cancel);
    }
    // Another run of this source may have committed between dest_state and
    // the peer check, which it passed because that run was gone by then.
    if constexpr (keeps_state<Dest>()) {
        if (mode == Mode::Append && resumes_) recheck(dest.state_key(), dest.read_state_row(cancel));
    }
    std::forward<Create>(create_staging)();
    // From here on the staging, which carries the run token, is what other
    // runs see of this one.
    if constexpr (Dest::kStagingMarksRun) release(dest, cancel);
}

template <class Dest>
void StagedRun::finalize(Dest& dest, uint64_t rows, Mode mode, const platform::CancelToken& cancel) {
    std::exception_ptr failure;
    try {
        const bool nested = dest.run_id().parent.has_value();
        if (rows == 0 && !(Dest::kPublishesEmpty && publishes_empty(rows, mode, nested))) {
            dest.drop_unpublished(cancel);
        } else {
            dest.publish(rows, mode, cancel);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    release(dest, cancel);
    if (failure) std::rethrow_exception(failure);
}

template <class Dest>
void StagedRun::discard(Dest& dest, const platform::CancelToken& cancel) {
    std::exception_ptr failure;
    try {
        dest.drop_staging(cancel);
    } catch (...) {
        failure = std::current_exception();
    }
    release(dest, cancel);
    if (failure) std::rethrow_exception(failure);
}

template <class Dest>
void StagedRun::release(const Dest& dest, const platform::CancelToken& cancel) noexcept {
    stop_renewal();
    std::optional<guard::Announced> taken = announced_.take();
    if (!taken) return;
    std::unique_ptr<guard::GuardStore> store;
    try {
        store = dest.guard();
    } catch (...) {
        // No store to give it back through: the marker stays, named.
        std::move(*taken).abandon();
        return;
    }
    give_back(*store, std::move(*taken), cancel);
}

}  // namespace quarry::sink
