#pragma once
// How the change capture sees one source table: its columns, their type ids
// and where the configured key columns sit.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quarry::wire::pgoutput {
struct Relation;
}

namespace quarry::logbased {

// A row's key: one byte string per key column in key order, exactly as the
// stream delivered it; keys are equal when every part is byte-equal.
using Key = std::vector<std::string>;

// Qualified table name ("schema.table") → its configured key column names.
using KeyMap = std::unordered_map<std::string, std::vector<std::string>>;

// Immutable once built and shared by reference: a sealed window keeps the
// layout its table had even after a later relation message replaced it.
struct Layout {
    std::vector<std::string> columns;      // source column order
    std::vector<uint32_t> type_ids;        // PostgreSQL type OIDs; 0 for a MySQL source
    std::vector<std::string> key_columns;  // key order
    std::vector<size_t> key_idx;           // position of each key column in `columns`
    // Made from a MySQL table: its binary columns' values are bytes that the
    // change stream writes as a bytea's text (\x and hex digits), and an
    // enum's empty text may be its error value.
    bool mysql_source = false;

    // No layout (nullptr) when the relation is not a tracked table. Refuses
    // REPLICA IDENTITY NOTHING (InvalidInput), a key column missing from the
    // relation (Transfer) and, unless the identity is FULL, a key column
    // outside the replica identity (InvalidInput). Names match byte for byte.
    [[nodiscard]] static std::shared_ptr<const Layout> from_relation(const wire::pgoutput::Relation& relation,
                                                                     const KeyMap& keys);
    // Refuses a key column missing from `columns` (Transfer).
    [[nodiscard]] static std::shared_ptr<const Layout> from_mysql(std::string_view table,
                                                                  std::span<const std::string> columns,
                                                                  std::span<const std::string> key);
    [[nodiscard]] std::vector<uint32_t> key_oids() const;
};

}  // namespace quarry::logbased
