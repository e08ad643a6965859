#include "core/logbased/binlog_xa_scan.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/common/error.h"
#include "core/logbased/binlog_drain.h"
#include "core/logbased/binlog_follow.h"
#include "core/logbased/mysource.h"
#include "core/wire/my/mybinlog.h"
#include "core/wire/my/mywire.h"
#include "platform/cancel.h"

namespace quarry::logbased::mysource {

namespace {

using wire::mybinlog::Xid;

// The number a binlog file name carries, for telling which of two files
// comes first; the names themselves where neither carries one.
bool file_before(const std::string& a, const std::string& b) {
    const uint64_t na = pack_pos(a, 0) >> 32;
    const uint64_t nb = pack_pos(b, 0) >> 32;
    if (na == 0 && nb == 0) return a < b;
    return na < nb;
}

// Reads the log from the start of `from` into `ledger` up to `until`.
void read_stretch(std::string_view source_url, std::string_view replica_key, const std::string& from,
                  uint64_t until, XaLedger& ledger, const platform::CancelToken& cancel) {
    wire::MyWire dump = myrun::open_side_dump(source_url, replica_key, "xa", from, 4, cancel);
    for (;;) {
        const wire::MyBinlogRead r = dump.read_binlog_event(
            std::chrono::steady_clock::now() + std::chrono::seconds(kEventSilenceSecs), std::nullopt, -1);
        if (r.status == wire::MyEventStatus::Silent) throw silent_dump();
        if (r.status == wire::MyEventStatus::End)
            throw Error::transfer("log_based: the server ended the binary log dump from " + from +
                                  " before the load's position; re-run");
        if (r.status == wire::MyEventStatus::Event && ledger.event(r.event, until)) return;
    }
}

}  // namespace

XaLedger::XaLedger(std::string file, std::span<const Xid> watched)
    : file_(std::move(file)), watched_(watched.begin(), watched.end()), seen_(watched.size(), false) {}

bool XaLedger::event(std::span<const uint8_t> raw, uint64_t until) {
    if (raw.size() >= kEventHeaderBytes && raw[4] == event_type::kFormatDescription) {
        checksum_ = announced_checksum(raw);
        announced_ = true;
    } else if (!announced_ && raw.size() >= kEventHeaderBytes && raw[4] == event_type::kRotate) {
        // The rotation that opens the dump is framed as the server's setting is.
        checksum_ = has_crc_trailer(raw) ? Checksum::Crc32 : Checksum::None;
    }
    const BinlogEvent ev = split_event(raw, checksum_);
    // The dump's opening rotation and format description carry no position
    // of their own (or one in the file they open): neither ends the stretch.
    const uint64_t end = ev.log_pos == 0 ? 0 : pack_pos(file_, ev.log_pos);
    if (end > until) return true;
    switch (ev.type) {
        case event_type::kRotate: {
            std::string next = wire::mybinlog::parse_rotate(ev.body).second;
            if (!next.empty()) file_ = std::move(next);
            break;
        }
        case event_type::kBinlogCheckpoint: checkpoint_ = wire::mybinlog::parse_checkpoint(ev.body); break;
        case event_type::kMariaGtid: {
            namespace flag = wire::mybinlog::gtid_flag;
            wire::mybinlog::MariaGtid g = wire::mybinlog::parse_maria_gtid(ev.body);
            in_prepared_ = false;
            if (!g.xid) break;
            saw(*g.xid);
            if ((g.flags & flag::kPreparedXa) != 0) {
                in_prepared_ = true;
                group_xid_ = std::move(*g.xid);
            } else {
                std::erase(unsettled_, *g.xid);
            }
            break;
        }
        case event_type::kXaPrepare: {
            // A MySQL server's XA PREPARE is no MariaDB group's: its
            // transactions are not followed, and the follow refuses them.
            const wire::mybinlog::XaPrepare p = wire::mybinlog::parse_xa_prepare(ev.body);
            if (in_prepared_ && p.xid == group_xid_ && !p.one_phase) unsettled_.push_back(p.xid);
            in_prepared_ = false;
            break;
        }
        default: break;
    }
    return end != 0 && end >= until;
}

std::vector<Xid> XaLedger::unseen() const {
    std::vector<Xid> out;
    for (size_t i = 0; i < watched_.size(); ++i)
        if (!seen_[i]) out.push_back(watched_[i]);
    return out;
}

void XaLedger::saw(const Xid& xid) {
    for (size_t i = 0; i < watched_.size(); ++i)
        if (watched_[i] == xid) seen_[i] = true;
}

std::vector<Xid> unsettled_at(std::string_view source_url, std::string_view replica_key, std::string_view file,
                              uint32_t position, std::span<const Xid> listed, const platform::CancelToken& cancel) {
    const uint64_t until = pack_pos(file, position);
    std::string from(file);
    for (;;) {
        XaLedger ledger(from, listed);
        read_stretch(source_url, replica_key, from, until, ledger, cancel);
        const std::string& checkpoint = ledger.checkpoint();
        if (checkpoint.empty())
            throw Error::transfer("log_based: the binary log from " + from + " up to the load's position (" +
                                  std::string(file) + ", " + std::to_string(position) +
                                  ") names no binlog checkpoint, so which XA transactions were being prepared "
                                  "there cannot be told; re-run");
        // Recovery would start in an earlier file: the stretch starts there.
        if (file_before(checkpoint, from)) {
            from = checkpoint;
            continue;
        }
        std::vector<Xid> out = ledger.unsettled();
        for (Xid& x : ledger.unseen())
            if (std::find(out.begin(), out.end(), x) == out.end()) out.push_back(std::move(x));
        return out;
    }
}

}  // namespace quarry::logbased::mysource
