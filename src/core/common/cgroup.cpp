#include "core/common/cgroup.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "core/common/run_context.h"
#include "core/common/decimal.h"

namespace quarry {
namespace {

constexpr uint64_t kV1Unlimited = uint64_t{1} << 60;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

std::vector<std::string_view> split_ws(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_space(s[i])) ++i;
        const size_t start = i;
        while (i < s.size() && !is_space(s[i])) ++i;
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

bool has_item(std::string_view list, std::string_view item) {
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string_view::npos) comma = list.size();
        if (list.substr(start, comma - start) == item) return true;
        start = comma + 1;
    }
    return false;
}

// A whole file, or none when it cannot be read.
std::optional<std::string> read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

std::optional<int64_t> parse_i64(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
        if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
    }
    const auto v = parse_u64(s);
    if (!v) return std::nullopt;
    if (negative) {
        if (*v > uint64_t{INT64_MAX} + 1) return std::nullopt;
        return static_cast<int64_t>(0 - *v);
    }
    if (*v > uint64_t{INT64_MAX}) return std::nullopt;
    return static_cast<int64_t>(*v);
}

std::optional<uint64_t> read_u64(const std::string& path) {
    const auto text = read_file(path);
    if (!text) return std::nullopt;
    return parse_u64(trim(*text));
}

std::optional<double> cpu_at(const std::string& dir, bool v2) {
    if (v2) {
        const auto text = read_file(dir + "/cpu.max");
        if (!text) return std::nullopt;
        const auto fields = split_ws(*text);
        if (fields.size() < 2) return std::nullopt;
        const auto quota = parse_u64(fields[0]);
        const auto period = parse_u64(fields[1]);
        if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
        return static_cast<double>(*quota) / static_cast<double>(*period);
    }
    const auto quota_text = read_file(dir + "/cpu.cfs_quota_us");
    const auto period_text = read_file(dir + "/cpu.cfs_period_us");
    if (!quota_text || !period_text) return std::nullopt;
    const auto quota = parse_i64(trim(*quota_text));
    const auto period = parse_u64(trim(*period_text));
    if (!quota || *quota <= 0 || !period || *period == 0) return std::nullopt;
    return static_cast<double>(*quota) / static_cast<double>(*period);
}

std::optional<uint64_t> mem_at(const std::string& dir, bool v2) {
    if (v2) {
        const auto text = read_file(dir + "/memory.max");
        if (!text || trim(*text) == "max") return std::nullopt;
        return parse_u64(trim(*text));
    }
    const auto v = read_u64(dir + "/memory.limit_in_bytes");
    if (!v || *v >= kV1Unlimited) return std::nullopt;
    return v;
}

// Every level from the process's cgroup up to the mount point; the smallest
// limit found on the way.
template <typename T, typename Reader>
std::optional<T> walk(std::string_view mount_point, std::string_view mount_root, std::string_view path, Reader read) {
    std::string_view rel = path;
    if (rel.substr(0, mount_root.size()) == mount_root) rel.remove_prefix(mount_root.size());
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    std::string dir(mount_point);
    if (!rel.empty()) {
        if (dir.empty() || dir.back() != '/') dir.push_back('/');
        dir += rel;
    }
    std::optional<T> best;
    for (;;) {
        const std::optional<T> here = read(dir);
        if (here && (!best || *here < *best)) best = here;
        if (dir.size() <= mount_point.size()) break;
        const size_t slash = dir.find_last_of('/');
        if (slash == std::string::npos) break;
        dir.resize(slash == 0 ? 1 : slash);
    }
    return best;
}

// The cgroup search of the process for one controller.
template <typename T>
std::optional<T> controller_limit(std::string_view root, std::string_view controller,
                                  std::optional<T> (*at)(const std::string&, bool)) {
    const std::string prefix(root);
    const auto cgroup = read_file(prefix + "/proc/self/cgroup");
    const auto mountinfo = read_file(prefix + "/proc/self/mountinfo");
    if (!cgroup || !mountinfo) return std::nullopt;

    std::vector<std::string_view> lines;
    std::string_view rest = *cgroup;
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        lines.push_back(rest.substr(0, nl));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }

    for (auto line : lines) {
        if (line.substr(0, 3) != "0::") continue;
        const std::string_view path = trim(line.substr(3));
        if (const auto mount = cgroup_mount(*mountinfo, "cgroup2", std::nullopt)) {
            const auto found = walk<T>(prefix + mount->point, mount->root, path,
                                       [&](const std::string& dir) { return at(dir, true); });
            if (found) return found;
        }
        break;
    }

    for (auto line : lines) {
        const size_t c1 = line.find(':');
        if (c1 == std::string_view::npos) continue;
        const size_t c2 = line.find(':', c1 + 1);
        if (c2 == std::string_view::npos) continue;
        if (!has_item(line.substr(c1 + 1, c2 - c1 - 1), controller)) continue;
        const std::string_view path = trim(line.substr(c2 + 1));
        const auto mount = cgroup_mount(*mountinfo, "cgroup", controller);
        if (!mount) return std::nullopt;
        return walk<T>(prefix + mount->point, mount->root, path,
                       [&](const std::string& dir) { return at(dir, false); });
    }
    return std::nullopt;
}

}  // namespace

std::optional<CgroupMount> cgroup_mount(std::string_view mountinfo, std::string_view fstype,
                                        std::optional<std::string_view> controller) {
    std::string_view rest = mountinfo;
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const size_t sep = line.find(" - ");
        if (sep == std::string_view::npos) continue;
        const auto after = split_ws(line.substr(sep + 3));
        if (after.empty() || after[0] != fstype) continue;
        if (controller && (after.size() < 3 || !has_item(after[2], *controller))) continue;
        const auto before = split_ws(line.substr(0, sep));
        if (before.size() < 5) continue;
        return CgroupMount{std::string(before[4]), std::string(before[3])};
    }
    return std::nullopt;
}

std::optional<double> smallest_cpu_limit_up(std::string_view mount_point, std::string_view mount_root,
                                            std::string_view cgroup_path, bool v2) {
    return walk<double>(mount_point, mount_root, cgroup_path, [&](const std::string& dir) { return cpu_at(dir, v2); });
}

std::optional<uint64_t> smallest_mem_limit_up(std::string_view mount_point, std::string_view mount_root,
                                              std::string_view cgroup_path, bool v2) {
    return walk<uint64_t>(mount_point, mount_root, cgroup_path,
                          [&](const std::string& dir) { return mem_at(dir, v2); });
}

std::optional<double> cpu_limit_cores(std::string_view root) { return controller_limit<double>(root, "cpu", &cpu_at); }

std::optional<uint64_t> parse_mem_budget(std::string_view value) {
    std::string_view v = trim(value);
    uint64_t multiplier = 1;
    if (!v.empty()) {
        const char last = v.back();
        if (last == 'G' || last == 'g') multiplier = uint64_t{1} << 30;
        if (last == 'M' || last == 'm') multiplier = uint64_t{1} << 20;
        if (multiplier != 1) v = trim(v.substr(0, v.size() - 1));
    }
    const auto n = parse_u64(v);
    if (!n || *n == 0) return std::nullopt;
    if (*n > UINT64_MAX / multiplier) return UINT64_MAX;
    return *n * multiplier;
}

std::optional<uint64_t> mem_limit_bytes(std::string_view root) {
    if (const std::optional<uint64_t> budget = run_context::settings().mem_budget) return budget;
    if (const auto v = controller_limit<uint64_t>(root, "memory", &mem_at)) return v;
    const std::string prefix(root);
    if (const auto text = read_file(prefix + "/sys/fs/cgroup/memory.max")) {
        if (trim(*text) != "max") {
            if (const auto v = parse_u64(trim(*text))) return v;
        }
    }
    const auto v1 = read_u64(prefix + "/sys/fs/cgroup/memory/memory.limit_in_bytes");
    if (v1 && *v1 < kV1Unlimited) return v1;
    return std::nullopt;
}

uint64_t available_cpus(std::string_view root) {
    uint64_t cpus = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<uint64_t>(CPU_COUNT(&set));
    if (cpus == 0) {
        const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
        cpus = online > 0 ? static_cast<uint64_t>(online) : 1;
    }
    if (const auto quota = cpu_limit_cores(root)) {
        const double whole = std::ceil(*quota);
        if (whole >= 1 && whole < static_cast<double>(cpus)) cpus = static_cast<uint64_t>(whole);
    }
    return cpus > 0 ? cpus : 1;
}

}  // namespace quarry
