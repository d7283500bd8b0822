// The networks' share of one core's multiply-add peak, and the embedding of several faces one by one versus in
// one pass of a network built for their number (the pipeline embeds one by one).
//
//   orlo_bench_networks [--runs N] [--shared DIR]
//
// Everything runs on one thread. The peak comes from a small kernel of independent vector multiply-adds timed in
// the same run (AVX-512 where the processor has it, else AVX2): each pass is timed right after one sample of the
// kernel, and a network's share is the median of those ratios, so that both sides see the same load of this shared
// machine. Other figures are medians of repeated runs after a warm-up.
#include <immintrin.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench_common.h"
#include "detector/retinaface.h"
#include "embedding/pipeline_faceEmbedding.h"
#include "layers/dnnl_utils.h"
#include "platform/tensor.h"

namespace {

// The networks' work in multiply-adds: the detector at 480 x 640 and the embedding network per face.
constexpr double DETECTOR_GMAC = 0.736;
constexpr double EMBEDDING_GMAC = 0.221;
constexpr double DETECTOR_TARGET = 0.60;
constexpr double EMBEDDING_TARGET = 0.70;

// ---- the multiply-add peak

// 24 independent chains of 16-lane multiply-adds: enough to keep both vector units busy through the latency.
// Each step is acc * a + b, which settles at 1 and never reaches a denormal. Not analysed across calls (noipa), so
// that repeated calls with the same count are not folded into one.
__attribute__((target("avx512f"), noipa)) float fmaChainsAvx512(int64_t iterations) {
  constexpr int CHAINS = 24;
  __m512 acc[CHAINS];
  for (int k = 0; k < CHAINS; ++k) acc[k] = _mm512_set1_ps(1.0f + 0.001f * static_cast<float>(k));
  const __m512 a = _mm512_set1_ps(0.9999999f);
  const __m512 b = _mm512_set1_ps(1e-7f);
  for (int64_t i = 0; i < iterations; ++i) {
#pragma GCC unroll 24
    for (int k = 0; k < CHAINS; ++k) acc[k] = _mm512_fmadd_ps(acc[k], a, b);
  }
  __m512 sum = acc[0];
  for (int k = 1; k < CHAINS; ++k) sum = _mm512_add_ps(sum, acc[k]);
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, sum);
  float total = 0.0f;
  for (float v : lanes) total += v;
  return total;
}
constexpr double AVX512_MACS_PER_ITERATION = 24.0 * 16.0;

// 12 chains of 8 lanes: 12 of the 16 vector registers, the other two hold a and b.
__attribute__((target("avx2,fma"), noipa)) float fmaChainsAvx2(int64_t iterations) {
  constexpr int CHAINS = 12;
  __m256 acc[CHAINS];
  for (int k = 0; k < CHAINS; ++k) acc[k] = _mm256_set1_ps(1.0f + 0.001f * static_cast<float>(k));
  const __m256 a = _mm256_set1_ps(0.9999999f);
  const __m256 b = _mm256_set1_ps(1e-7f);
  for (int64_t i = 0; i < iterations; ++i) {
#pragma GCC unroll 12
    for (int k = 0; k < CHAINS; ++k) acc[k] = _mm256_fmadd_ps(acc[k], a, b);
  }
  __m256 sum = acc[0];
  for (int k = 1; k < CHAINS; ++k) sum = _mm256_add_ps(sum, acc[k]);
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, sum);
  float total = 0.0f;
  for (float v : lanes) total += v;
  return total;
}
constexpr double AVX2_MACS_PER_ITERATION = 12.0 * 8.0;

volatile float peakSink = 0.0f;

// Multiply-adds per second of one timing of the kernel (about 10 ms).
double peakSample(bool avx512) {
  const int64_t iterations = avx512 ? 1'000'000 : 2'000'000;
  const double macsPerIteration = avx512 ? AVX512_MACS_PER_ITERATION : AVX2_MACS_PER_ITERATION;
  const double t0 = nowSeconds();
  peakSink = peakSink + (avx512 ? fmaChainsAvx512(iterations) : fmaChainsAvx2(iterations));
  return macsPerIteration * static_cast<double>(iterations) / (nowSeconds() - t0);
}

// A network timed in rounds, each round one peak sample right before one pass, so that both see the same load:
// the share is the median of the rounds' shares.
struct ShareFigure {
  double seconds = 0.0;  // median pass
  double peak = 0.0;     // median peak sample, multiply-adds per second
  double share = 0.0;    // median of work / (pass x peak)
};

ShareFigure measureShare(bool avx512, int runs, double gmac, const std::function<void()>& pass) {
  pass();
  peakSample(avx512);
  std::vector<double> seconds, peaks, shares;
  for (int i = 0; i < runs; ++i) {
    const double peak = peakSample(avx512);
    const double t0 = nowSeconds();
    pass();
    const double s = nowSeconds() - t0;
    seconds.push_back(s);
    peaks.push_back(peak);
    shares.push_back(gmac * 1e9 / s / peak);
  }
  return {median(seconds), median(peaks), median(shares)};
}

// Resident memory in KiB (VmRSS), 0 when unknown.
long residentKb() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long kb = 0;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
  std::fclose(f);
  return kb;
}

const char* onednnIsaName(dnnl_cpu_isa_t isa) {
  const unsigned bits = static_cast<unsigned>(isa);
  if ((bits & dnnl_cpu_isa_avx512_core) == dnnl_cpu_isa_avx512_core) return "AVX-512";
  if ((bits & dnnl_cpu_isa_avx2) == dnnl_cpu_isa_avx2) return "AVX2";
  if ((bits & dnnl_cpu_isa_avx) == dnnl_cpu_isa_avx) return "AVX";
  return "SSE4.1 or older";
}

// A float32 [1, 3, 112, 112] crop: the golden one, its values shifted by `k` steps so that every face differs.
Tensor faceCrop(const Tensor& golden, int k) {
  Tensor crop = clone(golden);
  float* v = dataPtr<float>(crop);
  const int64_t n = numel(crop);
  for (int64_t i = 0; i < n; ++i) v[i] = v[i] * (1.0f - 0.01f * static_cast<float>(k)) + 0.003f * static_cast<float>(k);
  return crop;
}

void printShare(const char* name, double gmac, const ShareFigure& f, double target) {
  std::printf("%-34s %8.2f ms  %6.1f GMAC/s  peak %6.1f GMAC/s  %5.1f %% of peak  (target >= %.0f %%)  %s\n", name,
              f.seconds * 1e3, gmac / f.seconds, f.peak / 1e9, f.share * 100.0, target * 100.0,
              f.share >= target ? "met" : "not met");
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 31;
  std::string shared = ORLO_SHARED_DIR;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--shared" && i + 1 < argc) shared = argv[++i];
    else {
      std::fprintf(stderr, "usage: %s [--runs N] [--shared DIR]\n", argv[0]);
      return 2;
    }
  }
  setInferenceThreads(1);
  setLinearAlgebraThreads(1);
  initFacePipeline(shared + "/models/faceEmbeddingsPipeline.bin");

  // The kernel of the widest vectors that oneDNN may use here (ONEDNN_MAX_CPU_ISA can hold it to AVX2).
  const unsigned isa = static_cast<unsigned>(dnnl_get_effective_cpu_isa());
  const bool avx512 = __builtin_cpu_supports("avx512f") &&
                      (isa & dnnl_cpu_isa_avx512_core) == static_cast<unsigned>(dnnl_cpu_isa_avx512_core);
  const Tensor detectorInput = readNpy(shared + "/golden/detector_input_obama.npy");
  const Tensor embeddingInput = readNpy(shared + "/golden/embedding_input_obama.npy");

  setInputTensor(faceDetector.input, detectorInput, false, false);
  const ShareFigure detector =
      measureShare(avx512, runs, DETECTOR_GMAC, [&] { forwardFaceDetectorInPlace(faceDetector); });
  const ShareFigure embedding =
      measureShare(avx512, runs, EMBEDDING_GMAC, [&] { forwardEmbeddingNetwork(embeddingNetwork, embeddingInput); });

  // A frame's faces embedded one by one, and in one batch.
  struct FrameFigure {
    int faces;
    double one_by_one, batched;
    long network_kb;  // resident memory the batch's network added
  };
  std::vector<FrameFigure> frames;
  for (int n : {1, 2, 7, 32}) {
    std::vector<Tensor> crops;
    for (int k = 0; k < n; ++k) crops.push_back(faceCrop(embeddingInput, k % 16));
    const int frameRuns = std::max(3, runs * 2 / (n + 1));
    const double oneByOne = timeSeconds(frameRuns, [&] {
      for (const Tensor& crop : crops) forwardEmbeddingNetwork(embeddingNetwork, crop);
    });
    // The batch network, built and given the loaded weights, costs this much memory.
    const long before = residentKb();
    EmbeddingNetwork batchNetwork = buildEmbeddingNetwork(n);
    copyEmbeddingNetworkWeights(batchNetwork, embeddingNetwork);
    const long grown = residentKb() - before;
    const Tensor batch = concat(crops, 0);
    const double batched = timeSeconds(frameRuns, [&] { forwardEmbeddingNetwork(batchNetwork, batch); });
    destroyEmbeddingNetwork(batchNetwork);
    frames.push_back({n, oneByOne, batched, grown});
  }

  std::printf("one thread; oneDNN runs on %s; peak from the %s multiply-add kernel; %d rounds (medians)\n",
              onednnIsaName(dnnl_get_effective_cpu_isa()), avx512 ? "AVX-512" : "AVX2", runs);
  printShare("detector, 480 x 640 (0.736 GMAC)", DETECTOR_GMAC, detector, DETECTOR_TARGET);
  printShare("embedding, one face (0.221 GMAC)", EMBEDDING_GMAC, embedding, EMBEDDING_TARGET);
  std::printf("\nembedding of a frame's faces   one by one     batched   batched / one by one   batch network\n");
  for (const FrameFigure& f : frames)
    std::printf("  %2d faces                    %8.2f ms  %8.2f ms   %5.2f  (%4.1f %% of peak)  %7.1f MiB\n", f.faces,
                f.one_by_one * 1e3, f.batched * 1e3, f.batched / f.one_by_one,
                100.0 * EMBEDDING_GMAC * 1e9 * f.faces / f.batched / embedding.peak, f.network_kb / 1024.0);

  std::printf("{\"detector_ms\": %.3f, \"detector_peak_gmac_s\": %.2f, \"detector_share\": %.4f, "
              "\"embedding_ms\": %.3f, \"embedding_peak_gmac_s\": %.2f, \"embedding_share\": %.4f",
              detector.seconds * 1e3, detector.peak / 1e9, detector.share, embedding.seconds * 1e3,
              embedding.peak / 1e9, embedding.share);
  for (const FrameFigure& f : frames)
    std::printf(", \"faces_%d_one_by_one_ms\": %.3f, \"faces_%d_batched_ms\": %.3f", f.faces, f.one_by_one * 1e3,
                f.faces, f.batched * 1e3);
  std::printf("}\n");
  return 0;
}
