// Owned oneDNN handles and the calls that make them; every call is checked with checkDnnl.
#pragma once

#include <oneapi/dnnl/dnnl.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

#include "layers/dnnl_status.h"
#include "platform/tensor.h"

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
