/*
 * Gathers a run's lacks into one InvalidInput error, in the order given, numbering them from 1
 * when there are several.
 */
#include "core/logbased/source_check.h"

namespace quarry::logbased {

Error source_not_ready(std::span<const SourceLack> lacks) {
    std::string text = "log_based: the source is not ready for change capture, and nothing was created at either end:";
    for (size_t i = 0; i < lacks.size(); ++i) {
        const SourceLack& lack = lacks[i];
        text += lacks.size() > 1 ? " (" + std::to_string(i + 1) + ") " : " ";
        text += lack.what + " \u2014 " + lack.remedy + ".";
        if (lack.server.empty()) continue;
        text += " The server said: " + lack.server;
        // The server's text may already end in a full stop, so none is doubled.
        if (!lack.server.ends_with('.')) text += ".";
    }
    return Error::invalid_input(std::move(text));
}

}  // namespace quarry::logbased
