#include "core/api/runtime.h"

#include "core/pipeline/cgroup.h"

namespace quarry {

Runtime choose_runtime(Mode mode, std::string_view root) {
    if (mode != Mode::LogBased) return Runtime::Shared;
    const auto cores = pipeline::cpu_quota_cores(root);
    return !cores || *cores <= 0.6 ? Runtime::SingleThread : Runtime::Shared;
}

}  // namespace quarry
