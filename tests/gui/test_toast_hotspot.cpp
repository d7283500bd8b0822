// Message line timing and drawing; hotspot bar marks, clipping and batched repaints.
#include "gui_test_support.h"

#include "gui/hotspot_bar.h"
#include "gui/toast.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace guitest;

namespace {

// Whether the toast's bar shows on screen in a frame with updateToast and drawToast.
bool toastFrame(Toast& t) {
  bool shown = false;
  frame([&] {
    updateToast(t);
    drawToast(t);
    shown = sameColour(readScreen().at(static_cast<int>(t.x) + 1, static_cast<int>(t.y) + 1), YELLOW);
  });
  return shown;
}

}  // namespace

TEST(Toast, FrameCountFollowsTheFrameRateClampedTo24And40) {
  for (int i = 0; i < 35; ++i) frame([] {});
  // The rate only changes at EndDrawing, so it is fixed for these calls.
  const int fps = GetFPS();
  ASSERT_GT(fps, 0);
  const int64_t rate = std::clamp(fps, 24, 40);
  EXPECT_EQ(toastFrames(4000.0), 4 * rate);  // 96 at 24 frames per second or less, 160 at 40 or more
  EXPECT_GE(toastFrames(4000.0), 96);
  EXPECT_LE(toastFrames(4000.0), 160);
  EXPECT_EQ(toastFrames(0.0), 0);
  EXPECT_EQ(toastFrames(1250.0), rate * 5 / 4);
}

TEST(Toast, MessagesShowInOrderWithOneBlankFrameBetween) {
  auto t = newToast(PointI64{300, 20}, PointI64{0, 0}, SizeI64{600, 36}, "", false, 300.0, YELLOW);
  mouseTo(900, 700);
  EXPECT_FALSE(toastFrame(*t));  // nothing pending: nothing drawn
  postToast(*t, "first");
  postToast(*t, "second");
  postToast(*t, "third");
  // Per frame: the text on screen, or "" for a blank frame. Each message's frame count is the one computed when
  // it was taken (the frame rate of that moment).
  std::vector<std::string> seen, expected;
  std::vector<int64_t> counts;
  for (int i = 0; i < 3 * 13 + 6; ++i) {
    const bool shown = toastFrame(*t);
    if (shown && t->frame_count == 1) counts.push_back(t->frames_to_show);
    seen.push_back(shown ? t->text : "");
  }
  ASSERT_EQ(counts.size(), 3u);
  const char* texts[3] = {"first", "second", "third"};
  for (int m = 0; m < 3; ++m) {
    EXPECT_GT(counts[m], 0);
    for (int64_t i = 0; i < counts[m]; ++i) expected.push_back(texts[m]);
    expected.push_back("");
  }
  while (expected.size() < seen.size()) expected.push_back("");
  expected.resize(seen.size());
  EXPECT_EQ(seen, expected);
}

TEST(Toast, ZeroDurationDropsOneMessagePerFrameUnseen) {
  auto t = newToast(PointI64{300, 20}, PointI64{0, 0}, SizeI64{600, 36}, "", false, 0.0, YELLOW);
  postToast(*t, "a");
  postToast(*t, "b");
  mouseTo(900, 700);
  EXPECT_FALSE(toastFrame(*t));
  EXPECT_EQ(t->text, "a");
  EXPECT_EQ(t->pending.size(), 1u);
  EXPECT_FALSE(toastFrame(*t));
  EXPECT_EQ(t->text, "b");
  EXPECT_TRUE(t->pending.empty());
  EXPECT_FALSE(t->showing);
}

TEST(Toast, ShortTextIsCentred) {
  auto t = newToast(PointI64{300, 20}, PointI64{0, 0}, SizeI64{600, 36}, "Id", true, 4000.0, YELLOW);
  const SizeI64 m = measureText(*t->font, "Id", 0);
  frame([&] {
    drawToast(*t);
    Pixels px = readScreen();
    const int cx = 300 + static_cast<int>((600 - m.w) / 2);
    // No text left of the centred span; some inside it.
    EXPECT_EQ(countDiffering(px, 300, 20, cx - 1, 56, YELLOW), 0);
    EXPECT_GT(countDiffering(px, cx, 20, cx + static_cast<int>(m.w), 56, YELLOW), 10);
  });
}

// A message wider than its bar shows whole: on as many centred lines as it needs, inside the bar, and the bar inside
// the window. Drawn on WHITE, so that text outside the bar would show.
TEST(Toast, LongTextShowsWholeInsideTheBarAndTheWindow) {
  const std::string failure = "Could not open the stream: Invalid data found when processing input";
  std::string path = "Could not open the video: not a regular file: /tmp/";
  for (int i = 0; i < 90; ++i) path += static_cast<char>('a' + i % 26);
  std::string longest = failure;
  for (int i = 0; i < 3; ++i) longest += " " + failure;
  struct Row {
    const char* what;
    int64_t x, width;
    std::string text;
  };
  const Row rows[] = {
      {"the failure in a 600 px bar", 300, 600, failure},
      {"a path longer than the bar", 300, 600, path},
      {"a bar that runs past the window's right edge", 800, 600, failure},
      {"a bar wider than the window", 0, 1400, longest},
      {"a short text in a bar past the window's edge", 800, 600, "Id"},
  };
  auto withoutSpaces = [](std::string s) {
    s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
    return s;
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    auto t = newToast(PointI64{r.x, 20}, PointI64{0, 0}, SizeI64{r.width, 36}, r.text, true, 4000.0, YELLOW);
    const ToastLayout layout = layoutToast(*t, SCREEN_W);
    EXPECT_GE(layout.x, 0);
    EXPECT_LE(layout.x + layout.width, SCREEN_W);
    EXPECT_EQ(layout.width, std::min<int64_t>(r.width, SCREEN_W));
    // Every character is on a line (the spaces at the breaks aside), in order; every line fits the bar.
    std::string joined;
    for (const std::string& line : layout.lines) {
      joined += line;
      EXPECT_LE(measureText(*t->font, line, 0).w, layout.width - 2 * TOAST_TEXT_MARGIN) << line;
    }
    EXPECT_EQ(withoutSpaces(joined), withoutSpaces(r.text));
    const int x0 = static_cast<int>(layout.x), y0 = static_cast<int>(layout.y);
    const int x1 = static_cast<int>(layout.x + layout.width), y1 = static_cast<int>(layout.y + layout.height);
    EXPECT_GE(layout.text_y + static_cast<int64_t>(layout.lines.size()) * layout.line_height, 0);
    EXPECT_LE(layout.text_y + static_cast<int64_t>(layout.lines.size()) * layout.line_height, y1);
    frame([&] {
      ClearBackground(WHITE);
      drawToast(*t);
      Pixels px = readScreen();
      // Nothing outside the bar.
      EXPECT_EQ(countDiffering(px, 0, 0, SCREEN_W, y0, WHITE), 0);
      EXPECT_EQ(countDiffering(px, 0, y1, SCREEN_W, SCREEN_H, WHITE), 0);
      EXPECT_EQ(countDiffering(px, 0, y0, x0, y1, WHITE), 0);
      EXPECT_EQ(countDiffering(px, x1, y0, SCREEN_W, y1, WHITE), 0);
      // The bar's corners, the last row's included.
      EXPECT_TRUE(sameColour(px.at(x0, y0), YELLOW)) << show(px.at(x0, y0));
      EXPECT_TRUE(sameColour(px.at(x1 - 1, y1 - 1), YELLOW)) << show(px.at(x1 - 1, y1 - 1));
      // Each line drawn centred in its row from its first character to its last.
      for (size_t i = 0; i < layout.lines.size(); ++i) {
        SCOPED_TRACE(layout.lines[i]);
        const std::string& line = layout.lines[i];
        const int w = static_cast<int>(measureText(*t->font, line, 0).w);
        const int first = static_cast<int>(measureText(*t->font, line.substr(0, 1), 0).w);
        const int last = static_cast<int>(measureText(*t->font, line.substr(line.size() - 1), 0).w);
        const int left = x0 + (x1 - x0 - w) / 2;
        const int top = static_cast<int>(layout.text_y + static_cast<int64_t>(i) * layout.line_height);
        const int bottom = top + static_cast<int>(layout.line_height);
        EXPECT_EQ(countDiffering(px, x0, top, left - 1, bottom, YELLOW), 0);
        EXPECT_GT(countDiffering(px, left, top, left + first, bottom, YELLOW), 5);
        EXPECT_GT(countDiffering(px, left + w - last, top, left + w, bottom, YELLOW), 5);
        EXPECT_EQ(countDiffering(px, left + w + 1, top, x1, bottom, YELLOW), 0);
      }
    });
  }
}

TEST(HotspotBar, BlankBarDrawsNothing) {
  auto bar = newHotspotBar(PointI64{10, 600}, PointI64{0, 0}, SizeI64{500, 42}, BLANK, 28, 8, true);
  frame([&] {
    ClearBackground(RAYWHITE);
    drawHotspotBar(*bar);
    EXPECT_EQ(countDiffering(readScreen(), 0, 590, 600, 650, RAYWHITE), 0);
  });
}

TEST(HotspotBar, MarksAtTheEdgesStayInsideTheBar) {
  struct Row {
    const char* what;
    int64_t x, y;
    int64_t painted;  // pixels of the mark inside the bar
  };
  // Bar 100 x 42, marks 8 x 28.
  const Row rows[] = {{"right edge", 92, 7, 8 * 28},
                      {"x = W (time past the end)", 100, 7, 0},
                      {"partly past the right edge", 96, 7, 4 * 28},
                      {"y = H", 0, 42, 0},
                      {"bottom overhang", 0, 30, 8 * 12},
                      {"left of the bar", -4, 7, 4 * 28}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    auto bar = newHotspotBar(PointI64{10, 600}, PointI64{0, 0}, SizeI64{100, 42}, BLANK, 28, 8, true);
    addHotspotMarker(*bar, HotspotMarker{r.x, r.y, 3, RED});
    ASSERT_EQ(bar->markers.size(), 1u);
    Pixels tex = readTexture(bar->texture.texture);
    EXPECT_EQ(countDiffering(tex, 0, 0, 100, 42, BLANK), r.painted);
    // The CPU copy matches the texture.
    for (int y = 0; y < 42; ++y)
      for (int x = 0; x < 100; ++x) {
        const uint8_t* p = bar->pixels.data() + (y * 100 + x) * 4;
        ASSERT_TRUE(sameColour(tex.at(x, y), Color{p[0], p[1], p[2], p[3]}));
      }
  }
}

TEST(HotspotBar, RepaintingManyMarksMatchesPaintingThemOneByOne) {
  auto batched = newHotspotBar(PointI64{0, 0}, PointI64{0, 0}, SizeI64{976, 42}, BLANK, 28, 8, true);
  auto single = newHotspotBar(PointI64{0, 0}, PointI64{0, 0}, SizeI64{976, 42}, BLANK, 28, 8, true);
  const Color colours[3] = {PURPLE, ORANGE, YELLOW};
  // Overlapping marks of three persons, some at the bar's edges.
  for (int i = 0; i < 3000; ++i) {
    const int64_t person = i % 3;
    const HotspotMarker m{(i * 7) % 980 - 2, 7, person, colours[person]};
    addHotspotMarker(*batched, m);
    addHotspotMarker(*single, m);
  }
  for (int64_t person : {int64_t{1}, int64_t{-1}, int64_t{2}}) {
    SCOPED_TRACE(person);
    repaintHotspotMarkers(*batched, person);
    for (const HotspotMarker& m : single->markers) {
      paintHotspotMarker(*single, m, person < 0 || m.person_index == person ? m.color : BLANK);
    }
    Pixels a = readTexture(batched->texture.texture);
    Pixels b = readTexture(single->texture.texture);
    ASSERT_EQ(std::memcmp(a.owned.image.data, b.owned.image.data, 976 * 42 * 4), 0);
    EXPECT_EQ(batched->markers.size(), 3000u);  // marks are never removed
    EXPECT_TRUE(sameColour(batched->markers[1].color, ORANGE));  // nor recoloured
  }
  // Person 2 shown alone: no PURPLE or ORANGE left anywhere.
  Pixels last = readTexture(batched->texture.texture);
  for (int x = 0; x < 976; ++x) {
    ASSERT_FALSE(sameColour(last.at(x, 20), PURPLE));
    ASSERT_FALSE(sameColour(last.at(x, 20), ORANGE));
  }
}

TEST(HotspotBar, ZeroOrNegativeWidthHasNoTextureAndPaintsNothing) {
  for (int64_t width : {int64_t{0}, int64_t{-4}}) {
    SCOPED_TRACE(width);
    auto bar = newHotspotBar(PointI64{10, 600}, PointI64{0, 0}, SizeI64{width, 42}, BLANK, 28, 8, true);
    EXPECT_EQ(bar->texture.texture.id, 0u);
    addHotspotMarker(*bar, HotspotMarker{0, 7, 0, RED});
    repaintHotspotMarkers(*bar, -1);
    EXPECT_EQ(bar->markers.size(), 1u);
    frame([&] { drawHotspotBar(*bar); });
  }
}

TEST(HotspotBar, AssigningANewBarReleasesTheOldOne) {
  std::shared_ptr<HotspotBar> slot;
  assignHotspotBar(slot, newHotspotBar(PointI64{0, 0}, PointI64{0, 0}, SizeI64{50, 42}, BLANK, 28, 8, true));
  addHotspotMarker(*slot, HotspotMarker{0, 7, 0, RED});
  std::weak_ptr<HotspotBar> old = slot;
  assignHotspotBar(slot, newHotspotBar(PointI64{0, 0}, PointI64{0, 0}, SizeI64{60, 42}, BLANK, 28, 8, true));
  EXPECT_TRUE(old.expired());
  EXPECT_TRUE(slot->markers.empty());
  releaseHotspotBar(slot);
  EXPECT_FALSE(slot);
}
