/*
 * Builds one-off or cached reorder primitives that copy a oneDNN memory into another layout, and
 * fetches layer outputs into plain tensors through them. While a call builds and runs its
 * temporary handles they are held in unique_ptrs, so a raise midway still destroys what was made;
 * on success they are released and destroyed explicitly so that each destroy status is checked and
 * its step line printed. The cached form instead keeps its primitive in a shared_ptr across calls.
 */
#include "layers/dnnl_utils.h"

#include <cstring>
#include <memory>

#include "platform/errors.h"

namespace {

// Turns a oneDNN destroy function into a unique_ptr deleter; the status it returns is dropped.
template <auto Destroy>
struct DnnlDestroy {
  template <class T>
  void operator()(T* p) const {
    Destroy(p);
  }
};
using AttrOwner = std::unique_ptr<dnnl_primitive_attr, DnnlDestroy<&dnnl_primitive_attr_destroy>>;
using PrimitiveDescOwner = std::unique_ptr<dnnl_primitive_desc, DnnlDestroy<&dnnl_primitive_desc_destroy>>;
using PrimitiveOwner = std::unique_ptr<dnnl_primitive, DnnlDestroy<&dnnl_primitive_destroy>>;

}  // namespace

void reorderMemory(const dnnl_memory_desc_t& src_md, const dnnl_memory_desc_t& dst_md, dnnl_memory_t src,
                   dnnl_memory_t dst, dnnl_engine_t engine, dnnl_stream_t stream, double scale, bool verbose) {
  dnnl_primitive_attr_t rawAttr = nullptr;
  checkDnnl(dnnl_primitive_attr_create(&rawAttr), "dnnl_primitive_attr_create", "[ATTRIBUTE_create]: ", verbose);
  AttrOwner attr(rawAttr);
  const float scale32 = static_cast<float>(scale);
  // Mask 0 with one value applies the same scale to every element, so scale 1.0 is a plain layout
  // change.
  checkDnnl(dnnl_primitive_attr_set_output_scales(attr.get(), 1, 0, &scale32), "dnnl_primitive_attr_set_output_scales",
            "[OUTPUT_SCLAES]: ", verbose);
  dnnl_primitive_desc_t rawPd = nullptr;
  checkDnnl(dnnl_reorder_primitive_desc_create(&rawPd, &src_md, engine, &dst_md, engine, attr.get()),
            "dnnl_reorder_primitive_desc_create", "[REORDER_PD]: ", verbose);
  // Owned from here on, so a failing primitive create or execute still destroys the descriptor.
  PrimitiveDescOwner pd(rawPd);
  dnnl_primitive_t rawPrimitive = nullptr;
  checkDnnl(dnnl_primitive_create(&rawPrimitive, pd.get()), "dnnl_primitive_create", "[REORDER_PRIMITIVE]: ", verbose);
  PrimitiveOwner primitive(rawPrimitive);
  executePrimitive(primitive.get(), stream, {{DNNL_ARG_FROM, src}, {DNNL_ARG_TO, dst}}, "[REORDER_EXECUTE]: ",
                   verbose);
  // release() hands the handle back before the destroy, so the owner does not destroy it a second
  // time at scope end.
  checkDnnl(dnnl_primitive_desc_destroy(pd.release()), "dnnl_primitive_desc_destroy",
            "[PRIMITIVE_DESC_REORDER_DESTROYED]: ", verbose);
  checkDnnl(dnnl_primitive_destroy(primitive.release()), "dnnl_primitive_destroy", "[REORDER_PRIM_DESTROY]: ",
            verbose);
  checkDnnl(dnnl_primitive_attr_destroy(attr.release()), "dnnl_primitive_attr_destroy", "[RORDER_ATTR_DESTROY]: ",
            verbose);
}

void plainReorder(const dnnl_memory_desc_t& src_md, const dnnl_memory_desc_t& dst_md, dnnl_memory_t src,
                  dnnl_memory_t dst, const EngineRef& engine, const StreamRef& stream, const ReorderTags& tags,
                  bool verbose) {
  dnnl_primitive_desc_t rawPd = nullptr;
  // A null attribute means no output scale, so values are copied as they are.
  checkDnnl(dnnl_reorder_primitive_desc_create(&rawPd, &src_md, engine.get(), &dst_md, engine.get(), nullptr),
            "dnnl_reorder_primitive_desc_create", tags.pd, verbose);
  PrimitiveDescOwner pd(rawPd);
  dnnl_primitive_t rawPrimitive = nullptr;
  checkDnnl(dnnl_primitive_create(&rawPrimitive, pd.get()), "dnnl_primitive_create", tags.primitive, verbose);
  PrimitiveOwner primitive(rawPrimitive);
  executePrimitive(primitive.get(), stream.get(), {{DNNL_ARG_FROM, src}, {DNNL_ARG_TO, dst}}, tags.execute, verbose);
  checkDnnl(dnnl_primitive_desc_destroy(pd.release()), "dnnl_primitive_desc_destroy", tags.pd_destroy, verbose);
  checkDnnl(dnnl_primitive_destroy(primitive.release()), "dnnl_primitive_destroy", tags.primitive_destroy, verbose);
}

void runCachedReorder(CachedReorder& cache, const dnnl_memory_desc_t& src_md, const dnnl_memory_desc_t& dst_md,
                      dnnl_memory_t src, dnnl_memory_t dst, const EngineRef& engine, const StreamRef& stream) {
  // Built once per cache; later calls skip this block and ignore the descriptors they pass.
  if (!cache.primitive) {
    dnnl_primitive_desc_t rawPd = nullptr;
    checkDnnl(dnnl_reorder_primitive_desc_create(&rawPd, &src_md, engine.get(), &dst_md, engine.get(), nullptr),
              "dnnl_reorder_primitive_desc_create", nullptr, false);
    // The descriptor is needed only to create the primitive and is destroyed when pd leaves this
    // block.
    PrimitiveDescOwner pd(rawPd);
    dnnl_primitive_t rawPrimitive = nullptr;
    checkDnnl(dnnl_primitive_create(&rawPrimitive, pd.get()), "dnnl_primitive_create", nullptr, false);
    cache.primitive = PrimitiveRef(rawPrimitive, [engine](dnnl_primitive_t p) { dnnl_primitive_destroy(p); });
  }
  executePrimitive(cache.primitive.get(), stream.get(), {{DNNL_ARG_FROM, src}, {DNNL_ARG_TO, dst}}, nullptr, false);
}

Tensor fetchToTensor(const dnnl_memory_desc_t& src_md, dnnl_memory_t src, const Shape& shape, const EngineRef& engine,
                     const StreamRef& stream, FetchTags tags, bool verbose) {
  Tensor result = zeros(shape);
  // Rank 4 maps to abcd and rank 2 to ab; any other rank gets dnnl_a.
  const dnnl_format_tag_t plain = shape.size() == 4 ? dnnl_abcd : shape.size() == 2 ? dnnl_ab : dnnl_a;
  const dnnl_memory_desc_t plainMd = initMemoryDesc(shape, plain, tags.md, verbose);
  // The copy never writes past the tensor: the plain descriptor and the tensor have the same shape, and the source
  // must describe as many values.
  if (memoryDescSize(plainMd) != static_cast<size_t>(numel(result)) * sizeof(float))
    raiseError(ErrorKind::value_error, "fetch: descriptor size does not match the tensor " + describe(result));
  // The byte copy runs only without verbose, so a verbose fetch still goes through reorderMemory
  // and prints its step lines; for shape {1, 64, 56, 56} both paths copy 200704 floats, 802816
  // bytes.
  if (!verbose && memoryDescEqual(src_md, plainMd, nullptr, false) == 1) {
    void* handle = nullptr;
    checkDnnl(dnnl_memory_get_data_handle(src, &handle), "dnnl_memory_get_data_handle", nullptr, false);
    std::memcpy(dataPtr<float>(result), handle, memoryDescSize(plainMd));
    return result;
  }
  // The temporary memory writes straight into the result's data, and result.storage as keepAlive
  // keeps that data alive for as long as the memory exists.
  MemoryRef temporary = createMemory(plainMd, engine, dataPtr<float>(result), result.storage, tags.mem, verbose);
  reorderMemory(src_md, plainMd, src, temporary.get(), engine.get(), stream.get(), 1.0, verbose);
  return result;
}
