// Video reader failures: a damaged input is a failure with a reason (never the end), a seek that finds nothing
// decodable keeps the position, a seek past a cut file's data stops at its last picture, a cancel ends waiting
// opens and long seek walks at once, and only regular files are opened as dropped videos.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clips.h"
#include "support/process.h"
#include "video/videoIo.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<uint8_t> pixels(const VideoReader& reader) {
  return std::vector<uint8_t>(frameData(reader), frameData(reader) + getFrameBufferSize(reader));
}

// ---------------------------------------------------------------------------------------------------------------
// Outcomes of reading to the end

struct ReadCase {
  const char* clip;
  ReadStatus last;  // the outcome that ends reading
  int min_frames, max_frames;
};

// indexed.mp4: 10 s at 25 fps, a key frame every second, index first.
const ReadCase READ_CASES[] = {
    {"indexed.mp4", read_end, 250, 250},
    // Cut at 60 %: the index names frames that are not there.
    {"cut.mp4", read_failed, 100, 170},
    // 30 % to 70 % zeroed: far more than 64 frames in a row cannot be decoded.
    {"damaged.mp4", read_failed, 50, 100},
    // Zeroed from 55 % to the end: fewer than 64 failures, then the input ends.
    {"damaged_tail.mp4", read_failed, 100, 160},
};

TEST(VideoReaderOutcome, DamagedInputFailsWithAReason) {
  for (const ReadCase& c : READ_CASES) {
    SCOPED_TRACE(c.clip);
    VideoReader reader = openVideo(clipPath(c.clip), {0, 0}, PIX_FMT_RGB24, source_file);
    ASSERT_TRUE(reader.opened);
    int frames = 0;
    ReadOutcome outcome;
    double previous = -1.0;
    while (frames < 1000 && (outcome = readFrame(reader)).status == read_frame) {
      ++frames;
      EXPECT_GT(getCurrentTime(reader), previous);
      previous = getCurrentTime(reader);
      EXPECT_EQ(reader.error, "");
    }
    EXPECT_EQ(outcome.status, c.last);
    EXPECT_GE(frames, c.min_frames);
    EXPECT_LE(frames, c.max_frames);
    if (c.last == read_failed) {
      EXPECT_FALSE(outcome.error.empty());
      EXPECT_EQ(reader.error, outcome.error);
    } else {
      EXPECT_EQ(outcome.error, "");
    }
    // The outcome stays, position and picture with it; the boolean read answers "no frame".
    const std::vector<uint8_t> before = pixels(reader);
    const ReadOutcome again = readFrame(reader);
    EXPECT_EQ(again.status, c.last);
    EXPECT_EQ(again.error, outcome.error);
    EXPECT_TRUE(readNextFrame(reader));
    EXPECT_EQ(getCurrentTime(reader), previous);
    EXPECT_TRUE(pixels(reader) == before);
  }
}

// Skipping decodes without converting: time moves on, the picture stays; the read after it gives the next frame.
TEST(VideoReaderOutcome, SkipMovesTimeButNotPixels) {
  VideoReader reader = openVideo(clipPath("indexed.mp4"), {0, 0}, PIX_FMT_RGB24, source_file);
  VideoReader reference = openVideo(clipPath("indexed.mp4"), {0, 0}, PIX_FMT_RGB24, source_file);
  ASSERT_TRUE(reader.opened && reference.opened);
  ASSERT_EQ(readFrame(reader).status, read_frame);
  const std::vector<uint8_t> first = pixels(reader);
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(skipFrame(reader).status, read_frame);
    EXPECT_NEAR(getCurrentTime(reader), (i + 1) * 0.04, 1e-9);
    EXPECT_TRUE(pixels(reader) == first);
  }
  for (int i = 0; i < 32; ++i) ASSERT_EQ(readFrame(reference).status, read_frame);
  ASSERT_EQ(readFrame(reader).status, read_frame);
  EXPECT_EQ(getCurrentTime(reader), getCurrentTime(reference));
  EXPECT_TRUE(pixels(reader) == pixels(reference));
  int skipped = 0;
  ReadOutcome outcome;
  while ((outcome = skipFrame(reader)).status == read_frame) ++skipped;
  EXPECT_EQ(outcome.status, read_end);
  EXPECT_EQ(skipped, 250 - 32);
}

// ---------------------------------------------------------------------------------------------------------------
// Seeking into the damaged part

// Both seeks fail with a reason and leave time, timestamp and picture as they were; reading goes on after the frame
// that was shown.
TEST(VideoReaderOutcome, SeekIntoDamagedPartKeepsPosition) {
  const std::string path = clipPath("damaged_tail.mp4");
  struct SeekCase {
    const char* name;
    std::function<bool(VideoReader&)> seek;
  };
  const std::vector<SeekCase> seeks = {
      {"precise frame seek", [](VideoReader& r) { return seekPrecise(r, 8.5, false, true); }},
      {"precise one frame", [](VideoReader& r) { return seekPrecise(r, 9.0, true, true); }},
      {"precise any seek", [](VideoReader& r) { return seekPrecise(r, 8.5, false, false); }},
      {"approximate", [](VideoReader& r) { return seekApprox(r, 8.5, false); }},
  };
  for (const SeekCase& c : seeks) {
    SCOPED_TRACE(c.name);
    VideoReader reader = openVideo(path, {0, 0}, PIX_FMT_RGB24, source_file);
    ASSERT_TRUE(reader.opened);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(readFrame(reader).status, read_frame);
    const double time = getCurrentTime(reader);
    const int64_t pts = reader.last_pts;
    const std::vector<uint8_t> picture = pixels(reader);
    EXPECT_FALSE(c.seek(reader));
    EXPECT_FALSE(reader.error.empty());
    EXPECT_EQ(getCurrentTime(reader), time);
    EXPECT_EQ(reader.last_pts, pts);
    EXPECT_TRUE(pixels(reader) == picture);
    // The next frame is the one after the frame shown.
    ASSERT_EQ(readFrame(reader).status, read_frame);
    EXPECT_NEAR(getCurrentTime(reader), time + 0.04, 1e-9);
    // A seek into the sound part still works afterwards.
    ASSERT_TRUE(seekPrecise(reader, 3.0, false, true));
    EXPECT_NEAR(getCurrentTime(reader), 3.0, 0.12);
    EXPECT_EQ(reader.error, "");
  }
  // Nothing read yet: the next read after the failed seek is the first frame.
  VideoReader fresh = openVideo(path, {0, 0}, PIX_FMT_RGB24, source_file);
  ASSERT_TRUE(fresh.opened);
  EXPECT_FALSE(seekApprox(fresh, 9.0, false));
  ASSERT_EQ(readFrame(fresh).status, read_frame);
  EXPECT_EQ(getCurrentTime(fresh), 0.0);
}

// A seek past the data of a cut file whose index names key frames up to its stated end (pictures stop near 6 s of
// 10 s) stops at the last picture the file holds, as reading through does; what ends reading through (the end, or
// the failure of a frame cut short) follows it.
TEST(VideoReaderOutcome, SeekPastTheDataOfACutFileStopsAtItsLastPicture) {
  for (const char* clip : {"cut.mp4", "cut.mkv"}) {
    SCOPED_TRACE(clip);
    VideoReader through = openVideo(clipPath(clip), {0, 0}, PIX_FMT_RGB24, source_file);
    ASSERT_TRUE(through.opened);
    ReadOutcome end;
    while ((end = readFrame(through)).status == read_frame) {
    }
    const double last = getCurrentTime(through);
    ASSERT_LT(last, 7.0) << "the data stop before the seeks";
    for (double target : {7.5, 9.9}) {
      SCOPED_TRACE(target);
      VideoReader reader = openVideo(clipPath(clip), {0, 0}, PIX_FMT_RGB24, source_file);
      ASSERT_TRUE(reader.opened);
      ASSERT_EQ(readFrame(reader).status, read_frame);
      if (!seekApprox(reader, target, false)) {
        ADD_FAILURE() << "the seek failed: " << reader.error;
        continue;
      }
      EXPECT_EQ(reader.error, "");
      EXPECT_EQ(getCurrentTime(reader), last);
      EXPECT_TRUE(pixels(reader) == pixels(through));
      const ReadOutcome next = readFrame(reader);
      EXPECT_EQ(next.status, end.status);
      EXPECT_EQ(next.error, end.error);
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Cancel

// Runs `work` with a cancel flag on a thread and sets the flag `after` seconds after the work calls its `started`
// (right before the call that should be cancelled). Returns the seconds from the flag to the end of the work,
// negative when the work ended before the flag.
double secondsToCancel(const std::function<void(const VideoOpenOptions&, const std::function<void()>&)>& work,
                       double after) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  VideoOpenOptions options;
  options.cancel = flag;
  std::promise<void> started;
  std::promise<Clock::time_point> ended;
  std::future<void> start = started.get_future();
  std::future<Clock::time_point> end = ended.get_future();
  std::thread worker([&] {
    bool told = false;
    work(options, [&] {
      told = true;
      started.set_value();
    });
    if (!told) started.set_value();
    ended.set_value(Clock::now());
  });
  start.wait_for(std::chrono::seconds(60));
  const bool early = end.wait_for(std::chrono::duration<double>(after)) == std::future_status::ready;
  const Clock::time_point cancelled = Clock::now();
  flag->store(true);
  worker.join();
  return early ? -1.0 : std::chrono::duration<double>(end.get() - cancelled).count();
}

TEST(VideoReaderCancel, OpenOfSilentListenerReturnsAtOnce) {
  SilentListener listener;
  ASSERT_GT(listener.port, 0);
  VideoReader reader;
  std::string out;
  const double seconds = secondsToCancel(
      [&](const VideoOpenOptions& options, const std::function<void()>& started) {
        started();
        out = captureStdout([&] {
          reader = openVideo("http://127.0.0.1:" + std::to_string(listener.port) + "/live.ts", {0, 0},
                             PIX_FMT_RGB24, source_stream, options);
        });
      },
      0.3);
  EXPECT_GE(seconds, 0.0) << "the open ended before the cancel";
  // The open deadline alone would take 10 s.
  EXPECT_LT(seconds, 1.0);
  EXPECT_FALSE(reader.opened);
  EXPECT_EQ(reader.error, "cancelled");
  EXPECT_EQ(out, "[Error]: cancelled\n");
}

// A precise seek near the end of a long single-key-frame file decodes for seconds; a cancel ends it at once and the
// seek fails with "cancelled". The following read is cancelled too, while the flag stays set.
TEST(VideoReaderCancel, SeekWalkReturnsAtOnce) {
  const std::string path = clipPath("long_gop.mp4");
  for (const bool approximate : {false, true}) {
    SCOPED_TRACE(approximate ? "seekApprox" : "seekPrecise");
    bool moved = true;
    std::string error;
    ReadStatus next = read_frame;
    double before = -1.0;
    double after = -1.0;
    const double seconds = secondsToCancel(
        [&](const VideoOpenOptions& options, const std::function<void()>& started) {
          VideoReader reader = openVideo(path, {0, 0}, PIX_FMT_RGB24, source_file, options);
          if (!reader.opened || readFrame(reader).status != read_frame) return;
          before = getCurrentTime(reader);
          started();
          moved = approximate ? seekApprox(reader, 19.0, false) : seekPrecise(reader, 19.0, false, true);
          after = getCurrentTime(reader);
          error = reader.error;
          next = readFrame(reader).status;
        },
        0.2);
    EXPECT_GE(seconds, 0.0) << "the seek ended before the cancel";
    EXPECT_LT(seconds, 1.0);
    EXPECT_FALSE(moved);
    EXPECT_EQ(error, "cancelled");
    EXPECT_EQ(after, before);
    EXPECT_EQ(next, read_failed);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Paths that are not regular files

// A FIFO would block the open until a writer comes; it is refused before anything reads it.
TEST(VideoReaderOpenRefusal, FifoIsRefusedWithoutBlocking) {
  const std::string fifo = testTempDir() + "/dropped.mp4";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  VideoReader reader;
  std::string out;
  std::thread opener([&] {
    out = captureStdout([&] { reader = openVideo(fifo, {0, 0}, PIX_FMT_RGB24, source_file); });
    done.set_value();
  });
  const bool returned = finished.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  if (!returned) {
    // Unblock the open so the test ends: a writer that comes and goes.
    releaseFifoOpen(fifo);
  }
  opener.join();
  EXPECT_TRUE(returned) << "the open blocked on the FIFO";
  EXPECT_FALSE(reader.opened);
  EXPECT_EQ(reader.error, "not a regular file: " + fifo);
  EXPECT_EQ(out, "[Error]: not a regular file: " + fifo + "\n");
}

// A typed address that FFmpeg opens as a local file (a bare path or a "file:" address) is refused the same way when
// it names a FIFO, a device, a folder or a socket (symbolic links followed); pipe: is not a protocol a typed
// address may use; a regular file still opens.
TEST(VideoReaderOpenRefusal, TypedLocalTargetsThatAreNotRegularFilesAreRefused) {
  const std::string dir = testTempDir() + "/typed";
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  const std::string fifo = dir + "/cam.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = dir + "/cam_link.mp4";
  std::filesystem::create_symlink(fifo, link);
  const std::string socketPath = dir + "/cam.sock";
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  const std::string clip = clipPath("testsrc.mp4");

  struct Row {
    std::string address;
    VideoSourceKind kind;
    bool refused_as_not_regular;  // else the open fails with another reason (or opens, for `opens`)
    bool opens;
  };
  const Row rows[] = {
      {"file:" + fifo, source_stream, true, false},
      {fifo, source_stream, true, false},
      {"file://" + fifo, source_stream, true, false},
      {"file:" + link, source_stream, true, false},
      {link, source_file, true, false},
      {"file:" + dir, source_stream, true, false},
      {dir, source_stream, true, false},
      {"file:/dev/zero", source_stream, true, false},
      {"file:" + socketPath, source_stream, true, false},
      {"pipe:0", source_stream, false, false},
      {"file:" + clip, source_stream, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    VideoReader reader;
    std::string out;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    VideoOpenOptions options;
    options.cancel = cancel;
    std::thread opener([&] {
      out = captureStdout([&] { reader = openVideo(row.address, {0, 0}, PIX_FMT_RGB24, row.kind, options); });
      done.set_value();
    });
    const bool returned = finished.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // A late open is cancelled, and one held by the FIFO ends once a writer comes and goes, so the test ends too.
    cancel->store(true);
    while (finished.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      releaseFifoOpen(fifo);
    }
    opener.join();
    EXPECT_TRUE(returned) << "the open blocked";
    EXPECT_EQ(reader.opened, row.opens);
    if (row.refused_as_not_regular) {
      EXPECT_EQ(reader.error, "not a regular file: " + row.address);
      EXPECT_EQ(out, "[Error]: not a regular file: " + row.address + "\n");
    } else if (!row.opens) {
      EXPECT_FALSE(reader.error.empty());
      EXPECT_EQ(reader.error.find("not a regular file"), std::string::npos);
    }
  }
  close(listener);
}

}  // namespace
