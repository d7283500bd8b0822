/*
 * Keeps registered embeddings as rows of a float32 tensor beside an int64 enable mask, writing
 * rows in order until full or, in ring mode, cyclically through next_slot. Adds and queries both
 * pass the embedding through embeddingValues, which checks its size and yields a float pointer.
 * Queries scan only rows below count by squared distance and read the mask of the winning row
 * alone, so a disabled nearest row gives no match even when an enabled row lies close behind it.
 */
#include "database/faceDatabase.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/print.h"

namespace {

// The embedding's EMBEDDING_DIM values in logical row-major order, as float32. A contiguous float32 tensor is read
// in place; anything else is copied into `scratch`.
const float* embeddingValues(const Tensor& embedding, std::vector<float>& scratch, const char* operation) {
  const int64_t n = isEmpty(embedding) ? 0 : numel(embedding);
  if (n != EMBEDDING_DIM) {
    raiseError(ErrorKind::value_error, std::string(operation) + ": expected an embedding of " +
                                           std::to_string(EMBEDDING_DIM) + " values, got " +
                                           (isEmpty(embedding) ? std::string("an empty tensor") : describe(embedding)));
  }
  // When a copy is made the pointer lives in `scratch`, so callers keep that vector alive for as
  // long as they read the values.
  if (embedding.dtype == DType::f32 && isContiguous(embedding)) return dataPtr<float>(embedding);
  scratch = toVector<float>(embedding);
  return scratch.data();
}

int64_t capacityOf(const FaceDatabase& db) { return db.embeddings.shape[0]; }

}  // namespace

FaceDatabase initFaceDatabase(int64_t capacity, bool ring_mode) {
  if (capacity < 1) {
    raiseError(ErrorKind::value_error, "initFaceDatabase: capacity must be at least 1, got " + std::to_string(capacity));
  }
  FaceDatabase db;
  db.ring_mode = ring_mode;
  db.embeddings = zeros({capacity, EMBEDDING_DIM}, DType::f32);
  db.mask = filled({capacity}, 1.0, DType::i64);
  return db;
}

AddedRow addEmbedding(FaceDatabase& db, const Tensor& embedding) {
  std::vector<float> scratch;
  const float* values = embeddingValues(embedding, scratch, "addEmbedding");
  const int64_t capacity = capacityOf(db);

  int64_t row = 0;
  if (!db.ring_mode) {
    if (db.count >= capacity) {
      printLine("[DATABASE OVERFLOW]: not able to add more enteries.");
      return AddedRow{};
    }
    row = db.count;
  } else {
    row = db.next_slot;
  }

  // Strides count elements of the float pointer, so rows and columns are reached by stride rather
  // than by EMBEDDING_DIM, and the write follows whatever layout the tensor has.
  float* dst = dataPtr<float>(db.embeddings) + row * db.embeddings.strides[0];
  for (int64_t j = 0; j < EMBEDDING_DIM; ++j) dst[j * db.embeddings.strides[1]] = values[j];

  if (!db.ring_mode) {
    db.count += 1;
  } else {
    // Example with capacity 3: next_slot runs 0, 1, 2, 0, so the fourth add overwrites row 0 while
    // count stops at 3.
    db.next_slot = (db.next_slot + 1) % capacity;
    db.count = std::min(db.count + 1, capacity);
  }
  return AddedRow{true, row};
}

void toggleMask(FaceDatabase& db, int64_t row) {
  // The bound is count, not capacity, so rows never written cannot be flipped.
  if (row < 0 || row >= db.count) {
    printLine("[ERROR]: expected mask index to be [0 - ", db.count - 1, "] but got: ", row);
    return;
  }
  int64_t& flag = at<int64_t>(db.mask, {row});
  // Maps 1 to 0 and 0 to 1 without a branch.
  flag = (flag + 1) % 2;
}

NearestMatch queryNearest(const FaceDatabase& db, const Tensor& embedding) {
  std::vector<float> scratch;
  const float* q = embeddingValues(embedding, scratch, "queryNearest");
  // The query is checked before the empty case, so a wrong-size query raises even on an empty
  // database.
  if (db.count == 0) return NearestMatch{-1, 10000.0};

  const float* base = dataPtr<float>(db.embeddings);
  const int64_t rowStride = db.embeddings.strides[0];
  const int64_t colStride = db.embeddings.strides[1];

  // Lowest-index argmin with a strict comparison: the first of equal distances wins, NaN never does.
  int64_t best = -1;
  float bestDistance = 0.0f;
  for (int64_t i = 0; i < db.count; ++i) {
    const float* row = base + i * rowStride;
    float d = 0.0f;
    for (int64_t j = 0; j < EMBEDDING_DIM; ++j) {
      const float diff = row[j * colStride] - q[j];
      d += diff * diff;
    }
    // A NaN distance is skipped; when every row gives NaN, best stays -1 and the answer is
    // infinity.
    if (std::isnan(d)) continue;
    if (best < 0 || d < bestDistance) {
      best = i;
      bestDistance = d;
    }
  }
  if (best < 0) return NearestMatch{-1, std::numeric_limits<double>::infinity()};
  if (at<int64_t>(db.mask, {best}) == 0) return NearestMatch{-1, 1000.0};
  return NearestMatch{best, static_cast<double>(bestDistance)};
}

void destroyFaceDatabase(FaceDatabase& db) {
  db.embeddings = emptyTensor();
  db.mask = emptyTensor();
}
