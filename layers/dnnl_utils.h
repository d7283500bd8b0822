// oneDNN helpers shared by the layers (status checks, owned handles, scaled reorder) and the weight container.
//
// Every oneDNN call goes through checkDnnl: with verbose set it first prints the call's step line (the tag followed
// at once by the status name), then raises on failure: resource_exhausted for dnnl_out_of_memory, value_error for
// any other status, the message naming the call, the step and the status. Nothing above layers/ sees a status.
//
// Weight loading (run once per network at start-up):
//
//   int64_t next = loadWeightsFromContainer("./assets/faceEmbeddingsPipeline.bin", 0,
//       [&](const std::string& base, int64_t index) { return loadMyNetwork(net, base, index); });
//
// The container is unpacked into "tmp_<hex>/weights<hex>_<k>.npy" under the current directory, the loader reads its
// files by running index, and the files and the directory are removed again, on success and on failure.
#pragma once

#include <oneapi/dnnl/dnnl.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/tensor.h"

// ---- statuses

// "dnnl_success" .. "dnnl_not_required" for 0..6; an empty text for any other code.
const char* dnnlStatusName(int32_t status);

// Prints tag + status name when verbose and tag is not null; raises when status is not dnnl_success.
// `call` names the oneDNN function in the error message.
void checkDnnl(dnnl_status_t status, const char* call, const char* tag, bool verbose);

// Prints one plain line when verbose ("reodering weights.." and the like).
void verboseLine(bool verbose, const char* text);

// ---- threads
//
// oneDNN runs each primitive on OpenMP threads that spin while they wait for each other. On a busy machine a
// waiting thread that loses its processor stalls the whole pass (a detector pass of 4 ms on 8 idle cores took 770 ms
// on 8 threads next to other work), so the networks are best run on few threads; one thread never stalls.

// Sets the number of threads of the primitives that the calling thread runs (OpenMP keeps the count per thread:
// call it on the thread that runs the networks). A count below 1 is taken as 1.
void setInferenceThreads(int n);
// The thread count that setInferenceThreads applies to the calling thread now.
int inferenceThreads();
// A count that keeps a good part of the speed-up on an idle machine and never stalls badly on a busy one: 2 with at
// least 4 processors, otherwise 1.
int recommendedInferenceThreads();

// ---- owned handles; copies share the object, the last owner destroys it

using EngineRef = std::shared_ptr<dnnl_engine>;
using StreamRef = std::shared_ptr<dnnl_stream>;
using PrimitiveDescRef = std::shared_ptr<dnnl_primitive_desc>;
using PrimitiveRef = std::shared_ptr<dnnl_primitive>;
using MemoryRef = std::shared_ptr<dnnl_memory>;
using AttrRef = std::shared_ptr<dnnl_primitive_attr>;
// A zero-filled, 64-byte aligned buffer (raises resource_exhausted when out of memory).
using BufferRef = std::shared_ptr<TensorStorage>;

// CPU engine index 0.
EngineRef createCpuEngine(const char* tag, bool verbose);
// In-order stream (flags 1) on the engine.
StreamRef createStream(const EngineRef& engine, const char* tag, bool verbose);
// f32 descriptor of the dims with a format tag (dnnl_format_tag_any lets the primitive choose).
dnnl_memory_desc_t initMemoryDesc(std::span<const int64_t> dims, dnnl_format_tag_t format, const char* tag,
                                  bool verbose);
// Byte size of a descriptor.
size_t memoryDescSize(const dnnl_memory_desc_t& md);
// A zero-filled buffer of the descriptor's size.
BufferRef allocateBuffer(const dnnl_memory_desc_t& md);
// Memory over caller-owned data; `keepAlive` (a buffer or tensor storage) lives as long as the memory does.
MemoryRef createMemory(const dnnl_memory_desc_t& md, const EngineRef& engine, void* data,
                       std::shared_ptr<void> keepAlive, const char* tag, bool verbose);
// Primitive descriptor of an operation descriptor (no hint); attr may be null.
PrimitiveDescRef createPrimitiveDesc(const void* op_desc, const_dnnl_primitive_attr_t attr, const EngineRef& engine,
                                     const char* tag, bool verbose);
// Primitive from its descriptor; the primitive keeps the engine alive.
PrimitiveRef createPrimitive(const PrimitiveDescRef& pd, const EngineRef& engine, const char* tag, bool verbose);
// Queried descriptor (dnnl_query_src_md, _weights_md, _dst_md; index 0); value_error when the query gives none.
dnnl_memory_desc_t queryMd(const PrimitiveDescRef& pd, dnnl_query_t what);
// 1 when equal, else 0; with verbose prints tag + the result.
int memoryDescEqual(const dnnl_memory_desc_t& a, const dnnl_memory_desc_t& b, const char* tag, bool verbose);
// Executes and waits for the stream.
void executePrimitive(dnnl_primitive_t primitive, dnnl_stream_t stream, std::initializer_list<dnnl_exec_arg_t> args,
                      const char* tag, bool verbose);
void executePrimitive(dnnl_primitive_t primitive, dnnl_stream_t stream, std::span<const dnnl_exec_arg_t> args,
                      const char* tag, bool verbose);

// ---- scaled reorder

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

// ---- weight container and weight files

// Writes blob k of the container to directory/prefix_<first + k>.npy, every blob in order. Files are created
// exclusively (an existing file or a symbolic link is an os_error). Each path is appended to `written` (when
// given) as soon as its file exists, so a caller can remove exactly what was written. Errors: io_error
// "cannot open: <path>"; the assertion failures of a short container (count, length, blob); value_error for a
// negative blob length or a count that overflows the numbering.
void unpackWeightContainer(const std::string& containerPath, const std::string& prefix, const std::string& directory,
                           int64_t first, std::vector<std::string>* written = nullptr);

// path base + "_" + decimal index + ".npy"
std::string weightFilePath(const std::string& base, int64_t index);
// readNpy of one weight file: float32, values in the order the file stores them. A file written with
// fortran_order True is taken in that stored order as well (not transposed): weight files are expected in C order.
Tensor readWeightFile(const std::string& path);
// Copies the first n values of a tensor read from a weight file into dst; value_error when it holds fewer.
void copyWeightValues(const Tensor& values, float* dst, int64_t n, const std::string& path);

// A network's loader: reads its files from `base` starting at `index`, returns the index after its last file.
using NetworkLoader = std::function<int64_t(const std::string& base, int64_t index)>;

// The temporary-directory procedure: new id H; exclusive mkdir of <cwd>/tmp_H (a new id when the name exists);
// unpack the whole container from number 0 with prefix "weightsH"; run loader(<dir>/weightsH, firstIndex); remove
// exactly the files written, then the directory. On any error the files and directory are removed too and the
// error propagates. Returns the loader's result. A line the loader prints as its last step comes before the removal.
int64_t loadWeightsFromContainer(const std::string& containerPath, int64_t firstIndex, const NetworkLoader& loader);
