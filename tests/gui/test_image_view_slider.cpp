// Image view (showing images, drops, moves) and slider (value mapping, track clicks, drags, zero travel, progress).
#include "gui_test_support.h"

#include "gui/image_view.h"
#include "gui/slider.h"

#include <cmath>
#include <cstring>

using namespace guitest;

namespace {

// Writes a PNG of one colour (RGB, w x h) and returns its path.
std::string writePng(const std::string& path, int w, int h, Color c) {
  // Height comes before width, as in the other image calls. The file format follows the path's
  // extension, which the drop test depends on.
  ImageRL rgb = newSolidImage(h, w, 3, c);
  EXPECT_TRUE(ExportImage(rgb.image, path.c_str()));
  return path;
}

// A 2 x 2 RGB image with four distinct pixels.
ImageRL fourPixels() {
  // Row-major RGB: red top-left, green top-right, blue bottom-left and near-white bottom-right.
  ImageRL img = newImageBufferRGB(2, 2, 3, 1);
  const uint8_t bytes[12] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 250, 250, 250};
  std::memcpy(img.image.data, bytes, 12);
  return img;
}

}  // namespace

TEST(ImageView, SmallRgbImageFillsTheViewInBlocks) {
  auto view = newImageView(PointI64{10, 10}, PointI64{0, 0}, SizeI64{144, 128}, LIGHTGRAY, true);
  // The view keeps its CPU image as RGBA whatever format it is given.
  ASSERT_EQ(view->image.image.format, FORMAT_RGBA);
  ImageRL img = fourPixels();
  setImageViewImage(*view, img);
  ASSERT_NE(img.image.data, nullptr);  // the caller keeps its image
  Pixels tex = readTexture(view->texture.texture);
  ASSERT_EQ(tex.width(), 144);
  ASSERT_EQ(tex.height(), 128);
  struct Row {
    int x, y;
    Color c;
  };
  // 144 / 2 = 72 columns and 128 / 2 = 64 rows per source pixel. The probes are the first and last
  // pixel of each block.
  const Row rows[] = {{0, 0, {255, 0, 0, 255}},    {71, 63, {255, 0, 0, 255}},   {72, 0, {0, 255, 0, 255}},
                      {143, 63, {0, 255, 0, 255}}, {0, 64, {0, 0, 255, 255}},    {71, 127, {0, 0, 255, 255}},
                      {72, 64, {250, 250, 250, 255}}, {143, 127, {250, 250, 250, 255}}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.x << ", " << r.y);
    EXPECT_TRUE(sameColour(tex.at(r.x, r.y), r.c)) << show(tex.at(r.x, r.y));
    // The CPU copy matches the texture.
    const auto* p = static_cast<const uint8_t*>(view->image.image.data) + (r.y * 144 + r.x) * 4;
    EXPECT_TRUE(sameColour(Color{p[0], p[1], p[2], p[3]}, r.c));
  }
}

TEST(ImageView, WrongFormatKeepsThePicture) {
  auto view = newImageView(PointI64{10, 10}, PointI64{0, 0}, SizeI64{8, 8}, LIGHTGRAY, true);
  const unsigned id = view->texture.texture.id;
  CapturedOutput out;
  // A default image has format 0, which is refused with a message; the existing texture id is
  // unchanged.
  ImageRL empty;
  setImageViewImage(*view, empty);
  EXPECT_EQ(out.text(), "ALLOWED FORMATS are RGB(4) or RGBA(7), but got format: 0\n");
  EXPECT_EQ(view->texture.texture.id, id);
}

TEST(ImageView, DefaultDropHandlerByExtension) {
  const std::string dir = scratchDir("image_view_drop");
  struct Row {
    std::string name;
    bool shown;
  };
  // Only the lower-case .png, .jpeg and .jpg endings load. Upper-case .JPG and a .png with a
  // further extension are still consumed and recorded, but the view keeps its fill colour.
  const Row rows[] = {{"face.png", true}, {"face.jpeg", true}, {"face.jpg", true}, {"face.JPG", false},
                      {"face.png.txt", false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = writePng(dir + "/" + r.name, 3, 3, RED);
    auto view = newImageView(PointI64{100, 100}, PointI64{0, 0}, SizeI64{40, 40}, LIGHTGRAY, true);
    // Clears any drop left by an earlier row so each row starts with only its own file pending.
    ClearDroppedFiles();
    rlInjectFileDrop(path.c_str(), 120, 120);
    applyInput();
    updateImageView(*view);
    EXPECT_FALSE(IsFileDropped());  // consumed
    EXPECT_EQ(view->dropped_path, path);
    Color c = readTexture(view->texture.texture).at(20, 20);
    EXPECT_TRUE(nearColour(c, r.shown ? RED : LIGHTGRAY, 4)) << show(c);  // .jpg files are written as JPEG
  }
}

// The views overlap at x and y 110..139, and the drop at (120, 120) lies in both. Only the first
// one updated receives it.
TEST(ImageView, DropsGoToTheFirstViewUnderTheMouse) {
  const std::string dir = scratchDir("image_view_two");
  const std::string path = writePng(dir + "/face.png", 2, 2, BLUE);
  struct Counter {
    int drops = 0;
  };
  auto counter = std::make_shared<Counter>();
  Closure<ImageView> count{[](ImageView&, void* env) { static_cast<Counter*>(env)->drops++; }, counter};
  auto first = newImageView(PointI64{100, 100}, PointI64{0, 0}, SizeI64{40, 40}, LIGHTGRAY, true);
  auto second = newImageView(PointI64{110, 110}, PointI64{0, 0}, SizeI64{40, 40}, LIGHTGRAY, true);
  setOnDrop(*first, count);
  setOnDrop(*second, count);
  rlInjectFileDrop(path.c_str(), 120, 120);
  applyInput();
  updateImageView(*first);
  updateImageView(*second);
  EXPECT_EQ(counter->drops, 1);
  EXPECT_EQ(first->dropped_path, path);
  EXPECT_EQ(second->dropped_path, "");

  // Not an existing file: consumed with no event. Outside every view: stays pending.
  rlInjectFileDrop(dir.c_str(), 120, 120);
  applyInput();
  updateImageView(*first);
  EXPECT_EQ(counter->drops, 1);
  EXPECT_FALSE(IsFileDropped());
  rlInjectFileDrop(path.c_str(), 500, 500);
  applyInput();
  updateImageView(*first);
  EXPECT_TRUE(IsFileDropped());
  // The mouse is over the hidden view, yet the pending drop is left for another widget.
  second->visible = false;  // a hidden view takes nothing
  mouseTo(120, 120);
  updateImageView(*second);
  EXPECT_TRUE(IsFileDropped());
  // Leaves no pending drop for the tests that follow.
  ClearDroppedFiles();
}

TEST(ImageView, MovingQueuesOneMoveHandledInTheSameUpdate) {
  auto view = newImageView(PointI64{100, 100}, PointI64{0, 0}, SizeI64{40, 40}, LIGHTGRAY, true);
  mouseTo(900, 700);
  // The move is seen and handled within this one update: prev_x takes the new x and the queue ends
  // up empty.
  view->x = 130;
  updateImageView(*view);
  EXPECT_EQ(view->prev_x, 130);
  EXPECT_EQ(view->events.count, 0);
  frame([&] {
    drawImageView(*view);
    Pixels px = readScreen();
    EXPECT_TRUE(sameColour(px.at(130, 100), LIGHTGRAY));
    // The view now starts at x 130, and the column just left of it shows the cleared black
    // background.
    EXPECT_TRUE(sameColour(px.at(129, 100), BLACK));
  });
}

TEST(Slider, TrackClickMapsTheMouseToTheKnob) {
  auto s = newHorizontalSlider(PointI64{100, 500}, PointI64{0, 0}, SizeI64{1000, 8}, 42, 24, true);
  // Travel is track minus knob width, 1000 - 24. The knob's 42 height over the 8-pixel track
  // centres it (42 - 8) / 2 = 17 pixels higher.
  ASSERT_EQ(s->travel_x, 976);
  EXPECT_EQ(s->knob->y, 500 - 17);  // a taller knob is centred across the track
  EXPECT_EQ(knobTravel(*s), 976);
  struct Row {
    float mouse_x;
    bool on_track;
    int64_t knob_x;
    double value;
  };
  const Row rows[] = {
      {588.5f, true, 588, 0.5},      // 100 + trunc(976 x 488.5 / 976)
      {99.5f, false, 588, 0.5},      // left of the track: nothing
      {1100.0f, true, 1076, 1.0},    // the track's right edge: past the travel, clamped
      {100.0f, true, 100, 0.0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mouse_x);
    pressAt(r.mouse_x, 504);
    updateSlider(*s);
    releaseLeft();
    // A track click reads true only once; the second read shows it was consumed.
    EXPECT_EQ(consumeTrackClick(*s), r.on_track);
    EXPECT_FALSE(consumeTrackClick(*s));
    EXPECT_EQ(s->knob->x, r.knob_x);
    EXPECT_NEAR(getSliderValue(*s), r.value, 1e-3);
    updateSlider(*s);  // ends the drag request the press on the knob may have made
  }
}

TEST(Slider, SetValueClampsAndValueReadsTheKnob) {
  auto s = newHorizontalSlider(PointI64{100, 500}, PointI64{0, 0}, SizeI64{1000, 8}, 42, 24, false);
  struct Row {
    double in;
    int64_t knob_x;
    double value;
  };
  const double nan = std::nan("");
  // Values are clamped to 0..1 and NaN reads as 0. So 1.7 gives 100 + 976, 0.25 gives 100 + 244 =
  // 344 and NaN gives 100.
  const Row rows[] = {{1.7, 1076, 1.0}, {-1.0, 100, 0.0}, {0.25, 344, 0.25}, {nan, 100, 0.0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    setSliderValue(*s, r.in);
    EXPECT_EQ(s->knob->x, r.knob_x);
    EXPECT_DOUBLE_EQ(getSliderValue(*s), r.value);
  }
  // A vertical 700-long track with a 100-long knob has 600 of travel, so 0.5 places the knob 300
  // below the top.
  auto v = newSlider(PointI64{10, 10}, PointI64{0, 0}, SizeI64{20, 700}, 100, 20, true, false, false);
  setSliderValue(*v, 0.5);
  EXPECT_EQ(v->knob->y, 10 + 300);
  EXPECT_DOUBLE_EQ(scrollValue(*v), 0.5);
}

TEST(Slider, ZeroOrNegativeTravelReadsZero) {
  struct Row {
    const char* what;
    bool horizontal;
    int64_t length, knob;
  };
  // Travel here is 20 - 24 = -4, 24 - 24 = 0, 700 - 700 = 0 and 700 - 800 = -100. None of these
  // may divide into a value, so each reads 0.
  const Row rows[] = {{"video narrower than the knob", true, 20, 24},
                      {"knob as wide as the track", true, 24, 24},
                      {"scrollbar knob as long as the window", false, 700, 700},
                      {"scrollbar knob longer than the window", false, 700, 800}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    auto s = r.horizontal ? newHorizontalSlider(PointI64{100, 500}, PointI64{0, 0}, SizeI64{r.length, 8}, 42, r.knob,
                                                true)
                          : newSlider(PointI64{100, 50}, PointI64{0, 0}, SizeI64{20, r.length}, r.knob, 20, true,
                                      false, false);
    EXPECT_EQ(knobTravel(*s), 0);
    EXPECT_EQ(getSliderValue(*s), 0.0);
    EXPECT_EQ(scrollValue(*s), 0.0);
    setSliderValue(*s, 0.7);
    EXPECT_EQ(getSliderValue(*s), 0.0);
    // A click on the track and a drag leave the value at 0.
    const float mx = r.horizontal ? 110.0f : 110.0f, my = r.horizontal ? 504.0f : 300.0f;
    pressAt(mx, my);
    frame([&] {
      updateSlider(*s);
      drawSlider(*s);
    });
    EXPECT_EQ(getSliderValue(*s), 0.0);
    mouseTo(mx + 300, my + 300);
    frame([&] {
      updateSlider(*s);
      drawSlider(*s);
    });
    EXPECT_EQ(getSliderValue(*s), 0.0);
    EXPECT_EQ(scrollValue(*s), 0.0);
    releaseLeft();
    // Releases the button so the next row starts without a drag.
    frame([&] { updateSlider(*s); });
  }
}

TEST(Slider, KnobDragStartsOneFrameAfterThePressAndStaysInTheTravel) {
  auto s = newHorizontalSlider(PointI64{100, 500}, PointI64{0, 0}, SizeI64{1000, 8}, 42, 24, false);
  auto step = [&] {
    frame([&] {
      updateSlider(*s);
      drawSlider(*s);
    });
  };
  // The knob spans x 100..123 and y 483..524 and the track y 500..507, so (110, 490) is on the
  // knob only.
  pressAt(110, 490);  // on the knob, above the track
  step();
  EXPECT_FALSE(isKnobDragged(*s));
  step();
  EXPECT_TRUE(isKnobDragged(*s));
  struct Row {
    float mouse_x;
    int64_t knob_x;
  };
  // The knob keeps the 10-pixel grab offset (110 - 100), so mouse x 400 gives 390. 2000 clamps to
  // 100 + 976, and 0 clamps to the track start.
  const Row rows[] = {{400.0f, 390}, {2000.0f, 1076}, {0.0f, 100}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mouse_x);
    mouseTo(r.mouse_x, 300);  // the drag goes on wherever the mouse goes
    step();
    EXPECT_EQ(s->knob->x, r.knob_x);
  }
  releaseLeft();
  step();
  EXPECT_FALSE(isKnobDragged(*s));
}

TEST(Slider, OnlyAPressThatBeganOnTheKnobDragsIt) {
  // The seek bar (knob 24 x 42 at x 100..123, y 483..524, over a track at y 500..507) and a window's scrollbar
  // (knob 20 x 200 at y 36..235 of a track 700 long). The button goes down at `press` and stays down `hold` frames
  // (0: up in the frame it went down); from the second frame on the mouse is 200 pixels further along the axis.
  struct Row {
    const char* name;
    bool scrollbar;
    float press_x, press_y;
    int hold;
    bool drags;
    int64_t jump = -1;                       // where a click on the track puts the knob (-1: no click)
    float slide_x = -1.0f, slide_y = -1.0f;  // where the held button goes in the second frame (-1: nowhere)
  };
  // A press on the knob where it overlaps the track also counts as a track click: the knob's
  // leading edge jumps to the mouse, for example to 110 for x 110.5. A press above the track gives
  // no click.
  const Row rows[] = {
      {"track, up at once", false, 600.5f, 504.0f, 0, false, 600},
      {"track, held 1 frame", false, 600.5f, 504.0f, 1, false, 600},
      {"track, held 2 frames", false, 600.5f, 504.0f, 2, false, 600},
      {"track, held 6 frames", false, 600.5f, 504.0f, 6, false, 600},
      {"track beside the knob, held 6 frames", false, 130.5f, 504.0f, 6, false, 130},
      {"knob over the track, held 2 frames", false, 110.5f, 504.0f, 2, true, 110},
      {"knob above the track, held 2 frames", false, 110.0f, 490.0f, 2, true},
      {"knob above the track, held 6 frames", false, 110.0f, 490.0f, 6, true},
      {"pressed off the slider, then held over the knob", false, 110.0f, 600.0f, 6, false, -1, 110.0f, 490.0f},
      {"scrollbar knob, held 2 frames", true, 390.0f, 100.5f, 2, true, 100},
      {"scrollbar track, held 6 frames", true, 390.0f, 500.5f, 6, false, 500},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto s = r.scrollbar ? newSlider(PointI64{380, 36}, PointI64{0, 0}, SizeI64{20, 700}, 200, 20, true, false, false)
                         : newHorizontalSlider(PointI64{100, 500}, PointI64{0, 0}, SizeI64{1000, 8}, 42, 24, true);
    auto along = [&] { return r.scrollbar ? s->knob->y : s->knob->x; };
    const int64_t start = along();
    bool dragged = false;
    int held = 0;
    auto step = [&] {
      frame([&] {
        updateSlider(*s);
        drawSlider(*s);
      });
      dragged = dragged || isKnobDragged(*s);
      held += 1;
    };
    rlInjectMouseMove(r.press_x, r.press_y);
    rlInjectMouseButton(0, true);
    // Both edges go in before one input poll, so hold 0 is a press and release inside the first
    // frame.
    if (r.hold == 0) rlInjectMouseButton(0, false);
    applyInput();
    step();
    EXPECT_EQ(consumeTrackClick(*s), r.jump >= 0);
    EXPECT_EQ(along(), r.jump >= 0 ? r.jump : start) << "the knob jumps under the mouse on a click on the track";
    if (r.slide_x >= 0.0f) {
      mouseTo(r.slide_x, r.slide_y);
      step();
    }
    const int64_t before = along();
    // For holds of two frames or more, the mouse moves 200 along the slider's axis before the
    // remaining frames. Only a drag started on the knob follows it the full 200.
    if (r.hold >= 2) {
      const Vector2 m = GetMousePosition();
      mouseTo(m.x + (r.scrollbar ? 0.0f : 200.0f), m.y + (r.scrollbar ? 200.0f : 0.0f));
    }
    while (held < r.hold) step();
    EXPECT_EQ(isKnobDragged(*s), r.drags);
    EXPECT_EQ(along() - before, r.drags ? 200 : 0) << "a dragged knob follows the mouse, another stays";
    releaseLeft();
    step();
    EXPECT_FALSE(isKnobDragged(*s));
    EXPECT_EQ(dragged, r.drags);
    EXPECT_FALSE(consumeTrackClick(*s)) << "one click";
  }
}

TEST(Slider, MovedSliderTakesItsKnobAndNoTrackClick) {
  // At value 0.5 the knob starts at 100 + 488 = 588, y 483.
  auto s = newHorizontalSlider(PointI64{100, 500}, PointI64{0, 0}, SizeI64{1000, 8}, 42, 24, false);
  setSliderValue(*s, 0.5);
  s->x = 150;
  s->y = 520;
  // The moved track covers y 520..527, which holds y 524; the old one covered 500..507. No click
  // is reported in the update that moves the slider.
  pressAt(600, 524);
  updateSlider(*s);
  releaseLeft();
  EXPECT_FALSE(consumeTrackClick(*s));
  // The knob keeps its place on the track and shifts with the slider: 588 + 50 and 483 + 20. The
  // value stays 0.5.
  EXPECT_EQ(s->knob->x, 588 + 50);
  EXPECT_EQ(s->knob->y, 483 + 20);
  EXPECT_EQ(s->knob->origin_x, 150);
  EXPECT_EQ(s->track->x, 150);
  EXPECT_DOUBLE_EQ(getSliderValue(*s), 0.5);
}

TEST(Slider, HoverHandlerAndKnobTint) {
  auto s = newHorizontalSlider(PointI64{100, 500}, PointI64{0, 0}, SizeI64{1000, 8}, 42, 24, false);
  auto hovers = std::make_shared<int>(0);
  setSliderOnHover(*s, Closure<Slider>{[](Slider&, void* env) { ++*static_cast<int*>(env); }, hovers});
  mouseTo(600, 504);
  updateSlider(*s);
  EXPECT_EQ(*hovers, 1);
  // y 520 is below the track's rows 500..507, so no new hover.
  mouseTo(600, 520);  // off the track
  updateSlider(*s);
  EXPECT_EQ(*hovers, 1);
  mouseTo(110, 490);  // over the knob only
  frame([&] {
    drawSlider(*s);
    Color c = readScreen().at(105, 485);
    // The hovered knob is its blue texture multiplied by (30, 151, 255); with raylib's BLUE that
    // gives about (0, 72, 241).
    EXPECT_TRUE(nearColour(c, tinted(BLUE, Color{30, 151, 255, 255}), 1)) << show(c);
  });
}

TEST(Slider, ProgressFillEndsWhereTheKnobStarts) {
  auto s = newHorizontalSlider(PointI64{100, 500}, PointI64{0, 0}, SizeI64{1000, 8}, 42, 24, true);
  // Travel is 976, so 0.25 fills trunc(976 * 0.25) = 244 columns, track x 0..243 or screen x
  // 100..343.
  setSliderValue(*s, 0.25);  // knob at 344
  mouseTo(900, 700);
  frame([&] {
    // The first frame places and repaints the track; only the second frame shows the new fill on
    // screen.
    updateSlider(*s);  // puts the track at the slider's position
    drawSlider(*s);    // repaints the track for the next frame
  });
  frame([&] {
    updateSlider(*s);
    drawSlider(*s);
    Pixels px = readScreen();
    EXPECT_TRUE(sameColour(px.at(100, 504), BLUE)) << show(px.at(100, 504));
    EXPECT_TRUE(sameColour(px.at(343, 504), BLUE)) << show(px.at(343, 504));
    EXPECT_TRUE(sameColour(px.at(400, 504), DARKGRAY)) << show(px.at(400, 504));
  });
  Pixels track = readTexture(s->track->texture.texture);
  EXPECT_TRUE(sameColour(track.at(243, 7), BLUE));
  EXPECT_TRUE(sameColour(track.at(244, 0), DARKGRAY));
  setSliderValue(*s, 0.0);
  // A zero fill leaves even column 0 of the track texture in the empty colour.
  fillProgress(*s, 0.0);
  EXPECT_TRUE(sameColour(readTexture(s->track->texture.texture).at(0, 0), DARKGRAY));
}

TEST(Slider, ProgressFillIsRepaintedOnlyWhenItChanges) {
  // Travel 976: value v fills trunc(976 v) columns of the track.
  auto s = newHorizontalSlider(PointI64{10, 600}, PointI64{0, 0}, SizeI64{1000, 8}, 42, 24, true);
  mouseTo(900, 100);
  struct Step {
    const char* name;
    double value;
    bool repainted;
    int64_t filled;  // BLUE columns of the track texture after the frame
  };
  // 0.2502 * 976 = 244.2 still truncates to 244 columns, so no repaint. 0.5 gives 488, 0.125 gives
  // 122, and 0 clears the fill.
  const Step steps[] = {
      {"first fill", 0.25, true, 244},     {"same value", 0.25, false, 244},
      {"same columns", 0.2502, false, 244}, {"grows", 0.5, true, 488},
      {"shrinks", 0.125, true, 122},         {"empty", 0.0, true, 0},
      {"empty again", 0.0, false, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    setSliderValue(*s, step.value);
    RlWorkCounters before = rlWorkCounters();
    frame([&] {
      updateSlider(*s);
      drawSlider(*s);
    });
    RlWorkCounters after = rlWorkCounters();
    // A repaint is detected from the renderer's texture-update counter moving during the frame.
    EXPECT_EQ(after.texture_updates > before.texture_updates, step.repainted);
    Pixels track = readTexture(s->track->texture.texture);
    if (step.filled > 0) {
      EXPECT_TRUE(sameColour(track.at(static_cast<int>(step.filled) - 1, 4), BLUE));
    }
    EXPECT_TRUE(sameColour(track.at(static_cast<int>(step.filled), 4), DARKGRAY));
  }
  // A frame that repeats the one before draws nothing anew.
  RlWorkCounters before = rlWorkCounters();
  frame([&] {
    updateSlider(*s);
    drawSlider(*s);
  });
  // An unchanged frame presents no new pixels, so the presented-pixel counter stays where it was.
  EXPECT_EQ(rlWorkCounters().presented_pixels, before.presented_pixels);
}
