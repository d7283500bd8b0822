// Camera streams from a typed address: a stream served by the test on 127.0.0.1, one that stalls, one that never
// answers, an address nobody serves, and a file: address of a FIFO; typed local files, which play as files, and a
// typed session description, which stays a stream.
#include "app_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

class CameraTest : public AppTest {
 protected:
  using Clock = std::chrono::steady_clock;
  // A stream time limit far longer than anything a test waits for: a wait that ends was ended by something else.
  static constexpr std::chrono::milliseconds LONG_LIMIT = std::chrono::minutes(2);

  // Opens the camera dialog, replaces the address text, presses "Submit" (the reader opens with `openLimit` and
  // `readLimit`) and (with `settle`) steps until the stream opened or failed.
  void submitAddress(const std::string& typed, bool settle = true) {
    if (!app.ipCameraDialog->visible) clickMenu(menu_registerIpCamera);
    ASSERT_TRUE(app.ipCameraDialog->visible);
    const TextArea& area = *app.ipCameraTextArea;
    clickAt(area.x + 20, area.y + 20);  // focus; the first focus clears the example text
    while (!getText(area).empty()) {
      rlInjectKey(KEY_BACKSPACE, true);
      rlInjectKey(KEY_BACKSPACE, false);
      frames(1);
    }
    typeText(typed);
    rlInjectKey(KEY_ENTER, true);  // a trailing new line, stripped on submit
    rlInjectKey(KEY_ENTER, false);
    frames(2);
    ASSERT_EQ(getText(area), typed + "\n");
    app.playbackReader.stream_open_timeout = openLimit;
    app.playbackReader.stream_read_timeout = readLimit;
    clickButton(*app.submitButton);
    if (settle) openSettled();
  }

  // Serves the first 2 s of a 60 s stream, then keeps the connection open and silent; submits its address and
  // steps until the reader thread waits in a read for data that does not come.
  void playUntilStreamStalls(std::unique_ptr<LoopbackStreamServer>& server) {
    std::string clip = mediaPath("long60.ts");
    server = std::make_unique<LoopbackStreamServer>(clip, std::filesystem::file_size(clip) / 30, true);
    submitAddress(server->address());
    ASSERT_TRUE(app.videoActive);
    ASSERT_TRUE(framesWithin([&] { return server->sentAll(); }, 60.0));
    // Every byte is sent: once FFmpeg polls its socket, it has read them all and waits for more.
    ASSERT_TRUE(framesWithin(threadWaitsForNetworkData, 120.0)) << "the reader does not wait for data";
    EXPECT_TRUE(app.videoActive);
  }

  std::chrono::milliseconds openLimit = VideoOpenOptions{}.stream_open_timeout;
  std::chrono::milliseconds readLimit = VideoOpenOptions{}.stream_read_timeout;
};

TEST_F(CameraTest, StreamFromTypedAddressPlaysAndCannotSeekOrIndex) {
  registerImage(sharedPath("faces/lin-manuel-miranda.png"));
  app.registerDialog->visible = false;
  LoopbackStreamServer server(mediaPath("lin_still.ts"));
  submitAddress("  tcp://127.0.0.1:" + std::to_string(server.port()) + " ");
  ASSERT_TRUE(app.videoActive);
  EXPECT_TRUE(app.playbackIsStream);
  EXPECT_FALSE(app.ipCameraDialog->visible);
  EXPECT_FALSE(app.seekBar->show_progress);
  EXPECT_EQ(app.seekBar->on_hover.procedure, nullptr) << "no time tooltip for a stream";
  EXPECT_EQ(app.videoPath, "");
  EXPECT_EQ(app.indexVideoPath, "");
  // It plays and the registered person is recognised in it.
  ASSERT_TRUE(framesWithin([] { return !app.frameLabels.empty(); }, 60.0));
  EXPECT_EQ(app.frameLabels[0].person_index, 0);
  // Unknown length: marks at the start, the knob stays at the start, a click on the track changes nothing.
  for (const HotspotMarker& m : app.hotspotBar->markers) EXPECT_EQ(m.x, 0);
  const Slider& seek = *app.seekBar;
  EXPECT_EQ(seek.knob->x, seek.x);
  clickAt(seek.x + knobTravel(seek) * 3 / 4, seek.y + 4);
  EXPECT_TRUE(app.videoActive);
  frames(2);
  EXPECT_EQ(seek.knob->x, seek.x);
  // Index generation is refused for a stream.
  clickMenu(menu_generateIndex);
  clickButton(*app.yesButton);
  EXPECT_TRUE(messageSeen(MSG_STREAM_NOT_INDEXABLE, 3));
  EXPECT_FALSE(app.indexing);
}

TEST_F(CameraTest, AddressNobodyServesLeavesTheDialogOpenAndSaysWhy) {
  dropVideo(mediaPath("lin_still.mp4"));
  ASSERT_TRUE(app.videoActive);
  std::string out, message;
  {
    StdoutCapture capture;
    submitAddress("tcp://127.0.0.1:" + std::to_string(freeLoopbackPort()));
    message = messageStarting(MSG_STREAM_OPEN_FAILED, 3);
    out = capture.take();
  }
  EXPECT_FALSE(message.empty()) << "the reason is on the message line";
  EXPECT_NE(out.find("[Error]: "), std::string::npos) << out;
  EXPECT_FALSE(app.videoActive);
  EXPECT_FALSE(app.playbackReader.opened) << "the previous video stopped";
  EXPECT_TRUE(app.ipCameraDialog->visible);
  frames(1);
  Screen s = grabScreen();
  EXPECT_GT(s.count(20, 100, 480, 360, LIGHTGRAY), 480 * 360 / 2) << "the drop zone is back";
  // An empty address fails the same way.
  submitAddress("");
  EXPECT_FALSE(app.videoActive);
  EXPECT_TRUE(app.ipCameraDialog->visible);
}

// While a read waits the window keeps drawing and reacting; the read limit then ends the stall and the message
// line says why.
TEST_F(CameraTest, StalledStreamKeepsTheWindowDrawingThenSaysWhy) {
  // A read that waits far longer than the test: a window that waited for it would draw nothing more.
  readLimit = LONG_LIMIT;
  std::unique_ptr<LoopbackStreamServer> server;
  ASSERT_NO_FATAL_FAILURE(playUntilStreamStalls(server));
  ASSERT_TRUE(app.videoActive);
  std::shared_ptr<PlaybackChannel> reader = app.playbackReader.channel;
  ASSERT_TRUE(reader);
  const bool menu = app.menuPanel->visible;
  auto clickMenuIcon = [] {
    rlInjectMouseMove(static_cast<float>(app.menuIcon.x + 8), static_cast<float>(app.menuIcon.y + 8));
    rlInjectMouseButton(MOUSE_BUTTON_LEFT, true);
    rlInjectMouseButton(MOUSE_BUTTON_LEFT, false);
  };
  clickMenuIcon();
  frames(5);
  EXPECT_NE(app.menuPanel->visible, menu) << "the menu icon still reacts";
  clickMenuIcon();
  frames(5);
  EXPECT_EQ(app.menuPanel->visible, menu);
  EXPECT_TRUE(app.videoActive);
  EXPECT_EQ(messageStarting(MSG_STREAM_STOPPED, 0), "");
  EXPECT_EQ(playbackThreadEnd(*reader), std::nullopt) << "the read still waits";

  // A read limit still far longer than a frame (0.1 s) ends the stall of the next stream with its reason. The first
  // server stays until the second stream replaced its stream, so that its end is never read.
  readLimit = std::chrono::seconds(3);
  const std::string clip = mediaPath("long60.ts");
  LoopbackStreamServer second(clip, std::filesystem::file_size(clip) / 30, true);
  submitAddress(second.address());
  ASSERT_TRUE(app.videoActive);
  std::string out, text;
  {
    StdoutCapture capture;
    framesWithin([&] { return !(text = messageStarting(MSG_STREAM_STOPPED, 0)).empty(); }, 60.0);
    out = capture.take();
  }
  EXPECT_TRUE(second.sentAll());
  EXPECT_EQ(text, std::string(MSG_STREAM_STOPPED) + ": the stream stopped sending data");
  EXPECT_FALSE(app.videoActive);
  EXPECT_NE(out.find("[Error]: " + text), std::string::npos) << out;
}

// Closing the window, or opening another source, cancels the old reader's waiting open or read: with stream limits
// far longer than the test, its thread ends, and the reason is the cancel.
TEST_F(CameraTest, ClosingOrOpeningAnotherSourceEndsAWaitingOpenOrReadAtOnce) {
  struct Row {
    const char* name;
    bool whileOpening;  // the server accepts and never answers, so the open waits; else a read waits
    bool closeWindow;   // else a dropped video replaces the stream
  };
  const Row rows[] = {
      {"close while opening", true, true},
      {"close while reading", false, true},
      {"new video while opening", true, false},
      {"new video while reading", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    openLimit = LONG_LIMIT;
    readLimit = LONG_LIMIT;
    std::unique_ptr<LoopbackStreamServer> server;
    if (row.whileOpening) {
      server = std::make_unique<LoopbackStreamServer>(mediaPath("lin_still.ts"), 0, true);
      submitAddress(server->address(), false);
      ASSERT_TRUE(framesWithin([&] { return server->sentAll(); }, 60.0)) << "the reader connected";
      ASSERT_EQ(app.playbackReader.open_state, playback_opening);
    } else {
      ASSERT_NO_FATAL_FAILURE(playUntilStreamStalls(server));
      ASSERT_TRUE(app.videoActive);
      clickMenu(menu_uploadNewVideo);
    }
    std::shared_ptr<PlaybackChannel> reader = app.playbackReader.channel;
    ASSERT_TRUE(reader);
    ASSERT_EQ(playbackThreadEnd(*reader), std::nullopt) << "the reader waits";
    if (row.closeWindow) {
      appShutdown();
    } else {
      dropAt(mediaPath("lin_still.mp4"), 200, 200);
    }
    waitUntil([&] { return playbackThreadEnd(*reader).has_value(); }, 60.0);
    EXPECT_EQ(playbackThreadEnd(*reader), std::optional<std::string>("cancelled"))
        << "the old reader's thread ends by the cancel (nullopt: it goes on)";
    if (row.closeWindow) {
      appStart();
      frames(2);
    } else {
      ASSERT_TRUE(openSettled());
      EXPECT_TRUE(app.videoActive);
      EXPECT_FALSE(app.playbackIsStream);
      clickMenu(menu_uploadNewVideo);
    }
  }
}

// A typed file: address of a FIFO would hold the reader thread in the system's open(), which no cancel reaches: it
// is refused with its reason on the message line, the dialog stays, and closing the window does not wait.
TEST_F(CameraTest, TypedAddressOfAFifoIsRefusedAndClosingDoesNotWait) {
  const std::string fifo = dir->path() + "/cam.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Without the refusal the open would wait for a writer: one comes after 10 s, so the test ends either way.
  FifoWatchdog watchdog(fifo, 10.0);
  const std::string typed = "file:" + fifo;
  std::string out, message;
  {
    StdoutCapture capture;
    submitAddress(typed, false);
    message = messageStarting(MSG_STREAM_OPEN_FAILED, 120);
    out = capture.take();
  }
  EXPECT_EQ(message, std::string(MSG_STREAM_OPEN_FAILED) + ": not a regular file: " + typed);
  EXPECT_NE(out.find("[Error]: not a regular file: " + typed + "\n"), std::string::npos) << out;
  EXPECT_EQ(app.playbackReader.open_state, playback_open_failed);
  EXPECT_FALSE(app.videoActive);
  EXPECT_TRUE(app.ipCameraDialog->visible);
  // The reader's thread has ended: closing has nothing to wait for.
  std::weak_ptr<PlaybackChannel> reader = app.playbackReader.channel;
  EXPECT_FALSE(app.playbackReader.thread.joinable());
  appShutdown();
  EXPECT_TRUE(reader.expired()) << "closing left the reader's thread behind";
  appStart();
}

namespace {

// An even loopback UDP port that, with the next one (RTP and its RTCP), nobody had bound a moment ago; -1 when none.
int freeRtpPort() {
  auto bound = [](int port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
  };
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int first = bound(0);
    if (first < 0) return -1;
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    getsockname(first, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);
    const int second = port % 2 == 0 && port < 65535 ? bound(port + 1) : -1;
    close(first);
    if (second >= 0) {
      close(second);
      return port;
    }
  }
  return -1;
}

// A child process stopped at the end of the scope unless stopped before.
struct Sender {
  pid_t pid = -1;
  ~Sender() { stop(); }
  void stop() {
    if (pid > 0) stopProcess(pid);
    pid = -1;
  }
};

// A file removed at the end of the scope.
struct RemovedAtEnd {
  std::string path;
  ~RemovedAtEnd() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

// The first showing or queued text of the message line that starts with one of `prefixes`; "" when none does.
std::string messageWith(std::initializer_list<const char*> prefixes) {
  const Toast& t = *app.messageLine;
  std::vector<std::string> texts(t.pending.begin(), t.pending.end());
  if (t.showing) texts.insert(texts.begin(), t.text);
  for (const std::string& text : texts) {
    for (const char* prefix : prefixes) {
      if (text.rfind(prefix, 0) == 0) return text;
    }
  }
  return "";
}

// The showing and queued texts of the message line, one a line.
std::string messageLineTexts() {
  const Toast& t = *app.messageLine;
  std::string texts = t.showing ? t.text + "\n" : "";
  for (const std::string& p : t.pending) texts += p + "\n";
  return texts;
}

void clearMessageLine() {
  app.messageLine->text.clear();
  app.messageLine->showing = false;
  app.messageLine->pending.clear();
}

}  // namespace

// A local mp4 or Matroska file, typed as a path or a file: address, plays, seeks, indexes and ends as the same
// file dropped does; a typed session description stays a stream.
TEST_F(CameraTest, TypedLocalFilePlaysAsTheDroppedFileAndASessionDescriptionAsAStream) {
  registerImage(sharedPath("faces/lin-manuel-miranda.png"));
  app.registerDialog->visible = false;
  // What a source did from its open to its end.
  struct Outcome {
    bool stream = false;
    bool dialogOpen = false;
    bool progress = false;            // the seek bar shows the position
    bool tooltipHook = false;         // hovering the bar shows the time
    bool clockStarted = false;        // frames are taken on the playback clock
    int64_t tooltipPixels = 0;        // the tooltip's box on screen while the pointer rests on the bar
    double duration = 0.0;            // the source's length
    double seekTime = -1.0;           // where a click in the middle of the track took the paused reader
    bool knobAtStart = false;         // the knob after that click
    std::string index;                // the index run's verdict, or its refusal
    std::string end;                  // the message line's texts once the source ended
  };
  // Plays the source `open` opened: a few frames, a hover and a click on the seek bar while paused, an index run,
  // then on to its end (ended by `stop` when it is a stream).
  auto follow = [&](const std::function<void()>& open, const std::function<void()>& stop) {
    Outcome o;
    if (app.videoActive) clickMenu(menu_uploadNewVideo);
    open();
    EXPECT_EQ(app.playbackReader.open_state, playback_open) << app.playbackReader.error;
    if (!app.videoActive) {
      ADD_FAILURE() << "it did not open";
      return o;
    }
    o.stream = app.playbackIsStream;
    o.dialogOpen = app.ipCameraDialog->visible;
    o.progress = app.seekBar->show_progress;
    o.tooltipHook = app.seekBar->on_hover.procedure == showSeekTooltip;
    o.duration = getDuration(app.playbackReader);
    // No frame is taken before its time on the clock; a stream's are taken as they come, with no clock.
    EXPECT_TRUE(videoFrames(1));
    const Clock::time_point start = Clock::now();
    const int64_t until = app.playbackReader.frame_count + 5;
    while (app.videoActive && app.playbackReader.frame_count < until &&
           Clock::now() - start < std::chrono::minutes(1)) {
      const PlaybackReader& reader = app.playbackReader;
      const PlaybackClock clock = reader.clock;
      const double shown = getCurrentTime(reader);
      const int64_t count = reader.frame_count;
      const double fps = reader.fps > 0.0 ? reader.fps : 10.0;
      appFrame();
      if (clock.started && !frameIsDue(clock, shown, shown + 1.0 / fps - 0.001, steadySeconds())) {
        EXPECT_EQ(reader.frame_count, count) << "a frame taken before its time";
      }
      if (reader.frame_count != count) o.clockStarted = reader.clock.started;
    }
    EXPECT_GE(app.playbackReader.frame_count, until) << "it plays";
    clickMenu(menu_playPause);
    EXPECT_TRUE(app.paused);
    const Slider& seek = *app.seekBar;
    const int64_t hx = seek.x + knobTravel(seek) / 4;
    rlInjectMouseMove(static_cast<float>(hx), static_cast<float>(seek.y + 4));
    frames(2);
    o.tooltipPixels = grabScreen().count(hx, seek.y - 24, 44, 18, RAYWHITE);
    clickAt(seek.x + knobTravel(seek) / 2, seek.y + 4);
    EXPECT_TRUE(framesWithin([] { return !playbackSeekPending(app.playbackReader); }, 60.0)) << "the seek lands";
    frames(1);
    o.seekTime = getCurrentTime(app.playbackReader);
    o.knobAtStart = seek.knob->x == seek.x;
    moveMouseAway();
    clearMessageLine();
    clickMenu(menu_generateIndex);
    clickButton(*app.yesButton);
    EXPECT_TRUE(framesWithin([] { return !app.indexing; }, 120.0)) << "the index run ends";
    framesWithin([&] { return !(o.index = messageWith({MSG_INDEX_DONE, MSG_INDEX_FAILED, MSG_STREAM_NOT_INDEXABLE}))
                                   .empty(); },
                 60.0);
    clearMessageLine();
    if (app.paused) clickMenu(menu_playPause);
    if (stop) stop();
    EXPECT_TRUE(framesWithin([] { return !app.videoActive; }, 120.0)) << "it ends";
    frames(2);
    o.end = messageLineTexts();
    return o;
  };

  const int rtpPort = freeRtpPort();
  ASSERT_GT(rtpPort, 0);
  const std::string sdp = dir->path() + "/camera.sdp";
  Sender sender;
  struct Row {
    const char* name;
    std::string clip;   // the file, dropped and typed; "" for the stream
    std::string typed;  // the address typed
    bool whole;         // a whole file: it is indexed and ends without a message; else its end is told
  };
  const std::string mp4 = mediaPath("lin_still.mp4");
  const std::string mkv = mediaPath("lin_still.mkv");
  // Its pictures from 55 % of the bytes on are zeros: decoding fails right before the end.
  const std::string damaged =
      std::string(ORLO_BINARY_DIR) + "/tests/app/media/typed_" + std::to_string(getpid()) + "_zeroed_tail.mp4";
  {
    std::ifstream in(mediaPath("lin_timeline_zero.mp4"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() * 55 / 100), bytes.end(), '\0');
    std::ofstream(damaged, std::ios::binary) << bytes;
  }
  const RemovedAtEnd removeDamaged{damaged};
  const Row rows[] = {
      {"path of an mp4", mp4, mp4, true},
      {"file: address of an mp4", mp4, "file:" + mp4, true},
      {"path of a Matroska file", mkv, mkv, true},
      {"file: address of a Matroska file", mkv, "file:" + mkv, true},
      {"file: address of an mp4 whose tail is damaged", damaged, "file:" + damaged, false},
      {"session description", "", sdp, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.clip.empty()) {
      // An RTP sender that goes on for a minute unless stopped; it writes the description before its first packet.
      readLimit = std::chrono::seconds(2);
      sender.pid = spawnQuiet({"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                               "testsrc=size=320x240:rate=10", "-t", "60", "-c:v", "mpeg4", "-g", "5", "-f", "rtp",
                               "-sdp_file", sdp, "rtp://127.0.0.1:" + std::to_string(rtpPort)});
      ASSERT_GT(sender.pid, 0);
      ASSERT_TRUE(waitUntil(
          [&] {
            std::ifstream in(sdp);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            return text.find("m=video") != std::string::npos;
          },
          60.0));
      const Outcome typed = follow([&] { submitAddress(row.typed); }, [&] { sender.stop(); });
      EXPECT_TRUE(typed.stream);
      EXPECT_FALSE(typed.dialogOpen);
      EXPECT_FALSE(typed.progress);
      EXPECT_FALSE(typed.tooltipHook);
      EXPECT_FALSE(typed.clockStarted) << "a stream's frames are shown as they come";
      EXPECT_EQ(typed.tooltipPixels, 0);
      EXPECT_TRUE(typed.knobAtStart) << "a stream is not positioned";
      EXPECT_EQ(typed.index, MSG_STREAM_NOT_INDEXABLE);
      EXPECT_EQ(typed.end, std::string(MSG_STREAM_STOPPED) + ": the stream stopped sending data\n");
      continue;
    }
    const Outcome dropped = follow([&] { dropVideo(row.clip); }, nullptr);
    const Outcome typed = follow([&] { submitAddress(row.typed); }, nullptr);
    EXPECT_FALSE(dropped.stream);
    EXPECT_EQ(typed.stream, dropped.stream);
    EXPECT_FALSE(typed.dialogOpen) << "the dialog closes once the file opened";
    EXPECT_EQ(typed.progress, dropped.progress);
    EXPECT_EQ(typed.tooltipHook, dropped.tooltipHook);
    EXPECT_TRUE(dropped.clockStarted);
    EXPECT_EQ(typed.clockStarted, dropped.clockStarted) << "frames on the file's clock";
    EXPECT_GT(dropped.tooltipPixels, 300);
    EXPECT_GT(typed.tooltipPixels, 300) << "the time tooltip";
    EXPECT_NEAR(typed.seekTime, dropped.seekTime, 0.11) << "the click lands where it lands in the dropped file";
    EXPECT_EQ(typed.duration, dropped.duration);
    EXPECT_FALSE(typed.knobAtStart);
    EXPECT_EQ(typed.index.rfind(MSG_INDEX_DONE, 0) == 0, dropped.index.rfind(MSG_INDEX_DONE, 0) == 0)
        << "typed: " << typed.index << "dropped: " << dropped.index;
    if (dropped.index.rfind(MSG_INDEX_DONE, 0) != 0) {
      EXPECT_EQ(typed.index, dropped.index);
    }
    EXPECT_EQ(typed.end, dropped.end);
    if (row.whole) {
      EXPECT_NEAR(dropped.seekTime, 0.5 * dropped.duration, 0.5);
      EXPECT_EQ(typed.index.rfind(MSG_INDEX_DONE, 0), 0u) << typed.index;
      EXPECT_EQ(typed.end, "") << "a file's end is no failure";
    } else {
      EXPECT_EQ(typed.end.rfind(std::string(MSG_PLAYBACK_FAILED) + ": ", 0), 0u) << typed.end;
    }
  }
}
