// The thread count of the primitives run by the calling thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "layers/dnnl_utils.h"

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
  const char* saved = std::getenv("OMP_NUM_THREADS");
  const std::string before = saved ? saved : "";
  struct Row {
    const char* value;  // null: not set
    int expected;
  };
  const Row rows[] = {
      {nullptr, 0}, {"4", 4}, {"3,2", 3}, {" 5 ", 5}, {"", 0}, {"abc", 0}, {"0", 0}, {"-2", 0}, {"2x", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value ? row.value : "(not set)");
    if (row.value) {
      setenv("OMP_NUM_THREADS", row.value, 1);
    } else {
      unsetenv("OMP_NUM_THREADS");
    }
    EXPECT_EQ(requestedInferenceThreads(), row.expected);
  }
  if (saved) {
    setenv("OMP_NUM_THREADS", before.c_str(), 1);
  } else {
    unsetenv("OMP_NUM_THREADS");
  }
}
