#include "app/thread_split.h"

#include <algorithm>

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
