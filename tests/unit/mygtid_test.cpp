// MariaDB's GTID, XA_PREPARE and binlog checkpoint events, read from events a MariaDB 10.11
// server sent a dump that announced the GTID capability (each whole, with
// its common header and CRC32 trailer).

#include "core/wire/my/mygtid.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/logbased/binlog_event.h"
#include "platform/hex.h"

namespace quarry::wire::mybinlog {
namespace {

std::vector<uint8_t> unhex(std::string_view hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(platform::hex_value(hex[i]) << 4 | platform::hex_value(hex[i + 1])));
    return out;
}

// The body of a captured event, its trailer checked.
std::vector<uint8_t> body_of(std::string_view hex, uint8_t type) {
    const std::vector<uint8_t> event = unhex(hex);
    const logbased::BinlogEvent ev = logbased::split_event(event, logbased::Checksum::Crc32);
    EXPECT_EQ(ev.type, type);
    return {ev.body.begin(), ev.body.end()};
}

Xid xid(int32_t format, std::string gtrid, std::string bqual) { return Xid{format, std::move(gtrid), std::move(bqual)}; }

// XA START 'u1' … XA PREPARE 'u1'; XA COMMIT 'u1' (binlog.000002 at 339 and 651).
constexpr std::string_view kPreparedU1 =
    "cfdd236ba24d0000002e0000008101000008000700000000000000000000004c010000000200753101ff76d3def9";
constexpr std::string_view kXaPrepareU1 =
    "cfdd236b264d000000260000008b0200000000000100000002000000000000007531c4aa092c";
constexpr std::string_view kCompletedU1 =
    "cfdd236ba24d0000002c000000b702000008000800000000000000000000008d0100000002007531b2c945e6";
// XA START X'0102','bq',7 … XA PREPARE …; XA COMMIT ….
constexpr std::string_view kPreparedBq =
    "cfdd236ba24d00000030000000e905000008000c00000000000000000000004c0700000002020102627101ff0e6b7101";
constexpr std::string_view kXaPrepareBq =
    "cfdd236b264d0000002800000004070000000000070000000200000002000000010262713bb98733";
constexpr std::string_view kCompletedBq =
    "cfdd236ba24d0000002e0000003207000008000d00000000000000000000008d07000000020201026271ade05698";
// XA 'g1' prepared in one group commit with another transaction: its GTID
// carries the commit id 0x77 before the xid.
constexpr std::string_view kPreparedGroupCommit =
    "a2df236ba24d00000036000000b101000008002000000000000000000000004e7700000000000000010000000200673101ff39363790";
// An ordinary transaction, and a CREATE TABLE (one statement on its own).
constexpr std::string_view kOrdinary =
    "cfdd236ba24d0000002a000000fe04000008000b00000000000000000000000c0000000000006b7ccc4e";
constexpr std::string_view kDdl =
    "04de236ba24d0000002a000000a501000008000f000000000000000000000029000000000000f08fae9e";

TEST(MariaGtid, CapturedGroupsReadAsTheServerWroteThem) {
    struct Case {
        const char* name;
        std::string_view event;
        uint64_t seq_no;
        uint8_t flags;
        std::optional<Xid> xid;
    };
    const Case cases[] = {
        {"prepared", kPreparedU1, 7, 0x4c, xid(1, "u1", "")},
        {"completed", kCompletedU1, 8, 0x8d, xid(1, "u1", "")},
        {"prepared, binary gtrid and a bqual", kPreparedBq, 12, 0x4c, xid(7, "\x01\x02", "bq")},
        {"completed, binary gtrid and a bqual", kCompletedBq, 13, 0x8d, xid(7, "\x01\x02", "bq")},
        {"prepared in a group commit", kPreparedGroupCommit, 32, 0x4e, xid(1, "g1", "")},
        {"ordinary", kOrdinary, 11, 0x0c, std::nullopt},
        {"a statement on its own", kDdl, 15, 0x29, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MariaGtid g = parse_maria_gtid(body_of(c.event, 162));
        EXPECT_EQ(g.seq_no, c.seq_no);
        EXPECT_EQ(g.domain_id, 0u);
        EXPECT_EQ(g.flags, c.flags);
        EXPECT_EQ(g.xid, c.xid);
    }
    EXPECT_NE(parse_maria_gtid(body_of(kDdl, 162)).flags & gtid_flag::kStandalone, 0);
    EXPECT_NE(parse_maria_gtid(body_of(kCompletedU1, 162)).flags & gtid_flag::kStandalone, 0);
    EXPECT_EQ(parse_maria_gtid(body_of(kPreparedU1, 162)).flags & gtid_flag::kStandalone, 0);
}

TEST(MariaGtid, CapturedXaPrepareEvents) {
    const XaPrepare u1 = parse_xa_prepare(body_of(kXaPrepareU1, 38));
    EXPECT_FALSE(u1.one_phase);
    EXPECT_EQ(u1.xid, xid(1, "u1", ""));
    const XaPrepare bq = parse_xa_prepare(body_of(kXaPrepareBq, 38));
    EXPECT_FALSE(bq.one_phase);
    EXPECT_EQ(bq.xid, xid(7, "\x01\x02", "bq"));
    // The same body with its one-phase byte set.
    std::vector<uint8_t> one = body_of(kXaPrepareU1, 38);
    one[0] = 1;
    EXPECT_TRUE(parse_xa_prepare(one).one_phase);
}

TEST(MariaGtid, ACapturedBinlogCheckpoint) {
    // binlog.000003 at 299, written at its rotation: recovery would start in binlog.000002.
    constexpr std::string_view kCheckpoint =
        "2573246ba1f1d11500280000005301000000000d00000062696e6c6f672e303030303032cdd01e8d";
    EXPECT_EQ(parse_checkpoint(body_of(kCheckpoint, 161)), "binlog.000002");
    std::vector<uint8_t> cut = body_of(kCheckpoint, 161);
    cut.pop_back();
    EXPECT_THROW((void)parse_checkpoint(cut), Error);
}

TEST(MariaGtid, XidsAreWrittenAsXaStatementsTakeThem) {
    EXPECT_EQ(xid_text(xid(1, "u1", "")), "X'7531',X'',1");
    EXPECT_EQ(xid_text(xid(7, "\x01\x02", "bq")), "X'0102',X'6271',7");
    EXPECT_EQ(xid_text(xid(-1, std::string("\x00\xff", 2), "\xab")), "X'00ff',X'ab',-1");
}

TEST(MariaGtid, DamagedBodiesAreRefused) {
    const auto refusal = [](const std::vector<uint8_t>& body, bool gtid) {
        try {
            if (gtid) {
                (void)parse_maria_gtid(body);
            } else {
                (void)parse_xa_prepare(body);
            }
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Transfer);
            return e.message();
        }
        return std::string("no failure");
    };
    std::vector<uint8_t> prepared = body_of(kPreparedU1, 162);
    // Cut inside the xid.
    EXPECT_EQ(refusal({prepared.begin(), prepared.begin() + 19}, true), "mysql binlog: truncated slice");
    EXPECT_EQ(refusal({prepared.begin(), prepared.begin() + 10}, true), "mysql binlog: truncated slice");
    // A gtrid longer than XA allows.
    prepared[17] = 65;
    EXPECT_EQ(refusal(prepared, true),
              "mysql binlog: GTID event names an xid longer than XA allows — the frame is damaged");
    std::vector<uint8_t> xa = body_of(kXaPrepareU1, 38);
    EXPECT_EQ(refusal({xa.begin(), xa.end() - 1}, false), "mysql binlog: truncated slice");
    xa[9] = 0x41;  // bqual_length 65
    EXPECT_EQ(refusal(xa, false),
              "mysql binlog: XA_PREPARE event names an xid longer than XA allows — the frame is damaged");
}

}  // namespace
}  // namespace quarry::wire::mybinlog
