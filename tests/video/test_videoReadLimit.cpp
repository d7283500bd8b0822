// The read limit of a stream with the default open options: a pause in the data shorter than it does not end the
// stream, and a stream that stops sending ends with its reason only after a read has waited that long.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clips.h"
#include "video/videoIo.h"

namespace {

using Clock = std::chrono::steady_clock;

// Serves `body` over raw TCP on 127.0.0.1 to one client: the bytes before `cut` at once; once the reader has opened
// (startPause) a silence of `pause`; then the rest (with `resume`) and the connection closes. The destructor ends a
// silence at once.
struct PausingServer {
  SilentListener listener;
  std::string body;
  size_t cut = 0;
  std::chrono::milliseconds pause{0};
  bool resume = false;
  std::mutex lock;
  std::condition_variable wake;
  bool pausing = false;
  bool released = false;
  std::thread thread;

  PausingServer(std::string data, size_t cutAt, std::chrono::milliseconds silence, bool resumes)
      : body(std::move(data)), cut(cutAt), pause(silence), resume(resumes) {
    thread = std::thread([this] { serve(); });
  }
  ~PausingServer() {
    {
      std::lock_guard<std::mutex> guard(lock);
      released = true;
      wake.notify_all();
    }
    thread.join();
  }
  PausingServer(const PausingServer&) = delete;
  PausingServer& operator=(const PausingServer&) = delete;

  std::string address() const { return "tcp://127.0.0.1:" + std::to_string(listener.port); }
  void startPause() {
    std::lock_guard<std::mutex> guard(lock);
    pausing = true;
    wake.notify_all();
  }
  bool isReleased() {
    std::lock_guard<std::mutex> guard(lock);
    return released;
  }
  // Sends [from, to) of the body without blocking for long; false when released or the client went.
  bool sendRange(int client, size_t from, size_t to) {
    while (from < to) {
      if (isReleased()) return false;
      pollfd out{client, POLLOUT, 0};
      if (poll(&out, 1, 20) <= 0) continue;
      ssize_t n = send(client, body.data() + from, to - from, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return false;
      from += static_cast<size_t>(n);
    }
    return true;
  }
  void serve() {
    // Looks for the client so that a release also ends a server nobody connected to.
    const int client = listener.acceptUnless(lock, wake, released);
    if (client < 0) return;
    if (sendRange(client, 0, cut)) {
      std::unique_lock<std::mutex> guard(lock);
      wake.wait(guard, [this] { return pausing || released; });
      const bool silenceEnded = !wake.wait_for(guard, pause, [this] { return released; });
      guard.unlock();
      if (silenceEnded && resume) sendRange(client, cut, body.size());
    }
    close(client);
  }
};

// What a reader made of a stream, read to its end or failure.
struct Played {
  bool opened = false;
  int frames = 0;
  ReadOutcome outcome;
  double longestRead = 0.0;  // seconds of the longest readFrame call
};

Played play(const std::string& address, PausingServer* server) {
  Played played;
  VideoReader reader = openVideo(address, {0, 0}, PIX_FMT_RGB24, source_stream);
  if (server) server->startPause();
  played.opened = reader.opened;
  while (reader.opened && played.frames < 10000) {
    const Clock::time_point start = Clock::now();
    played.outcome = readFrame(reader);
    played.longestRead = std::max(played.longestRead, std::chrono::duration<double>(Clock::now() - start).count());
    if (played.outcome.status != read_frame) break;
    played.frames += 1;
  }
  return played;
}

// Both streams are half of an 8 s clip, then a silence that begins once the reader has opened, so that it falls in
// the reads. They run side by side.
TEST(VideoReaderReadLimit, PauseShorterThanTheLimitPlaysOnAndAStallEndsAfterIt) {
  const std::string path = clipPath("stream.ts");
  const std::string body = readWholeFile(path);
  ASSERT_FALSE(body.empty());
  const Played whole = play(path, nullptr);  // the same clip as a local file: every frame
  ASSERT_TRUE(whole.opened);
  ASSERT_EQ(whole.outcome.status, read_end);
  ASSERT_GT(whole.frames, 100);

  PausingServer paused(body, body.size() / 2, std::chrono::seconds(3), true);
  // The silence of a stream that stopped for good; a reader still waiting after it sees the connection close.
  PausingServer stalled(body, body.size() / 2, std::chrono::seconds(60), false);
  ASSERT_GT(paused.listener.port, 0);
  ASSERT_GT(stalled.listener.port, 0);
  Played afterPause, afterStall;
  std::thread first([&] { afterPause = play(paused.address(), &paused); });
  std::thread second([&] { afterStall = play(stalled.address(), &stalled); });
  first.join();
  second.join();

  {
    SCOPED_TRACE("a 3 s pause");
    ASSERT_TRUE(afterPause.opened);
    EXPECT_EQ(afterPause.outcome.error, "") << "the pause ended the stream";
    EXPECT_EQ(afterPause.outcome.status, read_end);
    EXPECT_EQ(afterPause.frames, whole.frames) << "the stream plays on after the pause";
  }
  {
    SCOPED_TRACE("a stall");
    ASSERT_TRUE(afterStall.opened);
    EXPECT_GT(afterStall.frames, 0);
    EXPECT_LT(afterStall.frames, whole.frames);
    EXPECT_EQ(afterStall.outcome.status, read_failed);
    EXPECT_EQ(afterStall.outcome.error, "the stream stopped sending data");
    // The limit counts from the start of a read; load only makes the read that waited longer.
    EXPECT_GE(afterStall.longestRead, 5.0) << "the read gave up before its 5 s";
  }
}

}  // namespace
