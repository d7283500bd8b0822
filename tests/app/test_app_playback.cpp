// Playing videos: which drops open, recognition with outlines, labels and marks, play and pause, seeking with its
// tooltip, and uploading a new video.
#include "app_harness.h"

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

constexpr Color PURPLE_MARK{200, 122, 255, 255};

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
  struct Row {
    const char* name;
    std::string path;
    bool opens;
  };
  const Row rows[] = {
      {"jpg", sharedPath("faces/obama.jpg"), false},
      {"capital extension", capitals, false},
      {"mkv", mediaPath("lin_still.mkv"), true},
      {"broken mp4", broken, false},
      {"mp4", mediaPath("lin_still.mp4"), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (app.videoActive) clickMenu(menu_uploadNewVideo);
    ASSERT_FALSE(app.videoActive);
    dropVideo(row.path);
    EXPECT_EQ(app.videoActive, row.opens);
    frames(1);
    Screen s = grabScreen();
    int64_t grey = s.count(20, 100, 480, 360, LIGHTGRAY);
    if (!row.opens) {
      EXPECT_GT(grey, 480 * 360 * 9 / 10) << "the drop zone stays";
      continue;
    }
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
  ASSERT_TRUE(framesUntil([] { return !app.frameLabels.empty(); }, 30));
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
  ASSERT_TRUE(framesUntil([] { return !app.frameLabels.empty(); }, 10));
  EXPECT_GE(markerCount(0), 1);
  moveMouseAway();
  s = grabScreen();
  EXPECT_GT(s.count(idButton->x, idButton->y, idButton->width, idButton->height, LIME), idButton->width * 5);
}

TEST_F(AppTest, PlayPauseStopsAndResumesPlayback) {
  dropVideo(mediaPath("halves.mp4"));
  ASSERT_TRUE(app.videoActive);
  frames(2);
  clickMenu(menu_playPause);
  EXPECT_TRUE(app.paused);
  double t = getCurrentTime(app.playbackReader);
  frames(5);
  EXPECT_EQ(getCurrentTime(app.playbackReader), t);
  clickMenu(menu_playPause);
  EXPECT_FALSE(app.paused);
  frames(3);
  EXPECT_GT(getCurrentTime(app.playbackReader), t);
  EXPECT_TRUE(app.videoActive);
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
  double t = getCurrentTime(app.playbackReader);
  EXPECT_NEAR(t, 7.5, 1.0);
  EXPECT_NEAR(getSliderValue(seek), t / getDuration(app.playbackReader), 0.05);
  EXPECT_TRUE(app.paused);
  frames(1);
  Screen after = grabScreen();
  const Label& panel = app.videoPanel;
  int64_t changed = 0;
  for (int64_t y = panel.y; y < panel.y + panel.height; y += 4) {
    for (int64_t x = panel.x; x < panel.x + panel.width; x += 4) {
      changed += sameRgb(before.at(x, y), after.at(x, y)) ? 0 : 1;
    }
  }
  EXPECT_GT(changed, 1000) << "the second half (another photo) is shown";
}

TEST_F(AppTest, UploadNewVideoShowsDropZoneAndNextVideoGetsNewBar) {
  registerImage(sharedPath("faces/lin-manuel-miranda.png"));
  app.registerDialog->visible = false;
  dropVideo(mediaPath("lin_still.mp4"));
  ASSERT_TRUE(framesUntil([] { return !app.hotspotBar->markers.empty(); }, 20));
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
  ASSERT_TRUE(framesUntil([] { return !app.videoActive; }, 60));
  Screen s = grabScreen();
  EXPECT_GT(s.count(20, 100, 480, 360, LIGHTGRAY), 480 * 360 * 9 / 10);
}
