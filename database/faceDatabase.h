// The in-memory table of registered persons: one embedding and one enable flag per row, nearest-row queries.
//
//   FaceDatabase db = initFaceDatabase(DATABASE_CAPACITY, false);
//   AddedRow added = addEmbedding(db, embedding);     // embedding: float32, 512 values, e.g. a [1, 512] view
//   NearestMatch m = queryNearest(db, query);
//   if (m.distance < 1.3) { /* person m.index */ }
//
// A row's number is the person's number. Nothing is persisted. Not locked: use from one thread.
#pragma once

#include <cstdint>

#include "embedding/embedding_dim.h"
#include "platform/tensor.h"

// Capacity of the application's database.
constexpr int64_t DATABASE_CAPACITY = 10;

// Registered embeddings with their enable flags; the capacity is the first extent of `embeddings`.
struct FaceDatabase {
  bool ring_mode = false;  // false: a full database refuses adds; true: adds overwrite rows cyclically
  int64_t next_slot = 0;   // row the next add writes in ring mode
  int64_t count = 0;       // rows in use
  Tensor embeddings;       // float32 [capacity, EMBEDDING_DIM]; rows at or beyond `count` are never read
  Tensor mask;             // int64 [capacity]: 1 enabled, 0 disabled
};

// Result of a query: the nearest row and its squared Euclidean distance.
struct NearestMatch {
  int64_t index = -1;       // nearest row, or -1 when there is no usable match
  double distance = 0.0;    // 10000.0 empty database, 1000.0 nearest row disabled, +inf no finite distance
};

// Outcome of an add: whether a row was written, and which.
struct AddedRow {
  bool added = false;  // false: the database was full (ring mode off) and nothing changed
  int64_t row = -1;    // the row written, -1 when nothing was written
};

// An empty database of `capacity` rows (at least 1, else value_error), every row enabled.
FaceDatabase initFaceDatabase(int64_t capacity, bool ring_mode);

// Stores the embedding's values (logical row-major order) as a new row. A full database without ring mode prints
// "[DATABASE OVERFLOW]: not able to add more enteries." and refuses; in ring mode the oldest row is overwritten and
// keeps its enable flag. value_error when the embedding does not hold EMBEDDING_DIM values.
[[nodiscard]] AddedRow addEmbedding(FaceDatabase& db, const Tensor& embedding);

// Flips the enable flag of a row below `count`; any other row prints an "[ERROR]: " line and changes nothing.
void toggleMask(FaceDatabase& db, int64_t row);

// The row at the smallest squared Euclidean distance (lowest row on a tie; NaN distances never win). When that row
// is disabled the answer is (-1, 1000.0); an empty database answers (-1, 10000.0). value_error when the query does
// not hold EMBEDDING_DIM values. The database is not changed.
NearestMatch queryNearest(const FaceDatabase& db, const Tensor& embedding);

// Releases the storage of both tensors; the record is not used afterwards.
void destroyFaceDatabase(FaceDatabase& db);
