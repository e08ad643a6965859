#pragma once
// The follow phase of a MySQL change-capture group: checks the source, makes
// sure the position to resume from is still on the server, opens a binlog
// dump as a replica of its own, and hands the dump's windows to the apply
// task over the window channel.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/common/error.h"
#include "core/logbased/members.h"
#include "core/logbased/schema_check.h"
#include "core/logbased/window.h"
#include "core/wire/my/mygtid.h"
#include "platform/cancel.h"
#include "platform/queue.h"

namespace quarry::platform {
class Interrupt;
class MyPool;
class WatchReceiver;
}  // namespace quarry::platform

namespace quarry::logbased::run {
class SpentWindows;
}  // namespace quarry::logbased::run

namespace quarry::wire {
class MyWire;
}  // namespace quarry::wire

namespace quarry::logbased::myrun {

struct FollowInputs {
    std::string_view source_url;
    std::span<const MyCtx> members;  // their `qualified` names and `keys`
    std::string_view replica_key;    // identifies the group
    uint64_t start = 0;              // the lowest stored watermark of the members
    uint64_t window_secs = 30;
    uint64_t budget = 0;
    // A window that holds this much inside a transaction goes to the apply
    // as a partial one (0: a transaction is held whole until its commit).
    uint64_t spill_at = 0;
    // The first parts of a transaction go out smaller (BinlogDump::ramp).
    bool ramp = false;
    bool changelog = false;
    // Zero dates arrive as NULL, as the destination's bulk load writes them.
    bool zero_dates_null = false;
    // The destination's text holds no NUL character: a text value with one
    // refuses its row.
    bool nul_refused = false;
    // The members' columns at the destination, by qualified name.
    const std::unordered_map<std::string, std::vector<DestColumn>>* dest_columns = nullptr;
};

// Follows from `in.start` on the one follow loop and returns the end
// watermark of the last window handed over (the start when none was). A
// closed channel or a fired `apply_gone` ends the phase without failure;
// `cancel` ends every wait of the phase. While following, a window is sealed
// once it has caught up and `applied` (the apply task's applied position;
// may be null: then only the follow time or the target ends it) shows every
// window before it applied.
[[nodiscard]] uint64_t drain_windows(const FollowInputs& in, const platform::MyPool& pool,
                                     const platform::Sender<DrainOutcome>& windows, const platform::CancelToken& cancel,
                                     const platform::Interrupt* apply_gone = nullptr,
                                     run::SpentWindows* spent = nullptr, platform::WatchReceiver* applied = nullptr);

// Opens a binlog dump at (`file`, `position`) and drops it: the server's
// words when it refuses the login the dump (it lacks REPLICATION SLAVE), none
// when it allows it. An empty `file` asks for the server's first log. Any
// other failure is thrown.
[[nodiscard]] std::optional<std::string> log_access_refused(std::string_view source_url, std::string_view replica_key,
                                                            std::string_view file, uint32_t position,
                                                            const platform::CancelToken& cancel);

// A binlog dump of its own from (`file`, `position`), for a look at the log
// beside the follow: its server id is drawn from `replica_key` and `role`,
// so that it never takes the place of the group's own dump at the server.
[[nodiscard]] wire::MyWire open_side_dump(std::string_view source_url, std::string_view replica_key,
                                          std::string_view role, std::string_view file, uint32_t position,
                                          const platform::CancelToken& cancel);

// The server id the dump presents: 0x40000000 | (FNV-1a of the key & 0x3FFF0000)
// with the low 16 bits of (n ^ pid ^ nanos); `n` counts the phases of this process.
[[nodiscard]] uint32_t replica_server_id(std::string_view replica_key, uint32_t n, uint32_t pid,
                                         uint32_t nanos) noexcept;

// The AHEAD refusal: the stored position lies past the server's current one.
[[nodiscard]] Error ahead_of_server(std::string_view stored_file, uint32_t stored_pos, std::string_view current_file,
                                    uint32_t current_pos);
// The refusal of a resume file that the server no longer has; `prepared`:
// the XA transactions the server lists as prepared, any of which may be what
// kept the position there.
[[nodiscard]] Error purged(std::string_view resume_file, uint32_t resume_pos,
                           std::span<const wire::mybinlog::Xid> prepared = {});

}  // namespace quarry::logbased::myrun
