/*
 * Sorts raw binlog events by type code and cuts each one into header fields, body and checksum
 * trailer. split_event does the cutting: for a FORMAT_DESCRIPTION it works out the trailer from
 * the event itself, for other types it relies on the checksum the caller passes. The caller
 * therefore has to keep the result of announced_checksum for the events that follow. Nothing is
 * stored or copied here, so a returned body is a view that lives only as long as the caller's
 * buffer.
 */
#include "core/logbased/binlog_event.h"

#include <string>

#include "core/common/error.h"
#include "platform/ascii.h"
#include "platform/crc32.h"

namespace quarry::logbased {

namespace {

constexpr size_t kTypeAt = 4;
constexpr size_t kLogPosAt = 13;
constexpr size_t kFlagsAt = 17;
constexpr uint8_t kBinlogInUse = 0x01;
// Body of a FORMAT_DESCRIPTION event: binlog version (2), server version (50).
constexpr size_t kServerVersionAt = kEventHeaderBytes + 2;
constexpr size_t kServerVersionBytes = 50;
constexpr uint8_t kAlgOff = 0;
constexpr uint8_t kAlgCrc32 = 1;

[[noreturn]] void fail(std::string_view what) { throw Error::transfer("mysql binlog: " + std::string(what)); }

// Little-endian read without a bounds check: callers make sure that at + 4 lies within the span.
uint32_t le32(std::span<const uint8_t> b, size_t at) noexcept {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

uint32_t crc_of(uint32_t crc, std::span<const uint8_t> bytes) noexcept { return platform::crc32(crc, bytes); }

// Servers from 5.6.1 on end their FORMAT_DESCRIPTION with the algorithm byte and a trailer.
bool knows_checksums(std::span<const uint8_t> event) noexcept {
    // An event too short to hold the version field counts as one without checksums instead of
    // failing.
    if (event.size() < kServerVersionAt + kServerVersionBytes) return false;
    unsigned parts[3] = {0, 0, 0};
    size_t part = 0;
    // Reads up to three dotted numbers and stops at the first other character: "8.0.36-log" gives
    // 8, 0, 36.
    for (size_t i = kServerVersionAt; i < kServerVersionAt + kServerVersionBytes && part < 3; ++i) {
        const uint8_t c = event[i];
        if (c >= '0' && c <= '9') {
            parts[part] = parts[part] * 10 + (c - '0');
            // Stops long before a run of digits could overflow the unsigned value.
            if (parts[part] > 100000) break;
        } else if (c == '.') {
            ++part;
        } else {
            break;
        }
    }
    // Compares with 5.6.1 part by part: 5.5.62 and 5.6.0 are below it, 5.7.0 and 8.0.36 above. An
    // empty version reads as 0.0.0 and is below.
    if (parts[0] != 5) return parts[0] > 5;
    if (parts[1] != 6) return parts[1] > 6;
    return parts[2] >= 1;
}

}  // namespace

EventKind kind_of(uint8_t type) noexcept {
    switch (type) {
        case event_type::kQuery: return EventKind::Query;
        case event_type::kRotate: return EventKind::Rotate;
        case event_type::kFormatDescription: return EventKind::FormatDescription;
        case event_type::kXid: return EventKind::Xid;
        case event_type::kTableMap: return EventKind::TableMap;
        case 23:
        case 24:
        case 25:
        case 30:
        case 31:
        case 32: return EventKind::Rows;
        case event_type::kXaPrepare: return EventKind::XaPrepare;
        case event_type::kTransactionPayload: return EventKind::TransactionPayload;
        case event_type::kMariaGtid: return EventKind::MariaGtid;
        case 1:
        case 3:
        case 5:
        case 9:
        case 13:
        case 14:
        case 27:
        case 28:
        case 29:
        case 33:
        case 34:
        case 35:
        case 36:
        case 37:
        case 41:
        case 160:
        case 161:
        case 163:
        case 164: return EventKind::PassedOver;
        // An unlisted code is refused rather than passed over, so an unknown event cannot silently
        // drop changes.
        default: return EventKind::Refused;
    }
}

std::optional<Checksum> checksum_named(std::string_view name) noexcept {
    if (platform::ascii_iequals(name, "CRC32")) return Checksum::Crc32;
    if (platform::ascii_iequals(name, "NONE")) return Checksum::None;
    return std::nullopt;
}

uint32_t event_crc(std::span<const uint8_t> event) noexcept {
    // The size test comes first because the other two index into the event.
    if (event.size() <= kFlagsAt || event[kTypeAt] != event_type::kFormatDescription ||
        (event[kFlagsAt] & kBinlogInUse) == 0)
        return crc_of(0, event);
    // The input is read-only, so the CRC is chained over three pieces: bytes 0 to 16, a copy of
    // the flag byte with the bit cleared, and the rest from byte 18.
    const uint8_t flags = static_cast<uint8_t>(event[kFlagsAt] & ~kBinlogInUse);
    uint32_t crc = crc_of(0, event.first(kFlagsAt));
    crc = crc_of(crc, {&flags, 1});
    return crc_of(crc, event.subspan(kFlagsAt + 1));
}

bool has_crc_trailer(std::span<const uint8_t> event) noexcept {
    if (event.size() < kEventHeaderBytes + kChecksumBytes) return false;
    const size_t cut = event.size() - kChecksumBytes;
    return event_crc(event.first(cut)) == le32(event, cut);
}

Checksum announced_checksum(std::span<const uint8_t> event) {
    if (!knows_checksums(event)) return Checksum::None;
    if (event.size() < kEventHeaderBytes + 1 + kChecksumBytes) fail("event body underflow");
    // The algorithm byte sits just before the trailer: in a 100-byte event it is at index 95, with
    // the CRC in 96 to 99.
    const uint8_t alg = event[event.size() - kChecksumBytes - 1];
    if (alg == kAlgCrc32) return Checksum::Crc32;
    if (alg == kAlgOff || alg == 0xFF) return Checksum::None;
    fail("unknown checksum algorithm " + std::to_string(alg));
}

BinlogEvent split_event(std::span<const uint8_t> event, Checksum checksum) {
    if (event.size() < kEventHeaderBytes) fail("event shorter than its header");
    BinlogEvent ev;
    ev.type = event[kTypeAt];
    ev.log_pos = le32(event, kLogPosAt);
    bool trailer = checksum == Checksum::Crc32;
    if (ev.type == event_type::kFormatDescription) {
        // Trailer and algorithm are separate questions here: a server that announces no checksum
        // still appends the four bytes, which are then cut off but not verified.
        trailer = knows_checksums(event);
        checksum = trailer ? announced_checksum(event) : Checksum::None;
    }
    if (!trailer) {
        ev.body = event.subspan(kEventHeaderBytes);
        return ev;
    }
    if (event.size() < kEventHeaderBytes + kChecksumBytes) fail("event body underflow");
    const size_t cut = event.size() - kChecksumBytes;
    if (checksum == Checksum::Crc32 && event_crc(event.first(cut)) != le32(event, cut)) fail("checksum mismatch");
    // For a 100-byte event, cut is 96 and the body is the 77 bytes from 19 to 95. A
    // FORMAT_DESCRIPTION body still ends with its algorithm byte.
    ev.body = event.subspan(kEventHeaderBytes, cut - kEventHeaderBytes);
    return ev;
}

}  // namespace quarry::logbased
