// The object operations and listings of the S3 client, and the tag scanner
// that reads S3's XML answers.

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "core/common/error.h"
#include "core/common/progress.h"
#include "core/common/rfc3339.h"
#include "core/sink/object_keys.h"
#include "core/sink/s3/multipart.h"
#include "core/sink/s3/s3_conn.h"
#include "platform/digest.h"
#include "platform/utf8.h"

namespace quarry::sink::s3 {
namespace {

// The lower-case hex SHA-256 of zero bytes.
// How much of an error body `get_object` quotes, in characters.
constexpr size_t kGetShownChars = 200;
// How much of a failed copy's answer is quoted, in characters.
constexpr size_t kCopyShownChars = 400;

std::string_view first_chars(std::string_view text, size_t chars) {
    size_t i = 0;
    for (size_t taken = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (taken == chars) break;
        ++taken;
    }
    return text.substr(0, i);
}

// The character a reference between "&" and ";" stands for, or none for one
// that is not a well-formed XML reference (it then stays as written).
std::optional<uint32_t> reference(std::string_view ref) {
    if (ref == "amp") return '&';
    if (ref == "lt") return '<';
    if (ref == "gt") return '>';
    if (ref == "quot") return '"';
    if (ref == "apos") return '\'';
    if (ref.size() < 2 || ref[0] != '#') return std::nullopt;
    const bool hex = ref[1] == 'x';
    std::string_view digits = ref.substr(hex ? 2 : 1);
    if (digits.empty() || digits.size() > 8) return std::nullopt;
    uint32_t cp = 0;
    for (const char c : digits) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) return std::nullopt;
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
    }
    // What XML 1.0 lets a reference name: no NUL, no surrogate, nothing past U+10FFFF.
    if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return std::nullopt;
    return cp;
}

// The text of an element as the document means it: a key that holds "&",
// "<", ">" or a quote is written with entities, and must come back as the
// key itself or its copy and its deletion would name an object that does
// not exist.
std::string xml_text(std::string_view raw) {
    if (raw.find('&') == std::string_view::npos) return std::string(raw);
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size();) {
        const size_t amp = raw.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(raw.substr(i));
            break;
        }
        out.append(raw.substr(i, amp - i));
        const size_t semi = raw.find(';', amp + 1);
        const auto cp = semi == std::string_view::npos ? std::nullopt : reference(raw.substr(amp + 1, semi - amp - 1));
        if (!cp) {
            out += '&';
            i = amp + 1;
            continue;
        }
        platform::append_utf8(out, *cp);
        i = semi + 1;
    }
    return out;
}

struct Element {
    std::string_view text;
    size_t end;  // just past the end tag
};

std::optional<Element> find_element(std::string_view body, std::string_view tag, size_t from) {
    const std::string open = "<" + std::string(tag) + ">";
    const std::string close = "</" + std::string(tag) + ">";
    const size_t start = body.find(open, from);
    if (start == std::string_view::npos) return std::nullopt;
    const size_t text_at = start + open.size();
    const size_t stop = body.find(close, text_at);
    if (stop == std::string_view::npos) return std::nullopt;
    return Element{body.substr(text_at, stop - text_at), stop + close.size()};
}

}  // namespace

std::optional<std::string> xml_tag(std::string_view body, std::string_view tag) {
    const auto e = find_element(body, tag, 0);
    if (!e) return std::nullopt;
    return xml_text(e->text);
}

std::vector<std::string> xml_tags(std::string_view body, std::string_view tag) {
    std::vector<std::string> out;
    for (size_t from = 0;;) {
        const auto e = find_element(body, tag, from);
        if (!e) return out;
        out.push_back(xml_text(e->text));
        from = e->end;
    }
}

std::string S3Conn::get_object(std::string_view key, const platform::CancelToken& cancel) const {
    http::Response r = request("GET", uri_for(key), {}, {}, kEmptyHash, {}, cancel);
    if (r.ok()) return std::move(r.body);
    throw Error::transfer("s3 get " + std::string(key) + ": " + status_text(r.status) + " " +
                          std::string(first_chars(shown_text(r.body), kGetShownChars)));
}

void S3Conn::put_object(std::string_view key, std::string body, const platform::CancelToken& cancel) const {
    const std::string hash = platform::hex_lower(platform::sha256(body));
    (void)check(request("PUT", uri_for(key), {}, std::move(body), hash, {}, cancel), "put object");
}

void S3Conn::delete_object(std::string_view key, const platform::CancelToken& cancel) const {
    (void)check(request("DELETE", uri_for(key), {}, {}, kEmptyHash, {}, cancel), "delete");
}

std::vector<std::string> S3Conn::list(std::string_view prefix, const platform::CancelToken& cancel) const {
    std::vector<std::string> keys;
    for (ListedObject& o : list_objects(prefix, cancel)) keys.push_back(std::move(o.key));
    return keys;
}

std::vector<ListedObject> S3Conn::list_objects(std::string_view prefix, const platform::CancelToken& cancel) const {
    std::vector<ListedObject> objects;
    const std::string root = bucket_root();
    std::optional<std::string> token;
    for (;;) {
        std::vector<Pair> query{{"list-type", "2"}, {"prefix", std::string(prefix)}};
        if (token) query.emplace_back("continuation-token", *token);
        const std::string body = check(request("GET", root, query, {}, kEmptyHash, {}, cancel), "list");
        // The run's lease reads the times and a publication copies by the
        // sizes: an entry that lacks either is no listing to act on.
        auto unread = [&](std::string_view entry, std::string_view why) {
            return Error::transfer("s3 list of '" + std::string(prefix) + "': an entry " + std::string(why) + ": " +
                                   std::string(first_chars(shown_text(entry), kCopyShownChars)));
        };
        for (size_t from = 0;;) {
            const std::optional<Element> entry = find_element(body, "Contents", from);
            if (!entry) break;
            from = entry->end;
            std::optional<std::string> key = xml_tag(entry->text, "Key");
            if (!key) throw unread(entry->text, "without its key");
            check_listed("s3 list", prefix, *key);
            const std::optional<std::string> size_text = xml_tag(entry->text, "Size");
            uint64_t size = 0;
            if (!size_text) throw unread(entry->text, "without its size");
            const char* end = size_text->data() + size_text->size();
            if (const auto [at, ec] = std::from_chars(size_text->data(), end, size); ec != std::errc{} || at != end)
                throw unread(entry->text, "whose size is no byte count");
            const std::optional<std::string> time_text = xml_tag(entry->text, "LastModified");
            if (!time_text) throw unread(entry->text, "without its time");
            const std::variant<int64_t, std::string> at = rfc3339_micros_of(*time_text);
            const int64_t* micros = std::get_if<int64_t>(&at);
            if (micros == nullptr) throw unread(entry->text, "whose time is no RFC 3339 time");
            objects.push_back({std::move(*key), size, *micros});
        }
        token = xml_tag(body, "NextContinuationToken");
        if (token && !token->empty()) continue;
        // A page that says more follow but not where would end the listing early.
        if (xml_tag(body, "IsTruncated") == "true")
            throw Error::transfer("s3 list of '" + std::string(prefix) +
                                  "': a page marked truncated names no continuation token");
        return objects;
    }
}

std::string S3Conn::copy_source(std::string_view key) const {
    // The bucket as written; the key's segments encoded as on a request path.
    std::string out = "/" + bucket_ + "/";
    for (size_t start = 0;;) {
        const size_t end = key.find('/', start);
        out += enc_seg(key.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return out;
        out += '/';
        start = end + 1;
    }
}

void S3Conn::copy(std::string_view source, std::string_view target, uint64_t size, const platform::CancelToken& cancel,
                  uint64_t range_max) const {
    if (size <= range_max) {
        const std::string body = check(
            request("PUT", uri_for(target), {}, {}, kEmptyHash, {{"x-amz-copy-source", copy_source(source)}}, cancel),
            "copy");
        // A copy can fail after its 200 status went out: the error then stands in the body.
        if (body.find("<Error>") != std::string::npos)
            throw Error::transfer("s3 copy: " + std::string(first_chars(shown_text(body), kCopyShownChars)));
        return;
    }
    Multipart upload = Multipart::open(*this, std::string(target), cancel);
    try {
        for (uint64_t first = 0; first < size; first += range_max)
            upload.copy_part(*this, source, first, std::min(size, first + range_max) - 1, cancel);
    } catch (...) {
        upload.abort(*this);
        throw;
    }
    upload.complete(*this, {}, cancel);
}

std::vector<std::pair<std::string, std::string>> S3Conn::list_multipart_uploads(
    std::string_view prefix, const platform::CancelToken& cancel) const {
    std::vector<std::pair<std::string, std::string>> uploads;
    const std::string root = bucket_root();
    std::optional<std::string> key_marker, upload_id_marker;
    for (;;) {
        std::vector<Pair> query{{"uploads", ""}, {"prefix", std::string(prefix)}};
        if (key_marker) query.emplace_back("key-marker", *key_marker);
        if (upload_id_marker) query.emplace_back("upload-id-marker", *upload_id_marker);
        const std::string body =
            check(request("GET", root, query, {}, kEmptyHash, {}, cancel), "list multipart uploads");
        // Each upload on its own: an abort goes to the key and id of one entry.
        for (size_t from = 0;;) {
            const std::optional<Element> entry = find_element(body, "Upload", from);
            if (!entry) break;
            from = entry->end;
            std::optional<std::string> key = xml_tag(entry->text, "Key");
            std::optional<std::string> id = xml_tag(entry->text, "UploadId");
            if (!key || !id)
                throw Error::transfer("s3 list multipart uploads of '" + std::string(prefix) +
                                      "': an entry without its key or upload id: " +
                                      std::string(first_chars(shown_text(entry->text), kCopyShownChars)));
            check_listed("s3 list multipart uploads", prefix, *key);
            uploads.emplace_back(std::move(*key), std::move(*id));
        }
        key_marker = xml_tag(body, "NextKeyMarker");
        upload_id_marker = xml_tag(body, "NextUploadIdMarker");
        if (upload_id_marker && upload_id_marker->empty()) upload_id_marker.reset();
        if (!key_marker || key_marker->empty()) return uploads;
    }
}

void S3Conn::abort_multipart(std::string_view key, std::string_view upload_id,
                             const platform::CancelToken& cancel) const {
    http::Response r =
        request("DELETE", uri_for(key), {{"uploadId", std::string(upload_id)}}, {}, kEmptyHash, {}, cancel);
    if (r.status == 404) return;
    (void)check(std::move(r), "abort multipart");
}

void S3Conn::abort_multipart_noted(std::string_view key, std::string_view upload_id,
                                   const platform::CancelToken& cancel) const {
    try {
        abort_multipart(key, upload_id, cancel);
    } catch (const Error& e) {
        progress::warn_or_note("s3: aborting the incomplete multipart upload for " + std::string(key) + " failed (" +
                                   e.display() +
                                   ") — its parts keep billing until the upload is removed (a later run's staging "
                                   "sweep, `aws s3api abort-multipart-upload`, or a bucket lifecycle rule)",
                               false);
    }
}

std::string S3Conn::get_range(std::string_view key, uint64_t start, uint64_t length,
                              const platform::CancelToken& cancel) const {
    if (length == 0) throw Error::transfer("s3 range get " + std::string(key) + ": an empty range");
    const std::string path = uri_for(key);
    const std::vector<Pair> headers{
        {"range", "bytes=" + std::to_string(start) + "-" + std::to_string(start + length - 1)}};
    http::Response r = send_signed("s3 range get", "GET", path, {}, {}, kEmptyHash, headers, cancel);
    if (r.ok()) return std::move(r.body);
    throw Error::transfer("s3 range get " + std::string(key) + ": " + status_text(r.status));
}

}  // namespace quarry::sink::s3
