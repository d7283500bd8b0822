#include "app/thread_split.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <string_view>

// Measured on 8 processors shared with other work (the playback and index benchmarks, several splits in one run):
// - the networks' OpenMP threads wait for each other by spinning, so a pass stalls when one of them loses its
//   processor; 5 or more of 8 next to the decoders made playback and index generation two to three times slower
//   on a busy machine. A third of the processors (3 of 8) was the fastest split when the machine was busiest and
//   still faster than 2 when it was quieter.
// - FFmpeg's frame threads wait for each other's reference frames and tolerate sharing processors: a worker of a
//   1080p index ran fastest with 3 or 4 of them (3 of them also on 4 processors), although that is more threads
//   than processors.
ThreadSplit threadSplit(int processors) {
  const int p = std::max(1, processors);
  ThreadSplit split;
  split.inference = std::clamp((p + 2) / 3, 1, 8);
  split.playback_decoder = std::clamp(p - split.inference, 1, 8);
  split.index_decoder = std::clamp(p / 4 + 2, 1, std::min(p, 8));
  return split;
}

RequestedThreads requestedThreads(const char* value) {
  if (value == nullptr) return {};
  std::string_view text(value);
  text = text.substr(0, text.find(','));
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return {0, std::string(text)};
  int count = 0;
  // Digits only: the one failure left is a count beyond an int.
  if (std::from_chars(text.data(), text.data() + text.size(), count).ec != std::errc()) count = INT_MAX;
  return {count, std::string(text)};
}

int quietNetworkThreads(int requested, int processors, int share) {
  if (requested < 1) return std::max(1, share);
  return std::min(requested, std::max(1, processors));
}

int networkThreadsForLoad(double othersBusy, int processors, int quiet, int current) {
  const double p = std::max(1, processors);
  if (othersBusy >= 0.75 * p) return 1;
  if (othersBusy < 0.625 * p) return quiet;
  return current;
}

int networkThreadsNow(LoadWatch& watch, double now_s, const ProcessorTime& reading) {
  if (!loadReadingDue(watch, now_s)) return watch.threads;
  const bool first = watch.last_s < 0.0;
  const ProcessorTime before = watch.last;
  watch.last = reading;
  watch.last_s = now_s;
  if (first || reading.processors <= 0) return watch.threads;
  return networkThreadsForLoad(otherProcessesBusy(before, reading), reading.processors, watch.quiet, watch.threads);
}
