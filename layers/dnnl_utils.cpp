#include "layers/dnnl_utils.h"

#include <fcntl.h>
#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <utility>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/object_id.h"
#include "platform/print.h"

// ---- statuses

const char* dnnlStatusName(int32_t status) {
  switch (status) {
    case 0: return "dnnl_success";
    case 1: return "dnnl_out_of_memory";
    case 2: return "dnnl_invalid_arguments";
    case 3: return "dnnl_unimplemented";
    case 4: return "dnnl_iterator_ends";
    case 5: return "dnnl_runtime_error";
    case 6: return "dnnl_not_required";
    default: return "";
  }
}

void checkDnnl(dnnl_status_t status, const char* call, const char* tag, bool verbose) {
  if (verbose && tag != nullptr) printLine(tag, dnnlStatusName(status));
  if (status == dnnl_success) return;
  std::string message = std::string("oneDNN call ") + (call ? call : "?") + " failed";
  if (tag != nullptr) {
    std::string step(tag);
    while (!step.empty() && (step.back() == ' ' || step.back() == ':')) step.pop_back();
    message += " at step " + step;
  }
  const char* name = dnnlStatusName(status);
  message += std::string(": ") + (*name ? name : ("status " + std::to_string(static_cast<int>(status))).c_str());
  raiseError(status == dnnl_out_of_memory ? ErrorKind::resource_exhausted : ErrorKind::value_error, message);
}

void verboseLine(bool verbose, const char* text) {
  if (verbose) printLine(text);
}

// ---- threads

void setInferenceThreads(int n) { omp_set_num_threads(n < 1 ? 1 : n); }

int inferenceThreads() { return omp_get_max_threads(); }

int recommendedInferenceThreads() { return omp_get_num_procs() >= 4 ? 2 : 1; }

// ---- handles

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
  if (dims.size() > DNNL_MAX_NDIMS) raiseError(ErrorKind::value_error, "too many dimensions for a oneDNN memory");
  dnnl_dims_t d{};
  for (size_t i = 0; i < dims.size(); ++i) d[i] = dims[i];
  dnnl_memory_desc_t md{};
  checkDnnl(dnnl_memory_desc_init_by_tag(&md, static_cast<int>(dims.size()), d, dnnl_f32, format),
            "dnnl_memory_desc_init_by_tag", tag, verbose);
  return md;
}

size_t memoryDescSize(const dnnl_memory_desc_t& md) { return dnnl_memory_desc_get_size(&md); }

BufferRef allocateBuffer(const dnnl_memory_desc_t& md) {
  return std::make_shared<TensorStorage>(memoryDescSize(md));
}

MemoryRef createMemory(const dnnl_memory_desc_t& md, const EngineRef& engine, void* data,
                       std::shared_ptr<void> keepAlive, const char* tag, bool verbose) {
  dnnl_memory_t memory = nullptr;
  checkDnnl(dnnl_memory_create(&memory, &md, engine.get(), data), "dnnl_memory_create", tag, verbose);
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
  if (md == nullptr || md->ndims == 0)
    raiseError(ErrorKind::value_error, "oneDNN primitive descriptor query " + std::to_string(static_cast<int>(what)) +
                                           " gave no memory descriptor");
  return *md;
}

int memoryDescEqual(const dnnl_memory_desc_t& a, const dnnl_memory_desc_t& b, const char* tag, bool verbose) {
  const int equal = dnnl_memory_desc_equal(&a, &b) ? 1 : 0;
  if (verbose && tag != nullptr) printLine(tag, equal);
  return equal;
}

void executePrimitive(dnnl_primitive_t primitive, dnnl_stream_t stream, std::span<const dnnl_exec_arg_t> args,
                      const char* tag, bool verbose) {
  checkDnnl(dnnl_primitive_execute(primitive, stream, static_cast<int>(args.size()), args.data()),
            "dnnl_primitive_execute", tag, verbose);
  checkDnnl(dnnl_stream_wait(stream), "dnnl_stream_wait", nullptr, false);
}

void executePrimitive(dnnl_primitive_t primitive, dnnl_stream_t stream, std::initializer_list<dnnl_exec_arg_t> args,
                      const char* tag, bool verbose) {
  executePrimitive(primitive, stream, std::span<const dnnl_exec_arg_t>(args.begin(), args.size()), tag, verbose);
}

// ---- scaled reorder

namespace {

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
  checkDnnl(dnnl_primitive_attr_set_output_scales(attr.get(), 1, 0, &scale32), "dnnl_primitive_attr_set_output_scales",
            "[OUTPUT_SCLAES]: ", verbose);
  dnnl_primitive_desc_t rawPd = nullptr;
  checkDnnl(dnnl_reorder_primitive_desc_create(&rawPd, &src_md, engine, &dst_md, engine, attr.get()),
            "dnnl_reorder_primitive_desc_create", "[REORDER_PD]: ", verbose);
  PrimitiveDescOwner pd(rawPd);
  dnnl_primitive_t rawPrimitive = nullptr;
  checkDnnl(dnnl_primitive_create(&rawPrimitive, pd.get()), "dnnl_primitive_create", "[REORDER_PRIMITIVE]: ", verbose);
  PrimitiveOwner primitive(rawPrimitive);
  executePrimitive(primitive.get(), stream, {{DNNL_ARG_FROM, src}, {DNNL_ARG_TO, dst}}, "[REORDER_EXECUTE]: ",
                   verbose);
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
  if (!cache.primitive) {
    dnnl_primitive_desc_t rawPd = nullptr;
    checkDnnl(dnnl_reorder_primitive_desc_create(&rawPd, &src_md, engine.get(), &dst_md, engine.get(), nullptr),
              "dnnl_reorder_primitive_desc_create", nullptr, false);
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
  const dnnl_format_tag_t plain = shape.size() == 4 ? dnnl_abcd : shape.size() == 2 ? dnnl_ab : dnnl_a;
  const dnnl_memory_desc_t plainMd = initMemoryDesc(shape, plain, tags.md, verbose);
  // The copy never writes past the tensor: the plain descriptor and the tensor have the same shape, and the source
  // must describe as many values.
  if (memoryDescSize(plainMd) != static_cast<size_t>(numel(result)) * sizeof(float))
    raiseError(ErrorKind::value_error, "fetch: descriptor size does not match the tensor " + describe(result));
  if (!verbose && memoryDescEqual(src_md, plainMd, nullptr, false) == 1) {
    void* handle = nullptr;
    checkDnnl(dnnl_memory_get_data_handle(src, &handle), "dnnl_memory_get_data_handle", nullptr, false);
    std::memcpy(dataPtr<float>(result), handle, memoryDescSize(plainMd));
    return result;
  }
  MemoryRef temporary = createMemory(plainMd, engine, dataPtr<float>(result), result.storage, tags.mem, verbose);
  reorderMemory(src_md, plainMd, src, temporary.get(), engine.get(), stream.get(), 1.0, verbose);
  return result;
}

// ---- weight container

namespace {

struct FdOwner {
  int fd = -1;
  explicit FdOwner(int f) : fd(f) {}
  FdOwner(const FdOwner&) = delete;
  FdOwner& operator=(const FdOwner&) = delete;
  ~FdOwner() {
    if (fd >= 0) ::close(fd);
  }
};

[[noreturn]] void raiseOs(const std::string& what, const std::string& path) {
  raiseError(ErrorKind::os_error, what + " " + path + ": " + std::strerror(errno));
}

// Reads up to n bytes; fewer only at the end of the file. io_error on a read error.
size_t readFully(int fd, void* data, size_t n, const std::string& path) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::read(fd, static_cast<char*>(data) + done, n - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      raiseError(ErrorKind::io_error, "cannot read " + path + ": " + std::strerror(errno));
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

size_t writeFully(int fd, const void* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t put = ::write(fd, static_cast<const char*>(data) + done, n - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<size_t>(put);
  }
  return done;
}

int64_t bigEndian64(const uint8_t* b) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return static_cast<int64_t>(v);
}

// Removes exactly the given files (never following links: unlink removes the link itself), then the directory.
// Returns false when something could not be removed.
bool removeWrittenFiles(const std::vector<std::string>& files, const std::string& directory) {
  bool ok = true;
  for (const std::string& path : files)
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) ok = false;
  if (!directory.empty() && ::rmdir(directory.c_str()) != 0 && errno != ENOENT) ok = false;
  return ok;
}

}  // namespace

void unpackWeightContainer(const std::string& containerPath, const std::string& prefix, const std::string& directory,
                           int64_t first, std::vector<std::string>* written) {
  FdOwner in(::open(containerPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) raiseError(ErrorKind::io_error, "cannot open: " + containerPath);
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) raiseOs("cannot stat", containerPath);
  const int64_t fileSize = static_cast<int64_t>(st.st_size);
  int64_t position = 0;

  uint8_t field[8];
  if (readFully(in.fd, field, 8, containerPath) != 8)
    checkAssertion(false, "dnnl_utils", 788, 14, "f.readBuffer(tempBuffer, Natural(sizeof(int64))) == sizeof(int64)");
  position += 8;
  const int64_t count = bigEndian64(field);
  if (count <= 0) return;
  if (first > INT64_MAX - count)
    raiseError(ErrorKind::value_error, "weight container " + containerPath + ": blob count " + std::to_string(count) +
                                           " overflows the numbering from " + std::to_string(first));

  constexpr size_t CHUNK = 1 << 20;
  std::vector<uint8_t> buffer;
  for (int64_t i = 0; i < count; ++i) {
    const int64_t k = first + i;
    if (readFully(in.fd, field, 8, containerPath) != 8)
      checkAssertion(false, "dnnl_utils", 798, 18, "f.readBuffer(tempBuffer, Natural(sizeof(int64))) == sizeof(int64)");
    position += 8;
    const int64_t length = bigEndian64(field);
    if (length < 0)
      raiseError(ErrorKind::value_error, "weight container " + containerPath + ": blob " + std::to_string(i) +
                                             " has a negative length " + std::to_string(length));
    // A blob that runs past the end of the container is a short container; nothing is allocated or written.
    if (length > fileSize - position)
      checkAssertion(false, "dnnl_utils", 804, 18,
                     "f.readBuffer(buffer, Natural(current_weight_size)) == current_weight_size");

    const std::string path = joinPath(directory, prefix + "_" + std::to_string(k) + ".npy");
    FdOwner out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd < 0) raiseOs("cannot create", path);
    if (written != nullptr) written->push_back(path);

    if (buffer.empty() && length > 0) buffer.resize(CHUNK);
    int64_t left = length;
    while (left > 0) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(CHUNK)));
      if (readFully(in.fd, buffer.data(), n, containerPath) != n)
        checkAssertion(false, "dnnl_utils", 804, 18,
                       "f.readBuffer(buffer, Natural(current_weight_size)) == current_weight_size");
      if (writeFully(out.fd, buffer.data(), n) != n)
        checkAssertion(false, "dnnl_utils", 809, 18,
                       "f0.writeBuffer(buffer, Natural(current_weight_size)) == current_weight_size");
      left -= static_cast<int64_t>(n);
    }
    position += length;
    const int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) raiseOs("cannot write", path);
  }
}

std::string weightFilePath(const std::string& base, int64_t index) {
  return base + "_" + std::to_string(index) + ".npy";
}

Tensor readWeightFile(const std::string& path) { return contiguous(readNpy(path)); }

void copyWeightValues(const Tensor& values, float* dst, int64_t n, const std::string& path) {
  if (values.dtype != DType::f32) raiseError(ErrorKind::value_error, "weight values of " + path + " are not float32");
  const int64_t have = isEmpty(values) ? 0 : numel(values);
  if (have < n)
    raiseError(ErrorKind::value_error, "weight file " + path + " holds " + std::to_string(have) +
                                           " values, the layer needs " + std::to_string(n));
  if (n <= 0) return;
  const Tensor plain = contiguous(values);
  std::memcpy(dst, dataPtr<float>(plain), static_cast<size_t>(n) * sizeof(float));
}

int64_t loadWeightsFromContainer(const std::string& containerPath, int64_t firstIndex, const NetworkLoader& loader) {
  const std::string cwd = currentDirectory();
  std::string hex;
  std::string directory;
  // The directory must be new: mkdir fails on any existing name (a link included), and then a new id is drawn.
  for (int attempt = 0;; ++attempt) {
    hex = objectIdToHex(newObjectId());
    directory = joinPath(cwd, "tmp_" + hex);
    if (::mkdir(directory.c_str(), 0700) == 0) break;
    if (errno != EEXIST || attempt >= 16) raiseOs("cannot create the directory", directory);
  }
  const std::string prefix = "weights" + hex;
  std::vector<std::string> written;
  int64_t next = 0;
  try {
    unpackWeightContainer(containerPath, prefix, directory, 0, &written);
    next = loader(joinPath(directory, prefix), firstIndex);
  } catch (...) {
    removeWrittenFiles(written, directory);
    throw;
  }
  if (!removeWrittenFiles(written, directory)) raiseOs("cannot remove the weight files in", directory);
  return next;
}
