#pragma once
// What a MySQL group needs of its source, checked before the run creates
// anything at either end: the binary log's settings (mysource::precheck),
// the right to read the log's position (BINLOG MONITOR on MariaDB 10.5 and
// later, REPLICATION CLIENT elsewhere) and, where a member is still to be
// loaded, the right to read the log itself (REPLICATION SLAVE, tried with a
// dump the server answers or refuses) and SELECT on every member. Every
// missing privilege is named at once, with the GRANT that gives it.

#include <span>
#include <string_view>

#include "core/logbased/members.h"
#include "platform/cancel.h"

namespace quarry::platform {
class MyPool;
}

namespace quarry::logbased::myrun {

// Throws the settings' refusal, or the refusal naming every missing
// privilege (`source_not_ready`). `first_load`: a member is still to be
// loaded from the source.
void check_my_source(const platform::MyPool& pool, std::string_view src, std::span<const MyCtx> members,
                     std::string_view replica_key, bool first_load, const platform::CancelToken& cancel);

}  // namespace quarry::logbased::myrun
