#pragma once
// What a change-capture source lacks, found before the run creates anything
// at either end (a claim at the destination, a publication or a slot at the
// source), and the one refusal that names all of it at once: a user who
// fixes what it says finds the next run starts, with no second round.

#include <span>
#include <string>

#include "core/common/error.h"

namespace quarry::logbased {

// One thing the source lacks: what it is, the remedy (what to run or set, as
// one sentence without its final stop), and the server's own words where a
// statement the run tried was refused (empty otherwise).
struct SourceLack {
    std::string what;
    std::string remedy;
    std::string server;
};

// InvalidInput "log_based: the source is not ready for change capture, and
// nothing was created at either end: {what} — {remedy}. The server said:
// {server}", the lacks numbered "(1) … (2) …" when there are several.
// `lacks` is not empty.
[[nodiscard]] Error source_not_ready(std::span<const SourceLack> lacks);

}  // namespace quarry::logbased
