#include "core/sink/object_sink.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/common/error.h"
#include "core/common/progress.h"
#include "core/net/json_answer.h"
#include "core/sink/object_keys.h"
#include "platform/cancel.h"
#include "platform/time_limit.h"

namespace quarry::sink {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kManifest = "_quarry_manifest.json";
constexpr std::string_view kRecord = "__quarry_publish.json";
// How often a manifest write that the service reports as conflicting with
// another write is tried again before the publication counts as overtaken.
constexpr int kSwitchTries = 3;

// What the run reads back of its own (a manifest, a publication record) at
// `where` ("gcs://bucket/key"): another writer's text is none of them, but
// one nested past any of them fails the run, naming the object.
std::optional<Json> parsed(std::string_view text, std::string_view where) {
    const std::string label = std::string(where.substr(0, where.find(':'))) + " read";
    std::optional<Json> doc = net::parse_answer_if_json(text, {.label = label, .url = where});
    if (!doc || !doc->is_object()) return std::nullopt;
    return doc;
}

}  // namespace

// A publication: which staged object becomes which object of the table, and
// what the table held when it was planned.
struct ObjectSink::Plan {
    struct Part {
        ListedObject from;
        std::string to;
    };
    std::string run;
    ObjectForm form = ObjectForm::Parts;
    std::vector<Part> parts;           // Parts
    std::vector<std::string> sources;  // OneObject, into `object`
    std::string object;
    // Read before anything was written: the manifest's version (none without
    // one), the part objects of the table's folder, the one object's version.
    std::optional<std::string> manifest;
    std::vector<std::string> old_parts;
    std::optional<std::string> one_object;

    [[nodiscard]] std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const Part& p : parts) out.push_back(p.to);
        return out;
    }
    [[nodiscard]] std::vector<std::string> staged() const {
        if (form == ObjectForm::OneObject) return sources;
        std::vector<std::string> out;
        for (const Part& p : parts) out.push_back(p.from.key);
        return out;
    }
    [[nodiscard]] std::string record() const {
        Json doc = {{"run", run}};
        if (form == ObjectForm::OneObject) {
            doc["object"] = object;
            doc["sources"] = sources;
        } else {
            Json list = Json::array();
            for (const Part& p : parts) list.push_back({{"from", p.from.key}, {"size", p.from.size}, {"to", p.to}});
            doc["parts"] = std::move(list);
        }
        return doc.dump();
    }
    // The plan a record describes, without what the table held; none for a
    // text that is no record.
    [[nodiscard]] static std::optional<Plan> of_record(std::string_view text, std::string_view where) {
        const std::optional<Json> doc = parsed(text, where);
        if (!doc) return std::nullopt;
        Plan plan;
        try {
            plan.run = doc->at("run").get<std::string>();
            if (doc->contains("object")) {
                plan.form = ObjectForm::OneObject;
                plan.object = doc->at("object").get<std::string>();
                plan.sources = doc->at("sources").get<std::vector<std::string>>();
            } else {
                for (const Json& p : doc->at("parts"))
                    plan.parts.push_back({{p.at("from").get<std::string>(), p.at("size").get<uint64_t>()},
                                          p.at("to").get<std::string>()});
            }
        } catch (const Json::exception&) {
            return std::nullopt;
        }
        return plan;
    }
};

std::string manifest_key(std::string_view folder) { return std::string(folder) + std::string(kManifest); }

std::string manifest_body(std::string_view token, const std::vector<std::string>& files) {
    return Json{{"run", token}, {"files", files}}.dump();
}

std::optional<std::string> manifest_run(std::string_view body, std::string_view where) {
    const std::optional<Json> doc = parsed(body, where);
    if (!doc) return std::nullopt;
    const auto run = doc->find("run");
    if (run == doc->end() || !run->is_string()) return std::nullopt;
    return run->get<std::string>();
}

ObjectSink::ObjectSink(Setup setup) : setup_(std::move(setup)) {
    const auto [head, suffix] = naming::artifact_match(setup_.table, naming::Artifact::Staging, 1024);
    staging_dir_ = setup_.prefix + head + std::string(suffix) + "/";
    run_dir_ = staging_dir_ + setup_.run.token + "/";
    table_dir_ = setup_.prefix + setup_.table + "/";
}

ObjectSink::~ObjectSink() = default;

std::string ObjectSink::label() const {
    return setup_.scheme + "://" + setup_.bucket + "/" + setup_.prefix + setup_.table;
}

std::string ObjectSink::object_url(std::string_view key) const {
    return setup_.scheme + "://" + setup_.bucket + "/" + std::string(key);
}

std::string ObjectSink::manifest_url() const { return object_url(manifest_key(table_dir_)); }

std::string ObjectSink::record_key(std::string_view token) const {
    return staging_dir_ + std::string(token) + "/" + std::string(kRecord);
}

std::unique_ptr<guard::GuardStore> ObjectSink::guard() const {
    return std::make_unique<FolderGuard>(setup_.scheme, setup_.bucket, setup_.prefix, staging_dir_,
                                         setup_.store->clone(), setup_.run_folder);
}

void ObjectSink::finalize(uint64_t rows, Mode mode, const platform::CancelToken& cancel) {
    staged_.finalize(*this, rows, mode, cancel);
}

void ObjectSink::discard(const platform::CancelToken& cancel) { staged_.discard(*this, cancel); }

void ObjectSink::release_lock(const platform::CancelToken& cancel) { staged_.release(*this, cancel); }

std::optional<VersionedBody> ObjectSink::read_manifest(const platform::CancelToken& cancel) const {
    return setup_.store->read(manifest_key(table_dir_), cancel);
}

ObjectSink::Plan ObjectSink::plan_for(std::string_view token, const std::vector<ListedObject>& staged,
                                      const platform::CancelToken& cancel) const {
    const ObjectStore& store = *setup_.store;
    Plan plan;
    plan.run = std::string(token);
    plan.form = setup_.form;
    std::vector<std::string> listed;
    for (ListedObject& o : store.list(table_dir_, cancel)) listed.push_back(std::move(o.key));
    plan.old_parts = stale_parts(listed, table_dir_, {});
    if (const std::optional<VersionedBody> manifest = read_manifest(cancel)) plan.manifest = manifest->version;
    if (setup_.form == ObjectForm::OneObject) {
        plan.object = *setup_.one_object;
        for (const ListedObject& o : staged) plan.sources.push_back(o.key);
        return plan;
    }
    if (setup_.one_object) plan.one_object = store.version(*setup_.one_object, cancel);
    const uint64_t first = free_part_numbers(listed, table_dir_, staged.size());
    for (size_t i = 0; i < staged.size(); ++i) plan.parts.push_back({staged[i], part_key(table_dir_, first + i)});
    return plan;
}

void ObjectSink::copy_all(const Plan& plan, const platform::CancelToken& cancel) const {
    const ObjectStore& store = *setup_.store;
    if (plan.form == ObjectForm::OneObject) {
        store.compose(plan.sources, plan.object, cancel);
        return;
    }
    for (const Plan::Part& p : plan.parts) store.copy(p.from, p.to, cancel);
}

bool ObjectSink::write_manifest(const Plan& plan, const platform::CancelToken& cancel) const {
    if (plan.form == ObjectForm::OneObject) return true;
    const ObjectStore& store = *setup_.store;
    std::vector<std::string> files;
    for (const Plan::Part& p : plan.parts) files.push_back(p.to.substr(table_dir_.size()));
    const std::string body = manifest_body(plan.run, files);
    std::optional<std::string> expected = plan.manifest;
    for (int attempt = 0; attempt < kSwitchTries; ++attempt) {
        if (store.write_if(manifest_key(table_dir_), body, expected, cancel).has_value()) return true;
        // Written by another run that finished this publication, or by a
        // later one; or a write that crossed ours and failed.
        const std::optional<VersionedBody> now = read_manifest(cancel);
        if (now && manifest_run(now->body, manifest_url()) == plan.run) return true;
        if ((now ? std::optional<std::string>(now->version) : std::nullopt) != expected) return false;
    }
    return false;
}

void ObjectSink::tidy(const Plan& plan, const platform::CancelToken& cancel) const noexcept {
    const ObjectStore& store = *setup_.store;
    auto attempt = [&](auto&& step) {
        try {
            step();
        } catch (...) {
            // Left for the next run, whose publication removes it.
        }
    };
    const std::vector<std::string> targets = plan.targets();
    for (const std::string& key : plan.old_parts)
        if (std::find(targets.begin(), targets.end(), key) == targets.end())
            attempt([&] { store.remove(key, cancel); });
    // The other form's objects, only as they were planned: one a later
    // publication wrote stays.
    if (plan.form == ObjectForm::OneObject) {
        if (plan.manifest) attempt([&] { store.remove_if(manifest_key(table_dir_), *plan.manifest, cancel); });
    } else if (setup_.one_object && plan.one_object) {
        attempt([&] { store.remove_if(*setup_.one_object, *plan.one_object, cancel); });
    }
    for (const std::string& key : plan.staged()) attempt([&] { store.remove(key, cancel); });
    attempt([&] { store.remove(record_key(plan.run), cancel); });
}

void ObjectSink::publish(uint64_t /*rows*/, Mode /*mode*/, const platform::CancelToken& cancel) {
    const ObjectStore& store = *setup_.store;
    std::vector<ListedObject> staged = store.list(run_dir_, cancel);
    std::sort(staged.begin(), staged.end(), [](const ListedObject& a, const ListedObject& b) { return a.key < b.key; });
    // A listing that misses a lane's object would publish a part of the rows
    // and delete the earlier run's objects.
    const uint64_t lanes = staged.size() >= setup_.staged_extra ? staged.size() - setup_.staged_extra : 0;
    if (staged.size() != stored_->load() + setup_.staged_extra)
        throw Error::transfer(setup_.scheme + ": the run folder lists " + std::to_string(lanes) + " parts but " +
                              std::to_string(stored_->load()) + " lanes finished — nothing was published");
    if (setup_.form == ObjectForm::OneObject && staged.size() > store.compose_limit())
        throw Error::transfer(setup_.scheme + " compose: " + std::to_string(staged.size()) + " parts exceeds the " +
                              std::to_string(store.compose_limit()) + "-object limit — lower parallel");
    Plan plan = plan_for(setup_.run.token, staged, cancel);
    // From the record on, any run carries the publication to its end: a run
    // that another took for dead must not get that far.
    staged_.hold_markers(cancel);
    store.put(record_key(plan.run), plan.record(), cancel);
    plan_ = std::make_unique<Plan>(std::move(plan));
    copy_all(*plan_, cancel);
    bool switched = false;
    try {
        switched = write_manifest(*plan_, cancel);
    } catch (const Error& e) {
        // A write that failed in transport may have landed: when the
        // manifest names this run, it did.
        std::optional<VersionedBody> now;
        try {
            const platform::CleanupToken cleanup(cancel);
            now = read_manifest(cleanup.token());
        } catch (const Error&) {
            undecided_ = true;
            throw Error::transfer(e.message() + " — whether " + label() +
                                  " changed is unknown; the next run finishes this run's publication");
        }
        if (!now || manifest_run(now->body, manifest_url()) != plan_->run) throw;
        switched = true;
    }
    if (!switched)
        throw Error::locked(label() + ": another run published the table while this run copied its parts — "
                                      "this run's rows were not published");
    tidy(*plan_, cancel);
}

void ObjectSink::drop_unpublished(const platform::CancelToken& cancel) {
    // Nothing to publish: the table's objects stay as they were.
    for (const ListedObject& o : setup_.store->list(run_dir_, cancel)) setup_.store->remove(o.key, cancel);
}

void ObjectSink::drop_staging(const platform::CancelToken& cancel) {
    const ObjectStore& store = *setup_.store;
    // The record and the staged objects stay: the next run finishes the
    // publication, which may be the table already.
    if (undecided_) return;
    std::optional<Error> first;
    auto attempt = [&](auto&& step) {
        try {
            step();
        } catch (const Error& e) {
            if (!first) first = e;
        }
    };
    if (plan_) {
        // The record first: without it no run carries the publication on.
        attempt([&] { store.remove(record_key(plan_->run), cancel); });
        attempt([&] { unwrite(*plan_, cancel); });
    }
    std::vector<ListedObject> staged;
    attempt([&] { staged = store.list(run_dir_, cancel); });
    for (const ListedObject& o : staged) attempt([&] { store.remove(o.key, cancel); });
    store.abort_uploads(run_dir_, cancel);
    if (first) throw *first;
}

bool ObjectSink::carried(const Plan& plan, const platform::CancelToken& cancel) const {
    try {
        copy_all(plan, cancel);
        return write_manifest(plan, cancel);
    } catch (const Error&) {
        // The run itself may have been alive and finished meanwhile, taking
        // its staged objects away.
        const std::optional<VersionedBody> now = read_manifest(cancel);
        if (plan.form == ObjectForm::Parts && now && manifest_run(now->body, manifest_url()) == plan.run) return true;
        throw;
    }
}

void ObjectSink::unwrite(const Plan& plan, const platform::CancelToken& cancel) const {
    if (plan.form == ObjectForm::OneObject) return;
    // Parts the manifest names now are another publication's, whatever
    // numbers this one had planned.
    std::vector<std::string> named;
    if (const std::optional<VersionedBody> now = read_manifest(cancel)) {
        if (const std::optional<Json> doc = parsed(now->body, manifest_url()); doc && doc->contains("files")) {
            try {
                for (const std::string& f : doc->at("files").get<std::vector<std::string>>())
                    named.push_back(table_dir_ + f);
            } catch (const Json::exception&) {
                return;  // a manifest not of this build: nothing of it is touched
            }
        }
    }
    for (const std::string& key : plan.targets())
        if (std::find(named.begin(), named.end(), key) == named.end()) setup_.store->remove(key, cancel);
}

void ObjectSink::settle_others(const platform::CancelToken& cancel) {
    std::vector<std::string> tokens;
    for (const ListedObject& o : setup_.store->list(staging_dir_, cancel)) {
        const std::string_view rest = std::string_view(o.key).substr(staging_dir_.size());
        const size_t slash = rest.find('/');
        if (slash == std::string_view::npos || rest.substr(slash + 1) != kRecord) continue;
        const std::string_view token = rest.substr(0, slash);
        if (token != setup_.run.token && is_run_token(token)) tokens.emplace_back(token);
    }
    // Oldest first (a token starts with its run's start time): the newest
    // publication is the one that stays.
    std::sort(tokens.begin(), tokens.end());
    for (const std::string& token : tokens) {
        const std::optional<VersionedBody> record = setup_.store->read(record_key(token), cancel);
        if (record) settle(token, record->body, cancel);
    }
}

void ObjectSink::settle(std::string_view token, std::string_view record, const platform::CancelToken& cancel) {
    const ObjectStore& store = *setup_.store;
    std::optional<Plan> described = Plan::of_record(record, object_url(record_key(token)));
    // A record this build cannot read: the peer check names the run's objects.
    if (!described || described->run != token) return;
    Plan plan = std::move(*described);
    std::vector<ListedObject> left;
    for (ListedObject& o : store.list(staging_dir_ + std::string(token) + "/", cancel)) left.push_back(std::move(o));
    const std::vector<std::string> staged = plan.staged();
    const bool whole = std::all_of(staged.begin(), staged.end(), [&](const std::string& key) {
        return std::any_of(left.begin(), left.end(), [&](const ListedObject& o) { return o.key == key; });
    });
    // What the table holds now, for the switch and for what it leaves.
    std::vector<std::string> listed;
    for (ListedObject& o : store.list(table_dir_, cancel)) listed.push_back(std::move(o.key));
    plan.old_parts = stale_parts(listed, table_dir_, {});
    const std::optional<VersionedBody> manifest = read_manifest(cancel);
    if (manifest) plan.manifest = manifest->version;
    if (setup_.one_object) plan.one_object = store.version(*setup_.one_object, cancel);

    std::string outcome;
    if (plan.form == ObjectForm::Parts && manifest && manifest_run(manifest->body, manifest_url()) == plan.run) {
        outcome = "finished the publication";
    } else if (!whole) {
        // Its staged objects went after its switch (a composed object is
        // whole either way) or with its own undoing: the table keeps what it
        // holds, and only the run's leftovers go.
        outcome = plan.form == ObjectForm::OneObject ? "removed the leftovers of the publication"
                                                     : "undid the publication (its staged objects are gone)";
        plan.old_parts.clear();
        plan.manifest.reset();
        plan.one_object.reset();
        unwrite(plan, cancel);
    } else if (carried(plan, cancel)) {
        outcome = "finished the publication";
    } else {
        outcome = "undid the publication (a later one overtook it)";
        plan.old_parts.clear();
        plan.manifest.reset();
        plan.one_object.reset();
        unwrite(plan, cancel);
    }
    tidy(plan, cancel);
    const std::vector<std::string> gone = plan.staged();
    for (const ListedObject& o : left)
        if (std::find(gone.begin(), gone.end(), o.key) == gone.end() && o.key != record_key(token))
            store.remove(o.key, cancel);
    store.remove(marker_key(staging_dir_, token), cancel);
    progress::warn_or_note(label() + ": " + outcome + " of run " + std::string(token) +
                               ", which stopped before it ended, and removed what that run left in " + staging_dir_,
                           true);
}

}  // namespace quarry::sink
