#pragma once
// What an apply learned about a destination table from its catalogue, kept
// for as long as the source's definition of the table stays the one it was
// learned under: a follow looks each table up once, not on every window.
//
// The source's definition is its layout: the stream replaces a table's
// layout at a relation message or a definition change, and a fact learned
// under another layout than the window's is looked up again. An apply that
// fails on a table forgets what was learned of it, since the failure may be
// the table changed under the follow.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/logbased/layout.h"

namespace quarry::logbased {

template <class T>
class TableFacts {
public:
    // What was learned of `table` under `layout`; none when nothing was, or
    // under another layout.
    [[nodiscard]] std::optional<T> find(std::string_view table, const std::shared_ptr<const Layout>& layout) const {
        const std::lock_guard lock(mu_);
        const auto it = facts_.find(table);
        if (it == facts_.end() || !same(it->second.first, layout)) return std::nullopt;
        return it->second.second;
    }
    void keep(std::string_view table, const std::shared_ptr<const Layout>& layout, T fact) {
        const std::lock_guard lock(mu_);
        facts_.insert_or_assign(std::string(table), std::make_pair(std::weak_ptr<const Layout>(layout), std::move(fact)));
    }
    void forget(std::string_view table) {
        const std::lock_guard lock(mu_);
        if (const auto it = facts_.find(table); it != facts_.end()) facts_.erase(it);
    }

private:
    // The same layout object: the weak pointer keeps its address from being
    // reused by another while it is compared.
    [[nodiscard]] static bool same(const std::weak_ptr<const Layout>& kept, const std::shared_ptr<const Layout>& now) {
        return now != nullptr && !kept.owner_before(now) && !now.owner_before(kept);
    }

    mutable std::mutex mu_;
    std::map<std::string, std::pair<std::weak_ptr<const Layout>, T>, std::less<>> facts_;
};

}  // namespace quarry::logbased
