#pragma once
// A change-capture group whose source is MySQL: the destination and the
// source connected, the members resolved, the stored positions checked
// against the server the URL reaches now, the lease taken, and under it the
// bootstrap of a group without state, the follow of the binary log from the
// lowest stored position, or the refusal of a group in between.
//
// A member's server-identity row is written in the unit that writes its
// first state row of the run (its bootstrap finish, or its first applied
// window), never after it: a state row never outlives the proof of which
// server its position belongs to.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/options.h"
#include "core/coord/lease.h"
#include "core/coord/tenure.h"
#include "core/logbased/members.h"
#include "core/logbased/myrun.h"
#include "core/logbased/change_store.h"
#include "platform/cancel.h"

namespace quarry::platform {
class MyPool;
}

namespace quarry::logbased::run {

// What the group body works with, all held by the road for the whole call.
struct MyGroup {
    std::string_view src;
    std::string_view dst;
    std::span<const myrun::MyCtx> members;
    const TransferOptions& opts;
    lease::Tenure& tenure;
    std::shared_ptr<ChangeStore> dest;
    const platform::MyPool& pool;
    // Members without an identity row yet: (dest, identity key).
    std::span<const myrun::IdentityRow> unstamped;
    uint64_t identity = 0;
};

// The identity rows of `unstamped`, each holding `identity`.
[[nodiscard]] std::vector<lease::Watermark> identity_marks(std::span<const myrun::IdentityRow> unstamped,
                                                           uint64_t identity);
// The clearing records that undo a bootstrap's finishes: every member's state
// row, and the identity rows the bootstrap wrote.
[[nodiscard]] std::vector<lease::Watermark> clearing_marks(const myrun::MyCtx& member,
                                                           std::span<const myrun::IdentityRow> unstamped);
// The members' source keys joined by 0x1E: the group's replica key.
[[nodiscard]] std::string replica_key(std::span<const myrun::MyCtx> members);

// Under the lease: the state decision, then the bootstrap, the follow or the
// refusal. One (rows, lanes) pair per member.
[[nodiscard]] GroupCounts run_group_mysql(const MyGroup& group, const platform::CancelToken& cancel);

// The MySQL road of a group, from connecting both ends to giving the lease
// back.
[[nodiscard]] GroupCounts run_mysql(std::string_view src, std::string_view dst, std::span<const std::string> tables,
                                    const TransferOptions& opts, const platform::CancelToken& cancel);

}  // namespace quarry::logbased::run
