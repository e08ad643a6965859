#pragma once
// What the change-stream drain keeps across windows for one replication
// connection: relation descriptions, layouts, a transaction set aside for the
// next window, the partly received transaction a window ended inside, and
// the buffered changes of streamed (still running) transactions.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/logbased/layout.h"
#include "core/logbased/schema_check.h"
#include "core/logbased/stream_op.h"
#include "core/wire/pg/pgoutput.h"

namespace quarry::logbased {

struct RelationEntry {
    TableName table;
    bool followed = false;
};

struct CarriedTx {
    TxEntries entries;
    uint64_t end = 0;
};

// The buffered changes of one streamed transaction, in arrival order, and
// beside each the subtransaction that made it. The entries are kept in the
// form a commit applies, so that a commit of a million rows hands its list
// over instead of copying it.
struct StreamBuffer {
    TxEntries entries;
    std::vector<uint32_t> subxids;
    uint64_t bytes = 0;  // summed weight of `entries`

    [[nodiscard]] size_t size() const noexcept { return entries.size(); }
};

struct DrainSession {
    std::optional<CarriedTx> carried;
    std::unordered_map<uint32_t, RelationEntry> relations;
    wire::pgoutput::RelationTypes type_oids;
    std::map<std::string, std::shared_ptr<const Layout>, std::less<>> layouts;
    std::unordered_map<uint32_t, StreamBuffer> streams;
    uint64_t stream_bytes = 0;
    // The windows collapse their changes (a replica's); a change log's keep
    // them as they came. What a buffered change weighs follows it.
    bool collapses = true;

    // A window that ends inside a transaction leaves it here for the next
    // call to continue; dropping it would lose its first rows, and the
    // decoder must still know that a stream block is open.
    TxEntries tx_ops;
    uint64_t tx_bytes = 0;
    std::optional<uint32_t> open_stream;
    // Set once CopyDone ended the stream: no frame can be read any more.
    bool ended = false;
    // Where the next window must end at the latest: a member's stored
    // watermark. A transaction that commits past it goes to the next window.
    std::optional<uint64_t> cut_at;
    // Each followed table's columns at the destination (by source name); a
    // relation message that does not fit them refuses the window. Tables
    // without an entry are not checked.
    const std::unordered_map<std::string, std::vector<DestColumn>>* dest_columns = nullptr;
    // How the destination judges a column's type, where its types are not
    // PostgreSQL's.
    const PgTypeFit* type_fit = nullptr;
    // How a refusal of a relation that no longer fits asks for a fresh load
    // of each followed table (by source name, ChangeStore::refit_reload);
    // kReloadRemedy for a table without an entry.
    const std::unordered_map<std::string, std::string>* reloads = nullptr;
    // The relation id each followed table had in this session.
    std::unordered_map<std::string, uint32_t> relation_ids;
    // The transaction whose messages arrive (outside a streamed block), and
    // where its commit record starts.
    uint32_t tx_xid = 0;
    uint64_t tx_final_lsn = 0;
    // When the transaction being received holds this much, its changes so
    // far end the window as a partial one (0: it is held whole until its
    // commit, or refused past QUARRY_TX_BUF_BYTES).
    uint64_t spill_at = 0;
    // Part of the transaction being received went out in a partial window;
    // every window until the one holding its commit is partial too.
    bool spilled = false;
    // The session's first windows end sooner (see follow_ramps); how many
    // ended so far at such a point.
    bool ramp = false;
    uint32_t ramp_step = 0;
    // The session's end is fixed and its last windows get smaller (see lands).
    bool land = false;
    // When set: for each followed table, the transactions whose TRUNCATE of
    // it the stream carried. A partition's new storage that one of them made
    // is that truncate's, not one of the partition alone.
    std::map<std::string, std::set<uint32_t>>* truncates = nullptr;
    // How far the server has sent everything, as its keep-alives told while
    // no transaction was half received; and the last position this session
    // confirmed to the slot.
    uint64_t sent = 0;
    uint64_t told = 0;

    // Stream start: a transaction streams in several blocks, so an existing
    // list stays as it is.
    void begin_stream(uint32_t xid);
    // A change inside an open block; over `limit` (all open streams together)
    // it throws tx_too_big, keeping the added weight and dropping `op`.
    void buffer_streamed(uint32_t xid, const TableName& table, StreamOp op, uint32_t subxid, uint64_t limit);
    // Stream commit: the transaction's entries in arrival order, and their weight.
    [[nodiscard]] std::pair<TxEntries, uint64_t> take_stream(uint32_t xid);
    // Stream abort of the whole transaction (subxid == xid) or of one subtransaction.
    void abort_stream(uint32_t xid, uint32_t subxid, bool debug);
};

}  // namespace quarry::logbased
