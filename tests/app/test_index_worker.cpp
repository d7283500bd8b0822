// The index worker on its own: every path ends with exactly one end message, frames carry their size, the
// channel stays bounded and a closed channel stops the worker.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iterator>
#include <thread>

#include "app/application.h"
#include "app_harness.h"

namespace {

// The arguments of one half, read by one decoder thread and never cancelled.
IndexWorkerArgs half(int64_t worker, const std::string& path, double start, double end) {
  IndexWorkerArgs args;
  args.worker_index = worker;
  args.video_path = path;
  args.start_seconds = start;
  args.end_seconds = end;
  return args;
}

// Runs a worker to its end and collects every message it sent.
std::vector<IndexMessage> runWorker(const IndexWorkerArgs& args) {
  MessageChannel<IndexMessage> channel;
  openChannel(channel, INDEX_CHANNEL_LIMIT);
  std::thread worker(indexWorker, args, &channel);
  std::vector<IndexMessage> got;
  for (;;) {
    std::optional<IndexMessage> m = receiveMessage(channel);
    if (!m) break;
    bool end = !m->frame_pixels;
    got.push_back(std::move(*m));
    if (end) break;
  }
  worker.join();
  EXPECT_FALSE(tryReceiveMessage(channel).has_value()) << "nothing after the end message";
  return got;
}

}  // namespace

TEST(IndexWorker, EveryFailureStillSendsOneEndMessage) {
  struct Row {
    const char* name;
    std::string path;
  };
  const Row rows[] = {
      {"missing file", "/nonexistent/clip.mp4"},
      {"empty path", ""},
      {"not a video", mediaPath("notimage.png")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<IndexMessage> got = runWorker(half(1, row.path, 0.0, 5.0));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].worker_index, 1);
    EXPECT_FALSE(got[0].frame_pixels);
    EXPECT_FALSE(got[0].error_text.empty());
  }
}

TEST(IndexWorker, FirstHalfSendsSizedSamplesThenEnd) {
  // 10 s at 10 fps, 640 x 480: samples are every 11th decoded frame, before 5 s.
  std::vector<IndexMessage> got = runWorker(half(0, mediaPath("halves.mp4"), 0.0, 5.0));
  ASSERT_GE(got.size(), 4u);
  const IndexMessage& end = got.back();
  EXPECT_FALSE(end.frame_pixels);
  EXPECT_TRUE(end.error_text.empty()) << end.error_text;
  double previous = -1.0;
  for (size_t i = 0; i + 1 < got.size(); ++i) {
    SCOPED_TRACE(i);
    const IndexMessage& m = got[i];
    ASSERT_TRUE(m.frame_pixels);
    EXPECT_EQ(m.worker_index, 0);
    EXPECT_EQ(m.frame_width, 640);
    EXPECT_EQ(m.frame_height, 480);
    EXPECT_LT(m.frame_time, 5.0);
    EXPECT_GT(m.frame_time, previous);
    previous = m.frame_time;
  }
  // The seek decodes the frame at 0; the first sample is the 11th frame after it: t = 1.1 s.
  EXPECT_NEAR(got[0].frame_time, 1.1, 0.051);
  EXPECT_NEAR(got[1].frame_time - got[0].frame_time, 1.1, 0.051);
}

TEST(IndexWorker, SamplesAreExactlyTheFramesOfAPlainRead) {
  // Whatever the worker skips or decodes on other threads, each sample is the frame a reader that converts every
  // frame has after the same seek and the same count of reads: same time, same pixels.
  const std::string clip = mediaPath("motion.mp4");
  struct Row {
    int64_t worker;
    double start, end;
    int decoder_threads;
  };
  const Row rows[] = {{0, 0.0, 3.0, 1}, {0, 0.0, 3.0, 4}, {1, 3.0, 5.0, 4}};
  for (const Row& row : rows) {
    SCOPED_TRACE("worker " + std::to_string(row.worker) + ", " + std::to_string(row.decoder_threads) + " threads");
    IndexWorkerArgs args = half(row.worker, clip, row.start, row.end);
    args.decoder_threads = row.decoder_threads;
    std::vector<IndexMessage> got = runWorker(args);
    ASSERT_GE(got.size(), 4u);
    ASSERT_TRUE(got.back().error_text.empty()) << got.back().error_text;

    VideoReader plain = openVideo(clip, VideoSize{0, 0}, PIX_FMT_RGB24, source_file);
    ASSERT_TRUE(plain.opened);
    ASSERT_TRUE(seekPrecise(plain, row.start, false, true));
    const size_t size = static_cast<size_t>(getFrameBufferSize(plain));
    for (size_t i = 0; i + 1 < got.size(); ++i) {
      SCOPED_TRACE("sample " + std::to_string(i));
      for (int64_t k = 0; k < INDEX_FRAME_STRIDE; ++k) ASSERT_EQ(readFrame(plain).status, read_frame);
      EXPECT_EQ(got[i].frame_time, getCurrentTime(plain));
      EXPECT_EQ(std::memcmp(got[i].frame_pixels.get(), frameData(plain), size), 0);
    }
  }
}

TEST(IndexWorker, HalfThatStopsShortOfItsEndFails) {
  // A half fails when its frames stop before its end, whether the file ends early or stops decoding; a half
  // that lies wholly in the good part of the same file is scanned as usual.
  struct Row {
    const char* clip;
    int64_t worker;
    double start, end;
    bool fails;
    double last_sample_before;  // every sample lies before this time
  };
  const Row rows[] = {
      {"truncated.mp4", 0, 0.0, 5.0, false, 5.0},
      {"truncated.mp4", 1, 5.0, 8.0, true, 7.0},
      {"corrupted.mp4", 0, 0.0, 5.0, true, 4.5},
      // The pictures end at 4 s of a 7 s input: the second half reaches the video's own end.
      {"audio_longer.mp4", 1, 2.0, 7.0, false, 4.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.clip) + ", worker " + std::to_string(row.worker));
    std::vector<IndexMessage> got = runWorker(half(row.worker, mediaPath(row.clip), row.start, row.end));
    ASSERT_FALSE(got.empty());
    const IndexMessage& end = got.back();
    EXPECT_FALSE(end.frame_pixels);
    EXPECT_EQ(end.error_text.empty(), !row.fails) << end.error_text;
    // The samples of the good part still went out, in order.
    EXPECT_GE(got.size(), 3u);
    for (size_t i = 0; i + 1 < got.size(); ++i) {
      EXPECT_TRUE(got[i].frame_pixels);
      EXPECT_LT(got[i].frame_time, row.last_sample_before);
    }
  }
}

TEST(IndexWorker, HalvesScanFromTheFirstPictureWhereverTheTimestampsStart) {
  // The halves of a run over a file, as "Generate Index" splits its length: the first sample of the run is the
  // 11th picture after the first one (10 fps), on a timeline that starts at the file's first timestamp (the sound's,
  // 0.023 s before the first picture), wherever the timestamps start, and both halves end cleanly.
  struct Row {
    const char* clip;
    double first_sample;  // seconds
  };
  const Row rows[] = {
      {"timeline_zero_longer.mp4", 0.023 + 1.1},
      {"timeline_copyts_longer.mp4", 0.024 + 1.1},
      {"timeline_offset600_longer.mp4", 0.023 + 1.1},
      {"timeline_offset600_longer.mkv", 0.023 + 1.1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.clip);
    const std::string path = mediaPath(row.clip);
    double length = 0.0;
    {
      VideoReader reader = openVideo(path, VideoSize{0, 0}, PIX_FMT_RGB24, source_file);
      ASSERT_TRUE(reader.opened);
      length = getDuration(reader);
    }
    std::vector<IndexMessage> got = runWorker(half(0, path, 0.0, length * 0.5));
    std::vector<IndexMessage> second = runWorker(half(1, path, length * 0.5, length - 2.0));
    for (std::vector<IndexMessage>* messages : {&got, &second}) {
      ASSERT_FALSE(messages->empty());
      EXPECT_TRUE(messages->back().error_text.empty()) << messages->back().error_text;
    }
    got.insert(got.end(), std::make_move_iterator(second.begin()), std::make_move_iterator(second.end()));
    double first = INFINITY;
    for (const IndexMessage& m : got) {
      if (m.frame_pixels) first = std::min(first, m.frame_time);
    }
    EXPECT_NEAR(first, row.first_sample, 0.01);
  }
}

TEST(IndexWorker, HalfPastItsEndSendsOnlyTheEndMessage) {
  // A 3 s video: worker 1 starts at 1.5 s but its end is 3 - 2 = 1 s.
  std::vector<IndexMessage> got = runWorker(half(1, mediaPath("short3s.mp4"), 1.5, 1.0));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].frame_pixels);
  EXPECT_TRUE(got[0].error_text.empty()) << got[0].error_text;
}

TEST(IndexWorker, ChannelStaysBoundedAndClosingStopsTheWorker) {
  MessageChannel<IndexMessage> channel;
  openChannel(channel, 1);
  std::thread worker(indexWorker, half(0, mediaPath("halves.mp4"), 0.0, 5.0), &channel);
  // Nobody receives: the worker fills the one place and then waits in its send.
  size_t most = 0;
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard<std::mutex> guard(channel.lock);
      most = std::max(most, channel.queue.size());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(most, 1u);
  closeChannel(channel);
  worker.join();  // returns: the closed channel woke the waiting send
  std::deque<IndexMessage> rest = drainChannel(channel);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_TRUE(rest[0].frame_pixels);
}
