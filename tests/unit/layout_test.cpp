#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/logbased/layout.h"
#include "core/wire/pg/pgoutput.h"
#include "error_text.h"
#include "pgoutput_captured.h"

namespace quarry::logbased {
namespace {

using quarry::testing::invalid_input_message;
using quarry::testing::transfer_message;
namespace pgo = wire::pgoutput;

// The relation message PostgreSQL 15 sent for public.rt0: id int4 (the
// primary key, flagged), then b bool, by bytea, ... and big text last.
pgo::Relation captured(uint8_t identity = 'd') {
    std::string_view hex = quarry::testing::kCapturedPgoutput[0];
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    auto rel = std::get<pgo::Relation>(pgo::decode(wire::SharedBytes::adopt(bytes), false, {}, false).message);
    rel.replica_identity = identity;
    return rel;
}

TEST(Layout, FromARelationOfATrackedTable) {
    pgo::Relation rel = captured();
    ASSERT_EQ(rel.namespace_name + "." + rel.name, "public.rt0");
    ASSERT_EQ(rel.columns[0].name, "id");
    ASSERT_EQ(rel.columns[2].name, "by");
    auto layout = Layout::from_relation(rel, {{"public.rt0", {"id"}}});
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->columns.size(), rel.columns.size());
    EXPECT_EQ(layout->columns[1], "b");
    EXPECT_EQ(layout->type_ids[0], 23u);
    EXPECT_EQ(layout->type_ids[2], 17u);
    EXPECT_EQ(layout->key_idx, (std::vector<size_t>{0}));
    EXPECT_EQ(layout->key_oids(), (std::vector<uint32_t>{23}));
    // A key named twice gives its position twice; an empty key list is no refusal.
    EXPECT_EQ(Layout::from_relation(rel, {{"public.rt0", {"id", "id"}}})->key_idx, (std::vector<size_t>{0, 0}));
    EXPECT_TRUE(Layout::from_relation(rel, {{"public.rt0", {}}})->key_idx.empty());
}

TEST(Layout, UntrackedNothingFullAndRefusals) {
    const std::string nothing =
        "log_based: table public.rt0 has REPLICA IDENTITY NOTHING — updates and deletes carry no key. Run: ALTER "
        "TABLE public.rt0 REPLICA IDENTITY DEFAULT (with a primary key) or FULL";
    // Untracked: no layout even with NOTHING.
    EXPECT_FALSE(Layout::from_relation(captured('n'), {{"public.other", {"id"}}}));
    EXPECT_FALSE(Layout::from_relation(captured(), {{"PUBLIC.rt0", {"id"}}}));
    // NOTHING is refused before the key columns are looked up.
    EXPECT_EQ(invalid_input_message([] {
                  (void)Layout::from_relation(captured('n'), {{"public.rt0", {"nope"}}});
              }),
              nothing);
    // Letter case matters.
    EXPECT_EQ(transfer_message([] {
                  (void)Layout::from_relation(captured(), {{"public.rt0", {"ID"}}});
              }),
              "log_based: key column 'ID' not in WAL relation for public.rt0");
    const std::string outside =
        "log_based: key column 'tx' of public.rt0 is not part of the source's REPLICA IDENTITY — old images won't "
        "carry it. Use the source PK as the key, or ALTER TABLE public.rt0 REPLICA IDENTITY FULL";
    for (uint8_t identity : {uint8_t('d'), uint8_t('i'), uint8_t('x')})
        EXPECT_EQ(invalid_input_message([&] {
                      (void)Layout::from_relation(captured(identity), {{"public.rt0", {"id", "tx"}}});
                  }),
                  outside);
    // FULL: any columns form the key.
    auto full = Layout::from_relation(captured('f'), {{"public.rt0", {"tx", "id"}}});
    EXPECT_EQ(full->key_idx, (std::vector<size_t>{5, 0}));
    EXPECT_EQ(full->key_oids(), (std::vector<uint32_t>{25, 23}));
}

TEST(Layout, DuplicateNamesTakeTheFirst) {
    pgo::Relation rel = captured('f');
    rel.columns[3].name = "by";
    EXPECT_EQ(Layout::from_relation(rel, {{"public.rt0", {"by"}}})->key_idx, (std::vector<size_t>{2}));
}

TEST(Layout, FromMysqlColumns) {
    std::vector<std::string> cols{"id", "name", "id", "v"};
    std::vector<std::string> key{"v", "id"};
    auto layout = Layout::from_mysql("db.t", cols, key);
    EXPECT_EQ(layout->key_idx, (std::vector<size_t>{3, 0}));
    EXPECT_EQ(layout->type_ids, (std::vector<uint32_t>(4, 0)));
    EXPECT_EQ(layout->key_oids(), (std::vector<uint32_t>{0, 0}));
    std::vector<std::string> bad{"ID"};
    EXPECT_EQ(transfer_message([&] { (void)Layout::from_mysql("db.t", cols, bad); }),
              "log_based: db.t: key column 'ID' is not among the source's columns (id, name, id, v) — the table's "
              "key changed since this run resolved it. Clear this table's quarry state on the destination and "
              "re-run to bootstrap it from its current schema.");
}

}  // namespace
}  // namespace quarry::logbased
