/*
 * Works out how many processors this process may use and how busy the other processes keep them.
 * usableProcessors counts the affinity mask with sched_getaffinity, growing the CPU set until the
 * kernel accepts it. It caps that count with the tightest cgroup CPU quota: mountinfo lists the
 * cgroup mounts, the cgroup file lists the process's paths, and each path's folders up to the
 * mount point supply cpu.max or cpu.cfs_quota_us and cpu.cfs_period_us. The parsers take file
 * texts, and cgroupQuotaProcessors takes a root folder to prefix. processorTimeNow sums /proc/stat
 * ticks over the affinity set and adds the process CPU clock, and otherProcessesBusy compares two
 * such readings.
 */
#include "platform/processors.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// Whitespace-separated words of a text.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n' && text[i] != '\r') ++i;
    // When only separators are left, start equals i and nothing is pushed, so "  a b " gives
    // exactly two words.
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// A whole word as a decimal integer.
bool parseInteger(std::string_view word, int64_t& value) {
  if (word.empty()) return false;
  // from_chars accepts a leading minus, so "-1" parses to -1. It stops at the first non-digit, so
  // "12x" leaves end short and is rejected.
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  return ec == std::errc() && end == word.data() + word.size();
}

// quota / period rounded up; 0 unless both are positive.
int quotaProcessors(int64_t quota, int64_t period) {
  if (quota <= 0 || period <= 0) return 0;
  // Rounds up: quota 150000 with period 100000 gives 1 + 1 = 2, while 200000 with 100000 gives
  // exactly 2.
  const int64_t n = quota / period + (quota % period != 0 ? 1 : 0);
  // A 64-bit quotient can exceed int, so it is capped at INT_MAX before narrowing.
  return static_cast<int>(std::min<int64_t>(n, INT_MAX));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  // A missing or unreadable file gives an empty text, which the quota parsers read as no quota.
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(separator, start);
    // Empty pieces are kept: "a,,b" gives "a", "", "b", text with no separator gives one piece,
    // and empty text gives one empty piece.
    out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Matches whole comma-separated items only, so "cpu" is found in "cpu,cpuacct" but not in
// "cpuacct" alone.
bool hasItem(std::string_view list, std::string_view item) {
  for (std::string_view i : split(list, ',')) {
    if (i == item) return true;
  }
  return false;
}

// mountinfo escapes blanks, tabs, newlines and backslashes in paths as \ and three octal digits.
std::string unescape(std::string_view path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    // Needs three characters after the backslash (indices i+1 to i+3). For example "\040" becomes
    // 0*64 + 4*8 + 0 = 32, a blank.
    if (path[i] == '\\' && i + 3 < path.size()) {
      const std::string_view digits = path.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    // A backslash without three octal digits after it is copied unchanged.
    out.push_back(path[i]);
  }
  return out;
}

// One cgroup file system the process's cgroup lies in: where it is mounted, the cgroup its mount shows as its top,
// and whether it is v2.
struct CgroupMount {
  // Mount point, the fifth mountinfo field, unescaped.
  std::string point;
  // Fourth mountinfo field: the cgroup path the mount exposes as its top; tightestQuota strips it
  // from process paths.
  std::string root;
  bool v2 = false;
};

std::vector<CgroupMount> cpuMounts(const std::string& mountinfo) {
  std::vector<CgroupMount> mounts;
  for (std::string_view line : split(mountinfo, '\n')) {
    // id parent major:minor root point options [optional fields] - type source super-options
    const std::vector<std::string_view> w = words(line);
    auto dash = std::find(w.begin(), w.end(), std::string_view("-"));
    // A line needs the five leading fields and, after the "-" separator, at least a type and a
    // source. Super-options are optional, and without them a v1 mount has no "cpu" and is skipped.
    if (w.size() < 5 || dash == w.end() || std::distance(dash, w.end()) < 3) continue;
    const std::string_view type = dash[1];
    // The super-options are where a v1 mount lists its controllers, such as "rw,cpu,cpuacct".
    const std::string_view options = std::distance(dash, w.end()) >= 4 ? dash[3] : std::string_view();
    if (type == "cgroup2") {
      // Every cgroup2 mount is kept whatever its options; v1 mounts count only when their options
      // include the cpu controller.
      mounts.push_back({unescape(w[4]), unescape(w[3]), true});
    } else if (type == "cgroup" && hasItem(options, "cpu")) {
      mounts.push_back({unescape(w[4]), unescape(w[3]), false});
    }
  }
  return mounts;
}

// The quota of one cgroup folder, 0 when it sets none.
int folderQuota(const std::string& folder, bool v2) {
  // A v2 text such as "max 100000" fails to parse "max" and yields 0, no quota.
  if (v2) return cpuMaxProcessors(readFile(folder + "/cpu.max"));
  return cfsQuotaProcessors(readFile(folder + "/cpu.cfs_quota_us"), readFile(folder + "/cpu.cfs_period_us"));
}

// The tightest of two quotas, 0 meaning none.
int tighter(int a, int b) { return a == 0 ? b : b == 0 ? a : std::min(a, b); }

// Reads the quota of the cgroup folder under the mount point and of each parent up to the mount
// point itself, keeping the tightest. With mount root "/docker" and path "/docker/abc/def", below
// is "/abc/def", and point/abc/def, point/abc and point are read. A path outside the mount root
// leaves below empty, so only the mount point folder is read.
int tightestQuota(const std::string& root, const CgroupMount& mount, std::string_view path) {
  // The part of the cgroup's path below the cgroup the mount shows as its top.
  std::string below;
  const std::string top = mount.root == "/" ? "" : mount.root;
  // The prefix must end at a path boundary, so root "/a" matches "/a" and "/a/b" but not "/ab".
  if (path.substr(0, top.size()) == top && (path.size() == top.size() || path[top.size()] == '/')) {
    below = std::string(path.substr(top.size()));
  }
  while (!below.empty() && below.back() == '/') below.pop_back();
  int quota = 0;
  for (;;) {
    quota = tighter(quota, folderQuota(root + mount.point + below, mount.v2));
    if (below.empty()) return quota;
    // A non-empty below always starts with '/', because the caller only passes absolute paths.
    // rfind therefore finds at least index 0, and erasing from there eventually empties below for
    // the last pass at the mount point.
    below.erase(below.rfind('/'));
  }
}

// Starts with room for 1024 CPUs and doubles up to 1 << 20. EINVAL means the set is smaller than
// the kernel's mask, so a larger one is tried. Any other failure, or a failed allocation, falls
// back to hardware_concurrency, which may be 0.
int affinityProcessors() {
  for (int size = 1024; size <= (1 << 20); size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (!set) break;
    const size_t bytes = CPU_ALLOC_SIZE(size);
    CPU_ZERO_S(bytes, set);
    const bool ok = sched_getaffinity(0, bytes, set) == 0;
    const int count = ok ? CPU_COUNT_S(bytes, set) : 0;
    // errno is captured before the set is freed.
    const bool tooSmall = !ok && errno == EINVAL;
    CPU_FREE(set);
    if (ok) return count;
    if (!tooSmall) break;
  }
  // If this yields 0, usableProcessors still returns the quota or at least 1.
  return static_cast<int>(std::thread::hardware_concurrency());
}

}  // namespace

int cpuMaxProcessors(std::string_view cpuMax) {
  const std::vector<std::string_view> w = words(cpuMax);
  int64_t quota = 0, period = 0;
  // Needs exactly two integers: "200000 100000" gives 2, while "max 100000", one word or three
  // words give 0.
  if (w.size() != 2 || !parseInteger(w[0], quota) || !parseInteger(w[1], period)) return 0;
  return quotaProcessors(quota, period);
}

int cfsQuotaProcessors(std::string_view quotaUs, std::string_view periodUs) {
  const std::vector<std::string_view> q = words(quotaUs);
  const std::vector<std::string_view> p = words(periodUs);
  int64_t quota = 0, period = 0;
  // "-1" parses but is not positive, so quotaProcessors returns 0 for it.
  if (q.size() != 1 || p.size() != 1 || !parseInteger(q[0], quota) || !parseInteger(p[0], period)) return 0;
  return quotaProcessors(quota, period);
}

int cgroupQuotaProcessors(const std::string& cgroup, const std::string& mountinfo, const std::string& root) {
  const std::vector<CgroupMount> mounts = cpuMounts(mountinfo);
  int quota = 0;
  // A trailing newline yields an empty last line; it has no colon and is skipped.
  for (std::string_view line : split(cgroup, '\n')) {
    // hierarchy:controllers:path; v2 is hierarchy 0 with no controllers.
    const size_t first = line.find(':');
    // Only the first two colons split the line, so a path containing colons is kept whole.
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    // Only absolute paths are used; tightestQuota relies on the leading '/'.
    if (path.empty() || path[0] != '/') continue;
    // A v2 line looks like "0::/user.slice": hierarchy "0" and an empty controller list.
    const bool v2 = line.substr(0, first) == "0" && controllers.empty();
    // A v1 line counts only if its controller list includes cpu, e.g. "4:cpu,cpuacct:/x".
    if (!v2 && !hasItem(controllers, "cpu")) continue;
    for (const CgroupMount& mount : mounts) {
      // A path is tried against every mount of its own version. A mount whose root is not a prefix
      // of the path still contributes its mount point folder's quota.
      if (mount.v2 == v2) quota = tighter(quota, tightestQuota(root, mount, path));
    }
  }
  return quota;
}

int usableProcessors() {
  const int affinity = affinityProcessors();
  const int quota =
      cgroupQuotaProcessors(readFile("/proc/self/cgroup"), readFile("/proc/self/mountinfo"), std::string());
  // Affinity 8 with quota 2 gives 2; affinity 0 with no quota gives the floor of 1.
  return std::max(1, tighter(affinity, quota));
}

// The aggregate "cpu" line has nothing after "cpu", so parseInteger fails and the line is skipped.
// Only "cpuN" lines whose N is in cpus are summed.
ProcessorTime statProcessorTime(std::string_view stat, const std::vector<int>& cpus, double tickSeconds) {
  ProcessorTime t;
  for (std::string_view line : split(stat, '\n')) {
    const std::vector<std::string_view> w = words(line);
    int64_t cpu = 0;
    // At least the name and four figures (user, nice, system, idle) are required.
    if (w.size() < 5 || w[0].substr(0, 3) != "cpu" || !parseInteger(w[0].substr(3), cpu) ||
        std::find(cpus.begin(), cpus.end(), cpu) == cpus.end()) {
      continue;
    }
    // user nice system idle iowait irq softirq steal (guest time is counted in user already)
    int64_t busy = 0, idle = 0;
    bool valid = true;
    // Fields 1 to 8 are read. Fields 4 and 5, idle and iowait, count as idle and the rest as busy;
    // any guest fields after 8 are ignored. For "cpu0 10 0 5 80 5 0 0 0", busy is 15 and idle 85
    // ticks.
    for (size_t i = 1; i < w.size() && i <= 8; ++i) {
      int64_t ticks = 0;
      // One unparsable figure marks the whole line invalid, and the line is dropped after the
      // loop.
      valid = valid && parseInteger(w[i], ticks);
      (i == 4 || i == 5 ? idle : busy) += ticks;
    }
    if (!valid) continue;
    t.busy += static_cast<double>(busy) * tickSeconds;
    t.total += static_cast<double>(busy + idle) * tickSeconds;
    t.processors += 1;
  }
  return t;
}

ProcessorTime processorTimeNow() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  // Uses a fixed-size cpu_set_t; if the call fails, the whole reading is zero.
  if (sched_getaffinity(0, sizeof mask, &mask) != 0) return {};
  // Clock ticks per second; with 100, each /proc/stat tick is weighted as 0.01 s.
  const long ticks = sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return {};
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &mask)) cpus.push_back(cpu);
  }
  ProcessorTime t = statProcessorTime(readFile("/proc/stat"), cpus, 1.0 / static_cast<double>(ticks));
  timespec own{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &own) == 0) {
    // own stays 0 when the process CPU clock cannot be read.
    t.own = static_cast<double>(own.tv_sec) + static_cast<double>(own.tv_nsec) * 1e-9;
  }
  return t;
}

// Time spent busy by others over the interval, divided by the elapsed time per processor. For
// example, with 4 processors and a total delta of 8 s, each processor saw 2 s. A busy delta of 5 s
// minus 1 s of own time leaves 4 s, which is 2 processors on average. The result is clamped to
// between 0 and the processor count.
double otherProcessesBusy(const ProcessorTime& before, const ProcessorTime& after) {
  const double total = after.total - before.total;
  if (total <= 0.0 || after.processors <= 0) return 0.0;
  const double others = (after.busy - before.busy) - (after.own - before.own);
  return std::clamp(others / (total / after.processors), 0.0, static_cast<double>(after.processors));
}
