// The split of the processors between the networks and the video decoders.
#include <gtest/gtest.h>

#include <climits>
#include <string>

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

// OMP_NUM_THREADS's first value: a count beyond an int is the largest int, with its text as written for the
// warning; anything that is not a count of at least 1 asks for none.
TEST(ThreadSplit, RequestedCountIsTheFirstValueOfOmpNumThreadsAndHugeCountsStayHuge) {
  struct Row {
    const char* value;  // null: not set
    int count;
    const char* text;
  };
  const Row rows[] = {
      {"4", 4, "4"},
      {"3,2", 3, "3"},
      {" 5 ", 5, "5"},
      {"100000", 100000, "100000"},
      {"2147483647", INT_MAX, "2147483647"},
      {"2147483648", INT_MAX, "2147483648"},                               // one beyond an int
      {"99999999999", INT_MAX, "99999999999"},                             // beyond an int
      {"99999999999999999999999", INT_MAX, "99999999999999999999999"},     // beyond 64 bits
      {" 99999999999 ,4", INT_MAX, "99999999999"},
      {nullptr, 0, ""},
      {"", 0, ""},
      {"abc", 0, "abc"},
      {"0", 0, "0"},
      {"-2", 0, "-2"},
      {"-99999999999", 0, "-99999999999"},
      {"2x", 0, "2x"},
      {"99999999999x", 0, "99999999999x"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value ? std::string("\"") + row.value + "\"" : "(not set)");
    const RequestedThreads requested = requestedThreads(row.value);
    EXPECT_EQ(requested.count, row.count);
    EXPECT_EQ(requested.text, row.text);
  }
}

TEST(ThreadSplit, TheCallersCountIsTheQuietCountUpToTheUsableProcessors) {
  struct Row {
    int requested, processors, share, expected;
  };
  const Row rows[] = {
      {0, 8, 3, 3},      {0, 2, 1, 1},      {0, 8, 0, 1},            // none asked for: the split's share
      {2, 8, 3, 2},      {1, 8, 3, 1},      {8, 8, 3, 8},            // asked for: kept
      {9, 8, 3, 8},      {100000, 8, 3, 8}, {1000000, 4, 2, 4},      // more than the processors: capped
      {100000, 0, 1, 1}, {-1, 8, 3, 3},                              // no processor counted; a negative count
      {INT_MAX, 8, 3, 8},                                            // beyond an int: capped as well
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.requested) + " asked for, " + std::to_string(row.processors) + " processors");
    EXPECT_EQ(quietNetworkThreads(row.requested, row.processors, row.share), row.expected);
  }
}

TEST(ThreadSplit, NetworkThreadsDropToOneOnlyWhileOtherProgramsKeepMostProcessorsBusy) {
  struct Row {
    double others;
    int processors, quiet, current, expected;
  };
  const Row rows[] = {
      {0.0, 8, 3, 3, 3},  {4.0, 8, 3, 3, 3},  {4.9, 8, 3, 3, 3},  {4.9, 8, 3, 1, 3},  // fewer than 5 of 8: quiet
      {5.0, 8, 3, 3, 3},  {5.0, 8, 3, 1, 1},  {5.9, 8, 3, 3, 3},  {5.9, 8, 3, 1, 1},  // between: as it is
      {6.0, 8, 3, 3, 1},  {8.0, 8, 3, 3, 1},  {8.0, 8, 3, 1, 1},                      // from 6 of 8: one
      {1.5, 2, 1, 1, 1},  {0.0, 16, 6, 1, 6}, {12.0, 16, 6, 6, 1}, {0.5, 0, 2, 2, 2},  // other sizes
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.others) + " of " + std::to_string(row.processors) + " busy, " +
                 std::to_string(row.current) + " in use");
    EXPECT_EQ(networkThreadsForLoad(row.others, row.processors, row.quiet, row.current), row.expected);
  }
}

TEST(ThreadSplit, NetworkThreadsFollowTheLoadOfEachIntervalAfterTheFirstReading) {
  // Readings of 8 processors: this process keeps 2 busy throughout, other programs `others` since the step before.
  ProcessorTime reading{0.0, 0.0, 0.0, 8};
  double now = 100.0;
  auto advance = [&](double seconds, double others) {
    now += seconds;
    reading.busy += (2.0 + others) * seconds;
    reading.total += 8.0 * seconds;
    reading.own += 2.0 * seconds;
    return reading;
  };
  struct Step {
    double seconds, others;
    int expected;
  };
  const Step steps[] = {
      {0.0, 0.0, 3},    // the first reading only starts an interval
      {0.5, 8.0, 3},    // within the interval: not read
      {0.75, 8.0, 1},   // 1.25 s at 8 of 8
      {1.0, 5.5, 1},    // between: kept
      {0.25, 0.0, 1},   // within the interval
      {1.0, 4.0, 3},    // 1.25 s: 0 then 4 of 8, 3.2 on average
      {10.0, 6.0, 1},   // a long interval
  };
  LoadWatch watch{{}, -1.0, 3, 3};
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const ProcessorTime r = advance(steps[i].seconds, steps[i].others);
    const int threads = networkThreadsNow(watch, now, r);
    EXPECT_EQ(threads, steps[i].expected);
    watch.threads = threads;
  }
}
