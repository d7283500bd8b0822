/*
 * Builds a fully connected layer on the last context entry as a oneDNN matmul, then lets callers
 * fill its weights and bias and run it. addLinearLayer checks the [batch, in] input and fixes
 * plain [in, out] weights and [1, out] bias layouts. It lets oneDNN pick the output layout and
 * appends a [batch, out] entry over the output memory. The setters and loaders overwrite the
 * weights and bias tensors that the matmul's memories already sit on, so nothing is rebuilt.
 */
#include "layers/linear_layer.h"

#include <string>

#include "platform/errors.h"

LinearLayer addLinearLayer(LayerContext& context, int64_t out_features, bool has_bias, bool verbose) {
  const LayerDescriptor& input = lastEntry(context);
  // Both the recorded rank and the descriptor's rank must be 2, so a rank-4 output is refused
  // here.
  if (input.dims_len != 2 || input.out_md.ndims != 2)
    raiseError(ErrorKind::value_error, "the fully connected layer needs a [batch, in] input, got rank " +
                                           std::to_string(input.dims_len));
  if (out_features < 1)
    raiseError(ErrorKind::value_error, "fully connected: out_features " + std::to_string(out_features) + " is below 1");
  const int64_t batch = input.dims[0];
  const int64_t in = input.dims[1];
  if (batch < 1 || in < 1) raiseError(ErrorKind::value_error, "fully connected: empty input");

  LinearLayer layer;
  layer.src_md = input.out_md;
  layer.src_memory = input.out_memory;
  layer.dst_dims = {batch, out_features};
  layer.in_features = in;
  layer.has_bias = has_bias;
  layer.engine = createCpuEngine("[ENGINE_CREATE]: ", verbose);
  layer.stream = createStream(layer.engine, "[STREAM_CREATE]: ", verbose);
  // Only the output layout is left to oneDNN; its choice is read back below into dst_md, which
  // dst_memory and the appended entry use.
  const dnnl_memory_desc_t dstMd = initMemoryDesc(layer.dst_dims, dnnl_format_tag_any, nullptr, false);
  const std::array<int64_t, 2> weightsDims = {in, out_features};
  const std::array<int64_t, 2> biasDims = {1, out_features};
  // Fixed row-major layouts let these memories sit directly on the floats of the weights and bias
  // tensors, which the setters fill in storage order.
  layer.weights_md = initMemoryDesc(weightsDims, dnnl_ab, nullptr, false);
  layer.bias_md = initMemoryDesc(biasDims, dnnl_ab, nullptr, false);
  dnnl_matmul_desc_t desc{};
  checkDnnl(dnnl_matmul_desc_init(&desc, &layer.src_md, &layer.weights_md, &layer.bias_md, &dstMd),
            "dnnl_matmul_desc_init", "[MATMUL_OD_INIT]: ", verbose);
  layer.primitive_desc = createPrimitiveDesc(&desc, nullptr, layer.engine, "[MATMUL_PD_CREATE]: ", verbose);
  layer.dst_md = queryMd(layer.primitive_desc, dnnl_query_dst_md);
  layer.primitive = createPrimitive(layer.primitive_desc, layer.engine, "[MATMUL_PRIM_CREATE]: ", verbose);
  layer.dst_buffer = allocateBuffer(layer.dst_md);
  layer.dst_memory = createMemory(layer.dst_md, layer.engine, layer.dst_buffer->data, layer.dst_buffer, nullptr, false);
  // Without a loaded bias, the zero bias adds nothing, because the matmul always receives a bias
  // argument.
  layer.weights = randomNormal({in, out_features}, 0.0f, 0.003f);
  layer.bias = zeros({1, out_features});
  layer.weights_memory =
      createMemory(layer.weights_md, layer.engine, dataPtr<float>(layer.weights), layer.weights.storage, nullptr, false);
  layer.bias_memory =
      createMemory(layer.bias_md, layer.engine, dataPtr<float>(layer.bias), layer.bias.storage, nullptr, false);

  LayerDescriptor entry;
  entry.dims_len = 2;
  entry.dims[0] = batch;
  entry.dims[1] = out_features;
  entry.layer_type = LayerType::layer_linear;
  entry.out_md = layer.dst_md;
  entry.out_memory = layer.dst_memory;
  context.push_back(entry);
  return layer;
}

namespace {

void applyLinearWeights(LinearLayer& layer, const Tensor& weights, bool transpose, const std::string& source) {
  const int64_t in = layer.in_features;
  const int64_t out = layer.dst_dims[1];
  float* dst = dataPtr<float>(layer.weights);
  if (!transpose) {
    // Untransposed, the first in * out values in storage order are the [in, out] matrix, whatever
    // the blob's shape.
    copyWeightValues(weights, dst, in * out, source);
    return;
  }
  // Transposed copy: the blob must be exactly the [out, in] matrix.
  if (isEmpty(weights) || weights.dtype != DType::f32 || weights.ndim != 2 || weights.shape[0] != out ||
      weights.shape[1] != in)
    raiseError(ErrorKind::value_error, "fully connected weights " + source + " must be float32 [" +
                                           std::to_string(out) + ", " + std::to_string(in) + "], got " +
                                           (isEmpty(weights) ? std::string("an empty tensor") : describe(weights)));
  // Example: with in = 3 and out = 2, a [2, 3] blob becomes a contiguous [3, 2] view whose 6
  // values are copied.
  const Tensor view = contiguous(transpose2d(weights));  // [in, out]
  copyWeightValues(view, dst, in * out, source);
}

}  // namespace

void setLinearWeights(LinearLayer& layer, const Tensor& weights, bool transpose) {
  applyLinearWeights(layer, weights, transpose, "(tensor)");
}

void setLinearBias(LinearLayer& layer, const Tensor& bias) {
  copyWeightValues(bias, dataPtr<float>(layer.bias), layer.dst_dims[1], "fully connected bias");
}

void loadLinearWeightsFile(LinearLayer& layer, const std::string& path, bool transpose) {
  applyLinearWeights(layer, readWeightFile(path), transpose, path);
}

void loadLinearBiasFile(LinearLayer& layer, const std::string& path) {
  copyWeightValues(readWeightFile(path), dataPtr<float>(layer.bias), layer.dst_dims[1], path);
}

int64_t loadLinearParams(LinearLayer& layer, const std::string& base, int64_t index, bool transpose) {
  // Example: index 4 with has_bias reads base_4.npy and base_5.npy and returns 6. Without a bias
  // it reads only base_4.npy and returns 5, the index for the next layer's loader.
  loadLinearWeightsFile(layer, weightFilePath(base, index), transpose);
  if (!layer.has_bias) return index + 1;
  loadLinearBiasFile(layer, weightFilePath(base, index + 1));
  return index + 2;
}

Tensor forwardLinear(LinearLayer& layer, bool fetch, bool verbose) {
  // The input memory must already hold this pass's data, so layers are run in the order they were
  // appended.
  executePrimitive(layer.primitive.get(), layer.stream.get(),
                   {{DNNL_ARG_SRC, layer.src_memory.get()},
                    {DNNL_ARG_DST, layer.dst_memory.get()},
                    {DNNL_ARG_WEIGHTS, layer.weights_memory.get()},
                    {DNNL_ARG_BIAS, layer.bias_memory.get()}},
                   "[PRIMITVE_EXECUTE]: ", verbose);
  // Without fetch the result stays in dst_memory, where the next layer reads it.
  if (!fetch) return emptyTensor();
  return fetchToTensor(layer.dst_md, layer.dst_memory.get(), Shape(layer.dst_dims.begin(), layer.dst_dims.end()),
                       layer.engine, layer.stream, {}, verbose);
}
