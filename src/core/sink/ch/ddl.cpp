#include "core/sink/ch/ddl.h"

#include <array>

#include "core/common/dialect.h"
#include "core/common/error.h"
#include "platform/utf8.h"

namespace quarry::sink {
namespace {

constexpr std::array<std::string_view, 14> kFamilies = {
    "MergeTree",
    "ReplacingMergeTree",
    "SummingMergeTree",
    "AggregatingMergeTree",
    "CollapsingMergeTree",
    "VersionedCollapsingMergeTree",
    "GraphiteMergeTree",
    "ReplicatedMergeTree",
    "ReplicatedReplacingMergeTree",
    "ReplicatedSummingMergeTree",
    "ReplicatedAggregatingMergeTree",
    "ReplicatedCollapsingMergeTree",
    "ReplicatedVersionedCollapsingMergeTree",
    "ReplicatedGraphiteMergeTree",
};

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool engine_char(char c) { return alnum(c) || std::string_view("_(),'{}/.+- ").find(c) != std::string_view::npos; }
bool order_by_char(char c) { return alnum(c) || std::string_view("_,() ").find(c) != std::string_view::npos; }
bool cluster_char(char c) { return alnum(c) || c == '-' || c == '_'; }

// The first character of `text` that `allowed` refuses, whole (a non-ASCII
// character is all of its UTF-8 bytes); none when every one is allowed.
template <class Allowed>
std::optional<std::string> first_refused(std::string_view text, Allowed allowed) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80 && allowed(text[i])) continue;
        size_t len = 1;
        if (b >= 0xF0) len = 4;
        else if (b >= 0xE0) len = 3;
        else if (b >= 0xC0) len = 2;
        return platform::utf8_lossy(text.substr(i, len));
    }
    return std::nullopt;
}

// Whether the arguments after the engine's first "(" close with a ")" that
// only white space follows; a ")" inside single quotes does not count.
bool arguments_close(std::string_view engine, size_t open) {
    if (open + 1 == engine.size()) return false;
    int depth = 1;
    bool quoted = false;
    for (size_t i = open + 1; i < engine.size(); ++i) {
        const char c = engine[i];
        if (c == '\'') {
            quoted = !quoted;
        } else if (quoted) {
            continue;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (depth == 1) return platform::trim_unicode(engine.substr(i + 1)).empty();
            --depth;
        }
    }
    return false;
}

void validate_engine(const std::string& engine) {
    const size_t open = engine.find('(');
    const std::string_view family = platform::trim_unicode(std::string_view(engine).substr(0, open));
    bool known = false;
    for (const std::string_view f : kFamilies) known = known || f == family;
    if (!known) {
        throw Error::invalid_input(
            "engine '" + std::string(family) +
            "' is not a MergeTree-family engine — quarry loads through a staging table and attaches its parts, "
            "which only the MergeTree family supports (e.g. MergeTree, ReplacingMergeTree(v), "
            "ReplicatedReplacingMergeTree(v))");
    }
    if (const auto bad = first_refused(engine, engine_char))
        throw Error::invalid_input("engine contains unexpected character '" + *bad + "'");
    if (open != std::string::npos && !arguments_close(engine, open)) {
        throw Error::invalid_input(
            "engine must be exactly Family or Family(args) — put PARTITION BY/TTL/SETTINGS on a pre-created table "
            "instead (got '" +
            engine + "')");
    }
}

void validate_order_by(const std::string& order_by) {
    if (platform::trim_unicode(order_by).empty()) throw Error::invalid_input("order_by is empty");
    if (const auto bad = first_refused(order_by, order_by_char)) {
        throw Error::invalid_input("order_by contains unexpected character '" + *bad +
                                   "' — pass a column list like \"client_id, id\"");
    }
    int depth = 0;
    for (const char c : order_by) {
        if (c == '(') ++depth;
        if (c == ')' && --depth < 0) break;
    }
    if (depth != 0) throw Error::invalid_input("order_by has unbalanced parentheses (got '" + order_by + "')");
}

}  // namespace

ChDdl ChDdl::from_opts(const TransferOptions& opts, bool dest_is_clickhouse) {
    if (!dest_is_clickhouse) {
        if (opts.engine || opts.order_by || opts.on_cluster) {
            throw Error::invalid_input("engine/order_by/on_cluster only apply to ClickHouse destinations");
        }
        return {};
    }
    // Appending attaches the staged parts on whichever node answers the
    // finalize; behind a balancer that can be a replica without them.
    if (opts.on_cluster && opts.mode == Mode::Append) {
        throw Error::invalid_input(
            "mode='append' with on_cluster is not supported yet — its finalize attaches parts on "
            "whichever node answers, which behind a load balancer may be a replica missing some of "
            "them. Use mode='replace', or point quarry at one node instead of the balancer.");
    }
    return {opts.engine, opts.order_by, opts.on_cluster};
}

void ChDdl::validate() const {
    if (engine) validate_engine(*engine);
    if (order_by) validate_order_by(*order_by);
    if (on_cluster) {
        if (on_cluster->empty() || first_refused(*on_cluster, cluster_char))
            throw Error::invalid_input("on_cluster '" + *on_cluster + "' is not a plain cluster name");
        // With a local engine the DDL reaches every replica but the data
        // only the node that answers the load.
        if (!is_replicated()) {
            throw Error::invalid_input(
                "on_cluster requires a Replicated* engine — with a local engine the other replicas would get the "
                "table but never the data");
        }
    }
    // ClickHouse derives a unique ZooKeeper path only for ON CLUSTER DDL;
    // without it every table would share one path.
    if (is_replicated() && !on_cluster && !has_explicit_zk_path()) {
        throw Error::invalid_input(
            "a Replicated* engine without explicit ZooKeeper path arguments needs on_cluster=... (ClickHouse "
            "derives the unique {uuid} path only for ON CLUSTER DDL on Atomic databases) — pass on_cluster, or "
            "spell the path: ReplicatedReplacingMergeTree('/clickhouse/tables/{shard}/db/table', '{replica}', "
            "version)");
    }
}

std::set<std::string> ChDdl::ident_tokens(std::string_view text) {
    std::set<std::string> out;
    std::string token;
    auto end_token = [&] {
        bool named = false;
        for (const char c : token) named = named || !(c >= '0' && c <= '9');
        if (named) out.insert(token);
        token.clear();
    };
    bool quoted = false;
    for (const char c : text) {
        if (c == '\'') {
            quoted = !quoted;
            token.clear();
        } else if (quoted) {
            continue;
        } else if (alnum(c) || c == '_') {
            token.push_back(c);
        } else {
            end_token();
        }
    }
    end_token();
    return out;
}

std::set<std::string> ChDdl::engine_arg_idents() const {
    if (!engine) return {};
    const size_t open = engine->find('(');
    if (open == std::string::npos) return {};
    return ident_tokens(std::string_view(*engine).substr(open + 1));
}

bool ChDdl::is_replicated() const { return engine && platform::trim_unicode_start(*engine).starts_with("Replicated"); }

bool ChDdl::has_explicit_zk_path() const {
    if (!engine) return false;
    const size_t open = engine->find('(');
    if (open == std::string::npos) return false;
    return platform::trim_unicode_start(std::string_view(*engine).substr(open + 1)).starts_with('\'');
}

std::string ChDdl::on_cluster_clause() const {
    if (!on_cluster) return {};
    // A validated name quotes to itself between backticks; quoting anyway
    // keeps an unvalidated one from writing the statement.
    return " ON CLUSTER " + dialect::clickhouse::ch_ident(*on_cluster);
}

}  // namespace quarry::sink
