// Helpers of the layer tests: deterministic inputs, an identity convolution that moves data into the layout
// oneDNN prefers (nhwc or blocked, by processor), closeness checks and a temporary directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "layers/conv_layer.h"
#include "layers/input_layer.h"
#include "layers/layer_context.h"
#include "platform/tensor.h"
#include "support/process.h"

namespace layer_test {

// Values spread over [-2, 2) with both signs, fixed by the seed.
inline Tensor patternTensor(const Shape& shape, uint32_t seed = 1) {
  int64_t n = 1;
  for (int64_t e : shape) n *= e;
  std::vector<float> values(static_cast<size_t>(n));
  uint32_t state = seed * 2654435761u + 12345u;
  for (float& v : values) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<float>((state >> 8) % 4000) / 1000.0f - 2.0f;
  }
  return fromVector(values, shape);
}

// True when the descriptor is not the plain row-major layout of its dims (nhwc, nChw8c and the like).
inline bool isBlocked(const dnnl_memory_desc_t& md) {
  dnnl_memory_desc_t plain{};
  const dnnl_format_tag_t tags[] = {dnnl_a, dnnl_ab, dnnl_abc, dnnl_abcd, dnnl_abcde};
  if (md.ndims < 1 || md.ndims > 5) return true;
  dnnl_memory_desc_init_by_tag(&plain, md.ndims, md.dims, md.data_type, tags[md.ndims - 1]);
  return dnnl_memory_desc_equal(&md, &plain) == 0;
}

// A 1x1 convolution whose output equals its input, in the layout oneDNN chose.
inline ConvLayer addIdentityConv(LayerContext& context, int64_t channels) {
  ConvLayer layer = addConvLayer(context, channels, {1, 1}, {1, 1}, {0, 0}, 1, false, false,
                                 ActivationKind::activation_relu, 0.0, false);
  Tensor eye = zeros({channels, channels, 1, 1});
  for (int64_t c = 0; c < channels; ++c) at<float>(eye, {c, c, 0, 0}) = 1.0f;
  setConvWeights(layer, eye, false);
  return layer;
}

// Appends an entry holding x in oneDNN's channel-blocked layout aBcd8b (blocks of 8 channels, zero-padded), as a
// primitive on an AVX2 or AVX-512 machine may leave it; the memory keeps its own buffer alive.
inline void addBlockedEntry(LayerContext& context, const Tensor& x) {
  const EngineRef engine = createCpuEngine(nullptr, false);
  const StreamRef stream = createStream(engine, nullptr, false);
  const Shape shape = shapeOf(x);
  const dnnl_memory_desc_t plainMd = initMemoryDesc(shape, dnnl_abcd, nullptr, false);
  const dnnl_memory_desc_t blockedMd = initMemoryDesc(shape, dnnl_aBcd8b, nullptr, false);
  Tensor source = clone(x);
  const MemoryRef plain = createMemory(plainMd, engine, dataPtr<float>(source), source.storage, nullptr, false);
  const BufferRef buffer = allocateBuffer(blockedMd);
  const MemoryRef blocked = createMemory(blockedMd, engine, buffer->data, buffer, nullptr, false);
  reorderMemory(plainMd, blockedMd, plain.get(), blocked.get(), engine.get(), stream.get(), 1.0, false);
  LayerDescriptor entry;
  entry.dims_len = 4;
  for (int d = 0; d < 4; ++d) entry.dims[d] = shape[d];
  entry.layer_type = LayerType::layer_input;
  entry.out_md = blockedMd;
  entry.out_memory = blocked;
  context.push_back(entry);
}

// Every element within atol + rtol * |expected|; reports the first few differences.
inline ::testing::AssertionResult allClose(const Tensor& actual, const Tensor& expected, double atol = 1e-4,
                                           double rtol = 1e-4) {
  if (shapeOf(actual) != shapeOf(expected))
    return ::testing::AssertionFailure() << "shape " << describe(actual) << " != " << describe(expected);
  const std::vector<float> a = toVector<float>(actual);
  const std::vector<float> e = toVector<float>(expected);
  int bad = 0;
  ::testing::AssertionResult result = ::testing::AssertionSuccess();
  std::string details;
  for (size_t i = 0; i < a.size(); ++i) {
    const bool nanBoth = std::isnan(a[i]) && std::isnan(e[i]);
    if (nanBoth || std::fabs(static_cast<double>(a[i]) - e[i]) <= atol + rtol * std::fabs(e[i])) continue;
    if (bad < 5) details += " [" + std::to_string(i) + "] " + std::to_string(a[i]) + " vs " + std::to_string(e[i]);
    ++bad;
  }
  if (bad == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << bad << " of " << a.size() << " values differ:" << details;
}

// A fresh directory under the build tree, removed with everything in it at the end.
struct TempDir : ScratchDirectory {
  TempDir() : ScratchDirectory("layers_test_", ORLO_BINARY_DIR) {}
};

// Runs with the current directory changed, and changes it back.
struct ScopedCwd {
  std::string previous;
  explicit ScopedCwd(const std::string& dir) : previous(std::filesystem::current_path().string()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(previous); }
};

// Names in a directory, sorted.
inline std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace layer_test
