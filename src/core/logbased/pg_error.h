#pragma once
// A PostgreSQL error met by change capture, on either side of it, as the
// run's transfer error.

#include <string>

#include "core/common/error.h"
#include "platform/pq.h"

namespace quarry::logbased {

// Transfer "log_based: {}".
[[nodiscard]] inline Error db_err(const platform::PgError& err) {
    return Error::transfer("log_based: " + std::string(err.what()));
}

}  // namespace quarry::logbased
