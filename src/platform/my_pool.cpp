#include "platform/my_pool.h"

namespace quarry::platform {

std::unique_ptr<MyConn> MyPoolDriver::make(std::chrono::steady_clock::time_point deadline,
                                           const CancelCheck& check) const {
    auto conn = std::make_unique<MyConn>(MyConn::connect(connect, deadline, check));
    if (!options.after_connect.empty()) (void)conn->exec(options.after_connect, check);
    return conn;
}

bool MyPoolDriver::healthy(MyConn& conn, const CancelCheck& check) const {
    try {
        return conn.alive(check);
    } catch (const MyError& e) {
        if (e.kind() == MyErrorKind::Cancelled) throw;
        return false;
    }
}

MyPool MyPool::open(MyConnectOptions connect, MyPoolOptions options, const CancelCheck& cancelled) {
    const PoolOptions limits = options;
    return MyPool(Pool<MyPoolDriver>::open(MyPoolDriver{std::move(connect), std::move(options)}, limits, cancelled));
}

}  // namespace quarry::platform
