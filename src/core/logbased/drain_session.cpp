#include "core/logbased/drain_session.h"

#include <algorithm>

#include "core/common/run_context.h"
#include "core/common/stderr.h"
#include "core/logbased/changelog.h"
#include "core/logbased/collapse.h"
#include "core/logbased/residue_plan.h"
#include "core/logbased/sizing.h"

namespace quarry::logbased {

namespace {

// An update whose new image lacks values (unchanged-TOAST cells) cannot
// become a final image: the collapse keeps it as a residue operation (the
// operation, its key, one cell per column sharing the image's buffer), and
// the apply of its window plans it (a cell pointer per column, its place in
// the segment, the segment's key index and its batch). Vectors of these grow
// twofold, so each counts twice. Keys are counted as one short string per
// column, the most a key can have, and twice when an old image comes with the
// change (its key may differ: a key change keeps both).
uint64_t residue_weight(const wire::pgoutput::Tuple& row, bool rekey) noexcept {
    const auto unchanged = [](const wire::pgoutput::CellSpan& c) {
        return c.kind == wire::pgoutput::CellKind::Unchanged;
    };
    if (std::none_of(row.cells().begin(), row.cells().end(), unchanged)) return 0;
    const uint64_t n = row.size();
    const uint64_t key = heap_chunk(sizeof(std::string) * n);
    constexpr uint64_t kPending = sizeof(PlannedOp) + 8;  // the plan's entry of the segment being built
    constexpr uint64_t kIndexed = 48 + 8;                 // a node and a bucket of the segment's key index
    return 2 * sizeof(ResidueOp) + key * (rekey ? 2 : 1) + heap_chunk(sizeof(wire::pgoutput::Cell) * n) +
           2 * sizeof(void*) * n + 2 * kPending + kIndexed * (rekey ? 2 : 1) + 2 * sizeof(PlannedOp);
}

// An update that comes with its old image goes into a change log as two
// entries when it changes the key (the old image's delete, then the update
// with the old key): the second entry, twice as its vector grows twofold,
// and the old key, one short string per column at most.
uint64_t changelog_rekey_weight(const wire::pgoutput::Tuple& row) noexcept {
    return 2 * sizeof(changelog::Change) + heap_chunk(sizeof(std::string) * static_cast<uint64_t>(row.size()));
}

}  // namespace

// A key of a few short cells (its vector and inline strings) and its node
// and bucket in the collapse's hash index.
constexpr uint64_t kCollapseKeeps = 128;

uint64_t weight_besides_image(const StreamOp& op) noexcept {
    const auto* u = std::get_if<stream_op::Update>(&op);
    return sizeof(TxEntry) + kCollapseKeeps + (u != nullptr && u->old ? weight(*u->old) : 0);
}

uint64_t weight(const StreamOp& op, bool collapsed) noexcept {
    struct Visit {
        bool collapsed;
        uint64_t operator()(const stream_op::Insert& i) const noexcept { return weight(i.row); }
        uint64_t operator()(const stream_op::Update& u) const noexcept {
            if (!collapsed) return weight(u.row) + (u.old ? weight(*u.old) + changelog_rekey_weight(u.row) : 0);
            return weight(u.row) + (u.old ? weight(*u.old) : 0) + residue_weight(u.row, u.old.has_value());
        }
        uint64_t operator()(const stream_op::Delete& d) const noexcept { return weight(d.old); }
        uint64_t operator()(const stream_op::Truncate&) const noexcept { return 0; }
    };
    if (std::holds_alternative<stream_op::Truncate>(op)) return sizeof(TxEntry);
    return sizeof(TxEntry) + kCollapseKeeps + std::visit(Visit{collapsed}, op);
}

uint64_t tx_buf_limit() { return run_context::settings().tx_buf_bytes; }

uint64_t tx_spill_size() {
    // Three windows held, and a quarter for the rest of the process.
    constexpr uint64_t kQuarters = 4;
    return std::max<uint64_t>(tx_buf_limit() / kQuarters, 1);
}

uint64_t tx_buf_limit_setting(const std::optional<std::string>& raw) {
    constexpr uint64_t kDefault = 268435456;
    if (!raw) return kDefault;
    const auto v = run::parse_size(*raw);
    return v && *v != 0 ? *v : kDefault;
}

Error tx_too_big(std::string_view table, uint64_t buffered, uint64_t limit) {
    std::string msg = "log_based: one transaction's changes for ";
    msg += table;
    msg += " have buffered " + std::to_string(buffered / 1048576) +
           " MiB (QUARRY_TX_BUF_BYTES = " + std::to_string(limit / 1048576) +
           " MiB) \u2014 Postgres ships a transaction whole, so it cannot land in parts, and continuing would "
           "OOM. Split the write on the source, or raise QUARRY_TX_BUF_BYTES (bytes, or a K/M/G suffix) if this "
           "process really has that much memory. The watermark is untouched: the next run re-reads the "
           "transaction.";
    return Error::transfer(std::move(msg));
}

void DrainSession::begin_stream(uint32_t xid) { streams.try_emplace(xid); }

void DrainSession::buffer_streamed(uint32_t xid, const TableName& table, StreamOp op, uint32_t subxid, uint64_t limit) {
    const uint64_t w = weight(op, collapses);
    stream_bytes = w > UINT64_MAX - stream_bytes ? UINT64_MAX : stream_bytes + w;
    if (stream_bytes > limit) throw tx_too_big(*table, stream_bytes, limit);
    const auto it = streams.find(xid);
    if (it == streams.end()) {
        // begin_stream creates the list when the block opens; its absence is our bug.
        throw Error::transfer("log_based: stream " + std::to_string(xid) +
                              " has no buffer inside its open block \u2014 decoder invariant broken");
    }
    StreamBuffer& buf = it->second;
    buf.entries.push_back(TxEntry{table, std::move(op)});
    buf.subxids.push_back(subxid);
    buf.bytes += w;
}

std::pair<TxEntries, uint64_t> DrainSession::take_stream(uint32_t xid) {
    const auto it = streams.find(xid);
    if (it == streams.end()) return {};
    StreamBuffer buf = std::move(it->second);
    streams.erase(it);
    stream_bytes -= std::min(stream_bytes, buf.bytes);
    return {std::move(buf.entries), buf.bytes};
}

void DrainSession::abort_stream(uint32_t xid, uint32_t subxid, bool debug) {
    const auto it = streams.find(xid);
    if (it == streams.end()) return;
    StreamBuffer& buf = it->second;
    const size_t total = buf.size();
    uint64_t dropped_bytes = 0;
    size_t dropped = 0;
    if (subxid == xid) {
        dropped_bytes = buf.bytes;
        dropped = total;
        streams.erase(it);
    } else {
        // Keeps the other entries in their order, their subtransaction ids beside them.
        size_t kept = 0;
        for (size_t i = 0; i < total; ++i) {
            if (buf.subxids[i] == subxid) {
                dropped_bytes += weight(buf.entries[i].op, collapses);
                continue;
            }
            if (kept != i) {
                buf.entries[kept] = std::move(buf.entries[i]);
                buf.subxids[kept] = buf.subxids[i];
            }
            ++kept;
        }
        dropped = total - kept;
        buf.entries.erase(buf.entries.begin() + static_cast<std::ptrdiff_t>(kept), buf.entries.end());
        buf.subxids.resize(kept);
        buf.bytes -= dropped_bytes;
    }
    stream_bytes -= std::min(stream_bytes, dropped_bytes);
    if (debug && dropped > 0) {
        progress::write_stderr("[log_based] stream " + std::to_string(xid) + ": subtransaction " +
                               std::to_string(subxid) + " rolled back, dropped " + std::to_string(dropped) + " of " +
                               std::to_string(total) + " buffered rows\n");
    }
}

}  // namespace quarry::logbased
