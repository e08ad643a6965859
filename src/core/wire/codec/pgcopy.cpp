#include "core/wire/codec/pgcopy.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/wire/codec/byte_order.h"
#include "core/wire/codec/numeric_view.h"
#include "core/wire/codec/pow10.h"
#include "platform/utf8.h"

namespace quarry::wire::pgcopy {
namespace {

constexpr size_t kMaxDecimalDigits = 100;

Error malformed(std::string_view subject) {
    return Error::transfer("pg binary COPY: malformed " + std::string(subject) + " field");
}

Error malformed_decimal(std::string_view text) {
    return Error::transfer("malformed decimal '" + platform::utf8_lossy(text) + "'");
}

bool all_digits(std::string_view s) noexcept {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Up to four decimal digits as one base-10000 digit.
uint16_t group_value(std::string_view digits) noexcept {
    uint16_t v = 0;
    for (char c : digits) v = static_cast<uint16_t>(v * 10 + (c - '0'));
    return v;
}

}  // namespace

void header(std::string& out) {
    out.append(kSignature);
    append_be32(out, 0);  // flags
    append_be32(out, 0);  // header extension length
}

void tuple_start(int16_t count, std::string& out) { append_be16(out, static_cast<uint16_t>(count)); }

void field(std::string_view value, std::string& out) {
    append_be32(out, static_cast<uint32_t>(value.size()));
    out.append(value);
}

void trailer(std::string& out) { out.append("\xff\xff", 2); }

void numeric_field_from_str(std::string_view text, std::string& out) {
    std::string_view rest = text;
    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    const size_t point = rest.find('.');
    const std::string_view int_part = rest.substr(0, point);
    const std::string_view frac_part = point == std::string_view::npos ? std::string_view{} : rest.substr(point + 1);
    if ((int_part.empty() && frac_part.empty()) || !all_digits(int_part) || !all_digits(frac_part) ||
        int_part.size() + frac_part.size() > kMaxDecimalDigits) {
        throw malformed_decimal(text);
    }

    // At most 25 integer groups plus 2, since the two parts share 100 digits.
    std::array<uint16_t, 32> groups{};
    size_t n = 0;
    const size_t int_groups = (int_part.size() + 3) / 4;
    const size_t lead = int_groups * 4 - int_part.size();  // zeros padded on the left
    for (size_t g = 0; g < int_groups; ++g) {
        const size_t from = g == 0 ? 0 : g * 4 - lead;
        const size_t len = g == 0 ? 4 - lead : 4;
        groups[n++] = group_value(int_part.substr(from, len));
    }
    for (size_t from = 0; from < frac_part.size(); from += 4) {
        const std::string_view chunk = frac_part.substr(from, 4);
        uint16_t v = group_value(chunk);
        for (size_t pad = chunk.size(); pad < 4; ++pad) v = static_cast<uint16_t>(v * 10);
        groups[n++] = v;
    }

    size_t first = 0;
    while (first < n && groups[first] == 0) ++first;
    size_t last = n;
    while (last > first && groups[last - 1] == 0) --last;
    const size_t ndigits = last - first;
    const int weight = ndigits == 0 ? 0 : static_cast<int>(int_groups) - static_cast<int>(first) - 1;

    append_be32(out, static_cast<uint32_t>(8 + 2 * ndigits));
    append_be16(out, static_cast<uint16_t>(ndigits));
    append_be16(out, static_cast<uint16_t>(static_cast<int16_t>(weight)));
    append_be16(out, negative && ndigits > 0 ? kNumericNeg : kNumericPos);
    append_be16(out, static_cast<uint16_t>(frac_part.size()));
    for (size_t i = first; i < last; ++i) append_be16(out, groups[i]);
}

Scaled numeric_to_scaled_i128_raw(std::string_view value) {
    if (value.size() < 8) throw malformed("numeric");
    const NumericView n = NumericView::parse(value.data());
    if (n.sign == kNumericNaN) throw malformed("numeric NaN");
    if (n.sign == kNumericPinf || n.sign == kNumericNinf) throw malformed("numeric Infinity");
    if (n.sign != kNumericPos && n.sign != kNumericNeg) throw malformed("numeric sign");
    if (value.size() < 8 + 2 * size_t{n.ndigits}) throw malformed("numeric digits");
    if (n.ndigits == 0) return {0, n.dscale};
    if (n.first_bad_digit()) throw malformed("numeric digit");
    const int64_t e = int64_t{n.dscale} + 4 * (int64_t{n.weight} - n.ndigits + 1);

    i128 m = 0;
    if (n.ndigits <= 3 && e >= -26 && e <= 26) {
        // Below 10^12, so the scaled result stays below 10^38.
        uint64_t small = 0;
        for (uint16_t i = 0; i < n.ndigits; ++i) small = small * 10000 + n.digit(i);
        if (e >= 0) {
            m = static_cast<i128>(small) * kPow10[e];
        } else {
            // A 64-bit division (the 128-bit one is a slow library call); past
            // 10^19 nothing of `small` is left. PostgreSQL keeps at most three
            // digits past the display scale (the rest of the last group of
            // four): those constant divisors compile to multiplications.
            switch (-e) {
                case 1: m = static_cast<i128>(small / 10); break;
                case 2: m = static_cast<i128>(small / 100); break;
                case 3: m = static_cast<i128>(small / 1000); break;
                default: m = -e <= 19 ? static_cast<i128>(small / static_cast<uint64_t>(kPow10[-e])) : 0;
            }
        }
    } else if (e >= 0) {
        for (uint16_t i = 0; i < n.ndigits; ++i) {
            if (__builtin_mul_overflow(m, i128{10000}, &m) || __builtin_add_overflow(m, i128{n.digit(i)}, &m)) {
                throw malformed("numeric overflow");
            }
        }
        if (m != 0 && (e >= kPow10Count || __builtin_mul_overflow(m, kPow10[e], &m))) {
            throw malformed("numeric overflow");
        }
    } else {
        // The result is the decimal digit string cut -e digits before its end.
        // Dropping those digits while accumulating, rather than dividing
        // afterwards, keeps values like numeric(38,37) from overflowing on
        // the zeros that pad their last base-10000 digit.
        const int64_t drop_groups = -e / 4;
        const int drop_rest = static_cast<int>(-e % 4);
        const int64_t keep = n.ndigits - drop_groups;
        for (int64_t i = 0; i < keep; ++i) {
            const bool cut = i == keep - 1 && drop_rest != 0;
            const i128 base = cut ? kPow10[4 - drop_rest] : i128{10000};
            const i128 d = cut ? n.digit(i) / kPow10[drop_rest] : n.digit(i);
            if (__builtin_mul_overflow(m, base, &m) || __builtin_add_overflow(m, d, &m)) {
                throw malformed("numeric overflow");
            }
        }
    }
    return {n.sign == kNumericNeg ? -m : m, n.dscale};
}

i128 numeric_to_scaled_i128(std::string_view value, int32_t scale) {
    const Scaled raw = numeric_to_scaled_i128_raw(value);
    const int64_t shift = int64_t{scale} - raw.scale;
    if (shift == 0 || raw.value == 0) return raw.value;
    if (shift < 0) return -shift >= kPow10Count ? 0 : raw.value / kPow10[-shift];
    i128 out;
    if (shift >= kPow10Count || __builtin_mul_overflow(raw.value, kPow10[shift], &out)) {
        throw malformed("numeric overflow");
    }
    return out;
}

std::optional<size_t> header_length(std::string_view bytes) {
    if (bytes.size() < kHeaderLen) return std::nullopt;
    if (bytes.substr(0, kSignature.size()) != kSignature) {
        throw Error::transfer("pg binary COPY: bad header");
    }
    const size_t total = kHeaderLen + load_be32(bytes.data() + 15);
    if (bytes.size() < total) return std::nullopt;
    return total;
}

Error field_count_mismatch(int16_t count, size_t expected) {
    return Error::transfer("pg binary COPY: tuple has " + std::to_string(count) + " fields, expected " +
                           std::to_string(expected));
}

void Reframer::push(std::string_view bytes, std::string& out) {
    if (header_seen_ < kHeaderLen) {
        const size_t n = std::min<size_t>(kHeaderLen - header_seen_, bytes.size());
        if (n != 0) std::memcpy(header_ + header_seen_, bytes.data(), n);  // an empty piece may have no data
        header_seen_ += n;
        bytes.remove_prefix(n);
        if (header_seen_ < kHeaderLen) return;
        if (std::string_view(header_, kSignature.size()) != kSignature) {
            throw Error::transfer("pg binary COPY: bad header");
        }
        extension_left_ = load_be32(header_ + 15);
    }
    const size_t skip = std::min<uint64_t>(extension_left_, bytes.size());
    bytes.remove_prefix(skip);
    extension_left_ -= skip;
    if (bytes.empty()) return;
    walk(bytes);
    if (bytes.size() == 1) {
        if (held_count_ == 2) {
            out.push_back(held_[0]);
            held_[0] = held_[1];
            held_[1] = bytes[0];
        } else {
            held_[held_count_++] = bytes[0];
        }
        return;
    }
    out.append(held_, held_count_);
    out.append(bytes.data(), bytes.size() - 2);
    held_[0] = bytes[bytes.size() - 2];
    held_[1] = bytes[bytes.size() - 1];
    held_count_ = 2;
}

void Reframer::walk(std::string_view bytes) noexcept {
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    // A tuple is an int16 field count, then per field an int32 length and,
    // unless it is -1 (NULL), that many value bytes; a count of -1 is the trailer.
    auto take_count = [&](int16_t count) {
        if (count == -1) {
            trailer_seen_ = true;
        } else if (count < 0) {
            malformed_ = true;
        } else {
            fields_left_ = static_cast<uint32_t>(count);
        }
    };
    auto take_length = [&](int32_t len) {
        --fields_left_;
        if (len >= 0) {
            value_left_ = static_cast<uint64_t>(len);
        } else if (len != -1) {
            malformed_ = true;
        }
    };
    while (p != end && !malformed_) {
        if (value_left_ > 0) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(value_left_, static_cast<size_t>(end - p)));
            p += n;
            value_left_ -= n;
            continue;
        }
        if (trailer_seen_) {
            malformed_ = true;
            return;
        }
        const size_t need = fields_left_ == 0 ? 2 : 4;
        if (word_len_ != 0 || static_cast<size_t>(end - p) < need) {
            // A word split across pieces.
            const size_t n = std::min(need - word_len_, static_cast<size_t>(end - p));
            std::memcpy(word_ + word_len_, p, n);
            word_len_ = static_cast<uint8_t>(word_len_ + n);
            p += n;
            if (word_len_ < need) return;
            word_len_ = 0;
            if (need == 2) {
                take_count(static_cast<int16_t>(load_be16(word_)));
            } else {
                take_length(static_cast<int32_t>(load_be32(word_)));
            }
            continue;
        }
        // Whole words in place, as far as the piece reaches.
        uint32_t fields = fields_left_;
        for (;;) {
            if (fields == 0) {
                if (end - p < 2) break;
                const auto count = static_cast<int16_t>(load_be16(p));
                p += 2;
                if (count < 0) {
                    take_count(count);
                    break;
                }
                fields = static_cast<uint32_t>(count);
                continue;
            }
            if (end - p < 4) break;
            const auto len = static_cast<int32_t>(load_be32(p));
            p += 4;
            --fields;
            if (len < 0) {
                if (len == -1) continue;
                malformed_ = true;
                break;
            }
            const auto here = static_cast<size_t>(end - p);
            if (here < static_cast<size_t>(len)) {
                value_left_ = static_cast<size_t>(len) - here;
                p = end;
                break;
            }
            p += len;
        }
        fields_left_ = fields;
    }
}

bool Reframer::complete() const noexcept {
    return header_seen_ == kHeaderLen && extension_left_ == 0 && trailer_seen_ && !malformed_ && held_count_ == 2 &&
           held_[0] == '\xff' && held_[1] == '\xff';
}

}  // namespace quarry::wire::pgcopy
