#include "core/common/state_row.h"

#include "core/common/decimal.h"
#include "core/common/error.h"

namespace quarry::naming {

std::optional<std::string> cursor_watermark(std::string_view table, std::string_view cursor,
                                            const std::optional<StateRow>& row) {
    if (!row) return std::nullopt;
    const std::string t(table);
    if (row->mode == "log_based") {
        throw Error::invalid_input(t +
                                   ": this destination table is CDC-managed — its state watermark is an LSN, which a "
                                   "cursor-lane run (mode=\"append\" or \"merge\") cannot resume from. Keep using "
                                   "mode=\"log_based\", or " +
                                   std::string(kClearStateRemedy) +
                                   " to hand it to the cursor lane (the next run then re-bootstraps).");
    }
    if (row->cursor_col.empty() || row->cursor_col == cursor) return row->watermark;
    throw Error::invalid_input(
        t + ": the state row tracks cursor '" + row->cursor_col + "' but this run uses cursor '" + std::string(cursor) +
        "' — a watermark in one column's terms cannot resume another's. Re-run with cursor=\"" + row->cursor_col +
        "\", or " + std::string(kClearStateRemedy) + " to restart from a full load.");
}

std::optional<uint64_t> cdc_watermark(std::string_view table, const std::optional<StateRow>& row) {
    if (!row) return std::nullopt;
    if (row->mode == "log_based" && row->cursor_col == "_lsn") {
        if (!row->watermark)
            throw Error::transfer("log_based: " + std::string(table) + ": state row has NULL watermark");
        if (auto lsn = parse_u64(*row->watermark)) return lsn;
        throw Error::transfer("log_based: bad LSN state '" + *row->watermark + "'");
    }
    throw Error::invalid_input("log_based: " + std::string(table) + " is managed by mode='" + row->mode +
                               "' — its state watermark tracks cursor '" + row->cursor_col +
                               "', not an LSN, so a CDC drain cannot resume from it. Keep using that mode, or " +
                               std::string(kClearStateRemedy) +
                               ", under every spelling of its name, to hand it to CDC, which then re-bootstraps with a "
                               "full load.");
}

std::pair<std::string, std::string> pg_state_keys(std::string_view name) {
    const size_t dot = name.find('.');
    if (dot != std::string_view::npos) return {std::string(name.substr(dot + 1)), std::string(name)};
    return {std::string(name), "public." + std::string(name)};
}

Error watermark_moved(std::string_view table, const std::optional<std::string>& seen,
                      const std::optional<std::string>& now) {
    return Error::locked(std::string(table) +
                         ": another quarry run of this source appended to this table while this run was starting "
                         "(its watermark moved from " +
                         seen.value_or("none") + " to " + now.value_or("none") +
                         "); resuming from the old one would land those rows twice. Re-run to resume from the new "
                         "watermark.");
}

}  // namespace quarry::naming
