#include "core/common/naming.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <mutex>

#include "platform/hex.h"

namespace quarry::naming {
namespace {

constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr size_t kTokenLen = 16;
constexpr size_t kDigestLen = 9;  // "_" and 8 hex digits

constexpr std::string_view kSuffixes[] = {
    "__quarry_staging", "__quarry_old", "__quarry_new", "__quarry_cl",
    "__quarry_cdc_del", "__quarry_cdc", "__current",    "__quarry_lock",
};

std::array<unsigned char, 16> md5(std::string_view a, std::string_view b) {
    std::array<unsigned char, 16> out{};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned int len = 0;
    const bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 && EVP_DigestUpdate(ctx, b.data(), b.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx, out.data(), &len) == 1;
    EVP_MD_CTX_free(ctx);
    // MD5 is built into every OpenSSL 3 default provider; without it no name
    // could be formed at all.
    if (!ok) std::abort();
    return out;
}

// The first 8 lowercase hex digits of MD5(table + suffix).
std::string digest8(std::string_view table, std::string_view suffix) {
    const auto d = md5(table, suffix);
    std::string out;
    platform::append_hex({reinterpret_cast<const char*>(d.data()), 4}, platform::kHexLower, out);
    return out;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

size_t floor_sub(size_t a, size_t b) { return a > b ? a - b : 0; }

// The head of a name: the base itself when it fits `room`, else its prefix of
// at most room - 9 bytes, "_" and the digest of base + suffix.
std::string head_for(std::string_view base, std::string_view suffix, size_t room) {
    if (base.size() <= room) return std::string(base);
    std::string head(char_prefix(base, floor_sub(room, kDigestLen)));
    head.push_back('_');
    head += digest8(base, suffix);
    return head;
}

int digit36(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return -1;
}

std::optional<RunKind> kind_of_letter(char c) {
    switch (c) {
        case 'r': return RunKind::Replace;
        case 'a': return RunKind::Append;
        case 'l': return RunKind::LogBased;
        default: return std::nullopt;
    }
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string_view char_prefix(std::string_view s, size_t keep) {
    if (s.size() <= keep) return s;
    size_t end = keep;
    while (end > 0 && is_continuation(s[end])) --end;
    return s.substr(0, end);
}

std::optional<RunKind> run_kind_of(std::string_view token) noexcept {
    // "_", seven digits of the start second, then the kind's letter.
    if (token.size() < 9 || token[0] != '_') return std::nullopt;
    return kind_of_letter(token[8]);
}

char run_kind_letter(RunKind kind) noexcept {
    switch (kind) {
        case RunKind::Replace: return 'r';
        case RunKind::Append: return 'a';
        case RunKind::LogBased: return 'l';
    }
    return 'r';
}

std::string base36(uint64_t n, size_t width) {
    std::string out(width, '0');
    uint64_t rest = n;
    for (size_t k = 0; k < 7 && k < width; ++k) {
        out[width - 1 - k] = kDigits[rest % 36];
        rest /= 36;
    }
    return out;
}

uint64_t sequence_base(uint32_t pid, uint64_t subsec_nanos) noexcept {
    return uint64_t{pid} + subsec_nanos * 2654435769ULL;
}

std::string token_at(RunKind kind, std::string_view source, int64_t unix_seconds, uint64_t sequence) {
    const auto d = md5(source, {});
    const uint32_t hash = (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | uint32_t{d[3]};
    std::string token = "_";
    token += base36(unix_seconds > 0 ? static_cast<uint64_t>(unix_seconds) : 0, 7);
    token.push_back(run_kind_letter(kind));
    token += base36(hash, 3);
    token += base36(sequence, 4);
    return token;
}

namespace {

// The sequence field holds its number modulo 36^4.
constexpr uint64_t kSequenceSpace = uint64_t{36} * 36 * 36 * 36;

// The sequence base of the calling process. It is kept together with the
// process id it was computed for, so that a process forked from one that
// already minted (a pre-forking server, a multiprocessing pool) computes a base
// of its own on its first mint instead of repeating its parent's sequence: two
// children starting in the same second would otherwise take the same tokens and
// each treat the other's working tables as its own. Packed in one word (process
// id above, base modulo 36^4 below) so that one compare-and-swap installs both,
// with no lock that a fork could leave held.
uint64_t process_base(uint64_t subsec_nanos) {
    static std::atomic<uint64_t> seeded{0};  // no process has id 0
    const auto pid = static_cast<uint32_t>(::getpid());
    uint64_t packed = seeded.load(std::memory_order_acquire);
    if (packed >> 32 != pid) {
        const uint64_t mine = (uint64_t{pid} << 32) | (sequence_base(pid, subsec_nanos) % kSequenceSpace);
        // The first minting thread of this process wins; a loser reads the
        // winner's word, which a failed exchange leaves in `packed`.
        if (seeded.compare_exchange_strong(packed, mine, std::memory_order_acq_rel)) packed = mine;
    }
    return packed & 0xffffffffU;
}

}  // namespace

RunId RunId::mint_token(RunKind kind, std::string_view source) {
    static std::atomic<uint64_t> next{0};
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // A clock before the epoch counts as the epoch: seconds 0, no nanosecond term.
    const int64_t seconds = ns > 0 ? ns / 1'000'000'000 : 0;
    const uint64_t base = process_base(ns > 0 ? static_cast<uint64_t>(ns % 1'000'000'000) : 0);
    const uint64_t sequence = base + next.fetch_add(1);
    return RunId{token_at(kind, source, seconds, sequence), std::nullopt};
}

std::optional<RunId> RunId::nested_in(RunKind kind, const RunId& parent) {
    if (kind == RunKind::LogBased || parent.token.size() != kTokenLen || parent.token[0] != '_' ||
        kind_of_letter(parent.token[8]) != RunKind::LogBased)
        return std::nullopt;
    RunId nested{parent.token, parent.token};
    nested.token[8] = run_kind_letter(kind);
    return nested;
}

std::string claim_owner(std::string_view token) {
    std::string owner(token);
    if (owner.size() == kTokenLen) owner[8] = run_kind_letter(RunKind::LogBased);
    return owner;
}

std::string_view artifact_suffix(Artifact kind) noexcept { return kSuffixes[static_cast<size_t>(kind)]; }

std::optional<PeerRun> parse_peer(std::string_view name, Artifact kind) {
    const std::string_view suffix = artifact_suffix(kind);
    if (!ends_with(name, suffix)) return std::nullopt;
    const std::string_view before = name.substr(0, name.size() - suffix.size());
    if (before.size() < kTokenLen) return std::nullopt;
    const std::string_view token = before.substr(before.size() - kTokenLen);
    // Bytes of a multi-byte character in the token place mean a name that no
    // run of ours wrote.
    for (char c : token)
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    if (token[0] != '_') return std::nullopt;
    // The seconds field reads as an unsigned number would: one leading "+" is
    // taken as a sign.
    std::string_view digits = token.substr(1, 7);
    if (digits.front() == '+') digits.remove_prefix(1);
    uint64_t started = 0;
    for (char c : digits) {
        const int d = digit36(c);
        if (d < 0) return std::nullopt;
        started = started * 36 + static_cast<uint64_t>(d);
    }
    const auto kind_letter = kind_of_letter(token[8]);
    if (!kind_letter) return std::nullopt;
    return PeerRun{std::string(token.substr(9, 3)), std::string(token), started, *kind_letter};
}

std::pair<std::string, std::string_view> artifact_match(std::string_view table, Artifact kind, size_t limit) {
    const std::string_view suffix = artifact_suffix(kind);
    const size_t room = floor_sub(limit, suffix.size() + kTokenLen);
    return {head_for(table, suffix, room), suffix};
}

std::string artifact_ident_tok(std::string_view table, Artifact kind, size_t limit, std::string_view token) {
    auto [head, suffix] = artifact_match(table, kind, limit);
    head += token;
    head += suffix;
    return head;
}

std::string artifact_ident_run(std::string_view table, Artifact kind, size_t limit, const RunId& run) {
    return artifact_ident_tok(table, kind, limit, run.token);
}

std::string artifact_ident(std::string_view base, Artifact kind, size_t limit) {
    const std::string_view suffix = artifact_suffix(kind);
    std::string name = head_for(base, suffix, floor_sub(limit, suffix.size()));
    name += suffix;
    return name;
}

ArtifactClass classify(std::string_view name, std::string_view table, Artifact kind, size_t limit, const RunId& run) {
    using K = ArtifactClass::Kind;
    if (name == artifact_ident(table, kind, limit)) return {K::Legacy, std::nullopt};
    const auto [head, suffix] = artifact_match(table, kind, limit);
    if (name.size() != head.size() + kTokenLen + suffix.size() || name.substr(0, head.size()) != head ||
        !ends_with(name, suffix))
        return {K::NotOurs, std::nullopt};
    auto peer = parse_peer(name, kind);
    if (!peer) return {K::NotOurs, std::nullopt};
    if (peer->token == run.token) return {K::Own, std::nullopt};
    if (run.parent && peer->token == *run.parent) return {K::Parent, std::nullopt};
    return {K::Peer, std::move(peer)};
}

std::string shown_name(std::string_view name) {
    if (name.size() <= 128) return std::string(name);
    return std::string(char_prefix(name, 64)) + "\u2026";
}

bool is_artifact(std::string_view name) noexcept {
    if (name == "_quarry_state" || name == "_quarry_lease" || name == "_quarry_cdc_pending") return true;
    if (name.substr(0, 14) == "_quarry_fence_") return true;
    for (size_t i = 0; i < std::size(kSuffixes); ++i) {
        if (static_cast<Artifact>(i) == Artifact::Current) continue;
        if (ends_with(name, kSuffixes[i])) return true;
    }
    return false;
}

std::string sql_exclusion(std::string_view column, bool pipe_escape) {
    const std::string col(column);
    std::string out;
    for (size_t i = 0; i < std::size(kSuffixes); ++i) {
        if (static_cast<Artifact>(i) == Artifact::Current) continue;
        std::string escaped;
        for (char c : kSuffixes[i]) {
            if (c == '_') escaped += pipe_escape ? "|" : "\\";
            escaped.push_back(c);
        }
        out += " AND " + col + " NOT LIKE '%" + escaped + "'" + (pipe_escape ? " ESCAPE '|'" : "");
    }
    for (const char* system : {"_quarry_state", "_quarry_cdc_pending", "_quarry_lease"})
        out += " AND " + col + " <> '" + system + "'";
    if (pipe_escape) out += " AND " + col + " NOT LIKE '|_quarry|_fence|_%' ESCAPE '|'";
    else out += " AND " + col + " NOT LIKE '\\_quarry\\_fence\\_%'";
    return out;
}

}  // namespace quarry::naming
