/*
 * Picks the thread split the benchmarks compare, reads a split given as text, and rebuilds and
 * warms the networks only when the OpenMP thread count changes.
 */
#include "bench_threads.h"

#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "embedding/pipeline_faceEmbedding.h"
#include "layers/dnnl_utils.h"

BenchSplit splitBefore(int concurrentReaders) {
  BenchSplit split;
  split.inference = omp_get_num_procs() >= 4 ? 2 : 1;
  const int processors = static_cast<int>(std::thread::hardware_concurrency());
  // Example: 16 processors shared by 3 readers give (16 - 2) / 3 = 4 decoder threads; 2 processors
  // give 0, which is raised to 1.
  split.decoder = std::clamp((processors - 2) / std::max(1, concurrentReaders), 1, 8);
  return split;
}

bool parseSplit(const std::string& text, BenchSplit& split) {
  int inference = 0, decoder = 0;
  char rest = 0;
  // The trailing %c makes sscanf return 3 when extra text follows, so "2:4x" is refused while
  // "2:4" gives exactly two counts.
  if (std::sscanf(text.c_str(), "%d:%d%c", &inference, &decoder, &rest) != 2 || inference < 1 || decoder < 1) {
    return false;
  }
  split = BenchSplit{inference, decoder};
  return true;
}

void useNetworkThreads(BenchNetworks& networks, int threads) {
  if (networks.threads == threads) return;
  {
    QuietStdout quiet;
    if (networks.threads > 0) {
      destroyEmbeddingNetwork(embeddingNetwork);
      destroyFaceDetector(faceDetector);
    }
    setInferenceThreads(threads);
    initFacePipeline(networks.model);
  }
  networks.threads = threads;
  warmNetworks();
}

void warmNetworks() {
  std::vector<uint8_t> grey(1080 * 1920 * 3, 128);
  FacePipelineResult r = extractFaceEmbeddings(grey.data(), 1080, 1920, 3, 0.9, 0.45, false);
  releaseTensorTriple(r);
}
