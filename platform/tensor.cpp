/*
 * Implements strided n-dimensional tensors whose views share one reference-counted, 64-byte
 * aligned storage block. Factories such as zeros, fromVector and wrapMemory set row-major strides
 * through setShape and attach storage. Views like slice, select, permute, broadcastTo and
 * unsqueeze only rewrite shape, strides and offset. Copies, element-wise arithmetic and reductions
 * walk elements in row-major order through forEachOffset and pick the C++ element type at run time
 * through dispatch. Every function that reads storage first rejects the empty tensor, which has a
 * null storage.
 */
#include "platform/tensor.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <numeric>
#include <random>
#include <sstream>

#include <sanitizer/asan_interface.h>

#include "platform/errors.h"

// ---------------------------------------------------------------- storage and basics

size_t dtypeSize(DType dtype) {
  switch (dtype) {
    case DType::f32: return 4;
    case DType::i64: return 8;
    case DType::u8: return 1;
    case DType::f64: return 8;
  }
  // Reached only for a value outside the four enumerators; such a value is treated as one byte
  // wide.
  return 1;
}

const char* dtypeName(DType dtype) {
  switch (dtype) {
    case DType::f32: return "f32";
    case DType::i64: return "i64";
    case DType::u8: return "u8";
    case DType::f64: return "f64";
  }
  return "?";
}

namespace {

// aligned_alloc wants a whole number of alignment units.
size_t allocationSize(size_t n) {
  // Rounds up to whole 64-byte units, so 100 bytes become 128. A zero-byte request still allocates
  // one unit of 64, which keeps the pointer non-null for empty shapes.
  const size_t rounded = (n + 63) / 64 * 64;
  return rounded == 0 ? 64 : rounded;
}

}  // namespace

TensorStorage::TensorStorage(size_t n) : bytes(n) {
  data = static_cast<std::byte*>(std::aligned_alloc(64, allocationSize(n)));
  if (data == nullptr)
    raiseError(ErrorKind::resource_exhausted, "cannot allocate " + std::to_string(n) + " bytes for a tensor");
  // Only the n requested bytes are zeroed; the rounding tail is left untouched.
  std::memset(data, 0, n);
  // Under AddressSanitizer the rounding tail is poisoned, so that a read or write past the last byte is reported.
  ASAN_POISON_MEMORY_REGION(data + n, allocationSize(n) - n);
}

TensorStorage::~TensorStorage() {
  // The tail is unpoisoned before free so the allocator can reuse it without reports. A storage
  // record from wrapMemory has a null data pointer by the time it is destroyed, so both steps are
  // skipped for it.
  if (data != nullptr) ASAN_UNPOISON_MEMORY_REGION(data + bytes, allocationSize(bytes) - bytes);
  std::free(data);
}

namespace {

// Fills extents and row-major strides from the last dimension backwards and zeros the unused slots
// up to TENSOR_MAX_DIMS.
void setShape(Tensor& t, const Shape& shape) {
  if (shape.size() > TENSOR_MAX_DIMS)
    raiseError(ErrorKind::value_error, "a tensor has at most 6 dimensions, got " + std::to_string(shape.size()));
  t.ndim = static_cast<int>(shape.size());
  int64_t stride = 1;
  for (int d = t.ndim - 1; d >= 0; --d) {
    if (shape[d] < 0) raiseError(ErrorKind::value_error, "negative tensor extent " + std::to_string(shape[d]));
    t.shape[d] = shape[d];
    t.strides[d] = stride;
    // A zero extent counts as 1 here, so earlier strides stay meaningful. For shape [2,0,3] the
    // strides are [3,3,1] rather than [0,0,1].
    stride *= std::max<int64_t>(shape[d], 1);
  }
  for (int d = t.ndim; d < TENSOR_MAX_DIMS; ++d) t.shape[d] = t.strides[d] = 0;
}

// Rejects negative extents, and any product that would overflow int64, before a byte count is
// derived from it. An empty shape gives 1, the one element of a rank-0 tensor.
int64_t productOf(const Shape& shape) {
  int64_t n = 1;
  for (int64_t e : shape) {
    if (e < 0) raiseError(ErrorKind::value_error, "negative tensor extent " + std::to_string(e));
    if (e != 0 && n > INT64_MAX / e) raiseError(ErrorKind::value_error, "tensor too large");
    n *= e;
  }
  return n;
}

int normaliseDim(const Tensor& t, int dim) {
  // Negative dimensions count from the end: dim -1 on a rank-3 tensor becomes 2.
  const int d = dim < 0 ? dim + t.ndim : dim;
  if (d < 0 || d >= t.ndim)
    raiseError(ErrorKind::index_error, "dimension " + std::to_string(dim) + " out of range for " + describe(t));
  return d;
}

template <class T>
constexpr DType dtypeOf() {
  // Maps the C++ element type to its DType; any type other than the first three maps to f64.
  if constexpr (std::is_same_v<T, float>) return DType::f32;
  else if constexpr (std::is_same_v<T, int64_t>) return DType::i64;
  else if constexpr (std::is_same_v<T, uint8_t>) return DType::u8;
  else return DType::f64;
}

// Calls fn(offset_in_elements) for every element in row-major index order.
template <class Fn>
void forEachOffset(const Tensor& t, Fn&& fn) {
  // Walks the indices like an odometer. The last index advances first; when an index wraps, its
  // whole span is subtracted and the next dimension to the left advances. For shape [2,3] with
  // strides [3,1], the offsets are 0,1,2,3,4,5.
  const int64_t n = numel(t);
  if (n == 0) return;
  if (t.ndim == 0) {
    // A rank-0 tensor has exactly one element, at its offset.
    fn(t.offset);
    return;
  }
  std::array<int64_t, TENSOR_MAX_DIMS> idx{};
  int64_t off = t.offset;
  const int last = t.ndim - 1;
  for (int64_t i = 0; i < n; ++i) {
    fn(off);
    for (int d = last; d >= 0; --d) {
      if (++idx[d] < t.shape[d]) {
        off += t.strides[d];
        break;
      }
      // Undoes the (extent-1) steps taken in this dimension before carrying into the dimension to
      // its left.
      off -= t.strides[d] * (t.shape[d] - 1);
      idx[d] = 0;
    }
  }
}

template <class Fn>
auto dispatch(DType dtype, Fn&& fn) {
  // Passes a value-initialised element of the matching C++ type, so the callback recovers the type
  // with decltype. Every branch must return the same type.
  switch (dtype) {
    case DType::f32: return fn(float{});
    case DType::i64: return fn(int64_t{});
    case DType::u8: return fn(uint8_t{});
    case DType::f64: return fn(double{});
  }
  return fn(float{});
}

template <class T>
const T* base(const Tensor& t) {
  // Points at the start of the storage, without the view's offset. Callers either add t.offset or
  // pass offsets that already include it.
  return reinterpret_cast<const T*>(t.storage->data);
}
template <class T>
T* base(Tensor& t) {
  return reinterpret_cast<T*>(t.storage->data);
}

void requireStorage(const Tensor& t, const char* what) {
  if (isEmpty(t)) raiseError(ErrorKind::value_error, std::string(what) + ": empty tensor");
}

}  // namespace

Tensor emptyTensor() { return Tensor{}; }

Tensor zeros(const Shape& shape, DType dtype) {
  // The storage size comes from productOf, so a negative or overflowing shape raises before any
  // allocation. The constructor zero-fills the bytes.
  Tensor t;
  t.dtype = dtype;
  setShape(t, shape);
  t.storage = std::make_shared<TensorStorage>(static_cast<size_t>(productOf(shape)) * dtypeSize(dtype));
  return t;
}

Tensor filled(const Shape& shape, double value, DType dtype) {
  Tensor t = zeros(shape, dtype);
  dispatch(dtype, [&](auto z) {
    using T = decltype(z);
    // numel counts the elements of this freshly made row-major tensor, so fill_n covers exactly
    // its storage.
    std::fill_n(base<T>(t), numel(t), static_cast<T>(value));
    return 0;
  });
  return t;
}

Tensor randomNormal(const Shape& shape, float mean, float stddev) {
  // The generator is shared by every call in the process and seeded with a fixed value. The
  // numbers repeat from run to run, but each call's values depend on how many were drawn before
  // it. The mutex serialises the draws.
  static std::mutex lock;
  static std::mt19937 generator(12345);
  Tensor t = zeros(shape, DType::f32);
  std::normal_distribution<float> dist(mean, stddev);
  std::lock_guard<std::mutex> g(lock);
  float* p = base<float>(t);
  for (int64_t i = 0; i < numel(t); ++i) p[i] = dist(generator);
  return t;
}

namespace {
template <class T>
Tensor fromVectorImpl(const std::vector<T>& values, const Shape& shape) {
  // The element count must equal the product of the shape exactly; a shorter or longer vector
  // raises value_error.
  if (productOf(shape) != static_cast<int64_t>(values.size()))
    raiseError(ErrorKind::value_error, "fromVector: " + std::to_string(values.size()) + " values do not fill the shape");
  Tensor t = zeros(shape, dtypeOf<T>());
  // An empty vector copies nothing, so its data pointer is never passed to memcpy.
  if (!values.empty()) std::memcpy(t.storage->data, values.data(), values.size() * sizeof(T));
  return t;
}
}  // namespace

Tensor fromVector(const std::vector<float>& v, const Shape& s) { return fromVectorImpl(v, s); }
Tensor fromVector(const std::vector<int64_t>& v, const Shape& s) { return fromVectorImpl(v, s); }
Tensor fromVector(const std::vector<uint8_t>& v, const Shape& s) { return fromVectorImpl(v, s); }
Tensor fromVector(const std::vector<double>& v, const Shape& s) { return fromVectorImpl(v, s); }

Tensor wrapMemory(void* data, const Shape& shape, DType dtype) {
  Tensor t;
  t.dtype = dtype;
  setShape(t, shape);
  // A storage record that does not own its bytes: the deleter releases only the record.
  auto* record = new TensorStorage();
  record->data = static_cast<std::byte*>(data);
  record->bytes = static_cast<size_t>(productOf(shape)) * dtypeSize(dtype);
  // The deleter clears data before deleting the record. The destructor then neither frees nor
  // unpoisons the caller's memory, and the caller's bytes outlive the tensor untouched.
  t.storage = std::shared_ptr<TensorStorage>(record, [](TensorStorage* s) {
    s->data = nullptr;
    delete s;
  });
  return t;
}

bool isEmpty(const Tensor& t) { return t.storage == nullptr; }

int64_t numel(const Tensor& t) {
  if (isEmpty(t)) return 0;
  int64_t n = 1;
  // A rank-0 tensor with storage yields 1, because the loop does not run.
  for (int d = 0; d < t.ndim; ++d) n *= t.shape[d];
  return n;
}

Shape shapeOf(const Tensor& t) { return Shape(t.shape.begin(), t.shape.begin() + t.ndim); }

bool isContiguous(const Tensor& t) {
  int64_t expected = 1;
  for (int d = t.ndim - 1; d >= 0; --d) {
    // Extent-1 dimensions are skipped, because their stride never moves the offset. A transposed
    // [3,2] tensor, shape [2,3] with strides [1,2], fails at the last dimension.
    if (t.shape[d] != 1 && t.strides[d] != expected) return false;
    expected *= t.shape[d];
  }
  return true;
}

std::string describe(const Tensor& t) {
  if (isEmpty(t)) return "empty";
  std::ostringstream out;
  out << dtypeName(t.dtype) << "[";
  for (int d = 0; d < t.ndim; ++d) out << (d ? ", " : "") << t.shape[d];
  out << "]";
  return out.str();
}

// ---------------------------------------------------------------- element access

namespace {
template <class T>
void requireType(const Tensor& t) {
  requireStorage(t, "element access");
  if (t.dtype != dtypeOf<T>())
    raiseError(ErrorKind::value_error, std::string("element type mismatch: tensor is ") + dtypeName(t.dtype));
}

int64_t offsetOf(const Tensor& t, const int64_t* index, size_t count) {
  // The index must have one entry per dimension, and each entry must lie within [0, extent);
  // negative indices are not wrapped here.
  if (static_cast<int>(count) != t.ndim)
    raiseError(ErrorKind::index_error, "index of rank " + std::to_string(count) + " for " + describe(t));
  int64_t off = t.offset;
  for (int d = 0; d < t.ndim; ++d) {
    if (index[d] < 0 || index[d] >= t.shape[d])
      raiseError(ErrorKind::index_error,
                 "index " + std::to_string(index[d]) + " out of range in dimension " + std::to_string(d) + " of " +
                     describe(t));
    off += index[d] * t.strides[d];
  }
  return off;
}
}  // namespace

template <class T>
T* dataPtr(Tensor& t) {
  requireType<T>(t);
  // Returns the address of the view's first element. The memory beyond it follows the view's
  // strides, not necessarily a row-major layout.
  return base<T>(t) + t.offset;
}
template <class T>
const T* dataPtr(const Tensor& t) {
  requireType<T>(t);
  return base<T>(t) + t.offset;
}
template <class T>
T& at(Tensor& t, std::initializer_list<int64_t> index) {
  requireType<T>(t);
  // The reference points into shared storage, so a write through it shows in every view of the
  // same bytes.
  return base<T>(t)[offsetOf(t, index.begin(), index.size())];
}
template <class T>
T at(const Tensor& t, std::initializer_list<int64_t> index) {
  requireType<T>(t);
  return base<T>(t)[offsetOf(t, index.begin(), index.size())];
}

double getValue(const Tensor& t, std::span<const int64_t> index) {
  requireStorage(t, "getValue");
  const int64_t off = offsetOf(t, index.data(), index.size());
  // Reads the element in its stored type and widens it to double, whatever the dtype.
  return dispatch(t.dtype, [&](auto z) {
    using T = decltype(z);
    return static_cast<double>(base<T>(t)[off]);
  });
}

template <class T>
std::vector<T> toVector(const Tensor& t) {
  std::vector<T> out;
  if (isEmpty(t)) return out;
  out.reserve(static_cast<size_t>(numel(t)));
  // Dispatches on the source type S and converts each element to T. It reads in row-major order
  // through forEachOffset, so strided and broadcast views read correctly.
  dispatch(t.dtype, [&](auto z) {
    using S = decltype(z);
    const S* p = base<S>(t);
    forEachOffset(t, [&](int64_t off) { out.push_back(static_cast<T>(p[off])); });
    return 0;
  });
  return out;
}

// Explicitly instantiates the element-access templates for the four supported element types.
// Calling them with any other type fails at link time.
#define ORLO_TENSOR_INSTANTIATE(T)                                      \
  template T* dataPtr<T>(Tensor&);                                      \
  template const T* dataPtr<T>(const Tensor&);                          \
  template T& at<T>(Tensor&, std::initializer_list<int64_t>);           \
  template T at<T>(const Tensor&, std::initializer_list<int64_t>);      \
  template std::vector<T> toVector<T>(const Tensor&);
ORLO_TENSOR_INSTANTIATE(float)
ORLO_TENSOR_INSTANTIATE(int64_t)
ORLO_TENSOR_INSTANTIATE(uint8_t)
ORLO_TENSOR_INSTANTIATE(double)
#undef ORLO_TENSOR_INSTANTIATE

// ---------------------------------------------------------------- views

Tensor slice(const Tensor& t, int dim, int64_t start, int64_t stop, int64_t step) {
  requireStorage(t, "slice");
  const int d = normaliseDim(t, dim);
  if (step <= 0) raiseError(ErrorKind::value_error, "slice step must be positive");
  const int64_t n = t.shape[d];
  // Negative bounds count from the end once and are then clamped to the extent. stop is clamped to
  // at least start, so the extent is never negative.
  if (start < 0) start += n;
  if (stop < 0) stop += n;
  start = std::clamp<int64_t>(start, 0, n);
  stop = std::clamp<int64_t>(stop, start, n);
  Tensor v = t;
  v.offset += start * t.strides[d];
  // Ceiling division of the length by step: with n=10, start=-3 (becoming 7), stop=10 and step=2,
  // the extent is 2, covering elements 7 and 9.
  v.shape[d] = (stop - start + step - 1) / step;
  v.strides[d] = t.strides[d] * step;
  return v;
}

Tensor select(const Tensor& t, int dim, int64_t index) {
  requireStorage(t, "select");
  const int d = normaliseDim(t, dim);
  if (index < 0) index += t.shape[d];
  if (index < 0 || index >= t.shape[d])
    raiseError(ErrorKind::index_error, "select index " + std::to_string(index) + " out of range for " + describe(t));
  Tensor v = t;
  v.offset += index * t.strides[d];
  // The dimensions after d shift left one place, and the freed last slot is zeroed.
  for (int k = d; k < t.ndim - 1; ++k) {
    v.shape[k] = t.shape[k + 1];
    v.strides[k] = t.strides[k + 1];
  }
  v.ndim = t.ndim - 1;
  v.shape[v.ndim] = v.strides[v.ndim] = 0;
  return v;
}

Tensor permute(const Tensor& t, std::initializer_list<int> order) {
  // order must name every dimension once: its length equals ndim, and the used flags reject a
  // repeat.
  if (static_cast<int>(order.size()) != t.ndim)
    raiseError(ErrorKind::value_error, "permute needs " + std::to_string(t.ndim) + " dimensions");
  Tensor v = t;
  std::array<bool, TENSOR_MAX_DIMS> used{};
  int k = 0;
  for (int src : order) {
    const int d = normaliseDim(t, src);
    if (used[d]) raiseError(ErrorKind::value_error, "permute repeats a dimension");
    used[d] = true;
    v.shape[k] = t.shape[d];
    v.strides[k] = t.strides[d];
    ++k;
  }
  return v;
}

Tensor transpose2d(const Tensor& t) {
  if (t.ndim != 2) raiseError(ErrorKind::value_error, "transpose2d needs a 2-D tensor, got " + describe(t));
  return permute(t, {1, 0});
}

Tensor broadcastTo(const Tensor& t, const Shape& shape) {
  requireStorage(t, "broadcastTo");
  const int nd = static_cast<int>(shape.size());
  if (nd < t.ndim || nd > TENSOR_MAX_DIMS)
    raiseError(ErrorKind::value_error, "cannot broadcast " + describe(t) + " to rank " + std::to_string(nd));
  Tensor v = t;
  v.ndim = nd;
  // Aligns the shapes from their trailing dimensions. Matching extents keep their stride; an
  // extent of 1, or a missing leading dimension, gets stride 0 so one element repeats. For [3] to
  // [2,3], dimension 1 keeps stride 1 and dimension 0 gets extent 2 with stride 0.
  for (int d = nd - 1, s = t.ndim - 1; d >= 0; --d, --s) {
    if (s >= 0) {
      if (t.shape[s] == shape[d]) {
        v.shape[d] = t.shape[s];
        v.strides[d] = t.strides[s];
      } else if (t.shape[s] == 1) {
        v.shape[d] = shape[d];
        v.strides[d] = 0;
      } else {
        raiseError(ErrorKind::value_error, "cannot broadcast " + describe(t) + " in dimension " + std::to_string(d));
      }
    } else {
      v.shape[d] = shape[d];
      v.strides[d] = 0;
    }
  }
  return v;
}

Tensor unsqueeze(const Tensor& t, int dim) {
  if (dim < 0) dim += t.ndim + 1;
  if (dim < 0 || dim > t.ndim || t.ndim >= TENSOR_MAX_DIMS)
    raiseError(ErrorKind::index_error, "unsqueeze dimension out of range for " + describe(t));
  Tensor v = t;
  // Dimensions from dim onward move one place right to open a slot for the new extent of 1.
  for (int k = t.ndim; k > dim; --k) {
    v.shape[k] = t.shape[k - 1];
    v.strides[k] = t.strides[k - 1];
  }
  v.shape[dim] = 1;
  // The new dimension's index is always 0, so its stride never moves the offset. The value chosen
  // matches the row-major stride when t is contiguous.
  v.strides[dim] = dim < t.ndim ? t.strides[dim] * t.shape[dim] : 1;
  v.ndim = t.ndim + 1;
  return v;
}

Tensor reshape(const Tensor& t, const Shape& shape) {
  requireStorage(t, "reshape");
  Shape s = shape;
  int infer = -1;
  int64_t known = 1;
  for (size_t i = 0; i < s.size(); ++i) {
    // At most one -1 is allowed. For 12 elements and [-1,4], known is 4 and the inferred extent is
    // 3.
    if (s[i] == -1) {
      if (infer >= 0) raiseError(ErrorKind::value_error, "reshape: only one extent may be -1");
      infer = static_cast<int>(i);
    } else {
      if (s[i] < 0) raiseError(ErrorKind::value_error, "reshape: negative extent");
      known *= s[i];
    }
  }
  const int64_t n = numel(t);
  if (infer >= 0) {
    // Checking known == 0 first keeps the modulo from dividing by zero when another extent is 0.
    if (known == 0 || n % known != 0) raiseError(ErrorKind::value_error, "reshape: cannot infer the extent");
    s[infer] = n / known;
  }
  if (productOf(s) != n)
    raiseError(ErrorKind::value_error, "reshape: " + describe(t) + " does not fit the new shape");
  // contiguous returns t itself, sharing its storage, when the layout already allows it; otherwise
  // it returns a row-major copy. The view's offset is kept, so a contiguous slice reshapes without
  // copying.
  Tensor v = contiguous(t);
  const int64_t offset = v.offset;
  setShape(v, s);
  v.offset = offset;
  return v;
}

// ---------------------------------------------------------------- copies

void copyInto(Tensor& dst, const Tensor& src) {
  requireStorage(dst, "copyInto");
  requireStorage(src, "copyInto");
  // The source is broadcast to the destination's shape; a shape that cannot broadcast raises
  // value_error here.
  const Tensor s = broadcastTo(src, shapeOf(dst));
  dispatch(dst.dtype, [&](auto zd) {
    using D = decltype(zd);
    return dispatch(s.dtype, [&](auto zs) {
      using S = decltype(zs);
      if constexpr (std::is_same_v<D, S>) {
        // Raw bytes are copied only when both element types match and both layouts are row-major.
        // A broadcast source has a stride of 0, so it fails isContiguous and takes the
        // element-wise path.
        if (isContiguous(dst) && isContiguous(s)) {
          std::memcpy(base<D>(dst) + dst.offset, base<S>(s) + s.offset, static_cast<size_t>(numel(dst)) * sizeof(D));
          return 0;
        }
      }
      std::vector<int64_t> offsets;
      offsets.reserve(static_cast<size_t>(numel(dst)));
      // Gathers the source offsets in row-major order first. The destination walk in the same
      // order can then pair its i-th element with the i-th source element and convert it.
      forEachOffset(s, [&](int64_t off) { offsets.push_back(off); });
      const S* sp = base<S>(s);
      D* dp = base<D>(dst);
      size_t i = 0;
      forEachOffset(dst, [&](int64_t off) { dp[off] = static_cast<D>(sp[offsets[i++]]); });
      return 0;
    });
  });
}

Tensor clone(const Tensor& t) {
  // The empty tensor clones to another empty tensor rather than raising.
  if (isEmpty(t)) return Tensor{};
  Tensor c = zeros(shapeOf(t), t.dtype);
  copyInto(c, t);
  return c;
}

Tensor contiguous(const Tensor& t) { return isContiguous(t) ? t : clone(t); }

Tensor asType(const Tensor& t, DType dtype) {
  requireStorage(t, "asType");
  Tensor c = zeros(shapeOf(t), dtype);
  copyInto(c, t);
  return c;
}

Tensor concat(const std::vector<Tensor>& parts, int dim) {
  if (parts.empty()) raiseError(ErrorKind::value_error, "concat of no tensors");
  const Tensor& first = parts[0];
  requireStorage(first, "concat");
  const int d = normaliseDim(first, dim);
  Shape shape = shapeOf(first);
  int64_t total = 0;
  for (const Tensor& p : parts) {
    requireStorage(p, "concat");
    // Every part must match the first in rank and dtype, and in every extent except along d.
    if (p.ndim != first.ndim || p.dtype != first.dtype)
      raiseError(ErrorKind::value_error, "concat: " + describe(p) + " does not match " + describe(first));
    for (int k = 0; k < first.ndim; ++k)
      if (k != d && p.shape[k] != first.shape[k])
        raiseError(ErrorKind::value_error, "concat: " + describe(p) + " does not match " + describe(first));
    total += p.shape[d];
  }
  shape[d] = total;
  Tensor out = zeros(shape, first.dtype);
  int64_t at0 = 0;
  for (const Tensor& p : parts) {
    // Each part is written into a slice view of the output at the running position: parts with
    // extents 2 and 3 along d fill [0,2) and [2,5).
    Tensor view = slice(out, d, at0, at0 + p.shape[d]);
    copyInto(view, p);
    at0 += p.shape[d];
  }
  return out;
}

// ---------------------------------------------------------------- element-wise arithmetic

namespace {
Shape broadcastShape(const Tensor& a, const Tensor& b) {
  const int nd = std::max(a.ndim, b.ndim);
  Shape s(nd);
  for (int d = 0; d < nd; ++d) {
    // Shapes are aligned from the right, and a missing leading dimension counts as 1: [2,1,3] with
    // [4,3] gives [2,4,3].
    const int da = d - (nd - a.ndim), db = d - (nd - b.ndim);
    const int64_t ea = da >= 0 ? a.shape[da] : 1, eb = db >= 0 ? b.shape[db] : 1;
    if (ea != eb && ea != 1 && eb != 1)
      raiseError(ErrorKind::value_error, "shapes " + describe(a) + " and " + describe(b) + " do not broadcast");
    s[d] = ea == 1 ? eb : ea;
  }
  return s;
}

template <class Op>
Tensor binaryOp(const Tensor& a, const Tensor& b, Op op, const char* name) {
  requireStorage(a, name);
  requireStorage(b, name);
  if (a.dtype != b.dtype)
    raiseError(ErrorKind::value_error, std::string(name) + ": element types differ (" + describe(a) + ", " + describe(b) + ")");
  const Shape s = broadcastShape(a, b);
  const Tensor va = broadcastTo(a, s), vb = broadcastTo(b, s);
  Tensor out = zeros(s, a.dtype);
  dispatch(a.dtype, [&](auto z) {
    using T = decltype(z);
    std::vector<int64_t> offsets;
    offsets.reserve(static_cast<size_t>(numel(out)));
    // b's offsets are gathered first in row-major order. The walk over a in the same order then
    // pairs element i of each operand. Since out is freshly made and row-major, i is also its
    // offset.
    forEachOffset(vb, [&](int64_t off) { offsets.push_back(off); });
    const T* pa = base<T>(va);
    const T* pb = base<T>(vb);
    T* po = base<T>(out);
    int64_t i = 0;
    forEachOffset(va, [&](int64_t off) {
      po[i] = op(pa[off], pb[offsets[static_cast<size_t>(i)]]);
      ++i;
    });
    return 0;
  });
  return out;
}

// Builds a rank-0 tensor in a's dtype that broadcasts against any shape. The double is converted
// to that dtype before the operation.
Tensor scalarLike(const Tensor& a, double s) { return filled({}, s, a.dtype); }
}  // namespace

Tensor add(const Tensor& a, const Tensor& b) {
  return binaryOp(a, b, [](auto x, auto y) { return static_cast<decltype(x)>(x + y); }, "add");
}
Tensor sub(const Tensor& a, const Tensor& b) {
  return binaryOp(a, b, [](auto x, auto y) { return static_cast<decltype(x)>(x - y); }, "sub");
}
Tensor mul(const Tensor& a, const Tensor& b) {
  return binaryOp(a, b, [](auto x, auto y) { return static_cast<decltype(x)>(x * y); }, "mul");
}
Tensor divide(const Tensor& a, const Tensor& b) {
  return binaryOp(a, b,
                  [](auto x, auto y) {
                    using T = decltype(x);
                    if constexpr (std::is_integral_v<T>) {
                      // Integer division by zero raises value_error; floating-point division
                      // follows IEEE rules instead.
                      if (y == 0) raiseError(ErrorKind::value_error, "integer division by zero");
                    }
                    return static_cast<T>(x / y);
                  },
                  "divide");
}
Tensor addScalar(const Tensor& a, double s) { return add(a, scalarLike(a, s)); }
Tensor mulScalar(const Tensor& a, double s) { return mul(a, scalarLike(a, s)); }
Tensor divScalar(const Tensor& a, double s) { return divide(a, scalarLike(a, s)); }

// ---------------------------------------------------------------- reductions

namespace {
// Moves `axis` last and returns a contiguous [outer..., extent] copy plus the result shape.
Tensor axisLast(const Tensor& t, int axis, Shape& resultShape, bool keepdim) {
  // Permutes the strides so the reduced axis comes last. clone then makes the data contiguous, so
  // row i of the reduction starts at i*extent. For [2,3,4] reduced over axis 1, the copy is
  // [2,4,3] and the result is [2,4], or [2,1,4] with keepdim.
  const int d = normaliseDim(t, axis);
  Tensor v = t;
  for (int k = d; k < t.ndim - 1; ++k) {
    v.shape[k] = t.shape[k + 1];
    v.strides[k] = t.strides[k + 1];
  }
  v.shape[t.ndim - 1] = t.shape[d];
  v.strides[t.ndim - 1] = t.strides[d];
  resultShape.clear();
  for (int k = 0; k < t.ndim; ++k) {
    if (k == d) {
      if (keepdim) resultShape.push_back(1);
    } else {
      resultShape.push_back(t.shape[k]);
    }
  }
  return clone(v);
}

enum class Reduce { sum, mean, variance };

Tensor reduce(const Tensor& t, int axis, bool keepdim, Reduce kind, const char* name) {
  requireStorage(t, name);
  // 8-bit tensors are rejected before any accumulation.
  if (t.dtype == DType::u8) raiseError(ErrorKind::value_error, std::string(name) + " of 8-bit data");
  Shape rs;
  const Tensor v = axisLast(t, axis, rs, keepdim);
  const int64_t extent = v.shape[v.ndim - 1];
  // A zero extent is kept out of the division. The output count then comes from the result shape,
  // so every output element is written.
  const int64_t outer = extent == 0 ? 0 : numel(v) / extent;
  Tensor out = zeros(rs, t.dtype);
  dispatch(t.dtype, [&](auto z) {
    using T = decltype(z);
    const T* p = base<T>(v);
    T* o = base<T>(out);
    const int64_t count = extent == 0 ? productOf(rs) : outer;
    for (int64_t i = 0; i < count; ++i) {
      T s = 0;
      // Each addition is cast back to T, so the accumulation is rounded in the tensor's own type,
      // element by element in order.
      for (int64_t k = 0; k < extent; ++k) s = static_cast<T>(s + p[i * extent + k]);
      if (kind == Reduce::sum) {
        o[i] = s;
        continue;
      }
      const T m = static_cast<T>(s / static_cast<T>(extent));
      if (kind == Reduce::mean) {
        o[i] = m;
        continue;
      }
      // Variance takes two passes: the mean first, then the sum of squared deviations from it,
      // divided by extent-1.
      T q = 0;
      for (int64_t k = 0; k < extent; ++k) {
        const T dev = static_cast<T>(p[i * extent + k] - m);
        q = static_cast<T>(q + static_cast<T>(dev * dev));
      }
      o[i] = static_cast<T>(q / static_cast<T>(extent - 1));
    }
    return 0;
  });
  return out;
}
}  // namespace

Tensor sum(const Tensor& t, int axis, bool keepdim) { return reduce(t, axis, keepdim, Reduce::sum, "sum"); }
Tensor mean(const Tensor& t, int axis, bool keepdim) { return reduce(t, axis, keepdim, Reduce::mean, "mean"); }
Tensor variance(const Tensor& t, int axis, bool keepdim) {
  return reduce(t, axis, keepdim, Reduce::variance, "variance");
}

Tensor argsort(const Tensor& t, bool descending) {
  requireStorage(t, "argsort");
  if (t.ndim != 1) raiseError(ErrorKind::value_error, "argsort needs a 1-D tensor, got " + describe(t));
  const std::vector<double> values = toVector<double>(t);
  std::vector<int64_t> order(values.size());
  std::iota(order.begin(), order.end(), 0);
  // NaN sorts last in both directions; the comparator stays a strict weak order.
  auto key = [&](int64_t i) { return values[static_cast<size_t>(i)]; };
  // Stable sort over indices into values converted to double. NaN sorts after every number in both
  // directions, and two NaNs compare equal, so they keep their input order. Values [2, NaN, 1]
  // give [2,0,1] ascending and [0,2,1] descending.
  std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
    const double x = key(a), y = key(b);
    const bool nx = x != x, ny = y != y;
    if (nx || ny) return !nx && ny;
    return descending ? x > y : x < y;
  });
  return fromVector(order, {static_cast<int64_t>(order.size())});
}
