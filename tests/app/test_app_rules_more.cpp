// Rules of the running application: seeking by dragging the knob, the match thresholds of played and indexed
// frames, the text advance behind button widths and the text grid, the database panel closed while dragged, and an
// error inside a frame.
#include "app_harness.h"

#include <cmath>

#include "platform/errors.h"

namespace {

// Recognition answers person 0 at this squared distance while a StubbedRecognition lives.
double stubDistance = 0.0;

NearestMatch stubQuery(const FaceDatabase&, const Tensor&) { return NearestMatch{0, stubDistance}; }

struct StubbedRecognition {
  StubbedRecognition() { recognitionQuery = stubQuery; }
  ~StubbedRecognition() { recognitionQuery = queryNearest; }
  StubbedRecognition(const StubbedRecognition&) = delete;
  StubbedRecognition& operator=(const StubbedRecognition&) = delete;
};

int64_t markerCount() { return static_cast<int64_t>(app.hotspotBar->markers.size()); }

}  // namespace

TEST_F(AppTest, DraggingTheKnobSeeksToTheDraggedTime) {
  dropVideo(mediaPath("halves.mp4"));
  ASSERT_TRUE(app.videoActive);
  frames(2);
  const double duration = getDuration(app.playbackReader);
  ASSERT_GT(duration, 9.0);
  struct Row {
    const char* name;
    double fraction;
    bool paused;
  };
  const Row rows[] = {
      {"forward while playing", 0.75, false},
      {"back while paused", 0.2, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (app.paused != row.paused) clickMenu(menu_playPause);
    ASSERT_EQ(app.paused, row.paused);
    const Slider& seek = *app.seekBar;
    const DraggableRect& knob = *seek.knob;
    const int64_t travel = knobTravel(seek);
    const double before = getCurrentTime(app.playbackReader);
    // Held on the knob, moved, released.
    const int64_t target_x = seek.x + truncToInt(static_cast<double>(travel) * row.fraction);
    ASSERT_NO_FATAL_FAILURE(dragKnobTo(target_x));
    EXPECT_EQ(knob.x, target_x) << "the knob stays under the mouse";
    rlInjectMouseButton(MOUSE_BUTTON_LEFT, false);
    frames(2);
    ASSERT_FALSE(isKnobDragged(seek));
    if (row.paused) {
      EXPECT_EQ(getCurrentTime(app.playbackReader), before) << "nothing is decoded while paused";
      clickMenu(menu_playPause);
    }
    // A busy machine may take longer than the frames above to read the first frame at the new place.
    ASSERT_TRUE(framesWithin([] { return !playbackSeekPending(app.playbackReader); }, 60.0)) << "the seek lands";
    // Playback goes on from the key frame before the dragged time (one every 1.2 s in these clips).
    const double target = duration * static_cast<double>(target_x - seek.x) / static_cast<double>(travel);
    const double now = getCurrentTime(app.playbackReader);
    EXPECT_GE(now, target - 1.5);
    EXPECT_LE(now, target + 1.0);
    EXPECT_NEAR(getSliderValue(seek), now / duration, 2.0 / static_cast<double>(travel)) << "the knob shows it";
  }
}

TEST_F(AppTest, MatchThresholdsAreStrictAndHigherForIndexedFrames) {
  StubbedRecognition stub;
  // Index generation needs a registered person; the stub decides every distance.
  ASSERT_TRUE(addEmbedding(app.faceDb, zeros({1, EMBEDDING_DIM})).added);
  dropVideo(mediaPath("halves.mp4"));  // one face in every frame
  ASSERT_TRUE(app.videoActive);
  struct Row {
    const char* name;
    double distance;
    bool played_match, indexed_match;
  };
  const Row rows[] = {
      {"just below 1.3", std::nextafter(MATCH_THRESHOLD, 0.0), true, true},
      {"exactly 1.3", 1.3, false, true},
      {"just below 1.32", std::nextafter(INDEX_MATCH_THRESHOLD, 0.0), false, true},
      {"exactly 1.32", 1.32, false, false},
  };
  int64_t edge_x = -1, edge_y = -1;  // top-left corner of the face box, from the first labelled frame
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    stubDistance = row.distance;
    if (app.paused) clickMenu(menu_playPause);
    ASSERT_FALSE(app.paused);

    int64_t before = markerCount();
    ASSERT_TRUE(videoFrames(1));
    ASSERT_EQ(app.frameLabels.size(), row.played_match ? 1u : 0u);
    EXPECT_EQ(markerCount() - before, row.played_match ? 1 : 0);
    if (edge_x < 0) {
      ASSERT_TRUE(row.played_match) << "the first row finds the face box";
      edge_x = app.frameLabels[0].x;
      edge_y = app.frameLabels[0].y;
    }
    // The outline's left edge, below the label box: LIME for a match, RED otherwise.
    Screen s = grabScreen();
    const int64_t lime = s.count(edge_x - 2, edge_y + 32, 6, 20, LIME);
    const int64_t red = s.count(edge_x - 2, edge_y + 32, 6, 20, RED);
    EXPECT_GT(row.played_match ? lime : red, 20);
    EXPECT_EQ(row.played_match ? red : lime, 0);

    // A whole index run with playback paused: only indexed frames are recognised.
    clickMenu(menu_generateIndex);
    clickButton(*app.yesButton);
    ASSERT_TRUE(app.indexing);
    ASSERT_TRUE(app.paused);
    before = markerCount();
    ASSERT_TRUE(framesWithin([] { return !app.indexing; }, 300.0));
    if (row.indexed_match) {
      EXPECT_GT(markerCount() - before, 2);
    } else {
      EXPECT_EQ(markerCount() - before, 0);
    }
  }
}

TEST_F(AppTest, TextAdvanceAtSize18SetsButtonWidthsAndTheTextGrid) {
  // At size 18 the font's advance is 8 whole pixels (8.19 before raylib truncates it) and its height 18.
  std::shared_ptr<FontRL> font = newFontRL(1, 18);
  struct Row {
    const char* text;
    int64_t width;
    const Button* button;  // a button of the app showing the text at size 18
  };
  const Row rows[] = {
      {"Enable All hotspots", 152, app.enableAllButton.get()},
      {"Submit", 48, app.submitButton.get()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    SizeI64 measured = measureText(*font, row.text, 0);
    EXPECT_EQ(measured.w, row.width);
    EXPECT_EQ(measured.h, 18);
    ASSERT_EQ(row.button->text, row.text);
    EXPECT_EQ(row.button->width, row.width + 6);  // 3 pixels of padding on each side
    EXPECT_EQ(row.button->height, 24);
  }
  // The confirmation text, 580 by 36 at size 18: cells of 8 by 18, 72 columns and 2 rows.
  const std::shared_ptr<Child>& first = app.confirmDialog->children.at(0);
  ASSERT_EQ(first->kind, child_textArea);
  const TextArea& area = *first->text_area;
  EXPECT_EQ(area.char_w, 8);
  EXPECT_EQ(area.char_h, 18);
  EXPECT_EQ(area.columns, 72);
  EXPECT_EQ(area.rows, 2);
}

TEST_F(AppTest, DatabasePanelClosedWhileDraggedReopensWhereItWasClosed) {
  clickMenu(menu_showDatabase);
  ASSERT_TRUE(app.databasePanel->visible);
  const Window& panel = *app.databasePanel;
  const Button& show = *app.menuButtons[menu_showDatabase];
  // Press on the close control (the right end of the top band), move with the button down: the panel follows the
  // pointer until the close takes effect.
  const float cx = static_cast<float>(panel.x + panel.width - 18), cy = static_cast<float>(panel.y - 20);
  rlInjectMouseMove(cx, cy);
  rlInjectMouseButton(MOUSE_BUTTON_LEFT, true);
  frames(2);
  rlInjectMouseMove(cx + 100, cy + 60);
  frames(4);
  ASSERT_FALSE(panel.visible);
  const int64_t x = panel.x, y = panel.y;
  rlInjectMouseMove(cx + 400, cy + 300);
  frames(2);
  rlInjectMouseButton(MOUSE_BUTTON_LEFT, false);
  frames(2);
  // "Show database" pressed and held: the panel comes back where it was closed, not under the pointer.
  rlInjectMouseMove(static_cast<float>(show.x + show.width / 2), static_cast<float>(show.y + show.height / 2));
  rlInjectMouseButton(MOUSE_BUTTON_LEFT, true);
  frames(6);
  ASSERT_TRUE(panel.visible);
  EXPECT_EQ(panel.x, x);
  EXPECT_EQ(panel.y, y);
  rlInjectMouseButton(MOUSE_BUTTON_LEFT, false);
  frames(2);
  // A second click on "Show database" leaves it open where it is.
  clickMenu(menu_showDatabase);
  EXPECT_TRUE(panel.visible);
  EXPECT_EQ(panel.x, x);
  EXPECT_EQ(panel.y, y);
}

TEST(AppProgram, ErrorInsideAFrameTakesTheUnhandledErrorRoad) {
  const std::string video = mediaPath("lin_still.mp4");
  WorkDir dir;
  struct Row {
    const char* raised;
    std::string message;
  };
  const Row rows[] = {
      {"error", std::string("recognition failed [") + errorKindName(ErrorKind::value_error) + "]"},
      {"exception", "recognition failed [Exception]"},
      {"bad_alloc", std::string("std::bad_alloc [") + errorKindName(ErrorKind::resource_exhausted) + "]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.raised);
    ProcessResult r = runProcess({std::string(ORLO_BINARY_DIR) + "/tests/app/app_frame_error_child", video, row.raised},
                                 dir.path(), {"SDL_VIDEODRIVER=offscreen", "OMP_NUM_THREADS=2"}, 120);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("Weights Loaded successfully."), std::string::npos) << "the start completed";
    EXPECT_NE(r.err.find("Error: unhandled exception: " + row.message + "\n"), std::string::npos) << r.err;
  }
}

TEST_F(AppTest, PausedVideoKeepsItsFrameLabels) {
  StubbedRecognition stub;
  stubDistance = 0.5;
  ASSERT_TRUE(addEmbedding(app.faceDb, zeros({1, EMBEDDING_DIM})).added);
  dropVideo(mediaPath("halves.mp4"));  // one face in every frame
  ASSERT_TRUE(app.videoActive);
  ASSERT_TRUE(videoFrames(1));
  ASSERT_EQ(app.frameLabels.size(), 1u);
  const FaceLabel shown = app.frameLabels[0];
  clickMenu(menu_playPause);
  ASSERT_TRUE(app.paused);
  frames(3);
  ASSERT_EQ(app.frameLabels.size(), 1u) << "the paused frame keeps its \"Id: \" label";
  EXPECT_EQ(app.frameLabels[0].x, shown.x);
  EXPECT_EQ(app.frameLabels[0].y, shown.y);
}
