#include "core/wire/pg/lsn.h"

#include <optional>

#include "core/common/error.h"

namespace quarry::wire {

namespace {

void push_hex(uint32_t v, std::string& out) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    char tmp[8];
    int n = 0;
    do {
        tmp[n++] = kDigits[v & 0xF];
        v >>= 4;
    } while (v != 0);
    while (n > 0) out.push_back(tmp[--n]);
}

std::optional<uint32_t> parse_part(std::string_view part) {
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : part) {
        unsigned d;
        if (c >= '0' && c <= '9') d = unsigned(c - '0');
        else if (c >= 'A' && c <= 'F') d = unsigned(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
        else return std::nullopt;
        v = (v << 4) | d;
        if (v > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

}  // namespace

std::string lsn_to_string(uint64_t position) {
    std::string out;
    out.reserve(17);
    push_hex(static_cast<uint32_t>(position >> 32), out);
    out.push_back('/');
    push_hex(static_cast<uint32_t>(position), out);
    return out;
}

uint64_t lsn_from_string(std::string_view text) {
    size_t slash = text.find('/');
    std::optional<uint32_t> upper, lower;
    if (slash != std::string_view::npos) {
        upper = parse_part(text.substr(0, slash));
        lower = parse_part(text.substr(slash + 1));
    }
    if (!upper || !lower) throw Error::transfer("bad LSN '" + std::string(text) + "'");
    return (uint64_t{*upper} << 32) | *lower;
}

}  // namespace quarry::wire
