#include "platform/url.h"

#include <cstddef>
#include <limits>

#include "platform/hex.h"
#include "platform/utf8.h"

namespace quarry::platform {

std::string_view url_error_text(UrlError error) noexcept {
    switch (error) {
        case UrlError::RelativeWithoutBase: return "relative URL without a base";
        case UrlError::EmptyHost: return "empty host";
        case UrlError::InvalidPort: return "invalid port number";
        case UrlError::InvalidIpv4: return "invalid IPv4 address";
        case UrlError::InvalidIpv6: return "invalid IPv6 address";
        case UrlError::InvalidHostCharacter: return "invalid host character";
        case UrlError::UnsupportedIdn: return "international domain names are not supported";
    }
    return "invalid URL";
}

namespace {

constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The percent-encode sets of the URL Standard.
enum class EncodeSet : uint8_t { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7e) return true;
    switch (set) {
        case EncodeSet::C0: return false;
        case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::SpecialQuery: return in_set(c, EncodeSet::Query) || c == '\'';
        case EncodeSet::Path:
            return in_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
        case EncodeSet::Userinfo:
            return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                   (c >= '[' && c <= ']') || c == '|';
    }
    return true;
}

void encode_byte(std::string& out, unsigned char c, EncodeSet set) {
    if (!in_set(c, set)) {
        out.push_back(static_cast<char>(c));
        return;
    }
    out.push_back('%');
    out.push_back(kHexUpper[c >> 4]);
    out.push_back(kHexUpper[c & 0xf]);
}

void encode_into(std::string& out, std::string_view in, EncodeSet set) {
    for (char c : in) encode_byte(out, static_cast<unsigned char>(c), set);
}

// The standard's special schemes but "file", which no URL of the engine uses:
// a file: URL parses as any other non-special one.
bool is_special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp";
}

std::optional<uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool forbidden_host_char(unsigned char c) {
    switch (c) {
        case 0:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|': return true;
        default: return false;
    }
}

bool forbidden_domain_char(unsigned char c) { return forbidden_host_char(c) || c <= 0x1f || c == '%' || c == 0x7f; }

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool is_single_dot(std::string_view s) { return s == "." || ascii_iequal(s, "%2e"); }
bool is_double_dot(std::string_view s) {
    return s == ".." || ascii_iequal(s, ".%2e") || ascii_iequal(s, "%2e.") || ascii_iequal(s, "%2e%2e");
}

// The IPv4 number parser: decimal, "0x" hex or leading-zero octal. Values that
// overflow 64 bits saturate, which the callers refuse as out of range.
std::optional<uint64_t> parse_ipv4_number(std::string_view in) {
    if (in.empty()) return std::nullopt;
    unsigned radix = 10;
    if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
        radix = 16;
        in.remove_prefix(2);
    } else if (in.size() >= 2 && in[0] == '0') {
        radix = 8;
        in.remove_prefix(1);
    }
    uint64_t value = 0;
    for (char ch : in) {
        unsigned digit;
        if (radix == 16 && is_hex(ch)) digit = static_cast<unsigned>(hex_value(ch));
        else if (is_digit(ch) && static_cast<unsigned>(ch - '0') < radix) digit = static_cast<unsigned>(ch - '0');
        else return std::nullopt;
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / radix)
            value = std::numeric_limits<uint64_t>::max();
        else value = value * radix + digit;
    }
    return value;
}

std::vector<std::string_view> split_dots(std::string_view in) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = in.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(in.substr(start));
            return parts;
        }
        parts.push_back(in.substr(start, dot - start));
        start = dot + 1;
    }
}

bool ends_in_a_number(std::string_view in) {
    auto parts = split_dots(in);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty()) {
        bool digits = true;
        for (char ch : last) digits = digits && is_digit(ch);
        if (digits) return true;
    }
    return parse_ipv4_number(last).has_value();
}

std::optional<uint32_t> parse_ipv4(std::string_view in) {
    auto parts = split_dots(in);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    const uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    uint64_t ipv4 = numbers.back();
    for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<uint32_t>(ipv4);
}

std::string serialize_ipv4(uint32_t a) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((a >> shift) & 0xff);
        if (shift) out.push_back('.');
    }
    return out;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& a) {
    // The first longest run of two or more zero pieces is compressed.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (a[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && a[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && a[i] == 0) continue;
        ignore0 = false;
        if (i == best) {
            out += (i == 0) ? "::" : ":";
            ignore0 = true;
            continue;
        }
        char buf[4];
        int n = 0;
        for (int shift = 12; shift >= 0; shift -= 4) {
            int d = (a[i] >> shift) & 0xf;
            if (n == 0 && d == 0 && shift) continue;
            buf[n++] = kHexLower[d];
        }
        out.append(buf, static_cast<size_t>(n));
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

struct HostResult {
    HostKind kind = HostKind::Opaque;
    std::string text;
};

// Host parsing; the empty input is handled by the callers.
std::optional<HostResult> parse_host(std::string_view in, bool special, UrlError& err) {
    if (!in.empty() && in.front() == '[') {
        if (in.back() != ']') {
            err = UrlError::InvalidIpv6;
            return std::nullopt;
        }
        auto v6 = parse_ipv6(in.substr(1, in.size() - 2));
        if (!v6) {
            err = UrlError::InvalidIpv6;
            return std::nullopt;
        }
        return HostResult{HostKind::Ipv6, serialize_ipv6(*v6)};
    }
    if (!special) {
        for (char ch : in) {
            if (forbidden_host_char(static_cast<unsigned char>(ch))) {
                err = UrlError::InvalidHostCharacter;
                return std::nullopt;
            }
        }
        std::string out;
        encode_into(out, in, EncodeSet::C0);
        return HostResult{in.empty() ? HostKind::Empty : HostKind::Opaque, std::move(out)};
    }
    std::string domain = percent_decode_lenient(in);
    for (char& ch : domain) {
        auto u = static_cast<unsigned char>(ch);
        if (u >= 0x80) {
            err = UrlError::UnsupportedIdn;
            return std::nullopt;
        }
        if (forbidden_domain_char(u)) {
            err = UrlError::InvalidHostCharacter;
            return std::nullopt;
        }
        ch = lower(ch);
    }
    if (domain.empty()) {
        err = UrlError::EmptyHost;
        return std::nullopt;
    }
    if (ends_in_a_number(domain)) {
        auto v4 = parse_ipv4(domain);
        if (!v4) {
            err = UrlError::InvalidIpv4;
            return std::nullopt;
        }
        return HostResult{HostKind::Ipv4, serialize_ipv4(*v4)};
    }
    return HostResult{HostKind::Domain, std::move(domain)};
}

}  // namespace

class UrlParser {
public:
    explicit UrlParser(std::string_view raw) {
        // Leading and trailing C0 controls and spaces go, and so does every
        // tab and line break inside.
        size_t b = 0, e = raw.size();
        while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
        while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
        for (size_t i = b; i < e; ++i)
            if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') in_.push_back(raw[i]);
    }

    UrlParse run();

private:
    enum class State : uint8_t {
        SchemeStart,
        Scheme,
        SpecialAuthoritySlashes,
        SpecialAuthorityIgnoreSlashes,
        PathOrAuthority,
        Authority,
        Host,
        Port,
        PathStart,
        Path,
        OpaquePath,
        Query,
        Fragment,
    };

    int at(std::ptrdiff_t p) const {
        return (p >= 0 && static_cast<size_t>(p) < in_.size()) ? static_cast<unsigned char>(in_[static_cast<size_t>(p)])
                                                               : kEof;
    }
    bool special() const { return special_; }
    bool slash(int c) const { return c == '/' || (special_ && c == '\\'); }
    void shorten_path() {
        if (!segments_.empty()) segments_.pop_back();
    }

    std::string in_;
    Url url_;
    bool special_ = false;
    std::vector<std::string> segments_;
};

UrlParse UrlParser::run() {
    State state = State::SchemeStart;
    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    std::string query_buffer;
    UrlError err = UrlError::RelativeWithoutBase;

    for (std::ptrdiff_t p = 0;; ++p) {
        const int c = at(p);
        switch (state) {
            case State::SchemeStart:
                if (!is_alpha(c)) return UrlError::RelativeWithoutBase;
                buffer.push_back(lower(static_cast<char>(c)));
                state = State::Scheme;
                break;

            case State::Scheme:
                if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer.push_back(lower(static_cast<char>(c)));
                } else if (c == ':') {
                    url_.scheme_ = std::move(buffer);
                    buffer.clear();
                    special_ = is_special_scheme(url_.scheme_);
                    if (special_) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (at(p + 1) == '/') {
                        state = State::PathOrAuthority;
                        ++p;
                    } else {
                        url_.opaque_path_ = true;
                        state = State::OpaquePath;
                    }
                } else {
                    // Not a scheme after all: without a base this is a relative text.
                    return UrlError::RelativeWithoutBase;
                }
                break;

            case State::SpecialAuthoritySlashes:
                if (c == '/' && at(p + 1) == '/') {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++p;
                } else {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    --p;
                }
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --p;
                }
                break;

            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::Authority:
                if (c == '@') {
                    if (at_sign_seen) buffer.insert(0, "%40");
                    at_sign_seen = true;
                    for (char ch : buffer) {
                        if (ch == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        encode_byte(password_token_seen ? url_.password_ : url_.username_,
                                    static_cast<unsigned char>(ch), EncodeSet::Userinfo);
                    }
                    buffer.clear();
                } else if (c == kEof || slash(c) || c == '?' || c == '#') {
                    if (at_sign_seen && buffer.empty()) return UrlError::EmptyHost;
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            case State::Host:
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return UrlError::EmptyHost;
                    auto host = parse_host(buffer, special_, err);
                    if (!host) return err;
                    url_.host_kind_ = host->kind;
                    url_.host_ = std::move(host->text);
                    buffer.clear();
                    state = State::Port;
                } else if (c == kEof || slash(c) || c == '?' || c == '#') {
                    --p;
                    if (special_ && buffer.empty()) return UrlError::EmptyHost;
                    if (buffer.empty()) {
                        url_.host_kind_ = HostKind::Empty;
                        url_.host_.clear();
                    } else {
                        auto host = parse_host(buffer, special_, err);
                        if (!host) return err;
                        url_.host_kind_ = host->kind;
                        url_.host_ = std::move(host->text);
                    }
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            case State::Port:
                if (is_digit(c)) {
                    buffer.push_back(static_cast<char>(c));
                } else if (c == kEof || slash(c) || c == '?' || c == '#') {
                    if (!buffer.empty()) {
                        uint32_t port = 0;
                        for (char ch : buffer) {
                            port = port * 10 + static_cast<uint32_t>(ch - '0');
                            if (port > 65535) return UrlError::InvalidPort;
                        }
                        if (default_port(url_.scheme_) == port) url_.port_.reset();
                        else url_.port_ = static_cast<uint16_t>(port);
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --p;
                } else {
                    return UrlError::InvalidPort;
                }
                break;

            case State::PathStart:
                if (special_) {
                    state = State::Path;
                    if (c != '/' && c != '\\') --p;
                } else if (c == '?') {
                    url_.query_.emplace();
                    state = State::Query;
                } else if (c == '#') {
                    url_.fragment_.emplace();
                    state = State::Fragment;
                } else if (c != kEof) {
                    state = State::Path;
                    if (c != '/') --p;
                }
                break;

            case State::Path:
                if (c == kEof || slash(c) || c == '?' || c == '#') {
                    if (is_double_dot(buffer)) {
                        shorten_path();
                        if (!slash(c)) segments_.emplace_back();
                    } else if (is_single_dot(buffer)) {
                        if (!slash(c)) segments_.emplace_back();
                    } else {
                        segments_.push_back(buffer);
                    }
                    buffer.clear();
                    if (c == '?') {
                        url_.query_.emplace();
                        state = State::Query;
                    } else if (c == '#') {
                        url_.fragment_.emplace();
                        state = State::Fragment;
                    }
                } else {
                    encode_byte(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
                }
                break;

            case State::OpaquePath:
                if (c == '?') {
                    url_.query_.emplace();
                    state = State::Query;
                } else if (c == '#') {
                    url_.fragment_.emplace();
                    state = State::Fragment;
                } else if (c == ' ') {
                    // A space before "?" or "#" would be lost when the URL is
                    // serialised without them, so it is kept encoded.
                    const int next = at(p + 1);
                    url_.path_ += (next == '?' || next == '#') ? "%20" : " ";
                } else if (c != kEof) {
                    encode_byte(url_.path_, static_cast<unsigned char>(c), EncodeSet::C0);
                }
                break;

            case State::Query:
                if (c == '#' || c == kEof) {
                    encode_into(*url_.query_, query_buffer, special_ ? EncodeSet::SpecialQuery : EncodeSet::Query);
                    query_buffer.clear();
                    if (c == '#') {
                        url_.fragment_.emplace();
                        state = State::Fragment;
                    }
                } else {
                    query_buffer.push_back(static_cast<char>(c));
                }
                break;

            case State::Fragment:
                if (c != kEof) encode_byte(*url_.fragment_, static_cast<unsigned char>(c), EncodeSet::Fragment);
                break;
        }
        if (p >= static_cast<std::ptrdiff_t>(in_.size())) break;
    }

    // Without a scheme and ":" the loop ends in the scheme states.
    if (state == State::SchemeStart || state == State::Scheme) return UrlError::RelativeWithoutBase;

    if (!url_.opaque_path_) {
        for (const auto& seg : segments_) {
            url_.path_.push_back('/');
            url_.path_ += seg;
        }
    }
    return std::move(url_);
}

UrlParse Url::parse(std::string_view input) { return UrlParser(input).run(); }

bool Url::is_special() const noexcept { return is_special_scheme(scheme_); }

std::optional<std::string_view> Url::host() const noexcept {
    if (host_kind_ == HostKind::None) return std::nullopt;
    return std::string_view(host_);
}

std::string_view Url::bare_host() const noexcept {
    std::string_view h = host_;
    if (host_kind_ == HostKind::Ipv6 && h.size() >= 2) return h.substr(1, h.size() - 2);
    return h;
}

std::optional<uint16_t> Url::port_or_known_default() const noexcept {
    if (port_) return port_;
    return default_port(scheme_);
}

std::vector<std::pair<std::string, std::string>> Url::query_pairs() const {
    if (!query_) return {};
    return form_urlencoded_parse(*query_);
}

std::string Url::serialize() const {
    std::string out = scheme_;
    out.push_back(':');
    if (host_kind_ != HostKind::None) {
        out += "//";
        if (!username_.empty() || !password_.empty()) {
            out += username_;
            if (!password_.empty()) {
                out.push_back(':');
                out += password_;
            }
            out.push_back('@');
        }
        out += host_;
        if (port_) {
            out.push_back(':');
            out += std::to_string(*port_);
        }
    } else if (!opaque_path_ && path_.size() > 1 && path_[0] == '/' && path_[1] == '/') {
        // Keeps "scheme:/.//p" from reading back as an authority.
        out += "/.";
    }
    out += path_;
    if (query_) {
        out.push_back('?');
        out += *query_;
    }
    if (fragment_) {
        out.push_back('#');
        out += *fragment_;
    }
    return out;
}

std::optional<std::string> percent_decode_strict(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && in.size() - i >= 3) {
            if (!is_hex(in[i + 1]) || !is_hex(in[i + 2])) return std::nullopt;
            out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
            i += 2;
            continue;
        }
        out.push_back(in[i]);
    }
    return out;
}

// Well-formed input comes back unchanged; anything else gains a U+FFFD
// where its bytes were.

std::string percent_decode_lenient(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
            out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
            i += 2;
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> form_urlencoded_parse(std::string_view input) {
    std::vector<std::pair<std::string, std::string>> pairs;
    size_t start = 0;
    while (start <= input.size()) {
        size_t amp = input.find('&', start);
        if (amp == std::string_view::npos) amp = input.size();
        std::string_view piece = input.substr(start, amp - start);
        start = amp + 1;
        if (piece.empty()) continue;
        size_t eq = piece.find('=');
        std::string name(piece.substr(0, eq));
        std::string value(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
        for (char& ch : name)
            if (ch == '+') ch = ' ';
        for (char& ch : value)
            if (ch == '+') ch = ' ';
        pairs.emplace_back(utf8_lossy(percent_decode_lenient(name)), utf8_lossy(percent_decode_lenient(value)));
    }
    return pairs;
}

std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view in) {
    std::array<uint16_t, 8> address{};
    int piece = 0;
    int compress = -1;
    size_t p = 0;
    auto c = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
    if (c(p) == ':') {
        if (c(p + 1) != ':') return std::nullopt;
        p += 2;
        ++piece;
        compress = piece;
    }
    while (c(p) != kEof) {
        if (piece == 8) return std::nullopt;
        if (c(p) == ':') {
            if (compress != -1) return std::nullopt;
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        unsigned value = 0;
        size_t length = 0;
        while (length < 4 && is_hex(c(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(c(p)));
            ++p;
            ++length;
        }
        if (c(p) == '.') {
            if (length == 0) return std::nullopt;
            p -= length;
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (c(p) != kEof) {
                int v4piece = -1;
                if (numbers_seen > 0) {
                    if (c(p) == '.' && numbers_seen < 4) ++p;
                    else return std::nullopt;
                }
                if (!is_digit(c(p))) return std::nullopt;
                while (is_digit(c(p))) {
                    const int number = c(p) - '0';
                    if (v4piece == -1) v4piece = number;
                    else if (v4piece == 0) return std::nullopt;
                    else v4piece = v4piece * 10 + number;
                    if (v4piece > 255) return std::nullopt;
                    ++p;
                }
                address[static_cast<size_t>(piece)] =
                    static_cast<uint16_t>(address[static_cast<size_t>(piece)] * 0x100 + v4piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (c(p) == ':') {
            ++p;
            if (c(p) == kEof) return std::nullopt;
        } else if (c(p) != kEof) {
            return std::nullopt;
        }
        address[static_cast<size_t>(piece)] = static_cast<uint16_t>(value);
        ++piece;
    }
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[static_cast<size_t>(piece)], address[static_cast<size_t>(compress + swaps - 1)]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string percent_encode_path_segment(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u == '/' || u == '%') {
            out.push_back('%');
            out.push_back(kHexUpper[u >> 4]);
            out.push_back(kHexUpper[u & 0xf]);
        } else {
            encode_byte(out, u, EncodeSet::Path);
        }
    }
    return out;
}

namespace {

// Four decimal octets of one to three digits, no leading zeros, each at most 255.
std::optional<std::array<uint8_t, 4>> strict_dotted_quad(std::string_view s) {
    std::array<uint8_t, 4> out{};
    size_t i = 0;
    for (size_t k = 0; k < 4; ++k) {
        if (k > 0) {
            if (i >= s.size() || s[i] != '.') return std::nullopt;
            ++i;
        }
        const size_t start = i;
        unsigned value = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
            value = value * 10 + static_cast<unsigned>(s[i] - '0');
            ++i;
        }
        const size_t len = i - start;
        if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
        out[k] = static_cast<uint8_t>(value);
    }
    if (i != s.size()) return std::nullopt;
    return out;
}

}  // namespace

bool url_host_is_loopback(std::string_view url) {
    const auto parsed = Url::parse(url);
    if (!parsed || !parsed.url().host()) return false;
    std::string_view view = *parsed.url().host();
    while (!view.empty() && view.front() == '[') view.remove_prefix(1);
    while (!view.empty() && view.back() == ']') view.remove_suffix(1);
    std::string host(view);
    for (char& c : host)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (host == "localhost" || host == "::1") return true;
    if (host.size() <= 15) {
        if (const auto v4 = strict_dotted_quad(host)) return (*v4)[0] == 127;
    }
    const auto v6 = parse_ipv6(host);
    if (!v6) return false;
    for (size_t i = 0; i < 7; ++i)
        if ((*v6)[i] != 0) return false;
    return (*v6)[7] == 1;
}

}  // namespace quarry::platform
