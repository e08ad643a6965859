#include "core/common/conn_room.h"

#include <algorithm>
#include <vector>

namespace quarry {

namespace {

// One limit that several ends draw on.
struct Shared {
    uint64_t free;
    uint64_t ends = 0;
    std::string text;
};

void join_group(std::vector<Shared>& groups, std::vector<std::string>& keys, std::string key, uint64_t free,
                std::string text) {
    for (size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == key) {
            ++groups[i].ends;
            return;
        }
    }
    keys.push_back(std::move(key));
    groups.push_back({free, 1, std::move(text)});
}

}  // namespace

LaneRoom lanes_by_connections(uint64_t wanted, std::span<const ConnEnd> ends) {
    std::vector<Shared> groups;
    std::vector<std::string> keys;
    for (const ConnEnd& end : ends) {
        const std::string at = std::string(end.label) + ": ";
        const ConnRoom& r = end.room;
        join_group(groups, keys, "s\n" + r.server, r.server_free, at + r.server_text);
        if (r.role_free) join_group(groups, keys, "r\n" + r.server + "\n" + r.role, *r.role_free, at + r.role_text);
        if (r.database_free) {
            join_group(groups, keys, "d\n" + r.server + "\n" + r.database, *r.database_free, at + r.database_text);
        }
    }
    LaneRoom out{wanted, {}};
    for (const Shared& g : groups) {
        const uint64_t lanes = g.free / g.ends;
        if (lanes < out.lanes) out = {lanes, g.text};
    }
    return out;
}

}  // namespace quarry
