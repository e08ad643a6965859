#include "core/api/unused_options.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/scheme.h"
#include "core/logbased/change_store.h"
#include "core/pipeline/dispatch.h"

namespace quarry {

namespace {

// The titles of the destinations whose record `picked` keeps, as prose.
std::string titles(bool (*picked)(const scheme::Record& record)) {
    std::vector<std::string> names;
    for (const scheme::Record* r : scheme::listed(picked)) names.emplace_back(r->title);
    return scheme::spoken(names, "and");
}

bool keeps_change_logs(const scheme::Record& r) {
    return r.change_store != nullptr && logbased::changelog_of(r.name) != logbased::ChangelogTake::No;
}

bool takes_durable(const scheme::Record& r) { return r.dest_ops != nullptr && r.dest_ops->takes_durable; }

}  // namespace

void refuse_unused_options(std::string_view dst_url, std::span<const Mode> modes, const TransferOptions& opts) {
    const auto any = [&](auto pred) { return std::any_of(modes.begin(), modes.end(), pred); };
    const bool log_based = any([](Mode m) { return m == Mode::LogBased; });
    const bool replace = any([](Mode m) { return m == Mode::Replace; });
    const bool bulk = any([](Mode m) { return m != Mode::LogBased; });
    const std::string_view dst_scheme = scheme::fold(scheme::url_scheme(dst_url));
    const scheme::Record* dst = scheme::find(dst_scheme);

    if (opts.changelog && !log_based) {
        throw Error::invalid_input("changelog=True only applies to mode='log_based', into " +
                                   titles(keeps_change_logs) + " destinations — leave it out here");
    }

    std::vector<std::string> change_log_only;
    if (opts.partition_by) change_log_only.emplace_back("partition_by");
    if (!opts.partition_by_per_table.empty()) change_log_only.emplace_back("partition_by_per_table");
    if (!opts.order_by_per_table.empty()) change_log_only.emplace_back("order_by_per_table");
    if (!change_log_only.empty() && !(log_based && opts.changelog)) {
        throw Error::invalid_input(scheme::spoken(change_log_only, "and") +
                                   (change_log_only.size() == 1 ? " only applies" : " only apply") +
                                   " to change logs: mode='log_based' with changelog=True, into " +
                                   titles(keeps_change_logs) + " destinations — pass changelog=True, or leave " +
                                   (change_log_only.size() == 1 ? "it" : "them") + " out");
    }

    if ((opts.slots || opts.slots_auto) && !log_based) throw Error::invalid_input(std::string(kSlotsBulk));

    // A change-capture call follows the source's change log from its own
    // position: a cursor would be checked against nothing and kept nowhere.
    if (opts.cursor && !bulk) {
        throw Error::invalid_input(
            "cursor only applies to mode='replace', mode='append' and mode='merge': an append or a merge keeps the "
            "watermark of its cursor to resume from, a replace keeps none; a log_based call follows the source's "
            "change log instead — leave it out here");
    }

    // An unknown scheme is refused as such by the route.
    if (dst == nullptr) return;

    if (!opts.durable && !((replace || log_based) && takes_durable(*dst))) {
        throw Error::invalid_input("durable=False only applies to mode='replace' and mode='log_based' into " +
                                   titles(takes_durable) +
                                   " destinations, where it makes the new table unlogged — leave it out here");
    }

    // A bulk table's route refuses them when it is dispatched; a change-capture
    // call would carry them only into its first load, and ignore them on every
    // call after it.
    if (log_based && !bulk && (opts.engine || opts.order_by || opts.on_cluster) &&
        !pipeline::dispatch::takes_table_options(dst_scheme)) {
        const bool change_log_order = opts.changelog && keeps_change_logs(*dst);
        if (opts.engine || opts.on_cluster || !change_log_order) throw pipeline::dispatch::table_options_refused();
    }
}

}  // namespace quarry
