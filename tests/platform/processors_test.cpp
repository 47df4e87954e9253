#include "platform/processors.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "support/test_files.h"

namespace corvana::platform {
namespace {

// The runtime sizes its thread pool from this: a process confined to fewer processors (taskset, a
// container's cpuset) must get that many threads, not one per processor of the machine.
TEST(UsableProcessors, FollowsTheAffinityMask) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  unsigned expected = static_cast<unsigned>(CPU_COUNT(&all));
  if (auto quota = cgroup_cpu_limit("/proc/self/cgroup", "/proc/self/mountinfo")) expected = std::min(expected, *quota);
  EXPECT_EQ(usable_processors(), expected);

  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  unsigned confined = 0;
  std::thread t([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (::sched_setaffinity(0, sizeof one, &one) == 0) confined = usable_processors();
  });
  t.join();
  EXPECT_EQ(confined, 1u);
}

namespace fs = std::filesystem;

// A process's view of its cgroups, written as files under a fresh folder: its /proc/<pid>/cgroup,
// its mountinfo (where "@" stands for the folder) and the cgroup files below the mount points.
struct CgroupCase {
  std::string_view name;
  std::string_view proc_cgroup;
  std::string_view mountinfo;
  std::map<std::string, std::string> files;
  std::optional<unsigned> want;
};

// The mount lines of a cgroup v2 system, and of a v1 system whose cpu controller shares a mount.
constexpr std::string_view kV2Mount = "30 23 0:26 / @/sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw\n";
constexpr std::string_view kV1Mounts =
    "32 23 0:29 / @/sys/fs/cgroup rw - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / @/sys/fs/cgroup/cpu,cpuacct rw shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
    "34 32 0:31 / @/sys/fs/cgroup/cpuset rw shared:10 - cgroup cgroup rw,cpuset\n";

const CgroupCase kCgroupCases[] = {
    // cgroup v2
    {"v2 quota of two processors", "0::/app.slice/corvana.service\n", kV2Mount,
     {{"sys/fs/cgroup/app.slice/corvana.service/cpu.max", "200000 100000\n"}}, 2},
    {"v2 no quota", "0::/app.slice\n", kV2Mount, {{"sys/fs/cgroup/app.slice/cpu.max", "max 100000\n"}}, std::nullopt},
    {"v2 part of a processor rounds up", "0::/a\n", kV2Mount, {{"sys/fs/cgroup/a/cpu.max", "150000 100000\n"}}, 2},
    {"v2 less than one processor", "0::/a\n", kV2Mount, {{"sys/fs/cgroup/a/cpu.max", "50000 100000\n"}}, 1},
    {"v2 a parent's lower quota holds", "0::/a/b\n", kV2Mount,
     {{"sys/fs/cgroup/a/cpu.max", "100000 100000\n"}, {"sys/fs/cgroup/a/b/cpu.max", "max 100000\n"}}, 1},
    {"v2 the child's lower quota holds", "0::/a/b\n", kV2Mount,
     {{"sys/fs/cgroup/a/cpu.max", "800000 100000\n"}, {"sys/fs/cgroup/a/b/cpu.max", "300000 100000\n"}}, 3},
    {"v2 container with its own cgroup namespace", "0::/\n", kV2Mount, {{"sys/fs/cgroup/cpu.max", "200000 100000\n"}},
     2},
    {"v2 container that sees only its own cgroup", "0::/docker/abc\n",
     "30 23 0:26 /docker/abc @/sys/fs/cgroup ro - cgroup2 cgroup2 rw\n", {{"sys/fs/cgroup/cpu.max", "400000 100000\n"}},
     4},
    {"v2 mount point with a space", "0::/a\n", "30 23 0:26 / @/cg\\040v2 rw - cgroup2 cgroup2 rw\n",
     {{"cg v2/a/cpu.max", "200000 100000\n"}}, 2},
    // cgroup v1
    {"v1 quota of three processors", "4:cpu,cpuacct:/user/1000\n3:cpuset:/\n", kV1Mounts,
     {{"sys/fs/cgroup/cpu,cpuacct/user/1000/cpu.cfs_quota_us", "300000\n"},
      {"sys/fs/cgroup/cpu,cpuacct/user/1000/cpu.cfs_period_us", "100000\n"}},
     3},
    {"v1 no quota", "4:cpu,cpuacct:/\n", kV1Mounts,
     {{"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"}, {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
     std::nullopt},
    {"v1 beside an unused v2 hierarchy", "4:cpu,cpuacct:/lim\n0::/\n", std::string_view(
         "30 23 0:26 / @/sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"
         "33 32 0:30 / @/sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"),
     {{"sys/fs/cgroup/cpu,cpuacct/lim/cpu.cfs_quota_us", "250000\n"},
      {"sys/fs/cgroup/cpu,cpuacct/lim/cpu.cfs_period_us", "100000\n"}},
     3},
    {"v1 cpuset only is no quota", "3:cpuset:/a\n", kV1Mounts, {{"sys/fs/cgroup/cpuset/a/cpu.cfs_quota_us", "100000\n"}},
     std::nullopt},
    // Nothing usable
    {"no cgroup files", "0::/a\n", kV2Mount, {}, std::nullopt},
    {"no cgroup mount", "0::/a\n", "", {{"sys/fs/cgroup/a/cpu.max", "100000 100000\n"}}, std::nullopt},
    {"malformed cpu.max", "0::/a\n", kV2Mount, {{"sys/fs/cgroup/a/cpu.max", "lots 100000\n"}}, std::nullopt},
    {"zero period", "0::/a\n", kV2Mount, {{"sys/fs/cgroup/a/cpu.max", "100000 0\n"}}, std::nullopt},
};

std::string with_folder(std::string_view text, const fs::path& folder) {
  std::string out;
  for (char c : text) {
    if (c == '@') {
      out += folder.string();
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The runtime sizes its thread pool from this too: a container given two processors' worth of CPU
// time on a machine of 64 must not start 64 threads.
TEST(CgroupCpuLimit, ReadsTheQuotaOfTheProcesssCgroups) {
  for (const auto& c : kCgroupCases) {
    SCOPED_TRACE(c.name);
    std::string templ = (fs::temp_directory_path() / "corvana-cgroup-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    const fs::path folder(templ);
    test_files::write_file(folder / "proc/self/cgroup", c.proc_cgroup);
    test_files::write_file(folder / "proc/self/mountinfo", with_folder(c.mountinfo, folder));
    for (const auto& [path, text] : c.files) test_files::write_file(folder / path, text);
    EXPECT_EQ(cgroup_cpu_limit(folder / "proc/self/cgroup", folder / "proc/self/mountinfo"), c.want);
    fs::remove_all(folder);
  }
}

}  // namespace
}  // namespace corvana::platform
