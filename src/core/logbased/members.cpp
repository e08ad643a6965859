#include "core/logbased/members.h"

#include <algorithm>
#include <span>

#include "core/common/panic.h"
#include "platform/digest.h"
#include "platform/hex.h"

namespace quarry::logbased::run {

namespace {

constexpr char kUnitSep = '\x1f';
constexpr char kRecordSep = '\x1e';

std::string member_text(const TableCtx& m, const std::string_view* origin) {
    std::string out = m.source_id;
    out += kUnitSep;
    if (origin) {
        out += *origin;
        out += kUnitSep;
    }
    out += m.dest;
    return out;
}

std::string group_text(const std::vector<TableCtx>& members, const std::string_view* origin) {
    std::vector<std::string> parts;
    parts.reserve(members.size());
    for (const auto& m : members) parts.push_back(member_text(m, origin));
    std::sort(parts.begin(), parts.end());
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += kRecordSep;
        out += parts[i];
    }
    return out;
}

std::string checked(std::string name) {
    // The names reach replication statements as they stand, so the form is
    // checked in every build, not only in debug ones.
    if (!is_slot_name(name)) panic("slot name out of form");
    return name;
}

}  // namespace

std::string hex_prefix(std::string_view bytes, size_t n) {
    const auto digest = platform::md5(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    std::string out = platform::hex_lower(digest);
    out.resize(std::min(n, out.size()));
    return out;
}

SlotNames slot_names(const std::vector<TableCtx>& members, bool single, std::string_view dest_origin) {
    if (members.empty()) panic("slot names of an empty group");
    if (single) {
        const TableCtx& m = members.front();
        return {checked("quarry_" + hex_prefix(member_text(m, &dest_origin), 12)),
                checked("quarry_" + hex_prefix(member_text(m, nullptr), 12))};
    }
    return {checked("quarry_g" + hex_prefix(group_text(members, &dest_origin), 11)),
            checked("quarry_g" + hex_prefix(group_text(members, nullptr), 11))};
}

bool is_slot_name(std::string_view name) noexcept {
    std::string_view digits;
    if (name.starts_with("quarry_g") && name.size() == 19) {
        digits = name.substr(8);
    } else if (name.starts_with("quarry_") && name.size() == 19) {
        digits = name.substr(7);
    } else {
        return false;
    }
    return std::all_of(digits.begin(), digits.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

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
