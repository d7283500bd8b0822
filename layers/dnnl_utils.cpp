#include "layers/dnnl_utils.h"
#include "platform/errors.h"

const char* dnnlStatusName(int32_t status) {
  raiseError(ErrorKind::value_error, "dnnlStatusName: not implemented yet");
}

void checkDnnl(dnnl_status_t status, const char* call, const char* tag, bool verbose) {
  raiseError(ErrorKind::value_error, "checkDnnl: not implemented yet");
}

void verboseLine(bool verbose, const char* text) {
  raiseError(ErrorKind::value_error, "verboseLine: not implemented yet");
}

EngineRef createCpuEngine(const char* tag, bool verbose) {
  raiseError(ErrorKind::value_error, "createCpuEngine: not implemented yet");
}

StreamRef createStream(const EngineRef& engine, const char* tag, bool verbose) {
  raiseError(ErrorKind::value_error, "createStream: not implemented yet");
}

dnnl_memory_desc_t initMemoryDesc(std::span<const int64_t> dims, dnnl_format_tag_t format, const char* tag,
                                  bool verbose) {
  raiseError(ErrorKind::value_error, "initMemoryDesc: not implemented yet");
}

size_t memoryDescSize(const dnnl_memory_desc_t& md) {
  raiseError(ErrorKind::value_error, "memoryDescSize: not implemented yet");
}

BufferRef allocateBuffer(const dnnl_memory_desc_t& md) {
  raiseError(ErrorKind::value_error, "allocateBuffer: not implemented yet");
}

MemoryRef createMemory(const dnnl_memory_desc_t& md, const EngineRef& engine, void* data,
                       std::shared_ptr<void> keepAlive, const char* tag, bool verbose) {
  raiseError(ErrorKind::value_error, "createMemory: not implemented yet");
}

PrimitiveDescRef createPrimitiveDesc(const void* op_desc, const_dnnl_primitive_attr_t attr, const EngineRef& engine,
                                     const char* tag, bool verbose) {
  raiseError(ErrorKind::value_error, "createPrimitiveDesc: not implemented yet");
}

PrimitiveRef createPrimitive(const PrimitiveDescRef& pd, const EngineRef& engine, const char* tag, bool verbose) {
  raiseError(ErrorKind::value_error, "createPrimitive: not implemented yet");
}

dnnl_memory_desc_t queryMd(const PrimitiveDescRef& pd, dnnl_query_t what) {
  raiseError(ErrorKind::value_error, "queryMd: not implemented yet");
}

int memoryDescEqual(const dnnl_memory_desc_t& a, const dnnl_memory_desc_t& b, const char* tag, bool verbose) {
  raiseError(ErrorKind::value_error, "memoryDescEqual: not implemented yet");
}

void executePrimitive(dnnl_primitive_t primitive, dnnl_stream_t stream, std::initializer_list<dnnl_exec_arg_t> args,
                      const char* tag, bool verbose) {
  raiseError(ErrorKind::value_error, "executePrimitive: not implemented yet");
}

void executePrimitive(dnnl_primitive_t primitive, dnnl_stream_t stream, std::span<const dnnl_exec_arg_t> args,
                      const char* tag, bool verbose) {
  raiseError(ErrorKind::value_error, "executePrimitive: not implemented yet");
}

void reorderMemory(const dnnl_memory_desc_t& src_md, const dnnl_memory_desc_t& dst_md, dnnl_memory_t src,
                   dnnl_memory_t dst, dnnl_engine_t engine, dnnl_stream_t stream, double scale, bool verbose) {
  raiseError(ErrorKind::value_error, "reorderMemory: not implemented yet");
}

Tensor fetchToTensor(const dnnl_memory_desc_t& src_md, dnnl_memory_t src, const Shape& shape, const EngineRef& engine,
                     const StreamRef& stream, FetchTags tags, bool verbose) {
  raiseError(ErrorKind::value_error, "fetchToTensor: not implemented yet");
}

void unpackWeightContainer(const std::string& containerPath, const std::string& prefix, const std::string& directory,
                           int64_t first, std::vector<std::string>* written) {
  raiseError(ErrorKind::value_error, "unpackWeightContainer: not implemented yet");
}

std::string weightFilePath(const std::string& base, int64_t index) {
  raiseError(ErrorKind::value_error, "weightFilePath: not implemented yet");
}

Tensor readWeightFile(const std::string& path) {
  raiseError(ErrorKind::value_error, "readWeightFile: not implemented yet");
}

void copyWeightValues(const Tensor& values, float* dst, int64_t n, const std::string& path) {
  raiseError(ErrorKind::value_error, "copyWeightValues: not implemented yet");
}

int64_t loadWeightsFromContainer(const std::string& containerPath, int64_t firstIndex, const NetworkLoader& loader) {
  raiseError(ErrorKind::value_error, "loadWeightsFromContainer: not implemented yet");
}

