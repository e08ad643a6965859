#pragma once
// UTF-8 validation and lossy decoding.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarry::platform {

struct Utf8Error {
    size_t valid_up_to;               // bytes before the first bad sequence
    std::optional<size_t> error_len;  // its length; none when the input ends inside it
    // "invalid utf-8 sequence of {n} bytes from index {i}" or
    // "incomplete utf-8 byte sequence from index {i}".
    [[nodiscard]] std::string describe() const;
};

// The first invalid sequence of `bytes`, or nothing when all of it is UTF-8.
[[nodiscard]] std::optional<Utf8Error> utf8_check(std::string_view bytes) noexcept;

// Whether all of `bytes` is UTF-8.
[[nodiscard]] inline bool is_valid_utf8(std::string_view bytes) noexcept { return !utf8_check(bytes); }

// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF, no surrogate).
void append_utf8(std::string& out, uint32_t cp);

// `bytes` with every maximal invalid subsequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// `bytes` as a quoted debug text: between double quotes, with \" \\ \t \r \n
// \0 for those characters, \u{hex} for the other control characters (C0, DEL
// and C1), and invalid sequences read as U+FFFD. For messages that must show
// a text exactly and on one line.
[[nodiscard]] std::string debug_quoted(std::string_view bytes);

// The byte length of the white-space character (Unicode White_Space) that
// starts at s[i], or 0 when s[i] does not start one.
[[nodiscard]] size_t unicode_space_len(std::string_view s, size_t i) noexcept;

// `s` without its leading white space.
[[nodiscard]] std::string_view trim_unicode_start(std::string_view s) noexcept;

// `s` without white space at either end.
[[nodiscard]] std::string_view trim_unicode(std::string_view s) noexcept;

// The longest start of `s` of at most `limit` bytes that does not end inside
// a multi-byte character.
[[nodiscard]] std::string_view utf8_prefix(std::string_view s, size_t limit) noexcept;

// The start of valid UTF-8 `s` holding at most `chars` characters (code
// points): for excerpts whose length is counted in characters, not bytes.
[[nodiscard]] std::string_view utf8_char_prefix(std::string_view s, size_t chars) noexcept;

}  // namespace quarry::platform
