/*
 * Wraps oneDNN's C handles in shared_ptrs whose deleters destroy them, so layer records can hold
 * and copy engines, streams, memories and primitives. Each creator passes the raw status through
 * checkDnnl, so a failure raises before any handle is wrapped. Deleters of streams, memories,
 * descriptors and primitives capture the engine's shared_ptr, which keeps the engine alive until
 * every object made on it is gone.
 */
#include "layers/dnnl_handles.h"

#include <string>
#include <utility>

#include "platform/errors.h"
#include "platform/print.h"

EngineRef createCpuEngine(const char* tag, bool verbose) {
  dnnl_engine_t engine = nullptr;
  checkDnnl(dnnl_engine_create(&engine, dnnl_cpu, 0), "dnnl_engine_create", tag, verbose);
  return EngineRef(engine, [](dnnl_engine_t e) { dnnl_engine_destroy(e); });
}

StreamRef createStream(const EngineRef& engine, const char* tag, bool verbose) {
  dnnl_stream_t stream = nullptr;
  checkDnnl(dnnl_stream_create(&stream, engine.get(), dnnl_stream_in_order), "dnnl_stream_create", tag, verbose);
  // The stream keeps its engine alive.
  return StreamRef(stream, [engine](dnnl_stream_t s) { dnnl_stream_destroy(s); });
}

dnnl_memory_desc_t initMemoryDesc(std::span<const int64_t> dims, dnnl_format_tag_t format, const char* tag,
                                  bool verbose) {
  // Checked before the copy, because d holds only DNNL_MAX_NDIMS entries and more dims would write
  // past it.
  if (dims.size() > DNNL_MAX_NDIMS) raiseError(ErrorKind::value_error, "too many dimensions for a oneDNN memory");
  dnnl_dims_t d{};
  // Entries past dims.size() stay zero from d{}; for {1, 3, 112, 112} with dnnl_abcd the
  // descriptor has ndims 4 and plain row-major strides.
  for (size_t i = 0; i < dims.size(); ++i) d[i] = dims[i];
  dnnl_memory_desc_t md{};
  checkDnnl(dnnl_memory_desc_init_by_tag(&md, static_cast<int>(dims.size()), d, dnnl_f32, format),
            "dnnl_memory_desc_init_by_tag", tag, verbose);
  return md;
}

size_t memoryDescSize(const dnnl_memory_desc_t& md) { return dnnl_memory_desc_get_size(&md); }

BufferRef allocateBuffer(const dnnl_memory_desc_t& md) {
  // For a plain f32 descriptor of {1, 3, 112, 112} this is 37632 values, 150528 bytes.
  return std::make_shared<TensorStorage>(memoryDescSize(md));
}

MemoryRef createMemory(const dnnl_memory_desc_t& md, const EngineRef& engine, void* data,
                       std::shared_ptr<void> keepAlive, const char* tag, bool verbose) {
  dnnl_memory_t memory = nullptr;
  checkDnnl(dnnl_memory_create(&memory, &md, engine.get(), data), "dnnl_memory_create", tag, verbose);
  // The deleter holds both captures, so the engine and the data's owner outlive the memory, which
  // points into the data without owning it.
  return MemoryRef(memory, [engine, keepAlive = std::move(keepAlive)](dnnl_memory_t m) { dnnl_memory_destroy(m); });
}

PrimitiveDescRef createPrimitiveDesc(const void* op_desc, const_dnnl_primitive_attr_t attr, const EngineRef& engine,
                                     const char* tag, bool verbose) {
  dnnl_primitive_desc_t pd = nullptr;
  checkDnnl(dnnl_primitive_desc_create(&pd, op_desc, attr, engine.get(), nullptr), "dnnl_primitive_desc_create", tag,
            verbose);
  return PrimitiveDescRef(pd, [engine](dnnl_primitive_desc_t p) { dnnl_primitive_desc_destroy(p); });
}

PrimitiveRef createPrimitive(const PrimitiveDescRef& pd, const EngineRef& engine, const char* tag, bool verbose) {
  dnnl_primitive_t primitive = nullptr;
  checkDnnl(dnnl_primitive_create(&primitive, pd.get()), "dnnl_primitive_create", tag, verbose);
  return PrimitiveRef(primitive, [engine](dnnl_primitive_t p) { dnnl_primitive_destroy(p); });
}

dnnl_memory_desc_t queryMd(const PrimitiveDescRef& pd, dnnl_query_t what) {
  const dnnl_memory_desc_t* md = dnnl_primitive_desc_query_md(pd.get(), what, 0);
  // A zero-rank descriptor is treated like a null result, so callers only ever get a descriptor
  // with dimensions.
  if (md == nullptr || md->ndims == 0)
    raiseError(ErrorKind::value_error, "oneDNN primitive descriptor query " + std::to_string(static_cast<int>(what)) +
                                           " gave no memory descriptor");
  return *md;
}

int memoryDescEqual(const dnnl_memory_desc_t& a, const dnnl_memory_desc_t& b, const char* tag, bool verbose) {
  // dnnl_memory_desc_equal gives a nonzero int for equal descriptors; it is folded to exactly 0 or
  // 1 so callers can compare with 1.
  const int equal = dnnl_memory_desc_equal(&a, &b) ? 1 : 0;
  if (verbose && tag != nullptr) printLine(tag, equal);
  return equal;
}

void executePrimitive(dnnl_primitive_t primitive, dnnl_stream_t stream, std::span<const dnnl_exec_arg_t> args,
                      const char* tag, bool verbose) {
  checkDnnl(dnnl_primitive_execute(primitive, stream, static_cast<int>(args.size()), args.data()),
            "dnnl_primitive_execute", tag, verbose);
  // Waiting makes the outputs ready when the call returns; the wait is checked without a tag, so
  // it prints no step line.
  checkDnnl(dnnl_stream_wait(stream), "dnnl_stream_wait", nullptr, false);
}

void executePrimitive(dnnl_primitive_t primitive, dnnl_stream_t stream, std::initializer_list<dnnl_exec_arg_t> args,
                      const char* tag, bool verbose) {
  executePrimitive(primitive, stream, std::span<const dnnl_exec_arg_t>(args.begin(), args.size()), tag, verbose);
}
