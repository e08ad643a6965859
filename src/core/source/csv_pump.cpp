#include "core/source/csv_pump.h"

#include <algorithm>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace quarry::source::csvfile {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool is_break(char c) noexcept { return c == '\r' || c == '\n'; }

// The first byte at or after `p` that ends an unquoted field (",", CR, LF).
// Fields are mostly short, but long ones are common enough in exported text
// columns that scanning sixteen bytes at a time pays off.
const char* unquoted_stop(const char* p, const char* end) noexcept {
#ifdef __SSE2__
    const __m128i comma = _mm_set1_epi8(',');
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i hit =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, comma), _mm_cmpeq_epi8(v, cr)), _mm_cmpeq_epi8(v, lf));
        const int mask = _mm_movemask_epi8(hit);
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (p < end && *p != ',' && !is_break(*p)) ++p;
    return p;
}

}  // namespace

CsvStep CsvReader::step(std::span<const char> in, std::span<char> out, std::span<size_t> ends) {
    const char* p = in.data();
    const char* const pe = p + in.size();
    char* o = out.data();
    char* const oe = o + out.size();
    size_t ne = 0;

    auto stop = [&](CsvStepEnd why) {
        const auto written = static_cast<size_t>(o - out.data());
        record_bytes_ = why == CsvStepEnd::Record ? 0 : record_bytes_ + written;
        return CsvStep{why, static_cast<size_t>(p - in.data()), written, ne};
    };
    // Copies the run [p, to) as field bytes, as far as the output has room;
    // false when it had not.
    auto copy_run = [&](const char* to) {
        const auto n = static_cast<size_t>(to - p);
        const auto room = static_cast<size_t>(oe - o);
        const size_t take = std::min(n, room);
        if (take != 0) std::memcpy(o, p, take);
        o += take;
        p += take;
        return take == n;
    };

    if (in.empty()) {
        if (state_ == State::RecordStart) return stop(CsvStepEnd::End);
        // The data ends inside a record: its last field ends here, whatever
        // state it was in (an open quote included).
        if (ends.empty()) return stop(CsvStepEnd::EndsFull);
        ends[ne++] = record_bytes_;
        state_ = State::RecordStart;
        return stop(CsvStepEnd::Record);
    }

    while (p < pe) {
        switch (state_) {
            case State::RecordStart:
                // Blank lines, and the LF of a CR LF, come before any record.
                if (is_break(*p)) {
                    ++p;
                    continue;
                }
                state_ = State::FieldStart;
                continue;
            case State::FieldStart:
                if (*p == '"') {
                    ++p;
                    state_ = State::Quoted;
                } else {
                    state_ = State::Unquoted;
                }
                continue;
            case State::Unquoted:
                if (!copy_run(unquoted_stop(p, pe))) return stop(CsvStepEnd::OutputFull);
                if (p == pe) break;
                [[fallthrough]];
            case State::QuoteInQuoted:
                if (state_ == State::QuoteInQuoted) {
                    if (*p == '"') {
                        if (o == oe) return stop(CsvStepEnd::OutputFull);
                        *o++ = '"';
                        ++p;
                        state_ = State::Quoted;
                        continue;
                    }
                    if (*p != ',' && !is_break(*p)) {
                        state_ = State::Unquoted;  // text after the closing quote
                        continue;
                    }
                }
                // *p ends the field: a comma, or a line break that also ends the record.
                if (ne == ends.size()) return stop(CsvStepEnd::EndsFull);
                ends[ne++] = record_bytes_ + static_cast<size_t>(o - out.data());
                if (*p++ == ',') {
                    state_ = State::FieldStart;
                    continue;
                }
                state_ = State::RecordStart;
                return stop(CsvStepEnd::Record);
            case State::Quoted: {
                const void* q = std::memchr(p, '"', static_cast<size_t>(pe - p));
                if (!copy_run(q == nullptr ? pe : static_cast<const char*>(q))) return stop(CsvStepEnd::OutputFull);
                if (p == pe) break;
                ++p;
                state_ = State::QuoteInQuoted;
                continue;
            }
        }
    }
    return stop(CsvStepEnd::InputEmpty);
}

CsvPump::CsvPump() : output_(65536), ends_scratch_(512) {
    input_.reserve(262144);
    ends_.reserve(256);
}

void CsvPump::feed(std::string_view chunk) {
    if (consumed_ > 0) {
        const size_t rest = input_.size() - consumed_;
        if (rest != 0) std::memmove(input_.data(), input_.data() + consumed_, rest);
        input_.resize(rest);
        consumed_ = 0;
    }
    input_.insert(input_.end(), chunk.begin(), chunk.end());
}

std::optional<CsvRecord> CsvPump::next_record(bool at_end) {
    if (handed_out_) {
        handed_out_ = false;
        out_len_ = 0;
        ends_.clear();
    }
    if (!bom_checked_) {
        const size_t avail = input_.size() - consumed_;
        const std::string_view head(input_.data() + consumed_, std::min<size_t>(avail, kBom.size()));
        // Until three bytes are in, a start that could still be a mark waits.
        if (!at_end && avail < kBom.size() && kBom.starts_with(head)) return std::nullopt;
        if (head == kBom) consumed_ += kBom.size();
        bom_checked_ = true;
    }
    for (;;) {
        // The reader reads an empty input as the end of the data.
        if (!at_end && consumed_ == input_.size()) return std::nullopt;
        const CsvStep s =
            reader_.step(std::span<const char>(input_.data() + consumed_, input_.size() - consumed_),
                         std::span<char>(output_.data() + out_len_, output_.size() - out_len_), ends_scratch_);
        ends_.insert(ends_.end(), ends_scratch_.begin(), ends_scratch_.begin() + static_cast<ptrdiff_t>(s.ends));
        consumed_ += s.consumed;
        out_len_ += s.written;
        switch (s.end) {
            case CsvStepEnd::InputEmpty:
                if (!at_end) return std::nullopt;
                continue;
            case CsvStepEnd::OutputFull: output_.resize(output_.size() * 2); continue;
            case CsvStepEnd::EndsFull: ends_scratch_.resize(ends_scratch_.size() * 2); continue;
            case CsvStepEnd::Record:
                handed_out_ = true;
                return CsvRecord{std::string_view(output_.data(), out_len_), ends_};
            case CsvStepEnd::End: return std::nullopt;
        }
    }
}

}  // namespace quarry::source::csvfile
