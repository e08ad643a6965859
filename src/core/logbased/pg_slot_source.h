#pragma once
// What a group's slot looks up at the source beside its own (pg_slot.h): the
// slots and publications there, what a publication carries, and the other
// slots of the engine that follow a group's tables. Every statement runs on
// the group's control pool with its values bound; a failure throws Transfer
// "log_based: {}".

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cancel.h"

namespace quarry::platform {
class PgPool;
}

namespace quarry::logbased::run {

// The slots among `slots`, and the publications among theirs, that the
// source has.
[[nodiscard]] std::vector<std::string> present_at_source(const platform::PgPool& pool,
                                                         std::span<const std::string> slots,
                                                         const platform::CancelToken& cancel);
// The tables a publication carries: (oid, "schema.name"), by name.
[[nodiscard]] std::vector<std::pair<uint32_t, std::string>> publication_tables(const platform::PgPool& pool,
                                                                               std::string_view publication,
                                                                               const platform::CancelToken& cancel);
// The engine's slots in this database whose publication carries any of the
// tables `relids`.
[[nodiscard]] std::vector<std::string> slots_following(const platform::PgPool& pool, std::span<const uint32_t> relids,
                                                       const platform::CancelToken& cancel);
// An unused slot of the engine and the WAL it holds (none where the server
// says none: a lost slot).
struct UnusedSlot {
    std::string name;
    std::optional<uint64_t> wal;
};
// The engine's unused slots in this database, but `except`, whose
// publication carries exactly the tables `relids`.
[[nodiscard]] std::vector<UnusedSlot> unused_slots_of(const platform::PgPool& pool, std::span<const uint32_t> relids,
                                                      std::string_view except, const platform::CancelToken& cancel);

}  // namespace quarry::logbased::run
