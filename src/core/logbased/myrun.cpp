#include "core/logbased/myrun.h"

#include "core/common/error.h"
#include "core/wire/my/myurl.h"
#include "platform/my_pool.h"

namespace quarry::logbased::myrun {

platform::MyPool control_pool(std::string_view source_url, const platform::CancelCheck& cancelled) {
    // The same reading of the URL as the engine's own binlog connection, so
    // that the password never travels over a weaker channel on this one.
    const wire::MyConnInfo info = wire::parse_my_url(source_url);
    try {
        return platform::MyPool::open(wire::my_pool_options(info), platform::source_pool_options(2, {}), cancelled);
    } catch (const platform::MyError& e) {
        throw Error::transfer(std::string("log_based: mysql source connect: ") + e.what());
    }
}

std::string default_database(std::string_view source_url) {
    // The parser's path, not a cut at the last "/": a URL without a path
    // would otherwise name its user and password as the database, and a
    // query value holding a "/" would name a file.
    return wire::parse_my_url(source_url).database;
}

std::string prefix_of(std::string_view file) {
    const size_t dot = file.rfind('.');
    if (dot == std::string_view::npos) return "binlog";
    return std::string(file.substr(0, dot));
}

}  // namespace quarry::logbased::myrun
