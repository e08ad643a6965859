#include "core/logbased/dest_my/store.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sink/my/lease.h"
#include "core/sink/my/privileges.h"

// DDL on a member table (the TRUNCATE a window brings, the key a first load
// is given) runs while the run provably holds its claims: it would commit
// the unit's transaction, so it runs before it, under a short transaction
// of its own that locks, extends and re-checks the claim rows, and the DDL
// commits that one.

namespace quarry::logbased::dest_my {

using platform::check_of;
using platform::MyError;
using sink::mysql::kNoSuchTable;

namespace {

constexpr std::string_view kPlanBegins = "START TRANSACTION";

std::vector<platform::MyParam> bind(const std::vector<std::string>& values) { return {values.begin(), values.end()}; }

}  // namespace

std::vector<Step> my_owned_ddl_plan(const sink::mysql::LeaseTable& table, std::span<const std::string> keys,
                                    std::string_view token, uint64_t ttl, std::string_view ddl) {
    const std::vector<std::string> sorted = lock_order(keys);
    const std::string tok(token);
    const std::string secs = std::to_string(ttl);
    std::vector<Step> plan;
    plan.push_back({Step::Kind::Run, std::string(kPlanBegins), {}});
    for (const auto& key : sorted) plan.push_back({Step::Kind::Lock, table.hold_sql(), {key, tok}});
    for (const auto& key : sorted) {
        plan.push_back({Step::Kind::Run, table.extend_sql(), {secs, key, tok}});
        plan.push_back({Step::Kind::Check, table.collected_sql(), {key, tok}});
    }
    plan.push_back({Step::Kind::Ddl, std::string(ddl), {}});
    return plan;
}

bool MyTx::fenced_read(const Step& step, std::optional<std::string_view> want, const platform::CancelToken& cancel) {
    std::vector<platform::MyTextRow> rows;
    try {
        const auto params = bind(step.params);
        rows = conn_->query(step.sql, params, check_of(cancel));
    } catch (const MyError& e) {
        // No lease table: the claim is gone as surely as a missing row.
        if (e.code() == kNoSuchTable) return false;
        if (ended_on_lock(e)) failed("claim lock", e, cancel, {sink::mysql::kLeaseTable});
        throw Error::transfer("log_based: fence: " + std::string(e.what()));
    }
    if (rows.empty() || rows[0].empty()) return false;
    return !want || rows[0][0].value_or("") == *want;
}

std::vector<Step> MyTx::owned_plan(std::string_view ddl) const {
    return my_owned_ddl_plan(sink::mysql::LeaseTable(shared_.database), lease_keys_, token_, lease_ttl_, ddl);
}

void MyTx::owned_ddl(std::string_view ddl, const platform::CancelToken& cancel) {
    if (began_) throw Error::transfer("internal: owned DDL inside the unit's transaction");
    const std::vector<Step> plan = owned_plan(ddl);
    const platform::CancelCheck check = check_of(cancel);
    const auto send = [&](const Step& step) {
        try {
            if (step.params.empty()) {
                (void)conn_->exec(step.sql, check);
            } else {
                const auto params = bind(step.params);
                (void)conn_->exec(step.sql, params, check);
            }
        } catch (const MyError& e) {
            failed("owned ddl", e, cancel, {sink::mysql::kLeaseTable});
        }
    };
    for (const Step& step : plan) {
        switch (step.kind) {
            case Step::Kind::Run:
                send(step);
                if (step.sql == kPlanBegins) began_ = true;
                break;
            case Step::Kind::Lock:
                if (!fenced_read(step, std::nullopt, cancel)) throw lost();
                break;
            case Step::Kind::Check:
                if (!fenced_read(step, "0", cancel)) throw lost();
                break;
            case Step::Kind::Ddl:
                // The DDL commits the claim transaction before it runs.
                began_ = false;
                send(step);
                break;
        }
    }
}

}  // namespace quarry::logbased::dest_my
