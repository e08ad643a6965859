#include "core/net/percent.h"

#include "platform/hex.h"
#include "platform/utf8.h"

namespace quarry::net {
namespace {

bool is_unreserved(unsigned char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

}  // namespace

std::string enc_seg(std::string_view text, DotSegments dots) {
    const bool escape_dots = dots == DotSegments::Escape && (text == "." || text == "..");
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c) && !(escape_dots && c == '.')) {
            out += ch;
        } else {
            out += '%';
            out += platform::kHexUpper[c >> 4];
            out += platform::kHexUpper[c & 15];
        }
    }
    return out;
}

std::string decode_component(std::string_view text, const DecodeRefusal& refuse) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        const int hi = i + 2 < text.size() ? platform::hex_value(text[i + 1]) : -1;
        const int lo = i + 2 < text.size() ? platform::hex_value(text[i + 2]) : -1;
        if (hi < 0 || lo < 0) throw refuse(DecodeFault::BadEscape, {});
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    if (const auto bad = platform::utf8_check(out)) throw refuse(DecodeFault::NotUtf8, bad->describe());
    return out;
}

}  // namespace quarry::net
