// Video reader on generated clips and the shared real clip: opening, decoding, layout, close and move, seeking.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "clips.h"
#include "platform/errors.h"
#include "video/videoIo.h"

namespace {

uint64_t hashBytes(const uint8_t* data, int64_t size) {
  uint64_t h = 1469598103934665603ull;
  for (int64_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
  return h;
}

struct DecodedFrame {
  double time;
  uint64_t hash;
};

// Reads to the end of the input; stops after `limit` frames so a reader that never ends fails instead of hanging.
std::vector<DecodedFrame> readAll(VideoReader& reader, int limit = 5000) {
  std::vector<DecodedFrame> frames;
  while (static_cast<int>(frames.size()) < limit && !readNextFrame(reader)) {
    frames.push_back({getCurrentTime(reader), hashBytes(frameData(reader), getFrameBufferSize(reader))});
  }
  return frames;
}

// Pixel (row, column) of the reader's RGB24 frame.
std::vector<int> pixelAt(const VideoReader& reader, int64_t row, int64_t column) {
  const uint8_t* p = frameData(reader) + (row * reader.width + column) * 3;
  return {p[0], p[1], p[2]};
}

void expectColour(const std::vector<int>& pixel, int r, int g, int b) {
  EXPECT_NEAR(pixel[0], r, 12);
  EXPECT_NEAR(pixel[1], g, 12);
  EXPECT_NEAR(pixel[2], b, 12);
}

// ---------------------------------------------------------------------------------------------------------------
// Opening and decoding

struct OpenCase {
  const char* clip;  // standard clip name; "" is the empty path, "missing.mp4" a path that does not exist
  VideoSourceKind source;
  VideoSize max_size;
  bool opened;
  int64_t width, height;
  int min_frames, max_frames;
  double duration;  // < 0: not checked
};

const OpenCase OPEN_CASES[] = {
    {"testsrc.mp4", source_file, {0, 0}, true, 160, 120, 50, 50, 2.0},
    {"testsrc_audio.mkv", source_file, {1920, 860}, true, 160, 120, 50, 50, 2.0},
    {"testsrc_audio.mp4", source_file, {0, 0}, true, 160, 120, 50, 50, 2.0},
    {"odd.mkv", source_file, {0, 0}, true, 161, 97, 25, 25, 1.0},
    {"odd.mp4", source_file, {0, 0}, true, 75, 33, 25, 25, 1.0},
    // Each axis is limited on its own; an axis of 0 keeps the input size.
    {"large.mp4", source_file, {200, 100}, true, 200, 100, 25, 25, 1.0},
    {"large.mp4", source_file, {1000, 100}, true, 320, 100, 25, 25, 1.0},
    {"large.mp4", source_file, {0, 100}, true, 320, 240, 25, 25, 1.0},
    {"large.mp4", source_file, {200, 0}, true, 320, 240, 25, 25, 1.0},
    // A Matroska file cut in half still plays its first part.
    {"truncated.mkv", source_file, {0, 0}, true, 160, 120, 1, 49, -1.0},
    // A typed address may also be a local file of any container.
    {"sizes.ts", source_stream, {0, 0}, true, 160, 120, 48, 50, -1.0},
    // No timestamps and no duration: frames are counted on from 0 at the frame rate; the duration is 0.
    {"raw.h264", source_stream, {0, 0}, true, 160, 120, 25, 25, 0.0},
    // The video is the second stream; a cover picture (64x64) is no video.
    {"audio_first.mkv", source_file, {0, 0}, true, 160, 120, 50, 50, 2.0},
    {"cover.mp4", source_file, {0, 0}, true, 160, 120, 50, 50, 2.0},
    {"audio.mkv", source_file, {0, 0}, false, 0, 0, 0, 0, 0.0},
    {"truncated.mp4", source_file, {0, 0}, false, 0, 0, 0, 0, 0.0},
    {"corrupt.mp4", source_file, {0, 0}, false, 0, 0, 0, 0, 0.0},
    {"unknown_codec.mkv", source_file, {0, 0}, false, 0, 0, 0, 0, 0.0},
    // Dropped files are .mp4 or .mkv: a playlist naming other files, or another container, is refused.
    {"playlist.mkv", source_file, {0, 0}, false, 0, 0, 0, 0, 0.0},
    {"sizes.ts", source_file, {0, 0}, false, 0, 0, 0, 0, 0.0},
    {"", source_file, {0, 0}, false, 0, 0, 0, 0, 0.0},
    {"missing.mp4", source_file, {0, 0}, false, 0, 0, 0, 0, 0.0},
    {"missing.mp4", source_stream, {0, 0}, false, 0, 0, 0, 0, 0.0},
};

std::string describe(const OpenCase& c) {
  return std::string("clip '") + c.clip + "' source " + (c.source == source_file ? "file" : "stream") +
         " max " + std::to_string(c.max_size.width) + "x" + std::to_string(c.max_size.height);
}

std::string pathOf(const OpenCase& c) {
  std::string name = c.clip;
  if (name.empty()) return "";
  if (name == "missing.mp4") return testTempDir() + "/missing.mp4";
  return clipPath(name);
}

TEST(VideoReaderOpen, ClipTable) {
  for (const OpenCase& c : OPEN_CASES) {
    SCOPED_TRACE(describe(c));
    VideoReader reader = openVideo(pathOf(c), c.max_size, PIX_FMT_RGB24, c.source);
    ASSERT_EQ(reader.opened, c.opened);
    if (!c.opened) {
      EXPECT_EQ(frameData(reader), nullptr);
      EXPECT_EQ(reader.ffmpeg, nullptr);
      EXPECT_TRUE(readNextFrame(reader));
      EXPECT_FALSE(seekPrecise(reader, 1.0, false, true));
      EXPECT_EQ(captureStdout([&] { closeVideo(reader); }), "");
      continue;
    }
    EXPECT_EQ(reader.width, c.width);
    EXPECT_EQ(reader.height, c.height);
    EXPECT_EQ(reader.n_channels, 3);
    EXPECT_EQ(getFrameBufferSize(reader), c.width * c.height * 3);
    EXPECT_DOUBLE_EQ(getFrameRate(reader), 25.0);
    EXPECT_EQ(getCurrentTime(reader), 0.0);
    if (c.duration >= 0.0) {
      EXPECT_NEAR(getDuration(reader), c.duration, 0.1);
    }
    EXPECT_TRUE(std::isfinite(getDuration(reader)));

    std::vector<DecodedFrame> frames = readAll(reader);
    EXPECT_GE(static_cast<int>(frames.size()), c.min_frames);
    EXPECT_LE(static_cast<int>(frames.size()), c.max_frames);
    ASSERT_FALSE(frames.empty());
    EXPECT_GE(frames.front().time, 0.0);
    for (size_t i = 1; i < frames.size(); ++i) EXPECT_GT(frames[i].time, frames[i - 1].time);
    if (c.max_frames == c.min_frames) {
      // One frame every 1/25 s.
      for (size_t i = 1; i < frames.size(); ++i) EXPECT_NEAR(frames[i].time - frames[i - 1].time, 0.04, 1e-6);
      EXPECT_NEAR(getCurrentTime(reader), frames.front().time + (c.max_frames - 1) * 0.04, 1e-6);
    }
    // The end of the input stays the end, and leaves the position at the last frame.
    const double last = getCurrentTime(reader);
    EXPECT_TRUE(readNextFrame(reader));
    EXPECT_TRUE(readNextFrame(reader));
    EXPECT_EQ(getCurrentTime(reader), last);
  }
}

// What a failed open says: the "[Error]: " line and the reader's error give the same reason.
TEST(VideoReaderOpen, FailedOpenTellsWhy) {
  struct FailCase {
    std::string path;
    VideoSourceKind source;
    std::string reason;
  };
  const std::string missing = testTempDir() + "/missing.mp4";
  const std::string audio = clipPath("audio.mkv");
  const FailCase cases[] = {
      {missing, source_file, "No such file or directory"},
      {"", source_file, "No such file or directory"},
      {clipPath("corrupt.mp4"), source_file, "Invalid data found when processing input"},
      {audio, source_file, "no video stream in " + audio},
      {clipPath("unknown_codec.mkv"), source_file, "no decoder for the video codec none"},
      {testTempDir(), source_file, "not a regular file: " + testTempDir()},
      {"/dev/null", source_file, "not a regular file: /dev/null"},
      {"file:/dev/zero", source_file, "not a regular file: file:/dev/zero"},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.path);
    VideoReader reader;
    const std::string out = captureStdout([&] { reader = openVideo(c.path, {0, 0}, PIX_FMT_RGB24, c.source); });
    EXPECT_FALSE(reader.opened);
    EXPECT_EQ(reader.error, c.reason);
    EXPECT_NE(out.find("[Error]: " + c.reason + "\n"), std::string::npos) << out;
  }
}

TEST(VideoReaderOpen, PrintsResolutionWarningAndFrameRate) {
  const std::string path = clipPath("large.mp4");
  VideoReader reader;
  std::string out = captureStdout([&] { reader = openVideo(path, {200, 100}, PIX_FMT_RGB24, source_file); });
  EXPECT_EQ(out,
            "[Input Resolution] : (320 x 240)\n"
            "[Output Resolution] : (200 x 100)\n"
            "[WARNING]: Ffmpeg would resize from [ 320x240 ]---> [ 200x100 ] resulting in increased latency.\n"
            "[AVG FPS: ]25.0\n");
  EXPECT_NE(reader.url.find("large.mp4"), std::string::npos);

  out = captureStdout([&] { reader = openVideo(path, {1920, 860}, PIX_FMT_RGB24, source_file); });
  // The new reader reports no resize; moving it in closes the first one.
  EXPECT_EQ(out,
            "[Input Resolution] : (320 x 240)\n"
            "[Output Resolution] : (320 x 240)\n"
            "[AVG FPS: ]25.0\n"
            "releasing packet\nfreeing video context\nclosing input\nfreeing imagedata\n");

  out = captureStdout([&] { VideoReader bad = openVideo("", {0, 0}, PIX_FMT_RGB24, source_file); });
  EXPECT_EQ(out.rfind("[Error]: ", 0), 0u) << out;
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
}

TEST(VideoReaderOpen, OnlyRgb24IsAccepted) {
  try {
    VideoReader reader = openVideo(clipPath("testsrc.mp4"), {0, 0}, 0, source_file);
    FAIL() << "no error";
  } catch (const Error& error) {
    EXPECT_EQ(error.kind, ErrorKind::assertion_failure);
    EXPECT_STREQ(error.what(),
                 "videoIo(138, 14) `dstFormat == AV_PIX_FMT_RGB24` echo for now RGB24 is allowed, but can change it "
                 "easily, update n_channels also then.");
  }
}

// Rows are packed R,G,B triples, top row first; resizing squashes without cropping.
TEST(VideoReaderDecode, FrameIsPackedRgbRowMajor) {
  VideoReader full = openVideo(clipPath("halves.mp4"), {0, 0}, PIX_FMT_RGB24, source_file);
  ASSERT_TRUE(full.opened);
  ASSERT_EQ(full.width, 64);
  ASSERT_EQ(full.height, 48);
  ASSERT_FALSE(readNextFrame(full));
  expectColour(pixelAt(full, 0, 0), 255, 0, 0);
  expectColour(pixelAt(full, 24, 28), 255, 0, 0);
  expectColour(pixelAt(full, 24, 36), 0, 0, 255);
  expectColour(pixelAt(full, 47, 63), 0, 0, 255);

  VideoReader small = openVideo(clipPath("halves.mp4"), {16, 12}, PIX_FMT_RGB24, source_file);
  ASSERT_TRUE(small.opened);
  ASSERT_FALSE(readNextFrame(small));
  expectColour(pixelAt(small, 0, 0), 255, 0, 0);
  expectColour(pixelAt(small, 6, 4), 255, 0, 0);
  expectColour(pixelAt(small, 6, 10), 0, 0, 255);
  expectColour(pixelAt(small, 11, 15), 0, 0, 255);
}

// readNextFrameInto gives the same pictures in the caller's buffer and leaves frame_data alone.
TEST(VideoReaderDecode, ReadIntoCallerBuffer) {
  const std::string path = clipPath("testsrc_audio.mkv");
  VideoReader a = openVideo(path, {100, 80}, PIX_FMT_RGB24, source_file);
  VideoReader b = openVideo(path, {100, 80}, PIX_FMT_RGB24, source_file);
  ASSERT_TRUE(a.opened && b.opened);
  const int64_t size = getFrameBufferSize(b);
  ASSERT_EQ(size, 100 * 80 * 3);
  std::memset(frameData(b), 0x5a, static_cast<size_t>(size));
  std::vector<uint8_t> sentinel(frameData(b), frameData(b) + size);
  std::vector<uint8_t> buffer(static_cast<size_t>(size));
  int frames = 0;
  for (;;) {
    bool endA = readNextFrame(a);
    bool endB = readNextFrameInto(b, buffer.data());
    ASSERT_EQ(endA, endB) << "frame " << frames;
    if (endA) break;
    ++frames;
    EXPECT_EQ(getCurrentTime(a), getCurrentTime(b));
    EXPECT_EQ(std::memcmp(frameData(a), buffer.data(), static_cast<size_t>(size)), 0) << "frame " << frames;
  }
  EXPECT_EQ(frames, 50);
  EXPECT_EQ(std::memcmp(frameData(b), sentinel.data(), static_cast<size_t>(size)), 0);
}

// Widths that are no multiple of the scaler's vector width: nothing is written past the packed rows.
TEST(VideoReaderDecode, OddWidthsWriteNoByteOutsideTheFrame) {
  for (const int width : {936, 102, 34}) {
    SCOPED_TRACE(width);
    const std::string path = makeClip("odd" + std::to_string(width) + ".mp4",
                                      {"-f", "lavfi", "-i", "testsrc=size=" + std::to_string(width) + "x60:rate=10",
                                       "-t", "0.5", "-pix_fmt", "yuv420p", "-c:v", "libx264"});
    VideoReader reader = openVideo(path, {0, 0}, PIX_FMT_RGB24, source_file);
    ASSERT_TRUE(reader.opened);
    ASSERT_EQ(reader.width, width);
    const size_t size = static_cast<size_t>(getFrameBufferSize(reader));
    constexpr size_t GUARD = 4096;
    std::vector<uint8_t> buffer(size + 2 * GUARD, 0xA5);
    int frames = 0;
    while (!readNextFrameInto(reader, buffer.data() + GUARD)) ++frames;
    EXPECT_EQ(frames, 5);
    for (size_t i = 0; i < GUARD; ++i) {
      ASSERT_EQ(buffer[i], 0xA5) << "byte " << i << " before the frame";
      ASSERT_EQ(buffer[GUARD + size + i], 0xA5) << "byte " << i << " after the frame";
    }
    closeVideo(reader);
  }
}

// A stream whose frames grow mid-way keeps the output size and converts every frame.
TEST(VideoReaderDecode, FrameSizeChangeMidStream) {
  VideoReader reader = openVideo(clipPath("sizes.ts"), {0, 0}, PIX_FMT_RGB24, source_stream);
  ASSERT_TRUE(reader.opened);
  ASSERT_EQ(reader.width, 160);
  ASSERT_EQ(reader.height, 120);
  std::vector<DecodedFrame> frames = readAll(reader);
  // The junction of the two segments may cost one damaged frame.
  ASSERT_GE(frames.size(), 48u);
  ASSERT_LE(frames.size(), 50u);
  for (size_t i = 1; i < frames.size(); ++i) EXPECT_GT(frames[i].time, frames[i - 1].time);
  // The second half holds its own pictures (not a repeat of the last small frame).
  EXPECT_NE(frames[30].hash, frames[24].hash);
  EXPECT_NE(frames[30].hash, frames[31].hash);
}

// ---------------------------------------------------------------------------------------------------------------
// Close and move

TEST(VideoReaderLifetime, CloseReleasesOnceWithItsLines) {
  VideoReader reader = openVideo(clipPath("testsrc.mp4"), {0, 0}, PIX_FMT_RGB24, source_file);
  ASSERT_TRUE(reader.opened);
  ASSERT_FALSE(readNextFrame(reader));
  EXPECT_EQ(captureStdout([&] { closeVideo(reader); }),
            "releasing packet\nfreeing video context\nclosing input\nfreeing imagedata\n");
  EXPECT_FALSE(reader.opened);
  EXPECT_EQ(frameData(reader), nullptr);
  EXPECT_TRUE(readNextFrame(reader));
  EXPECT_EQ(captureStdout([&] { closeVideo(reader); }), "");
}

TEST(VideoReaderLifetime, MoveClosesDestinationAndEmptiesSource) {
  VideoReader playback = openVideo(clipPath("testsrc.mp4"), {0, 0}, PIX_FMT_RGB24, source_file);
  VideoReader next = openVideo(clipPath("large.mp4"), {200, 100}, PIX_FMT_RGB24, source_file);
  ASSERT_TRUE(playback.opened && next.opened);
  ASSERT_FALSE(readNextFrame(next));
  const double time = getCurrentTime(next);
  uint8_t* pixels = frameData(next);

  std::string out = captureStdout([&] { moveVideoReader(playback, next); });
  EXPECT_EQ(out, "releasing packet\nfreeing video context\nclosing input\nfreeing imagedata\n");
  EXPECT_TRUE(playback.opened);
  EXPECT_EQ(playback.width, 200);
  EXPECT_EQ(playback.height, 100);
  EXPECT_EQ(frameData(playback), pixels);
  EXPECT_EQ(getCurrentTime(playback), time);
  // The source keeps its numbers but owns nothing.
  EXPECT_EQ(next.width, 200);
  EXPECT_EQ(next.ffmpeg, nullptr);
  EXPECT_EQ(captureStdout([&] { closeVideo(next); }), "");
  EXPECT_TRUE(readNextFrame(next));

  EXPECT_EQ(readAll(playback).size(), 24u);
  moveVideoReader(playback, playback);
  EXPECT_TRUE(playback.opened);
}

// ---------------------------------------------------------------------------------------------------------------
// Seeking: 4 s at 25 fps, a key frame every second, B-frames.

class VideoReaderSeek : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    path = clipPath(GetParam());
    VideoReader whole = openVideo(path, {0, 0}, PIX_FMT_RGB24, source_file);
    ASSERT_TRUE(whole.opened);
    sequence = readAll(whole);
    ASSERT_EQ(sequence.size(), 100u);
    // Seeks decode with frame threads (pictures held back in the threads); the sequence was decoded without.
    VideoOpenOptions options;
    options.decoder_threads = 4;
    reader = openVideo(path, {0, 0}, PIX_FMT_RGB24, source_file, options);
    ASSERT_TRUE(reader.opened);
  }

  // The picture now in the reader is the one the sequential decode had at the reader's time.
  void expectPictureMatchesTime() {
    const uint64_t hash = hashBytes(frameData(reader), getFrameBufferSize(reader));
    for (const DecodedFrame& f : sequence) {
      if (std::abs(f.time - getCurrentTime(reader)) < 1e-6) {
        EXPECT_EQ(f.hash, hash) << "picture of another time at " << getCurrentTime(reader);
        return;
      }
    }
    ADD_FAILURE() << "no frame at " << getCurrentTime(reader);
  }

  std::string path;
  std::vector<DecodedFrame> sequence;
  VideoReader reader;
};

constexpr double FRAME = 0.04;

TEST_P(VideoReaderSeek, PreciseLandsWithinTolerance) {
  for (bool frameSeek : {true, false}) {
    // Seeking to any frame (not only key frames) decodes from the key frame after it: targets on key frames.
    const std::vector<double> targets =
        frameSeek ? std::vector<double>{0.0, 1.0, 1.5, 3.3, 2.52, 0.6} : std::vector<double>{3.0, 1.0, 0.0};
    for (double target : targets) {
      SCOPED_TRACE("target " + std::to_string(target) + (frameSeek ? " frame seek" : " any seek"));
      ASSERT_TRUE(seekPrecise(reader, target, false, frameSeek));
      const double cur = getCurrentTime(reader);
      // Within three frame durations, or a small overshoot inside the first window of six.
      EXPECT_GT(cur, target - 3 * FRAME);
      EXPECT_LT(cur, target + 6 * FRAME);
      expectPictureMatchesTime();
      // Decoding goes on from there.
      ASSERT_FALSE(readNextFrame(reader));
      EXPECT_NEAR(getCurrentTime(reader), cur + FRAME, 1e-6);
    }
  }
}

// After a seek no picture decoded before it comes back, even with B-frames held in the decoder.
TEST_P(VideoReaderSeek, OneFrameSeekGivesTheKeyFrame) {
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(readNextFrame(reader));
  ASSERT_TRUE(seekPrecise(reader, 3.0, true, true));
  EXPECT_NEAR(getCurrentTime(reader), 3.0, 1e-6);
  expectPictureMatchesTime();
  ASSERT_TRUE(seekPrecise(reader, 2.5, true, true));
  EXPECT_NEAR(getCurrentTime(reader), 2.0, 1e-6);
  expectPictureMatchesTime();
}

TEST_P(VideoReaderSeek, ApproxLandsNearTarget) {
  for (double target : {1.5, 3.3, 0.5, 2.7}) {
    SCOPED_TRACE("target " + std::to_string(target));
    ASSERT_TRUE(seekApprox(reader, target, false));
    EXPECT_NEAR(getCurrentTime(reader), target, 3 * FRAME);
    expectPictureMatchesTime();
  }
}

// A target the walk reaches before frames come at a steady pace (the start, a key frame, a frame just after one, a
// target before the start) shows that frame, not frames past it.
TEST_P(VideoReaderSeek, ApproxShowsATargetItReachesOnTheWay) {
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(readNextFrame(reader));
  for (double target : {0.0, 2.0, 1.08, 3.04, -1.0}) {
    SCOPED_TRACE("target " + std::to_string(target));
    const double frame = std::max(target, 0.0);
    ASSERT_TRUE(seekApprox(reader, target, false));
    EXPECT_NEAR(getCurrentTime(reader), frame, 1e-6);
    expectPictureMatchesTime();
    ASSERT_FALSE(readNextFrame(reader));
    EXPECT_NEAR(getCurrentTime(reader), frame + FRAME, 1e-6);
  }
}

TEST_P(VideoReaderSeek, ApproxWithoutDecodeKeepsFrameAndTime) {
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(readNextFrame(reader));
  const double before = getCurrentTime(reader);
  const uint64_t hash = hashBytes(frameData(reader), getFrameBufferSize(reader));
  ASSERT_TRUE(seekApprox(reader, 2.5, true));
  EXPECT_EQ(getCurrentTime(reader), before);
  EXPECT_EQ(hashBytes(frameData(reader), getFrameBufferSize(reader)), hash);
  // The next read starts at the key frame before the target.
  ASSERT_FALSE(readNextFrame(reader));
  EXPECT_NEAR(getCurrentTime(reader), 2.0, 1e-6);
  expectPictureMatchesTime();
}

TEST_P(VideoReaderSeek, PastTheEndStopsAtLastFrameAndBackAgain) {
  const double last = sequence.back().time;
  ASSERT_TRUE(seekPrecise(reader, 100.0, false, true));
  EXPECT_NEAR(getCurrentTime(reader), last, 1e-6);
  expectPictureMatchesTime();
  EXPECT_TRUE(readNextFrame(reader));

  ASSERT_TRUE(seekApprox(reader, 50.0, false));
  EXPECT_NEAR(getCurrentTime(reader), last, 1e-6);
  EXPECT_TRUE(readNextFrame(reader));

  // After the end, a seek back plays again.
  ASSERT_TRUE(seekPrecise(reader, 1.0, false, true));
  EXPECT_NEAR(getCurrentTime(reader), 1.0, 3 * FRAME);
  std::vector<DecodedFrame> rest = readAll(reader);
  ASSERT_FALSE(rest.empty());
  EXPECT_NEAR(rest.back().time, last, 1e-6);
}

// Unknown rates or time bases never reach the seek target as NaN or infinity.
TEST_P(VideoReaderSeek, UnknownRateOrTimeBase) {
  reader.fps = 0.0;  // as a stream with an average rate of 0/0
  ASSERT_TRUE(seekPrecise(reader, 2.6, false, true));
  EXPECT_NEAR(getCurrentTime(reader), 2.6, 3 * FRAME);
  ASSERT_TRUE(seekApprox(reader, 1.5, false));
  EXPECT_TRUE(std::isfinite(getCurrentTime(reader)));
  EXPECT_NEAR(getCurrentTime(reader), 1.5, 3 * FRAME);

  const double before = getCurrentTime(reader);
  EXPECT_FALSE(seekPrecise(reader, std::nan(""), false, true));
  EXPECT_FALSE(seekApprox(reader, INFINITY, false));
  reader.time_base = 0.0;
  EXPECT_FALSE(seekPrecise(reader, 1.0, false, true));
  EXPECT_FALSE(seekApprox(reader, 1.0, false));
  EXPECT_EQ(getCurrentTime(reader), before);
}

INSTANTIATE_TEST_SUITE_P(Containers, VideoReaderSeek, testing::Values("seek.mp4", "seek.mkv"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param).substr(5);
                         });

// Matroska files cut right before their Cues, whose video starts a few milliseconds after 0: FFmpeg knows no key
// frame at or before 0. After ten frames read, every seek to 0 goes back to the first frame, and reading then goes
// on frame by frame to a clean end.
TEST(VideoReaderSeekWithoutIndex, SeekToTheStartReachesTheFirstFrame) {
  struct SeekCase {
    const char* name;
    std::function<bool(VideoReader&)> seek;
    bool decodes;  // true: the first frame is shown; false: nothing is shown, the next read gives the first frame
  };
  const std::vector<SeekCase> seeks = {
      {"precise frame seek", [](VideoReader& r) { return seekPrecise(r, 0.0, false, true); }, true},
      {"precise any seek", [](VideoReader& r) { return seekPrecise(r, 0.0, false, false); }, true},
      {"precise one frame", [](VideoReader& r) { return seekPrecise(r, 0.0, true, true); }, true},
      {"approximate", [](VideoReader& r) { return seekApprox(r, 0.0, false); }, true},
      {"approximate without decoding", [](VideoReader& r) { return seekApprox(r, 0.0, true); }, false},
  };
  for (const char* clip : {"no_cues_aac.mkv", "no_cues_opus.mkv", "no_cues_vp9.mkv"}) {
    SCOPED_TRACE(clip);
    VideoReader whole = openVideo(clipPath(std::string(clip).substr(3)), {0, 0}, PIX_FMT_RGB24, source_file);
    ASSERT_TRUE(whole.opened);
    const std::vector<DecodedFrame> sequence = readAll(whole);
    ASSERT_EQ(sequence.size(), 100u);
    ASSERT_GT(sequence.front().time, 0.0);
    for (const SeekCase& c : seeks) {
      SCOPED_TRACE(c.name);
      VideoReader reader = openVideo(clipPath(clip), {0, 0}, PIX_FMT_RGB24, source_file);
      ASSERT_TRUE(reader.opened);
      for (int i = 0; i < 10; ++i) ASSERT_FALSE(readNextFrame(reader));
      ASSERT_TRUE(c.seek(reader)) << reader.error;
      EXPECT_EQ(reader.error, "");
      size_t next = 0;
      if (c.decodes) {
        EXPECT_NEAR(getCurrentTime(reader), sequence[0].time, 1e-6);
        EXPECT_EQ(hashBytes(frameData(reader), getFrameBufferSize(reader)), sequence[0].hash);
        next = 1;
      }
      // The frames after it, every one, then the end.
      const std::vector<DecodedFrame> rest = readAll(reader);
      ASSERT_EQ(rest.size(), sequence.size() - next);
      for (size_t i = 0; i < rest.size(); ++i) {
        EXPECT_NEAR(rest[i].time, sequence[next + i].time, 1e-6) << "frame " << next + i;
        EXPECT_EQ(rest[i].hash, sequence[next + i].hash) << "frame " << next + i;
      }
      EXPECT_EQ(readFrame(reader).status, read_end) << reader.error;
    }
  }
}

// Long walks from the only key frame, with B-frames: frames far before the stop are dropped undecoded, and still
// the seeks show the picture the sequential decode has at their time, and decoding goes on from there unharmed.
TEST(VideoReaderLongWalk, SeeksShowTheSequentialPicture) {
  const std::string path = makeClip("walk.mp4", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-t", "12",
                                                 "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
                                                 "-g", "10000", "-bf", "3"});
  VideoReader whole = openVideo(path, {0, 0}, PIX_FMT_RGB24, source_file);
  ASSERT_TRUE(whole.opened);
  const std::vector<DecodedFrame> sequence = readAll(whole);
  ASSERT_EQ(sequence.size(), 300u);
  auto frameAt = [&](double time) -> const DecodedFrame* {
    for (const DecodedFrame& f : sequence) {
      if (std::abs(f.time - time) < 1e-6) return &f;
    }
    return nullptr;
  };
  for (const int threads : {1, 4}) {
    VideoOpenOptions options;
    options.decoder_threads = threads;
    VideoReader reader = openVideo(path, {0, 0}, PIX_FMT_RGB24, source_file, options);
    ASSERT_TRUE(reader.opened);
    for (const double target : {7.3, 2.5, 11.0}) {
      for (const bool approximate : {false, true}) {
        SCOPED_TRACE(std::to_string(threads) + " threads, target " + std::to_string(target) +
                     (approximate ? " approximate" : " precise"));
        ASSERT_TRUE(approximate ? seekApprox(reader, target, false) : seekPrecise(reader, target, false, true));
        const double time = getCurrentTime(reader);
        EXPECT_NEAR(time, target, 3 * FRAME);
        const DecodedFrame* shown = frameAt(time);
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(hashBytes(frameData(reader), getFrameBufferSize(reader)), shown->hash);
        for (int i = 1; i <= 5; ++i) {
          ASSERT_EQ(readFrame(reader).status, read_frame);
          const DecodedFrame* next = frameAt(time + i * FRAME);
          ASSERT_NE(next, nullptr);
          EXPECT_EQ(getCurrentTime(reader), next->time);
          EXPECT_EQ(hashBytes(frameData(reader), getFrameBufferSize(reader)), next->hash);
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------
// The shared real clip: 640x360 H.264 with AAC audio, 275 frames at 29.97 fps.

const std::string REAL_CLIP = std::string(ORLO_SHARED_DIR) + "/video/short_hamilton_clip.mp4";

// With decoder threads the same pictures come, none lost at the end where the threads are drained.
TEST(VideoReaderRealClip, DecodesEveryFrame) {
  std::vector<DecodedFrame> single;
  for (const int threads : {1, 2, 6}) {
    SCOPED_TRACE(std::to_string(threads) + " decoder threads");
    VideoOpenOptions options;
    options.decoder_threads = threads;
    VideoReader reader = openVideo(REAL_CLIP, {1920, 860}, PIX_FMT_RGB24, source_file, options);
    ASSERT_TRUE(reader.opened);
    EXPECT_EQ(reader.width, 640);
    EXPECT_EQ(reader.height, 360);
    EXPECT_NEAR(getFrameRate(reader), 29.97, 1e-9);
    // The container runs from its sound's first timestamp, 0.008 s, to 10.008 s: the timeline is longer than the
    // video stream.
    EXPECT_NEAR(reader.start_time, 0.008, 0.001);
    EXPECT_NEAR(getDuration(reader), 10.0, 0.002);
    std::vector<DecodedFrame> frames = readAll(reader);
    ASSERT_EQ(frames.size(), 275u);
    // The video stream starts 0.852 s into the container, 0.844 s into the timeline, and lasts 9.18 s.
    EXPECT_NEAR(frames.front().time, 0.844, 0.001);
    EXPECT_NEAR(frames.back().time - frames.front().time + 1 / 29.97, 9.18, 0.01);
    EXPECT_EQ(readFrame(reader).status, read_end);
    if (single.empty()) single = frames;
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].time, single[i].time);
      EXPECT_EQ(frames[i].hash, single[i].hash) << "frame " << i;
    }
  }
}

// Index workers: each thread owns a reader and decodes into its own buffer, as the window thread does.
TEST(VideoReaderRealClip, ReadersOnSeveralThreads) {
  VideoReader main = openVideo(REAL_CLIP, {0, 0}, PIX_FMT_RGB24, source_file);
  ASSERT_TRUE(main.opened);
  const std::vector<DecodedFrame> expected = readAll(main);
  ASSERT_EQ(expected.size(), 275u);

  std::vector<std::vector<DecodedFrame>> results(2);
  std::vector<std::thread> workers;
  for (size_t w = 0; w < results.size(); ++w) {
    workers.emplace_back([&results, w] {
      VideoReader reader = openVideo(REAL_CLIP, {0, 0}, PIX_FMT_RGB24, source_file);
      if (!reader.opened) return;
      std::vector<uint8_t> buffer(static_cast<size_t>(getFrameBufferSize(reader)));
      while (!readNextFrameInto(reader, buffer.data())) {
        results[w].push_back({getCurrentTime(reader), hashBytes(buffer.data(), getFrameBufferSize(reader))});
      }
    });
  }
  for (std::thread& t : workers) t.join();
  for (const std::vector<DecodedFrame>& result : results) {
    ASSERT_EQ(result.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(result[i].time, expected[i].time);
      EXPECT_EQ(result[i].hash, expected[i].hash) << "frame " << i;
    }
  }
}

// An index worker's start: a precise frame seek to the middle.
TEST(VideoReaderRealClip, PreciseSeekToMiddle) {
  VideoReader reader = openVideo(REAL_CLIP, {0, 0}, PIX_FMT_RGB24, source_file);
  ASSERT_TRUE(reader.opened);
  const double target = getDuration(reader) / 2.0;
  ASSERT_TRUE(seekPrecise(reader, target, false, true));
  EXPECT_GT(getCurrentTime(reader), target - 3.0 / 29.97);
  EXPECT_LT(getCurrentTime(reader), target + 6.0 / 29.97);
}

}  // namespace
