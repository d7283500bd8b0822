// Video reader on loopback streams: a live HTTP stream served by ffmpeg, a listener that never answers, a stream
// that stops sending, the protocol limits of dropped files, and the time limits that hold for streams only.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "clips.h"
#include "video/videoIo.h"

namespace {

std::string loopbackUrl(int port, const std::string& path = "") {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

// Serves the first `sent` bytes of `body` over HTTP to one client, then holds the connection open without sending
// until release() (a stream that stops sending).
struct StallingServer {
  SilentListener listener;
  std::string body;
  size_t sent;
  std::mutex lock;
  std::condition_variable wake;
  bool released = false;
  bool delivered = false;  // the reply and its bytes were sent
  std::thread thread;

  StallingServer(std::string data, size_t count) : body(std::move(data)), sent(count) {
    thread = std::thread([this] { serve(); });
  }
  ~StallingServer() {
    release();
    thread.join();
  }
  void release() {
    std::lock_guard<std::mutex> guard(lock);
    released = true;
    wake.notify_all();
  }
  // Waits up to `seconds` until the bytes were sent; true when they were.
  bool waitDelivered(double seconds) {
    std::unique_lock<std::mutex> guard(lock);
    return wake.wait_for(guard, std::chrono::duration<double>(seconds), [this] { return delivered; });
  }
  void serve() {
    // Poll for the client so that release() also ends a server nobody connected to.
    int client = -1;
    while (client < 0) {
      {
        std::unique_lock<std::mutex> guard(lock);
        if (wake.wait_for(guard, std::chrono::milliseconds(20), [this] { return released; })) return;
      }
      client = listener.acceptPending();
    }
    std::string request;
    char chunk[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(client, chunk, sizeof(chunk), 0);
      if (n <= 0) break;
      request.append(chunk, static_cast<size_t>(n));
    }
    std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: video/mp2t\r\n\r\n" + body.substr(0, sent);
    for (size_t done = 0; done < reply.size();) {
      ssize_t n = send(client, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    std::unique_lock<std::mutex> guard(lock);
    delivered = true;
    wake.notify_all();
    wake.wait(guard, [this] { return released; });
    close(client);
  }
};

// A live MPEG-TS stream over HTTP from `ffmpeg -re -listen 1`, and a reader opened on it once it is up.
TEST(VideoReaderStream, LiveHttpStream) {
  const int port = freeLoopbackPort();
  ASSERT_GT(port, 0);
  ChildProcess server({"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                       "testsrc=size=160x120:rate=25", "-t", "30", "-c:v", "mpeg2video", "-f", "mpegts", "-listen",
                       "1", loopbackUrl(port)});
  ASSERT_GT(server.pid, 0);

  // The server needs a moment before it listens; a refused connection fails at once.
  VideoReader reader;
  for (int attempt = 0; attempt < 150 && !reader.opened; ++attempt) {
    reader = openVideo(loopbackUrl(port), {0, 0}, PIX_FMT_RGB24, source_stream);
    if (!reader.opened) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(reader.opened);
  EXPECT_EQ(reader.width, 160);
  EXPECT_EQ(reader.height, 120);
  EXPECT_DOUBLE_EQ(getFrameRate(reader), 25.0);
  EXPECT_EQ(getDuration(reader), 0.0);  // a live stream has no known length

  double previous = -1.0;
  for (int i = 0; i < 10; ++i) {
    ASSERT_FALSE(readNextFrame(reader)) << "frame " << i;
    EXPECT_GT(getCurrentTime(reader), previous);
    previous = getCurrentTime(reader);
  }
  // A live stream cannot seek, here to 12 s, ahead of the frames read: the position stays and decoding goes on. The
  // reason names the seek.
  ASSERT_LT(previous, 12.0);
  const std::string place = "could not seek to 12.00 s: ";
  EXPECT_FALSE(seekPrecise(reader, 12.0, false, true));
  EXPECT_EQ(reader.error.rfind(place, 0), 0u) << reader.error;
  EXPECT_FALSE(seekApprox(reader, 12.0, false));
  EXPECT_EQ(reader.error.rfind(place, 0), 0u) << reader.error;
  EXPECT_GT(reader.error.size(), place.size()) << "FFmpeg's text follows";
  EXPECT_EQ(getCurrentTime(reader), previous);
  ASSERT_FALSE(readNextFrame(reader));
  EXPECT_GT(getCurrentTime(reader), previous);

  // The server goes away: reading reports the end of the input, and keeps reporting it.
  server.stop();
  int frames = 0;
  while (frames < 10000 && !readNextFrame(reader)) ++frames;
  EXPECT_LT(frames, 10000);
  EXPECT_TRUE(readNextFrame(reader));
}

TEST(VideoReaderStream, NobodyListening) {
  const int port = freeLoopbackPort();
  ASSERT_GT(port, 0);
  VideoReader reader = openVideo(loopbackUrl(port), {0, 0}, PIX_FMT_RGB24, source_stream);
  EXPECT_FALSE(reader.opened);
  reader = openVideo("rtsp://127.0.0.1:" + std::to_string(port) + "/cam", {0, 0}, PIX_FMT_RGB24, source_stream);
  EXPECT_FALSE(reader.opened);
}

// A listener that takes the connection but never answers: the open gives up after its deadline.
TEST(VideoReaderStream, ListenerThatNeverAnswers) {
  SilentListener listener;
  ASSERT_GT(listener.port, 0);
  VideoReader reader = openVideo(loopbackUrl(listener.port), {0, 0}, PIX_FMT_RGB24, source_stream);
  EXPECT_FALSE(reader.opened);
  EXPECT_EQ(reader.ffmpeg, nullptr);
  EXPECT_EQ(reader.error, "the source did not answer within 10 s");
  EXPECT_TRUE(listener.takeConnection());
}

// A stream that stops sending mid-way: reading fails after its deadline (never the end of the video) instead of
// waiting for ever, and keeps failing.
TEST(VideoReaderStream, StreamThatStopsSending) {
  const std::string body = readWholeFile(clipPath("stream.ts"));
  ASSERT_FALSE(body.empty());
  StallingServer server(body, body.size() / 2);
  ASSERT_GT(server.listener.port, 0);
  VideoReader reader = openVideo(loopbackUrl(server.listener.port, "/live.ts"), {0, 0}, PIX_FMT_RGB24, source_stream);
  ASSERT_TRUE(reader.opened);
  int frames = 0;
  ReadOutcome outcome;
  while (frames < 1000 && (outcome = readFrame(reader)).status == read_frame) ++frames;
  // About half of the 200 frames arrived.
  EXPECT_GT(frames, 20);
  EXPECT_LT(frames, 200);
  EXPECT_EQ(outcome.status, read_failed);
  EXPECT_EQ(outcome.error, "the stream stopped sending data");
  EXPECT_EQ(reader.error, outcome.error);
  const double time = getCurrentTime(reader);
  EXPECT_EQ(readFrame(reader).status, read_failed);
  EXPECT_TRUE(readNextFrame(reader));
  EXPECT_EQ(getCurrentTime(reader), time);
  closeVideo(reader);
}

// A dropped file may only be a local file: an address given as a file is refused without any connection.
TEST(VideoReaderStream, FileSourceRefusesAddresses) {
  SilentListener listener;
  ASSERT_GT(listener.port, 0);
  for (const std::string& address : {loopbackUrl(listener.port, "/clip.mp4"),
                                     "tcp://127.0.0.1:" + std::to_string(listener.port),
                                     "rtsp://127.0.0.1:" + std::to_string(listener.port) + "/clip.mkv"}) {
    SCOPED_TRACE(address);
    VideoReader reader = openVideo(address, {0, 0}, PIX_FMT_RGB24, source_file);
    EXPECT_FALSE(reader.opened);
    EXPECT_FALSE(listener.takeConnection());
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Time limits

// A local file has no time limit, however it is named: with both stream limits at zero (where a stream gives up at
// its first wait) it opens, reads to its end and seeks.
TEST(VideoReaderTimeLimits, LocalFileHasNoTimeLimit) {
  const std::string path = clipPath("indexed.mp4");
  const std::string body = readWholeFile(clipPath("stream.ts"));
  ASSERT_FALSE(body.empty());
  StallingServer server(body, body.size());
  ASSERT_GT(server.listener.port, 0);
  VideoOpenOptions options;
  options.stream_open_timeout = std::chrono::milliseconds(0);
  options.stream_read_timeout = std::chrono::milliseconds(0);

  struct Row {
    std::string address;
    VideoSourceKind kind;
    bool local;
  };
  const Row rows[] = {
      {path, source_file, true},
      {path, source_stream, true},
      {"file:" + path, source_stream, true},
      {loopbackUrl(server.listener.port, "/live.ts"), source_stream, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    VideoReader reader = openVideo(row.address, {0, 0}, PIX_FMT_RGB24, row.kind, options);
    if (!row.local) {
      EXPECT_FALSE(reader.opened);
      EXPECT_EQ(reader.error, "the source did not answer within 0 s");
      continue;
    }
    ASSERT_TRUE(reader.opened) << reader.error;
    int frames = 0;
    ReadOutcome outcome;
    while (frames < 1000 && (outcome = readFrame(reader)).status == read_frame) ++frames;
    EXPECT_EQ(outcome.status, read_end) << outcome.error;
    EXPECT_EQ(frames, 250);
    EXPECT_TRUE(seekPrecise(reader, 5.0, false, true)) << reader.error;
    EXPECT_NEAR(getCurrentTime(reader), 5.0, 0.13);
    EXPECT_TRUE(seekApprox(reader, 2.0, false)) << reader.error;
    EXPECT_EQ(readFrame(reader).status, read_frame) << reader.error;
  }
}

// A stream whose header came but whose first picture does not: FFmpeg, looking for the picture's codec
// parameters, is ended by the open limit or by a cancel, and the open says which (never what the stream lacks).
TEST(VideoReaderTimeLimits, StreamStalledBeforeItsFirstPictureFailsWithTheReason) {
  // late_video.ts: sound only up to about 150 KB; its first 40 KB hold the stream table and some sound.
  const std::string body = readWholeFile(clipPath("late_video.ts"));
  ASSERT_GT(body.size(), 150000u);
  struct Row {
    const char* name;
    int limit_ms;  // the open limit
    bool cancel;   // cancelled once FFmpeg has the bytes
    const char* reason;
  };
  const Row rows[] = {
      {"the open limit ends it", 1500, false, "the source did not answer within 1.5 s"},
      {"a cancel ends it", 60000, true, "cancelled"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StallingServer server(body, 40000);
    ASSERT_GT(server.listener.port, 0);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    VideoOpenOptions options;
    options.cancel = flag;
    options.stream_open_timeout = std::chrono::milliseconds(row.limit_ms);
    VideoReader reader;
    std::string out;
    std::thread opener([&] {
      out = captureStdout([&] {
        reader = openVideo(loopbackUrl(server.listener.port, "/live.ts"), {0, 0}, PIX_FMT_RGB24, source_stream,
                           options);
      });
    });
    if (row.cancel) {
      // The open is then inside FFmpeg's wait for more of the stream.
      EXPECT_TRUE(server.waitDelivered(60.0));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      flag->store(true);
    }
    opener.join();
    EXPECT_FALSE(reader.opened);
    EXPECT_EQ(reader.ffmpeg, nullptr);
    EXPECT_EQ(reader.error, row.reason);
    EXPECT_NE(out.find(std::string("[Error]: ") + row.reason + "\n"), std::string::npos) << out;
  }
}
