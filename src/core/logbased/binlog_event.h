#pragma once
// The frame of one binlog event (version 4) as a binlog dump delivers it: the
// 19-byte common header, the body, and a checksum trailer whose presence the
// FORMAT_DESCRIPTION event of each binlog file announces.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quarry::logbased {

inline constexpr size_t kEventHeaderBytes = 19;
inline constexpr size_t kChecksumBytes = 4;

namespace event_type {
inline constexpr uint8_t kQuery = 2;
inline constexpr uint8_t kRotate = 4;
inline constexpr uint8_t kFormatDescription = 15;
inline constexpr uint8_t kXid = 16;
inline constexpr uint8_t kTableMap = 19;
inline constexpr uint8_t kHeartbeat = 27;
inline constexpr uint8_t kXaPrepare = 38;
inline constexpr uint8_t kTransactionPayload = 40;
inline constexpr uint8_t kBinlogCheckpoint = 161;
inline constexpr uint8_t kMariaGtid = 162;
}  // namespace event_type

// What the change source does with an event of a type code.
enum class EventKind : uint8_t {
    Query,
    Rotate,
    FormatDescription,
    Xid,
    TableMap,
    Rows,                // WRITE, UPDATE and DELETE rows, versions 1 and 2
    TransactionPayload,  // compressed transactions: refused with their remedy
    MariaGtid,           // a new event group begins
    XaPrepare,           // the end of a two-phase XA transaction's prepared group
    PassedOver,          // nothing for the change model; its position may carry an idle window
    Refused,             // an event the source cannot follow without losing data
};

[[nodiscard]] EventKind kind_of(uint8_t type) noexcept;

enum class Checksum : uint8_t { None, Crc32 };

struct BinlogEvent {
    uint8_t type = 0;
    uint32_t log_pos = 0;  // the offset just past the event in its file
    std::span<const uint8_t> body;
};

// The algorithm a server setting names ("CRC32" or "NONE", in any letter
// case); none for any other text.
[[nodiscard]] std::optional<Checksum> checksum_named(std::string_view name) noexcept;

// Splits one event under the checksum of the file it comes from; under CRC32
// the trailer is verified and dropped. A FORMAT_DESCRIPTION event always
// carries a trailer and is verified by the algorithm it announces itself.
// Fails (Transfer) with "mysql binlog: event shorter than its header",
// "... event body underflow" or "... checksum mismatch".
[[nodiscard]] BinlogEvent split_event(std::span<const uint8_t> event, Checksum checksum);

// The algorithm a FORMAT_DESCRIPTION event announces for the events after it
// (a server too old to know checksums announces none).
[[nodiscard]] Checksum announced_checksum(std::span<const uint8_t> event);

// True when the event's last four bytes are the CRC-32 of the rest.
[[nodiscard]] bool has_crc_trailer(std::span<const uint8_t> event) noexcept;

// The binlog's CRC-32 of an event without its trailer; a FORMAT_DESCRIPTION
// event's in-use flag does not count, as the server computes it.
[[nodiscard]] uint32_t event_crc(std::span<const uint8_t> event_without_trailer) noexcept;

}  // namespace quarry::logbased
