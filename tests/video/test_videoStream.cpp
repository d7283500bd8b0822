// Video reader on loopback streams: a live HTTP stream served by ffmpeg, a listener that never answers, a stream
// that stops sending, the protocol limits of dropped files, the time limits that hold for streams only and the
// reasons they give, and TLS sources (openssl s_server) that FFmpeg closes through the interrupt callback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clips.h"
#include "video/videoIo.h"

namespace {

std::string loopbackUrl(int port, const std::string& path = "") {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

// Serves the first `sent` bytes of `body` over HTTP to one client, then holds the connection open without sending
// until release() (a stream that stops sending). With a `trickle`, it then goes on sending that many bytes of the
// body every 100 ms instead (a slow stream).
struct StallingServer {
  SilentListener listener;
  std::string body;
  size_t sent;
  size_t trickle;
  std::mutex lock;
  std::condition_variable wake;
  bool released = false;
  bool delivered = false;  // the reply and its bytes were sent
  std::thread thread;

  StallingServer(std::string data, size_t count, size_t trickleBytes = 0)
      : body(std::move(data)), sent(count), trickle(trickleBytes) {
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
  static void sendAll(int client, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      ssize_t n = send(client, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  void serve() {
    // Looks for the client so that a release also ends a server nobody connected to.
    const int client = listener.acceptUnless(lock, wake, released);
    if (client < 0) return;
    std::string request;
    char chunk[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(client, chunk, sizeof(chunk), 0);
      if (n <= 0) break;
      request.append(chunk, static_cast<size_t>(n));
    }
    const std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: video/mp2t\r\n\r\n" + body.substr(0, sent);
    sendAll(client, reply);
    std::unique_lock<std::mutex> guard(lock);
    delivered = true;
    wake.notify_all();
    for (size_t next = sent; trickle > 0 && next < body.size(); next += trickle) {
      if (wake.wait_for(guard, std::chrono::milliseconds(100), [this] { return released; })) break;
      sendAll(client, body.substr(next, trickle));
    }
    wake.wait(guard, [this] { return released; });
    close(client);
  }
};

// A loopback UDP socket bound to `port` (0: any free port); -1 when it cannot be had.
int boundUdpSocket(int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// An even loopback UDP port that, with the next one (RTP and its RTCP), nobody had bound a moment ago; -1 when none.
// It is drawn at random below the system's ephemeral ports (32768 on), where senders' own ports and every bind to
// port 0 come from, so that neither they nor copies of the test run side by side take it before FFmpeg binds it.
int freeRtpPort() {
  static std::mt19937 random(static_cast<unsigned>(getpid()) * 2654435761u ^
                             static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<int> evenPort(5000, 15999);  // 10000 to 31998
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = 2 * evenPort(random);
    const int rtp = boundUdpSocket(port);
    const int rtcp = boundUdpSocket(port + 1);
    if (rtp >= 0) close(rtp);
    if (rtcp >= 0) close(rtcp);
    if (rtp >= 0 && rtcp >= 0) return port;
  }
  return -1;
}

// Waits up to `seconds` for a datagram on the loopback UDP `port`; true when one came.
bool datagramArrives(int port, double seconds) {
  const int fd = boundUdpSocket(port);
  if (fd < 0) return false;
  pollfd entry{fd, POLLIN, 0};
  const bool arrived = poll(&entry, 1, static_cast<int>(seconds * 1000.0)) == 1;
  close(fd);
  return arrived;
}

// A session description of an MPEG-4 video stream (whose size only its pictures tell) sent by RTP to the loopback
// `videoPort`, and, when `audioPort` is given, a G.711 sound stream to that port.
std::string sessionDescription(int videoPort, int audioPort = 0) {
  std::string text = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
  text += "m=video " + std::to_string(videoPort) + " RTP/AVP 96\r\na=rtpmap:96 MP4V-ES/90000\r\n";
  if (audioPort > 0) text += "m=audio " + std::to_string(audioPort) + " RTP/AVP 0\r\n";
  return text;
}

// An HLS playlist of the segments at `segmentUrls`, in order.
std::string playlist(const std::vector<std::string>& segmentUrls) {
  std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:0\n";
  for (const std::string& url : segmentUrls) text += "#EXTINF:10.0,\n" + url + "\n";
  return text + "#EXT-X-ENDLIST\n";
}

// Serves `body` over HTTP to any number of clients, each on a thread of its own, and answers a request for a range
// ("Range: bytes=N-") with the body from N, so that a demuxer can seek. Of what a reply holds, the bytes of the body
// before `slowFrom` go at once, the others 100 every 100 ms (1 KB/s). Connections end with the body, when the client
// goes, or at release().
struct RangeServer {
  SilentListener listener;
  std::string body;
  size_t slowFrom;
  std::mutex lock;
  std::condition_variable wake;
  bool released = false;
  std::vector<std::thread> clients;  // added to by the acceptor only
  std::thread acceptor;

  RangeServer(std::string data, size_t slowStart) : body(std::move(data)), slowFrom(slowStart) {
    acceptor = std::thread([this] {
      for (int client; (client = listener.acceptUnless(lock, wake, released)) >= 0;) {
        clients.emplace_back([this, client] { serve(client); });
      }
    });
  }
  ~RangeServer() {
    release();
    acceptor.join();
    for (std::thread& client : clients) client.join();
  }
  void release() {
    std::lock_guard<std::mutex> guard(lock);
    released = true;
    wake.notify_all();
  }
  // false when the client is gone.
  static bool sendAll(int client, const char* bytes, size_t size) {
    for (size_t done = 0; done < size;) {
      const ssize_t n = send(client, bytes + done, size - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  void serve(int client) {
    std::string request;
    char chunk[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(client, chunk, sizeof(chunk), 0);
      if (n <= 0) break;
      request.append(chunk, static_cast<size_t>(n));
    }
    size_t from = 0;
    const size_t range = request.find("Range: bytes=");
    if (range != std::string::npos) from = std::min<size_t>(std::stoull(request.substr(range + 13)), body.size());
    const std::string size = std::to_string(body.size());
    std::string head = range == std::string::npos ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 206 Partial Content\r\n";
    head += "Content-Type: video/mp4\r\nAccept-Ranges: bytes\r\nConnection: close\r\n";
    head += "Content-Length: " + std::to_string(body.size() - from) + "\r\n";
    if (range != std::string::npos && from < body.size()) {
      head += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/" + size +
              "\r\n";
    }
    head += "\r\n";
    const size_t fastEnd = std::max(from, std::min(slowFrom, body.size()));
    bool open = sendAll(client, head.data(), head.size()) && sendAll(client, body.data() + from, fastEnd - from);
    std::unique_lock<std::mutex> guard(lock);
    for (size_t next = fastEnd; open && next < body.size(); next += 100) {
      if (wake.wait_for(guard, std::chrono::milliseconds(100), [this] { return released; })) break;
      open = sendAll(client, body.data() + next, std::min<size_t>(100, body.size() - next));
    }
    guard.unlock();
    close(client);
  }
};

// A throw-away key and self-signed certificate for the loopback TLS servers, made once per test program by the
// openssl command: the key's path, then the certificate's; both empty when they could not be made.
const std::pair<std::string, std::string>& tlsCertificate() {
  static const std::pair<std::string, std::string> files = [] {
    const std::string key = testTempDir() + "/tls_key.pem";
    const std::string certificate = testTempDir() + "/tls_certificate.pem";
    const bool made = runQuiet({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", certificate, "-days",
                                "1", "-subj", "/CN=127.0.0.1"});
    return made ? std::make_pair(key, certificate) : std::make_pair(std::string(), std::string());
  }();
  return files;
}

// A TLS server on a loopback port (openssl s_server with the throw-away certificate) for one connection: after the
// handshake it sends the first `count` bytes of the file at `path` (nothing without a path) and then stays silent
// until it is stopped. Should a crashed test leave it, it ends by itself after five minutes.
struct TlsServer {
  int port = freeLoopbackPort();
  ChildProcess server;
  bool listening = false;  // it listens on `port`

  explicit TlsServer(const std::string& path = "", size_t count = 0) : server(command(path, count)) {
    listening = port > 0 && server.pid > 0 && waitForListener(port, 60.0);
  }
  std::string address() const { return "tls://127.0.0.1:" + std::to_string(port); }
  std::vector<std::string> command(const std::string& path, size_t count) const {
    const auto& [key, certificate] = tlsCertificate();
    if (key.empty() || port <= 0) return {"false"};
    // What it sends comes on its standard input, which stays open (and so the connection silent) while sleep runs.
    const std::string feed = path.empty() ? "" : "head -c " + std::to_string(count) + " '" + path + "'; ";
    return {"sh", "-c",
            "{ " + feed + "exec sleep 300; } | exec timeout 300 openssl s_server -quiet -naccept 1 -accept 127.0.0.1:" +
                std::to_string(port) + " -cert '" + certificate + "' -key '" + key + "'"};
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

// Open options with the cancel `flag` and `limit` for both the open and each read.
VideoOpenOptions limitedOptions(const std::shared_ptr<std::atomic<bool>>& flag, std::chrono::milliseconds limit) {
  VideoOpenOptions options;
  options.cancel = flag;
  options.stream_open_timeout = limit;
  options.stream_read_timeout = limit;
  return options;
}

// The open failed for `reason`, holds nothing, and printed the reason (`out`).
void expectFailedOpen(const VideoReader& reader, const std::string& out, const std::string& reason) {
  EXPECT_FALSE(reader.opened);
  EXPECT_EQ(reader.ffmpeg, nullptr);
  EXPECT_EQ(reader.error, reason);
  EXPECT_NE(out.find("[Error]: " + reason + "\n"), std::string::npos) << out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Time limits

// A local file has no time limit, however it is named: with both stream limits at zero (where a stream gives up at
// its first wait) it opens, reads to its end and seeks.
TEST(VideoReaderTimeLimits, LocalFileHasNoTimeLimit) {
  const std::string path = clipPath("indexed.mp4");
  const std::string matroska = makeClip("indexed_copy.mkv", {"-i", path, "-c", "copy"});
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
      {matroska, source_stream, true},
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
// The cancel row has limits no test outlasts, so that only the cancel can end its wait.
TEST(VideoReaderTimeLimits, StreamStalledBeforeItsFirstPictureFailsWithTheReason) {
  // late_video.ts: sound only up to about 150 KB; its first 40 KB hold the stream table and some sound.
  const std::string body = readWholeFile(clipPath("late_video.ts"));
  ASSERT_GT(body.size(), 150000u);
  struct Row {
    const char* name;
    std::chrono::milliseconds limit;  // the open and read limits
    bool cancel;                      // cancelled once FFmpeg has the bytes
    const char* reason;
  };
  const Row rows[] = {
      {"the open limit ends it", std::chrono::milliseconds(1500), false,
       "the source sent too little data within 1.5 s"},
      {"a cancel ends it", std::chrono::hours(24), true, "cancelled"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StallingServer server(body, 40000);
    ASSERT_GT(server.listener.port, 0);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    const VideoOpenOptions options = limitedOptions(flag, row.limit);
    VideoReader reader;
    std::string out;
    std::future<void> opened = std::async(std::launch::async, [&] {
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
    if (opened.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      // Nothing but the server's close ends it now, with another reason.
      ADD_FAILURE() << "the open was still waiting a minute after it should have ended";
      server.release();
    }
    opened.get();
    expectFailedOpen(reader, out, row.reason);
  }
}

// A typed local file that describes a stream (a session description naming RTP ports, a playlist naming HTTP
// segments) opens network addresses: it keeps the open limit of a stream and its reasons, and a cancel ends it.
// Nobody sends to the ports; the playlist's segment is at a listener that never answers. An open without its limit
// would wait for ever: the test cancels it after a minute and counts that as a failure. A cancelled row fails when
// its open still waits a minute after the cancel; its limit of 70 s then ends the open soon after (it would wait
// until the test's timeout without one).
TEST(VideoReaderTimeLimits, LocalFileThatDescribesAStreamKeepsTheLimits) {
  const int videoPort = freeRtpPort();
  ASSERT_GT(videoPort, 0);
  SilentListener listener;
  ASSERT_GT(listener.port, 0);
  const std::string sdp = writeTempFile("silent.sdp", sessionDescription(videoPort));
  const std::string m3u8 = writeTempFile("silent.m3u8", playlist({loopbackUrl(listener.port, "/segment0.ts")}));
  struct Row {
    std::string address;
    std::chrono::milliseconds limit;  // the open and read limits
    bool cancel;                      // cancelled while the open waits
    const char* reason;
  };
  const Row rows[] = {
      {sdp, std::chrono::milliseconds(1500), false, "the source did not answer within 1.5 s"},
      {"file:" + sdp, std::chrono::milliseconds(1500), false, "the source did not answer within 1.5 s"},
      {sdp, std::chrono::seconds(70), true, "cancelled"},
      {m3u8, std::chrono::milliseconds(1500), false, "the source did not answer within 1.5 s"},
      {m3u8, std::chrono::seconds(70), true, "cancelled"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address + (row.cancel ? " cancelled" : " limited"));
    auto flag = std::make_shared<std::atomic<bool>>(false);
    const VideoOpenOptions options = limitedOptions(flag, row.limit);
    VideoReader reader;
    std::string out;
    std::future<void> opened = std::async(std::launch::async, [&] {
      out = captureStdout([&] { reader = openVideo(row.address, {0, 0}, PIX_FMT_RGB24, source_stream, options); });
    });
    if (row.cancel) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      flag->store(true);
    }
    if (opened.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << (row.cancel ? "the open was still waiting a minute after the cancel"
                                   : "the open was still waiting a minute into its limit");
      flag->store(true);
    }
    opened.get();
    expectFailedOpen(reader, out, row.reason);
    while (listener.takeConnection()) {
    }
  }
}

// An open or read that runs out of its limit says whether the source sent nothing or too little, whatever code FFmpeg
// gives for the wait the limit ended. Opens: a listener that never answers, a TLS source that completes its
// handshake and then stays silent (gnutls turns the interrupt into an I/O error), a stream that trickles 1 KB/s, an
// MP4 file served at 1 KB/s from its index on (the index is at its end: the demuxer seeks there, and the limit cuts
// its read), a typed playlist whose segment trickles 1 KB/s (its bytes come through the demuxer's own reader of the
// segment), a session description whose sound comes but whose pictures do not. Reads: typed playlists whose first
// segment (the first half of the stream) comes whole and opens, and whose next segment trickles 1 KB/s; in one of
// them a last segment follows that would come whole. The read that the limit ended gives the reason, and reading
// stops there: FFmpeg gives up the cut segment and would go on with the last one, whose clean end must not be told
// as a stall. Should an open or its reads outlast the limit by a minute, the test cancels them and counts that as a
// failure.
TEST(VideoReaderTimeLimits, SlowSourceSaysWhatItSent) {
  const std::string body = readWholeFile(clipPath("stream.ts"));
  ASSERT_FALSE(body.empty());
  SilentListener silent;
  ASSERT_GT(silent.port, 0);
  StallingServer trickling(body, 100, 100);
  ASSERT_GT(trickling.listener.port, 0);
  TlsServer silentTls;
  ASSERT_TRUE(silentTls.listening);
  // 20 s of pictures, its index (some 3.5 KB) after them.
  const std::string indexLast = readWholeFile(makeClip(
      "index_last.mp4", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-t", "20", "-c:v", "libx264", "-preset",
                         "ultrafast", "-pix_fmt", "yuv420p", "-g", "25"}));
  const size_t index = indexLast.rfind("moov");
  ASSERT_NE(index, std::string::npos);
  ASSERT_GT(index, 100000u) << "the index is not after the pictures";
  RangeServer slowMp4(indexLast, index - 4);
  ASSERT_GT(slowMp4.listener.port, 0);
  StallingServer segment(body, 100, 100);
  ASSERT_GT(segment.listener.port, 0);
  const std::string m3u8 =
      writeTempFile("trickling.m3u8", playlist({loopbackUrl(segment.listener.port, "/segment0.ts")}));
  // The stream cut at whole transport packets: its first half, the tenth after it, the rest; and the second half.
  const size_t half = body.size() / 2 / 188 * 188;
  const size_t tenth = body.size() / 10 / 188 * 188;
  RangeServer first(body.substr(0, half), half);
  RangeServer trickledHalf(body.substr(half), 0);
  RangeServer trickledTenth(body.substr(half, tenth), 0);
  RangeServer last(body.substr(half + tenth), body.size());
  for (const RangeServer* server : {&first, &trickledHalf, &trickledTenth, &last}) ASSERT_GT(server->listener.port, 0);
  const std::string wholeThenTrickling = writeTempFile(
      "whole_then_trickling.m3u8", playlist({loopbackUrl(first.listener.port, "/segment0.ts"),
                                             loopbackUrl(trickledHalf.listener.port, "/segment1.ts")}));
  const std::string trickleBetween = writeTempFile(
      "trickle_between.m3u8", playlist({loopbackUrl(first.listener.port, "/segment0.ts"),
                                        loopbackUrl(trickledTenth.listener.port, "/segment1.ts"),
                                        loopbackUrl(last.listener.port, "/segment2.ts")}));
  // The last segment's first picture is at 4.84 s; the trickling segments' first is at 3.92 s.
  const double lastSegmentStart = 4.8;

  // Sound reaches its port before the open starts.
  const int videoPort = freeRtpPort();
  const int audioPort = freeRtpPort();
  ASSERT_GT(videoPort, 0);
  ASSERT_GT(audioPort, 0);
  ChildProcess sender({"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                       "sine=frequency=440:sample_rate=8000", "-t", "60", "-c:a", "pcm_mulaw", "-f", "rtp",
                       "rtp://127.0.0.1:" + std::to_string(audioPort)});
  ASSERT_GT(sender.pid, 0);
  ASSERT_TRUE(datagramArrives(audioPort, 60.0));
  const std::string sdp = writeTempFile("sound_only.sdp", sessionDescription(videoPort, audioPort));

  struct Row {
    std::string address;
    const char* reason;
    bool opens;  // the open succeeds, and the reads end for the reason
  };
  const Row rows[] = {
      {loopbackUrl(silent.port, "/live.ts"), "the source did not answer within 1.5 s", false},
      {silentTls.address(), "the source did not answer within 1.5 s", false},
      {loopbackUrl(trickling.listener.port, "/live.ts"), "the source sent too little data within 1.5 s", false},
      {loopbackUrl(slowMp4.listener.port, "/index_last.mp4"), "the source sent too little data within 1.5 s", false},
      {m3u8, "the source sent too little data within 1.5 s", false},
      {sdp, "the source sent too little data within 1.5 s", false},
      {wholeThenTrickling, "the stream sent too little data within 1.5 s", true},
      {trickleBetween, "the stream sent too little data within 1.5 s", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    VideoOpenOptions options = limitedOptions(flag, std::chrono::milliseconds(1500));
    // An open that has all it needs is not held to the short limit on a busy machine.
    if (row.opens) options.stream_open_timeout = std::chrono::seconds(30);
    VideoReader reader;
    std::string out;
    int frames = 0;
    ReadOutcome outcome;
    std::future<void> ended = std::async(std::launch::async, [&] {
      out = captureStdout([&] { reader = openVideo(row.address, {0, 0}, PIX_FMT_RGB24, source_stream, options); });
      while (reader.opened && frames < 1000 && (outcome = readFrame(reader)).status == read_frame) ++frames;
    });
    if (ended.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the open or a read was still waiting a minute into its limit";
      flag->store(true);
    }
    ended.get();
    if (!row.opens) {
      expectFailedOpen(reader, out, row.reason);
      continue;
    }
    ASSERT_TRUE(reader.opened) << reader.error;
    EXPECT_GT(frames, 0);
    EXPECT_EQ(outcome.status, read_failed);
    EXPECT_EQ(outcome.error, row.reason);
    EXPECT_EQ(readFrame(reader).error, row.reason) << "the reason stays until a seek";
    EXPECT_LT(getCurrentTime(reader), lastSegmentStart) << "a segment after the cut one was played";
  }
  EXPECT_TRUE(silent.takeConnection());
}

// A TLS connection says goodbye when FFmpeg closes it, and that goodbye waits through the interrupt callback: after
// a failed open FFmpeg frees the input's reader first and closes the connection then. Each row opens a TLS source
// and ends it (in the sanitizer build no row may report a memory error): silent after the handshake and ended by the
// open limit, the same ended by a cancel, a stream header and then silence (the open fails after the input was
// opened, and the reader's own state closes it), and a whole stream that plays and is closed. Should an open outlast
// its end by a minute, the test stops the server and counts that as a failure (the cancelled row's limit of 70 s
// would end it too). The stream that plays then stops sending: the read limit ends a read's wait, which gnutls turns
// into an I/O error, and the read says what happened.
TEST(VideoReaderTimeLimits, TlsSourceEndsSafely) {
  const std::string late = clipPath("late_video.ts");
  const std::string whole = clipPath("stream.ts");
  struct Row {
    const char* name;
    std::string path;                 // what the server sends after the handshake ("": nothing)
    size_t count;                     // of it, this many bytes
    std::chrono::milliseconds limit;  // the open and read limits
    bool cancel;                      // cancelled while the open waits
    const char* reason;               // nullptr: the open succeeds
  };
  const Row rows[] = {
      {"silent, the limit ends the open", "", 0, std::chrono::milliseconds(1500), false,
       "the source did not answer within 1.5 s"},
      {"silent, a cancel ends the open", "", 0, std::chrono::seconds(70), true, "cancelled"},
      {"a header, then silence", late, 40000, std::chrono::milliseconds(1500), false,
       "the source sent too little data within 1.5 s"},
      {"a whole stream, then silence: played, stopped and closed", whole, readWholeFile(whole).size(),
       std::chrono::seconds(70), false, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TlsServer server(row.path, row.count);
    ASSERT_TRUE(server.listening);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    VideoOpenOptions options = limitedOptions(flag, row.limit);
    options.stream_read_timeout = std::chrono::milliseconds(1500);
    VideoReader reader;
    std::string out;
    std::future<void> opened = std::async(std::launch::async, [&] {
      out = captureStdout([&] { reader = openVideo(server.address(), {0, 0}, PIX_FMT_RGB24, source_stream, options); });
    });
    if (row.cancel) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      flag->store(true);
    }
    if (opened.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the open was still waiting a minute after it should have ended";
      server.server.stop();
    }
    opened.get();
    if (row.reason) {
      expectFailedOpen(reader, out, row.reason);
      continue;
    }
    ASSERT_TRUE(reader.opened) << reader.error;
    EXPECT_EQ(reader.width, 160);
    int frames = 0;
    ReadOutcome outcome;
    while (frames < 1000 && (outcome = readFrame(reader)).status == read_frame) ++frames;
    EXPECT_GT(frames, 150);  // most of the 200 frames; the decoder may hold the last ones back
    EXPECT_EQ(outcome.status, read_failed);
    EXPECT_EQ(outcome.error, "the stream stopped sending data");
    closeVideo(reader);
    EXPECT_FALSE(reader.opened);
    EXPECT_EQ(reader.ffmpeg, nullptr);
  }
}

// A stream opened from its session description plays, then its sender goes away: a read gives up with the
// stream's reason instead of waiting for ever (the test stops waiting after a minute and counts that as a failure).
TEST(VideoReaderTimeLimits, StreamFromASessionDescriptionThatStopsSending) {
  const int port = freeRtpPort();
  ASSERT_GT(port, 0);
  const std::string sdp = testTempDir() + "/sender.sdp";
  std::remove(sdp.c_str());
  ChildProcess sender({"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                       "testsrc=size=160x120:rate=25", "-t", "60", "-c:v", "mpeg4", "-g", "5", "-f", "rtp",
                       "-sdp_file", sdp, "rtp://127.0.0.1:" + std::to_string(port)});
  ASSERT_GT(sender.pid, 0);
  // The description is written before the first packet is sent.
  ASSERT_TRUE(datagramArrives(port, 60.0));
  ASSERT_NE(readWholeFile(sdp).find("m=video"), std::string::npos);

  auto flag = std::make_shared<std::atomic<bool>>(false);
  VideoOpenOptions options;
  options.cancel = flag;
  options.stream_read_timeout = std::chrono::milliseconds(1000);
  VideoReader reader = openVideo(sdp, {0, 0}, PIX_FMT_RGB24, source_stream, options);
  ASSERT_TRUE(reader.opened) << reader.error;
  EXPECT_EQ(reader.width, 160);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(readFrame(reader).status, read_frame) << reader.error;

  sender.stop();
  std::future<ReadOutcome> last = std::async(std::launch::async, [&reader] {
    ReadOutcome outcome;
    int frames = 0;
    while (frames < 10000 && (outcome = readFrame(reader)).status == read_frame) ++frames;
    return outcome;
  });
  if (last.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the read was still waiting a minute after the sender stopped";
    flag->store(true);
  }
  const ReadOutcome outcome = last.get();
  EXPECT_EQ(outcome.status, read_failed);
  EXPECT_EQ(outcome.error, "the stream stopped sending data");
}
