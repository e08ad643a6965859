#pragma once
// The commit of one snapshot that adds data and delete files to a table:
// the attempt loop that a bulk run's commit and a change-capture window's
// commit share. Each attempt writes its manifests and manifest list under
// the commit's stem and asks the catalog to move "main" from the attempt's
// parent to the new snapshot; a conflict reloads the table and tries again
// on top of the winner's snapshot, an uncertain answer is settled by looking
// for the snapshot in a reload. At most three attempts.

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

struct SnapshotCommit {
    const IcebergConn* conn = nullptr;
    std::string table;  // the bare table name
    const s3::S3Conn* storage = nullptr;
    std::string location;    // without trailing "/"
    std::string key_prefix;  // empty or ending in "/"
    // Names every attempt's manifests ("{stem}-a{n}-m0.avro") and manifest
    // list ("snap-{id}-{n}-{stem}.avro"); new for every commit.
    std::string stem;
    std::vector<DataFile> data;
    std::vector<DataFile> deletes;
    // Write the data manifest even without data files (a bulk replace of
    // nothing still commits an empty manifest).
    bool data_manifest_always = false;
    // Keep the manifests of the current snapshot (unset: the new snapshot
    // holds only this commit's files).
    bool carry = true;
    std::string operation;
    // The properties update of an attempt on `working`; none: no update.
    std::function<std::optional<TableUpdate>(const TableMetadata& working)> properties;
    // Called on the working metadata before every attempt; throws to end the commit.
    std::function<void(const TableMetadata& working)> before_attempt;
    // Called on a reload that does not hold the attempt's snapshot, before
    // the next attempt; throws to end the commit.
    std::function<void(const TableMetadata& reloaded)> after_reload;
};

// Commits `c` on top of `start`. Throws Transfer for a failure that
// certainly left the table as it was, and UndecidedCommit (iceberg.h) when
// it cannot tell whether the snapshot landed.
void commit_snapshot(const TableMetadata& start, const SnapshotCommit& c, const platform::CancelToken& cancel);

}  // namespace quarry::sink::iceberg
