/*
 * Builds a oneDNN forward-inference convolution on top of the previous layer's output and runs it.
 * setupConvLayer first checks the shape. It then lets oneDNN pick the primitive's layouts and
 * wires plain user tensors (weights, bias, destination) to the primitive's internal memories,
 * reordering wherever the chosen layout differs. The weight setters and file loaders refill the
 * plain weights and push them into the internal layout, so they only work on a layer that setup
 * has built. forwardConv reads the previous output directly when its descriptor matches the
 * primitive's source, and otherwise reorders it first. It reorders the result back into the plain
 * destination tensor only when asked to fetch.
 */
#include "layers/conv_layer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "platform/errors.h"

namespace {

// Formats a pair for error messages, e.g. {3, 3} gives "3 x 3".
std::string dimsText(const Dims2& d) { return std::to_string(d[0]) + " x " + std::to_string(d[1]); }

// Maps an activation code to an eltwise algorithm: 0 tanh, 2 logistic, 3 swish, and 4 bounded ReLU
// with alpha overwritten to 6. Code 1 and every other code give plain ReLU with the caller's alpha
// left as it is. alpha is taken by reference so that the bounded case can change the value the
// post-op receives.
dnnl_alg_kind_t postOpAlgorithm(ActivationKind activation, double& alpha) {
  switch (static_cast<uint8_t>(activation)) {
    case 0: return dnnl_eltwise_tanh;
    case 2: return dnnl_eltwise_logistic;
    case 3: return dnnl_eltwise_swish;
    case 4: alpha = 6.0; return dnnl_eltwise_bounded_relu;
    default: return dnnl_eltwise_relu;
  }
}

// Product of the weight dims. With groups 1 only the first four count, because the fifth slot
// holds 0 and would zero the product; e.g. [64, 3, 7, 7, 0] gives 9408.
int64_t weightCount(const ConvLayer& layer) {
  int64_t n = 1;
  const int rank = layer.groups == 1 ? 4 : 5;
  for (int d = 0; d < rank; ++d) n *= layer.weights_dims[d];
  return n;
}

// Log prefixes handed to plainReorder for a per-pass source reorder, a destination fetch and a
// weights load.
const ReorderTags PASS_REORDER_TAGS{"[REORDER_PD]: ", "[REORDER_PRIMITIVE]: ", "[REORDER_PRIMITIVE_EXEC]: ",
                                    "[PRIMITIVE_DESC_REORDER_DESTROYED]: ", "[REORDER_PRIM_DESTROY]: "};
const ReorderTags FETCH_REORDER_TAGS{"[REORDER_PD]: ", "[REORDER_PRIMITIVE]: ", "[REORDER_EXEC_DST]: ",
                                     "[PRIMITIVE_DESC_REORDER_DESTROYED]: ", "[REORDER_PRIM_DESTROY]: "};
const ReorderTags WEIGHTS_REORDER_TAGS{"[REORDER_PD]: ", "[REORDER_PRIMITIVE]: ", "[REORDER_PRIMITIVE_EXEC]: ",
                                       nullptr, nullptr};

// The destination tag of a layout.
dnnl_format_tag_t blockTag(ConvLayout layout) {
  // `any` and `blocked` fall to format_tag_any, leaving the choice to oneDNN.
  switch (layout) {
    case ConvLayout::blocked8: return dnnl_aBcd8b;
    case ConvLayout::blocked16: return dnnl_aBcd16b;
    case ConvLayout::channels_last: return dnnl_acdb;
    default: return dnnl_format_tag_any;
  }
}

// The source tag of a layout: a source of fewer than 4 channels (an image) is left to oneDNN.
dnnl_format_tag_t sourceTag(ConvLayout layout, int64_t C) { return C >= 4 ? blockTag(layout) : dnnl_format_tag_any; }

// Treats the ISA values as bit sets: wanted counts as present when every one of its bits is set in
// the ISA oneDNN actually uses.
bool hasIsa(dnnl_cpu_isa_t wanted) {
  const unsigned isa = static_cast<unsigned>(dnnl_get_effective_cpu_isa());
  return (isa & static_cast<unsigned>(wanted)) == static_cast<unsigned>(wanted);
}

}  // namespace

// channels_last is granted on every processor. A blocked layout also needs groups 1 or depthwise
// (groups equal to both channel counts) plus the vector width. E.g. `blocked` with 32 in, 32 out
// and groups 32 on an AVX2-only processor gives blocked8; with groups 2 it gives any.
ConvLayout effectiveConvLayout(ConvLayout asked, int64_t in_channels, int64_t out_channels, int64_t groups) {
  if (asked == ConvLayout::channels_last) return ConvLayout::channels_last;
  const bool plainOrDepthwise = groups == 1 || (groups == in_channels && groups == out_channels);
  if (asked == ConvLayout::any || !plainOrDepthwise) return ConvLayout::any;
  const bool avx512 = hasIsa(dnnl_cpu_isa_avx512_core);
  const bool avx2 = hasIsa(dnnl_cpu_isa_avx2);
  switch (asked) {
    case ConvLayout::blocked16: return avx512 ? ConvLayout::blocked16 : ConvLayout::any;
    case ConvLayout::blocked8: return avx2 ? ConvLayout::blocked8 : ConvLayout::any;
    case ConvLayout::blocked:
      return avx512 ? ConvLayout::blocked16 : avx2 ? ConvLayout::blocked8 : ConvLayout::any;
    default: return ConvLayout::any;
  }
}

// Reads the last entry's dims as N, C, H, W and passes them in setupConvLayer's N, H, W, C order.
// The new entry exposes the primitive's internal destination, so the next layer can read it
// without a reorder when layouts agree.
ConvLayer addConvLayer(LayerContext& context, int64_t out_channels, Dims2 kernel, Dims2 stride, Dims2 padding,
                       int64_t groups, bool has_bias, bool with_post_op, ActivationKind activation, double alpha,
                       bool verbose, ConvLayout layout) {
  const LayerDescriptor& input = lastEntry(context);
  if (input.dims_len != 4)
    raiseError(ErrorKind::value_error, "addConvLayer needs an N, C, H, W input, got rank " +
                                           std::to_string(input.dims_len));
  ConvLayer layer = setupConvLayer(input.dims[0], input.dims[2], input.dims[3], input.dims[1], out_channels, kernel,
                                   stride, padding, groups, has_bias, input.out_md, input.out_memory, with_post_op,
                                   activation, alpha, verbose, layout);
  LayerDescriptor entry;
  entry.dims_len = 4;
  std::copy(layer.dst_dims.begin(), layer.dst_dims.end(), entry.dims.begin());
  entry.layer_type = LayerType::layer_conv;
  entry.out_md = layer.internal_dst_md;
  entry.out_memory = layer.internal_dst_memory;
  context.push_back(entry);
  return layer;
}

ConvLayer setupConvLayer(int64_t N, int64_t H, int64_t W, int64_t C, int64_t out_channels, Dims2 kernel, Dims2 stride,
                         Dims2 padding, int64_t groups, bool has_bias, const dnnl_memory_desc_t& previous_md,
                         const MemoryRef& previous_memory, bool with_post_op, ActivationKind activation,
                         double alpha, bool verbose, ConvLayout layout) {
  // Shapes the primitive cannot take are refused here with a clear message.
  if (N < 1 || C < 1 || H < 1 || W < 1 || out_channels < 1)
    raiseError(ErrorKind::value_error, "convolution: bad input [" + std::to_string(N) + ", " + std::to_string(C) +
                                           ", " + std::to_string(H) + ", " + std::to_string(W) + "] or out channels " +
                                           std::to_string(out_channels));
  if (kernel[0] < 1 || kernel[1] < 1 || stride[0] < 1 || stride[1] < 1 || padding[0] < 0 || padding[1] < 0)
    raiseError(ErrorKind::value_error, "convolution: bad kernel " + dimsText(kernel) + ", stride " + dimsText(stride) +
                                           " or padding " + dimsText(padding));
  if (groups < 1 || C % groups != 0 || out_channels % groups != 0)
    raiseError(ErrorKind::value_error, "convolution: groups " + std::to_string(groups) + " do not divide " +
                                           std::to_string(C) + " input and " + std::to_string(out_channels) +
                                           " output channels");
  // E.g. H 224, padding 3, kernel 7, stride 2: (224 + 6 - 7) / 2 + 1 = 112.
  const int64_t OH = (H + 2 * padding[0] - kernel[0]) / stride[0] + 1;
  const int64_t OW = (W + 2 * padding[1] - kernel[1]) / stride[1] + 1;
  // The first two tests are needed because division truncates toward zero. For example, H 1,
  // padding 0, kernel 2, stride 2 gives (1 - 2) / 2 + 1 = 1 even though the kernel does not fit.
  if (H + 2 * padding[0] < kernel[0] || W + 2 * padding[1] < kernel[1] || OH < 1 || OW < 1)
    raiseError(ErrorKind::value_error, "convolution: kernel " + dimsText(kernel) + " does not fit the padded input " +
                                           std::to_string(H) + " x " + std::to_string(W));

  ConvLayer layer;
  const dnnl_alg_kind_t algorithm = postOpAlgorithm(activation, alpha);

  layer.src_dims = {N, C, H, W};
  layer.dst_dims = {N, out_channels, OH, OW};
  // Grouped weights split the channels per group, e.g. OC 64, C 32, groups 4 gives [4, 16, 8, KH,
  // KW]. The plain shape leaves the fifth slot 0, and weightsShape below takes only the first
  // four.
  if (groups == 1)
    layer.weights_dims = {out_channels, C, kernel[0], kernel[1], 0};
  else
    layer.weights_dims = {groups, out_channels / groups, C / groups, kernel[0], kernel[1]};
  layer.padding_l = padding;
  layer.padding_r = padding;
  layer.strides = stride;
  layer.groups = groups;
  layer.bias_dims = {out_channels};
  layer.has_bias = has_bias;
  const int weightsRank = groups == 1 ? 4 : 5;
  const Shape weightsShape(layer.weights_dims.begin(), layer.weights_dims.begin() + weightsRank);
  // The tensors are allocated before the memories so that the user memories can lie over their
  // storage. The weights stay random until they are set or loaded.
  layer.dst_tensor = filled({N, out_channels, OH, OW}, 1.0);
  layer.weights = randomNormal(weightsShape, 0.0f, 0.03f);
  layer.bias = zeros({out_channels});

  layer.engine = createCpuEngine("[ENGINE CREATION]: ", verbose);
  layer.stream = createStream(layer.engine, "[STREAM CREATION]: ", verbose);

  // The layout is resolved before any descriptor is made, and layer.layout records the granted
  // one.
  layout = effectiveConvLayout(layout, C, out_channels, groups);
  layer.layout = layout;
  const dnnl_format_tag_t srcTag = sourceTag(layout, C);
  const dnnl_format_tag_t dstTag = blockTag(layout);
  const dnnl_memory_desc_t srcMd = initMemoryDesc(layer.src_dims, srcTag, "[SRC_MD]: ", verbose);
  // Weights are always left to oneDNN, so comparing the chosen and plain descriptors below decides
  // whether they need a reorder.
  const dnnl_memory_desc_t weightsMd =
      initMemoryDesc(weightsShape, dnnl_format_tag_any, "[WEIGHTS_MD]: ", verbose);
  const dnnl_memory_desc_t biasMd = initMemoryDesc(layer.bias_dims, dnnl_a, "[BIAS MD]: ", verbose);
  const dnnl_memory_desc_t dstMd = initMemoryDesc(layer.dst_dims, dstTag, "[DST_MD]: ", verbose);

  dnnl_convolution_desc_t convDesc{};
  const dnnl_dims_t strides = {stride[0], stride[1]};
  const dnnl_dims_t pads = {padding[0], padding[1]};
  // Left and right padding both get `pads`, matching padding_l and padding_r.
  checkDnnl(dnnl_convolution_forward_desc_init(&convDesc, dnnl_forward_inference, dnnl_convolution_direct, &srcMd,
                                               &weightsMd, &biasMd, &dstMd, strides, pads, pads),
            "dnnl_convolution_forward_desc_init", "[CONV oD]: ", verbose);

  AttrRef attr;
  // The fused activation is applied to each output with scale 1, the given alpha and beta 0.
  // Without a post-op, the null attr gives a bare convolution.
  if (with_post_op) {
    dnnl_post_ops_t rawOps = nullptr;
    checkDnnl(dnnl_post_ops_create(&rawOps), "dnnl_post_ops_create", "[POST_OPS_sEQUENCE]: ", verbose);
    // The unique_ptr frees the post-ops if a step before the explicit destroy exits early. release
    // then hands the handle to that destroy, so its status goes through checkDnnl.
    std::unique_ptr<dnnl_post_ops, dnnl_status_t (*)(dnnl_post_ops_t)> ops(rawOps, &dnnl_post_ops_destroy);
    checkDnnl(dnnl_post_ops_append_eltwise(ops.get(), 1.0f, algorithm, static_cast<float>(alpha), 0.0f),
              "dnnl_post_ops_append_eltwise", "[ELTWISE_POST_OP_APPEND]", verbose);
    dnnl_primitive_attr_t rawAttr = nullptr;
    checkDnnl(dnnl_primitive_attr_create(&rawAttr), "dnnl_primitive_attr_create", "[PRIMITIVE_ATTR_CREATED]: ",
              verbose);
    attr = AttrRef(rawAttr, [](dnnl_primitive_attr_t a) { dnnl_primitive_attr_destroy(a); });
    checkDnnl(dnnl_primitive_attr_set_post_ops(attr.get(), ops.get()), "dnnl_primitive_attr_set_post_ops",
              "[POST_OPS_SET]: ", verbose);
    checkDnnl(dnnl_post_ops_destroy(ops.release()), "dnnl_post_ops_destroy", "[POST_OPS_DESTROYED]: ", verbose);
  }

  layer.primitive_desc = createPrimitiveDesc(&convDesc, attr.get(), layer.engine, "[CONV PD]: ", verbose);
  layer.primitive = createPrimitive(layer.primitive_desc, layer.engine, "[Conv_0 layer]: ", verbose);

  // Plain user descriptors match the tensors above: abcd weights (abcde for the grouped 5-D
  // shape), and abcd source and destination.
  layer.user_weights_tag = groups == 1 ? dnnl_abcd : dnnl_abcde;
  layer.user_weights_md = initMemoryDesc(weightsShape, layer.user_weights_tag, nullptr, false);
  const dnnl_memory_desc_t plainSrcMd = initMemoryDesc(layer.src_dims, dnnl_abcd, nullptr, false);
  layer.user_dst_md = initMemoryDesc(layer.dst_dims, dnnl_abcd, nullptr, false);

  layer.user_weights_memory = createMemory(layer.user_weights_md, layer.engine, dataPtr<float>(layer.weights),
                                           layer.weights.storage, "[MEM_CREATED_USEr_WEIGHTS]: ", verbose);
  layer.user_dst_memory = createMemory(layer.user_dst_md, layer.engine, dataPtr<float>(layer.dst_tensor),
                                       layer.dst_tensor.storage, "[MEM_CREATED_USer_dst]: ", verbose);

  // The descriptors oneDNN actually chose are queried back from the primitive descriptor, and
  // buffers sized for them are allocated.
  layer.internal_src_md = queryMd(layer.primitive_desc, dnnl_query_src_md);
  layer.internal_weights_md = queryMd(layer.primitive_desc, dnnl_query_weights_md);
  layer.internal_dst_md = queryMd(layer.primitive_desc, dnnl_query_dst_md);
  layer.internal_src_buffer = allocateBuffer(layer.internal_src_md);
  layer.internal_weights_buffer = allocateBuffer(layer.internal_weights_md);
  layer.internal_dst_buffer = allocateBuffer(layer.internal_dst_md);

  // When the chosen source equals the previous layer's output descriptor, the convolution reads
  // that memory and no source reorder is ever run.
  layer.src_is_previous = memoryDescEqual(layer.internal_src_md, previous_md, nullptr, false) == 1;
  memoryDescEqual(layer.internal_src_md, plainSrcMd, "[MEM_DESC_SRC]: ", verbose);

  // A result of 0 means the layouts differ, so weights go through a reorder from the plain tensor.
  // Otherwise they are copied byte for byte, capped at the internal buffer's size.
  layer.reorder_weights = memoryDescEqual(layer.internal_weights_md, layer.user_weights_md, "[MEM_DESC_WEIGHTS]: ",
                                          verbose) == 0;
  if (!layer.reorder_weights) {
    const size_t bytes = std::min(static_cast<size_t>(weightCount(layer)) * sizeof(float),
                                  layer.internal_weights_buffer->bytes);
    std::memcpy(layer.internal_weights_buffer->data, dataPtr<float>(layer.weights), bytes);
  }
  memoryDescEqual(layer.internal_dst_md, layer.user_dst_md, "[MEM_DESC_DST]: ", verbose);

  layer.internal_weights_memory =
      createMemory(layer.internal_weights_md, layer.engine, layer.internal_weights_buffer->data,
                   layer.internal_weights_buffer, "[INTERNAL_WEIGHTS MEM]: ", verbose);
  layer.internal_dst_memory = createMemory(layer.internal_dst_md, layer.engine, layer.internal_dst_buffer->data,
                                           layer.internal_dst_buffer, "[INTERNAL_DST MEM]: ", verbose);
  layer.internal_src_memory = createMemory(layer.internal_src_md, layer.engine, layer.internal_src_buffer->data,
                                           layer.internal_src_buffer, "[INTERNAL_SRC_MEM]: ", verbose);
  // The bias memory lies directly over the bias tensor, so a later bias write needs no copy or
  // reorder.
  layer.bias_memory = createMemory(biasMd, layer.engine, dataPtr<float>(layer.bias), layer.bias.storage,
                                   "[INTERNAL_BIAS_MEM]: ", verbose);

  // This must come after internal_weights_memory is created, since the reorder writes into it.
  if (layer.reorder_weights)
    plainReorder(layer.user_weights_md, layer.internal_weights_md, layer.user_weights_memory.get(),
                 layer.internal_weights_memory.get(), layer.engine, layer.stream, WEIGHTS_REORDER_TAGS, verbose);

  layer.previous_md = previous_md;
  layer.previous_memory = previous_memory;
  if (layer.src_is_previous) {
    // The primitive reads the previous layer's memory; the own source buffer is not needed.
    layer.internal_src_memory = previous_memory;
    // internal_src_memory now holds previous_memory, so dropping the unused buffer leaves the
    // primitive's input alive.
    layer.internal_src_buffer.reset();
  }
  return layer;
}

namespace {

// Copies the values into the plain weights, then into the primitive's weights memory.
void applyConvWeights(ConvLayer& layer, const Tensor& weights, const std::string& source, bool verbose) {
  const int64_t count = weightCount(layer);
  copyWeightValues(weights, dataPtr<float>(layer.weights), count, source);
  if (layer.reorder_weights) {
    verboseLine(verbose, "reodering weights..");
    // The rank follows the plain tag chosen at setup: 5 for grouped weights, 4 otherwise.
    const int rank = layer.user_weights_tag == dnnl_abcde ? 5 : 4;
    const dnnl_memory_desc_t plainMd =
        initMemoryDesc(std::span<const int64_t>(layer.weights_dims.data(), rank), layer.user_weights_tag,
                       "[MEM_DESC_WEIGHTS]: ", verbose);
    MemoryRef plain = createMemory(plainMd, layer.engine, dataPtr<float>(layer.weights), layer.weights.storage,
                                   "[MEMORY_CREATE_WEIGHTS]: ", verbose);
    plainReorder(plainMd, layer.internal_weights_md, plain.get(), layer.internal_weights_memory.get(), layer.engine,
                 layer.stream, WEIGHTS_REORDER_TAGS, verbose);
  } else {
    const size_t bytes =
        std::min(static_cast<size_t>(count) * sizeof(float), layer.internal_weights_buffer->bytes);
    std::memcpy(layer.internal_weights_buffer->data, dataPtr<float>(layer.weights), bytes);
    verboseLine(verbose, "not reordering..copying directly instead.");
  }
}

}  // namespace

void setConvWeights(ConvLayer& layer, const Tensor& weights, bool verbose) {
  applyConvWeights(layer, weights, "convolution weights", verbose);
}

// The bias memory lies over layer.bias, so this copy alone updates what the primitive reads.
void setConvBias(ConvLayer& layer, const Tensor& bias) {
  copyWeightValues(bias, dataPtr<float>(layer.bias), layer.bias_dims[0], "convolution bias");
}

void loadConvWeightsFile(ConvLayer& layer, const std::string& path, bool verbose) {
  applyConvWeights(layer, readWeightFile(path), path, verbose);
}

void loadConvBiasFile(ConvLayer& layer, const std::string& path) {
  const Tensor values = readWeightFile(path);
  copyWeightValues(values, dataPtr<float>(layer.bias), layer.bias_dims[0], path);
}

// File indices are consecutive, with the bias file read only with has_bias. E.g. index 4 with a
// bias reads 4 and 5 and returns 6, so the caller can chain layers.
int64_t loadConvParams(ConvLayer& layer, const std::string& base, int64_t index) {
  loadConvWeightsFile(layer, weightFilePath(base, index), false);
  if (!layer.has_bias) return index + 1;
  loadConvBiasFile(layer, weightFilePath(base, index + 1));
  return index + 2;
}

dnnl_memory_t prepareConvSource(ConvLayer& layer, bool verbose) {
  if (layer.src_is_previous) {
    verboseLine(verbose, "TRYING TO USE INTERNAL_DST MEMORY");
    // The primitive reads the previous layer's memory itself, so nothing is copied in this pass.
    return layer.previous_memory.get();
  }
  // With verbose every step is made, run, destroyed and printed; otherwise the reorder made once is run.
  if (verbose)
    plainReorder(layer.previous_md, layer.internal_src_md, layer.previous_memory.get(),
                 layer.internal_src_memory.get(), layer.engine, layer.stream, PASS_REORDER_TAGS, verbose);
  else
    runCachedReorder(layer.src_reorder, layer.previous_md, layer.internal_src_md, layer.previous_memory.get(),
                     layer.internal_src_memory.get(), layer.engine, layer.stream);
  return layer.internal_src_memory.get();
}

Tensor forwardConv(ConvLayer& layer, bool fetch, bool verbose) {
  dnnl_memory_t source = prepareConvSource(layer, verbose);
  executePrimitive(layer.primitive.get(), layer.stream.get(),
                   {{DNNL_ARG_SRC, source},
                    {DNNL_ARG_WEIGHTS, layer.internal_weights_memory.get()},
                    {DNNL_ARG_BIAS, layer.bias_memory.get()},
                    {DNNL_ARG_DST, layer.internal_dst_memory.get()}},
                   "[CONV PRIMITIVE]: ", verbose);
  // Without fetch the result stays only in internal_dst_memory, which is the memory the next layer
  // reads.
  if (!fetch) return emptyTensor();
  if (verbose)
    plainReorder(layer.internal_dst_md, layer.user_dst_md, layer.internal_dst_memory.get(),
                 layer.user_dst_memory.get(), layer.engine, layer.stream, FETCH_REORDER_TAGS, verbose);
  else
    runCachedReorder(layer.fetch_reorder, layer.internal_dst_md, layer.user_dst_md, layer.internal_dst_memory.get(),
                     layer.user_dst_memory.get(), layer.engine, layer.stream);
  return layer.dst_tensor;
}

ConvLayer copyConvLayer(const ConvLayer& layer) { return layer; }

void releaseConvLayer(ConvLayer& layer) { layer = ConvLayer{}; }
