#include "core/logbased/pg_shape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarry::logbased::run {
namespace {

TableShape orders() {
    return TableShape{"public.orders",
                      16391,
                      {PartShape{16396, 16410, "public.orders_2024", 0},
                       PartShape{16403, 16403, "s p.\"x'\n\xc3\xbc", 0}, PartShape{16420, 0, "public.orders_sub", 0}}};
}

TEST(PgShape, RecordRoundTripsAnyNames) {
    const std::vector<TableShape> shapes = {orders(), TableShape{"d.s.t\n'\"", 17000, {}}};
    const auto back = decode_shapes(encode_shapes(shapes));
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->size(), 2u);
    for (size_t i = 0; i < shapes.size(); ++i) {
        EXPECT_EQ((*back)[i].table, shapes[i].table);
        EXPECT_EQ((*back)[i].relid, shapes[i].relid);
        ASSERT_EQ((*back)[i].parts.size(), shapes[i].parts.size());
        for (size_t p = 0; p < shapes[i].parts.size(); ++p) {
            EXPECT_EQ((*back)[i].parts[p].oid, shapes[i].parts[p].oid);
            EXPECT_EQ((*back)[i].parts[p].filenode, shapes[i].parts[p].filenode);
            EXPECT_EQ((*back)[i].parts[p].name, shapes[i].parts[p].name);
        }
    }
}

TEST(PgShape, TextsOfOtherFormsAreNoRecord) {
    const std::string good = encode_shapes(std::vector<TableShape>{orders()});
    for (const std::string& text :
         {std::string(), std::string("replicates orders to the warehouse"), std::string("quarry source shape 2"),
          good.substr(0, good.size() - 1), good + "\n", good + " 5:6", good + " 5:6:7g",
          std::string("quarry source shape 1\n7 16391"), std::string("quarry source shape 1\n61 99999999999")}) {
        EXPECT_FALSE(decode_shapes(text).has_value()) << text;
    }
    EXPECT_TRUE(decode_shapes("quarry source shape 1").has_value());
}

TEST(PgShape, IdentityChanges) {
    const TableShape was = orders();
    TableShape anew = was;
    anew.relid = 16500;
    TableShape attached = was;
    attached.parts.push_back(PartShape{16600, 16600, "public.orders_2025", 0});
    TableShape detached = was;
    detached.parts.erase(detached.parts.begin());
    TableShape truncated = was;
    truncated.parts[0].filenode = 16700;

    EXPECT_FALSE(identity_change(was, truncated).has_value());
    const auto text = [&](const TableShape& now) { return identity_change(was, now)->display(); };
    EXPECT_NE(text(anew).find("public.orders: the table was dropped and created again at the source since its "
                              "bootstrap (its relation id changed from 16391 to 16500)"),
              std::string::npos);
    EXPECT_NE(text(attached).find("partition public.orders_2025 was attached"), std::string::npos);
    EXPECT_NE(text(detached).find("partition public.orders_2024 was detached or dropped"), std::string::npos);
    EXPECT_NE(text(attached).find(" — clear the table's state and re-run to bootstrap it"), std::string::npos);
    EXPECT_EQ(restored_parts(was, truncated), std::set<uint32_t>{16396});
    EXPECT_FALSE(remade(was, 16391u).has_value());
    EXPECT_NE(remade(was, 16500u)->display().find("its relation id changed from 16391 to 16500"), std::string::npos);
    EXPECT_NE(remade(was, std::nullopt)->display().find("public.orders: the table was dropped at the source"),
              std::string::npos);
}

TEST(PgShape, NewStorageIsTakenOnlyFromAWholeTableTruncateTheStreamCarried) {
    TableShape now = orders();
    now.parts[0].filenode = 16700;  // new storage, written by transaction 900
    now.parts[0].xmin = 900;
    const struct {
        std::set<uint32_t> truncated;
        std::set<uint32_t> suspects;
        bool concluding;
        bool taken;
        bool refused;
    } cases[] = {
        {{900}, {16396}, true, true, false},  // the root's truncate, read in this run
        {{901}, {16396}, true, false, true},  // another truncate: this partition's own came later
        {{}, {16396}, false, false, false},   // the stream not yet read up to the run's start
        {{}, {}, true, false, false},         // changed during the run: the next run judges it
    };
    for (const auto& c : cases) {
        TableShape recorded = orders();
        const auto refusal = settle_parts(recorded, now, c.truncated, c.suspects, c.concluding);
        EXPECT_EQ(recorded.parts[0].filenode, c.taken ? 16700u : 16410u);
        EXPECT_EQ(refusal.has_value(), c.refused);
        if (refusal) {
            EXPECT_NE(refusal->display().find("partition public.orders_2024 was truncated or rewritten"),
                      std::string::npos);
        }
    }
}

}  // namespace
}  // namespace quarry::logbased::run
