#include "core/sink/ch/guard.h"

#include <utility>

#include "core/common/dialect.h"
#include "core/common/error.h"
#include "core/sink/ch/lease.h"
#include "core/sink/ch/sink.h"
#include "platform/utf8.h"

namespace quarry::sink {

using clickhouse::Idempotent;
using dialect::clickhouse::ch_ident;
using dialect::clickhouse::ch_str;
using naming::Artifact;

ChGuard::ChGuard(clickhouse::ChConn conn, std::optional<std::string> cluster, uint64_t ttl_secs)
    : conn_(std::move(conn)), cluster_(std::move(cluster)), ttl_secs_(ttl_secs) {}

size_t ChGuard::limit() const { return kChNameLimit; }

std::string ChGuard::dest_label(std::string_view table) const { return ch_lease_key(conn_, table); }

std::vector<Artifact> ChGuard::scan_kinds() const { return {Artifact::Lock, Artifact::Staging, Artifact::New}; }

std::string ChGuard::cluster_clause() const {
    // A validated cluster name quotes to itself between backticks.
    return cluster_ ? " ON CLUSTER " + ch_ident(*cluster_) : std::string();
}

std::vector<guard::Listed> ChGuard::list(std::string_view table, std::span<const Artifact> kinds,
                                         const platform::CancelToken& cancel) {
    std::vector<guard::Listed> out;
    for (const Artifact kind : kinds) {
        const auto [head, suffix] = naming::artifact_match(table, kind, kChNameLimit);
        // "%" also matches other tables that share the head; classifying the
        // names sorts those out.
        const std::string pattern = dialect::like_literal(head) + "%" + dialect::like_literal(suffix);
        const std::string answer =
            conn_.exec("SELECT name FROM system.tables WHERE database = currentDatabase() AND name LIKE '" +
                           ch_str(pattern) + "' FORMAT TabSeparatedRaw",
                       Idempotent::Yes, cancel);
        for (size_t at = 0; at < answer.size();) {
            size_t end = answer.find('\n', at);
            if (end == std::string::npos) end = answer.size();
            std::string_view line(answer.data() + at, end - at);
            at = end + 1;
            while (line.ends_with('\r')) line.remove_suffix(1);
            if (line.empty()) continue;
            out.push_back({std::string(line), std::string(line)});
        }
    }
    return out;
}

void ChGuard::create_marker(std::string_view name, const platform::CancelToken& cancel) {
    (void)conn_.exec("CREATE TABLE IF NOT EXISTS " + ch_ident(name) + cluster_clause() + " (t UInt8) ENGINE = Memory",
                     Idempotent::Yes, cancel);
}

void ChGuard::drop_object(std::string_view name, const platform::CancelToken& cancel) {
    const std::string sql =
        "DROP TABLE IF EXISTS " + ch_ident(name) + (cluster_ ? cluster_clause() + " SYNC" : std::string());
    try {
        (void)conn_.exec(sql, Idempotent::Yes, cancel);
    } catch (const Error& e) {
        throw Error::transfer("drop " + std::string(name) + ": " + e.display());
    }
}

std::optional<guard::ClaimState> ChGuard::lease_get(std::string_view dest_key, std::string_view token,
                                                    const platform::CancelToken& cancel) {
    return sink::lease_get(conn_, dest_key, token, cancel);
}

guard::ClaimOutcome ChGuard::lease_claim(std::string_view dest_key, std::string_view token,
                                         const platform::CancelToken& cancel) {
    const std::optional<bool> held = sink::lease_claim(conn_, dest_key, token, ttl_secs_, cancel);
    if (!held) return guard::ClaimOutcome::Absent;
    return *held ? guard::ClaimOutcome::Busy : guard::ClaimOutcome::Taken;
}

void ChGuard::lease_close(std::string dest_key, std::string token, const platform::CancelToken& cancel) noexcept {
    try {
        lease_write(conn_, dest_key, token, -1, true, cancel);
    } catch (...) {
        // The claim lapses at its expiry and a later run collects it.
    }
}

void ChGuard::sweep_run(std::string_view table, std::string_view token, const platform::CancelToken& cancel) {
    const std::string key_table = naming::artifact_ident_tok(table, Artifact::CdcDel, kChNameLimit, token);
    std::optional<Error> first;
    try {
        kill_readers(table, key_table, cancel);
        drop_object(key_table, cancel);
        // A mutation that started between the first look and the drop.
        kill_readers(table, key_table, cancel);
    } catch (const Error& e) {
        first = e;
    }
    try {
        drop_object(naming::artifact_ident_tok(table, Artifact::Cl, kChNameLimit, token), cancel);
    } catch (const Error& e) {
        if (!first) first = e;
    }
    if (first) throw *first;
}

void ChGuard::kill_readers(std::string_view table, std::string_view key_table, const platform::CancelToken& cancel) {
    // The server writes a name that needs quoting into the command between
    // backticks, its backslashes and backticks escaped: such a reader is only
    // found by that form.
    const std::string where = "database = currentDatabase() AND table = '" + ch_str(table) +
                              "' AND NOT is_done AND (position(command, '" + ch_str(key_table) +
                              "') > 0 OR position(command, '" + ch_str(ch_ident(key_table)) + "') > 0)";
    const std::string count = conn_.read("SELECT count() FROM system.mutations WHERE " + where, cancel);
    // Anything but a plain 0 (an empty or odd answer included) sends the KILL.
    if (platform::trim_unicode(count) == "0") return;
    try {
        (void)conn_.exec("KILL MUTATION WHERE " + where, Idempotent::Yes, cancel);
    } catch (const Error& e) {
        // The mutation finished between the count and the KILL.
        if (clickhouse::server_code_name(e.message()) == "NOTHING_TO_KILL") return;
        const std::string t(table);
        const std::string k(key_table);
        throw Error::transfer(
            t + ": a mutation still reads " + k +
            ", the key table of a run that stopped mid-window, and it could not be killed (" + e.display() +
            "). It is kept until the mutation is gone: kill it with KILL MUTATION WHERE table = '" + t +
            "' AND position(command, '" + k + "') > 0, or let it finish; the next run then drops the key table");
    }
}

}  // namespace quarry::sink
