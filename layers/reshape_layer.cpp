/*
 * Gives the last entry a new shape without copying: oneDNN reshapes the input's descriptor, and
 * the appended entry keeps the input's memory under that descriptor. Nothing runs at forward time.
 */
#include "layers/reshape_layer.h"

#include <string>

#include "platform/errors.h"

ReshapeLayer addReshapeLayer(LayerContext& context, const std::vector<int64_t>& new_dims) {
  const LayerDescriptor& input = lastEntry(context);
  const size_t count = new_dims.size();
  if (count == 0 || count > LAYER_MAX_DIMS)
    raiseError(ErrorKind::value_error, "reshape takes 1 to 7 dimensions, got " + std::to_string(count));
  for (int64_t e : new_dims)
    if (e < 1) raiseError(ErrorKind::value_error, "reshape: extent " + std::to_string(e) + " is below 1");
  ReshapeLayer layer;
  dnnl_dims_t dims{};
  for (size_t i = 0; i < count; ++i) {
    dims[i] = new_dims[i];
    layer.new_dims[i] = new_dims[i];
  }
  layer.dims_len = static_cast<int64_t>(count);
  // oneDNN refuses a shape whose element count differs from the input's, such as 2 x 12 to 5 x 5,
  // and checkDnnl turns that into an error.
  checkDnnl(dnnl_memory_desc_reshape(&layer.reshaped_md, &input.out_md, static_cast<int>(count), dims),
            "dnnl_memory_desc_reshape", nullptr, false);
  layer.output_md = layer.reshaped_md;
  layer.memory = input.out_memory;
  layer.output_memory = input.out_memory;

  LayerDescriptor entry;
  entry.dims_len = layer.dims_len;
  entry.dims = layer.new_dims;
  entry.layer_type = LayerType::layer_reshape;
  entry.out_md = layer.output_md;
  entry.out_memory = layer.output_memory;
  context.push_back(entry);
  return layer;
}

Tensor forwardReshape(ReshapeLayer&, bool, bool) { return emptyTensor(); }
