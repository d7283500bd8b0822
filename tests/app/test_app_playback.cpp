// Playing videos: which drops open, recognition with outlines, labels and marks, play and pause, seeking with its
// tooltip, and uploading a new video.
#include "app_harness.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

namespace fs = std::filesystem;

namespace {

constexpr Color PURPLE_MARK{200, 122, 255, 255};

// Time of the last picture the reader decodes from `path`; -1 when none.
double lastPictureTime(const std::string& path) {
  VideoReader reader = openVideo(path, {0, 0}, PIX_FMT_RGB24, source_file);
  double last = -1.0;
  while (reader.opened && readFrame(reader).status == read_frame) last = getCurrentTime(reader);
  return last;
}

// Sampled pixels, every `step` pixels across and down, of the video panel that differ between two screens.
int64_t panelPixelsChanged(const Screen& before, const Screen& after, int64_t step) {
  const Label& panel = app.videoPanel;
  int64_t changed = 0;
  for (int64_t y = panel.y; y < panel.y + panel.height; y += step) {
    for (int64_t x = panel.x; x < panel.x + panel.width; x += step) {
      changed += sameRgb(before.at(x, y), after.at(x, y)) ? 0 : 1;
    }
  }
  return changed;
}

// Time of the picture a seek to `time` without decoding stops at (the key frame at or before it); -1 when none.
double keyFrameBefore(const std::string& path, double time) {
  VideoReader reader = openVideo(path, {0, 0}, PIX_FMT_RGB24, source_file);
  if (!reader.opened || !seekApprox(reader, time, true) || readFrame(reader).status != read_frame) return -1.0;
  return getCurrentTime(reader);
}

// Steps frames until the next picture is taken (one at most a frame), within a generous ceiling; its time, or -1.
double nextPictureTime() {
  const int64_t seen = app.playbackReader.frame_count;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::seconds(60);
  while (app.playbackReader.frame_count == seen && app.videoActive && Clock::now() < end) appFrame();
  return app.playbackReader.frame_count == seen + 1 ? getCurrentTime(app.playbackReader) : -1.0;
}

int64_t markerCount(int64_t person) {
  int64_t n = 0;
  for (const HotspotMarker& m : app.hotspotBar->markers) n += m.person_index == person ? 1 : 0;
  return n;
}

}  // namespace

TEST_F(AppTest, DroppedFilesOpenOnlyAsMp4OrMkv) {
  std::string capitals = dir->path() + "/clip.MP4";
  fs::copy_file(mediaPath("lin_still.mp4"), capitals);
  std::string broken = dir->path() + "/broken.mp4";
  std::ofstream(broken) << "not a video at all";
  std::string folder = dir->path() + "/folder.mp4";
  fs::create_directory(folder);
  std::string pipe = dir->path() + "/pipe.mkv";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const std::string openFailed = MSG_VIDEO_OPEN_FAILED;
  struct Row {
    const char* name;
    std::string path;
    bool opens;
    std::string message;  // what the message line says about it ("" nothing; ending in ": " a prefix)
  };
  const Row rows[] = {
      {"jpg", sharedPath("faces/obama.jpg"), false, ""},
      {"capital extension", capitals, false, ""},
      {"mkv", mediaPath("lin_still.mkv"), true, ""},
      {"broken mp4", broken, false, openFailed},
      {"folder", folder, false, openFailed + ": " + REASON_NOT_A_FILE},
      {"named pipe", pipe, false, openFailed + ": " + REASON_NOT_A_FILE},
      {"mp4", mediaPath("lin_still.mp4"), true, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (app.videoActive) clickMenu(menu_uploadNewVideo);
    ASSERT_FALSE(app.videoActive);
    app.messageLine->pending.clear();
    app.messageLine->showing = false;
    StdoutCapture capture;
    dropVideo(row.path);
    std::string message = messageStarting(row.message.empty() ? openFailed : row.message, 3);
    std::string out = capture.take();
    EXPECT_EQ(app.videoActive, row.opens);
    // A busy machine may take a few frames to decode the first picture.
    if (row.opens) {
      EXPECT_TRUE(videoFrames(1));
    }
    frames(1);
    Screen s = grabScreen();
    int64_t grey = s.count(20, 100, 480, 360, LIGHTGRAY);
    if (!row.opens) {
      EXPECT_GT(grey, 480 * 360 * 9 / 10) << "the drop zone stays";
      if (row.message.empty()) {
        EXPECT_EQ(message, "") << "not a video: ignored";
      } else {
        EXPECT_FALSE(message.empty()) << "the message line says why";
        EXPECT_NE(out.find("[Error]: "), std::string::npos) << out;
      }
      continue;
    }
    EXPECT_EQ(message, "");
    EXPECT_FALSE(app.paused);
    EXPECT_TRUE(app.playbackReader.opened);
    EXPECT_EQ(app.videoPath, row.path);
    EXPECT_EQ(app.indexVideoPath, row.path);
    // The panel has the frame's size, centred vertically; seek bar and hotspot bar below it.
    const Label& panel = app.videoPanel;
    EXPECT_EQ(panel.width, 640);
    EXPECT_EQ(panel.height, app.playbackReader.height);
    EXPECT_EQ(panel.x, 0);
    EXPECT_EQ(panel.y, (860 - panel.height) / 2);
    ASSERT_TRUE(app.seekBar);
    EXPECT_EQ(app.seekBar->x, 10);
    EXPECT_EQ(app.seekBar->y, 760);
    EXPECT_EQ(app.seekBar->width, 620);
    ASSERT_TRUE(app.hotspotBar);
    EXPECT_EQ(app.hotspotBar->width, knobTravel(*app.seekBar));
    EXPECT_EQ(app.hotspotBar->y, app.seekBar->knob->y);
    EXPECT_LT(grey, 480 * 360 / 2) << "the video replaces the drop zone";
    // The frame shows the photo: plenty of colour in the panel that is neither black nor grey.
    int64_t black = s.count(panel.x, panel.y, panel.width, panel.height, BLACK);
    EXPECT_LT(black, panel.width * panel.height / 2);
  }
}

TEST_F(AppTest, RecognisedFacesGetLimeBoxLabelAndMark) {
  registerImage(sharedPath("faces/lin-manuel-miranda.png"));
  ASSERT_EQ(app.faceDb.count, 1);
  clickAt(app.registerDialog->x + app.registerDialog->width - 10, app.registerDialog->y - 20);  // close control
  frames(2);
  dropVideo(mediaPath("pair.mp4"));  // lin on the left, obama on the right
  ASSERT_TRUE(app.videoActive);
  ASSERT_TRUE(framesWithin([] { return !app.frameLabels.empty(); }, 60.0));
  // Exactly one recognised face, person 0, in the left half of the panel.
  ASSERT_EQ(app.frameLabels.size(), 1u);
  FaceLabel label = app.frameLabels[0];
  EXPECT_EQ(label.person_index, 0);
  const Label& panel = app.videoPanel;
  EXPECT_LT(label.x, panel.x + panel.width / 2);
  // The frame drawn by that iteration: label box and text, LIME box on the left, RED box on the right.
  Screen s = grabScreen();
  EXPECT_TRUE(sameRgb(s.at(label.x + 2 + 58, label.y + 2 + 24), BLACK));
  EXPECT_GT(s.count(label.x + 2, label.y + 2, 60, 26, RAYWHITE), 20) << "the text Id: 0";
  int64_t half = panel.width / 2;
  EXPECT_GT(s.count(panel.x, panel.y, half, panel.height, LIME), 200);
  EXPECT_GT(s.count(panel.x + half, panel.y, half, panel.height, RED), 200);
  EXPECT_EQ(s.count(panel.x + half, panel.y, half, panel.height, RED) > 0 &&
                s.count(panel.x, panel.y, half, panel.height, RED) > 100,
            false)
      << "the registered face is not outlined in RED";
  // One mark per recognised frame, in person 0's colour, on the hotspot bar.
  ASSERT_GE(markerCount(0), 1);
  HotspotMarker m = app.hotspotBar->markers.front();
  EXPECT_TRUE(sameRgb(m.color, PURPLE_MARK));
  // Painted into the bar (on screen the knob, which stands at the current time, covers the newest marks).
  const HotspotBar& bar = *app.hotspotBar;
  size_t at = static_cast<size_t>(((m.y + 14) * bar.width + m.x + 4) * 4);
  ASSERT_LT(at + 3, bar.pixels.size());
  EXPECT_TRUE(sameRgb(Color{bar.pixels[at], bar.pixels[at + 1], bar.pixels[at + 2], 255}, PURPLE_MARK));
  EXPECT_EQ(bar.pixels[at + 3], 255);
  EXPECT_EQ(markerCount(1), 0);
}

TEST_F(AppTest, DisabledPersonIsNotRecognisedUntilEnabledAgain) {
  registerImage(sharedPath("faces/lin-manuel-miranda.png"));
  ASSERT_EQ(app.faceDb.count, 1);
  app.registerDialog->visible = false;
  clickMenu(menu_showDatabase);
  ASSERT_TRUE(app.databasePanel->visible);
  std::vector<std::shared_ptr<Button>> buttons = buttonsOf(*app.databasePanel);
  ASSERT_EQ(buttons.size(), 3u);  // "Enable All hotspots", "Id: 0", "Enable Hotspots "
  std::shared_ptr<Button> idButton = buttons[1];
  EXPECT_EQ(idButton->text, "Id: 0");
  EXPECT_EQ(buttons[2]->text, "Enable Hotspots ");
  EXPECT_EQ(idButton->id, 0);
  EXPECT_EQ(buttons[2]->id, 0);

  clickButton(*idButton);
  EXPECT_EQ(idButton->state, 1);
  EXPECT_EQ(at<int64_t>(app.faceDb.mask, {0}), 0);
  moveMouseAway();  // a hovered button is drawn tinted
  Screen s = grabScreen();
  EXPECT_GT(s.count(idButton->x, idButton->y, idButton->width, idButton->height, RED), idButton->width * 5);

  // Move the panel's buttons out of the way of the video is not needed: the panel is left of the clip's right half.
  dropVideo(mediaPath("lin_still.mp4"));
  ASSERT_TRUE(app.videoActive);
  frames(5);
  EXPECT_TRUE(app.frameLabels.empty());
  EXPECT_EQ(markerCount(0), 0);

  clickButton(*idButton);
  EXPECT_EQ(idButton->state, 0);
  EXPECT_EQ(at<int64_t>(app.faceDb.mask, {0}), 1);
  ASSERT_TRUE(framesWithin([] { return !app.frameLabels.empty(); }, 60.0));
  EXPECT_GE(markerCount(0), 1);
  moveMouseAway();
  s = grabScreen();
  EXPECT_GT(s.count(idButton->x, idButton->y, idButton->width, idButton->height, LIME), idButton->width * 5);
}

TEST_F(AppTest, PlayPauseStopsAndResumesPlayback) {
  dropVideo(mediaPath("halves.mp4"));
  ASSERT_TRUE(app.videoActive);
  ASSERT_TRUE(videoFrames(1));
  clickMenu(menu_playPause);
  EXPECT_TRUE(app.paused);
  double t = getCurrentTime(app.playbackReader);
  frames(5);
  EXPECT_EQ(getCurrentTime(app.playbackReader), t);
  clickMenu(menu_playPause);
  EXPECT_FALSE(app.paused);
  EXPECT_TRUE(framesWithin([t] { return getCurrentTime(app.playbackReader) > t; }, 60.0));
  EXPECT_TRUE(app.videoActive);
}

TEST_F(AppTest, StillScreensRedrawAndUploadNothing) {
  // On a still screen only the frame-rate counter at (20, 20) may change between frames.
  constexpr int64_t FPS_X = 20, FPS_Y = 20, FPS_W = 96, FPS_H = 20;
  constexpr int FRAMES = 20;
  auto outsideCounter = [&](const Screen& a, const Screen& b) {
    int64_t differ = 0;
    for (int64_t y = 0; y < a.height; ++y) {
      for (int64_t x = 0; x < a.width; ++x) {
        bool counter = x >= FPS_X && x < FPS_X + FPS_W && y >= FPS_Y && y < FPS_Y + FPS_H;
        differ += !counter && !sameRgb(a.at(x, y), b.at(x, y)) ? 1 : 0;
      }
    }
    return differ;
  };
  struct State {
    const char* name;
    std::function<void()> reach;  // from the state of the row before
  };
  const State states[] = {
      {"drop zone", [&] { moveMouseAway(); }},
      {"paused video with a label and marks",
       [&] {
         registerImage(sharedPath("faces/lin-manuel-miranda.png"));
         app.registerDialog->visible = false;
         dropVideo(mediaPath("lin_still.mp4"));
         ASSERT_TRUE(framesWithin([] { return !app.frameLabels.empty(); }, 60.0));
         frames(5);
         clickMenu(menu_playPause);
         ASSERT_TRUE(app.paused);
         ASSERT_FALSE(app.frameLabels.empty());
         ASSERT_FALSE(app.hotspotBar->markers.empty());
         moveMouseAway();
       }},
      {"paused, after a click on the track",
       [&] {
         const Slider& seek = *app.seekBar;
         clickAt(seek.x + knobTravel(seek) / 2, seek.y + 4);
         ASSERT_TRUE(app.paused);
         // A busy machine may show the frame at the new place only some frames after the click.
         ASSERT_TRUE(framesWithin([] { return !playbackSeekPending(app.playbackReader); }, 60.0)) << "the seek lands";
         moveMouseAway();
       }},
      {"paused, database panel open",
       [&] {
         clickMenu(menu_showDatabase);
         moveMouseAway();
       }},
      {"paused, register dialog open with its picture",
       [&] {
         registerImage(sharedPath("faces/obama.jpg"));
         ASSERT_TRUE(app.registerDialog->visible);
         moveMouseAway();
       }},
      {"paused, menu hidden, the pointer resting on the seek bar",
       [&] {
         clickAt(app.menuIcon.x + 4, app.menuIcon.y + 4);
         ASSERT_FALSE(app.menuPanel->visible);
         const Slider& seek = *app.seekBar;
         rlInjectMouseMove(static_cast<float>(seek.x + knobTravel(seek) / 4), static_cast<float>(seek.y + 4));
         frames(3);
       }},
  };
  for (const State& state : states) {
    SCOPED_TRACE(state.name);
    state.reach();
    ASSERT_FALSE(HasFatalFailure());
    Screen before = grabScreen();
    RlWorkCounters start = rlWorkCounters();
    frames(FRAMES);
    RlWorkCounters end = rlWorkCounters();
    EXPECT_EQ(end.texture_updates - start.texture_updates, 0u) << "nothing is uploaded";
    EXPECT_LE(end.rasterised_pixels - start.rasterised_pixels, uint64_t{FRAMES * FPS_W * FPS_H});
    EXPECT_LE(end.presented_pixels - start.presented_pixels, uint64_t{FRAMES * FPS_W * FPS_H})
        << "presented " << (end.presented_pixels - start.presented_pixels) / FRAMES << " pixels a frame";
    EXPECT_EQ(outsideCounter(before, grabScreen()), 0) << "the screen stays as it was";
  }
}

TEST_F(AppTest, SeekBarClickMovesPlaybackAndHoverShowsTime) {
  dropVideo(mediaPath("halves.mp4"));
  ASSERT_TRUE(app.videoActive);
  frames(2);
  clickMenu(menu_playPause);
  ASSERT_TRUE(app.paused);
  const Slider& seek = *app.seekBar;
  int64_t travel = knobTravel(seek);
  // Mouse over the track: the tooltip box (RAYWHITE, 44 x 18) stands 24 pixels above the bar.
  int64_t hx = seek.x + travel / 4;
  rlInjectMouseMove(static_cast<float>(hx), static_cast<float>(seek.y + 4));
  frames(2);
  Screen s = grabScreen();
  EXPECT_GT(s.count(hx, seek.y - 24, 44, 18, RAYWHITE), 300);
  EXPECT_GT(s.count(hx, seek.y - 24, 44, 18, BLACK), 5) << "the time text";
  // Click at three quarters of the track: the reader jumps near 7.5 s and the paused panel shows that frame.
  Screen before = grabScreen();
  clickAt(seek.x + travel * 3 / 4, seek.y + 4);
  // A busy machine may take longer than the click's own wait to read the frame at the new place.
  ASSERT_TRUE(framesWithin([] { return !playbackSeekPending(app.playbackReader); }, 60.0));
  double t = getCurrentTime(app.playbackReader);
  EXPECT_NEAR(t, 7.5, 1.0);
  EXPECT_NEAR(getSliderValue(seek), t / getDuration(app.playbackReader), 0.05);
  EXPECT_TRUE(app.paused);
  frames(1);
  Screen after = grabScreen();
  EXPECT_GT(panelPixelsChanged(before, after, 4), 1000) << "the second half (another photo) is shown";
}

TEST_F(AppTest, UploadNewVideoShowsDropZoneAndNextVideoGetsNewBar) {
  registerImage(sharedPath("faces/lin-manuel-miranda.png"));
  app.registerDialog->visible = false;
  dropVideo(mediaPath("lin_still.mp4"));
  ASSERT_TRUE(framesWithin([] { return !app.hotspotBar->markers.empty(); }, 60.0));
  std::shared_ptr<HotspotBar> first = app.hotspotBar;
  clickMenu(menu_uploadNewVideo);
  EXPECT_FALSE(app.videoActive);
  frames(1);
  Screen s = grabScreen();
  EXPECT_GT(s.count(20, 100, 480, 360, LIGHTGRAY), 480 * 360 * 9 / 10);
  EXPECT_FALSE(first->markers.empty()) << "marks stay until the next video";
  dropVideo(mediaPath("halves.mp4"));
  ASSERT_TRUE(app.videoActive);
  EXPECT_NE(app.hotspotBar.get(), first.get());
  EXPECT_EQ(app.playbackReader.height, 480);
}

TEST_F(AppTest, VideoEndShowsDropZoneInTheSameFrame) {
  dropVideo(mediaPath("short3s.mp4"));
  ASSERT_TRUE(app.videoActive);
  // 30 frames at 10 per second.
  ASSERT_TRUE(framesWithin([] { return !app.videoActive; }, 300.0));
  Screen s = grabScreen();
  EXPECT_GT(s.count(20, 100, 480, 360, LIGHTGRAY), 480 * 360 * 9 / 10);
}

TEST_F(AppTest, PlaysAtTheVideosOwnSpeedKeepingLabelsBetweenFrames) {
  using Clock = std::chrono::steady_clock;
  registerImage(sharedPath("faces/lin-manuel-miranda.png"));
  ASSERT_EQ(app.faceDb.count, 1);
  app.registerDialog->visible = false;
  dropVideo(mediaPath("slow5fps.mp4"));  // 30 frames at 5 per second
  ASSERT_TRUE(app.videoActive);
  ASSERT_TRUE(videoFrames(1));
  ASSERT_FALSE(app.frameLabels.empty());
  int64_t firstFrame = app.playbackReader.frame_count;
  double firstTime = getCurrentTime(app.playbackReader);
  Clock::time_point start = Clock::now();
  int between = 0;  // loops that ended before the next frame was due
  int withoutLabels = 0;
  // 10 frames: 2 s at the video's speed, longer when recognition is slower than the video.
  while (app.playbackReader.frame_count - firstFrame < 10 && Clock::now() - start < std::chrono::seconds(300)) {
    const PlaybackReader& reader = app.playbackReader;
    const PlaybackClock clock = reader.clock;
    const double shownTime = getCurrentTime(reader);
    const int64_t count = reader.frame_count;
    appFrame();
    withoutLabels += app.frameLabels.empty() ? 1 : 0;
    // The next frame (a hair early, so that rounding never counts a loop it should not) was not due yet when the
    // loop ended: the loop ran between two frames and took none.
    if (!frameIsDue(clock, shownTime, shownTime + 1.0 / reader.fps - 0.001, steadySeconds())) {
      between += 1;
      EXPECT_EQ(reader.frame_count, count) << "a frame taken before its time";
    }
  }
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_TRUE(app.videoActive);
  int64_t shown = app.playbackReader.frame_count - firstFrame;
  ASSERT_EQ(shown, 10) << "playback stalled";
  // At the loop's own rate the frames would come in a fraction of a second.
  double played = getCurrentTime(app.playbackReader) - firstTime;
  EXPECT_LE(played, wall + 0.25) << "faster than the video";
  // A loop that waited for the next frame's time would end only once it was due.
  EXPECT_GT(between, 0) << "the loop keeps drawing between video frames";
  // Between frames the last one stays with its label, and no mark is added for it again.
  EXPECT_EQ(withoutLabels, 0);
  EXPECT_EQ(markerCount(0), app.playbackReader.frame_count);
}

TEST_F(AppTest, FrameShownIsTheFrameAnalysedInOrderNoneSkipped) {
  registerImage(sharedPath("faces/obama.jpg"));
  ASSERT_EQ(app.faceDb.count, 1);
  app.registerDialog->visible = false;
  dropVideo(mediaPath("moving.mp4"));
  ASSERT_TRUE(app.videoActive);
  const Label& panel = app.videoPanel;
  int64_t shownCount = 0;
  int64_t previous = -1;
  int64_t recognised = 0;
  int64_t labelOffset = INT64_MIN;  // label x minus bar x, the same in every frame
  int64_t firstOffset = 0;
  int64_t seen = app.playbackReader.frame_count;
  for (int i = 0; i < 1200 && app.videoActive; ++i) {
    appFrame();
    if (app.playbackReader.frame_count == seen || !app.videoActive) continue;
    seen = app.playbackReader.frame_count;
    // The bar in the panel on screen tells which frame is shown.
    Screen s = grabScreen();
    int64_t sum = 0, count = 0;
    for (int64_t x = 0; x < panel.width; ++x) {
      Color c = s.at(panel.x + x, panel.y + 340);
      if (c.r > 180 && c.g > 180 && c.b > 180) {
        sum += x;
        count += 1;
      }
    }
    ASSERT_GT(count, 0) << "no bar in frame " << seen;
    int64_t barX = sum / count - 2;
    int64_t n = std::llround(static_cast<double>(barX - 20) / 8.0);
    // The bar's frame count and the reader's time keep one difference (the filter may count from 1).
    int64_t offset = n - std::llround(getCurrentTime(app.playbackReader) * 10.0);
    if (previous < 0) firstOffset = offset;
    EXPECT_EQ(offset, firstOffset) << "the frame of the reader's time";
    if (previous >= 0) {
      EXPECT_EQ(n, previous + 1) << "frames in order, none skipped";
    }
    previous = n;
    shownCount += 1;
    // The label comes from the analysed frame: its face moved with the bar.
    if (app.frameLabels.size() != 1) continue;
    recognised += 1;
    int64_t face = app.frameLabels[0].x - panel.x - barX;
    if (labelOffset == INT64_MIN) labelOffset = face;
    EXPECT_NEAR(face, labelOffset, 3) << "frame " << n << " was not the frame analysed";
  }
  EXPECT_EQ(app.playbackReader.frame_count, 40) << "every frame of the clip was shown";
  EXPECT_GT(shownCount, 30);
  EXPECT_GT(recognised, 30);
}

TEST_F(AppTest, ShutdownLeavesAFreshStateForTheNextStart) {
  registerImage(sharedPath("faces/lin-manuel-miranda.png"));
  app.registerDialog->visible = false;
  dropVideo(mediaPath("lin_still.mp4"));
  ASSERT_TRUE(framesWithin([] { return !app.frameLabels.empty(); }, 60.0));
  clickMenu(menu_playPause);
  appShutdown();
  const AppState& a = app;
  EXPECT_FALSE(a.started);
  EXPECT_FALSE(a.videoActive);
  EXPECT_TRUE(a.paused);
  EXPECT_EQ(a.playbackReader.open_state, playback_idle);
  EXPECT_FALSE(a.playbackReader.opened);
  EXPECT_EQ(a.playbackReader.frame_count, 0);
  EXPECT_TRUE(a.frameLabels.empty());
  EXPECT_TRUE(a.videoLabels.empty());
  EXPECT_EQ(a.videoPath, "");
  EXPECT_EQ(a.faceDb.count, 0);
  EXPECT_FALSE(a.hotspotBar);
  EXPECT_FALSE(a.seekBar);
  EXPECT_FALSE(a.messageLine);
  EXPECT_EQ(a.windowWidth, START_WINDOW_WIDTH);
  // The next start plays again from nothing.
  appStart();
  frames(2);
  dropVideo(mediaPath("lin_still.mp4"));
  EXPECT_TRUE(app.videoActive);
  EXPECT_TRUE(videoFrames(2));
  EXPECT_TRUE(app.frameLabels.empty()) << "nobody is registered in the new run";
}

TEST(PlaybackClock, FramesAreDueOnTheVideosOwnClock) {
  const double nan = std::nan("");
  const PlaybackClock idle{};
  const PlaybackClock running{true, 100.0, 0.0};  // video time 0 was shown at 100 s
  struct Row {
    const char* name;
    PlaybackClock clock;
    double previous, frame, now;
    bool due;
    bool restarts;  // the clock starts again at this frame (else it is kept)
  };
  const Row rows[] = {
      {"first frame", idle, 0.0, 0.0, 5.0, true, true},
      {"on time", running, 0.1, 0.2, 100.2, true, false},
      {"early", running, 0.1, 0.2, 100.1, false, false},
      {"just short of its time", running, 0.1, 0.2, 100.198, true, false},
      {"a little late", running, 0.1, 0.2, 100.25, true, false},
      {"late: work is slower than the video", running, 0.1, 0.2, 100.5, true, true},
      {"time goes back", running, 3.0, 1.0, 100.0, true, true},
      {"time jumps ahead", running, 0.2, 60.0, 100.3, true, true},
      {"no time", running, 0.2, nan, 100.3, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(frameIsDue(row.clock, row.previous, row.frame, row.now), row.due);
    if (!row.due) continue;
    PlaybackClock after = advanceClock(row.clock, row.previous, row.frame, row.now);
    EXPECT_TRUE(after.started);
    if (row.restarts) {
      EXPECT_EQ(after.wall_time, row.now);
      if (!std::isnan(row.frame)) {
        EXPECT_EQ(after.video_time, row.frame);
      }
    } else {
      EXPECT_EQ(after.wall_time, row.clock.wall_time);
      EXPECT_EQ(after.video_time, row.clock.video_time);
    }
  }
}

// A click on the track past the last picture (the sound goes on after it; a cut copy stops near 2.8 s of 7 s), or
// past the data of a cut file whose index names key frames up to its stated end (its pictures stop near 6 s of 10 s),
// or a knob drag released there: the seek stops at the last picture. Paused, that picture is shown and the knob
// stands at it; playing, the video ends with no earlier picture shown.
TEST_F(AppTest, SeekBarClickPastTheLastPictureEnds) {
  struct Row {
    const char* clip;
    bool paused;
    bool drag;  // the knob dragged there and released, not a click on the track
  };
  const Row rows[] = {
      {"audio_longer_cut.mp4", true, false},
      {"audio_longer_cut.mp4", false, false},
      {"audio_longer.mp4", true, false},
      {"audio_longer.mp4", false, false},
      {"pattern_intra_cut.mp4", true, false},
      {"pattern_intra_cut.mp4", false, false},
      {"pattern_intra_cut.mkv", true, false},
      {"pattern_intra_cut.mkv", false, false},
      {"pattern_intra_cut.mp4", true, true},
      {"pattern_intra_cut.mkv", true, true},
      {"pattern_intra_cut.mkv", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.clip) + (row.paused ? ", paused" : ", playing") + (row.drag ? ", drag" : ", click"));
    const double last = lastPictureTime(mediaPath(row.clip));
    if (app.videoActive) clickMenu(menu_uploadNewVideo);
    ASSERT_FALSE(app.videoActive);
    dropVideo(mediaPath(row.clip));
    ASSERT_TRUE(app.videoActive);
    ASSERT_TRUE(videoFrames(1));
    const PlaybackReader& reader = app.playbackReader;
    ASSERT_LT(last, getDuration(reader) * 0.7) << "the click at three quarters must be past the last picture";
    if (row.paused) clickMenu(menu_playPause);
    ASSERT_EQ(app.paused, row.paused);
    Screen before = grabScreen();
    const Slider& seek = *app.seekBar;
    const int64_t target_x = seek.x + knobTravel(seek) * 3 / 4;
    const uint64_t seeks = reader.seek_serial;
    if (row.drag) {
      // Pressed on the knob itself, moved, released.
      ASSERT_NO_FATAL_FAILURE(dragKnobTo(target_x));
      rlInjectMouseButton(MOUSE_BUTTON_LEFT, false);
      frames(2);
      if (app.videoActive) {
        ASSERT_FALSE(isKnobDragged(seek));
      }
    } else {
      clickAt(target_x, seek.y + 4);
    }
    if (!row.paused) {
      // Every picture read after the seek is the last one (the seek went there) until the video ends.
      double earliest = INFINITY;
      EXPECT_TRUE(framesWithin(
          [&] {
            const bool afterSeek = reader.seek_serial > seeks && reader.frame_serial == reader.seek_serial;
            if (app.videoActive && afterSeek) earliest = std::min(earliest, getCurrentTime(reader));
            return !app.videoActive;
          },
          60.0))
          << "the video ends";
      if (std::isfinite(earliest)) {
        EXPECT_NEAR(earliest, last, 0.25) << "no picture before the last is shown";
      }
      continue;
    }
    if (!framesWithin([] { return !playbackSeekPending(app.playbackReader); }, 60.0)) {
      ADD_FAILURE() << "the seek lands";
      continue;
    }
    EXPECT_TRUE(app.videoActive);
    // Where a cut tail ends may differ by a few pictures with the decoder's thread count.
    EXPECT_NEAR(getCurrentTime(reader), last, 0.25) << "the last picture";
    frames(1);
    EXPECT_NEAR(getSliderValue(seek), getCurrentTime(reader) / getDuration(reader), 0.01);
    Screen after = grabScreen();
    EXPECT_GT(panelPixelsChanged(before, after, 2), 100) << "the panel shows the last picture";
    // Played on from there, the video ends.
    clickMenu(menu_playPause);
    EXPECT_TRUE(framesWithin([] { return !app.videoActive; }, 60.0));
  }
}

// A press on the track held some frames, paused, is a click however long it is held: the panel shows the picture
// at the click, and played on from there the next picture follows it (a drag of the knob that had jumped under the
// mouse would have put the video back on the key frame before the click).
TEST_F(AppTest, SeekBarClickHeldDownStaysAClick) {
  const std::string clip = sharedPath("video/short_hamilton_clip.mp4");
  dropVideo(clip);
  ASSERT_TRUE(app.videoActive);
  ASSERT_TRUE(videoFrames(1));
  clickMenu(menu_playPause);
  const PlaybackReader& reader = app.playbackReader;
  const Slider& seek = *app.seekBar;
  const Button& playPause = *app.menuButtons[menu_playPause];
  const int64_t travel = knobTravel(seek);
  const double duration = getDuration(reader);
  struct Row {
    int hold;         // frames the button stays down (0: up in the frame it went down)
    double fraction;  // of the track
  };
  const Row rows[] = {{0, 0.45}, {2, 0.75}, {6, 0.6}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "held " << row.hold << " frames");
    ASSERT_TRUE(app.paused);
    bool dragged = false;
    auto step = [&] {
      appFrame();
      dragged = dragged || isKnobDragged(seek);
    };
    const int64_t x = seek.x + truncToInt(static_cast<double>(travel) * row.fraction);
    rlInjectMouseMove(static_cast<float>(x), static_cast<float>(seek.y + 4));
    rlInjectMouseButton(MOUSE_BUTTON_LEFT, true);
    if (row.hold == 0) rlInjectMouseButton(MOUSE_BUTTON_LEFT, false);
    for (int i = 0; i < std::max(row.hold, 1); ++i) step();
    rlInjectMouseButton(MOUSE_BUTTON_LEFT, false);
    for (int i = 0; i < 3; ++i) step();
    EXPECT_FALSE(dragged) << "the knob that jumped under the mouse was dragged";
    // A drag seeks without decoding, a seek that no paused frame ends.
    if (!dragged) {
      ASSERT_TRUE(framesWithin([] { return !playbackSeekPending(app.playbackReader); }, 60.0)) << "the seek lands";
    }
    const double clicked = duration * static_cast<double>(x - seek.x) / static_cast<double>(travel);
    const double shown = getCurrentTime(reader);
    EXPECT_NEAR(shown, clicked, 0.25) << "the picture at the click is shown";
    const double key = keyFrameBefore(clip, clicked);
    ASSERT_GE(key, 0.0);
    ASSERT_LT(key, shown - 0.5) << "the key frame before the click must be clearly apart from it";
    // Played on: the first picture taken is the one after the picture shown.
    rlInjectMouseMove(static_cast<float>(playPause.x + playPause.width / 2),
                      static_cast<float>(playPause.y + playPause.height / 2));
    rlInjectMouseButton(MOUSE_BUTTON_LEFT, true);
    rlInjectMouseButton(MOUSE_BUTTON_LEFT, false);
    const double first = nextPictureTime();
    ASSERT_FALSE(app.paused);
    EXPECT_GT(first, shown) << "the key frame at " << key << " s came back";
    EXPECT_LE(first, shown + 1.5 / reader.fps);
    clickMenu(menu_playPause);
  }
}

// A knob dragged while playing and held still keeps the video at its place: no picture past the release point is
// taken while it is held, and played on after the release the first picture is at or before that point.
TEST_F(AppTest, KnobHeldStillKeepsTheVideoAtTheDraggedPlace) {
  const std::string clip = sharedPath("video/short_hamilton_clip.mp4");
  dropVideo(clip);
  ASSERT_TRUE(app.videoActive);
  ASSERT_TRUE(videoFrames(1));
  ASSERT_FALSE(app.paused);
  const PlaybackReader& reader = app.playbackReader;
  const Slider& seek = *app.seekBar;
  const DraggableRect& knob = *seek.knob;
  const int64_t travel = knobTravel(seek);
  const double duration = getDuration(reader);
  // Held on the knob, then moved to 55 % of the track.
  const int64_t target_x = seek.x + truncToInt(static_cast<double>(travel) * 0.55);
  ASSERT_NO_FATAL_FAILURE(dragKnobTo(target_x));
  ASSERT_EQ(knob.x, target_x);
  const double release = duration * static_cast<double>(target_x - seek.x) / static_cast<double>(travel);
  const double key = keyFrameBefore(clip, release);
  ASSERT_GE(key, 0.0);
  ASSERT_LT(key, release - 0.4) << "the key frame before the release point must be clearly apart from it";
  // Held still while the pictures of twice the way from the key frame to the release point could have played.
  const int pictures = static_cast<int>(std::ceil(2.0 * (release - key) * reader.fps));
  for (int i = 0; i < pictures; ++i) {
    const double t = nextPictureTime();
    ASSERT_GE(t, 0.0) << "a picture is taken while held";
    ASSERT_LE(t, release) << "picture " << i << " while held still: playback ran on from the key frame at " << key
                          << " s";
  }
  EXPECT_TRUE(isKnobDragged(seek));
  EXPECT_EQ(knob.x, target_x);
  // The release is read within a frame or two; a picture taken in the frame that ends the drag is the first after it.
  rlInjectMouseButton(MOUSE_BUTTON_LEFT, false);
  double first = -1.0;
  for (int i = 0; i < 10 && isKnobDragged(seek); ++i) {
    const int64_t seen = reader.frame_count;
    appFrame();
    if (reader.frame_count == seen) continue;
    if (!isKnobDragged(seek)) first = getCurrentTime(reader);
    ASSERT_LE(getCurrentTime(reader), release);
  }
  ASSERT_FALSE(isKnobDragged(seek));
  if (first < 0.0) first = nextPictureTime();
  EXPECT_GE(first, key - 1e-6);
  EXPECT_LE(first, release) << "played on after the release";
  EXPECT_GT(nextPictureTime(), first) << "playback goes on";
}
