// The thread count of the primitives run by the calling thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "layers/dnnl_utils.h"
#include "support/process.h"

TEST(InferenceThreads, SetPerCallingThreadAndClampedBelowOne) {
  const int before = inferenceThreads();
  setInferenceThreads(3);
  EXPECT_EQ(inferenceThreads(), 3);
  // Another thread keeps its own count.
  int other = 0;
  std::thread([&] {
    setInferenceThreads(1);
    other = inferenceThreads();
  }).join();
  EXPECT_EQ(other, 1);
  EXPECT_EQ(inferenceThreads(), 3);
  for (int n : {0, -5}) {
    SCOPED_TRACE(n);
    setInferenceThreads(n);
    EXPECT_EQ(inferenceThreads(), 1);
  }
  setInferenceThreads(before);
}

TEST(InferenceThreads, RequestedCountIsTheFirstValueOfOmpNumThreads) {
  const SavedVariable saved("OMP_NUM_THREADS");
  struct Row {
    const char* value;  // null: not set
    int expected;
  };
  const Row rows[] = {
      {nullptr, 0}, {"4", 4}, {"3,2", 3}, {" 5 ", 5}, {"", 0}, {"abc", 0}, {"0", 0}, {"-2", 0}, {"2x", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value ? row.value : "(not set)");
    setVariable("OMP_NUM_THREADS", row.value);
    EXPECT_EQ(requestedInferenceThreads(), row.expected);
  }
}
