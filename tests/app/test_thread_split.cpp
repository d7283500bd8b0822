// The split of the processors between the networks and the video decoders.
#include <gtest/gtest.h>

#include "app/thread_split.h"

TEST(ThreadSplit, SharesTheProcessorsAndKeepsAtLeastOneEverywhere) {
  struct Row {
    int processors;
    ThreadSplit expected;
  };
  const Row rows[] = {
      {-1, {1, 1, 1}}, {0, {1, 1, 1}}, {1, {1, 1, 1}}, {2, {1, 1, 2}},  {3, {1, 2, 2}},
      {4, {2, 2, 3}},  {6, {2, 4, 3}}, {8, {3, 5, 4}}, {16, {6, 8, 6}}, {64, {8, 8, 8}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.processors) + " processors");
    const ThreadSplit split = threadSplit(row.processors);
    EXPECT_EQ(split.inference, row.expected.inference);
    EXPECT_EQ(split.playback_decoder, row.expected.playback_decoder);
    EXPECT_EQ(split.index_decoder, row.expected.index_decoder);
  }
}
