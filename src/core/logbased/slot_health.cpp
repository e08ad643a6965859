/*
 * Watches the Postgres replication slot that a drain reads from. slot_wal_report measures the WAL
 * the slot holds back, has wal_report word it, and emits a gauge and, on request, a message;
 * Postgres errors in its queries are swallowed, so they cannot fail a run. check_slot is the
 * strict side: it throws when the slot is lost, gone, in use, or already confirmed past the
 * destination's watermark.
 */
#include "core/logbased/slot_health.h"

#include <algorithm>
#include <cctype>

#include "core/common/error.h"
#include "core/common/run_context.h"
#include "core/common/progress.h"
#include "core/logbased/pg_error.h"
#include "core/logbased/sizing.h"
#include "core/wire/pg/lsn.h"
#include "platform/cancel_check.h"
#include "platform/pool.h"

namespace quarry::logbased::run {
namespace {

using platform::PgError;

// 4 GiB. The shift is done in 64 bits because the value does not fit a 32-bit integer.
constexpr uint64_t kDefaultWarn = uint64_t{4} << 30;

// The casts to unsigned char are needed because isspace is undefined for negative char values;
// is_lost does the same for tolower.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

bool is_lost(std::string_view status) {
    // The length is tested first because std::equal takes its range from `status` alone and would
    // read past "lost" for a longer one.
    return status.size() == 4 && std::equal(status.begin(), status.end(), "lost", [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

}  // namespace

uint64_t slot_wal_warn() { return run_context::settings().slot_wal_warn; }

uint64_t slot_wal_warn_setting(const std::optional<std::string>& raw) {
    if (!raw) return kDefaultWarn;
    // Text that does not parse as a size gives the default instead of an error.
    return parse_size(*raw).value_or(kDefaultWarn);
}

WalReport wal_report(std::string_view slot, uint64_t retained, uint64_t warn_at,
                     const std::optional<std::string>& keep_size) {
    WalReport out;
    // Reaching the threshold exactly counts as over. slot_wal_report repeats this test to decide
    // whether to read the keep size, so the two must stay in step.
    const bool over = retained >= warn_at;
    out.fields = {{"slot", std::string(slot)},
                  {"retained_bytes", std::to_string(retained)},
                  {"warn_at_bytes", std::to_string(warn_at)},
                  {"over_threshold", over ? "true" : "false"}};
    if (!over) {
        out.text = "slot " + std::string(slot) + " retains " + human_bytes(retained) + " of WAL";
        return out;
    }
    // A keep size that was not read counts as -1, the value Postgres uses for no limit.
    const std::string_view setting = keep_size ? trim(*keep_size) : std::string_view("-1");
    const bool unlimited = setting.empty() || setting == "-1";
    // The first test keeps the multiplication from wrapping. With the 4 GiB default this turns
    // true at 16 GiB; it judges the size alone, not a change between two readings.
    const bool growing = warn_at <= UINT64_MAX / 4 && retained >= warn_at * 4;
    out.warning = true;
    out.text = "slot " + std::string(slot) + " is holding " + human_bytes(retained) + " of WAL on the source" +
               (growing ? " and growing past four times the warning threshold" : "") +
               ". That WAL cannot be freed until this drain confirms it, so a schedule that stops holds the "
               "source's disk hostage." +
               (unlimited ? " max_slot_wal_keep_size is unlimited on this server: set it to bound the damage (an "
                            "over-cap slot is invalidated instead, which quarry reports as slot-is-GONE and "
                            "recovers from with a fresh bootstrap)."
                          : "");
    return out;
}

void slot_wal_report(const platform::PgPool& pool, std::string_view slot, const platform::CancelToken& cancel,
                     bool note) {
    const platform::CancelCheck check = platform::check_of(cancel);
    uint64_t retained = 0;
    try {
        const platform::PgResult r = pool.exec(
            "SELECT pg_wal_lsn_diff(pg_current_wal_lsn(), restart_lsn)::bigint, active FROM pg_replication_slots "
            "WHERE slot_name = $1",
            {slot}, check);
        // No row means no such slot, and a null difference means it has no restart position;
        // either way there is nothing to report.
        if (r.rows() < 1) return;
        const std::optional<int64_t> diff = r.int64(0, 0);
        if (!diff) return;
        // A negative difference becomes 0, since casting it to unsigned would give a huge number
        // and a false warning.
        retained = *diff < 0 ? 0 : static_cast<uint64_t>(*diff);
    } catch (const PgError&) {
        return;
    }
    const uint64_t warn_at = slot_wal_warn();
    std::optional<std::string> keep_size;
    // The extra query is made only when its answer can end up in a message.
    if (note && retained >= warn_at) {
        try {
            const platform::PgResult r = pool.exec("SHOW max_slot_wal_keep_size", check);
            if (r.rows() > 0)
                if (auto v = r.text(0, 0)) keep_size = std::string(*v);
        } catch (const PgError&) {
            // Reads as unlimited: the warning then says how to bound it.
        }
    }
    const WalReport report = wal_report(slot, retained, warn_at, keep_size);
    // The gauge goes out on every successful reading, while the message depends on `note`.
    progress::gauge("slot.wal", report.fields);
    if (note) progress::warn_or_note(report.text, report.warning);
}

void check_slot(const platform::PgPool& pool, std::string_view slot, uint64_t resume,
                const platform::CancelToken& cancel) {
    const platform::CancelCheck check = platform::check_of(cancel);
    const std::string name(slot);
    try {
        // Kept apart from the query below, so that a server without this column fails here alone
        // and the other checks still run. A lost slot still has its row, so the test for a missing
        // slot would not catch it.
        const platform::PgResult r =
            pool.exec("SELECT CAST(wal_status AS TEXT) FROM pg_replication_slots WHERE slot_name = $1", {slot}, check);
        if (r.rows() > 0)
            if (auto status = r.text(0, 0); status && is_lost(*status))
                throw Error::transfer(
                    "log_based: slot " + name +
                    " is LOST on the source — Postgres removed the WAL its drain had not confirmed "
                    "(max_slot_wal_keep_size), so the changes since the watermark no longer exist. Drop the slot (a "
                    "lost slot cannot stream), clear the group's state rows, and re-run: the next run re-bootstraps "
                    "with a full load. Size max_slot_wal_keep_size and the drain schedule so the slot survives "
                    "between runs.")
                    .asking_reload();
    } catch (const PgError&) {
        // A server without wal_status: nothing to learn here.
    }

    // Copied into a string that outlives the query result, which is gone when the try block ends.
    std::optional<std::string> confirmed;
    try {
        const platform::PgResult r = pool.exec(
            "SELECT confirmed_flush_lsn::text, active FROM pg_replication_slots WHERE slot_name = $1", {slot}, check);
        if (r.rows() < 1)
            throw Error::transfer("log_based: destination has a watermark but slot " + name +
                                  " is GONE on the source — WAL continuity is lost. Re-run after clearing the state "
                                  "row (the next run re-bootstraps with a full load)")
                .asking_reload();
        // A null counts as not active. Unlike the other refusals this one does not ask for a
        // reload, because a busy slot says nothing about missing WAL.
        if (r.boolean(0, 1).value_or(false))
            throw Error::transfer("log_based: slot " + name + " is already active — another drain is running");
        if (auto v = r.text(0, 0)) confirmed = std::string(*v);
    } catch (const PgError& e) {
        throw db_err(e);
    }
    // Without a confirmed position there is nothing to compare the watermark with, so the slot is
    // accepted.
    if (!confirmed) return;
    const uint64_t at = wire::lsn_from_string(*confirmed);
    // Equal positions pass: a watermark of 120 against a confirmed 120 goes on, while 100 fails
    // because the source may already have dropped the WAL from 100 to 120.
    if (resume < at)
        throw Error::transfer("log_based: destination watermark " + std::to_string(resume) +
                              " is BEHIND the slot's confirmed LSN " + std::to_string(at) +
                              " — that WAL is gone; state was tampered with or restored from backup. Clear the "
                              "state row to re-bootstrap")
            .asking_reload();
}

}  // namespace quarry::logbased::run
