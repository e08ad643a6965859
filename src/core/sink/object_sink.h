#pragma once
// What the object-store destinations (S3, Cloud Storage) share: a table's
// folders, the run's staging and the publication a kill cannot tear, over
// the service's `ObjectStore`. Each destination adds its lane form and its
// loaders.
//
// Objects, for the URL's prefix P, the table's name T (`object_table_name`)
// and a run token R:
//   P T "__quarry_staging/"                the staging folder (the run guard's)
//   …   "R/"                               run R's staged objects, one per lane
//   …   "R/__quarry_publish.json"          run R's publication record
//   P T "/part-NNNNN.parquet"              the table's parts
//   P T "/_quarry_manifest.json"           which parts make the table now
//   P T ".csv.gz"                          the table as one object (Cloud Storage csv)
//
// Publication, once every lane's object is staged:
// 1. The record: which staged object becomes which table object. From here
//    on any run can carry the publication to its end from the staging folder.
// 2. The copies, to part numbers that no object of the table's folder has, so
//    that the parts the manifest names stay as they are.
// 3. The manifest, written only while it is still the one read before the
//    copies: the one moment at which the table changes for a reader.
// 4. The parts the manifest no longer names, the staged objects, the record.
// A reader that reads the manifest and then the parts it names sees the
// previous table or the new one, whole; a listing of the folder's parts shows
// the same set except while a publication is under way or was cut short. The
// one-object form is made by one compose, which is its own switch.
//
// A run that finds another run's record, once it has announced itself,
// carries that publication to its end (or undoes it, when its staged objects
// are gone or a later publication overtook it), removes what that run left
// and says so, before its peer check: a run killed while it published needs
// no hand repair. Completing is safe even while that run still lives: a
// record is written only once the staged objects are complete, both runs then
// write the same objects, and the manifest's condition keeps a late writer
// from undoing a later publication. A run that died before its record leaves
// its marker and run folder, which the peer check collects once the marker
// lapsed (marker_lease.h); the run checks its marker is still its own right
// before it writes its record.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/naming.h"
#include "core/sink/folder_guard.h"
#include "core/sink/object_store.h"
#include "core/sink/sink.h"
#include "core/sink/staged_run.h"

namespace quarry::sink {

// What a run publishes.
enum class ObjectForm : uint8_t {
    Parts,      // numbered parts under the table's folder, named by its manifest
    OneObject,  // one object composed of the staged ones, in the order of their keys
};

// "{folder}_quarry_manifest.json": the manifest of the table folder `folder`.
[[nodiscard]] std::string manifest_key(std::string_view folder);
// The manifest naming `files` (names inside the table's folder) as run
// `token`'s table: {"run":…,"files":[…]}.
[[nodiscard]] std::string manifest_body(std::string_view token, const std::vector<std::string>& files);
// The run a manifest names; none for a text that is no manifest. `where`
// names the object ("gcs://bucket/key") when it is refused as nested past any
// manifest.
[[nodiscard]] std::optional<std::string> manifest_run(std::string_view body, std::string_view where);

class ObjectSink : public Sink {
public:
    ~ObjectSink() override;

    void finalize(uint64_t rows, Mode mode, const platform::CancelToken& cancel) final;
    void discard(const platform::CancelToken& cancel) final;
    void release_lock(const platform::CancelToken& cancel) final;

    [[nodiscard]] const std::string& staging_dir() const noexcept { return staging_dir_; }
    [[nodiscard]] const std::string& run_dir() const noexcept { return run_dir_; }
    [[nodiscard]] const std::string& table_dir() const noexcept { return table_dir_; }

protected:
    struct Setup {
        std::string scheme;  // "s3", "gcs": labels and messages
        std::string bucket;
        std::string prefix;  // "" or ending in "/"
        std::string table;   // from object_table_name
        naming::RunId run;
        std::unique_ptr<ObjectStore> store;
        RunFolderText run_folder;  // the run guard's wording of a run folder
        ObjectForm form = ObjectForm::Parts;
        // The table's one-object form, where the destination has one: the
        // object a run of that form composes, and that a run of parts removes.
        std::optional<std::string> one_object = std::nullopt;
        // Objects the run stages besides one per lane (a csv header).
        uint64_t staged_extra = 0;
    };
    explicit ObjectSink(Setup setup);

    // Announces the run, completes other runs' cut-short publications,
    // checks the peers and calls `create_staging` (staged_run.h).
    template <class Create>
    void stage(Mode mode, Create&& create_staging, const platform::CancelToken& cancel) {
        staged_.prepare(*this, mode, std::forward<Create>(create_staging), cancel);
    }
    [[nodiscard]] const ObjectStore& store() const noexcept { return *setup_.store; }
    // The count the loaders add one to once their lane's object is stored.
    [[nodiscard]] const std::shared_ptr<std::atomic<uint64_t>>& stored() const noexcept { return stored_; }

private:
    struct Plan;

    // "{scheme}://{bucket}/{prefix}{table}".
    [[nodiscard]] std::string label() const;
    [[nodiscard]] std::string record_key(std::string_view token) const;
    // "{scheme}://{bucket}/{key}": an object as a message names it.
    [[nodiscard]] std::string object_url(std::string_view key) const;
    [[nodiscard]] std::string manifest_url() const;
    // The manifest as it is now: its body and version; none without one.
    [[nodiscard]] std::optional<VersionedBody> read_manifest(const platform::CancelToken& cancel) const;
    // Where `staged` goes, with what the table's folder and manifest are now.
    [[nodiscard]] Plan plan_for(std::string_view token, const std::vector<ListedObject>& staged,
                                const platform::CancelToken& cancel) const;
    // Step 2 (the one compose of the one-object form).
    void copy_all(const Plan& plan, const platform::CancelToken& cancel) const;
    // Step 3: true once the manifest names the plan's run, false when another
    // publication overtook it.
    [[nodiscard]] bool write_manifest(const Plan& plan, const platform::CancelToken& cancel) const;
    // Steps 2 and 3 for another run's plan.
    [[nodiscard]] bool carried(const Plan& plan, const platform::CancelToken& cancel) const;
    // Deletes the parts a plan copied that no manifest names.
    void unwrite(const Plan& plan, const platform::CancelToken& cancel) const;
    // Step 4: what the table no longer uses and what the run staged. Never
    // fails: what stays is what the next run finds.
    void tidy(const Plan& plan, const platform::CancelToken& cancel) const noexcept;
    // Another run's cut-short publication, from its record.
    void settle(std::string_view token, std::string_view record, const platform::CancelToken& cancel);

    Setup setup_;
    std::string staging_dir_;
    std::string run_dir_;
    std::string table_dir_;
    std::shared_ptr<std::atomic<uint64_t>> stored_ = std::make_shared<std::atomic<uint64_t>>(0);
    // This run's publication once its record was written.
    std::unique_ptr<Plan> plan_;
    // Whether the manifest write's outcome is unknown: the record stays for
    // the next run, which completes the publication.
    bool undecided_ = false;
    StagedRun staged_;

    friend class StagedRun;
    // ---- the staging sequence's steps (staged_run.h) ----
    // The marker stands until the run ends: the run folder does not name the run.
    static constexpr bool kStagingMarksRun = false;
    // A run without rows leaves the table's objects as they were.
    static constexpr bool kPublishesEmpty = false;
    // The marker is spelled as a working object: the peer check keeps it.
    static constexpr bool kDropsOwnLeftovers = false;
    // No state: replace only.
    static constexpr bool kKeepsState = false;
    [[nodiscard]] std::unique_ptr<guard::GuardStore> guard() const;
    [[nodiscard]] std::string_view guarded_table() const noexcept { return setup_.table; }
    [[nodiscard]] const naming::RunId& run_id() const noexcept { return setup_.run; }
    // Completes or undoes the publications other runs' records describe.
    void settle_others(const platform::CancelToken& cancel);
    // Publishes the staged objects, after checking that the run folder lists
    // every lane's object.
    void publish(uint64_t rows, Mode mode, const platform::CancelToken& cancel);
    // Deletes the staged objects of a run without rows.
    void drop_unpublished(const platform::CancelToken& cancel);
    // Undoes what the run wrote (unless the outcome of its manifest write is
    // unknown): the record, the parts it copied, the staged objects, its open
    // uploads. Every deletion is tried; the first failure is thrown.
    void drop_staging(const platform::CancelToken& cancel);
};

}  // namespace quarry::sink
