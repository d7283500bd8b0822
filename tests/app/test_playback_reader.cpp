// The playback reader record on its own: replacing a running reader stops it, and stopping never waits long for a
// reader thread that a system call holds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include "app/playback_reader.h"
#include "app_harness.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Steps until the open has an outcome, at most 20 s.
PlaybackOpenState openOutcome(PlaybackReader& reader) {
  const Clock::time_point start = Clock::now();
  PlaybackOpenState state = pollPlaybackOpen(reader);
  while (state == playback_opening && secondsSince(start) < 20.0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    state = pollPlaybackOpen(reader);
  }
  return state;
}

}  // namespace

// Move-assigning over a reader whose thread has frames queued and waits for room stops that thread first; the
// record then runs the reader it took over. Run in a child process that an alarm ends if the assignment hangs.
TEST(PlaybackReaderRecord, MoveAssignmentOverARunningReaderStopsIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string clip = mediaPath("lin_still.mp4");
  EXPECT_EXIT(
      {
        alarm(20);
        PlaybackReader reader;
        startPlaybackReader(reader, clip, {0, 0}, source_file, 1);
        if (openOutcome(reader) != playback_open) std::_Exit(2);
        // One frame taken: the thread fills the queue again and then waits for room.
        if (takeNextFrame(reader).kind != take_frame) std::_Exit(3);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        PlaybackReader other;
        startPlaybackReader(other, clip, {0, 0}, source_file, 1);
        if (openOutcome(other) != playback_open) std::_Exit(4);
        const Clock::time_point start = Clock::now();
        reader = std::move(other);
        if (secondsSince(start) > 5.0) std::_Exit(5);
        // The record now runs the other reader, from its first frame.
        if (!reader.opened || takeNextFrame(reader).kind != take_frame || reader.current_time != 0.0) std::_Exit(6);
        if (other.thread.joinable() || other.channel) std::_Exit(7);
        stopPlaybackReader(reader);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// A typed file: address of a regular file that FFmpeg reads as a concat list naming a FIFO: the reader thread waits
// in the system's open() of the FIFO, which neither the refusal of FIFOs nor a cancel reaches. Stopping returns
// within its bound and leaves the thread, which ends by itself once the open returns.
TEST(PlaybackReaderRecord, StopDoesNotWaitForAThreadHeldInTheSystemsOpen) {
  PrivateWorkingDirectory cwd("orlo_playback_stop");
  const std::string fifo = (cwd.dir / "held.mp4").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string list = (cwd.dir / "list.txt").string();
  std::ofstream(list) << "ffconcat version 1.0\nfile held.mp4\n";
  // Should stopping wait for the thread, a writer comes after 5 s and the open returns.
  FifoWatchdog watchdog(fifo, 5.0);
  PlaybackReader reader;
  startPlaybackReader(reader, "file:" + list, {0, 0}, source_stream, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(pollPlaybackOpen(reader), playback_opening) << "the open is not held";
  std::weak_ptr<PlaybackChannel> channel = reader.channel;
  const Clock::time_point start = Clock::now();
  stopPlaybackReader(reader);
  const double seconds = secondsSince(start);
  EXPECT_LT(seconds, 1.0) << "stopping waited for the held thread";
  EXPECT_GE(seconds, PLAYBACK_STOP_WAIT - 0.01);
  EXPECT_FALSE(reader.thread.joinable());
  EXPECT_FALSE(reader.channel);
  EXPECT_FALSE(channel.expired()) << "the thread is still held and keeps its channel";
  // Once the open returns, the left thread ends and lets go of its channel.
  watchdog.releaseNow();
  const Clock::time_point released = Clock::now();
  while (!channel.expired() && secondsSince(released) < 10.0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(channel.expired()) << "the left thread did not end";
}
