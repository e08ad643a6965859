#include "platform/pool.h"

namespace quarry::platform {

std::unique_ptr<PgConn> PgPoolDriver::make(std::chrono::steady_clock::time_point deadline,
                                           const CancelCheck& check) const {
    auto conn = std::make_unique<PgConn>(PgConn::connect(conninfo, deadline, check));
    if (!options.after_connect.empty()) (void)conn->exec(options.after_connect, check);
    return conn;
}

bool PgPoolDriver::healthy(PgConn& conn, const CancelCheck& check) const {
    try {
        (void)conn.exec("", check);
        return !conn.busy();
    } catch (const PgError& e) {
        if (e.kind() == PgErrorKind::Cancelled) throw;
        return false;
    }
}

PgPool PgPool::open(std::string conninfo, PgPoolOptions options, const CancelCheck& cancelled) {
    const PoolOptions limits = options;
    return PgPool(Pool<PgPoolDriver>::open(PgPoolDriver{std::move(conninfo), std::move(options)}, limits, cancelled));
}

PgResult PgPool::exec(std::string_view sql, const CancelCheck& cancelled) const {
    PgPooledConn conn = acquire(cancelled);
    return conn->exec(sql, cancelled);
}

PgResult PgPool::exec(std::string_view sql, std::span<const PgParam> params, const CancelCheck& cancelled) const {
    PgPooledConn conn = acquire(cancelled);
    return conn->exec(sql, params, cancelled);
}

}  // namespace quarry::platform
