// Helpers shared by the benchmark programs: timing, clips made with the ffmpeg CLI, quiet standard output.
#pragma once

#include <functional>
#include <string>
#include <vector>

// Seconds on the steady clock.
double nowSeconds();
// The median of the values (the mean of the middle two for an even count); the values must not be empty.
double median(std::vector<double> v);
// Median seconds of `runs` calls after one warm-up call.
double timeSeconds(int runs, const std::function<void()>& fn);

// Makes `path` with `ffmpeg -nostdin -y -loglevel error <args> <path>` unless it is there (written under another name
// and renamed, so an interrupted run leaves no half file); false when ffmpeg failed. Prints what it makes.
bool makeVideoOnce(const std::string& path, const std::vector<std::string>& args);

// Standard output goes to /dev/null while this lives (the video reader prints lines at every open and close).
struct QuietStdout {
  int saved = -1;
  QuietStdout();
  ~QuietStdout();
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;
};
