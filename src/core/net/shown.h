#pragma once
// How the engine's web clients quote a service's answer in a message: one
// redaction of the secrets a client holds, one form of the body, so that no
// client shows a token, a key or a password that an answer quoted back.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace quarry::net {

// `text` with every occurrence of each secret, every credential that follows
// the word "Bearer" (any case) and the value of every "upload_id=" (a
// resumable upload's session, which authorises its chunks by itself)
// replaced by "<hidden>". Empty secrets are skipped.
[[nodiscard]] std::string redacted(std::string_view text, std::span<const std::string_view> secrets);

// How much of a body a message quotes: at most `chars` characters, or at
// most `bytes` bytes without splitting a character; 0 for no limit.
struct Cut {
    size_t chars = 0;
    size_t bytes = 0;
};

// An answer body as a message quotes it: redacted, read as UTF-8 (malformed
// sequences replaced), on one line (each line break, CR LF too, a blank), cut,
// without the white space around it.
[[nodiscard]] std::string shown_body(std::string_view body, std::span<const std::string_view> secrets, Cut cut = {});

}  // namespace quarry::net
