#pragma once
// The pgoutput logical-decoding messages (protocol 1, and the streaming
// messages of protocol 2) as change events: the model that every change
// source produces. Row images are span lists over the shared message buffer;
// decoding copies no value unless binary cells must be rendered to text.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/wire/pg/shared_bytes.h"
#include "core/wire/row_image.h"

namespace quarry::wire::pgoutput {

// The decoded messages carry the shared row image.
using wire::Cell;
using wire::CellKind;
using wire::CellSpan;
using wire::CellView;
using wire::NullCell;
using wire::Tuple;
using wire::UnchangedCell;

struct OldImage {
    Tuple tuple;
    bool whole_row = false;  // 'O' (REPLICA IDENTITY FULL); 'K' carries the key columns only
};

struct RelationCol {
    std::string name;
    uint32_t type_oid = 0;
    int32_t type_modifier = 0;
    bool key = false;
};

struct Relation {
    uint32_t id = 0;
    std::string namespace_name;
    std::string name;
    uint8_t replica_identity = 0;
    std::vector<RelationCol> columns;
};

struct Begin {
    uint64_t final_lsn = 0;
    int64_t commit_time = 0;  // microseconds since 2000-01-01 00:00:00 UTC, as sent
    uint32_t xid = 0;
};
struct Commit {
    uint64_t commit_lsn = 0;
    uint64_t end_lsn = 0;
    int64_t commit_time = 0;
};
struct Origin {};
struct Type {};
struct Insert {
    uint32_t relation_id = 0;
    Tuple new_tuple;
};
struct Update {
    uint32_t relation_id = 0;
    Tuple new_tuple;
    std::optional<OldImage> old;
};
struct Delete {
    uint32_t relation_id = 0;
    OldImage old;
};
struct Truncate {
    std::vector<uint32_t> relation_ids;
    bool cascade = false;
    bool restart_identity = false;
};
struct StreamStart {
    uint32_t xid = 0;
};
struct StreamStop {};
struct StreamCommit {
    uint32_t xid = 0;
    uint64_t end_lsn = 0;  // the end of the streamed transaction, not its commit position
};
struct StreamAbort {
    uint32_t xid = 0;
    uint32_t subxid = 0;
};

using PgoMessage = std::variant<Begin, Commit, Origin, Relation, Type, Insert, Update, Delete, Truncate, StreamStart,
                                StreamStop, StreamCommit, StreamAbort>;

struct Decoded {
    PgoMessage message;
    // The streamed transaction's id: only for the six prefixed kinds read
    // inside an open streaming block.
    std::optional<uint32_t> stream_xid;
};

// Relation id → its column type OIDs in column order; kept by the caller,
// who replaces an entry at each Relation message for that id.
using RelationTypes = std::unordered_map<uint32_t, std::shared_ptr<const std::vector<uint32_t>>>;

// Column type OIDs of a relation, for its RelationTypes entry.
[[nodiscard]] std::shared_ptr<const std::vector<uint32_t>> type_list(const Relation& relation);

// Decodes one pgoutput message (the whole payload, tag included). `in_stream`:
// a streaming block is open; `keep_binary`: binary cells stay in binary form
// instead of being rendered to text. Throws Error::Transfer ("pgoutput: …").
[[nodiscard]] Decoded decode(const SharedBytes& message, bool in_stream, const RelationTypes& types, bool keep_binary);

}  // namespace quarry::wire::pgoutput
