/*
 * Supplies the answers a source gives unless it overrides them, and the arithmetic that cuts an
 * integer key range into spans. The 64-bit cut widens its bounds, leaves the work to the 128-bit
 * one and narrows the results again, so both follow one rule. Nothing here keeps state between
 * calls.
 */
#include "core/source/source.h"

#include <algorithm>

namespace quarry::source {

std::string Source::cursor_literal(std::string_view watermark) const {
    std::string out;
    // Room for the two enclosing quotes; a quote inside the text adds one more character, as in
    // O'Hara, which becomes 'O''Hara'.
    out.reserve(watermark.size() + 2);
    out += '\'';
    for (const char c : watermark) {
        if (c == '\'') out += '\'';
        out += c;
    }
    out += '\'';
    return out;
}

bool Source::can_produce(const TablePlan&, LaneDialect) const { return true; }

std::vector<UncoveredCol> Source::uncovered_cols(const TablePlan&, LaneDialect) const { return {}; }

std::optional<RowMemory> Source::row_memory(std::string_view, TablePlan&, const Lane&, uint64_t,
                                            const platform::CancelToken&) {
    return std::nullopt;
}

std::optional<ConnRoom> Source::connection_room(const platform::CancelToken&) { return std::nullopt; }

void Source::check_readable(std::string_view, const TablePlan&, const platform::CancelToken&) {}

std::vector<std::pair<__int128, __int128>> spans128(__int128 lo, __int128 hi, uint64_t n) {
    // Keys stay within 65 bits, so hi - lo + count cannot overflow 128 bits.
    using I = __int128;
    const I count = n == 0 ? 1 : static_cast<I>(n);
    std::vector<std::pair<I, I>> out;
    if (hi < lo) return out;
    // Key count divided by `count`, rounded up: 1 to 10 with n = 3 gives width (9 + 3) / 3 = 4 and
    // the spans 1-4, 5-8 and 9-10. Five keys with n = 4 give width 2 and only three spans.
    const I width = (hi - lo + count) / count;
    // Capped: an absurd `n` over a huge range must not turn into one huge allocation.
    out.reserve(static_cast<size_t>(std::min<I>({count, hi - lo + 1, I{4096}})));
    for (I start = lo; static_cast<I>(out.size()) < count && start <= hi; start += width) {
        out.emplace_back(start, std::min<I>(hi, start + width - 1));
    }
    return out;
}

std::vector<std::pair<int64_t, int64_t>> spans(int64_t lo, int64_t hi, uint64_t n) {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const auto& [from, to] : spans128(lo, hi, n))
        out.emplace_back(static_cast<int64_t>(from), static_cast<int64_t>(to));
    // Narrowing loses nothing, since both bounds of a span lie within [lo, hi].
    return out;
}

std::string key_text(__int128 v) {
    if (v == 0) return "0";
    const bool negative = v < 0;
    // Keys come from 64-bit columns, so the magnitude fits in 128 bits unsigned.
    unsigned __int128 u = negative ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
    char buf[48];
    // Digits come lowest first, so the buffer is filled from its end backwards and the sign goes
    // in last.
    char* p = buf + sizeof buf;
    while (u != 0) {
        *--p = static_cast<char>('0' + static_cast<int>(u % 10));
        u /= 10;
    }
    if (negative) *--p = '-';
    return std::string(p, static_cast<size_t>(buf + sizeof buf - p));
}

}  // namespace quarry::source
