#pragma once
// The ClickHouse table options of one call (engine, order_by, on_cluster).
// They are checked against the destination before a route is looked up and
// then travel unchanged to the ClickHouse destination, which alone uses them.
//
// The destination loads through a staging table whose parts it attaches to,
// or exchanges with, the final table, so only engines of the MergeTree family
// are accepted; options that would have to be applied to an existing table
// (partitioning, TTL, settings) are refused rather than silently ignored.
// The three texts reach DDL as they are written, so `validate` admits only
// the characters their grammar needs before anything is sent.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/common/options.h"

namespace quarry::sink {

struct ChDdl {
    std::optional<std::string> engine;
    std::optional<std::string> order_by;
    std::optional<std::string> on_cluster;

    // Copies the three options for a ClickHouse destination (refusing
    // on_cluster in mode append); for any other destination refuses them when
    // one is given and yields all three absent. Throws InvalidInput.
    [[nodiscard]] static ChDdl from_opts(const TransferOptions& opts, bool dest_is_clickhouse);

    [[nodiscard]] ChDdl clone() const { return *this; }

    // Throws InvalidInput unless the options are acceptable: a MergeTree-family
    // engine written as Family or Family(args) with its allowed characters, a
    // balanced order_by of column-list characters, a plain cluster name only
    // with a Replicated engine, and a Replicated engine only with on_cluster or
    // an explicit ZooKeeper path.
    void validate() const;

    // The identifiers outside single quotes in `text`: runs of ASCII letters,
    // digits and underscores holding at least one non-digit. A quote drops
    // the token it interrupts.
    [[nodiscard]] static std::set<std::string> ident_tokens(std::string_view text);
    // The identifiers among the engine's arguments (none without arguments).
    [[nodiscard]] std::set<std::string> engine_arg_idents() const;
    // Whether the engine is one of the Replicated forms.
    [[nodiscard]] bool is_replicated() const;
    // Whether the engine's first argument is a quoted ZooKeeper path.
    [[nodiscard]] bool has_explicit_zk_path() const;
    // " ON CLUSTER `name`", or empty without on_cluster.
    [[nodiscard]] std::string on_cluster_clause() const;

    bool operator==(const ChDdl&) const = default;
};

}  // namespace quarry::sink
