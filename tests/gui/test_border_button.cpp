// Border geometry and close control; Button sizing, one-frame-late events, hover and handlers.
#include "gui_test_support.h"

#include "gui/border.h"
#include "gui/button.h"

using namespace guitest;

// Owner 400 x 700 with a 36-pixel top and 2-pixel other sides. The texture is 400 + 2 + 2 = 404
// wide and 700 + 36 + 2 = 738 tall, and it sits 2 left of and 36 above the owner.
TEST(Border, GeometryOfAWindowFrameWithCloseControl) {
  auto border = newBorder(SizeI64{400, 700}, PointI64{0, 0}, 2, DARKGRAY, true, true, true, true, 36, 2, 2, 2, 2, true);
  EXPECT_EQ(border->rel_x, -2);
  EXPECT_EQ(border->rel_y, -36);
  EXPECT_EQ(border->texture.texture.width, 404);
  EXPECT_EQ(border->texture.texture.height, 738);
  EXPECT_EQ(border->handle_w, 399);
  EXPECT_EQ(border->handle_h, 36);
  ASSERT_TRUE(border->close_control);
  EXPECT_EQ(border->close_control->icon_id, 128);
  EXPECT_EQ(border->close_control->width, 32);
  EXPECT_EQ(border->close_control->height, 32);
  border->x = 100;
  border->y = 50;
  updateBorder(*border);
  EXPECT_EQ(border->close_control->x, 100 + 368);
  EXPECT_EQ(border->close_control->y, 50);

  // Bands in the colour (alpha included), the inside transparent.
  Pixels px = readTexture(border->texture.texture);
  struct Row {
    int x, y;
    Color c;
  };
  // Probes: the outer corner (0, 0), the right end of the top band (403, 35), the left band (1,
  // 400), the right band (402, 400) and the bottom band (200, 736). The first and last inside
  // pixels are (2, 36) and (401, 735), and (200, 400) is the centre.
  const Row rows[] = {{0, 0, DARKGRAY},  {403, 35, DARKGRAY}, {1, 400, DARKGRAY}, {402, 400, DARKGRAY},
                      {200, 736, DARKGRAY}, {2, 36, BLANK},   {401, 735, BLANK},   {200, 400, BLANK}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.x << ", " << r.y);
    EXPECT_TRUE(sameColour(px.at(r.x, r.y), r.c)) << show(px.at(r.x, r.y));
  }
}

// The top band here is 2 pixels, smaller than the 32-pixel control. The border is still built,
// just without a close control, and a warning is printed.
TEST(Border, TopTooSmallForTheControlWarnsAndHasNone) {
  CapturedOutput out;
  auto border = newBorder(SizeI64{200, 30}, PointI64{0, 0}, 2, BLACK, true, true, true, true, 2, 2, 2, 2, 2, true);
  EXPECT_FALSE(border->close_control);
  EXPECT_EQ(out.text(), "[WARNING]: top border size: 2 is not enough to accomodate border controls of size: 32\n");
}

// With every side off, the texture is exactly the owner's 30 x 20, with no offset and no drag
// handle, and not one pixel is painted.
TEST(Border, EverySideOffIsTheOwnerSizeAndTransparent) {
  auto border = newBorder(SizeI64{30, 20}, PointI64{0, 0}, 0, RED, false, false, false, false, 5, 5, 5, 5, 2, false);
  EXPECT_EQ(border->texture.texture.width, 30);
  EXPECT_EQ(border->texture.texture.height, 20);
  EXPECT_EQ(border->rel_x, 0);
  EXPECT_EQ(border->handle_h, 0);
  Pixels px = readTexture(border->texture.texture);
  EXPECT_EQ(countDiffering(px, 0, 0, 30, 20, BLANK), 0);
}

TEST(Border, CloseControlClickBecomesARequestOneUpdateLater) {
  auto border = newBorder(SizeI64{400, 700}, PointI64{0, 0}, 2, DARKGRAY, true, true, true, true, 36, 2, 2, 2, 2, true);
  border->x = 100;
  border->y = 50;
  // (470, 60) lies inside the 32 x 32 control that starts at (468, 50).
  updateBorder(*border);  // places the control at (468, 50)
  pressAt(470, 60);
  // The press only queues a request; the flag is set by the update after it.
  updateBorder(*border);
  EXPECT_FALSE(border->close_requested);  // queued only
  releaseLeft();
  updateBorder(*border);
  EXPECT_TRUE(border->close_requested);
  updateBorder(*border);  // cleared at the next update whether read or not
  EXPECT_FALSE(takeCloseRequest(*border));

  // The hover square shows under the icon only while the mouse is over the control.
  mouseTo(470, 60);
  // (468, 50) is the control's top-left pixel. It is red under the icon while hovered and shows
  // the band colour once the mouse is away.
  frame([&] {
    drawBorder(*border);
    EXPECT_TRUE(sameColour(readScreen().at(468, 50), RED));
  });
  mouseTo(300, 300);
  frame([&] {
    drawBorder(*border);
    EXPECT_TRUE(sameColour(readScreen().at(468, 50), DARKGRAY));
  });
}

namespace {

// Shared between both handlers of a button, so one object counts its clicks and hovers.
struct Counter {
  int clicks = 0;
  int hovers = 0;
};

// The lambdas capture nothing, which lets them be plain functions. The counter arrives through env
// and is cast back to Counter*.
Closure<Button> countClicks(const std::shared_ptr<Counter>& c) {
  return Closure<Button>{[](Button&, void* env) { static_cast<Counter*>(env)->clicks++; }, c};
}
Closure<Button> countHovers(const std::shared_ptr<Counter>& c) {
  return Closure<Button>{[](Button&, void* env) { static_cast<Counter*>(env)->hovers++; }, c};
}

// Places every test button at (100, 100) with font size 20, id 7 and a grey background of 60 per
// channel. Only the text, minimum size and border width vary.
std::shared_ptr<Button> makeButton(const std::string& text, SizeI64 min_size, int64_t border_width,
                                   const std::shared_ptr<Counter>& counter) {
  return newButton(PointI64{100, 100}, min_size, PointI64{0, 0}, 1, text, Color{60, 60, 60, 255}, 20,
                   Color{214, 214, 214, 254}, 0, border_width, true, countClicks(counter), countHovers(counter), 7);
}

}  // namespace

TEST(Button, SizeFromMinimumOrText) {
  auto counter = std::make_shared<Counter>();
  // With "Yes" the 240 minimum width wins; the height comes from the text: 3 + 20 + 3.
  auto small = makeButton("Yes", SizeI64{240, 10}, 0, counter);
  EXPECT_EQ(small->width, 240);
  EXPECT_EQ(small->height, 26);  // 3 + 20 + 3
  EXPECT_EQ(small->text_dx, 3);
  EXPECT_EQ(small->text_dy, 3);
  auto wide = makeButton("Register Current frame", SizeI64{20, 10}, 0, counter);
  const SizeI64 text = measureText(*wide->font, "Register Current frame", 0);
  // Text wider than the 20-pixel minimum sets the width: text plus 3 pixels of padding on each
  // side.
  EXPECT_EQ(wide->width, text.w + 6);
  // For the 60-grey background the expected hover colour is 90 grey.
  EXPECT_TRUE(sameColour(wide->hover_colour, Color{90, 90, 90, 255}));
  EXPECT_EQ(wide->id, 7);

  // The background is opaque whatever the colour's alpha; a border width of 0 draws nothing.
  setButtonColour(*small, Color{0, 158, 47, 10});
  EXPECT_TRUE(sameColour(readTexture(small->texture.texture).at(0, 0), Color{0, 158, 47, 255}));
  mouseTo(900, 700);
  frame([&] {
    ClearBackground(WHITE);
    updateButton(*small);
    drawButton(*small);
    Pixels px = readScreen();
    EXPECT_TRUE(sameColour(px.at(100, 100), Color{0, 158, 47, 255}));
    EXPECT_TRUE(sameColour(px.at(99, 99), WHITE));
    // Text starts at (103, 103). More than 20 non-green pixels in the text area show that the
    // label was drawn over the background.
    EXPECT_GT(countDiffering(px, 103, 103, 140, 123, Color{0, 158, 47, 255}), 20);  // "Yes" at (3, 3)
  });
}

TEST(Button, ClickHandlerRunsOneFrameLateAndHoverFollowsTheMouse) {
  auto counter = std::make_shared<Counter>();
  auto b = makeButton("Play/Pause", SizeI64{240, 10}, 2, counter);
  struct Step {
    const char* what;
    int clicks, hovers;
    bool hovered;
  };
  // Frame 1: click -> only button_click queued. Frame 2: click handler, hover queued. Frame 3: hover handled.
  // Frame 4: mouse away -> the hover queued in frame 3 still runs. Frame 5: nothing.
  pressAt(150, 110);
  // The press is only queued here; no handler runs and hovered stays false.
  updateButton(*b);
  EXPECT_EQ(counter->clicks, 0);
  EXPECT_EQ(counter->hovers, 0);
  EXPECT_FALSE(b->hovered);
  releaseLeft();
  const Step steps[] = {{"handler frame", 1, 0, false},
                        {"hover frame", 1, 1, true},
                        {"left, one frame late", 1, 2, true},
                        {"left", 1, 2, false}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(steps[i].what);
    // The mouse leaves before the third update, but the hover queued in the update before still
    // runs.
    if (i == 2) mouseTo(900, 700);
    updateButton(*b);
    EXPECT_EQ(counter->clicks, steps[i].clicks);
    EXPECT_EQ(counter->hovers, steps[i].hovers);
    EXPECT_EQ(b->hovered, steps[i].hovered);
  }
  // The frame follows the button at its update; a hidden button does nothing and its codes wait.
  b->x = 300;
  updateButton(*b);
  // The border follows to x - 2 = 298 for the 2-pixel frame, and the text to x + 3 = 303.
  EXPECT_EQ(b->border->x, 298);
  EXPECT_EQ(b->text_x, 303);
  pressAt(350, 110);
  updateButton(*b);  // click queued
  releaseLeft();
  b->visible = false;
  // While hidden, the queued click is kept and not run; it runs at the first visible update,
  // taking clicks from 1 to 2.
  updateButton(*b);
  EXPECT_EQ(counter->clicks, 1);
  b->visible = true;
  updateButton(*b);
  EXPECT_EQ(counter->clicks, 2);
}

TEST(Button, HoverTintAndFrame) {
  auto counter = std::make_shared<Counter>();
  // The button covers x 100..199 and y 100..125. Its 2-pixel frame is at x 98..99 and 200..201 and
  // y 98..99 and 126..127, and (97, 97) is outside everything.
  auto b = makeButton("No", SizeI64{100, 10}, 2, counter);
  mouseTo(150, 110);
  updateButton(*b);
  updateButton(*b);  // hover handled
  ASSERT_TRUE(b->hovered);
  frame([&] {
    ClearBackground(WHITE);
    drawButton(*b);
    Pixels px = readScreen();
    EXPECT_TRUE(sameColour(px.at(97, 97), WHITE));
    // Hover tints the background: (60 * 90 + 127) / 255 = 21 per channel, within 1 for rounding in
    // the renderer.
    EXPECT_TRUE(nearColour(px.at(190, 124), tinted(Color{60, 60, 60, 255}, Color{90, 90, 90, 255}), 1))
        << show(px.at(190, 124));
    EXPECT_TRUE(sameColour(px.at(98, 98), BLACK));  // frame
    EXPECT_TRUE(sameColour(px.at(201, 127), BLACK));
  });
  mouseTo(900, 700);
  // Hover stays set for one more update after the mouse leaves, then clears.
  updateButton(*b);  // the hover queued before the mouse left still runs
  EXPECT_TRUE(b->hovered);
  updateButton(*b);
  EXPECT_FALSE(b->hovered);
  frame([&] {
    drawButton(*b);
    EXPECT_TRUE(sameColour(readScreen().at(190, 124), Color{60, 60, 60, 255}));
  });
}

// The click is taken off the queue before its handler throws. The exception leaves updateButton,
// and the hover behind it stays queued.
TEST(Button, HandlerErrorsPropagateAndLaterCodesStayQueued) {
  auto b = newButton(PointI64{100, 100}, SizeI64{50, 10}, PointI64{0, 0}, 1, "x", RED, 20, WHITE, 0, 0, true,
                     Closure<Button>{[](Button&, void*) { throw std::runtime_error("handler failed"); }, nullptr},
                     Closure<Button>{}, 0);
  pushEvent(b->events, button_click);
  pushEvent(b->events, button_hover);
  mouseTo(900, 700);
  EXPECT_THROW(updateButton(*b), std::runtime_error);
  EXPECT_EQ(b->events.count, 1);
}

// The stock click handler writes its message to standard output.
TEST(Button, DefaultClickHandlerPrints) {
  CapturedOutput out;
  auto b = newButton(PointI64{100, 100}, SizeI64{50, 10}, PointI64{0, 0}, 1, "x", RED, 20, WHITE, 0, 0, true,
                     Closure<Button>{&defaultButtonClick, nullptr}, Closure<Button>{&defaultButtonHover, nullptr}, 0);
  pushEvent(b->events, button_click);
  mouseTo(900, 700);
  updateButton(*b);
  EXPECT_NE(out.text().find("i am button\n"), std::string::npos);
}
