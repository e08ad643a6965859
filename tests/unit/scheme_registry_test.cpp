// The scheme records against what the product runs over each route: every
// route's two records hold its adapters, log_based finds its change source
// and its change store wherever both ends have one, and the read path reads
// exactly the sources whose records say how. The refusals that list kinds
// name what the records hold.
#include "core/common/scheme.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/read_impl.h"
#include "core/common/error.h"
#include "core/logbased/change_store.h"
#include "core/logbased/group_run.h"
#include "core/pipeline/dispatch.h"

namespace quarry::scheme {
namespace {

template <class Fn>
std::string refusal_of(Fn&& fn) {
    try {
        fn();
    } catch (const Error& e) {
        return e.message();
    }
    return "no refusal";
}

// Whether `text` names `name` as a word of its own (not inside another name).
bool names_word(std::string_view text, std::string_view name) {
    for (size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
        const auto part = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+'; };
        const bool before = at == 0 || !part(text[at - 1]);
        const bool after = at + name.size() == text.size() || !part(text[at + name.size()]);
        if (before && after) return true;
    }
    return false;
}

TEST(SchemeRegistry, EveryModeOfARouteFindsWhatItNeedsInTheRecords) {
    std::set<std::string_view> sources;
    std::set<std::string_view> destinations;
    for (const pipeline::dispatch::Route& route : pipeline::dispatch::routes()) {
        SCOPED_TRACE(std::string(route.source) + "→" + std::string(route.destination));
        const Record* from = find(route.source);
        const Record* to = find(route.destination);
        ASSERT_NE(from, nullptr);
        ASSERT_NE(to, nullptr);
        sources.insert(from->name);
        destinations.insert(to->name);

        // replace, append and merge: the two adapters.
        ASSERT_NE(from->source_ops, nullptr);
        EXPECT_NE(from->source_ops->connect, nullptr);
        ASSERT_NE(to->dest_ops, nullptr);
        EXPECT_NE(to->dest_ops->connect, nullptr);
        EXPECT_NE(to->dest_ops->mem_model, nullptr);

        // log_based, where both ends take part: the group's road and the
        // store's builder, found by the URLs the call gives.
        if (from->change_source != nullptr && to->change_store != nullptr) {
            EXPECT_NE(from->change_source->run_group, nullptr);
            EXPECT_NE(to->change_store->build, nullptr);
            EXPECT_EQ(logbased::run::change_source_of(std::string(route.source) + "://h/db"), from->change_source);
            EXPECT_EQ(logbased::change_store_of(route.destination), to->change_store);
        }
    }

    for (const Record* r : all()) {
        SCOPED_TRACE(std::string(r->name));
        // No record claims a part its scheme takes in no route.
        EXPECT_TRUE(r->change_source == nullptr || sources.count(r->name) == 1);
        EXPECT_TRUE(r->change_store == nullptr || destinations.count(r->name) == 1);
        EXPECT_TRUE(r->read_source == nullptr || sources.count(r->name) == 1);
        // Every change source reaches every change store over a bulk route,
        // which the bootstrap's full loads take.
        for (const Record* to : all()) {
            if (r->change_source != nullptr && to->change_store != nullptr) {
                EXPECT_NE(pipeline::dispatch::find_route(r->name, to->name), nullptr) << "→" << to->name;
            }
        }
        // A read finds its source by name and by every alias, and what it asks
        // of the source's record is there.
        if (r->read_source != nullptr) {
            const ReadSourceOps& ops = *r->read_source;
            EXPECT_NE(ops.connect, nullptr);
            EXPECT_NE(ops.ask_text, nullptr);  // the exact text of a value no Arrow kind keeps
            EXPECT_EQ(&read_impl::read_source(std::string(r->name) + "://h/db"), &ops);
            for (const std::string_view alias : r->aliases) {
                EXPECT_EQ(&read_impl::read_source(std::string(alias) + "://h/db"), &ops);
            }
        }
    }
}

TEST(SchemeRegistry, RefusalsListTheKindsTheRecordsHold) {
    const std::string read = refusal_of([] { (void)read_impl::read_source("nowhere://h/db"); });
    const std::string store = refusal_of(
        [] { (void)logbased::ChangeStore::connect("nowhere://h/db", platform::CancelToken()); });
    for (const Record* r : all()) {
        SCOPED_TRACE(std::string(r->name));
        EXPECT_EQ(names_word(read, std::string(r->name) + "://"), r->read_source != nullptr) << read;
        EXPECT_EQ(names_word(store, r->name), r->change_store != nullptr) << store;
    }
}

TEST(SchemeRegistry, AUrlSchemeIsReadInAnyLetterCase) {
    // Every record's name and alias, spelt in upper or mixed case, is the
    // record's own spelling once the call has taken the URL in.
    for (const Record* r : all()) {
        std::vector<std::string_view> spellings(r->aliases.begin(), r->aliases.end());
        spellings.push_back(r->name);
        for (const std::string_view spelling : spellings) {
            std::string upper(spelling);
            for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            const std::string url = normalized_url(upper + "://User:PassWord@Host/DB");
            EXPECT_EQ(url, std::string(spelling) + "://User:PassWord@Host/DB");
            EXPECT_EQ(of_url(url), r);
        }
    }
    // Only a scheme is changed: a text whose part before "://" is none (a
    // password holding "://", a leading digit) stays as it is.
    for (const std::string_view kept : {"User:Pa://ss@h/db", "3D://h", "://h", "Host/DB"})
        EXPECT_EQ(normalized_url(kept), kept);
}

}  // namespace
}  // namespace quarry::scheme
