#pragma once
// A row change held until its transaction commits, and its weight: the
// estimate of memory by which windows and transaction buffers are measured.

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

// Data length + 12 per cell + 48: what a buffered image holds, counted from
// sizes the tuple already has.
[[nodiscard]] inline uint64_t weight(const wire::pgoutput::Tuple& t) noexcept {
    return t.buf().size() + 12 * static_cast<uint64_t>(t.size()) + 48;
}
[[nodiscard]] uint64_t weight(const StreamOp& op) noexcept;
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
// The same rules over the setting's text (absent: unset).
[[nodiscard]] uint64_t tx_buf_limit_setting(const std::optional<std::string>& raw);
// The refusal of a transaction whose buffered changes passed the limit.
[[nodiscard]] Error tx_too_big(std::string_view table, uint64_t buffered, uint64_t limit);

}  // namespace quarry::logbased
