// How the processors the process may use are shared between the networks, which run on the window thread, and the
// video decoders: for playback alone (one playback reader) and for index generation (two index workers while
// playback is paused).
#pragma once

#include <string>

#include "platform/processors.h"

// Thread counts for a number of usable processors; every count is at least 1.
struct ThreadSplit {
  // OpenMP threads of the networks. oneDNN's primitives keep the count they were built with (run with another they
  // are slower), so it is set once before the networks are built and serves playback and index generation alike.
  int inference = 1;
  int playback_decoder = 1;  // FFmpeg decoder threads of the playback reader
  int index_decoder = 1;     // FFmpeg decoder threads of each of the two index workers
};

ThreadSplit threadSplit(int processors);

// The count OMP_NUM_THREADS asks for: its first value (`value`; null: not set) without the spaces around it, as the
// caller wrote it (`text`) and as a count (`count`): INT_MAX for a count beyond an int, 0 for none (not set, empty,
// not a number, 0 or negative).
struct RequestedThreads {
  int count = 0;
  std::string text;
};
RequestedThreads requestedThreads(const char* value);

// The networks' count on a quiet machine: the caller's `requested` (OMP_NUM_THREADS; 0: none) up to the usable
// `processors` (thousands of threads stall the start for tens of seconds or overflow libgomp's stack), otherwise the
// split's `share`.
int quietNetworkThreads(int requested, int processors, int share);

// The networks' thread count on a busy machine. A pass waits at each of its many parallel steps for the slowest of
// its threads; when other programs keep most processors busy one of them has often lost its processor, and one
// thread, which never waits, keeps up (8 busy loops next to 1080p playback on 8 processors: on three threads frames
// of 20 ms and stalls of over a second, on one thread 20 ms and no frame over 60 ms).
//
// The count for other programs keeping `othersBusy` of the `processors` busy, with `current` in use: `quiet` (the
// count on a quiet machine, quietNetworkThreads: the caller's OMP_NUM_THREADS up to the usable processors, else the
// split's share) while they keep fewer than 5/8 of them busy, 1 from 3/4 of them, `current` between.
int networkThreadsForLoad(double othersBusy, int processors, int quiet, int current);

// How often the load is read, in seconds.
inline constexpr double LOAD_INTERVAL_S = 1.0;

// The load of other programs, read every LOAD_INTERVAL_S.
struct LoadWatch {
  ProcessorTime last;  // the reading at the start of the interval
  double last_s = -1.0;  // its time in seconds; below 0: none yet
  int quiet = 1;         // the networks' count on a quiet machine
  int threads = 1;       // the networks' count now
};

// A reading is due at `now_s`: none yet, or an interval since the last.
inline bool loadReadingDue(const LoadWatch& watch, double now_s) {
  return watch.last_s < 0.0 || now_s - watch.last_s >= LOAD_INTERVAL_S;
}

// The networks' count at `now_s` with the processor time `reading` taken then: once an interval has passed since
// the last reading the count for the load in it (the reading starts the next interval), else `threads`. The caller
// builds the networks again when it differs and stores it in `threads`.
int networkThreadsNow(LoadWatch& watch, double now_s, const ProcessorTime& reading);
