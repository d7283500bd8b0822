// How the processors the process may use are shared between the networks, which run on the window thread, and the
// video decoders: for playback alone (one playback reader) and for index generation (two index workers while
// playback is paused).
#pragma once

// Thread counts for a number of usable processors; every count is at least 1.
struct ThreadSplit {
  // OpenMP threads of the networks. oneDNN's primitives keep the count they were built with (run with another they
  // are slower), so it is set once before the networks are built and serves playback and index generation alike.
  int inference = 1;
  int playback_decoder = 1;  // FFmpeg decoder threads of the playback reader
  int index_decoder = 1;     // FFmpeg decoder threads of each of the two index workers
};

ThreadSplit threadSplit(int processors);
