// n-dimensional arrays: shape, strides and offset over reference-counted storage shared by views.
//
//   Tensor t = zeros({2, 3});                 // float32, row-major
//   at<float>(t, {1, 2}) = 5.0f;
//   Tensor row = select(t, 0, 1);             // a view of row 1, shares storage
//   Tensor c = clone(permute(t, {1, 0}));     // explicit copy into a new contiguous tensor
//
// Views are cheap; copies are explicit (clone, contiguous). Element-wise arithmetic on float32 rounds every
// operation to float32 on its own. Errors: value_error for bad shapes or types, index_error for bad indices.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

enum class DType : uint8_t { f32, i64, u8, f64 };

constexpr int TENSOR_MAX_DIMS = 6;
size_t dtypeSize(DType dtype);
const char* dtypeName(DType dtype);

// Owned, 64-byte aligned bytes.
struct TensorStorage {
  std::byte* data = nullptr;
  size_t bytes = 0;
  TensorStorage() = default;
  explicit TensorStorage(size_t n);  // zero-filled; raises resource_exhausted when out of memory
  ~TensorStorage();
  TensorStorage(const TensorStorage&) = delete;
  TensorStorage& operator=(const TensorStorage&) = delete;
};

using Shape = std::vector<int64_t>;

struct Tensor {
  DType dtype = DType::f32;
  int ndim = 0;
  std::array<int64_t, TENSOR_MAX_DIMS> shape{};
  std::array<int64_t, TENSOR_MAX_DIMS> strides{};  // in elements
  int64_t offset = 0;                              // in elements
  std::shared_ptr<TensorStorage> storage;          // null: the empty tensor (no shape, no storage)
};

// ---- making tensors
Tensor emptyTensor();
Tensor zeros(const Shape& shape, DType dtype = DType::f32);
Tensor filled(const Shape& shape, double value, DType dtype = DType::f32);
Tensor randomNormal(const Shape& shape, float mean, float stddev);  // float32, from a process-wide generator
Tensor fromVector(const std::vector<float>& values, const Shape& shape);
Tensor fromVector(const std::vector<int64_t>& values, const Shape& shape);
Tensor fromVector(const std::vector<uint8_t>& values, const Shape& shape);
Tensor fromVector(const std::vector<double>& values, const Shape& shape);
// Wraps foreign memory without owning it (the caller keeps it alive); row-major.
Tensor wrapMemory(void* data, const Shape& shape, DType dtype);

// ---- facts
bool isEmpty(const Tensor& t);          // no storage
int64_t numel(const Tensor& t);         // product of the extents (1 for rank 0 with storage)
Shape shapeOf(const Tensor& t);
bool isContiguous(const Tensor& t);     // row-major without gaps
std::string describe(const Tensor& t);  // "f32[2, 3]"

// ---- element access (T must match the dtype; checked)
template <class T> T* dataPtr(Tensor& t);              // the element at the offset
template <class T> const T* dataPtr(const Tensor& t);
template <class T> T& at(Tensor& t, std::initializer_list<int64_t> index);
template <class T> T at(const Tensor& t, std::initializer_list<int64_t> index);
double getValue(const Tensor& t, std::span<const int64_t> index);  // any dtype, read as double
// Copies every element into a vector in row-major order, converted to T.
template <class T> std::vector<T> toVector(const Tensor& t);

// ---- views (share storage)
Tensor slice(const Tensor& t, int dim, int64_t start, int64_t stop, int64_t step = 1);  // start..stop, clamped
Tensor select(const Tensor& t, int dim, int64_t index);                                // drops the dimension
Tensor permute(const Tensor& t, std::initializer_list<int> order);
Tensor transpose2d(const Tensor& t);
Tensor broadcastTo(const Tensor& t, const Shape& shape);  // numpy rules, stride 0 on broadcast dimensions
Tensor unsqueeze(const Tensor& t, int dim);
// A view when the tensor is contiguous, else a reshaped copy; one extent may be -1.
Tensor reshape(const Tensor& t, const Shape& shape);

// ---- copies
Tensor clone(const Tensor& t);                 // new contiguous tensor, same dtype
Tensor contiguous(const Tensor& t);            // t itself when contiguous, else clone
Tensor asType(const Tensor& t, DType dtype);   // new contiguous tensor converted
void copyInto(Tensor& dst, const Tensor& src); // same shape (src may broadcast), converts dtype
Tensor concat(const std::vector<Tensor>& parts, int dim);

// ---- element-wise arithmetic with numpy broadcasting; both operands of one dtype (f32, f64 or i64)
Tensor add(const Tensor& a, const Tensor& b);
Tensor sub(const Tensor& a, const Tensor& b);
Tensor mul(const Tensor& a, const Tensor& b);
Tensor divide(const Tensor& a, const Tensor& b);
Tensor addScalar(const Tensor& a, double s);   // s converted to a's dtype first
Tensor mulScalar(const Tensor& a, double s);
Tensor divScalar(const Tensor& a, double s);

// ---- reductions along one axis (the axis is removed unless keepdim); accumulate in the tensor's dtype, in order
Tensor sum(const Tensor& t, int axis, bool keepdim = false);
Tensor mean(const Tensor& t, int axis, bool keepdim = false);      // sum / extent
Tensor variance(const Tensor& t, int axis, bool keepdim = false);  // squared deviations / (extent - 1)

// Stable argsort of a 1-D tensor (any dtype), ascending or descending; int64 indices.
Tensor argsort(const Tensor& t, bool descending = false);

// ---- linear algebra (2-D, float32 through CBLAS/LAPACK; float64 matmul through dgemm)
Tensor matmul(const Tensor& a, const Tensor& b);
struct SvdResult {
  Tensor u;   // [m, k]
  Tensor s;   // [k], descending
  Tensor vt;  // [k, n]
};
// Thin SVD through LAPACK sgesdd (job "S"); value_error when it does not converge or a parameter is illegal.
SvdResult svd(const Tensor& a);
// Threads of the BLAS library (process-wide). The system's products and decompositions are tiny: use 1.
void setLinearAlgebraThreads(int n);

// ---- NumPy .npy files (versions 1.0 and 2.0)
// Reads any float or integer dtype of either byte order into a new float32 tensor; values in file order.
// io_error when the file cannot be opened ("cannot open: <path>"), value_error when it is malformed.
Tensor readNpy(const std::string& path);
// Writes a float32 tensor as a version 1.0 little-endian C-order file (tests and tools).
void writeNpy(const std::string& path, const Tensor& t);
// Encodes a float32 tensor as .npy bytes.
std::vector<uint8_t> encodeNpy(const Tensor& t);
