#pragma once
// The bodies of MariaDB's XA events built by hand, as a server writes them,
// for the tests of the binlog drain and of the XA ledger.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "binlog_drain_fake.h"
#include "core/wire/my/mygtid.h"

namespace quarry::testing {

// GTID flags as the server wrote them (see mygtid_test.cpp).
inline constexpr uint8_t kOrdinaryFlags = 0x0c;
inline constexpr uint8_t kStatementFlags = 0x29;
inline constexpr uint8_t kPreparedFlags = 0x4c;
inline constexpr uint8_t kCompletedFlags = 0x8d;

inline wire::mybinlog::Xid named(const std::string& gtrid) { return wire::mybinlog::Xid{1, gtrid, ""}; }

inline std::string gtid_body(uint8_t flags, const std::optional<wire::mybinlog::Xid>& xid = std::nullopt) {
    std::string b;
    put_le(b, 9, 8);
    put_le(b, 0, 4);
    b.push_back(static_cast<char>(flags));
    if (xid) {
        put_le(b, static_cast<uint32_t>(xid->format_id), 4);
        b.push_back(static_cast<char>(xid->gtrid.size()));
        b.push_back(static_cast<char>(xid->bqual.size()));
        b += xid->gtrid + xid->bqual;
    }
    b.resize(std::max<size_t>(b.size(), 19), '\0');
    return b;
}

inline std::string xa_prepare_body(const wire::mybinlog::Xid& xid, bool one_phase = false) {
    std::string b(1, one_phase ? '\1' : '\0');
    put_le(b, static_cast<uint32_t>(xid.format_id), 4);
    put_le(b, xid.gtrid.size(), 4);
    put_le(b, xid.bqual.size(), 4);
    return b + xid.gtrid + xid.bqual;
}

// A BINLOG_CHECKPOINT body naming `file`.
inline std::string checkpoint_body(const std::string& file) {
    std::string b;
    put_le(b, file.size(), 4);
    return b + file;
}

}  // namespace quarry::testing
