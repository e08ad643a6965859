#include "core/common/conn_room.h"

#include <algorithm>
#include <vector>

namespace quarry {

namespace {

void join(std::vector<SharedLimit>& limits, std::vector<std::string>& keys, std::string key, size_t end, uint64_t free,
          std::string text) {
    for (size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == key) {
            limits[i].ends.push_back(end);
            return;
        }
    }
    keys.push_back(std::move(key));
    limits.push_back({free, {end}, std::move(text)});
}

}  // namespace

std::vector<SharedLimit> shared_limits(std::span<const ConnEnd> ends) {
    std::vector<SharedLimit> limits;
    std::vector<std::string> keys;
    for (size_t i = 0; i < ends.size(); ++i) {
        const std::string at = std::string(ends[i].label) + ": ";
        const ConnRoom& r = ends[i].room;
        join(limits, keys, "s\n" + r.server, i, r.server_free, at + r.server_text);
        if (r.role_free) join(limits, keys, "r\n" + r.server + "\n" + r.role, i, *r.role_free, at + r.role_text);
        if (r.database_free) {
            join(limits, keys, "d\n" + r.server + "\n" + r.database, i, *r.database_free, at + r.database_text);
        }
    }
    return limits;
}

LaneRoom lanes_by_connections(uint64_t wanted, std::span<const ConnEnd> ends) {
    LaneRoom out{wanted, {}, {}};
    for (SharedLimit& l : shared_limits(ends)) {
        const uint64_t lanes = l.free / l.ends.size();
        if (lanes < out.lanes) out = {lanes, std::move(l.text), std::move(l.ends)};
    }
    return out;
}

}  // namespace quarry
