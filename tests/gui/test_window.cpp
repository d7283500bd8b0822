// Window panel: adding children, growth by rebuild, scrolling, events, close control, dragging and drawing.
#include "gui_test_support.h"

#include "gui/window_ref.h"
#include "platform/errors.h"

using namespace guitest;

namespace {

// A plain window like the application's menu panel.
std::shared_ptr<Window> plainWindow(PointI64 at, SizeI64 size) {
  return newWindow(at, PointI64{0, 0}, size, DARKGRAY, "", 2, 2, 2, 2, 2, true, true, true, true, BLACK, false, false,
                   false, false, false, false);
}

// A scrollable, draggable panel with a close control like the application's database panel.
std::shared_ptr<Window> databasePanel(PointI64 at) {
  return newWindow(at, PointI64{0, 0}, SizeI64{400, 700}, BLACK, "", 2, 2, 36, 2, 2, true, true, true, true, DARKGRAY,
                   false, true, true, true, false, true);
}

// A dialog with a close control.
std::shared_ptr<Window> dialog(PointI64 at) {
  return newWindow(at, PointI64{0, 0}, SizeI64{200, 30}, BLACK, "", 2, 2, 36, 2, 2, true, true, true, true, DARKGRAY,
                   false, true, false, false, false, false);
}

void step(std::shared_ptr<Window>& w) {
  frame([&] {
    updateWindow(w);
    drawWindow(*w);
  });
}

}  // namespace

TEST(Window, AddedButtonGrowsTheWindowThroughARebuild) {
  std::shared_ptr<Window> w = plainWindow(PointI64{50, 60}, SizeI64{200, 30});
  std::shared_ptr<Button> b = addButton(*w, SizeI64{240, 26}, "Yes", 18, 4, 0, 0);
  EXPECT_EQ(b->width, 240);
  EXPECT_EQ(b->height, 26);
  EXPECT_EQ(b->x, 54);
  EXPECT_EQ(b->y, 68);
  EXPECT_EQ(b->rel_x, 4);
  EXPECT_EQ(b->rel_y, 8);
  EXPECT_EQ(w->cursor_y, 34);
  EXPECT_EQ(w->height, 34);
  EXPECT_EQ(w->width, 244);
  EXPECT_EQ(w->texture.texture.width, 200);  // rebuilt at the next update
  EXPECT_EQ(b.use_count(), 2);               // the child's reference and ours

  std::weak_ptr<Window> old = w;
  std::weak_ptr<Border> oldBorder = w->border;
  mouseTo(900, 700);
  step(w);
  EXPECT_TRUE(old.expired());  // the old window was released
  EXPECT_TRUE(oldBorder.expired());
  EXPECT_EQ(w->texture.texture.width, 244);
  EXPECT_EQ(w->texture.texture.height, 34);
  EXPECT_EQ(w->prev_w, 244);
  ASSERT_EQ(w->children.size(), 1u);
  EXPECT_EQ(w->children[0]->button, b);  // the same child widget
  EXPECT_EQ(w->cursor_y, 34);
  EXPECT_EQ(w->border->texture.texture.width, 248);
  // The update went on with the new window: the child was updated in this frame.
  EXPECT_EQ(b->text_x, 57);
}

TEST(Window, RebuildFromAHandlerKeepsEverythingAlive) {
  // A click handler adds a button to its own window: the next update rebuilds the window while children are
  // updated from the copied list; nothing may be used after it is freed.
  struct Env {
    std::shared_ptr<Window>* slot;
    int adds = 0;
  };
  std::shared_ptr<Window> w = plainWindow(PointI64{50, 60}, SizeI64{200, 30});
  auto env = std::make_shared<Env>();
  env->slot = &w;
  std::shared_ptr<Button> adder = addButton(*w, SizeI64{100, 26}, "Add", 18, 4, 0, 0);
  setOnClick(adder->on_click, Closure<Button>{[](Button&, void* e) {
                                                auto* env = static_cast<Env*>(e);
                                                addButton(**env->slot, SizeI64{300, 26}, "More", 18, 4, 0, 1);
                                                env->adds++;
                                              },
                                              env});
  mouseTo(900, 700);
  step(w);  // first rebuild
  pressAt(60, 75);
  step(w);  // click queued
  releaseLeft();
  step(w);  // handler adds a child
  EXPECT_EQ(env->adds, 1);
  step(w);  // rebuild for the new size
  EXPECT_EQ(w->children.size(), 2u);
  EXPECT_EQ(w->width, 304);
  EXPECT_EQ(w->texture.texture.width, 304);
  EXPECT_EQ(w->children[1]->button->text, "More");
}

TEST(Window, ScrollableWindowShortensTheKnobAsContentGrows) {
  std::shared_ptr<Window> w = databasePanel(PointI64{0, 36});
  ASSERT_TRUE(w->scrollbar);
  EXPECT_EQ(w->scrollbar->knob_height, 700);
  EXPECT_EQ(w->scrollbar->x, 380);
  // 4 + 174 x 4 = 700: content exactly the window's height keeps the full knob.
  for (int i = 0; i < 4; ++i) addImageView(*w, SizeI64{144, 170}, 4, LIGHTGRAY);
  EXPECT_EQ(w->cursor_y, 700);
  EXPECT_EQ(w->scrollbar->knob_height, 700);
  EXPECT_EQ(w->height, 700);  // keeps its size
  // One more pixel of content: trunc(700 x exp(-1e-4)) = 699.
  addImageView(*w, SizeI64{10, 1}, 0, LIGHTGRAY);
  EXPECT_EQ(w->content_h, 701);
  EXPECT_EQ(w->scrollbar->knob_height, 699);
  // Content 1374 pixels taller than the window: knob 610.
  addImageView(*w, SizeI64{10, 1373}, 0, LIGHTGRAY);
  EXPECT_EQ(w->content_h, 2074);
  EXPECT_EQ(w->scrollbar->knob_height, 610);
  EXPECT_EQ(w->height, 700);
}

TEST(Window, ScrolledButtonsAreHiddenWhenMoreThanAFifthIsOutside) {
  auto w = std::make_shared<Window>();
  w->x = 0;
  w->y = 0;
  w->width = 400;
  w->height = 100;
  struct Row {
    int64_t rel_y, height, offset;
    bool visible;
  };
  const Row rows[] = {
      {90, 50, 0, false},    // 10 of 50 rows inside
      {60, 50, 0, false},    // exactly 80 percent inside: hidden (the test is strictly greater)
      {59, 50, 0, true},     // 41 of 50
      {0, 50, 0, true},      // fully inside
      {200, 50, 150, true},  // scrolled into view
      {0, 50, 50, false},    // scrolled out
      {-10, 50, 0, false},   // 40 of 50 above the top edge
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "rel_y " << r.rel_y << " offset " << r.offset);
    auto b = newButton(PointI64{0, 0}, SizeI64{100, r.height}, PointI64{4, r.rel_y}, 1, "", RED, 1, WHITE, 0, 0, true,
                       Closure<Button>{}, Closure<Button>{}, 0);
    b->height = r.height;
    Child child;
    child.kind = child_button;
    child.button = b;
    layoutScrolledChild(*w, child, r.offset, 0);
    EXPECT_EQ(b->y, r.rel_y - r.offset);
    EXPECT_EQ(b->visible, r.visible);
  }
}

TEST(Window, ScrollingFadesImageViewsOutsideTheWindow) {
  std::shared_ptr<Window> w = databasePanel(PointI64{0, 36});
  std::vector<std::shared_ptr<ImageView>> views;
  for (int i = 0; i < 6; ++i) views.push_back(addImageView(*w, SizeI64{144, 128}, 16, LIGHTGRAY));
  // content 4 + 6 x 144 = 868; scroll range 168.
  mouseTo(900, 790);
  step(w);
  EXPECT_TRUE(views[0]->visible);
  EXPECT_TRUE(views[4]->visible);  // y 36 + 596 .. 724 crosses the bottom edge at 736
  EXPECT_FALSE(views[5]->visible);
  // The part of view 4 below the window is transparent in its texture.
  // View 4 spans y 632 to 760 and the window ends at 736: rows from 104 on are transparent.
  Pixels tex = readTexture(views[4]->texture.texture);
  EXPECT_EQ(tex.at(10, 0).a, 255);
  EXPECT_EQ(tex.at(10, 103).a, 255);
  EXPECT_EQ(tex.at(10, 104).a, 0);
  EXPECT_EQ(tex.at(143, 127).a, 0);
  EXPECT_TRUE(sameColour(Color{tex.at(10, 127).r, tex.at(10, 127).g, tex.at(10, 127).b, 255}, LIGHTGRAY));
  setSliderValue(*w->scrollbar, 1.0);
  step(w);  // value changes: scroll by 168
  EXPECT_DOUBLE_EQ(w->scroll_value, 1.0);
  EXPECT_EQ(views[0]->y, 36 + 20 - 168);
  EXPECT_FALSE(views[0]->visible);  // fully above
  EXPECT_TRUE(views[1]->visible);   // partly above: its top rows fade
  Pixels v1 = readTexture(views[1]->texture.texture);
  const int64_t hiddenRows = 36 - views[1]->y;
  ASSERT_GT(hiddenRows, 0);
  EXPECT_EQ(v1.at(5, static_cast<int>(hiddenRows) - 1).a, 0);
  EXPECT_EQ(v1.at(5, static_cast<int>(hiddenRows)).a, 255);
  EXPECT_TRUE(views[5]->visible);
}

TEST(Window, TextAreaInAScrollableWindowIsRefused) {
  std::shared_ptr<Window> w = databasePanel(PointI64{0, 36});
  try {
    addTextArea(*w, SizeI64{100, 20}, "x", false, 4, 18, BLACK);
    FAIL() << "text area accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind, ErrorKind::assertion_failure);
    EXPECT_STREQ(e.what(),
                 "window_ref(769, 14) `parent.scrollable == false` No Code to handle updateTexture for textArea for now.");
  }
}

TEST(Window, TenQueuedEventsOnlyDrain) {
  std::shared_ptr<Window> w = databasePanel(PointI64{0, 36});
  for (int i = 0; i < 10; ++i) addButton(*w, SizeI64{100, 10}, "x", 18, 4, 0, 0);
  ASSERT_GE(w->events.count, 10);
  w->active = false;
  pressAt(100, 100);  // inside
  step(w);
  releaseLeft();
  EXPECT_FALSE(w->active);  // no activate generated
  EXPECT_EQ(w->events.count, 0);
  pressAt(100, 100);
  step(w);
  releaseLeft();
  EXPECT_TRUE(w->active);
}

TEST(Window, ClicksActivateAndDeactivateEachWindowOnItsOwnRectangle) {
  std::shared_ptr<Window> a = plainWindow(PointI64{100, 100}, SizeI64{200, 100});
  std::shared_ptr<Window> b = plainWindow(PointI64{250, 150}, SizeI64{200, 100});
  mouseTo(900, 700);
  frame([&] {
    updateWindow(a);
    updateWindow(b);
  });
  struct Row {
    float x, y;
    bool a_active, b_active;
  };
  const Row rows[] = {{280, 170, true, true}, {120, 120, true, false}, {600, 600, false, false},
                      {300, 200, true, true} /* right edge of a */, {301, 201, false, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.x << ", " << r.y);
    pressAt(r.x, r.y);
    frame([&] {
      updateWindow(a);
      updateWindow(b);
    });
    releaseLeft();
    EXPECT_EQ(a->active, r.a_active);
    EXPECT_EQ(b->active, r.b_active);
  }
  // An inactive window is drawn with the pale tint.
  frame([&] {
    drawWindow(*a);
    Color c = readScreen().at(150, 150);
    EXPECT_TRUE(nearColour(c, Color{53, 49, 49, 255}, 1)) << show(c);  // DARKGRAY x (240,220,220) at alpha 180
  });
}

TEST(Window, CloseControlHidesTheWindowTwoFramesAfterTheClick) {
  std::shared_ptr<Window> d = dialog(PointI64{600, 300});
  ASSERT_TRUE(d->border->close_control);
  mouseTo(900, 700);
  step(d);  // places the control at border (598, 264) + (168, 0)
  const float cx = 770, cy = 270;
  // Frame 1: click on the control (outside the window's own rectangle: deactivate) -> border_close queued.
  pressAt(cx, cy);
  step(d);
  releaseLeft();
  EXPECT_TRUE(d->visible);
  // Frame 2: the border turns it into a request after the window's update.
  step(d);
  EXPECT_TRUE(d->visible);
  EXPECT_TRUE(d->border->close_requested);
  // Frame 3: the window reads it.
  step(d);
  EXPECT_FALSE(d->visible);
  // A hidden window neither updates nor draws.
  frame([&] {
    updateWindow(d);
    drawWindow(*d);
    EXPECT_TRUE(sameColour(readScreen().at(650, 310), BLACK));
  });
}

TEST(Window, APressWhenTheRequestIsReadLosesTheRequest) {
  std::shared_ptr<Window> d = dialog(PointI64{600, 300});
  mouseTo(900, 700);
  step(d);
  pressAt(770, 270);
  step(d);
  releaseLeft();
  step(d);
  ASSERT_TRUE(d->border->close_requested);
  pressAt(650, 310);  // a click inside the dialog in the frame that would read the request
  step(d);
  releaseLeft();
  step(d);
  step(d);
  EXPECT_TRUE(d->visible);
  EXPECT_TRUE(d->active);
}

TEST(Window, DraggingByTheTopBandMovesTheWindowAndItsParts) {
  std::shared_ptr<Window> w = databasePanel(PointI64{0, 36});
  std::shared_ptr<Button> b = addButton(*w, SizeI64{100, 10}, "x", 18, 4, 0, 0);
  mouseTo(900, 790);
  step(w);
  ASSERT_TRUE(b->visible);
  const int64_t bx = b->x, by = b->y;
  pressAt(100, 10);  // in the top band, left of the close control
  step(w);
  EXPECT_TRUE(w->dragging);
  mouseTo(150, 30);
  step(w);  // the draw moves the window
  EXPECT_EQ(w->x, 50);
  EXPECT_EQ(w->y, 56);
  step(w);  // the parts follow at the next update
  EXPECT_EQ(w->border->x, 48);
  EXPECT_EQ(w->border->y, 20);
  EXPECT_EQ(w->scrollbar->x, 430);
  EXPECT_EQ(b->x, bx + 50);
  EXPECT_EQ(b->y, by + 20);
  releaseLeft();
  step(w);
  EXPECT_FALSE(w->dragging);
  mouseTo(300, 300);
  step(w);
  EXPECT_EQ(w->x, 50);
}

TEST(Window, HiddenWindowEndsItsDragAndReopensWhereItWasHidden) {
  // The application's database panel, dragged (by the top band or by its scrollbar's knob) and hidden while the
  // button is still down; later it is shown again by a click elsewhere (a menu button at (900, 40)) whose button is
  // still down when the panel is next updated.
  struct Row {
    const char* name;
    float press_x, press_y;  // where the drag starts
    bool by_close_control;   // hidden by its close control (else by the application)
  };
  const Row rows[] = {
      {"close control in the top band", 380, 10, true},
      {"top band, hidden by the application", 100, 10, false},
      {"scrollbar knob, hidden by the application", 390, 60, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::shared_ptr<Window> w = databasePanel(PointI64{0, 36});
    addImageView(*w, SizeI64{144, 1400}, 4, LIGHTGRAY);  // content taller than the panel: the knob can travel
    mouseTo(900, 790);
    step(w);
    ASSERT_LT(w->scrollbar->knob_height, 700);
    DraggableRect& knob = *w->scrollbar->knob;

    pressAt(row.press_x, row.press_y);
    step(w);
    mouseTo(row.press_x + 60, row.press_y + 50);  // held: the window (or the knob) follows
    step(w);
    ASSERT_TRUE(w->dragging || knob.dragging);
    if (!row.by_close_control) {
      step(w);  // the window's parts follow it
      w->visible = false;
    }
    step(w);  // the close control's request is read in this frame
    ASSERT_FALSE(w->visible);
    const int64_t x = w->x, y = w->y, knob_y = knob.y;
    EXPECT_FALSE(w->dragging) << "a hidden window ends its drag";
    EXPECT_FALSE(knob.dragging);

    mouseTo(700, 500);  // still held while hidden
    step(w);
    releaseLeft();
    step(w);
    pressAt(900, 40);  // the click that shows the panel again
    step(w);
    w->visible = true;
    step(w);  // the button is still down
    step(w);
    EXPECT_EQ(w->x, x);
    EXPECT_EQ(w->y, y);
    EXPECT_EQ(knob.y, knob_y);
    EXPECT_FALSE(w->dragging);
    EXPECT_FALSE(knob.dragging);
    releaseLeft();
    step(w);
    EXPECT_TRUE(w->visible);
  }
}

TEST(Window, DrawsBackgroundBorderAndChildren) {
  std::shared_ptr<Window> w = plainWindow(PointI64{100, 100}, SizeI64{200, 30});
  addButton(*w, SizeI64{240, 10}, "Play/Pause", 20, 4, 0, 0);
  mouseTo(900, 700);
  step(w);
  frame([&] {
    ClearBackground(WHITE);
    updateWindow(w);
    drawWindow(*w);
    Pixels px = readScreen();
    EXPECT_TRUE(sameColour(px.at(101, 101), DARKGRAY));
    EXPECT_TRUE(sameColour(px.at(98, 98), BLACK));    // border
    EXPECT_TRUE(sameColour(px.at(97, 97), WHITE));
    EXPECT_TRUE(sameColour(px.at(104 + 239, 108), Color{60, 60, 60, 255}));  // button background
    EXPECT_EQ(w->width, 244);
  });
}
