#pragma once
// One record per URL scheme: its names, its default port, how its tables are
// named, the operations that connect it as a source or as a destination,
// what log_based reads its changes with and keeps them in, and what the read
// path reads it with.
//
// Each scheme's own file registers its record at load time (the engine's
// library is linked whole, so no record is dropped); nothing outside a record
// compares a URL's scheme with a scheme's name. A record whose side is
// `Pending` is a scheme the product knows but this build cannot run yet: it
// answers with that side's "not built yet" refusal.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarry {
// The operations a record points to, opaque here: the layer that runs them
// defines each, and only the records, above every such layer, fill them in.
struct SourceOps;        // how the route body connects a source (pipeline/dispatch.h)
struct DestOps;          // how it connects and sizes a destination (pipeline/dispatch.h)
struct ChangeSourceOps;  // how log_based runs a group from a source's changes (logbased/group_run.h)
struct ChangeStoreOps;   // how log_based builds and sizes a destination's change store (logbased/change_store.h)
struct ReadSourceOps;    // how the read path connects and reads a source (api/read_impl.h)
}  // namespace quarry

namespace quarry::scheme {

enum class Side : uint8_t { None, Pending, Built };

struct Record {
    std::string_view name;                      // the folded scheme
    // Where the scheme stands when a message lists schemes: the order the
    // route table names them in (postgres first).
    uint8_t rank = 0;
    std::string_view title;                     // the product's name for it in prose ("ClickHouse")
    std::span<const std::string_view> aliases;  // other spellings that mean it, exact and case-sensitive
    uint16_t default_port = 0;                  // 0: the origin shows the port only when the URL gives one
    // The form two table names compare in when they must name one table
    // ("orders" and "public.orders" in PostgreSQL); null: as written.
    std::string (*canonical_table)(std::string_view name) = nullptr;
    Side source = Side::None;
    Side destination = Side::None;
    const SourceOps* source_ops = nullptr;
    const DestOps* dest_ops = nullptr;
    // Null: log_based takes no changes from this source.
    const ChangeSourceOps* change_source = nullptr;
    // Null: log_based keeps no changes in this destination.
    const ChangeStoreOps* change_store = nullptr;
    // Null: the read path does not read this source.
    const ReadSourceOps* read_source = nullptr;
};

// Registers `record` (kept by address, so it must be static). A second
// record for a name or alias already taken is a programming error.
struct Registrar {
    explicit Registrar(const Record& record);
};

// The record whose name or alias is `scheme` (exact), or nullptr.
[[nodiscard]] const Record* find(std::string_view scheme) noexcept;
// The record of a URL's scheme (the text before the first "://"), or nullptr.
[[nodiscard]] const Record* of_url(std::string_view url) noexcept;
// The record's name for a name or alias; any other text unchanged.
[[nodiscard]] std::string_view fold(std::string_view scheme) noexcept;
// The text before the first "://", or the whole text.
[[nodiscard]] std::string_view url_scheme(std::string_view url) noexcept;
// `url` with its scheme in lower case: a scheme is case-insensitive
// ("POSTGRES://" is "postgres://"), and each entry point takes the URLs of a
// call through here, so that every record, route and client below sees one
// spelling. A text whose part before "://" is no scheme (a letter, then
// letters, digits, "+", "-" and ".") comes back unchanged.
[[nodiscard]] std::string normalized_url(std::string_view url);
// Whether `url`'s scheme is `name` or one of its aliases.
[[nodiscard]] bool is(std::string_view url, std::string_view name) noexcept;
// Every record, in registration order (which is not meaningful).
[[nodiscard]] std::span<const Record* const> all() noexcept;
// The records `picked` keeps, by rank: what a refusal lists as the schemes
// that would have been taken.
[[nodiscard]] std::vector<const Record*> listed(bool (*picked)(const Record& record));
// `words` as prose: "a", "a and b", "a, b and c" (`last` between the last
// two: "and", "or").
[[nodiscard]] std::string spoken(std::span<const std::string> words, std::string_view last);

}  // namespace quarry::scheme
