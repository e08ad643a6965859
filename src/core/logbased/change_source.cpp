#include "core/logbased/change_source.h"

#include <utility>

#include "core/common/error.h"
#include "core/common/shutdown.h"
#include "core/logbased/sizing.h"
#include "platform/sleep.h"
#include "platform/socket.h"

namespace quarry::logbased::run {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

uint64_t follow_windows(ChangeSource& source, const FollowLoop& in, const WindowSender& windows,
                        const platform::CancelToken& cancel) {
    uint64_t position = in.resume;
    uint64_t last_handed = in.resume;
    std::optional<uint64_t> unconfirmed;
    uint32_t number = 0;
    const auto apply_gone = [&] { return in.apply_gone != nullptr && in.apply_gone->fired(); };
    const auto deadline_passed = [&] { return in.deadline && Clock::now() >= *in.deadline; };
    // The last window handed over ended inside a transaction that goes in
    // parts: the follow time does not end the phase before that
    // transaction's commit, or its parts would be dropped and read again by
    // every timed follow. A stop request still ends it without waiting for
    // the commit (the held parts roll back).
    bool inside = false;

    while (inside || !deadline_passed()) {
        if (in.spent != nullptr) in.spent->free_all();
        const Clock::time_point started = Clock::now();
        DrainOutcome window = source.next_window(position, in.target, in.apply_gone);
        // The apply task has ended (it failed: the channel is still open):
        // nothing more can be applied or confirmed.
        if (apply_gone()) break;
        source.window_read(window);
        ++number;
        if (in.debug) write_window_line(number, window, Clock::now() - started);
        const uint64_t end = window.end;
        const bool more = window.budget_hit;
        // A partial window is made durable only with its transaction's last one.
        const bool partial = window.partial;
        const bool waits = window.waits;
        const bool handed = end > position || table_parts(window.tables) > 0;
        // The apply task has gone; what it made durable before is still confirmed below.
        if (handed && !source.hand_over(std::move(window), windows, cancel)) break;
        if (handed) last_handed = end;
        if (unconfirmed && !source.confirm(*std::exchange(unconfirmed, std::nullopt), cancel)) break;
        if (handed) {
            if (!partial) unconfirmed = end;
            position = end;
            inside = partial;
        }
        if (waits) break;
        // A stop cuts the window short; the phase ends once that window is confirmed.
        if (shutdown::stop_requested()) break;
        if (more) continue;
        if (!in.deadline || (deadline_passed() && !inside)) break;
        // Following: the next window waits on the stream for what comes. One
        // that came back at once with nothing is not asked again at once.
        const Clock::duration took = Clock::now() - started;
        if (!handed && took < kQuietPause &&
            !platform::sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(kQuietPause - took), cancel))
            throw Error::cancelled("log_based: the follow was cancelled");
    }
    if (unconfirmed) (void)source.confirm(*unconfirmed, cancel);
    return last_handed;
}

MemberTotals run_overlapped(const std::function<void()>& drain, AbortOnDrop<ApplyResult> apply,
                            const platform::CancelToken& cancel) {
    std::optional<Error> drain_error;
    try {
        drain();
    } catch (const Error& e) {
        drain_error = e;
    }
    platform::TaskResult<ApplyResult> joined = std::move(apply).join(cancel);
    if (drain_error) throw *drain_error;
    if (!joined.ok()) throw apply_task_panicked(joined.error());
    if (Error* failed = std::get_if<Error>(&joined.value())) throw *failed;
    return std::move(std::get<MemberTotals>(joined.value()));
}

GroupCounts follow_group(std::vector<Member> members, std::shared_ptr<RunWrites> writes, uint64_t resume,
                         const std::function<void(FollowChannels&)>& drain, const platform::CancelToken& cancel) {
    auto [windows, windows_rx] = platform::channel<DrainOutcome>(1);
    auto [applied_tx, applied] = platform::watch_channel(resume);
    const auto apply_gone = std::make_shared<platform::Interrupt>();
    const auto spent = std::make_shared<SpentWindows>();
    AbortOnDrop<ApplyResult> apply = spawn_apply_task(std::move(members), std::move(writes), std::move(windows_rx),
                                                      std::move(applied_tx), apply_gone, spent);
    FollowChannels channels{std::move(windows), std::move(applied), apply_gone.get(), spent};
    const MemberTotals totals = run_overlapped(
        [&] {
            // The apply task sees the channel close once the drain returns, however it returns.
            FollowChannels held = std::move(channels);
            struct Closer {
                WindowSender& windows;
                ~Closer() { windows.close(); }
            } closer{held.windows};
            drain(held);
        },
        std::move(apply), cancel);
    GroupCounts out;
    for (const uint64_t n : totals) out.emplace_back(n, 1);
    return out;
}

}  // namespace quarry::logbased::run
