#include "core/logbased/members.h"

namespace quarry::logbased::run {

std::optional<std::string> ddl_for(const MemberRecord& member, const std::map<std::string, std::string>& per_table,
                                   const std::optional<std::string>& fallback) {
    if (per_table.empty()) return fallback;
    const std::string_view q = member.qualified;
    const size_t dot = q.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? q : q.substr(dot + 1);
    for (std::string_view key : {std::string_view(member.table), q, last}) {
        if (auto it = per_table.find(std::string(key)); it != per_table.end()) return it->second;
    }
    return fallback;
}

}  // namespace quarry::logbased::run
