// How many processors the machine has, and how many this process may run on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace corvana::platform {

// The machine's logical processors as the system reports them (online processors on Linux, the
// system information's processor count on Windows), whatever this process is limited to; 0 when the
// system gives no number.
std::uint64_t logical_processors();

// The processors in this process's affinity mask (what `taskset` or a container's cpuset limits it
// to), or every online processor when the mask cannot be read; on Linux no more than the CPU quota of
// its cgroups allows (see cgroup_cpu_limit). At least 1.
unsigned usable_processors();

// Linux: the CPU time quota that a process's cgroups set, as whole processors rounded up (a quota of 1.5
// processors is 2): cgroup v2 `cpu.max`, cgroup v1 `cpu.cfs_quota_us` over `cpu.cfs_period_us`, the
// lowest of the process's own cgroup and every cgroup above it up to the mount. nullopt when no
// quota is set or none can be read. `proc_cgroup` and `mountinfo` are the process's
// /proc/<pid>/cgroup and /proc/<pid>/mountinfo; the cgroup folders are found where mountinfo says.
std::optional<unsigned> cgroup_cpu_limit(const std::filesystem::path& proc_cgroup,
                                         const std::filesystem::path& mountinfo);

}  // namespace corvana::platform
