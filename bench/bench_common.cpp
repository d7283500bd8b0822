/*
 * Timing helpers for the benchmark programs. nowSeconds reads the steady clock, and timeSeconds
 * times a warm-up call followed by `runs` timed calls, then reduces them with median.
 * makeVideoOnce runs the ffmpeg command line at most once per output path. QuietStdout swaps file
 * descriptor 1 for /dev/null for as long as it lives.
 */
#include "bench_common.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "support/process.h"

double nowSeconds() {
  // The steady clock's epoch is unspecified, so only differences between two readings mean
  // anything.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  // Example: {3, 1, 2} sorts to {1, 2, 3} and gives 2; {4, 1, 3, 2} gives 0.5 * (2 + 3) = 2.5.
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

double timeSeconds(int runs, const std::function<void()>& fn) {
  // The warm-up call's time is discarded, so one-time costs such as first allocations stay out of
  // the median.
  fn();
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const double t0 = nowSeconds();
    fn();
    times.push_back(nowSeconds() - t0);
  }
  return median(times);
}

bool makeVideoOnce(const std::string& path, const std::vector<std::string>& args) {
  if (std::filesystem::exists(path)) return true;
  std::printf("making %s ...\n", path.c_str());
  std::fflush(stdout);
  const double start = nowSeconds();
  const std::string partial = path + ".part.mp4";
  std::vector<std::string> command = {"ffmpeg", "-nostdin", "-y", "-loglevel", "error"};
  command.insert(command.end(), args.begin(), args.end());
  command.push_back(partial);
  if (!runShowingErrors(command) || !std::filesystem::exists(partial)) return false;
  std::filesystem::rename(partial, path);
  std::printf("  made in %.1f s\n", nowSeconds() - start);
  return true;
}

QuietStdout::QuietStdout() {
  // Flushing before the swap sends text already buffered to the real output; the destructor
  // flushes again so quiet text goes to /dev/null instead of appearing after the restore.
  std::fflush(stdout);
  saved = dup(STDOUT_FILENO);
  int null = open("/dev/null", O_WRONLY);
  // If /dev/null cannot be opened, standard output is left as it was.
  if (null >= 0) {
    dup2(null, STDOUT_FILENO);
    close(null);
  }
}

QuietStdout::~QuietStdout() {
  std::fflush(stdout);
  if (saved >= 0) {
    dup2(saved, STDOUT_FILENO);
    close(saved);
  }
}
