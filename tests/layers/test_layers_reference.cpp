// Every layer kind against plain loops written here, on plain inputs and on inputs in oneDNN's blocked layouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "layer_test_utils.h"
#include "layers/activation_layer.h"
#include "layers/binary_layer.h"
#include "layers/concat_layer.h"
#include "layers/conv_layer.h"
#include "layers/convbn_layer.h"
#include "layers/input_layer.h"
#include "layers/linear_layer.h"
#include "layers/prelu_layer.h"
#include "layers/reshape_layer.h"
#include "layers/resampling_dnnl_layer.h"
#include "platform/errors.h"

using namespace layer_test;

namespace {

// Reference activation by kind code: 0 is tanh, 2 logistic, 3 is x times the logistic of alpha x,
// 4 clamps to [0, 6], and every other code, 1 and 9 included, is ReLU with slope alpha below zero.
// Example: code 1, alpha 0.1, x = -2 gives -0.2; code 4 reads no alpha.
double activate(uint8_t code, double x, double alpha) {
  switch (code) {
    case 0: return std::tanh(x);
    case 2: return 1.0 / (1.0 + std::exp(-x));
    case 3: return x / (1.0 + std::exp(-alpha * x));
    case 4: return std::min(std::max(x, 0.0), 6.0);
    default: return x > 0 ? x : alpha * x;
  }
}

// Where a layer's input comes from: the plain input layer, an identity convolution (the layout this processor's
// convolutions prefer), or an entry in the channel-blocked layout aBcd8b.
enum class Source { plain, preferred, blocked8 };
// The three sources each layer test runs over.
constexpr Source ALL_SOURCES[] = {Source::plain, Source::preferred, Source::blocked8};

// Text for SCOPED_TRACE, so a failure names its source.
const char* sourceName(Source s) {
  return s == Source::plain ? "plain input" : s == Source::preferred ? "after an identity convolution" : "aBcd8b input";
}

// Keeps the source layers alive for the test; has_conv tells runFront whether there is a
// convolution to run.
struct Front {
  InputLayer input;
  ConvLayer conv;
  bool has_conv = false;
};

// Appends x's entry; run runFront before the layers that read it.
Front addSource(LayerContext& context, const Tensor& x, Source source) {
  // A blocked entry is appended directly with its data in place; no layer is built and the
  // returned Front is empty.
  Front front;
  if (source == Source::blocked8) {
    addBlockedEntry(context, x);
    return front;
  }
  front.input = addInputLayer(context, x, false);
  if (source == Source::preferred) {
    // An identity convolution over x's channels, whose output takes the layout the convolution
    // picks.
    front.conv = addIdentityConv(context, x.shape[1]);
    front.has_conv = true;
  }
  return front;
}

// The identity convolution writes its output only when run, so this must come before any layer
// that reads it; input layers and blocked entries already hold their data.
void runFront(Front& front) {
  if (front.has_conv) forwardConv(front.conv, false, false);
}

// One convolution: input extents n, c, h, w, output channels, kernel, stride, padding, groups,
// then bias, post-op, activation code and alpha.
struct ConvCase {
  int64_t n, c, h, w, oc, kh, kw, sh, sw, ph, pw, groups;
  bool has_bias, post_op;
  uint8_t kind;
  double alpha;
};

std::string describeCase(const ConvCase& k) {
  std::ostringstream s;
  s << "in [" << k.n << "," << k.c << "," << k.h << "," << k.w << "] oc " << k.oc << " kernel " << k.kh << "x" << k.kw
    << " stride " << k.sh << "x" << k.sw << " pad " << k.ph << "x" << k.pw << " groups " << k.groups << " bias "
    << k.has_bias << " post_op " << k.post_op << " kind " << int(k.kind) << " alpha " << k.alpha;
  return s.str();
}

// Direct convolution in double: weights [OC, C/G, KH, KW], symmetric zero padding, then the post-op.
Tensor referenceConv(const ConvCase& k, const Tensor& x, const Tensor& w, const Tensor& b) {
  // Example: the first case has h = 9, kernel 3, padding 1, stride 2: (9 + 2 - 3) / 2 + 1 = 5
  // rows; w = 11 gives 6 columns.
  const int64_t oh = (k.h + 2 * k.ph - k.kh) / k.sh + 1, ow = (k.w + 2 * k.pw - k.kw) / k.sw + 1;
  // cg input channels and og outputs per group; output o lies in group o / og and reads channels g
  // * cg to g * cg + cg - 1.
  const int64_t cg = k.c / k.groups, og = k.oc / k.groups;
  Tensor y = zeros({k.n, k.oc, oh, ow});
  for (int64_t n = 0; n < k.n; ++n)
    for (int64_t o = 0; o < k.oc; ++o)
      for (int64_t i = 0; i < oh; ++i)
        for (int64_t j = 0; j < ow; ++j) {
          // The sum starts at the bias only when the case has one.
          double s = k.has_bias ? at<float>(b, {o}) : 0.0;
          const int64_t g = o / og;
          for (int64_t ci = 0; ci < cg; ++ci)
            for (int64_t u = 0; u < k.kh; ++u)
              for (int64_t v = 0; v < k.kw; ++v) {
                // Input row and column for output (i, j) and tap (u, v); taps that fall in the
                // zero padding are skipped.
                const int64_t yy = i * k.sh - k.ph + u, xx = j * k.sw - k.pw + v;
                if (yy < 0 || yy >= k.h || xx < 0 || xx >= k.w) continue;
                s += static_cast<double>(at<float>(x, {n, g * cg + ci, yy, xx})) * at<float>(w, {o, ci, u, v});
              }
          // The post-op is applied only when post_op is set; otherwise the kind and alpha are not
          // used.
          if (k.post_op) s = activate(k.kind, s, k.kind == 4 ? 6.0 : k.alpha);
          at<float>(y, {n, o, i, j}) = static_cast<float>(s);
        }
  return y;
}

}  // namespace

// The layout decision rests on the processor's vector width (the ISA oneDNN runs on, which ONEDNN_MAX_CPU_ISA can
// lower) and on the grouping: blocks only for plain and depthwise convolutions.
TEST(ConvLayer, LayoutDecisionFollowsTheProcessorAndTheGrouping) {
  // Bit tests on the ISA oneDNN actually uses: widest is blocked16 on AVX-512 core, blocked8 on
  // AVX2, and any elsewhere.
  const unsigned isa = static_cast<unsigned>(dnnl_get_effective_cpu_isa());
  const bool avx2 = (isa & dnnl_cpu_isa_avx2) == dnnl_cpu_isa_avx2;
  const bool avx512 = (isa & dnnl_cpu_isa_avx512_core) == dnnl_cpu_isa_avx512_core;
  const ConvLayout widest = avx512 ? ConvLayout::blocked16 : avx2 ? ConvLayout::blocked8 : ConvLayout::any;
  struct Case {
    ConvLayout asked;
    int64_t c, oc, groups;
    ConvLayout expected;
  };
  // "blocked" asks for the widest block the processor gives; a fixed width is kept only when the
  // ISA has it; grouped convolutions that are not depthwise fall back to any; channels_last is
  // kept always.
  const Case cases[] = {
      {ConvLayout::any, 64, 64, 1, ConvLayout::any},
      {ConvLayout::blocked, 64, 128, 1, widest},
      {ConvLayout::blocked, 3, 8, 1, widest},     // an image source: blocks for the destination
      {ConvLayout::blocked, 8, 8, 8, widest},     // depthwise, fewer channels than a block
      {ConvLayout::blocked, 32, 64, 4, ConvLayout::any},  // grouped, not depthwise
      {ConvLayout::blocked, 16, 32, 16, ConvLayout::any},  // a channel multiplier is not depthwise here
      {ConvLayout::blocked16, 64, 64, 1, avx512 ? ConvLayout::blocked16 : ConvLayout::any},
      {ConvLayout::blocked8, 64, 64, 1, avx2 ? ConvLayout::blocked8 : ConvLayout::any},
      {ConvLayout::blocked16, 64, 64, 64, avx512 ? ConvLayout::blocked16 : ConvLayout::any},
      {ConvLayout::channels_last, 32, 64, 4, ConvLayout::channels_last},  // on every processor, any grouping
      {ConvLayout::channels_last, 512, 512, 512, ConvLayout::channels_last},
  };
  // Only the decision is checked here; the layouts of built layers are checked in the next test.
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.c) + " -> " + std::to_string(k.oc) + " groups " + std::to_string(k.groups));
    EXPECT_EQ(effectiveConvLayout(k.asked, k.c, k.oc, k.groups), k.expected);
  }
}

TEST(ConvLayer, MatchesDirectConvolutionOnPlainAndBlockedInputs) {
  // Fields run n, c, h, w, oc, kh, kw, sh, sw, ph, pw, groups, bias, post-op, kind, alpha. Each
  // case runs from 3 sources with 5 asked layouts, 15 builds per case.
  static const ConvCase cases[] = {
      {1, 3, 9, 11, 8, 3, 3, 2, 2, 1, 1, 1, true, false, 1, 0.0},     // stem-like, plain 3-channel input
      {1, 16, 7, 6, 16, 3, 3, 1, 1, 1, 1, 16, false, true, 4, 0.1},   // depthwise, relu6 ignores alpha
      {1, 16, 8, 8, 32, 1, 1, 1, 1, 0, 0, 1, true, true, 1, 0.1},     // pointwise, leaky ReLU
      {2, 8, 5, 7, 12, 3, 2, 1, 2, 0, 1, 4, true, true, 0, 0.0},      // groups 4, batch 2, tanh
      {1, 12, 6, 6, 6, 3, 3, 2, 1, 1, 0, 3, true, true, 2, 0.0},      // logistic, uneven stride and padding
      {1, 8, 5, 5, 8, 3, 3, 1, 1, 1, 1, 1, true, true, 3, 1.0},       // swish
      {1, 4, 5, 5, 4, 1, 1, 1, 1, 0, 0, 1, true, true, 9, 0.2},       // code 9 is ReLU with alpha
      {1, 32, 15, 20, 24, 3, 3, 1, 1, 1, 1, 1, false, false, 4, 0.0}, // no post-op: kind and alpha ignored
      {1, 64, 7, 7, 64, 7, 7, 1, 1, 0, 0, 64, false, false, 1, 0.0},  // global depthwise to 1x1
  };
  // Counters that show the blocked inputs and both block widths were exercised at least once.
  int blockedInputs = 0;
  int blocked8 = 0, blocked16 = 0;
  for (const ConvCase& k : cases) {
    for (Source source : ALL_SOURCES) {
      for (ConvLayout layout : {ConvLayout::any, ConvLayout::blocked8, ConvLayout::blocked16, ConvLayout::blocked,
                                ConvLayout::channels_last}) {
        SCOPED_TRACE(describeCase(k) + " " + sourceName(source) +
                     (layout == ConvLayout::blocked16       ? " 16-channel blocks asked"
                      : layout == ConvLayout::blocked8      ? " 8-channel blocks asked"
                      : layout == ConvLayout::blocked       ? " the processor's blocks asked"
                      : layout == ConvLayout::channels_last ? " channel-last asked"
                                                            : ""));
        const Tensor x = patternTensor({k.n, k.c, k.h, k.w}, 3);
        LayerContext context;
        Front front = addSource(context, x, source);
        // Counts builds whose source entry is in a blocked layout.
        if (isBlocked(context.back().out_md)) ++blockedInputs;
        const size_t before = context.size();
        ConvLayer conv = addConvLayer(context, k.oc, {k.kh, k.kw}, {k.sh, k.sw}, {k.ph, k.pw}, k.groups, k.has_bias,
                                      k.post_op, static_cast<ActivationKind>(k.kind), k.alpha, false, layout);
        // The layout the processor and the channel counts allow is taken, else oneDNN's own choice.
        EXPECT_EQ(conv.layout, effectiveConvLayout(layout, k.c, k.oc, k.groups));
        // When a fixed layout is taken, the output descriptor must equal the one built by tag over
        // the same dims: aBcd8b, aBcd16b, or acdb for channels last.
        if (conv.layout != ConvLayout::any) {
          if (conv.layout != ConvLayout::channels_last) ++(conv.layout == ConvLayout::blocked8 ? blocked8 : blocked16);
          dnnl_memory_desc_t want{};
          dnnl_memory_desc_init_by_tag(&want, 4, context.back().out_md.dims, dnnl_f32,
                                       conv.layout == ConvLayout::blocked8    ? dnnl_aBcd8b
                                       : conv.layout == ConvLayout::blocked16 ? dnnl_aBcd16b
                                                                              : dnnl_acdb);
          EXPECT_EQ(dnnl_memory_desc_equal(&context.back().out_md, &want), 1);
        }
        // Weights are [OC, C / groups, KH, KW], the order referenceConv reads.
        const Tensor w = patternTensor({k.oc, k.c / k.groups, k.kh, k.kw}, 5);
        const Tensor b = patternTensor({k.oc}, 7);
        setConvWeights(conv, w, false);
        // The bias is loaded only when the case has one; the reference reads b only in that case.
        if (k.has_bias) setConvBias(conv, b);
        // Building adds exactly one entry, and it is the convolution.
        ASSERT_EQ(context.size(), before + 1);
        EXPECT_EQ(context.back().layer_type, LayerType::layer_conv);
        // The front runs after the build and weight loads and before the forward, since the
        // convolution reads its output memory.
        runFront(front);
        const Tensor y = forwardConv(conv, true, false);
        EXPECT_TRUE(allClose(y, referenceConv(k, x, w, b)));
        // The entry's recorded dims match the fetched result's shape.
        for (int d = 0; d < 4; ++d) EXPECT_EQ(context.back().dims[d], y.shape[d]);
      }
    }
  }
  EXPECT_GT(blockedInputs, 0) << "no case ran on a blocked layout";
  // With AVX2 the 8-channel blocks are taken, with AVX-512 the 16-channel ones too; elsewhere every layer keeps
  // oneDNN's choice.
  const unsigned isa = static_cast<unsigned>(dnnl_get_effective_cpu_isa());
  const unsigned avx2 = static_cast<unsigned>(dnnl_cpu_isa_avx2);
  const unsigned avx512 = static_cast<unsigned>(dnnl_cpu_isa_avx512_core);
  if ((isa & avx2) == avx2) {
    EXPECT_GT(blocked8, 0);
  }
  if ((isa & avx512) == avx512) {
    EXPECT_GT(blocked16, 0);
  }
}

// From 48 x 64 with kernel 3, stride 2, padding 1: (48 + 2 - 3) / 2 + 1 = 24 and (64 + 2 - 3) / 2
// + 1 = 32. A plain convolution has 4-d weights with a zero fifth slot; the depthwise one, 8
// groups over 8 channels, has 5-d grouped weights {8, 1, 1, 3, 3}.
TEST(ConvLayer, OutputSizesAndWeightDims) {
  LayerContext context;
  InputLayer input = addInputLayer(context, zeros({1, 3, 48, 64}), false);
  ConvLayer strided = addConvLayer(context, 8, {3, 3}, {2, 2}, {1, 1}, 1, false, false,
                                   ActivationKind::activation_relu, 0.0, false);
  EXPECT_EQ(strided.dst_dims, (std::array<int64_t, 4>{1, 8, 24, 32}));
  EXPECT_EQ(strided.weights_dims, (std::array<int64_t, 5>{8, 3, 3, 3, 0}));
  ConvLayer depthwise = addConvLayer(context, 8, {3, 3}, {1, 1}, {1, 1}, 8, false, false,
                                     ActivationKind::activation_relu, 0.0, false);
  EXPECT_EQ(depthwise.weights_dims, (std::array<int64_t, 5>{8, 1, 1, 3, 3}));
  EXPECT_EQ(shapeOf(depthwise.weights), (Shape{8, 1, 1, 3, 3}));
  EXPECT_EQ(depthwise.dst_dims, (std::array<int64_t, 4>{1, 8, 24, 32}));
}

// Each bad parameter is refused with value_error at build time and no entry is added. Example: a 9
// x 9 kernel on a 6 x 6 input without padding leaves no output; 3 groups do not divide 8 channels
// and 4 do not divide 6 outputs.
TEST(ConvLayer, BadShapesAreRefusedAtBuildTime) {
  struct Row {
    const char* name;
    int64_t oc, kh, stride, pad, groups;
  };
  static const Row rows[] = {
      {"kernel larger than the padded input", 4, 9, 1, 0, 1},
      {"groups do not divide the channels", 4, 3, 1, 1, 3},
      {"groups do not divide the outputs", 6, 3, 1, 1, 4},
      {"zero groups", 4, 3, 1, 1, 0},
      {"zero stride", 4, 3, 0, 1, 1},
      {"negative padding", 4, 3, 1, -1, 1},
      {"no output channels", 0, 3, 1, 1, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    LayerContext context;
    InputLayer input = addInputLayer(context, zeros({1, 8, 6, 6}), false);
    try {
      addConvLayer(context, r.oc, {r.kh, r.kh}, {r.stride, r.stride}, {r.pad, r.pad}, r.groups, false, false,
                   ActivationKind::activation_relu, 0.0, false);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind, ErrorKind::value_error) << e.what();
    }
    EXPECT_EQ(context.size(), 1u);
  }
}

// An identity 1x1 convolution over a constant input: the first fetch gives 1. After new input of
// 5, a forward without fetch gives an empty tensor with rank 0, and the next fetched forward shows
// up in the earlier `first` tensor too, since both share the layer's destination.
TEST(ConvLayer, FetchSharesTheDestinationAndNoFetchGivesEmpty) {
  LayerContext context;
  InputLayer input = addInputLayer(context, filled({1, 2, 3, 3}, 1.0), false);
  ConvLayer conv = addConvLayer(context, 2, {1, 1}, {1, 1}, {0, 0}, 1, false, false, ActivationKind::activation_relu,
                                0.0, false);
  // Identity weights: 1 on the diagonal of the 2 x 2 channel matrix.
  Tensor eye = zeros({2, 2, 1, 1});
  at<float>(eye, {0, 0, 0, 0}) = 1.0f;
  at<float>(eye, {1, 1, 0, 0}) = 1.0f;
  setConvWeights(conv, eye, false);
  const Tensor first = forwardConv(conv, true, false);
  EXPECT_EQ(at<float>(first, {0, 1, 2, 2}), 1.0f);
  // The convolution reads the input buffer on its next forward, so the new values reach it without
  // rebuilding.
  setInputTensor(input, filled({1, 2, 3, 3}, 5.0), false, false);
  const Tensor none = forwardConv(conv, false, false);
  EXPECT_TRUE(isEmpty(none));
  EXPECT_EQ(none.ndim, 0);
  forwardConv(conv, true, false);
  // The earlier result shares the layer's destination tensor and shows the second pass.
  EXPECT_EQ(at<float>(first, {0, 1, 2, 2}), 5.0f);
}

TEST(ConvLayer, CopiesShareWeightsAndOneDnnObjects) {
  LayerContext context;
  InputLayer input = addInputLayer(context, filled({1, 1, 2, 2}, 1.0), false);
  ConvLayer conv = addConvLayer(context, 1, {1, 1}, {1, 1}, {0, 0}, 1, true, false, ActivationKind::activation_relu,
                                0.0, false);
  ConvLayer copy = copyConvLayer(conv);
  setConvWeights(copy, fromVector(std::vector<float>{3.0f}, {1}), false);
  setConvBias(copy, fromVector(std::vector<float>{0.5f}, {1}));
  EXPECT_EQ(copy.primitive.get(), conv.primitive.get());
  EXPECT_EQ(at<float>(conv.weights, {0, 0, 0, 0}), 3.0f);
  EXPECT_TRUE(allClose(forwardConv(conv, true, false), filled({1, 1, 2, 2}, 3.5)));
  releaseConvLayer(copy);
  EXPECT_EQ(copy.primitive, nullptr);
  EXPECT_TRUE(allClose(forwardConv(conv, true, false), filled({1, 1, 2, 2}, 3.5)));
}

// Three rows: depthwise without bias, plain 3-to-16 with bias, plain 16-to-8 without bias. The
// folded weights and bias must give convolution, batch norm and ReLU in one pass, to 1e-4.
TEST(ConvBnLayer, FoldedLayerMatchesConvolutionThenBatchNorm) {
  // Depthwise and plain, with and without a convolution bias; the folded layer runs one convolution.
  struct Row {
    int64_t c, oc, groups;
    bool has_bias;
  };
  static const Row rows[] = {{8, 8, 8, false}, {3, 16, 1, true}, {16, 8, 1, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE("c " + std::to_string(r.c) + " oc " + std::to_string(r.oc) + " groups " + std::to_string(r.groups));
    const Tensor x = patternTensor({1, r.c, 6, 5}, 11);
    LayerContext context;
    InputLayer input = addInputLayer(context, x, false);
    ConvBnLayer layer = addConvBnLayer(context, r.oc, {3, 3}, {1, 1}, {1, 1}, r.groups, r.has_bias, true,
                                       ActivationKind::activation_relu, 0.0f, 1e-5, false);
    const Tensor w = patternTensor({r.oc, r.c / r.groups, 3, 3}, 12);
    // Without a convolution bias, zeros take its place, so folding and the reference both add
    // nothing.
    const Tensor b0 = r.has_bias ? patternTensor({r.oc}, 13) : zeros({r.oc});
    const Tensor gamma = patternTensor({r.oc}, 14), beta = patternTensor({r.oc}, 15), mean = patternTensor({r.oc}, 16);
    // patternTensor values lie in [-2, 2), so 0.25 times them plus 1 lies in [0.5, 1.5): the
    // square root below stays real.
    const Tensor var = addScalar(mulScalar(patternTensor({r.oc}, 17), 0.25), 1.0);  // positive
    const FoldedConvBn folded = foldBatchNorm(w, b0, gamma, beta, mean, var, r.oc, 1e-5);
    setConvBnWeights(layer, folded.weights, false);
    setConvBnBias(layer, folded.bias);
    // Reference: convolution with the raw weights, then the batch norm, then ReLU.
    const ConvCase k{1, r.c, 6, 5, r.oc, 3, 3, 1, 1, 1, 1, r.groups, true, false, 1, 0.0};
    Tensor y = referenceConv(k, x, w, b0);
    for (int64_t o = 0; o < r.oc; ++o)
      for (int64_t i = 0; i < 6; ++i)
        for (int64_t j = 0; j < 5; ++j) {
          // Batch norm with the raw statistics: (y - mean) / sqrt(var + eps) * gamma + beta.
          const double v = (at<float>(y, {0, o, i, j}) - at<float>(mean, {o})) /
                               std::sqrt(at<float>(var, {o}) + 1e-5) * at<float>(gamma, {o}) +
                           at<float>(beta, {o});
          at<float>(y, {0, o, i, j}) = static_cast<float>(std::max(v, 0.0));
        }
    EXPECT_TRUE(allClose(forwardConvBn(layer, true, false), y, 1e-4, 1e-4));
  }
}

// Factor 2 / sqrt(3 + 1e-5) is about 1.1547; the weight becomes 2 * 1.1547 = 2.30940 and the bias
// 1 - 0.5 * 1.1547 = 0.42265. Checked for exact float equality.
TEST(ConvBnLayer, FoldingWorkedExampleToTheLastBit) {
  const FoldedConvBn f =
      foldBatchNorm(fromVector(std::vector<float>{2.0f}, {1, 1, 1, 1}), zeros({1}), fromVector(std::vector<float>{2.0f}, {1}),
                    fromVector(std::vector<float>{1.0f}, {1}), fromVector(std::vector<float>{0.5f}, {1}),
                    fromVector(std::vector<float>{3.0f}, {1}), 1, 1e-5);
  EXPECT_EQ(at<float>(f.weights, {0, 0, 0, 0}), 2.30939722f);
  EXPECT_EQ(at<float>(f.bias, {0}), 0.422650874f);
  // A zero weight becomes 1e-7 rounded to float32.
  const FoldedConvBn z =
      foldBatchNorm(zeros({1, 1, 1, 1}), zeros({1}), filled({1}, 2.0), filled({1}, 1.0), filled({1}, 0.5),
                    filled({1}, 3.0), 1, 1e-5);
  // A folded weight of zero must come out as this value, not as 0.
  EXPECT_EQ(static_cast<double>(at<float>(z.weights, {0, 0, 0, 0})), 1.0000000116860974e-07);
  // The convolution bias enters as b0 * factor before the shift.
  const FoldedConvBn withBias =
      foldBatchNorm(filled({1, 1, 1, 1}, 2.0), filled({1}, 1.0), filled({1}, 2.0), filled({1}, 1.0), filled({1}, 0.5),
                    filled({1}, 3.0), 1, 1e-5);
  // With b0 = 1 the bias gains 1 * 1.1547 on top of the 0.42265 above.
  EXPECT_NEAR(at<float>(withBias.bias, {0}), 1.15469861 + 0.422650695, 1e-6);
}

// Weights must be rank 4 with OC (here 4) as the first extent; each other shape gives value_error.
TEST(ConvBnLayer, WeightsMustBeRankFourWithOcRows) {
  struct Row {
    const char* name;
    Shape shape;
  };
  static const Row rows[] = {{"rank 2", {4, 9}}, {"first extent not OC", {2, 2, 3, 3}}, {"rank 5", {4, 1, 1, 3, 3}}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    try {
      foldBatchNorm(zeros(r.shape), zeros({4}), zeros({4}), zeros({4}), zeros({4}), filled({4}, 1.0), 4, 1e-5);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind, ErrorKind::value_error);
    }
  }
}

// Entries: 0 the input, 1 an identity convolution, 2 a copy of entry 0 so that the next
// convolution reads the input again, 3 a convolution with weights 2, and 4 the sum of entries 1
// and 3. The sum shares entry 1's memory and writes its result there.
TEST(BinaryLayer, AddsInPlaceOnPlainAndBlockedMemories) {
  for (int64_t channels : {3, 16}) {
    SCOPED_TRACE("channels " + std::to_string(channels));
    const Tensor x = patternTensor({1, channels, 5, 6}, 21);
    LayerContext context;
    InputLayer input = addInputLayer(context, x, false);
    ConvLayer once = addIdentityConv(context, channels);  // entry 1
    // A copy of entry 0 becomes the last entry, so the next convolution builds on the input.
    context.push_back(context[0]);                         // entry 2: build the second branch on the input again
    ConvLayer twice = addConvLayer(context, channels, {1, 1}, {1, 1}, {0, 0}, 1, false, false,
                                   ActivationKind::activation_relu, 0.0, false);  // entry 3
    Tensor eye2 = zeros({channels, channels, 1, 1});
    for (int64_t c = 0; c < channels; ++c) at<float>(eye2, {c, c, 0, 0}) = 2.0f;
    setConvWeights(twice, eye2, false);
    BinaryLayer sum = addSumLayer(context, 1, -1, 1);
    ASSERT_EQ(context.size(), 5u);
    EXPECT_EQ(context[4].layer_type, LayerType::layer_binary);
    EXPECT_EQ(context[4].out_memory.get(), context[1].out_memory.get());
    EXPECT_EQ(context[4].dims, context[1].dims);
    forwardConv(once, false, false);
    forwardConv(twice, false, false);
    // First run: entry 1 becomes x + 2x = 3x. The fetched second run adds 2x again, 5x.
    EXPECT_TRUE(isEmpty(forwardBinary(sum, false)));
    // The sum replaced the first source: fetching adds once more on top of it.
    EXPECT_TRUE(allClose(forwardBinary(sum, true), mulScalar(x, 5.0)));
  }
}

// Two blocked entries summed into the first: the first run gives x + y, the fetched second x + 2y.
TEST(BinaryLayer, AddsBlockedEntries) {
  const Tensor x = patternTensor({1, 12, 4, 5}, 22), y = patternTensor({1, 12, 4, 5}, 23);
  LayerContext context;
  addBlockedEntry(context, x);
  addBlockedEntry(context, y);
  BinaryLayer sum = addSumLayer(context, 0, 1, 0);
  EXPECT_TRUE(isBlocked(context.back().out_md));
  forwardBinary(sum, false);
  // In place on the first source: a second run adds y once more.
  EXPECT_TRUE(allClose(forwardBinary(sum, true), add(x, mulScalar(y, 2.0))));
}

// Seven inputs filled with 1 to 7 and a sum of -1 (entry 6, value 7) and -6 (entry 1, value 2): 9.
// With 8 entries the range is -8 to 7, so 8, 9, -9 and -100 give index_error and no entry is
// added.
TEST(BinaryLayer, IndicesCountFromTheEndAndOutOfRangeIsRefused) {
  LayerContext context;
  std::vector<InputLayer> inputs;
  for (int i = 0; i < 7; ++i) inputs.push_back(addInputLayer(context, filled({1, 2, 2, 2}, i + 1.0), false));
  BinaryLayer sum = addSumLayer(context, -1, -6, -1);  // entries 6, 1, 6
  EXPECT_EQ(context.size(), 8u);
  EXPECT_EQ(sum.src1_memory.get(), context[1].out_memory.get());
  EXPECT_TRUE(allClose(forwardBinary(sum, true), filled({1, 2, 2, 2}, 9.0)));
  for (int64_t bad : {8, 9, -9, -100}) {
    SCOPED_TRACE(bad);
    try {
      addSumLayer(context, 0, bad, 0);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind, ErrorKind::index_error);
    }
  }
  EXPECT_EQ(context.size(), 8u);
}

// 32 + 12 + 16 = 60 channels, in the order given. The plain run uses negative indices; the others
// use each part's last entry, which for the identity-conv source is its convolution.
TEST(ConcatLayer, JoinsChannelsInOrder) {
  for (Source source : ALL_SOURCES) {
    SCOPED_TRACE(sourceName(source));
    LayerContext context;
    std::vector<Tensor> parts;
    std::vector<Front> fronts;
    std::vector<int64_t> indices;
    const int64_t channels[] = {32, 12, 16};  // 12 leaves a partly filled block in aBcd8b
    for (int i = 0; i < 3; ++i) {
      parts.push_back(patternTensor({1, channels[i], 6, 8}, 30 + i));
      fronts.push_back(addSource(context, parts.back(), source));
      indices.push_back(static_cast<int64_t>(context.size()) - 1);
    }
    if (source == Source::plain) indices = {-3, -2, -1};
    ConcatLayer concat = addConcatLayer(context, indices, false);
    EXPECT_EQ(context.back().layer_type, LayerType::layer_concat);
    EXPECT_EQ(context.back().dims, (std::array<int64_t, 7>{1, 60, 6, 8, 0, 0, 0}));
    for (Front& f : fronts) runFront(f);
    EXPECT_TRUE(allClose(forwardConcat(concat, true, false), ::concat(parts, 1)));
  }
}

// One input is copied unchanged. Zero inputs and eight are refused with value_error, and index 5
// with two entries throws; only the single-input layer is added.
TEST(ConcatLayer, SingleInputCopiesAndBadCountsAreRefused) {
  LayerContext context;
  const Tensor x = patternTensor({1, 4, 3, 3}, 40);
  InputLayer input = addInputLayer(context, x, false);
  ConcatLayer one = addConcatLayer(context, {0}, false);
  EXPECT_TRUE(allClose(forwardConcat(one, true, false), x));
  for (size_t count : {size_t{0}, size_t{8}}) {
    SCOPED_TRACE(count);
    try {
      addConcatLayer(context, std::vector<int64_t>(count, 0), false);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind, ErrorKind::value_error);
    }
  }
  EXPECT_THROW(addConcatLayer(context, {0, 5}, false), Error);
  EXPECT_EQ(context.size(), 2u);
}

// Nearest mode maps output row y of OH to input row round((y + 0.5) * H / OH - 0.5), half-pixel centres (columns
// alike); for whole multiples f that is y div f. The sizes that are not multiples come from the detector at input
// sizes other than 480 x 640 (481 x 641: 16 x 21 to 31 x 41, then 31 x 41 to 61 x 81); odd input extents keep the
// mapping clear of rounding ties.
TEST(ResampleLayer, NearestMatchesPlainLoops) {
  // Rows with size 0 x 0 take the factor; the others give the size with factor 1.0. The last row
  // shrinks 15 x 21 to 7 x 10.
  struct Row {
    int64_t c, h, w, oh, ow;
    double factor;
    Source source;
  };
  static const Row rows[] = {
      {8, 5, 7, 0, 0, 2.0, Source::plain},          {1, 1, 1, 0, 0, 2.0, Source::plain},
      {16, 15, 20, 30, 40, 1.0, Source::preferred}, {16, 4, 6, 0, 0, 3.0, Source::preferred},
      {12, 15, 20, 30, 40, 1.0, Source::blocked8},  {8, 15, 21, 31, 43, 1.0, Source::plain},
      {16, 15, 21, 31, 43, 1.0, Source::preferred}, {12, 15, 21, 31, 43, 1.0, Source::blocked8},
      {16, 16, 21, 31, 41, 1.0, Source::preferred}, {16, 31, 41, 61, 81, 1.0, Source::preferred},
      {8, 15, 21, 7, 10, 1.0, Source::plain},
  };
  // Exact in integers: floor((2y + 1) * in / (2 * out)), which is round-half-up of (y + 0.5) * in / out - 0.5.
  auto nearest = [](int64_t y, int64_t out, int64_t in) { return (2 * y + 1) * in / (2 * out); };
  // Example: 31 rows from 15, y = 30: 61 * 15 / 62 = 14. With factor 2, (2y + 1) * in / (4 in) is
  // y div 2.
  for (const Row& r : rows) {
    SCOPED_TRACE("c " + std::to_string(r.c) + " " + std::to_string(r.h) + "x" + std::to_string(r.w) + " to " +
                 std::to_string(r.oh) + "x" + std::to_string(r.ow) + " factor " + std::to_string(r.factor) + " " +
                 sourceName(r.source));
    const Tensor x = patternTensor({1, r.c, r.h, r.w}, 50);
    LayerContext context;
    Front front = addSource(context, x, r.source);
    ResampleLayer layer =
        addResampleLayer(context, {r.oh, r.ow}, r.factor, ResampleMode::resample_nearest, false);
    // Extents come from dst_dims, so factor rows use the size the layer computed.
    const int64_t oh = layer.dst_dims[2], ow = layer.dst_dims[3];
    EXPECT_EQ(context.back().layer_type, LayerType::layer_resample);
    Tensor expected = zeros({1, r.c, oh, ow});
    for (int64_t c = 0; c < r.c; ++c)
      for (int64_t y = 0; y < oh; ++y)
        for (int64_t xx = 0; xx < ow; ++xx)
          at<float>(expected, {0, c, y, xx}) = at<float>(x, {0, c, nearest(y, oh, r.h), nearest(xx, ow, r.w)});
    runFront(front);
    EXPECT_TRUE(allClose(forwardResample(layer, true, false), expected, 0.0, 0.0));
  }
}

// An explicit size wins; 0 x 0 with factor 2 doubles 15 x 20 to 30 x 40, and so does 0 x 50, since
// a half-given size falls back to the factor. 15 * 1.5 = 22.5 fails the H check; 16 x 21 passes H
// (24) and fails W (31.5).
TEST(ResampleLayer, OutputSizeRules) {
  struct Row {
    int64_t h, w, oh, ow;
    double factor;
    int64_t expectH, expectW;  // 0: an assertion failure is expected
    int failLine;
  };
  static const Row rows[] = {
      {15, 20, 30, 40, 1.0, 30, 40, 0}, {15, 20, 0, 0, 2.0, 30, 40, 0}, {15, 20, 0, 50, 2.0, 30, 40, 0},
      {15, 20, 0, 0, 1.5, 0, 0, 51},    {16, 20, 0, 0, 1.5, 24, 30, 0}, {16, 21, 0, 0, 1.5, 0, 0, 52},
      {15, 20, 31, 40, 1.0, 31, 40, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.h) + "x" + std::to_string(r.w) + " size " + std::to_string(r.oh) + "x" +
                 std::to_string(r.ow) + " factor " + std::to_string(r.factor));
    LayerContext context;
    InputLayer input = addInputLayer(context, zeros({1, 2, r.h, r.w}), false);
    if (r.failLine == 0) {
      ResampleLayer layer = addResampleLayer(context, {r.oh, r.ow}, r.factor, ResampleMode::resample_nearest, false);
      EXPECT_EQ(context.back().dims, (std::array<int64_t, 7>{1, 2, r.expectH, r.expectW, 0, 0, 0}));
      EXPECT_EQ(shapeOf(forwardResample(layer, true, false)), (Shape{1, 2, r.expectH, r.expectW}));
    } else {
      try {
        addResampleLayer(context, {r.oh, r.ow}, r.factor, ResampleMode::resample_nearest, false);
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        EXPECT_EQ(e.kind, ErrorKind::assertion_failure);
        // The message names the failed check; the text is compared in full, trailing space
        // included.
        const std::string expected =
            r.failLine == 51
                ? "resampling_dnnl_layer(51, 18) `float(H) * scale_factor - floor(float(H) * scale_factor) == 0.0` "
                : "resampling_dnnl_layer(52, 18) `float(W) * scale_factor - floor(float(W) * scale_factor) == 0.0` ";
        EXPECT_EQ(std::string(e.what()), expected);
      }
      EXPECT_EQ(context.size(), 1u);
    }
  }
  // Factors of 0 or less, negative sizes and unknown modes are refused before oneDNN is asked.
  LayerContext context;
  InputLayer input = addInputLayer(context, zeros({1, 2, 4, 4}), false);
  // Factors 0 and -2, a negative height and mode 2 each throw, and no entry is added.
  for (double factor : {0.0, -2.0}) EXPECT_THROW(addResampleLayer(context, {0, 0}, factor, ResampleMode::resample_nearest, false), Error);
  EXPECT_THROW(addResampleLayer(context, {-4, 8}, 1.0, ResampleMode::resample_nearest, false), Error);
  EXPECT_THROW(addResampleLayer(context, {8, 8}, 1.0, static_cast<ResampleMode>(2), false), Error);
  EXPECT_EQ(context.size(), 1u);
  // Linear mode keeps a constant image constant.
  LayerContext constant;
  InputLayer ones = addInputLayer(constant, filled({1, 2, 4, 4}, 1.5), false);
  // Linear interpolation of a constant image must stay constant when doubled to 8 x 8.
  ResampleLayer linear = addResampleLayer(constant, {8, 8}, 1.0, ResampleMode::resample_linear, false);
  EXPECT_TRUE(allClose(forwardResample(linear, true, false), filled({1, 2, 8, 8}, 1.5)));
}

// 12 channels in aBcd8b leave a partly filled block. Built with the default output, PReLU keeps
// its source's dims and descriptor but writes its own memory. Before slopes are loaded each slope
// is 2.0; a longer slope tensor gives its first C values, and one too short throws.
TEST(PreluLayer, SlopesPerChannelOnPlainAndBlockedInputs) {
  for (Source source : ALL_SOURCES) {
    const int64_t channels = source == Source::plain ? 2 : source == Source::preferred ? 16 : 12;
    SCOPED_TRACE("channels " + std::to_string(channels) + " " + sourceName(source));
    const Tensor x = patternTensor({1, channels, 4, 5}, 60);
    LayerContext context;
    Front front = addSource(context, x, source);
    const LayerDescriptor before = context.back();
    PreluLayer prelu = addPreluLayer(context, false);
    EXPECT_EQ(context.back().layer_type, LayerType::layer_prelu);
    EXPECT_EQ(context.back().dims, before.dims);
    EXPECT_TRUE(dnnl_memory_desc_equal(&context.back().out_md, &before.out_md));
    EXPECT_NE(context.back().out_memory.get(), before.out_memory.get());
    runFront(front);
    // Placeholder slopes are 2.0.
    Tensor expected = clone(x);
    for (float& v : std::span<float>(dataPtr<float>(expected), numel(expected))) v = v > 0 ? v : 2.0f * v;
    EXPECT_TRUE(allClose(forwardPrelu(prelu, true, false), expected, 0.0, 0.0));
    // Loaded slopes; a longer tensor gives its first C values.
    const Tensor slopes = patternTensor({channels + 3}, 61);
    setPreluWeights(prelu, slopes, false);
    expected = clone(x);
    for (int64_t c = 0; c < channels; ++c)
      for (int64_t i = 0; i < 4; ++i)
        for (int64_t j = 0; j < 5; ++j) {
          const float v = at<float>(x, {0, c, i, j});
          at<float>(expected, {0, c, i, j}) = v > 0 ? v : at<float>(slopes, {c}) * v;
        }
    EXPECT_TRUE(allClose(forwardPrelu(prelu, true, false), expected, 1e-6, 0.0));
    EXPECT_THROW(setPreluWeights(prelu, zeros({channels - 1}), false), Error);
  }
}

// In place: the PReLU entry shares its source's memory and has no destination buffer of its own.
TEST(PreluLayer, InPlaceOverwritesItsInputWithTheSameValues) {
  for (Source source : ALL_SOURCES) {
    SCOPED_TRACE(sourceName(source));
    const int64_t channels = 16;
    const Tensor x = patternTensor({1, channels, 4, 5}, 62);
    LayerContext context;
    Front front = addSource(context, x, source);
    const LayerDescriptor before = context.back();
    PreluLayer prelu = addPreluLayer(context, false, PreluOutput::in_place);
    EXPECT_EQ(context.back().layer_type, LayerType::layer_prelu);
    EXPECT_EQ(context.back().out_memory.get(), before.out_memory.get());
    EXPECT_EQ(prelu.dst_buffer, nullptr);
    const Tensor slopes = patternTensor({channels}, 63);
    setPreluWeights(prelu, slopes, false);
    Tensor expected = clone(x);
    for (int64_t c = 0; c < channels; ++c)
      for (int64_t i = 0; i < 4; ++i)
        for (int64_t j = 0; j < 5; ++j) {
          const float v = at<float>(x, {0, c, i, j});
          at<float>(expected, {0, c, i, j}) = v > 0 ? v : at<float>(slopes, {c}) * v;
        }
    // Twice where a producer writes the input again before each pass (the aBcd8b entry has none): the second pass
    // must not see the first one's output.
    const int passes = source == Source::blocked8 ? 1 : 2;
    for (int pass = 0; pass < passes; ++pass) {
      // The plain input buffer now holds the last pass's output, so x is written again; the
      // identity convolution rewrites its own output when run.
      if (source == Source::plain) setInputTensor(front.input, x, false, false);
      runFront(front);
      EXPECT_TRUE(allClose(forwardPrelu(prelu, true, false), expected, 0.0, 0.0));
    }
  }
}

// Slopes 0.25 and 0.5: -4 gives -1 in channel 0 and -2 in channel 1; 3 and 0 pass through.
TEST(PreluLayer, WorkedExample) {
  Tensor x = zeros({1, 2, 1, 3});
  const float values[] = {-4.0f, 3.0f, 0.0f, -4.0f, 3.0f, 0.0f};
  std::copy(values, values + 6, dataPtr<float>(x));
  LayerContext context;
  InputLayer input = addInputLayer(context, x, false);
  PreluLayer prelu = addPreluLayer(context, false);
  setPreluWeights(prelu, fromVector(std::vector<float>{0.25f, 0.5f}, {2}), false);
  EXPECT_EQ(toVector<float>(forwardPrelu(prelu, true, false)), (std::vector<float>{-1.0f, 3.0f, 0.0f, -2.0f, 3.0f, 0.0f}));
}

// Rows give kind, alpha and beta. Kind 4 with beta 3 must still clip at 6, since the reference
// reads no beta.
TEST(ActivationLayer, EachKindMatchesItsFormula) {
  struct Row {
    uint8_t kind;
    double alpha, beta;
  };
  static const Row rows[] = {{0, 0.0, 0.0}, {1, 0.0, 0.0}, {1, 0.1, 0.0}, {2, 0.0, 0.0}, {3, 1.0, 0.0}, {4, 0.1, 3.0}};
  for (Source source : ALL_SOURCES) {
    for (const Row& r : rows) {
      SCOPED_TRACE("kind " + std::to_string(r.kind) + " alpha " + std::to_string(r.alpha) + " " + sourceName(source));
      const int64_t channels = source == Source::plain ? 3 : source == Source::preferred ? 16 : 12;
      // patternTensor values lie in [-2, 2), so these lie in [-8, 8) and relu6 clips some.
      Tensor x = mulScalar(patternTensor({1, channels, 3, 4}, 70), 4.0);  // [-8, 8): relu6 clips
      LayerContext context;
      Front front = addSource(context, x, source);
      ActivationLayer act = addActivationLayer(context, static_cast<ActivationKind>(r.kind), r.alpha, r.beta, false);
      EXPECT_EQ(context.back().layer_type, LayerType::layer_activation);
      runFront(front);
      Tensor expected = clone(x);
      for (float& v : std::span<float>(dataPtr<float>(expected), numel(expected)))
        v = static_cast<float>(activate(r.kind, v, r.alpha));
      EXPECT_TRUE(allClose(forwardActivation(act, true, false), expected, 1e-5, 1e-5));
      // The input memory is left as it was: a second pass gives the same result.
      EXPECT_TRUE(allClose(forwardActivation(act, true, false), expected, 1e-5, 1e-5));
    }
  }
}

// Three activations on one input, each built on a copy of entry 0. ReLU maps -3 to 0; relu6 clips
// 7 to 6 and sends -3 to 0 with alpha 0.1; logistic of 0 is 0.5. Kind 5 and a batch of 2 are
// refused.
TEST(ActivationLayer, WorkedValuesAndRefusals) {
  LayerContext context;
  InputLayer input = addInputLayer(context, fromVector(std::vector<float>{-3.0f, 2.5f, 7.0f, 0.0f}, {1, 4, 1, 1}), false);
  ActivationLayer relu = addActivationLayer(context, ActivationKind::activation_relu, 0.0, 0.0, false);
  context.push_back(context[0]);
  ActivationLayer six = addActivationLayer(context, ActivationKind::activation_relu6, 0.1, 0.0, false);
  context.push_back(context[0]);
  ActivationLayer logistic = addActivationLayer(context, ActivationKind::activation_logistic, 0.0, 0.0, false);
  EXPECT_EQ(toVector<float>(forwardActivation(relu, true, false)), (std::vector<float>{0.0f, 2.5f, 7.0f, 0.0f}));
  EXPECT_EQ(toVector<float>(forwardActivation(six, true, false)), (std::vector<float>{0.0f, 2.5f, 6.0f, 0.0f}));
  EXPECT_FLOAT_EQ(toVector<float>(forwardActivation(logistic, true, false))[3], 0.5f);

  EXPECT_THROW(addActivationLayer(context, static_cast<ActivationKind>(5), 0.0, 0.0, false), Error);
  LayerContext batch2;
  InputLayer two = addInputLayer(batch2, zeros({2, 3, 2, 2}), false);
  try {
    addActivationLayer(batch2, ActivationKind::activation_relu, 0.0, 0.0, false);
    ADD_FAILURE() << "no error for batch 2";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind, ErrorKind::value_error);
  }
  EXPECT_EQ(batch2.size(), 1u);
}

// Weights [[1, 2], [3, 4], [5, 6]] on an input of ones. With transpose each output sums a row: 3,
// 7, 11; without it the 6 values read as [in, out] and each output sums a column: 1 + 4, 2 + 5, 3
// + 6.
TEST(LinearLayer, WorkedExamplesWithAndWithoutTranspose) {
  const Tensor file = fromVector(std::vector<float>{1, 2, 3, 4, 5, 6}, {3, 2});  // [out, in]
  for (bool transpose : {true, false}) {
    SCOPED_TRACE(transpose ? "transpose" : "storage order");
    LayerContext context;
    InputLayer input = addInputLayer(context, filled({1, 2}, 1.0), false);
    EXPECT_EQ(context.back().dims_len, 2);
    LinearLayer linear = addLinearLayer(context, 3, false, false);
    EXPECT_EQ(context.back().layer_type, LayerType::layer_linear);
    EXPECT_EQ(context.back().dims, (std::array<int64_t, 7>{1, 3, 0, 0, 0, 0, 0}));
    setLinearWeights(linear, file, transpose);
    const std::vector<float> expected = transpose ? std::vector<float>{3, 7, 11} : std::vector<float>{5, 7, 9};
    EXPECT_EQ(toVector<float>(forwardLinear(linear, true, false)), expected);
  }
}

// The reshape from [1, 16, 1, 1] to [1, 16] shares the convolution's memory, whatever layout it
// has; the linear layer must still give b + W x.
TEST(LinearLayer, MatchesMatmulAfterReshapeOfABlockedOutput) {
  const int64_t in = 16, out = 24;
  const Tensor x = patternTensor({1, in, 1, 1}, 80);
  LayerContext context;
  InputLayer input = addInputLayer(context, x, false);
  ConvLayer front = addIdentityConv(context, in);
  const MemoryRef convMemory = context.back().out_memory;
  ReshapeLayer flat = addReshapeLayer(context, {1, in});
  EXPECT_EQ(context.back().layer_type, LayerType::layer_reshape);
  EXPECT_EQ(context.back().dims_len, 2);
  EXPECT_EQ(context.back().dims, (std::array<int64_t, 7>{1, in, 0, 0, 0, 0, 0}));
  EXPECT_EQ(context.back().out_memory.get(), convMemory.get());
  LinearLayer linear = addLinearLayer(context, out, true, false);
  const Tensor w = patternTensor({out, in}, 81);
  const Tensor b = patternTensor({out}, 82);
  setLinearWeights(linear, w, true);
  setLinearBias(linear, b);
  forwardConv(front, false, false);
  // A reshape gives an empty result even with fetch set.
  EXPECT_TRUE(isEmpty(forwardReshape(flat, true, false)));
  Tensor expected = zeros({1, out});
  for (int64_t o = 0; o < out; ++o) {
    double s = at<float>(b, {o});
    for (int64_t i = 0; i < in; ++i) s += static_cast<double>(at<float>(x, {0, i, 0, 0})) * at<float>(w, {o, i});
    at<float>(expected, {0, o}) = static_cast<float>(s);
  }
  EXPECT_TRUE(allClose(forwardLinear(linear, true, false), expected));
}

// With transpose the weights must be 2-d [out, in] = [3, 2], so a flat 6 and [2, 3] are refused;
// in storage order 5 values are too few for 6. A bias of 2 for 3 outputs, zero outputs and a
// rank-4 input also throw.
TEST(LinearLayer, RefusesWeightsThatDoNotFit) {
  LayerContext context;
  InputLayer input = addInputLayer(context, filled({1, 2}, 1.0), false);
  LinearLayer linear = addLinearLayer(context, 3, false, false);
  struct Row {
    const char* name;
    Shape shape;
    bool transpose;
  };
  static const Row rows[] = {
      {"transpose of a flat blob", {6}, true},
      {"transpose of [in, out]", {2, 3}, true},
      {"too few values", {5}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    try {
      setLinearWeights(linear, zeros(r.shape), r.transpose);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind, ErrorKind::value_error);
    }
  }
  EXPECT_THROW(setLinearBias(linear, zeros({2})), Error);
  EXPECT_THROW(addLinearLayer(context, 0, false, false), Error);
  LayerContext image;
  InputLayer four = addInputLayer(image, zeros({1, 2, 2, 2}), false);
  EXPECT_THROW(addLinearLayer(image, 3, false, false), Error);
}

// The reshape shares its source's memory. Empty dims, eight dims, 511 elements for 512, and a zero
// extent are each refused, and the context stays at two entries.
TEST(ReshapeLayer, CountsAndElementCountsAreChecked) {
  LayerContext context;
  InputLayer input = addInputLayer(context, zeros({1, 512, 1, 1}), false);
  ReshapeLayer flat = addReshapeLayer(context, {1, 512});
  EXPECT_EQ(context.back().dims, (std::array<int64_t, 7>{1, 512, 0, 0, 0, 0, 0}));
  EXPECT_EQ(context.back().out_memory.get(), context[0].out_memory.get());
  for (const std::vector<int64_t>& dims : {std::vector<int64_t>{}, std::vector<int64_t>(8, 1),
                                          std::vector<int64_t>{1, 511}, std::vector<int64_t>{0, 512}}) {
    SCOPED_TRACE(dims.size());
    try {
      addReshapeLayer(context, dims);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind, ErrorKind::value_error);
    }
  }
  EXPECT_EQ(context.size(), 2u);
}
