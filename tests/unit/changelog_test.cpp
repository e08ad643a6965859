#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "row_image.h"

#include "core/logbased/changelog.h"

namespace quarry::logbased::changelog {
namespace {

namespace pgo = wire::pgoutput;

pgo::Tuple row(const std::vector<std::string>& cells) { return quarry::testing::row_image(cells); }

std::shared_ptr<const Layout> layout() {
    auto l = std::make_shared<Layout>();
    l->columns = {"a", "b", "v"};
    l->type_ids = {23, 23, 25};
    l->key_columns = {"b", "a"};
    l->key_idx = {1, 0};
    return l;
}

TEST(Changes, KeyOfTakesEmptyPartsForNullUnchangedAndMissing) {
    std::vector<size_t> idx{1, 0, 5};
    EXPECT_EQ(key_of(row({"1", "2", "x"}), idx), (Key{"2", "1", ""}));
    EXPECT_EQ(key_of(row({"-", "~"}), idx), (Key{"", "", ""}));
    EXPECT_EQ(key_of(row({"-", "-"}), idx), key_of(row({"~", "-", "z"}), idx));
}

TEST(Changes, RecordingKeepsArrivalOrderAndSplitsKeyChanges) {
    Changes c(layout());
    c.insert(row({"1", "1", "a"}));
    c.update(nullptr, row({"1", "1", "b"}));
    pgo::Tuple same = row({"1", "1", "-"});
    c.update(&same, row({"1", "1", "c"}));
    pgo::Tuple old = row({"1", "1", "-"});
    c.update(&old, row({"2", "1", "d"}));
    c.delete_row(row({"2", "1", "~"}));
    c.truncate();
    EXPECT_EQ(c.count(), 6u);
    EXPECT_FALSE(c.masked());  // a delete's unchanged cell does not mask
    const auto& e = c.entries();
    ASSERT_EQ(e.size(), 7u);
    std::vector<Op> ops;
    for (const auto& x : e) ops.push_back(x.op);
    EXPECT_EQ(ops, (std::vector<Op>{Op::Insert, Op::Update, Op::Update, Op::Delete, Op::Update, Op::Delete,
                                    Op::Truncate}));
    EXPECT_FALSE(e[2].old_key);
    // The key change: Delete of the old image (sharing its buffer), then the
    // Update with the old key.
    EXPECT_TRUE(e[3].row->buf().shares_storage_with(old.buf()));
    EXPECT_FALSE(e[3].old_key);
    EXPECT_EQ(e[4].old_key, (Key{"1", "1"}));
    EXPECT_FALSE(e[6].row);
}

TEST(Changes, MaskedOnlyFromNewImages) {
    Changes ins(layout());
    ins.insert(row({"1", "1", "~"}));
    EXPECT_TRUE(ins.masked());
    Changes up(layout());
    pgo::Tuple old = row({"1", "1", "~"});
    up.update(&old, row({"1", "1", "x"}));
    EXPECT_FALSE(up.masked());
    up.update(nullptr, row({"1", "1", "~"}));
    EXPECT_TRUE(up.masked());
    up.insert(row({"1", "1", "x"}));
    EXPECT_TRUE(up.masked());  // never cleared
}

}  // namespace
}  // namespace quarry::logbased::changelog
