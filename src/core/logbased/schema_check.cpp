#include "core/logbased/schema_check.h"

#include <algorithm>

namespace quarry::logbased {

namespace {

// Types below this id are built in and have it on every server.
constexpr uint32_t kFirstUserOid = 16384;

}  // namespace

std::string column_named(std::string_view name) { return "column \"" + std::string(name) + "\""; }

std::optional<Misfit> column_change(std::span<const SourceColumn> source, std::span<const DestColumn> dest,
                                    const PgTypeFit* fit) {
    for (const SourceColumn& s : source) {
        const auto d = std::find_if(dest.begin(), dest.end(), [&](const DestColumn& c) { return c.name == s.name; });
        if (d == dest.end()) return Misfit{column_named(s.name) + " is new at the source (added or renamed there)"};
        if (d->generated)
            return Misfit{column_named(s.name) + " arrives from the source but the destination computes it"};
        const bool comparable =
            s.type_oid != 0 && d->type_oid != 0 && s.type_oid < kFirstUserOid && d->type_oid < kFirstUserOid;
        const bool changed = comparable ? s.type_oid != d->type_oid || s.typmod != d->typmod
                                        : fit != nullptr && s.type_oid != 0 && s.type_oid < kFirstUserOid &&
                                              d->type_oid == 0 && !fit->fits(s.type_oid, s.typmod, d->type_text);
        if (!changed) continue;
        if (!comparable && fit != nullptr) {
            if (std::optional<Misfit> said = fit->misfit(s, *d)) return said;
        }
        return Misfit{column_named(s.name) + " changed its type at the source (the destination has " +
                          d->type_text + ")"};
    }
    for (const DestColumn& d : dest) {
        if (d.generated) continue;
        const bool sent =
            std::any_of(source.begin(), source.end(), [&](const SourceColumn& s) { return s.name == d.name; });
        if (!sent)
            return Misfit{"the destination has " + column_named(d.name) +
                              ", which the source lacks (dropped at the source, or added at the destination), and "
                              "no change carries a value for it",
                          "drop that column at the destination and run again, or clear the table's state and "
                          "re-run to bootstrap it"};
    }
    return std::nullopt;
}

Misfit reload_by(Misfit misfit, std::string_view reload) {
    if (misfit.remedy.ends_with(kReloadRemedy))
        misfit.remedy.replace(misfit.remedy.size() - kReloadRemedy.size(), kReloadRemedy.size(), reload);
    return misfit;
}

Error schema_changed(std::string_view table, const Misfit& misfit) {
    return Error::transfer("log_based: " + std::string(table) + ": " + misfit.what + " \u2014 " + misfit.remedy)
        .asking_reload();
}

}  // namespace quarry::logbased
