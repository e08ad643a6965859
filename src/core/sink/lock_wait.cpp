#include "core/sink/lock_wait.h"

#include <algorithm>
#include <cctype>

#include "platform/sleep.h"

namespace quarry::sink::lock_wait {

std::string statement_shown(std::string_view query) {
    std::string one_line;
    for (char c : query) {
        const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
        if (space && (one_line.empty() || one_line.back() == ' ')) continue;
        one_line.push_back(space ? ' ' : c);
    }
    while (!one_line.empty() && one_line.back() == ' ') one_line.pop_back();
    std::string lower = one_line;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // "IDENTIFIED BY 'x'" sets a MySQL password without the word.
    if (lower.find("password") != std::string::npos || lower.find("identified") != std::string::npos) {
        return "a statement not shown here (it mentions a password)";
    }
    constexpr size_t kShown = 120;
    if (one_line.size() > kShown) {
        size_t cut = kShown;
        while (cut > 0 && (static_cast<unsigned char>(one_line[cut]) & 0xC0) == 0x80) --cut;
        one_line = one_line.substr(0, cut) + "…";
    }
    return "`" + one_line + "`";
}

std::string holders_text(std::span<const Holder> holders) {
    std::string out;
    for (const Holder& h : holders) {
        if (!out.empty()) out += "; ";
        out += h.id;
        std::string about;
        for (const auto& [label, value] : h.about) {
            if (value.empty()) continue;
            if (!about.empty()) about += ", ";
            about += label + value;
        }
        if (!about.empty()) out += " (" + about + ")";
        if (!h.statement.empty()) out += ", running " + statement_shown(h.statement);
    }
    return out;
}

bool pause_after(int attempt, const platform::CancelToken& cancel) {
    return platform::sleep_for(std::chrono::milliseconds(200 * attempt), cancel);
}

Error exhausted(std::string_view step, std::string_view relation, int tries, std::string_view waited,
                std::string_view holders, std::string_view outcome) {
    return Error::locked(
        std::string(step) + ": " + std::string(relation) + " stayed locked by another session through " +
        std::to_string(tries) + " tries of " + std::string(waited) + " each" +
        (holders.empty() ? std::string(" (no session holds it any more)") : " — " + std::string(holders)) + ". " +
        std::string(outcome));
}

}  // namespace quarry::sink::lock_wait
