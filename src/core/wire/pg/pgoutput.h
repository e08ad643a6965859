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

namespace quarry::wire::pgoutput {

enum class CellKind : uint32_t { Null = 0, Value = 1, Unchanged = 2 };

// One cell of a row image: 12 bytes, offsets into the tuple's buffer.
struct CellSpan {
    CellKind kind = CellKind::Null;
    uint32_t start = 0;
    uint32_t len = 0;
};
static_assert(sizeof(CellSpan) == 12);

// A borrowed cell: its kind and, for a value, its bytes in the tuple's buffer.
struct CellView {
    CellKind kind = CellKind::Null;
    std::span<const uint8_t> bytes;
};

struct NullCell {};
struct UnchangedCell {};
// An owned cell; a value shares the tuple's buffer.
using Cell = std::variant<NullCell, SharedBytes, UnchangedCell>;

// A row image: its cells and the buffer their values are in. The cells are
// held either apart, in an array of their own (a decoded message's tuple,
// whose values stay in the shared message buffer), or in one block with the
// values (an image rendered to text, made by `packed`): one allocation whose
// count keeps both alive, so that a slice of a value shares it.
class Tuple {
public:
    Tuple() = default;
    Tuple(std::vector<CellSpan> cells, SharedBytes buf);
    // `n` cells in an array of their own.
    Tuple(std::unique_ptr<CellSpan[]> cells, size_t n, SharedBytes buf) noexcept
        : buf_(std::move(buf)), cells_(cells.release()), n_(static_cast<uint32_t>(n)), apart_(true) {}
    // One block holding a copy of `cells` and, after them, of `text`, which
    // the cells' offsets point into.
    [[nodiscard]] static Tuple packed(std::span<const CellSpan> cells, std::span<const uint8_t> text);
    // The bytes a block of `packed` takes on the heap, its count included.
    [[nodiscard]] static constexpr uint64_t block_bytes(uint64_t cells, uint64_t text) noexcept {
        return (sizeof(CellSpan) * cells + text + 7) / 8 * 8 + kBlockCount;
    }

    Tuple(const Tuple& other);
    Tuple(Tuple&& other) noexcept
        : buf_(std::move(other.buf_)),
          cells_(std::exchange(other.cells_, nullptr)),
          n_(std::exchange(other.n_, 0)),
          apart_(std::exchange(other.apart_, false)) {}
    Tuple& operator=(const Tuple& other) {
        if (this != &other) *this = Tuple(other);
        return *this;
    }
    Tuple& operator=(Tuple&& other) noexcept {
        if (this != &other) {
            release();
            buf_ = std::move(other.buf_);
            cells_ = std::exchange(other.cells_, nullptr);
            n_ = std::exchange(other.n_, 0);
            apart_ = std::exchange(other.apart_, false);
        }
        return *this;
    }
    ~Tuple() { release(); }

    [[nodiscard]] size_t size() const noexcept { return n_; }
    [[nodiscard]] std::span<const CellSpan> cells() const noexcept { return {cells_, n_}; }
    [[nodiscard]] const SharedBytes& buf() const noexcept { return buf_; }
    // Whether the cells are held in an array of their own, not in the block
    // of the buffer.
    [[nodiscard]] bool cells_apart() const noexcept { return apart_; }
    // `index` below size().
    [[nodiscard]] CellView cell(size_t index) const noexcept {
        const CellSpan& s = cells_[index];
        if (s.kind != CellKind::Value) return {s.kind, {}};
        return {s.kind, buf_.span().subspan(s.start, s.len)};
    }
    [[nodiscard]] std::vector<Cell> to_cells() const;
    // The key of this image: one owned byte string per index, in the given
    // order, so that a key never keeps a message buffer alive. Throws the
    // Transfer refusals of a NULL, missing or unchanged-TOAST key cell.
    [[nodiscard]] std::vector<std::string> key_cells(std::span<const size_t> key_columns) const;

private:
    // What the shared count of a block adds after its bytes (libstdc++'s
    // array control block: its table pointer, counts, array pointer and
    // size and a flag, 40 bytes at the block's 8-byte alignment).
    static constexpr uint64_t kBlockCount = 40;

    void release() noexcept {
        if (apart_) delete[] cells_;
    }

    SharedBytes buf_;
    const CellSpan* cells_ = nullptr;
    uint32_t n_ = 0;
    bool apart_ = false;
};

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
