#pragma once
// The bodies of MariaDB's GTID event (type 162), which opens every event
// group a MariaDB server logs, of the XA_PREPARE event (type 38), which
// ends the group of a two-phase XA transaction's XA PREPARE, and of the
// BINLOG_CHECKPOINT event (type 161), which names the file the server's
// crash recovery would start from. A dump sends
// the GTID event as it is only to a replica that announces the GTID
// capability; to any other it must rewrite it as a BEGIN, which it cannot do
// for the groups of an XA transaction.
//
// The layouts, as a MariaDB 10.11 server writes them (body after the common
// header, without the checksum trailer; integers little-endian):
//   GTID        seq_no u64, domain_id u32, flags u8; a commit id u64 when
//               flags has kGroupCommitId; the xid when it has kPreparedXa
//               or kCompletedXa: format_id u32, gtrid_length u8,
//               bqual_length u8, then the gtrid and bqual bytes; after
//               that extra flags, which nothing here needs.
//   XA_PREPARE  one_phase u8, format_id u32, gtrid_length u32,
//               bqual_length u32, then the gtrid and bqual bytes.
//   CHECKPOINT  name_length u32, then the file name.
// Every failure is Error::Transfer "mysql binlog: …".

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace quarry::wire::mybinlog {

namespace gtid_flag {
// The group is one statement that commits on its own (DDL, XA COMMIT, …):
// no transaction opens.
inline constexpr uint8_t kStandalone = 0x01;
inline constexpr uint8_t kGroupCommitId = 0x02;
// The group holds an XA transaction's changes up to its XA PREPARE.
inline constexpr uint8_t kPreparedXa = 0x40;
// The group is an XA COMMIT or XA ROLLBACK of a prepared XA transaction.
inline constexpr uint8_t kCompletedXa = 0x80;
}  // namespace gtid_flag

// An XA transaction's identifier: gtrid and bqual are bytes, 64 at most each.
struct Xid {
    int32_t format_id = 0;
    std::string gtrid;
    std::string bqual;

    bool operator==(const Xid&) const = default;
};

// The xid as XA statements take it and as the server logs them:
// "X'7531',X'',1" (lower-case hex digits).
[[nodiscard]] std::string xid_text(const Xid& xid);

struct MariaGtid {
    uint64_t seq_no = 0;
    uint32_t domain_id = 0;
    uint8_t flags = 0;
    // The xid a prepared or completed XA group carries.
    std::optional<Xid> xid;
};

[[nodiscard]] MariaGtid parse_maria_gtid(std::span<const uint8_t> body);

struct XaPrepare {
    // XA COMMIT … ONE PHASE logged this way: the group commits here.
    bool one_phase = false;
    Xid xid;
};

[[nodiscard]] XaPrepare parse_xa_prepare(std::span<const uint8_t> body);

// The binlog file a BINLOG_CHECKPOINT event names.
[[nodiscard]] std::string parse_checkpoint(std::span<const uint8_t> body);

}  // namespace quarry::wire::mybinlog
