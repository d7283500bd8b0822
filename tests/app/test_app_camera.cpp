// Camera streams from a typed address: a stream served by the test on 127.0.0.1, one that stalls, one that never
// answers, an address nobody serves, and a file: address of a FIFO.
#include "app_harness.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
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
  // steps until every frame that came was played and the reader waits (no frame for 0.5 s).
  void playUntilStreamStalls(std::unique_ptr<LoopbackStreamServer>& server) {
    std::string clip = mediaPath("long60.ts");
    server = std::make_unique<LoopbackStreamServer>(clip, std::filesystem::file_size(clip) / 30, true);
    submitAddress(server->address());
    ASSERT_TRUE(app.videoActive);
    ASSERT_TRUE(framesWithin([&] { return server->sentAll(); }, 60.0));
    const Clock::time_point sent = Clock::now();
    Clock::time_point lastTake = sent;
    while (Clock::now() - lastTake < std::chrono::milliseconds(500) &&
           Clock::now() - sent < std::chrono::seconds(120)) {
      const int64_t count = app.playbackReader.frame_count;
      appFrame();
      if (app.playbackReader.frame_count != count) lastTake = Clock::now();
    }
    ASSERT_GE(Clock::now() - lastTake, std::chrono::milliseconds(500)) << "the stream kept playing";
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
