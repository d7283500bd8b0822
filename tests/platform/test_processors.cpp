// The processors the process may use: the affinity mask and the cgroup CPU quota.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/processors.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace {

// A folder of its own, removed at the end.
struct FixtureRoot : ScratchDirectory {
  FixtureRoot() : ScratchDirectory("orlo_processors_") {}
  void write(const std::string& relative, const std::string& text) const {
    const fs::path file = fs::path(path) / relative;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
};

// The processors of the calling thread's affinity mask, in order.
std::vector<int> maskProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) out.push_back(i);
  }
  return out;
}

// Runs `fn` on a new thread whose affinity mask holds only the first `count` processors of this thread's mask.
template <typename Fn>
void onThreadWithProcessors(size_t count, Fn fn) {
  const std::vector<int> mine = maskProcessors();
  std::thread([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (size_t i = 0; i < count && i < mine.size(); ++i) CPU_SET(mine[i], &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    fn();
  }).join();
}

// The real cgroup quota, 0 when there is none (the machine's own setting, not under test here).
int realQuota() {
  auto read = [](const char* path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  return cgroupQuotaProcessors(read("/proc/self/cgroup"), read("/proc/self/mountinfo"), "");
}

int capped(int processors, int quota) { return std::max(1, quota > 0 ? std::min(processors, quota) : processors); }

}  // namespace

TEST(Processors, FollowTheAffinityMaskOfTheCallingThread) {
  const std::vector<int> mine = maskProcessors();
  ASSERT_FALSE(mine.empty());
  const int quota = realQuota();
  EXPECT_EQ(usableProcessors(), capped(static_cast<int>(mine.size()), quota));
  for (size_t count : {size_t{1}, size_t{2}, size_t{3}}) {
    if (count > mine.size()) break;
    SCOPED_TRACE(count);
    int seen = 0;
    onThreadWithProcessors(count, [&] { seen = usableProcessors(); });
    EXPECT_EQ(seen, capped(static_cast<int>(count), quota));
  }
  // The thread that asked keeps its own mask.
  EXPECT_EQ(usableProcessors(), capped(static_cast<int>(mine.size()), quota));
}

TEST(Processors, QuotaTextsRoundUpAndRefuseWhatIsNotAQuota) {
  struct Row {
    const char* v2;
    int expected;
  };
  const Row v2[] = {
      {"max 100000\n", 0},    {"200000 100000\n", 2}, {"150000 100000", 2},  {"50000 100000", 1},
      {"100000 100000", 1},   {"1 100000", 1},        {"", 0},               {"max", 0},
      {"abc 100000", 0},      {"200000", 0},          {"200000 0", 0},       {"-1 100000", 0},
      {"200000 -100000", 0},  {"200000 100000 7", 0}, {"2e5 100000", 0},     {"200000x 100000", 0},
  };
  for (const Row& row : v2) {
    SCOPED_TRACE(row.v2);
    EXPECT_EQ(cpuMaxProcessors(row.v2), row.expected);
  }
  struct RowV1 {
    const char* quota;
    const char* period;
    int expected;
  };
  const RowV1 v1[] = {
      {"-1\n", "100000\n", 0}, {"300000\n", "100000\n", 3}, {"250000", "100000", 3}, {"50000", "100000", 1},
      {"", "100000", 0},       {"300000", "", 0},           {"x", "100000", 0},      {"300000", "0", 0},
      {"3 00000", "100000", 0},
  };
  for (const RowV1& row : v1) {
    SCOPED_TRACE(std::string(row.quota) + " / " + row.period);
    EXPECT_EQ(cfsQuotaProcessors(row.quota, row.period), row.expected);
  }
}

TEST(Processors, QuotaOfTheProcessCgroupsFromFixtureFiles) {
  const std::string v2Mount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev - cgroup2 cgroup2 rw,nsdelegate\n";
  const std::string v1Mounts =
      "33 25 0:29 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
      "34 25 0:30 / /sys/fs/cgroup/memory rw,nosuid shared:10 - cgroup cgroup rw,memory\n";
  const std::string hybridMounts =
      "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
      "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
  struct Row {
    const char* name;
    std::string cgroup;
    std::string mountinfo;
    std::map<std::string, std::string> files;
    int expected;
  };
  const Row rows[] = {
      {"v2, no quota", "0::/app.slice/orlo.service\n", v2Mount,
       {{"sys/fs/cgroup/app.slice/orlo.service/cpu.max", "max 100000\n"}}, 0},
      {"v2, quota", "0::/app.slice/orlo.service\n", v2Mount,
       {{"sys/fs/cgroup/app.slice/orlo.service/cpu.max", "200000 100000\n"}}, 2},
      {"v2, a parent's quota is tighter", "0::/app.slice/orlo.service\n", v2Mount,
       {{"sys/fs/cgroup/app.slice/orlo.service/cpu.max", "400000 100000\n"},
        {"sys/fs/cgroup/app.slice/cpu.max", "150000 100000\n"}},
       2},
      {"v2, cgroup namespace", "0::/\n", v2Mount, {{"sys/fs/cgroup/cpu.max", "300000 100000\n"}}, 3},
      {"v2, container's cgroup mounted as the top", "0::/docker/abc\n",
       "30 23 0:26 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       {{"sys/fs/cgroup/cpu.max", "100000 100000\n"}}, 1},
      {"v2, mount point with a blank", "0::/\n", "30 23 0:26 / /cg\\0402 rw - cgroup2 none rw\n",
       {{"cg 2/cpu.max", "50000 100000"}}, 1},
      {"v1, quota", "5:memory:/user.slice\n4:cpu,cpuacct:/user.slice\n0::/user.slice\n", v1Mounts,
       {{"sys/fs/cgroup/cpu,cpuacct/user.slice/cpu.cfs_quota_us", "300000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/user.slice/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1, no quota", "4:cpu,cpuacct:/\n", v1Mounts,
       {{"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       0},
      {"v1 and v2 side by side, quota on v1", "1:cpu:/\n0::/\n", hybridMounts,
       {{"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "200000\n"}, {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       2},
      {"absent files", "0::/app.slice\n", v2Mount, {}, 0},
      {"no cgroup", "", v2Mount, {{"sys/fs/cgroup/cpu.max", "100000 100000\n"}}, 0},
      {"no cgroup mount", "0::/\n", "25 1 8:1 / / rw - ext4 /dev/sda1 rw\n",
       {{"sys/fs/cgroup/cpu.max", "100000 100000\n"}}, 0},
      {"malformed cpu.max", "0::/\n", v2Mount, {{"sys/fs/cgroup/cpu.max", "lots\n"}}, 0},
      {"malformed lines", "garbage\n0:\n::\n", "garbage\n- cgroup2\n", {{"sys/fs/cgroup/cpu.max", "100000 100000\n"}},
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FixtureRoot root;
    ASSERT_FALSE(root.path.empty());
    for (const auto& [file, text] : row.files) root.write(file, text);
    EXPECT_EQ(cgroupQuotaProcessors(row.cgroup, row.mountinfo, root.path), row.expected);
  }
}

TEST(Processors, BusyTimeOfTheCountedProcessorsFromAStatText) {
  // user nice system idle iowait irq softirq steal guest guest_nice
  const std::string stat =
      "cpu  900 9 90 9000 90 9 9 9 99 0\n"
      "cpu0 100 0 10 1000 10 0 0 0 0 0\n"
      "cpu1 20 1 4 50 5 1 1 2 7 0\n"
      "cpu2 7 0 3 40 0 0 0 0 0 0\n"
      "cpu3 5 x 3 40 0 0 0 0 0 0\n"
      "intr 12345 1 2 3\n"
      "ctxt 999\n";
  const ProcessorTime t = statProcessorTime(stat, {1, 2, 3, 7}, 0.01);
  // cpu1: busy 20 + 1 + 4 + 1 + 1 + 2 (guest time is in user already), idle 50 + 5; cpu2: 10 and 40; cpu3 is
  // unreadable, cpu7 absent; the all-processor line and cpu0 are not counted.
  EXPECT_EQ(t.processors, 2);
  EXPECT_NEAR(t.busy, (29 + 10) * 0.01, 1e-9);
  EXPECT_NEAR(t.total, (29 + 55 + 10 + 40) * 0.01, 1e-9);
}

TEST(Processors, OtherProcessesBusyLeavesOutTheProcessOwnTime) {
  struct Row {
    const char* name;
    ProcessorTime before, after;
    double expected;
  };
  const Row rows[] = {
      // 2 s on 8 processors: 12 processor-seconds busy, 6 of them this process's.
      {"others keep 3 busy", {100, 800, 10, 8}, {112, 816, 16, 8}, 3.0},
      {"only this process", {100, 800, 10, 8}, {108, 816, 18, 8}, 0.0},
      {"every processor", {0, 0, 0, 4}, {4, 4, 0, 4}, 4.0},
      {"no time passed", {100, 800, 10, 8}, {100, 800, 10, 8}, 0.0},
      {"unreadable", {}, {}, 0.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_NEAR(otherProcessesBusy(row.before, row.after), row.expected, 1e-9);
  }
}

TEST(Processors, ProcessorTimeNowCountsTheAffinityMaskAndThisProcess) {
  EXPECT_EQ(processorTimeNow().processors, static_cast<int>(maskProcessors().size()));
  onThreadWithProcessors(1, [] {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const ProcessorTime before = processorTimeNow();
    EXPECT_EQ(before.processors, 1);
    // 0.3 s of this process's time spent on that one processor shows as its busy time too (the kernel counts that in
    // clock ticks, which lag behind under contention: only that it grows is checked).
    volatile double spin = 0.0;
    ProcessorTime after = before;
    while (after.own < before.own + 0.3) {
      for (int i = 0; i < 100000; ++i) spin = spin + 1.0;
      after = processorTimeNow();
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GT(after.busy - before.busy, 0.0);
    // One processor's busy and idle time together follow the clock on the wall (to a few 10 ms ticks); every
    // processor's would add up to several times that.
    EXPECT_GT(after.total - before.total, wall * 0.8 - 0.05) << wall << " s on the wall";
    EXPECT_LT(after.total - before.total, wall * 1.2 + 0.05) << wall << " s on the wall";
  });
}
