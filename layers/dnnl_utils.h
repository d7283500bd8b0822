// oneDNN helpers shared by the layers: reorders and fetches into plain tensors. Includes the status check, thread
// control, owned handles and the weight container, so that a layer needs only this header.
#pragma once

#include <oneapi/dnnl/dnnl.h>

#include "layers/dnnl_handles.h"
#include "layers/dnnl_status.h"
#include "layers/inference_threads.h"
#include "layers/weight_container.h"
#include "platform/tensor.h"

// dst = scale * src, in dst's layout. Makes, runs and destroys its attribute, descriptor and primitive.
// Step lines: "[ATTRIBUTE_create]: ", "[OUTPUT_SCLAES]: ", "[REORDER_PD]: ", "[REORDER_PRIMITIVE]: ",
// "[REORDER_EXECUTE]: ", "[PRIMITIVE_DESC_REORDER_DESTROYED]: ", "[REORDER_PRIM_DESTROY]: ", "[RORDER_ATTR_DESTROY]: ".
void reorderMemory(const dnnl_memory_desc_t& src_md, const dnnl_memory_desc_t& dst_md, dnnl_memory_t src,
                   dnnl_memory_t dst, dnnl_engine_t engine, dnnl_stream_t stream, double scale, bool verbose);

// Tags of the steps of a plain (unscaled) reorder; a null tag prints nothing.
struct ReorderTags {
  const char* pd = "[REORDER_PD]: ";
  const char* primitive = "[REORDER_PRIMITIVE]: ";
  const char* execute = "[REORDER_PRIMITIVE_EXEC]: ";
  const char* pd_destroy = nullptr;         // "[PRIMITIVE_DESC_REORDER_DESTROYED]: " where the step prints it
  const char* primitive_destroy = nullptr;  // "[REORDER_PRIM_DESTROY]: "
};
// dst = src in dst's layout, no attribute; makes, runs and destroys its descriptor and primitive.
void plainReorder(const dnnl_memory_desc_t& src_md, const dnnl_memory_desc_t& dst_md, dnnl_memory_t src,
                  dnnl_memory_t dst, const EngineRef& engine, const StreamRef& stream, const ReorderTags& tags,
                  bool verbose);

// A plain reorder primitive made on first use and kept, so that repeated copies between the same two
// descriptors (a layer's per-pass source reorder, its fetch) create nothing per call. Copies of a layer record
// share it once made.
struct CachedReorder {
  PrimitiveRef primitive;
};
// dst = src in dst's layout, with the cached primitive (made on the first call from src_md to dst_md on the
// engine). The descriptors must be the same on every call with one cache.
void runCachedReorder(CachedReorder& cache, const dnnl_memory_desc_t& src_md, const dnnl_memory_desc_t& dst_md,
                      dnnl_memory_t src, dnnl_memory_t dst, const EngineRef& engine, const StreamRef& stream);

// Tags of the steps of one fetch into a new plain tensor.
struct FetchTags {
  const char* md = nullptr;   // dnnl_memory_desc_init_by_tag of the plain descriptor
  const char* mem = nullptr;  // dnnl_memory_create over the tensor
};
// A new float32 tensor of `shape` (row-major) holding the memory's values, copied with reorderMemory (scale 1).
// Without verbose, a source that is already plain is copied byte for byte instead (the same values).
Tensor fetchToTensor(const dnnl_memory_desc_t& src_md, dnnl_memory_t src, const Shape& shape, const EngineRef& engine,
                     const StreamRef& stream, FetchTags tags, bool verbose);
