#pragma once
// The row image every change source produces (the pgoutput decoder and the
// binary-log decoder alike): a span list over a shared buffer, so that a
// decoded image copies no value.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/wire/pg/shared_bytes.h"

namespace quarry::wire {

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

}  // namespace quarry::wire
