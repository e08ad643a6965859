#pragma once
// Binlog events built by hand, as a dump sends them, for the drain's tests.

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binlog_drain_fake.h"

namespace quarry::testing {

inline std::string crc_le(std::string_view bytes) {
    std::string out;
    put_le(out, ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())), 4);
    return out;
}

// Header, body and, with `crc`, the CRC-32 trailer.
inline std::string binlog_event(uint8_t type, uint32_t log_pos, std::string_view body, bool crc = true) {
    std::string e;
    put_le(e, 0, 4);
    e.push_back(static_cast<char>(type));
    put_le(e, 1, 4);
    put_le(e, 19 + body.size() + (crc ? 4 : 0), 4);
    put_le(e, log_pos, 4);
    put_le(e, 0, 2);
    e.append(body);
    if (crc) e += crc_le(e);
    return e;
}

// The packet of one event: the 0x00 marker, then the event.
inline std::string event_packet(std::string_view event, uint8_t seq) {
    return my_packet(std::string(1, '\0') + std::string(event), seq);
}

inline std::string query_body(std::string_view schema, std::string_view statement) {
    std::string b;
    put_le(b, 1, 4);
    put_le(b, 0, 4);
    b.push_back(static_cast<char>(schema.size()));
    put_le(b, 0, 2);
    put_le(b, 0, 2);  // no status variables
    b.append(schema);
    b.push_back('\0');
    b.append(statement);
    return b;
}

inline std::string xid_body() { return std::string(8, '\x07'); }

inline std::string rotate_body(uint64_t pos, std::string_view file) {
    std::string b;
    put_le(b, pos, 8);
    b.append(file);
    return b;
}

// A table of INT columns.
inline std::string table_map_body(uint64_t id, std::string_view schema, std::string_view table, size_t cols) {
    std::string b;
    put_le(b, id, 6);
    put_le(b, 1, 2);
    b.push_back(static_cast<char>(schema.size()));
    b.append(schema);
    b.push_back('\0');
    b.push_back(static_cast<char>(table.size()));
    b.append(table);
    b.push_back('\0');
    b.push_back(static_cast<char>(cols));
    b.append(cols, '\x03');
    b.push_back('\0');               // no metadata
    b.append((cols + 7) / 8, '\0');  // not nullable
    return b;
}

inline void put_int_image(std::string& b, const std::vector<int32_t>& row) {
    b.append((row.size() + 7) / 8, '\0');
    for (int32_t v : row) put_le(b, static_cast<uint32_t>(v), 4);
}

// The head of a version 2 rows body of `cols` columns, every one present in
// each of its `images` bitmaps.
inline std::string rows_head(uint64_t id, size_t cols, int images) {
    std::string b;
    put_le(b, id, 6);
    put_le(b, 1, 2);
    put_le(b, 2, 2);
    b.push_back(static_cast<char>(cols));
    for (int i = 0; i < images; ++i) b.append((cols + 7) / 8, '\xff');
    return b;
}

// A WRITE_ROWS (30) or DELETE_ROWS (32) version 2 body of INT rows.
inline std::string rows_body(uint64_t id, const std::vector<std::vector<int32_t>>& rows) {
    std::string b = rows_head(id, rows.empty() ? 1 : rows[0].size(), 1);
    for (const auto& row : rows) put_int_image(b, row);
    return b;
}

// An UPDATE_ROWS (31) version 2 body of INT rows, (before, after) each.
inline std::string update_rows_body(uint64_t id,
                                    const std::vector<std::pair<std::vector<int32_t>, std::vector<int32_t>>>& rows) {
    std::string b = rows_head(id, rows.empty() ? 1 : rows[0].first.size(), 2);
    for (const auto& [before, after] : rows) {
        put_int_image(b, before);
        put_int_image(b, after);
    }
    return b;
}

// A FORMAT_DESCRIPTION event of a server that knows checksums, announcing `alg`
// (0 none, 1 CRC32); its trailer is a CRC-32 under CRC32 and zeros otherwise.
// `log_pos` 0 is the one a dump opens with; the one at a file's head ends there.
inline std::string fde_event(uint8_t alg, std::string_view version = "10.11.6-MariaDB-log", bool in_use = false,
                             uint32_t log_pos = 0) {
    std::string body;
    put_le(body, 4, 2);
    std::string v(version);
    v.resize(50, '\0');
    body += v;
    put_le(body, 0, 4);
    body.push_back(19);
    body.append(40, '\x08');  // post-header lengths, not read
    body.push_back(static_cast<char>(alg));
    std::string e;
    put_le(e, 0, 4);
    e.push_back(15);
    put_le(e, 1, 4);
    put_le(e, 19 + body.size() + 4, 4);
    put_le(e, log_pos, 4);
    put_le(e, in_use ? 1 : 0, 2);
    e += body;
    if (alg == 1) {
        std::string clean = e;
        clean[17] = 0;  // the in-use flag does not count
        e += crc_le(clean);
    } else {
        e.append(4, '\0');
    }
    return e;
}

}  // namespace quarry::testing
