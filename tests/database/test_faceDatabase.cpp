/*
 * Tests a fixed-capacity store of 512-value embeddings, with rows in `db.embeddings` and a per-row
 * enabled flag in `db.mask`. `addEmbedding` writes at `next_slot` and reports the row it used.
 * `queryNearest` returns the enabled row with the smallest squared distance, or -1 together with a
 * sentinel distance. `toggleMask` flips one row's flag. In ring mode, a full store wraps around
 * and overwrites its oldest row. Overflow and bad toggles are reported only on stdout, so several
 * tests compare the captured text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "database/faceDatabase.h"
#include "platform/errors.h"

namespace {

// A [1, 512] embedding whose values are `base` + k * step, k the column.
Tensor ramp(float base, float step = 0.0f) {
  // With the default step of 0, every value equals `base`, so rows built from different bases are
  // told apart by their value alone.
  std::vector<float> v(EMBEDDING_DIM);
  for (int64_t k = 0; k < EMBEDDING_DIM; ++k) v[k] = base + static_cast<float>(k) * step;
  return fromVector(v, {1, EMBEDDING_DIM});
}

// A [1, 512] unit vector along axis `axis`.
Tensor unit(int64_t axis) {
  // Any two different unit vectors lie at squared distance 1 + 1 = 2, and a unit vector lies at 0
  // from itself; the tie and mask tests build on these two values.
  std::vector<float> v(EMBEDDING_DIM, 0.0f);
  v[axis] = 1.0f;
  return fromVector(v, {1, EMBEDDING_DIM});
}

std::vector<float> storedRow(const FaceDatabase& db, int64_t row) {
  return toVector<float>(select(db.embeddings, 0, row));
}

// Uses gtest's internal stdout capture, because the database reports refusals and bad indices only
// by printing.
std::string captured(const std::function<void()>& action) {
  testing::internal::CaptureStdout();
  action();
  return testing::internal::GetCapturedStdout();
}

// A failed ASSERT here ends only this helper, not the calling test, so later checks in the caller
// still run.
void addOrFail(FaceDatabase& db, const Tensor& e, int64_t expectedRow) {
  const AddedRow added = addEmbedding(db, e);
  ASSERT_TRUE(added.added);
  ASSERT_EQ(added.row, expectedRow);
}

}  // namespace

TEST(FaceDatabase, StartsEmptyAndEnabled) {
  FaceDatabase db = initFaceDatabase(DATABASE_CAPACITY, false);
  EXPECT_EQ(db.count, 0);
  EXPECT_EQ(db.next_slot, 0);
  EXPECT_FALSE(db.ring_mode);
  EXPECT_EQ(shapeOf(db.embeddings), (Shape{10, 512}));
  EXPECT_EQ(toVector<int64_t>(db.mask), std::vector<int64_t>(10, 1));
  // An empty store gives index -1 with distance 10000.0, a different sentinel from the 1000.0 that
  // the masked case below expects.
  const NearestMatch m = queryNearest(db, ramp(0.3f));
  EXPECT_EQ(m.index, -1);
  EXPECT_EQ(m.distance, 10000.0);
  destroyFaceDatabase(db);
  // Destroying the store leaves both tensors empty.
  EXPECT_TRUE(isEmpty(db.embeddings));
  EXPECT_TRUE(isEmpty(db.mask));
}

TEST(FaceDatabase, CapacityBelowOneIsRefused) {
  // Zero and negative capacities are both refused with a value_error, whatever the ring flag.
  for (int64_t capacity : {0, -3}) {
    SCOPED_TRACE(capacity);
    try {
      initFaceDatabase(capacity, true);
      FAIL() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind, ErrorKind::value_error);
    }
  }
}

TEST(FaceDatabase, NearestRowAndItsSquaredDistance) {
  FaceDatabase db = initFaceDatabase(DATABASE_CAPACITY, false);
  addOrFail(db, unit(0), 0);
  addOrFail(db, unit(1), 1);
  addOrFail(db, ramp(0.01f, 0.001f), 2);

  NearestMatch m = queryNearest(db, unit(1));
  EXPECT_EQ(m.index, 1);
  EXPECT_EQ(m.distance, 0.0);

  // Query close to row 0: the squared distance, no square root.
  std::vector<float> q(EMBEDDING_DIM, 0.0f);
  q[0] = 0.5f;
  q[3] = 0.25f;
  // Traced: the squared distance to row 0 is 0.5² + 0.25² = 0.3125, to row 1 it is 0.25 + 1 +
  // 0.0625 = 1.3125, and row 2's ramp is much farther, so row 0 wins with no square root taken.
  m = queryNearest(db, fromVector(q, {1, EMBEDDING_DIM}));
  EXPECT_EQ(m.index, 0);
  EXPECT_FLOAT_EQ(static_cast<float>(m.distance), 0.25f + 0.0625f);

  // A 1-D query works as well as a [1, 512] view.
  m = queryNearest(db, reshape(unit(0), {EMBEDDING_DIM}));
  EXPECT_EQ(m.index, 0);
}

TEST(FaceDatabase, TieGoesToTheLowerRow) {
  FaceDatabase db = initFaceDatabase(DATABASE_CAPACITY, false);
  addOrFail(db, unit(5), 0);
  addOrFail(db, unit(7), 1);
  addOrFail(db, unit(7), 2);
  addOrFail(db, unit(5), 3);
  // Equidistant from all four rows: row 0 wins.
  NearestMatch m = queryNearest(db, unit(9));
  EXPECT_EQ(m.index, 0);
  EXPECT_FLOAT_EQ(static_cast<float>(m.distance), 2.0f);
  // Rows 1 and 2 equal: row 1 wins.
  m = queryNearest(db, unit(7));
  EXPECT_EQ(m.index, 1);
}

TEST(FaceDatabase, DisabledNearestRowHidesEveryOtherRow) {
  FaceDatabase db = initFaceDatabase(DATABASE_CAPACITY, false);
  addOrFail(db, unit(0), 0);
  addOrFail(db, unit(1), 1);
  std::vector<float> q(EMBEDDING_DIM, 0.0f);
  q[0] = 0.9f;
  q[1] = 0.1f;
  const Tensor query = fromVector(q, {1, EMBEDDING_DIM});

  // The query 0.9·e0 + 0.1·e1 is at 0.01 + 0.01 = 0.02 from row 0 and 0.81 + 0.81 = 1.62 from row
  // 1. Disabling row 0 yields no match (-1, 1000.0) rather than falling back to row 1.
  toggleMask(db, 0);
  EXPECT_EQ(at<int64_t>(db.mask, {0}), 0);
  NearestMatch m = queryNearest(db, query);
  EXPECT_EQ(m.index, -1);
  EXPECT_EQ(m.distance, 1000.0);

  // A disabled row that is not the nearest does not matter.
  m = queryNearest(db, unit(1));
  EXPECT_EQ(m.index, 1);

  toggleMask(db, 0);
  EXPECT_EQ(at<int64_t>(db.mask, {0}), 1);
  m = queryNearest(db, query);
  EXPECT_EQ(m.index, 0);
  EXPECT_FLOAT_EQ(static_cast<float>(m.distance), 0.01f + 0.01f);
}

// A row of NaNs gives a NaN distance, and NaN compares false, so that row is never picked over the
// finite distance 2 of row 1.
TEST(FaceDatabase, NanDistancesNeverWin) {
  FaceDatabase db = initFaceDatabase(4, false);
  addOrFail(db, ramp(std::numeric_limits<float>::quiet_NaN()), 0);
  addOrFail(db, unit(2), 1);
  NearestMatch m = queryNearest(db, unit(3));
  EXPECT_EQ(m.index, 1);
  EXPECT_FLOAT_EQ(static_cast<float>(m.distance), 2.0f);

  // A query that is NaN everywhere has no usable match, and its distance passes no threshold.
  m = queryNearest(db, ramp(std::numeric_limits<float>::quiet_NaN()));
  EXPECT_EQ(m.index, -1);
  // Whatever distance comes back for an all-NaN query, it fails a less-than test.
  EXPECT_FALSE(m.distance < 1.32);
}

TEST(FaceDatabase, OverflowWithoutRingModeRefusesAndSaysSo) {
  FaceDatabase db = initFaceDatabase(DATABASE_CAPACITY, false);
  // Fills all 10 rows. The 11th add must print the overflow line, return added=false with row -1,
  // and leave every stored row untouched.
  for (int64_t i = 0; i < 10; ++i) addOrFail(db, ramp(static_cast<float>(i)), i);
  AddedRow added;
  const std::string out = captured([&] { added = addEmbedding(db, ramp(99.0f)); });
  EXPECT_EQ(out, "[DATABASE OVERFLOW]: not able to add more enteries.\n");
  EXPECT_FALSE(added.added);
  EXPECT_EQ(added.row, -1);
  EXPECT_EQ(db.count, 10);
  for (int64_t i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(storedRow(db, i), std::vector<float>(EMBEDDING_DIM, static_cast<float>(i)));
  }
}

TEST(FaceDatabase, RingModeOverwritesTheOldestRowAndKeepsItsFlag) {
  FaceDatabase db = initFaceDatabase(3, true);
  addOrFail(db, ramp(1.0f), 0);
  addOrFail(db, ramp(2.0f), 1);
  toggleMask(db, 0);
  addOrFail(db, ramp(3.0f), 2);
  std::string out;
  // After three adds the capacity-3 ring is full with next_slot back at 0, so the 4th add
  // overwrites row 0, moves next_slot to 1, keeps count at 3 and prints nothing.
  out = captured([&] { addOrFail(db, ramp(4.0f), 0); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(db.count, 3);
  EXPECT_EQ(db.next_slot, 1);
  EXPECT_EQ(storedRow(db, 0), std::vector<float>(EMBEDDING_DIM, 4.0f));
  EXPECT_EQ(storedRow(db, 1), std::vector<float>(EMBEDDING_DIM, 2.0f));
  EXPECT_EQ(storedRow(db, 2), std::vector<float>(EMBEDDING_DIM, 3.0f));
  // Row 0 was disabled before it was overwritten and stays disabled: overwriting replaces the
  // values but leaves the flag alone.
  EXPECT_EQ(toVector<int64_t>(db.mask), (std::vector<int64_t>{0, 1, 1}));
}

TEST(FaceDatabase, ToggleOutsideTheRowsPrintsAndChangesNothing) {
  struct Case {
    int64_t rows_added;
    int64_t row;
    std::string line;
  };
  // The printed range runs from 0 to count - 1, so a store with no rows prints "[0 - -1]".
  const Case cases[] = {
      {0, 0, "[ERROR]: expected mask index to be [0 - -1] but got: 0\n"},
      {2, 2, "[ERROR]: expected mask index to be [0 - 1] but got: 2\n"},
      {2, -1, "[ERROR]: expected mask index to be [0 - 1] but got: -1\n"},
      {3, 9, "[ERROR]: expected mask index to be [0 - 2] but got: 9\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("rows " + std::to_string(c.rows_added) + ", toggle " + std::to_string(c.row));
    FaceDatabase db = initFaceDatabase(DATABASE_CAPACITY, false);
    for (int64_t i = 0; i < c.rows_added; ++i) addOrFail(db, unit(i), i);
    EXPECT_EQ(captured([&] { toggleMask(db, c.row); }), c.line);
    // A rejected index leaves every flag at 1.
    EXPECT_EQ(toVector<int64_t>(db.mask), std::vector<int64_t>(10, 1));
  }
}

TEST(FaceDatabase, NonContiguousEmbeddingIsStoredInLogicalOrder) {
  // Every second row of a [1024, 2] tensor whose row k holds (k, -k): a strided view of 512 values.
  std::vector<float> v(2 * 1024 * 2);
  for (int64_t k = 0; k < 2048; ++k) {
    v[2 * k] = static_cast<float>(k);
    v[2 * k + 1] = -static_cast<float>(k);
  }
  const Tensor big = fromVector(v, {1024, 2, 2});
  // The flat index of big[a, b, c] is 4a + 2b + c and holds ±(pair index). For a = 2i, b = 1, c =
  // 0 the flat index is 8i + 2 = 2·(4i + 1), so the view holds 4i + 1: for example 1, 5, 9.
  const Tensor view = select(select(slice(big, 0, 0, 1024, 2), 2, 0), 1, 1);  // [512]: big[2i, 1, 0]
  ASSERT_EQ(numel(view), EMBEDDING_DIM);
  ASSERT_FALSE(isContiguous(view));

  FaceDatabase db = initFaceDatabase(2, false);
  addOrFail(db, view, 0);
  const std::vector<float> row = storedRow(db, 0);
  for (int64_t i = 0; i < EMBEDDING_DIM; ++i) ASSERT_EQ(row[i], static_cast<float>(4 * i + 1)) << i;
  // Querying with the same strided view gives distance 0, so the query path also reads the view in
  // logical order.
  const NearestMatch m = queryNearest(db, view);
  EXPECT_EQ(m.index, 0);
  EXPECT_EQ(m.distance, 0.0);
}

TEST(FaceDatabase, EmbeddingsOfTheWrongSizeAreValueErrors) {
  FaceDatabase db = initFaceDatabase(3, false);
  addOrFail(db, unit(0), 0);
  // Rejected inputs: widths 511 and 513, 1024 values in two rows, and an empty tensor. Each must
  // raise a value_error from both add and query.
  const Tensor wrong[] = {zeros({1, 511}), zeros({1, 513}), zeros({2, 512}), emptyTensor()};
  for (const Tensor& t : wrong) {
    SCOPED_TRACE(isEmpty(t) ? std::string("empty") : describe(t));
    try {
      (void)addEmbedding(db, t);
      ADD_FAILURE() << "addEmbedding accepted it";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind, ErrorKind::value_error);
    }
    try {
      queryNearest(db, t);
      ADD_FAILURE() << "queryNearest accepted it";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind, ErrorKind::value_error);
    }
  }
  // Each refused add leaves the count at the single row added before.
  EXPECT_EQ(db.count, 1);
}
