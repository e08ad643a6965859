// Runs one statement on a connection of the MySQL destination's pool (the
// LOCAL INFILE hook that serves only registered streams included), for the
// integration tests that script the server's side.
//
//   my_sink_probe URL SQL
//
// Prints "ok <affected rows>" or "error <message>".

#include <cstdio>
#include <string>

#include "core/common/error.h"
#include "core/sink/my/sink.h"
#include "platform/cancel.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: my_sink_probe URL SQL\n");
        return 2;
    }
    try {
        const quarry::sink::MySqlShared shared = quarry::sink::MySqlSink::shared_pool(argv[1]);
        const quarry::platform::CancelToken cancel;
        auto conn = shared.conn(cancel);
        const uint64_t rows = conn->exec(argv[2]);
        std::printf("ok %llu\n", static_cast<unsigned long long>(rows));
    } catch (const std::exception& e) {
        std::printf("error %s\n", e.what());
    }
    return 0;
}
