// The github scheme's record and its source adapter.

#include "core/schemes/github.h"

#include "core/common/scheme.h"
#include "core/pipeline/web_urls.h"
#include "core/source/github_files.h"

namespace quarry::schemes {

std::unique_ptr<source::Source> GhFrom::connect(std::string_view url, uint64_t /*connections*/,
                                                const platform::CancelToken& /*cancel*/) {
    // Built without a request: a wrong repository or a missing token shows
    // at the first one.
    return pipeline::dispatch::open_github_files(url);
}

namespace github_record {

const scheme::Record kRecord{.name = "github", .rank = 9, .title = "GitHub", .source_ops = &kSourceOps<GhFrom>};
const scheme::Registrar kRegistered(kRecord);

}  // namespace github_record
}  // namespace quarry::schemes
