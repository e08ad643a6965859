#include "core/logbased/layout.h"

#include <algorithm>

#include "core/common/error.h"
#include "core/wire/pg/pgoutput.h"

namespace quarry::logbased {

namespace {

std::optional<size_t> position_of(std::span<const std::string> names, const std::string& name) {
    auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end()) return std::nullopt;
    return static_cast<size_t>(it - names.begin());
}

}  // namespace

std::shared_ptr<const Layout> Layout::from_relation(const wire::pgoutput::Relation& relation, const KeyMap& keys) {
    std::string qualified = relation.namespace_name + "." + relation.name;
    auto found = keys.find(qualified);
    if (found == keys.end()) return nullptr;
    if (relation.replica_identity == 'n')
        throw Error::invalid_input("log_based: table " + qualified +
                                   " has REPLICA IDENTITY NOTHING — updates and deletes carry no key. Run: ALTER "
                                   "TABLE " +
                                   qualified + " REPLICA IDENTITY DEFAULT (with a primary key) or FULL");
    auto layout = std::make_shared<Layout>();
    layout->columns.reserve(relation.columns.size());
    for (const auto& c : relation.columns) layout->columns.push_back(c.name);
    for (const std::string& key : found->second) {
        auto pos = position_of(layout->columns, key);
        if (!pos) throw Error::transfer("log_based: key column '" + key + "' not in WAL relation for " + qualified);
        layout->key_idx.push_back(*pos);
    }
    if (relation.replica_identity != 'f') {
        for (size_t i = 0; i < layout->key_idx.size(); ++i) {
            if (relation.columns[layout->key_idx[i]].key) continue;
            const std::string& key = found->second[i];
            throw Error::invalid_input("log_based: key column '" + key + "' of " + qualified +
                                       " is not part of the source's REPLICA IDENTITY — old images won't carry it. "
                                       "Use the source PK as the key, or ALTER TABLE " +
                                       qualified + " REPLICA IDENTITY FULL");
        }
    }
    layout->type_ids.reserve(relation.columns.size());
    for (const auto& c : relation.columns) layout->type_ids.push_back(c.type_oid);
    layout->key_columns = found->second;
    return layout;
}

std::shared_ptr<const Layout> Layout::from_mysql(std::string_view table, std::span<const std::string> columns,
                                                 std::span<const std::string> key) {
    auto layout = std::make_shared<Layout>();
    for (const std::string& k : key) {
        auto pos = position_of(columns, k);
        if (!pos) {
            std::string all;
            for (const std::string& c : columns) all += (all.empty() ? "" : ", ") + c;
            throw Error::transfer("log_based: " + std::string(table) + ": key column '" + k +
                                  "' is not among the source's columns (" + all +
                                  ") — the table's key changed since this run resolved it. Clear this table's "
                                  "quarry state on the destination and re-run to bootstrap it from its current "
                                  "schema.")
                .asking_reload();
        }
        layout->key_idx.push_back(*pos);
    }
    layout->columns.assign(columns.begin(), columns.end());
    layout->type_ids.assign(columns.size(), 0);
    layout->key_columns.assign(key.begin(), key.end());
    layout->mysql_source = true;
    return layout;
}

std::vector<uint32_t> Layout::key_oids() const {
    std::vector<uint32_t> out;
    out.reserve(key_idx.size());
    for (size_t i : key_idx) out.push_back(type_ids[i]);
    return out;
}

}  // namespace quarry::logbased
