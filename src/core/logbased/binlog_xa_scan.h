#pragma once
// What a MariaDB source's binary log shows of two-phase XA transactions up
// to a position: the ones prepared before it whose outcome is not.
//
// A first load reads the log's position and then the tables. It cannot see
// the changes of a transaction that is prepared then, and the log after its
// position holds only that transaction's outcome: such a transaction is
// refused. The server's list of prepared transactions (XA RECOVER) does not
// tell them all: the server writes a prepare to its log, and its position
// moves past it, before the engines have prepared the transaction and the
// list shows it. The log tells. Its latest binlog checkpoint names the file
// from which the server's crash recovery would start: no transaction whose
// prepare the engines have not settled lies in a file before it. From there
// up to the position every such prepare is in the log; one before that file
// that is still prepared is settled, and the list shows it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/logbased/binlog_event.h"
#include "core/wire/my/mygtid.h"

namespace quarry::platform {
class CancelToken;
}

namespace quarry::logbased::mysource {

// The XA transactions of a stretch of the log, read event by event as a
// binlog dump sends them.
class XaLedger {
public:
    // `file`: the one the dump starts in; `watched`: transactions to tell
    // whether the stretch shows them at all.
    XaLedger(std::string file, std::span<const wire::mybinlog::Xid> watched);

    // One event, framed as the dump sends it. True once the event that ends
    // at `until` (a position packed as pack_pos packs it) or past it came;
    // an event that ends past it counts for nothing.
    [[nodiscard]] bool event(std::span<const uint8_t> raw, uint64_t until);

    // Prepared in the stretch and with no outcome after, in prepare order.
    [[nodiscard]] const std::vector<wire::mybinlog::Xid>& unsettled() const noexcept { return unsettled_; }
    // The watched transactions the stretch shows neither a prepare nor an outcome of.
    [[nodiscard]] std::vector<wire::mybinlog::Xid> unseen() const;
    // The file the stretch's latest binlog checkpoint names; empty without one.
    [[nodiscard]] const std::string& checkpoint() const noexcept { return checkpoint_; }

private:
    void saw(const wire::mybinlog::Xid& xid);

    std::string file_;
    Checksum checksum_ = Checksum::Crc32;
    bool announced_ = false;
    // The xid of the prepared group being read.
    bool in_prepared_ = false;
    wire::mybinlog::Xid group_xid_;
    std::vector<wire::mybinlog::Xid> unsettled_;
    std::vector<wire::mybinlog::Xid> watched_;
    std::vector<bool> seen_;
    std::string checkpoint_;
};

// The XA transactions a first load at (`file`, `position`) cannot follow:
// those the log shows prepared before the position and without an outcome
// before it, then those of `listed` (the server's list of prepared
// transactions, read after the position) that the log from its checkpoint on
// does not show, each once. Reads the log on a dump of its own
// (`replica_key` draws its server id).
[[nodiscard]] std::vector<wire::mybinlog::Xid> unsettled_at(std::string_view source_url,
                                                            std::string_view replica_key, std::string_view file,
                                                            uint32_t position,
                                                            std::span<const wire::mybinlog::Xid> listed,
                                                            const platform::CancelToken& cancel);

}  // namespace quarry::logbased::mysource
