#pragma once
// What the process may use: its CPU quota and memory limit from the cgroup
// file systems (version 2, else version 1), the QUARRY_MEM_BUDGET override,
// and the CPUs available to it.
//
// Nothing is cached: every call reads the files again (and the call's settings).
// Each reader takes a root prefix that is put before every path it opens, so
// tests can lay out /proc/self and /sys/fs/cgroup trees in a folder; the
// engine passes "".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarry {

struct CgroupMount {
    std::string point;  // where it is mounted
    std::string root;   // the cgroup path that the mount point shows
    bool operator==(const CgroupMount&) const = default;
};

// The first mount in the mountinfo text of file-system type `fstype` (and,
// when given, whose super options list `controller` as a whole item).
[[nodiscard]] std::optional<CgroupMount> cgroup_mount(std::string_view mountinfo, std::string_view fstype,
                                                      std::optional<std::string_view> controller);

// The smallest CPU limit, in cores, on the levels from the process's cgroup
// up to the mount point (version 2 "cpu.max" or version 1 quota/period).
[[nodiscard]] std::optional<double> smallest_cpu_limit_up(std::string_view mount_point, std::string_view mount_root,
                                                          std::string_view cgroup_path, bool v2);
// The same walk over "memory.max" (version 2) or "memory.limit_in_bytes" (version 1).
[[nodiscard]] std::optional<uint64_t> smallest_mem_limit_up(std::string_view mount_point, std::string_view mount_root,
                                                            std::string_view cgroup_path, bool v2);

// The CPU quota of the process in cores; none without a quota.
[[nodiscard]] std::optional<double> cpu_limit_cores(std::string_view root = "");
// QUARRY_MEM_BUDGET, else the cgroup memory limit, else the root cgroup files.
[[nodiscard]] std::optional<uint64_t> mem_limit_bytes(std::string_view root = "");
// A QUARRY_MEM_BUDGET value: a positive whole number with an optional M or G
// suffix (2^20, 2^30); none when it does not read.
[[nodiscard]] std::optional<uint64_t> parse_mem_budget(std::string_view value);

// CPUs the process may use: the quota rounded up, at most the CPUs of the
// affinity mask (the online CPUs when it cannot be read), at least 1.
[[nodiscard]] uint64_t available_cpus(std::string_view root = "");

}  // namespace quarry
