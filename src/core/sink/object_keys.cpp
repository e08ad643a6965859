#include "core/sink/object_keys.h"

#include <algorithm>
#include <cstdio>

#include "core/common/dialect.h"
#include "core/common/error.h"
#include "core/net/percent.h"
#include "core/sink/announce_slot.h"

namespace quarry::sink {
namespace {

bool lower_or_digit(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Four dot-separated runs of one to three digits: what the services take for
// an IPv4 address.
bool ipv4_form(std::string_view name) noexcept {
    size_t parts = 0;
    for (size_t start = 0; start <= name.size(); ++parts) {
        size_t dot = name.find('.', start);
        if (dot == std::string_view::npos) dot = name.size();
        const std::string_view part = name.substr(start, dot - start);
        if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), [](char c) {
                return c >= '0' && c <= '9';
            }))
            return false;
        start = dot + 1;
    }
    return parts == 4;
}

// The faults both services' rules share, `extra` being the characters
// besides lower-case letters, digits and "." that the service allows.
std::optional<std::string> common_fault(std::string_view name, std::string_view extra) {
    for (const char c : name) {
        if (lower_or_digit(c) || c == '.' || extra.find(c) != std::string_view::npos) continue;
        std::string allowed = "lower-case letters, digits, \".\"";
        for (const char e : extra) allowed += std::string(", \"") + e + "\"";
        return "it may hold only " + allowed;
    }
    if (!lower_or_digit(name.front()) || !lower_or_digit(name.back()))
        return std::string("it must start and end with a lower-case letter or a digit");
    if (name.find("..") != std::string_view::npos) return std::string("it must not hold two dots in a row");
    if (ipv4_form(name)) return std::string("it must not be an IP address");
    return std::nullopt;
}

std::string length_fault(size_t n, std::string_view range) {
    return "it is " + std::to_string(n) + " characters long, where " + std::string(range) + " are allowed";
}

// "'{name}' is not {service} bucket name: {why}", the name's bytes outside
// printable ASCII written as "\xNN" so that the message stays one line.
std::string bucket_fault(std::string_view name, std::string_view service, std::string_view why) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string shown;
    for (const char c : name) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7f) {
            shown += c;
        } else {
            shown += "\\x";
            shown += kHex[b >> 4];
            shown += kHex[b & 0xf];
        }
    }
    return "'" + shown + "' is not " + std::string(service) + " bucket name: " + std::string(why);
}

}  // namespace

// One encoder for both: a path encoded otherwise than its signature would be
// refused by the server for every key that holds a byte outside the set.
std::string enc_seg(std::string_view text) { return net::enc_seg(text); }

std::string object_table_name(std::string_view dest_table) {
    const std::vector<std::string> parts = dialect::postgres::ident_parts(dest_table);
    const std::string& name = parts.back();
    refuse_own_table(dest_table, name);
    std::string why;
    if (name.empty()) {
        why = "its name after the last \".\" is empty";
    } else if (name == "." || name == "..") {
        why = "\"" + name + "\" names a folder, not a table";
    } else if (name.find('/') != std::string::npos) {
        why = "\"" + name + "\" holds a \"/\", which would make folders of it";
    } else {
        return name;
    }
    throw Error::invalid_input("table '" + std::string(dest_table) + "' cannot name the folder of its objects: " + why +
                               " — choose the destination's name with dest_table='…'");
}

std::optional<std::string> s3_bucket_fault(std::string_view bucket) {
    std::optional<std::string> why;
    if (bucket.size() < 3 || bucket.size() > 63) {
        why = length_fault(bucket.size(), "3 to 63");
    } else {
        why = common_fault(bucket, "-");
    }
    for (const std::string_view reserved : {"xn--", "sthree-", "amzn-s3-demo-"})
        if (!why && bucket.starts_with(reserved)) why = "the prefix \"" + std::string(reserved) + "\" is reserved";
    if (!why) return std::nullopt;
    return bucket_fault(bucket, "an S3", *why);
}

std::optional<std::string> gcs_bucket_fault(std::string_view bucket) {
    const bool dotted = bucket.find('.') != std::string_view::npos;
    std::optional<std::string> why;
    if (bucket.size() < 3 || bucket.size() > (dotted ? 222 : 63)) {
        why = length_fault(bucket.size(), dotted ? "3 to 222 (with dots)" : "3 to 63 (222 with dots)");
    } else {
        why = common_fault(bucket, "-_");
    }
    for (size_t start = 0; !why && start < bucket.size();) {
        const size_t dot = std::min(bucket.find('.', start), bucket.size());
        if (dot - start > 63) why = "each part between dots may have at most 63 characters";
        start = dot + 1;
    }
    if (!why && bucket.starts_with("goog")) why = "it must not begin with \"goog\"";
    if (!why && (bucket.find("google") != std::string_view::npos || bucket.find("g00gle") != std::string_view::npos))
        why = "it must not hold \"google\"";
    if (!why) return std::nullopt;
    return bucket_fault(bucket, "a Cloud Storage", *why);
}

void check_listed(std::string_view what, std::string_view prefix, std::string_view key) {
    if (key.starts_with(prefix)) return;
    throw Error::transfer(std::string(what) + " of '" + std::string(prefix) + "' answered with the key '" +
                          std::string(key) +
                          "', which is outside it — the endpoint does not list as the service does; nothing outside "
                          "the folder was touched");
}

std::string part_key(std::string_view folder, uint64_t n, std::string_view ext) {
    char digits[24];
    const int len = std::snprintf(digits, sizeof digits, "%05llu", static_cast<unsigned long long>(n));
    return std::string(folder) + "part-" + std::string(digits, static_cast<size_t>(len)) + "." + std::string(ext);
}

bool is_part_object(std::string_view key) noexcept {
    const size_t slash = key.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? key : key.substr(slash + 1);
    constexpr std::string_view kHead = "part-";
    constexpr std::string_view kTail = ".parquet";
    if (last.size() != kHead.size() + 5 + kTail.size() || !last.starts_with(kHead) || !last.ends_with(kTail))
        return false;
    for (size_t i = kHead.size(); i < kHead.size() + 5; ++i)
        if (last[i] < '0' || last[i] > '9') return false;
    return true;
}

std::vector<std::string> stale_parts(std::span<const std::string> listed, std::string_view folder,
                                     std::span<const std::string> written) {
    std::vector<std::string> out;
    for (const std::string& key : listed) {
        if (!std::string_view(key).starts_with(folder) || key.find('/', folder.size()) != std::string::npos) continue;
        if (!is_part_object(key) || std::find(written.begin(), written.end(), key) != written.end()) continue;
        out.push_back(key);
    }
    return out;
}

uint64_t free_part_numbers(std::span<const std::string> listed, std::string_view folder, uint64_t count) {
    constexpr uint64_t kPartHead = 5;  // "part-"
    constexpr uint64_t kLimit = 100000;
    std::vector<uint64_t> used;
    for (const std::string& key : stale_parts(listed, folder, {})) {
        const std::string_view digits = std::string_view(key).substr(folder.size() + kPartHead, 5);
        uint64_t n = 0;
        for (const char c : digits) n = n * 10 + static_cast<uint64_t>(c - '0');
        used.push_back(n);
    }
    std::sort(used.begin(), used.end());
    if (used.empty() || used.back() + 1 + count <= kLimit) return used.empty() ? 0 : used.back() + 1;
    // A run of free numbers starts at 0 or just after a used one.
    uint64_t first = 0;
    for (const uint64_t n : used) {
        if (n >= first + count) break;
        if (n >= first) first = n + 1;
    }
    if (first + count > kLimit)
        throw Error::transfer("the folder " + std::string(folder) + " has no " + std::to_string(count) +
                              " free part numbers below " + std::to_string(kLimit) +
                              " — remove the part objects no table uses");
    return first;
}

}  // namespace quarry::sink
