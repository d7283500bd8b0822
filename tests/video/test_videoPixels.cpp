// Video reader pixels against the ffmpeg command's own RGB24 conversion of the same file: colour matrix and range
// as the file tags them, pixel formats other than 8-bit 4:2:0, and display rotation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "clips.h"
#include "video/videoIo.h"

namespace {

// The first `count` frames as the ffmpeg command converts them to `size` (with the reader's scaling method, so
// that only colours and geometry are compared), each width x height x 3 bytes. A `filter` replaces the command's
// own turning and sizing.
std::vector<std::vector<uint8_t>> ffmpegFrames(const std::string& path, int count, VideoSize size,
                                               const std::string& filter) {
  const std::string out = path + ".rgb";
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y"};
  if (!filter.empty()) args.push_back("-noautorotate");
  args.insert(args.end(), {"-i", path, "-frames:v", std::to_string(count), "-sws_flags", "fast_bilinear"});
  if (filter.empty()) {
    args.insert(args.end(), {"-s", std::to_string(size.width) + "x" + std::to_string(size.height)});
  } else {
    args.insert(args.end(), {"-vf", filter});
  }
  args.insert(args.end(), {"-f", "rawvideo", "-pix_fmt", "rgb24", out});
  if (!runQuiet(args)) return {};
  const std::string bytes = readWholeFile(out);
  const size_t frameBytes = static_cast<size_t>(size.width * size.height * 3);
  std::vector<std::vector<uint8_t>> frames;
  for (size_t at = 0; frameBytes > 0 && at + frameBytes <= bytes.size(); at += frameBytes) {
    frames.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                        bytes.begin() + static_cast<std::ptrdiff_t>(at + frameBytes));
  }
  return frames;
}

struct Difference {
  double mean = 0.0;
  int max = 0;
};

Difference difference(const uint8_t* a, const std::vector<uint8_t>& b) {
  Difference d;
  double sum = 0.0;
  for (size_t i = 0; i < b.size(); ++i) {
    const int delta = std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i]));
    sum += delta;
    d.max = std::max(d.max, delta);
  }
  d.mean = b.empty() ? 0.0 : sum / static_cast<double>(b.size());
  return d;
}

// Encodes `source` (a lavfi graph) into the clip `name` with `encode`; a `rotate` tag, when given, is written
// into the copy's display matrix.
std::string pixelClip(const std::string& name, const std::string& source, const std::vector<std::string>& encode,
                      const std::string& rotate = "") {
  std::vector<std::string> args = {"-f", "lavfi", "-i", source, "-t", "0.2"};
  args.insert(args.end(), encode.begin(), encode.end());
  if (rotate.empty()) return makeClip(name, args);
  const std::string plain = makeClip("plain_" + name, args);
  return makeClip(name, {"-i", plain, "-c", "copy", "-metadata:s:v:0", "rotate=" + rotate});
}

struct PixelCase {
  const char* name;
  const char* source;
  std::vector<std::string> encode;
  const char* rotate;
  VideoSize max_size;
  int64_t width, height;  // the reader's output
  const char* filter;     // the ffmpeg command's filters instead of its own turning and sizing, or ""
  double mean;            // largest mean absolute difference per byte
  int max;                // largest absolute difference
};

const std::vector<std::string> X264 = {"-c:v", "libx264", "-preset", "ultrafast"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const char* const BARS = "smptehdbars=size=320x180:rate=25";
const char* const PATTERN = "testsrc2=size=160x120:rate=25";

TEST(VideoReaderPixels, MatchFfmpegConversion) {
  const std::vector<PixelCase> cases = {
      // HD colour bars tagged BT.709, limited range.
      {"bt709.mp4", BARS, with(X264, {"-pix_fmt", "yuv420p", "-colorspace", "bt709", "-color_primaries", "bt709",
                                      "-color_trc", "bt709", "-color_range", "tv"}),
       "", {0, 0}, 320, 180, "", 0.5, 2},
      // No tag: BT.601 limited, as the ffmpeg command assumes.
      {"untagged.mp4", BARS, with(X264, {"-pix_fmt", "yuv420p"}), "", {0, 0}, 320, 180, "", 0.5, 2},
      // Full range 4:4:4 tagged by the container only.
      {"full_range.mkv", PATTERN, {"-c:v", "ffv1", "-pix_fmt", "yuv444p", "-color_range", "pc"}, "", {0, 0}, 160,
       120, "", 0.5, 2},
      {"yuv420p10.mkv", PATTERN, {"-c:v", "ffv1", "-pix_fmt", "yuv420p10le"}, "", {0, 0}, 160, 120, "", 0.5, 2},
      {"yuv444p.mp4", PATTERN, with(X264, {"-pix_fmt", "yuv444p"}), "", {0, 0}, 160, 120, "", 0.5, 2},
      {"gray.mkv", PATTERN, {"-c:v", "ffv1", "-pix_fmt", "gray"}, "", {0, 0}, 160, 120, "", 0.5, 2},
      // Display matrix: the picture is turned upright, 90 and 270 degrees swap the axes.
      {"rotate90.mp4", PATTERN, with(X264, {"-pix_fmt", "yuv420p"}), "90", {0, 0}, 120, 160, "", 0.5, 2},
      {"rotate180.mp4", PATTERN, with(X264, {"-pix_fmt", "yuv420p"}), "180", {0, 0}, 160, 120, "", 0.5, 2},
      {"rotate270.mp4", PATTERN, with(X264, {"-pix_fmt", "yuv420p"}), "270", {0, 0}, 120, 160, "", 0.5, 2},
      // The size limit applies to the upright picture; the stored picture is scaled, then turned as above.
      {"rotate90_limited.mp4", PATTERN, with(X264, {"-pix_fmt", "yuv420p"}), "90", {100, 140}, 100, 140,
       "scale=140:100,transpose=cclock", 0.5, 2},
  };
  for (const PixelCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = pixelClip(c.name, c.source, c.encode, c.rotate);
    VideoReader reader = openVideo(path, c.max_size, PIX_FMT_RGB24, source_file);
    ASSERT_TRUE(reader.opened);
    ASSERT_EQ(reader.width, c.width);
    ASSERT_EQ(reader.height, c.height);
    const std::vector<std::vector<uint8_t>> expected = ffmpegFrames(path, 3, {c.width, c.height}, c.filter);
    ASSERT_EQ(expected.size(), 3u);
    for (size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      ASSERT_EQ(readFrame(reader).status, read_frame);
      const Difference d = difference(frameData(reader), expected[i]);
      EXPECT_LE(d.mean, c.mean);
      EXPECT_LE(d.max, c.max);
    }
  }
}

}  // namespace
