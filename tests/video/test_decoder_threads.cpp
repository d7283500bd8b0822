// Decoder threads are sized from the processors the process may use, not from every processor of the machine.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "platform/processors.h"
#include "video/videoIo.h"

TEST(DecoderThreads, FollowTheAffinityMask) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  std::vector<int> processors;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &mine)) processors.push_back(i);
  }
  // Counts past the processors in the mask are skipped, so a two-processor mask runs only 1 and 2.
  for (size_t count : {size_t{1}, size_t{2}, size_t{4}}) {
    if (count > processors.size()) break;
    SCOPED_TRACE(std::to_string(count) + " processors");
    // The mask is narrowed on a fresh thread because sched_setaffinity with pid 0 changes only the
    // calling thread, so the test thread keeps its full set for the next count.
    std::thread([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (size_t i = 0; i < count; ++i) CPU_SET(processors[i], &set);
      ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
      const int usable = usableProcessors();
      EXPECT_LE(usable, static_cast<int>(count));
      for (int readers : {1, 2, 3}) {
        SCOPED_TRACE(std::to_string(readers) + " readers");
        // Example: usable 4 with 2 readers gives (4-2)/2 = 1; usable 1 gives -1/1 = -1, clamped up
        // to 1.
        EXPECT_EQ(recommendedDecoderThreads(readers), std::clamp((usable - 2) / readers, 1, 8));
      }
    }).join();
  }
}
