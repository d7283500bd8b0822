// Thread counts of the playback and index benchmarks: the application's split of the processors, the split it used
// before (kept here to time it beside the new one in the same run), and the networks rebuilt for a thread count.
#pragma once

#include <string>

// Networks' OpenMP threads and decoder threads per reader.
struct BenchSplit {
  int inference = 1;
  int decoder = 1;
};

// The split before: 2 network threads with at least 4 processors (OpenMP's count, which follows the affinity mask),
// and the decoders sized from every processor of the machine with two left to the networks, shared by
// `concurrentReaders` readers (3 for playback: it and the two index workers; 2 for an index worker).
BenchSplit splitBefore(int concurrentReaders);

// "I:D" as a split; false when it is not two counts of at least 1.
bool parseSplit(const std::string& text, BenchSplit& split);

// The model file and the thread count the networks were last built with (0: not built).
struct BenchNetworks {
  std::string model;
  int threads = 0;
};

// Rebuilds both networks with `threads` OpenMP threads on this thread unless they were built with it (oneDNN's
// primitives keep the thread count they were built with) and warms them up.
void useNetworkThreads(BenchNetworks& networks, int threads);
// Runs one pass of the networks on a grey 1080p picture (the first pass builds the kernels' code).
void warmNetworks();
