// The processors this process may use: its affinity mask, capped by its cgroup's CPU quota. Everything that sizes
// threads counts from here (the machine's processor count, hardware_concurrency, ignores both).
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// Processor time spent so far in seconds: `busy` and `total` (busy and idle) summed over the processors this
// thread may run on, `own` by this process, and how many processors were summed.
struct ProcessorTime {
  double busy = 0.0;
  double total = 0.0;
  double own = 0.0;
  int processors = 0;
};

// The busy and total time of the "cpuN" lines of a /proc/stat text for the processors N in `cpus`, whose figures are
// clock ticks of `tickSeconds`; busy is all but idle and iowait.
ProcessorTime statProcessorTime(std::string_view stat, const std::vector<int>& cpus, double tickSeconds);
// The reading now, from /proc/stat, the affinity mask and the process's CPU clock (all zero where unreadable).
ProcessorTime processorTimeNow();
// Processors kept busy by other processes between two readings, on average (0 when no time passed).
double otherProcessesBusy(const ProcessorTime& before, const ProcessorTime& after);
