#pragma once
// Names of runs and of what they leave at a destination.
//
// Every run carries a 16-character token: "_", 7 base-36 digits of its start
// second, a kind letter, 3 base-36 digits of a hash of its source origin and 4
// of a per-process sequence. The token goes into the names of the run's
// working tables, objects and markers (table + token + suffix, shortened with
// an MD5 digest past the destination's name limit), so another run that lists
// those names can read back who wrote them and when.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quarry::naming {

enum class RunKind : uint8_t { Replace = 0, Append = 1, LogBased = 2 };

// "r", "a" or "l".
[[nodiscard]] char run_kind_letter(RunKind kind) noexcept;
// The kind a run token was minted for; none for a text of another form.
[[nodiscard]] std::optional<RunKind> run_kind_of(std::string_view token) noexcept;

struct RunId {
    std::string token;
    std::optional<std::string> parent;  // the token of the run this one was started in

    // A fresh token for a run of `kind` reading `source` (a source origin text).
    [[nodiscard]] static RunId mint_token(RunKind kind, std::string_view source);
    // The run of `kind` nested in change-capture run `parent`: the parent's
    // token with the nested run's kind letter, so that a later run which
    // finds the nested load's working objects knows whose claim they live
    // under (`claim_owner`). None when `parent` is no change-capture run or
    // `kind` is change capture itself.
    [[nodiscard]] static std::optional<RunId> nested_in(RunKind kind, const RunId& parent);

    bool operator==(const RunId&) const = default;
};

// The fixed-width base-36 text of n ("0-9a-z"); at most the last 7 digits are
// written, the rest stay "0".
[[nodiscard]] std::string base36(uint64_t n, size_t width);

// The token for the given start second (negative: before the epoch) and
// sequence number; mint_token feeds it the clock and the process counter.
[[nodiscard]] std::string token_at(RunKind kind, std::string_view source, int64_t unix_seconds, uint64_t sequence);

// The process's sequence base: the process id plus the sub-second nanoseconds
// of the clock times 2654435769, wrapping. mint_token computes it on the first
// mint of each process, a forked child's included.
[[nodiscard]] uint64_t sequence_base(uint32_t pid, uint64_t subsec_nanos) noexcept;

// The kind of a working object; the value indexes the suffix table.
enum class Artifact : uint8_t {
    Staging = 0,
    Old = 1,
    New = 2,
    Cl = 3,
    CdcDel = 4,
    Cdc = 5,
    Current = 6,
    Lock = 7,
};

// "__quarry_staging", "__quarry_old", ..., "__current", "__quarry_lock".
[[nodiscard]] std::string_view artifact_suffix(Artifact kind) noexcept;

// Another run's identity, read back from one of its names.
struct PeerRun {
    std::string hash;   // the three source-hash characters as they stand
    std::string token;  // the whole token
    uint64_t started = 0;
    RunKind kind = RunKind::Replace;

    bool operator==(const PeerRun&) const = default;
};

// The change-capture run whose claim a token's working objects live under:
// the token itself with the kind letter "l" (a run nested in a change-capture
// run carries its parent's token with its own letter).
[[nodiscard]] std::string claim_owner(std::string_view token);

// Reads the token out of a working-object name of the given kind: the 16 bytes
// before the suffix. None when the name does not end with the suffix or the
// token does not read back.
[[nodiscard]] std::optional<PeerRun> parse_peer(std::string_view name, Artifact kind);

// The fixed part of every tokened name of `table` and `kind` under the name
// limit: (head, suffix), the names being head + any 16-byte token + suffix.
[[nodiscard]] std::pair<std::string, std::string_view> artifact_match(std::string_view table, Artifact kind,
                                                                      size_t limit);
[[nodiscard]] std::string artifact_ident_tok(std::string_view table, Artifact kind, size_t limit,
                                             std::string_view token);
[[nodiscard]] std::string artifact_ident_run(std::string_view table, Artifact kind, size_t limit, const RunId& run);
// The token-less name (base + suffix, shortened past the limit) that working
// objects had before runs carried tokens.
[[nodiscard]] std::string artifact_ident(std::string_view base, Artifact kind, size_t limit);

struct ArtifactClass {
    enum class Kind : uint8_t { NotOurs, Own, Parent, Legacy, Peer };
    Kind kind = Kind::NotOurs;
    std::optional<PeerRun> peer;  // Kind::Peer only
};

// Whose working object of `table` and `kind` the listed name is, seen from `run`.
[[nodiscard]] ArtifactClass classify(std::string_view name, std::string_view table, Artifact kind, size_t limit,
                                     const RunId& run);

// True for the engine's system tables, fence tables and working-object names
// (names ending in "__current" are the user's views, not ours to hide).
[[nodiscard]] bool is_artifact(std::string_view name) noexcept;

// The longest prefix of `s` of whole UTF-8 characters of at most `keep`
// bytes.
[[nodiscard]] std::string_view char_prefix(std::string_view s, size_t keep);

// A name as a message shows it: whole up to 128 bytes, else its first 64
// bytes of whole characters and "…", so that a name of any size makes a
// message of bounded size.
[[nodiscard]] std::string shown_name(std::string_view name);

// " AND {column} NOT LIKE ..." conditions that hide system tables and working
// objects from a catalog query. With pipe escape the LIKE patterns escape "_"
// as "|_" (MySQL); without it as "\_" (PostgreSQL).
[[nodiscard]] std::string sql_exclusion(std::string_view column, bool pipe_escape);

}  // namespace quarry::naming
