/*
 * Works out how many processors this process may use: the CPUs in its affinity mask, lowered by
 * any cgroup CPU quota. For the quota, the mount table shows where cpu controllers are mounted,
 * the process's cgroup file shows its place in each hierarchy, and the folders between the two are
 * read for limits. Unreadable or malformed input counts as no limit.
 */
#include "platform/processors.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvana::platform {
namespace {

namespace fs = std::filesystem;

enum class CgroupVersion { v1, v2 };

// A cgroup file system holding the cpu controller: the cgroup path it shows as its root, and where
// it is mounted.
struct CpuMount {
  CgroupVersion version;
  std::string root;
  fs::path mount_point;
};

// Keeps empty fields: "a,,b" gives three items and an empty string gives one. The views point into
// the text passed in, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Compares whole items, so "cpu" is not found in "cpuset,cpuacct".
bool has_item(std::string_view list, std::string_view item) {
  for (auto i : split(list, ',')) {
    if (i == item) return true;
  }
  return false;
}

// mountinfo writes space, tab, line feed and backslash in paths as three octal digits (\040).
std::string unescape_octal(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const std::string_view digits = s.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        // For \040 this is 0 * 64 + 4 * 8 + 0 = 32, a space. A backslash without three octal
        // digits after it is copied as it stands.
        out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::vector<CpuMount> cpu_mounts(const fs::path& mountinfo) {
  std::vector<CpuMount> out;
  std::ifstream in(mountinfo);
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root mount-point options [optional fields...] - type source super-options
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    const auto head = split(std::string_view(line).substr(0, dash), ' ');
    const auto tail = split(std::string_view(line).substr(dash + 3), ' ');
    if (head.size() < 5 || tail.size() < 3) continue;
    // v2 is provisional here; the v1 branch below corrects it, and mounts of other types are
    // dropped.
    CpuMount m{CgroupVersion::v2, unescape_octal(head[3]), fs::path(unescape_octal(head[4]))};
    if (tail[0] == "cgroup2") {
      out.push_back(std::move(m));
    } else if (tail[0] == "cgroup" && has_item(tail[2], "cpu")) {
      m.version = CgroupVersion::v1;
      out.push_back(std::move(m));
    }
  }
  return out;
}

std::optional<std::string> read_first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

std::optional<int64_t> parse_int(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number: "100000x" is refused rather than read as 100000.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The quota of one cgroup folder in whole processors, rounded up; nullopt when it sets none.
std::optional<unsigned> folder_quota(CgroupVersion version, const fs::path& dir) {
  int64_t quota = 0;
  int64_t period = 0;
  if (version == CgroupVersion::v2) {
    // "max 100000" (no quota) or "200000 100000"
    auto line = read_first_line(dir / "cpu.max");
    // A v2 root cgroup has no cpu.max, so a missing file simply means no quota at this level.
    if (!line) return std::nullopt;
    const auto fields = split(*line, ' ');
    if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
    auto q = parse_int(fields[0]);
    auto p = parse_int(fields[1]);
    if (!q || !p) return std::nullopt;
    quota = *q;
    period = *p;
  } else {
    // -1 is no quota.
    auto q_line = read_first_line(dir / "cpu.cfs_quota_us");
    auto p_line = read_first_line(dir / "cpu.cfs_period_us");
    if (!q_line || !p_line) return std::nullopt;
    auto q = parse_int(*q_line);
    auto p = parse_int(*p_line);
    if (!q || !p) return std::nullopt;
    quota = *q;
    period = *p;
  }
  // Filters out the -1 of v1 and keeps the division below from a zero period.
  if (quota <= 0 || period <= 0) return std::nullopt;
  // 150000 / 100000 gives 1 plus 1 for the remainder, so 2; 50000 / 100000 gives 1. A positive
  // quota therefore never rounds down to zero processors.
  const int64_t whole = quota / period + (quota % period != 0 ? 1 : 0);
  return static_cast<unsigned>(std::min<int64_t>(whole, UINT32_MAX));
}

// The lowest quota from the process's cgroup folder up to the mount point.
std::optional<unsigned> lowest_quota(const CpuMount& m, std::string_view cgroup_path) {
  // Where the mount's root is not above the process's cgroup (a cgroup namespace, or a container
  // that sees only its own cgroup), the mount point itself is the process's cgroup.
  std::string_view below = cgroup_path;
  const std::string_view root = m.root == "/" ? std::string_view() : std::string_view(m.root);
  // The prefix must end at a path boundary: root "/a/b" matches "/a/b/c", leaving "/c", but not
  // "/a/bc". A root of "/" was made empty above, so every absolute path matches it.
  if (below.substr(0, root.size()) == root && (below.size() == root.size() || below[root.size()] == '/')) {
    below.remove_prefix(root.size());
  } else {
    below = {};
  }
  std::vector<fs::path> dirs{m.mount_point};
  for (auto part : split(below, '/')) {
    // The leading slash yields an empty part. Skipping ".." keeps the folders from climbing above
    // the mount point.
    if (part.empty() || part == "." || part == "..") continue;
    dirs.push_back(dirs.back() / std::string(part));
  }
  std::optional<unsigned> lowest;
  // A parent's quota also binds its children, so each level counts: 4 at the mount point and 2
  // further down give 2.
  for (const auto& dir : dirs) {
    auto q = folder_quota(m.version, dir);
    if (q && (!lowest || *q < *lowest)) lowest = q;
  }
  return lowest;
}

}  // namespace

std::optional<unsigned> cgroup_cpu_limit(const fs::path& proc_cgroup, const fs::path& mountinfo) {
  const auto mounts = cpu_mounts(mountinfo);
  if (mounts.empty()) return std::nullopt;
  std::optional<unsigned> lowest;
  std::ifstream in(proc_cgroup);
  std::string line;
  while (std::getline(in, line)) {
    // hierarchy-id:controllers:path; the unified (v2) hierarchy is "0::path".
    const size_t first = line.find(':');
    // Only the first two colons separate fields; later ones belong to the path.
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string_view id = std::string_view(line).substr(0, first);
    const std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
    const std::string_view path = std::string_view(line).substr(second + 1);
    const bool v2 = id == "0" && controllers.empty();
    if (!v2 && !has_item(controllers, "cpu")) continue;
    for (const auto& m : mounts) {
      // A v1 line is matched only with v1 mounts and a v2 line only with v2 mounts, as both
      // hierarchies can be present at once.
      if ((m.version == CgroupVersion::v2) != v2) continue;
      auto q = lowest_quota(m, path);
      if (q && (!lowest || *q < *lowest)) lowest = q;
    }
  }
  return lowest;
}

std::uint64_t logical_processors() {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  // 0 means that the count could not be determined.
  return online > 0 ? static_cast<std::uint64_t>(online) : 0;
}

unsigned usable_processors() {
  unsigned n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
  // Reached when the affinity call fails, for instance because the kernel's mask is larger than
  // cpu_set_t. hardware_concurrency() may itself return 0, hence the floor of 1.
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  // A limit is at least 1, so the result stays at least 1: 8 allowed CPUs with a quota of 2 give
  // 2.
  if (auto limit = cgroup_cpu_limit("/proc/self/cgroup", "/proc/self/mountinfo")) n = std::min(n, *limit);
  return n;
}

}  // namespace corvana::platform
