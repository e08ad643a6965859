#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/wire/row_image.h"

namespace quarry::wire {
namespace {

// An image made in one block holds its cells and its text there: copies
// share the block, a value taken out of it keeps the block alive, and a
// moved-from image holds nothing.
TEST(RowImage, PackedImagesKeepCellsAndTextInOneBlock) {
    const std::vector<CellSpan> spans = {{CellKind::Value, 0, 2}, {CellKind::Null, 0, 0}, {CellKind::Value, 2, 3}};
    const std::string text = "42abc";
    std::optional<Tuple> packed = Tuple::packed(spans, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    EXPECT_FALSE(packed->cells_apart());
    ASSERT_EQ(packed->size(), 3u);
    EXPECT_EQ(packed->buf().text(), text);
    const auto* block = reinterpret_cast<const uint8_t*>(packed->cells().data());
    EXPECT_EQ(packed->buf().data(), block + sizeof(CellSpan) * spans.size());
    const Tuple copy = *packed;
    EXPECT_FALSE(copy.cells_apart());
    EXPECT_EQ(copy.cells().data(), packed->cells().data());
    EXPECT_TRUE(copy.buf().shares_storage_with(packed->buf()));
    std::vector<Cell> cells = packed->to_cells();
    Tuple moved = std::move(*packed);
    EXPECT_EQ(packed->size(), 0u);
    EXPECT_EQ(moved.cells().data(), copy.cells().data());
    packed.reset();
    moved = Tuple();
    { const Tuple gone = copy; }
    ASSERT_TRUE(std::holds_alternative<SharedBytes>(cells[2]));
    EXPECT_EQ(std::get<SharedBytes>(cells[2]).text(), "abc");
    EXPECT_TRUE(std::holds_alternative<NullCell>(cells[1]));

    // Cells apart: a copy has cells of its own over the same bytes.
    const Tuple apart(spans, SharedBytes::adopt(text));
    EXPECT_TRUE(apart.cells_apart());
    const Tuple twin = apart;
    EXPECT_NE(twin.cells().data(), apart.cells().data());
    EXPECT_TRUE(twin.buf().shares_storage_with(apart.buf()));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(twin.cell(2).bytes.data()), 3), "abc");
}

}  // namespace
}  // namespace quarry::wire
