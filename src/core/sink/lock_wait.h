#pragma once
// How a destination's finalization waits for its table's lock: a short time
// limit per try, a few tries, then a Locked error that names the sessions
// holding the table. Each dialect sets its server's limit, runs its own
// statement and asks its own catalog who holds the table; the number of
// tries, the pause between them, what a message may show of another
// session and the wording of the failure are shared here.

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "platform/cancel.h"

namespace quarry::sink::lock_wait {

// Tries of one locking step before the run gives up.
inline constexpr int kTries = 3;
// The longest one try waits when the session sets no shorter limit of its own.
inline constexpr std::chrono::seconds kWait{5};

// A session that holds the table, as the failure names it.
struct Holder {
    std::string id;  // "pid 123", "id 45"
    // Label and value, shown "label value" and joined by ", "; empty values are left out.
    std::vector<std::pair<std::string, std::string>> about;
    std::string statement;  // as the server reports it; empty: none shown
};

// A session's statement for a message: on one line, cut short, and none of it
// when it mentions a password.
[[nodiscard]] std::string statement_shown(std::string_view query);

// "pid 1 (user a, idle), running `…`; pid 2 (…)".
[[nodiscard]] std::string holders_text(std::span<const Holder> holders);

// Waits before try `attempt` + 1 (a little longer after each try). False when
// the cancel came first.
[[nodiscard]] bool pause_after(int attempt, const platform::CancelToken& cancel);

// What a step that waited in vain before the table was published leaves.
inline constexpr std::string_view kNothingPublished =
    "Nothing was published; the destination is as it was. End or commit that session, then run again.";

// The Locked error of a step whose every try ran out of time on `relation`;
// `waited` is one try's limit as text ("5s"), `holders` as holders_text gives
// them (empty: none found), `outcome` what the run leaves behind.
[[nodiscard]] Error exhausted(std::string_view step, std::string_view relation, int tries, std::string_view waited,
                              std::string_view holders, std::string_view outcome = kNothingPublished);

}  // namespace quarry::sink::lock_wait
