/*
 * Turns a connection URL and an error text about it into one message. `bad_url` and `connect_err`
 * pass the foreign text through `scrub`, then add the `sanitized` form and, when `syntax_chars_in`
 * finds something, the encoding advice. The URL is split by plain searches for "://", "@" and ":",
 * so a text that a real parser rejected can still be taken apart. The split functions return views
 * into the caller's URL, which must outlive them.
 */
#include "core/common/urlerr.h"

#include <algorithm>
#include <array>
#include <vector>

namespace quarry::urlerr {
namespace {

constexpr std::string_view kSyntaxChars = ":/?#[]@";
constexpr std::string_view kHidden = "<hidden>";
// "token": the bearer token of an Iceberg catalog.
constexpr std::array<std::string_view, 3> kSecretQueryKeys = {"secret_access_key", "session_token", "token"};

constexpr std::string_view kEncodeAdvice =
    "      from urllib.parse import quote\n"
    "      url = f\"scheme://{user}:{quote(password, safe='')}@{host}:{port}/{db}\"";

// UTF-8 continuation bytes have the top bits 10. In "é" (0xC3 0xA9) only the second byte matches,
// so counting the other bytes counts characters.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

size_t count_chars(std::string_view s) {
    size_t n = 0;
    for (char c : s) n += is_continuation(c) ? 0 : 1;
    return n;
}

// Stops at the lead byte of character n + 1 rather than at a byte offset, so a multi-byte
// character is never cut in half.
std::string_view first_chars(std::string_view s, size_t n) {
    size_t i = 0;
    for (size_t taken = 0; i < s.size(); ++i) {
        if (!is_continuation(s[i])) {
            if (taken == n) break;
            ++taken;
        }
    }
    return s.substr(0, i);
}

std::string_view or_empty_mark(std::string_view s) { return s.empty() ? "<empty>" : s; }

std::string hidden(size_t chars) { return "<" + std::to_string(chars) + " chars, hidden>"; }

// The password of a URL text as written: after the first ":" of the user-info
// of a "://" URL, or, without "://", between the first ":" and the last "@".
std::optional<std::string_view> raw_password(std::string_view url) {
    const size_t sep = url.find("://");
    if (sep == std::string_view::npos) {
        const size_t at = url.rfind('@');
        const size_t colon = url.find(':');
        // A first ":" after the last "@" belongs to the host part, as in "user@host:5432", so
        // there is no password to report.
        if (at == std::string_view::npos || colon == std::string_view::npos || colon > at) return std::nullopt;
        return url.substr(colon + 1, at - colon - 1);
    }
    const Authority auth = split_authority(url.substr(sep + 3));
    if (!auth.userinfo) return std::nullopt;
    const size_t colon = auth.userinfo->find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // Only the first ":" separates, so a password may hold more of them: "u:a:b" gives "a:b".
    return auth.userinfo->substr(colon + 1);
}

// "'/' and '@'": the syntax characters that occur in the password, in table order.
std::string syntax_chars_in(std::string_view password) {
    std::string out;
    for (char c : kSyntaxChars) {
        if (password.find(c) == std::string_view::npos) continue;
        if (!out.empty()) out += " and ";
        out += '\'';
        out += c;
        out += '\'';
    }
    return out;
}

void replace_all(std::string& text, std::string_view needle, std::string_view with) {
    // An empty needle matches at every position, so the loop below would insert text without end.
    if (needle.empty()) return;
    size_t pos = 0;
    while ((pos = text.find(needle, pos)) != std::string::npos) {
        text.replace(pos, needle.size(), with);
        // Continues after the inserted text. Otherwise the needle "hidden" would be found again
        // inside "<hidden>" and the loop would not finish.
        pos += with.size();
    }
}

// Splits at each syntax character and keeps the parts of three or more bytes; replacing shorter
// ones would blot out unrelated text. "ab/secret@x" adds only "secret". The last part sets `end`
// to the size, so `start` moves one past it and the loop ends.
void add_pieces(std::vector<std::string>& out, std::string_view s) {
    size_t start = 0;
    while (start <= s.size()) {
        size_t end = s.find_first_of(kSyntaxChars, start);
        if (end == std::string_view::npos) end = s.size();
        if (end - start >= 3) out.emplace_back(s.substr(start, end - start));
        start = end + 1;
    }
}

// The values of the query keys that carry secrets, as written and decoded: a
// library or a server quoting the request line must not show them.
void add_secret_query_values(std::vector<std::string>& out, std::string_view url) {
    const size_t q = url.find('?');
    if (q == std::string_view::npos) return;
    std::string_view query = url.substr(q + 1);
    // Without a "#", `find` returns npos and `substr` keeps the whole query.
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        const size_t eq = pair.find('=');
        if (eq == std::string_view::npos) continue;
        // The key is decoded before the comparison, so "%74oken=abc" counts as "token" too.
        const std::string name = platform::percent_decode_lenient(pair.substr(0, eq));
        if (std::find(kSecretQueryKeys.begin(), kSecretQueryKeys.end(), name) == kSecretQueryKeys.end()) continue;
        const std::string_view value = pair.substr(eq + 1);
        if (value.empty()) continue;
        out.emplace_back(value);
        out.push_back(platform::percent_decode_lenient(value));
    }
}

}  // namespace

std::string hidden_length(std::string_view secret) { return hidden(count_chars(secret)); }

Authority split_authority(std::string_view rest) {
    // Searching from the right keeps an unencoded "@" or "/" inside the user-info:
    // "u:p@s/w@db:5432/x" splits into "u:p@s/w" and "db:5432".
    const size_t at = rest.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view after = rest.substr(at + 1);
        return {rest.substr(0, at), after.substr(0, after.find_first_of("/?#"))};
    }
    return {std::nullopt, rest.substr(0, rest.find_first_of("/?#"))};
}

std::string sanitized(std::string_view url) {
    const size_t sep = url.find("://");
    if (sep == std::string_view::npos) {
        // Not a URL, but it may still carry "user:password@host".
        const size_t at = url.rfind('@');
        const size_t colon = url.find(':');
        if (at != std::string_view::npos && colon != std::string_view::npos && colon < at) {
            std::string out(first_chars(url.substr(0, colon), 12));
            out += ':';
            out += hidden(count_chars(url.substr(colon + 1, at - colon - 1)));
            out += '@';
            out += first_chars(url.substr(at + 1), 12);
            out += "…";
            return out;
        }
        return std::string(first_chars(url, 12)) + "…";
    }
    const std::string_view scheme = url.substr(0, sep);
    const Authority auth = split_authority(url.substr(sep + 3));
    std::string out(scheme);
    out += "://";
    if (auth.userinfo) {
        const size_t colon = auth.userinfo->find(':');
        if (colon == std::string_view::npos) {
            out += or_empty_mark(*auth.userinfo);
        } else {
            out += or_empty_mark(auth.userinfo->substr(0, colon));
            out += ':';
            out += hidden(count_chars(auth.userinfo->substr(colon + 1)));
        }
        out += '@';
    }
    out += or_empty_mark(auth.host);
    return out;
}

std::string scrub(std::string_view text, std::string_view url) {
    std::string out(text);
    if (url.empty()) return out;
    // The whole URL goes first: once a needle had replaced the password inside it, the URL would
    // no longer match and its remaining parts would stay in the text.
    if (url.size() >= 3) replace_all(out, url, sanitized(url));
    std::vector<std::string> needles;
    add_secret_query_values(needles, url);
    const auto password = raw_password(url);
    if (password && !password->empty()) {
        const std::string decoded = platform::percent_decode_lenient(*password);
        needles.emplace_back(*password);
        needles.push_back(decoded);
        // The decoded form is tested as well, because a driver may decode first and split
        // afterwards: "a%40bcd" has no syntax character as written, but decodes to "a@bcd" and
        // adds the piece "bcd".
        if (password->find_first_of(kSyntaxChars) != std::string_view::npos ||
            decoded.find_first_of(kSyntaxChars) != std::string::npos) {
            add_pieces(needles, *password);
            add_pieces(needles, decoded);
        }
    }
    // Longest first, so a piece never cuts a longer needle apart before it is replaced.
    std::stable_sort(needles.begin(), needles.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const auto& needle : needles) replace_all(out, needle, kHidden);
    return out;
}

Error bad_url(std::string_view context, std::string_view url, std::string_view parser_error) {
    std::string msg(context);
    msg += ": ";
    msg += scrub(parser_error, url);
    msg += "\n  read as: ";
    msg += sanitized(url);
    const size_t sep = url.find("://");
    if (sep != std::string_view::npos) {
        const Authority auth = split_authority(url.substr(sep + 3));
        if (auth.userinfo) {
            const size_t colon = auth.userinfo->find(':');
            // User-info without a ":" holds no password, so the empty view yields no characters
            // and no advice.
            const std::string_view password =
                colon == std::string_view::npos ? std::string_view{} : auth.userinfo->substr(colon + 1);
            const std::string chars = syntax_chars_in(password);
            // A password of plain characters is not what broke the parse:
            // advice to encode it would send the reader the wrong way.
            if (!chars.empty()) {
                msg += "\n  the password contains ";
                msg += chars;
                msg +=
                    " — those are URL syntax, not text, so they end the authority early and "
                    "the parser reports the damage further along";
                msg += "\n  percent-encode the password before it goes in the URL:\n";
                msg += kEncodeAdvice;
            }
        }
    }
    return Error::invalid_input(std::move(msg));
}

// Translates the parser's error code into text and lets the overload above do the rest.
Error bad_url(std::string_view context, std::string_view url, platform::UrlError parser_error) {
    return bad_url(context, url, platform::url_error_text(parser_error));
}

Error connect_err(std::string_view context, std::string_view url, std::string_view driver_error) {
    std::string msg(context);
    msg += ": ";
    msg += scrub(driver_error, url);
    const size_t sep = url.find("://");
    // A text without "://" still gets the scrubbed driver error but no diagnosis, as the advice
    // speaks of URL syntax.
    if (sep != std::string_view::npos) {
        const auto password = raw_password(url);
        // Tests the password as written, not decoded: one already encoded as "p%40ss" holds no
        // syntax character, so the reader is not told to encode it again.
        const std::string chars = password ? syntax_chars_in(*password) : std::string();
        if (!chars.empty()) {
            msg += "\n  the password in this URL contains ";
            msg += chars;
            msg +=
                " — unencoded, those are URL syntax, so the host the client dialled is "
                "probably not the host you wrote (this URL reads as: ";
            msg += sanitized(url);
            msg += ")\n  percent-encode the password:\n";
            msg += kEncodeAdvice;
        }
    }
    return Error::connect(std::move(msg));
}

}  // namespace quarry::urlerr
