#pragma once
// The commit of the snapshots that add data and delete files to a table:
// the attempt loop that a bulk run's commit and a change-capture window's
// commit share. Each attempt writes every step's manifests and manifest list
// under the step's stem and asks the catalog to move "main" from the
// attempt's parent to the last new snapshot; a conflict reloads the table
// and tries again on top of the winner's snapshot, an uncertain answer is
// settled by looking for the snapshots in a reload. At most three attempts.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/sink/iceberg/iceberg_conn.h"
#include "core/sink/iceberg/iceberg_meta.h"
#include "core/sink/iceberg/manifest_model.h"
#include "core/sink/s3/s3_conn.h"

namespace quarry::platform {
class CancelToken;
}

namespace quarry::sink::iceberg {

// One snapshot a commit adds: its files, under its own stem.
struct SnapshotStep {
    // Names the step's manifests ("{stem}-a{n}-m0.avro") and manifest list
    // ("snap-{id}-{n}-{stem}.avro") in every attempt; new for every commit.
    std::string stem;
    std::vector<DataFile> data;
    std::vector<DataFile> deletes;
    // Write the data manifest even without data files (a bulk replace of
    // nothing still commits an empty manifest).
    bool data_manifest_always = false;
    // Keep the manifests of the snapshot before (unset: the snapshot holds
    // only this step's files).
    bool carry = true;
};

struct SnapshotCommit {
    const IcebergConn* conn = nullptr;
    std::string table;  // the bare table name
    const s3::S3Conn* storage = nullptr;
    std::string location;    // without trailing "/"
    std::string key_prefix;  // empty or ending in "/"
    // The snapshots, in order, each the parent of the next: a step's
    // equality deletes reach the rows of the steps before it. "main" moves
    // to the last in the same commit, so readers see all of them or none.
    std::vector<SnapshotStep> steps;
    std::string operation;
    // The properties update of an attempt on `working`; none: no update.
    std::function<std::optional<TableUpdate>(const TableMetadata& working)> properties;
    // Called on the working metadata before every attempt; throws to end the commit.
    std::function<void(const TableMetadata& working)> before_attempt;
    // Called on a reload that does not hold the attempt's snapshots, before
    // the next attempt; throws to end the commit.
    std::function<void(const TableMetadata& reloaded)> after_reload;
};

// Commits `c` on top of `start`. Throws Transfer for a failure that
// certainly left the table as it was, and UndecidedCommit (iceberg.h) when
// it cannot tell whether the snapshots landed.
void commit_snapshot(const TableMetadata& start, const SnapshotCommit& c, const platform::CancelToken& cancel);

}  // namespace quarry::sink::iceberg
