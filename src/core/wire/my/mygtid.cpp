#include "core/wire/my/mygtid.h"

#include <string_view>

#include "core/common/error.h"
#include "core/wire/my/mybinlog.h"
#include "platform/hex.h"

namespace quarry::wire::mybinlog {

namespace {

// XA's own bound on each part of an xid.
constexpr size_t kXidPartMax = 64;

[[noreturn]] void damaged(std::string_view what) { throw Error::transfer("mysql binlog: " + std::string(what)); }

Xid read_xid(R& r, size_t gtrid_length, size_t bqual_length, int32_t format_id, std::string_view event) {
    if (gtrid_length > kXidPartMax || bqual_length > kXidPartMax)
        damaged(std::string(event) + " event names an xid longer than XA allows — the frame is damaged");
    Xid xid;
    xid.format_id = format_id;
    const auto gtrid = r.take(gtrid_length);
    const auto bqual = r.take(bqual_length);
    xid.gtrid.assign(reinterpret_cast<const char*>(gtrid.data()), gtrid.size());
    xid.bqual.assign(reinterpret_cast<const char*>(bqual.data()), bqual.size());
    return xid;
}

void put_hex(std::string& out, std::string_view bytes) {
    out += "X'";
    platform::append_hex(bytes, platform::kHexLower, out);
    out += '\'';
}

}  // namespace

std::string xid_text(const Xid& xid) {
    std::string out;
    put_hex(out, xid.gtrid);
    out += ',';
    put_hex(out, xid.bqual);
    out += ',' + std::to_string(xid.format_id);
    return out;
}

MariaGtid parse_maria_gtid(std::span<const uint8_t> body) {
    R r{body};
    MariaGtid g;
    const uint32_t low = r.u32le();
    g.seq_no = uint64_t{r.u32le()} << 32 | low;
    g.domain_id = r.u32le();
    g.flags = r.u8();
    if ((g.flags & gtid_flag::kGroupCommitId) != 0) (void)r.take(8);
    if ((g.flags & (gtid_flag::kPreparedXa | gtid_flag::kCompletedXa)) != 0) {
        const auto format_id = static_cast<int32_t>(r.u32le());
        const size_t gtrid_length = r.u8();
        const size_t bqual_length = r.u8();
        g.xid = read_xid(r, gtrid_length, bqual_length, format_id, "GTID");
    }
    return g;
}

XaPrepare parse_xa_prepare(std::span<const uint8_t> body) {
    R r{body};
    XaPrepare p;
    p.one_phase = r.u8() != 0;
    const auto format_id = static_cast<int32_t>(r.u32le());
    const size_t gtrid_length = r.u32le();
    const size_t bqual_length = r.u32le();
    p.xid = read_xid(r, gtrid_length, bqual_length, format_id, "XA_PREPARE");
    return p;
}

std::string parse_checkpoint(std::span<const uint8_t> body) {
    R r{body};
    const size_t length = r.u32le();
    const auto name = r.take(length);
    return std::string(reinterpret_cast<const char*>(name.data()), name.size());
}

}  // namespace quarry::wire::mybinlog
