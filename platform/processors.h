// The processors this process may use: its affinity mask, capped by its cgroup's CPU quota. Everything that sizes
// threads counts from here (the machine's processor count, hardware_concurrency, ignores both).
#pragma once

#include <string>
#include <string_view>

// Processors the calling thread may run on (its affinity mask), capped by the tightest CPU quota of the process's
// cgroups, rounded up; at least 1.
int usableProcessors();

// Processors a cgroup v2 cpu.max text allows ("200000 100000": 2; "150000 100000": 2, rounded up): 0 when it sets
// no quota ("max 100000") or is not such a text.
int cpuMaxProcessors(std::string_view cpuMax);

// The same for the texts of cgroup v1's cpu.cfs_quota_us and cpu.cfs_period_us (a quota of -1 sets none).
int cfsQuotaProcessors(std::string_view quotaUs, std::string_view periodUs);

// The tightest CPU quota in processors (0: none) of the process's cgroups and their parents up to the mount point:
// `cgroup` is the text of /proc/self/cgroup, `mountinfo` that of /proc/self/mountinfo, and the cgroup files are read
// under the folder `root` ("" for the real file system).
int cgroupQuotaProcessors(const std::string& cgroup, const std::string& mountinfo, const std::string& root);
