#pragma once
// A row change held until its transaction commits, and its weight: the
// estimate of memory by which windows and transaction buffers are measured.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/common/error.h"
#include "core/wire/pg/pgoutput.h"

namespace quarry::logbased {

// "schema.table", one allocation shared by every entry and the relation map.
using TableName = std::shared_ptr<const std::string>;

namespace stream_op {
struct Insert {
    wire::pgoutput::Tuple row;
};
struct Update {
    wire::pgoutput::Tuple row;
    std::optional<wire::pgoutput::Tuple> old;  // key columns or the whole old row, as sent
};
struct Delete {
    wire::pgoutput::Tuple old;
};
struct Truncate {};
}  // namespace stream_op

using StreamOp = std::variant<stream_op::Insert, stream_op::Update, stream_op::Delete, stream_op::Truncate>;

// The heap an allocation of `n` bytes takes: the allocator's 8-byte header,
// rounded up to its 16-byte steps, 32 bytes at least.
[[nodiscard]] constexpr uint64_t heap_chunk(uint64_t n) noexcept {
    const uint64_t chunk = (n + 8 + 15) & ~uint64_t{15};
    return chunk < 32 ? 32 : chunk;
}
// What a buffered image holds on the heap, counted from sizes the tuple
// already has: its cell spans, and its bytes with their shared count, in
// two allocations or in one block.
[[nodiscard]] inline uint64_t weight(const wire::pgoutput::Tuple& t) noexcept {
    const auto cells = static_cast<uint64_t>(t.size());
    if (!t.cells_apart()) return heap_chunk(wire::pgoutput::Tuple::block_bytes(cells, t.buf().size()));
    return heap_chunk(sizeof(wire::pgoutput::CellSpan) * cells) + heap_chunk(t.buf().size() + 16);
}
// What a buffered change holds until its window is applied: its entry, its
// images, and what the window's collapse keeps of it besides them (its key
// and that key's place in the window's index). The weight that windows and
// transaction buffers are measured by, so that the memory they take follows
// the limits set on them. `collapsed`: the change goes into a replica's
// window, whose collapse and apply plan keep more of some changes; a change
// log's window keeps each change as it came.
[[nodiscard]] uint64_t weight(const StreamOp& op, bool collapsed = true) noexcept;
// What weight(op) counts of an insert or of an update whose new image holds
// no unchanged cells, besides that image: its entry, its old image and its key.
[[nodiscard]] uint64_t weight_besides_image(const StreamOp& op) noexcept;
// Weights add up without wrapping: a sum past 2^64 stays at the top.
[[nodiscard]] inline uint64_t add_sat(uint64_t a, uint64_t b) noexcept {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// One change of an ordinary (or carried, or committed streamed) transaction.
struct TxEntry {
    TableName table;
    StreamOp op;
};
// A deque, not a vector: a transaction of a million rows grows without
// moving what it holds or keeping twice its room, and the commit frees it
// block by block as the entries move into the window.
using TxEntries = std::deque<TxEntry>;

// QUARRY_TX_BUF_BYTES; unset, unparsable or 0 give 256 MiB.
[[nodiscard]] uint64_t tx_buf_limit();
// How much a window holds before it ends inside a transaction as a partial
// one, for a destination that takes a transaction in parts: a quarter of
// QUARRY_TX_BUF_BYTES. A follow holds three windows at once (the one
// applied, the one waiting for the apply, the one being read); the last
// quarter is left for what the process holds besides them (the interpreter,
// its libraries, connections, the apply's own buffers), so that the follow's
// whole memory stays within the setting.
[[nodiscard]] uint64_t tx_spill_size();
// A follow of one table into a destination that applies a transaction's
// parts in place inside its own transaction starts on its backlog while the
// rest is read: its first kRampSteps windows end sooner, each at the first
// commit past `ramp_point`, or inside a transaction that alone passes it
// (a part). Whether a follow ramps so: it spills at all (`spill_at`), keeps
// a replica, and has one member.
inline constexpr uint32_t kRampSteps = 4;
[[nodiscard]] inline bool follow_ramps(uint64_t spill_at, bool changelog, size_t members,
                                       bool parts_in_place) noexcept {
    return spill_at != 0 && !changelog && members == 1 && parts_in_place;
}
// The least a ramped window ends at.
inline constexpr uint64_t kRampFloor = uint64_t{1} << 20;
// Where the ramp's window number `step` (below kRampSteps) ends: from a
// sixteenth of `spill_at`, doubling, never under kRampFloor (or `spill_at`,
// when smaller).
[[nodiscard]] inline uint64_t ramp_point(uint64_t spill_at, uint32_t step) noexcept {
    const uint32_t shift = step < kRampSteps ? kRampSteps - step : 0;
    return std::max(spill_at >> shift, std::min(spill_at, kRampFloor));
}
// The same follow lands too, when its end is fixed (no follow time): what
// is applied after the last change is read is the last window, so near the
// end a window (at a commit) or a part ends once it has read, in log bytes,
// as much as is left before the end (`read` >= `left`), holding at least
// kRampFloor: the windows halve towards the end while each is applied as
// the next is read.
[[nodiscard]] inline bool lands(uint64_t read, uint64_t left, uint64_t held) noexcept {
    return held >= kRampFloor && read >= left;
}
// The same rules over the setting's text (absent: unset).
[[nodiscard]] uint64_t tx_buf_limit_setting(const std::optional<std::string>& raw);
// The refusal of a transaction whose buffered changes passed the limit.
[[nodiscard]] Error tx_too_big(std::string_view table, uint64_t buffered, uint64_t limit);

}  // namespace quarry::logbased
