#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/wire/pg/pgoutput.h"
#include "error_text.h"
#include "pgoutput_captured.h"

namespace quarry::wire::pgoutput {
namespace {

using quarry::testing::transfer_message;
using namespace std::string_literals;

// Big-endian message bytes, built field by field.
struct Bytes {
    std::string b;
    Bytes& u8(uint8_t v) {
        b.push_back(char(v));
        return *this;
    }
    Bytes& u16(uint16_t v) { return u8(uint8_t(v >> 8)).u8(uint8_t(v)); }
    Bytes& u32(uint32_t v) { return u16(uint16_t(v >> 16)).u16(uint16_t(v)); }
    Bytes& u64(uint64_t v) { return u32(uint32_t(v >> 32)).u32(uint32_t(v)); }
    Bytes& cstr(std::string_view s) {
        b.append(s);
        return u8(0);
    }
    Bytes& raw(std::string_view s) {
        b.append(s);
        return *this;
    }
    Bytes& text_cell(std::string_view v) { return u8('t').u32(uint32_t(v.size())).raw(v); }
    Bytes& bin_cell(std::string_view v) { return u8('b').u32(uint32_t(v.size())).raw(v); }
    [[nodiscard]] SharedBytes shared() const { return SharedBytes::adopt(b); }
};

Decoded dec(const Bytes& m, bool in_stream = false, const RelationTypes& types = {}, bool keep_binary = false) {
    return decode(m.shared(), in_stream, types, keep_binary);
}

std::string text(const Tuple& t, size_t i) {
    auto c = t.cell(i);
    return {reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size()};
}

const std::string kInt4_42("\0\0\0\x2a", 4);

TEST(Pgoutput, EveryFailureTextFromItsFixture) {
    RelationTypes types{{7, std::make_shared<std::vector<uint32_t>>(std::vector<uint32_t>{23, 25})}};
    struct Case {
        const char* what;
        Bytes msg;
        bool in_stream;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"empty", Bytes{}, false, "pgoutput: truncated message"},
        {"begin 20 bytes", Bytes{}.u8('B').u64(1).u64(2).u16(0).u8(0), false, "pgoutput: truncated message"},
        {"commit 25 bytes", Bytes{}.u8('C').u8(0).u64(1).u64(2).u32(0).u16(0).u8(0), false,
         "pgoutput: truncated message"},
        {"stream start 5 bytes", Bytes{}.u8('S').u32(9), false, "pgoutput: truncated message"},
        {"stream commit 21 bytes", Bytes{}.u8('c').u32(9).u8(0).u64(1).u32(0).u16(0).u8(0), false,
         "pgoutput: truncated message"},
        {"stream abort 8 bytes", Bytes{}.u8('A').u32(9).u16(0).u8(0), false, "pgoutput: truncated message"},
        {"prefixed type under 5", Bytes{}.u8('Y').u16(1), true, "pgoutput: truncated message"},
        {"value past the end", Bytes{}.u8('I').u32(7).u8('N').u16(1).u8('t').u32(5).raw("abc"), false,
         "pgoutput: truncated message"},
        {"cell kind missing", Bytes{}.u8('I').u32(7).u8('N').u16(2).text_cell("a"), false,
         "pgoutput: truncated message"},
        {"truncate ids short", Bytes{}.u8('T').u32(3).u8(0).u32(1), false, "pgoutput: truncated message"},
        {"unknown tag", Bytes{}.u8('M').raw("xyz"), false,
         "pgoutput: unknown message tag 'M' — is the publication using proto_version 1?"},
        {"unterminated", Bytes{}.u8('R').u32(7).raw("public"), false, "pgoutput: unterminated string"},
        {"non-utf8", Bytes{}.u8('R').u32(7).cstr("pub\xff").cstr("t").u8('d').u16(0), false,
         "pgoutput: non-UTF-8 identifier"},
        {"cell kind", Bytes{}.u8('I').u32(7).u8('N').u16(1).u8('x'), false, "pgoutput: unexpected tuple-cell kind 'x'"},
        {"insert tag", Bytes{}.u8('I').u32(7).u8('K').u16(0), false, "pgoutput insert: expected N tuple, got 'K'"},
        {"update tag", Bytes{}.u8('U').u32(7).u8('K').u16(1).text_cell("1").u8('O'), false,
         "pgoutput update: expected N tuple, got 'O'"},
        {"delete tag", Bytes{}.u8('D').u32(7).u8('N').u16(0), false, "pgoutput delete: expected K/O tuple, got 'N'"},
        {"binary unknown relation", Bytes{}.u8('I').u32(8).u8('N').u16(1).bin_cell(kInt4_42), false,
         "pgoutput: binary tuple for a relation whose Relation message was never seen — protocol desync?"},
        {"binary cell count", Bytes{}.u8('I').u32(7).u8('N').u16(1).bin_cell(kInt4_42), false,
         "pgoutput: binary tuple has 1 cells but the relation declared 2 columns"},
        {"binary render", Bytes{}.u8('I').u32(7).u8('N').u16(2).bin_cell("\0\0"s).text_cell("x"), false,
         "pgoutput binary: truncated value for type OID 23"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(transfer_message([&] { (void)dec(c.msg, c.in_stream, types); }), c.text) << c.what;
}

TEST(Pgoutput, TransactionAndStreamMessages) {
    auto b = dec(Bytes{}.u8('B').u64(0x16B374D848).u64(uint64_t(-5)).u32(77).raw("trailing"));
    const auto& begin = std::get<Begin>(b.message);
    EXPECT_EQ(begin.final_lsn, 0x16B374D848u);
    EXPECT_EQ(begin.commit_time, -5);
    EXPECT_EQ(begin.xid, 77u);
    EXPECT_FALSE(b.stream_xid);

    auto c = std::get<Commit>(dec(Bytes{}.u8('C').u8(0).u64(10).u64(20).u64(30)).message);
    EXPECT_EQ(c.commit_lsn, 10u);
    EXPECT_EQ(c.end_lsn, 20u);
    EXPECT_EQ(c.commit_time, 30);

    EXPECT_TRUE(std::holds_alternative<Origin>(dec(Bytes{}.u8('O')).message));
    EXPECT_TRUE(std::holds_alternative<Type>(dec(Bytes{}.u8('Y')).message));
    EXPECT_TRUE(std::holds_alternative<StreamStop>(dec(Bytes{}.u8('E')).message));
    // Stream control messages read the same inside a block.
    EXPECT_EQ(std::get<StreamStart>(dec(Bytes{}.u8('S').u32(9).u8(0xEE), true).message).xid, 9u);
    auto sc = std::get<StreamCommit>(dec(Bytes{}.u8('c').u32(9).u8(0).u64(100).u64(200)).message);
    EXPECT_EQ(sc.xid, 9u);
    EXPECT_EQ(sc.end_lsn, 200u);
    auto sa = std::get<StreamAbort>(dec(Bytes{}.u8('A').u32(9).u32(10).u64(1).u64(2)).message);
    EXPECT_EQ(sa.xid, 9u);
    EXPECT_EQ(sa.subxid, 10u);
}

TEST(Pgoutput, StreamPrefixOnlyInsideABlock) {
    Bytes ins = Bytes{}.u8('I').u32(500).u32(7).u8('N').u16(0);
    auto in_block = dec(ins, true);
    EXPECT_EQ(in_block.stream_xid, 500u);
    EXPECT_EQ(std::get<Insert>(in_block.message).relation_id, 7u);
    // The same bytes outside a block: the id is the relation, and 00 00 00 07
    // 'N' then reads as tuple tag 0x00 — refused as not 'N'.
    EXPECT_EQ(transfer_message([&] { (void)dec(ins, false); }), "pgoutput insert: expected N tuple, got '\\0'");
    auto out_block = dec(Bytes{}.u8('I').u32(7).u8('N').u16(0), false);
    EXPECT_FALSE(out_block.stream_xid);
    EXPECT_EQ(std::get<Insert>(out_block.message).relation_id, 7u);
    auto y = dec(Bytes{}.u8('Y').u32(500), true);
    EXPECT_EQ(y.stream_xid, 500u);
    auto t = dec(Bytes{}.u8('T').u32(500).u32(0).u8(3), true);
    EXPECT_EQ(t.stream_xid, 500u);
    // Begin is never prefixed.
    EXPECT_FALSE(dec(Bytes{}.u8('B').u64(1).u64(2).u32(3), true).stream_xid);
}

TEST(Pgoutput, RelationColumnsAndKeyFlag) {
    auto rel = std::get<Relation>(dec(Bytes{}
                                          .u8('R')
                                          .u32(16384)
                                          .cstr("public")
                                          .cstr("t")
                                          .u8('f')
                                          .u16(3)
                                          .u8(1)
                                          .cstr("id")
                                          .u32(23)
                                          .u32(uint32_t(-1))
                                          .u8(3)
                                          .cstr("name")
                                          .u32(1043)
                                          .u32(54)
                                          .u8(0)
                                          .cstr("")
                                          .u32(25)
                                          .u32(uint32_t(-1)))
                                      .message);
    EXPECT_EQ(rel.id, 16384u);
    EXPECT_EQ(rel.namespace_name, "public");
    EXPECT_EQ(rel.name, "t");
    EXPECT_EQ(rel.replica_identity, 'f');
    ASSERT_EQ(rel.columns.size(), 3u);
    EXPECT_TRUE(rel.columns[0].key);
    EXPECT_FALSE(rel.columns[1].key);  // flags 3 is not a key
    EXPECT_EQ(rel.columns[1].name, "name");
    EXPECT_EQ(rel.columns[1].type_oid, 1043u);
    EXPECT_EQ(rel.columns[1].type_modifier, 54);
    EXPECT_EQ(rel.columns[0].type_modifier, -1);
    EXPECT_EQ(*type_list(rel), (std::vector<uint32_t>{23, 1043, 25}));
}

TEST(Pgoutput, RowImagesShareTheMessageBuffer) {
    Bytes m = Bytes{}.u8('U').u32(7).u8('K').u16(2).text_cell("1").u8('n').u8('N').u16(3).text_cell("").u8('n').u8('u');
    SharedBytes msg = m.shared();
    auto up = std::get<Update>(decode(msg, false, {}, false).message);
    ASSERT_TRUE(up.old);
    EXPECT_FALSE(up.old->whole_row);
    EXPECT_TRUE(up.old->tuple.buf().shares_storage_with(msg));
    EXPECT_TRUE(up.new_tuple.buf().shares_storage_with(msg));
    EXPECT_EQ(text(up.old->tuple, 0), "1");
    ASSERT_EQ(up.new_tuple.size(), 3u);
    // An empty value is a value, not a NULL.
    EXPECT_EQ(up.new_tuple.cell(0).kind, CellKind::Value);
    EXPECT_EQ(up.new_tuple.cell(0).bytes.size(), 0u);
    EXPECT_EQ(up.new_tuple.cell(1).kind, CellKind::Null);
    EXPECT_EQ(up.new_tuple.cell(2).kind, CellKind::Unchanged);
    auto cells = up.new_tuple.to_cells();
    ASSERT_TRUE(std::holds_alternative<SharedBytes>(cells[0]));
    EXPECT_TRUE(std::get<SharedBytes>(cells[0]).shares_storage_with(msg));
    EXPECT_TRUE(std::holds_alternative<NullCell>(cells[1]));
    EXPECT_TRUE(std::holds_alternative<UnchangedCell>(cells[2]));

    auto plain = std::get<Update>(dec(Bytes{}.u8('U').u32(7).u8('N').u16(0)).message);
    EXPECT_FALSE(plain.old);
    auto del = std::get<Delete>(dec(Bytes{}.u8('D').u32(7).u8('O').u16(1).text_cell("x")).message);
    EXPECT_TRUE(del.old.whole_row);
    EXPECT_EQ(text(del.old.tuple, 0), "x");
}

TEST(Pgoutput, TruncateFlagsAndBoundedReservation) {
    auto t = std::get<Truncate>(dec(Bytes{}.u8('T').u32(0).u8(3)).message);
    EXPECT_TRUE(t.relation_ids.empty());
    EXPECT_TRUE(t.cascade);
    EXPECT_TRUE(t.restart_identity);
    auto t2 = std::get<Truncate>(dec(Bytes{}.u8('T').u32(2).u8(0xFC).u32(5).u32(6)).message);
    EXPECT_EQ(t2.relation_ids, (std::vector<uint32_t>{5, 6}));
    EXPECT_FALSE(t2.cascade);
    EXPECT_FALSE(t2.restart_identity);
    // A count of four billion cannot reserve four billion ids.
    EXPECT_EQ(transfer_message([] { (void)dec(Bytes{}.u8('T').u32(4'000'000'000u).u8(0).u64(1)); }),
              "pgoutput: truncated message");
}

TEST(Pgoutput, BinaryCellsRenderToOneTextBuffer) {
    RelationTypes types{{7, std::make_shared<std::vector<uint32_t>>(std::vector<uint32_t>{25, 23, 23})}};
    Bytes m = Bytes{}.u8('I').u32(7).u8('N').u16(3).text_cell("abc").bin_cell(kInt4_42).u8('n');
    SharedBytes msg = m.shared();
    auto ins = std::get<Insert>(decode(msg, false, types, false).message);
    EXPECT_FALSE(ins.new_tuple.buf().shares_storage_with(msg));
    EXPECT_EQ(ins.new_tuple.buf().text(), "abc42");
    EXPECT_EQ(text(ins.new_tuple, 0), "abc");
    EXPECT_EQ(text(ins.new_tuple, 1), "42");
    EXPECT_EQ(ins.new_tuple.cell(2).kind, CellKind::Null);

    // Kept binary: the bytes as they came, over the message buffer.
    auto kept = std::get<Insert>(decode(msg, false, types, true).message);
    EXPECT_TRUE(kept.new_tuple.buf().shares_storage_with(msg));
    EXPECT_EQ(text(kept.new_tuple, 1), kInt4_42);

    // A relation never described: refused only when rendering is needed.
    Bytes unknown = Bytes{}.u8('I').u32(8).u8('N').u16(1).bin_cell(kInt4_42);
    EXPECT_EQ(text(std::get<Insert>(dec(unknown, false, types, true).message).new_tuple, 0), kInt4_42);
    Bytes text_only = Bytes{}.u8('I').u32(8).u8('N').u16(1).text_cell("z");
    EXPECT_EQ(text(std::get<Insert>(dec(text_only, false, types, false).message).new_tuple, 0), "z");
}

TEST(Pgoutput, KeyCellsCopyOrRefuse) {
    auto ins = std::get<Insert>(
        dec(Bytes{}.u8('I').u32(7).u8('N').u16(4).text_cell("k1").u8('n').u8('u').text_cell("")).message);
    std::vector<size_t> good{3, 0};
    EXPECT_EQ(ins.new_tuple.key_cells(good), (std::vector<std::string>{"", "k1"}));
    const std::string missing =
        "log_based: NULL/missing replica-identity key column in row image — is REPLICA IDENTITY sane on the "
        "source table?";
    for (size_t bad : {size_t{1}, size_t{4}}) {
        std::vector<size_t> idx{0, bad};
        EXPECT_EQ(transfer_message([&] { (void)ins.new_tuple.key_cells(idx); }), missing);
    }
    std::vector<size_t> unchanged{2};
    EXPECT_EQ(transfer_message([&] { (void)ins.new_tuple.key_cells(unchanged); }),
              "log_based: replica-identity key column arrived as unchanged-TOAST — unsupported layout");
}

}  // namespace
}  // namespace quarry::wire::pgoutput

namespace quarry::wire::pgoutput {
namespace {

SharedBytes from_hex(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return SharedBytes::adopt(std::move(out));
}

// Every prefix of every captured message fails with the truncation texts
// only; a flipped byte anywhere fails cleanly or decodes. Sanitizer builds
// catch any read past the message.
TEST(Pgoutput, TruncatedAndCorruptedCapturedMessagesFailCleanly) {
    // The FULL-identity table (int4, text) was captured without its Relation.
    RelationTypes types{{0x400e, std::make_shared<std::vector<uint32_t>>(std::vector<uint32_t>{23, 25})}};
    for (std::string_view hex : quarry::testing::kCapturedPgoutput) {
        SharedBytes msg = from_hex(hex);
        for (bool keep : {true, false}) {
            if (msg.data()[0] == 'R') {
                auto rel = std::get<Relation>(decode(msg, false, types, keep).message);
                types[rel.id] = type_list(rel);
            }
            EXPECT_NO_THROW((void)decode(msg, false, types, keep)) << hex;
            for (size_t n = 0; n < msg.size(); ++n) {
                std::string text = transfer_message([&] { (void)decode(msg.slice(0, n), false, types, keep); });
                EXPECT_TRUE(text == "pgoutput: truncated message" || text == "pgoutput: unterminated string")
                    << text << " at " << n << " of " << hex;
            }
            std::string bytes(msg.text());
            for (size_t i = 1; i < bytes.size(); ++i) {
                std::string flipped = bytes;
                flipped[i] = char(flipped[i] ^ 0xA5);
                try {
                    (void)decode(SharedBytes::adopt(flipped), i % 2 == 0, types, keep);
                } catch (const Error& e) {
                    EXPECT_EQ(e.kind(), ErrorKind::Transfer);
                }
            }
        }
    }
}

}  // namespace
}  // namespace quarry::wire::pgoutput
