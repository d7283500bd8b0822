// The thread count of the primitives run by the calling thread.
#include <gtest/gtest.h>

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
