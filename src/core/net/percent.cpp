#include "core/net/percent.h"

#include "core/common/urlerr.h"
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

void read_query(std::string_view query, std::span<const QuerySlot> slots,
                const std::function<std::string(std::string_view)>& decode, std::string_view label,
                std::string_view supported) {
    std::string_view after_secret;  // the key of the piece before, when it may run into this one
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (piece.empty()) continue;
        const size_t eq = piece.find('=');
        const std::string key = decode(piece.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : decode(piece.substr(eq + 1));
        const QuerySlot* slot = nullptr;
        for (const QuerySlot& s : slots)
            if (s.key == key) slot = &s;
        if (slot == nullptr) {
            const std::string start = "unknown " + std::string(label) + " url parameter ";
            if (!after_secret.empty())
                throw Error::invalid_input(
                    start + urlerr::hidden_length(key) + " right after " + std::string(after_secret) +
                    " — a '&' inside that value must be percent-encoded as %26 " + std::string(supported));
            throw Error::invalid_input(start + "'" + key + "' " + std::string(supported));
        }
        *slot->value = std::move(value);
        after_secret = slot->secret ? slot->key : std::string_view{};
    }
}

}  // namespace quarry::net
