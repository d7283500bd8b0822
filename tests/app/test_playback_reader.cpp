// The playback reader record on its own: replacing a running reader stops it, and stopping never waits long for a
// reader thread that a system call holds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

// What a file played through the reader thread gave: the first frame's time, the times of the frames taken after a
// seek to 0 asked for after five frames, and how playback ended.
struct PlayedAfterSeek {
  double first = -1.0;
  std::vector<double> times;
  PlaybackTakeKind end = take_none;
  std::string error;
};

PlayedAfterSeek playWithSeekToStart(const std::string& path) {
  PlayedAfterSeek played;
  PlaybackReader reader;
  startPlaybackReader(reader, path, {0, 0}, source_file, 1);
  if (openOutcome(reader) != playback_open) return played;
  for (int i = 0; i < 5; ++i) {
    if (takeNextFrame(reader).kind != take_frame) return played;
    if (i == 0) played.first = reader.current_time;
  }
  requestPlaybackSeek(reader, 0.0, false, false);
  // At most a few hundred frames: a reader that never ends fails the test rather than hanging it.
  for (int i = 0; i < 1000; ++i) {
    const PlaybackTake take = takeNextFrame(reader);
    if (take.kind != take_frame) {
      played.end = take.kind;
      played.error = reader.error;
      break;
    }
    played.times.push_back(reader.current_time);
  }
  stopPlaybackReader(reader);
  return played;
}

}  // namespace

// A Matroska file cut right before its index (an unfinished download), whose first frame comes a few milliseconds
// after 0: a seek to 0 goes back to the start as in the whole file, and playback goes on, frame after frame, to the
// clean end.
TEST(PlaybackReaderRecord, SeekToTheStartOfAFileWithoutIndex) {
  const PlayedAfterSeek whole = playWithSeekToStart(mediaPath("audio_longer.mkv"));
  const PlayedAfterSeek cut = playWithSeekToStart(mediaPath("audio_longer_no_cues.mkv"));
  ASSERT_EQ(whole.end, take_ended) << whole.error;
  ASSERT_FALSE(whole.times.empty());
  ASSERT_GT(whole.first, 0.0);
  EXPECT_EQ(cut.first, whole.first);
  EXPECT_EQ(cut.end, take_ended) << cut.error;
  EXPECT_EQ(cut.times, whole.times);
  // The seek stops at the first frame on the reader thread; the frames taken after it are the second one on, every
  // one (25 fps), up to the last of the 4 s.
  ASSERT_EQ(cut.times.size(), 99u);
  EXPECT_NEAR(cut.times.front(), cut.first + 0.04, 1e-6);
  for (size_t i = 1; i < cut.times.size(); ++i) EXPECT_NEAR(cut.times[i] - cut.times[i - 1], 0.04, 1e-6) << i;
}

// Move-assigning over a reader whose thread has frames queued and waits for room stops that thread first; the
// record then runs the reader it took over. Run in a child process that an alarm ends if the assignment hangs.
TEST(PlaybackReaderRecord, MoveAssignmentOverARunningReaderStopsIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string clip = mediaPath("lin_still.mp4");
  EXPECT_EXIT(
      {
        alarm(120);
        PlaybackReader reader;
        startPlaybackReader(reader, clip, {0, 0}, source_file, 1);
        if (openOutcome(reader) != playback_open) std::_Exit(2);
        // One frame taken: the thread fills the queue again and then waits for room.
        if (takeNextFrame(reader).kind != take_frame) std::_Exit(3);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        PlaybackReader other;
        startPlaybackReader(other, clip, {0, 0}, source_file, 1);
        if (openOutcome(other) != playback_open) std::_Exit(4);
        const std::shared_ptr<PlaybackChannel> replaced = reader.channel;
        reader = std::move(other);
        // The replaced reader's thread has ended by the time the assignment returns.
        if (!playbackThreadEnd(*replaced).has_value()) std::_Exit(5);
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
  // Should stopping wait for the thread, a writer comes after a minute and the open returns.
  FifoWatchdog watchdog(fifo, 60.0);
  PlaybackReader reader;
  startPlaybackReader(reader, "file:" + list, {0, 0}, source_stream, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(pollPlaybackOpen(reader), playback_opening) << "the open is not held";
  std::weak_ptr<PlaybackChannel> channel = reader.channel;
  const Clock::time_point start = Clock::now();
  stopPlaybackReader(reader);
  const double seconds = secondsSince(start);
  EXPECT_GE(seconds, PLAYBACK_STOP_WAIT - 0.01);
  EXPECT_FALSE(reader.thread.joinable());
  EXPECT_FALSE(reader.channel);
  // Stopping returned while the thread was still held: one that waited for it would see it end when the writer came.
  EXPECT_FALSE(channel.expired()) << "stopping waited for the held thread";
  // Once the open returns, the left thread ends and lets go of its channel.
  watchdog.releaseNow();
  const Clock::time_point released = Clock::now();
  while (!channel.expired() && secondsSince(released) < 60.0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(channel.expired()) << "the left thread did not end";
}
