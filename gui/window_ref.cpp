/*
 * Builds and runs on-screen windows whose children are stacked top to bottom. newWindow sets up
 * the background texture, the border and an optional scrollbar, and the add functions append
 * children through placeChild, which moves a layout cursor down. Each frame, updateWindow turns
 * input into queued events and then handles them, and drawWindow paints the window. A window
 * dragged in renderWindow is seen as moved in the next updateWindow, which shifts the border, the
 * scrollbar and the children. A window that has grown past its built size is replaced in the
 * caller's slot by a rebuilt one, because its texture keeps the size it was built with.
 */
#include "gui/window_ref.h"

#include "platform/errors.h"
#include "platform/numeric.h"
#include "platform/print.h"

#include <algorithm>
#include <cmath>

namespace {

// Module name passed to checkAssertion so a failed assertion names this file.
constexpr const char* MODULE = "window_ref";

// Common steps of the add operations: append the child, place it under the last one, grow or scroll.
void placeChild(Window& w, std::shared_ptr<Child> child, int64_t& cx, int64_t& cy, int64_t& crx, int64_t& cry,
                int64_t child_w, int64_t child_h, int64_t gap, bool& child_visible) {
  // With the default pad_x 4, cursor_y 4 and a gap of 4, a child 10 high is placed at relative (4,
  // 8), and the cursor moves to 18.
  w.children.push_back(std::move(child));
  crx = w.pad_x;
  cry = w.cursor_y + gap;
  cx = w.x + w.pad_x;
  cy = w.y + w.cursor_y + gap;
  w.cursor_y += gap + child_h;
  if (!w.scrollable) {
    // A plain window only grows here. The changed width or height differs from prev_w and prev_h,
    // so the next updateWindow pushes window_resized and rebuilds the window with a texture of the
    // new size.
    w.height = std::max(w.height, w.cursor_y);
    w.width = std::max(w.width, child_w + w.pad_x);
  } else {
    // The child stays hidden until the queued window_scroll is handled, which calls
    // layoutScrolledChild and sets its real visibility.
    child_visible = false;
    pushEvent(w.events, window_scroll);
    w.content_h = std::max(w.content_h, w.cursor_y);
    if (w.content_h > w.height) {
      // The knob shrinks as the overflow grows. For a height of 100 and a content_h of 1100, the
      // length is 100 * exp(-0.1), about 90.
      const double len = static_cast<double>(w.height) *
                         std::exp(static_cast<double>(w.content_h - w.height) * -1e-4);
      setWindowScrollbar(w, truncToInt(len));
    }
  }
}

// The rebuilt window of the new size, taking over the children and the layout cursor.
std::shared_ptr<Window> rebuildWindow(const Window& old) {
  // The border's style, widths and colour are copied, but all four sides are turned on and the
  // title is dropped (empty text, show_title false).
  const Border& b = *old.border;
  auto w = newWindow(PointI64{old.x, old.y}, PointI64{0, 0}, SizeI64{old.width, old.height}, old.colour, "", b.style,
                     b.left, b.top, b.right, b.bottom, true, true, true, true, b.colour, false, old.has_close_control,
                     old.drag_x, old.drag_y, false, old.scrollable);
  w->children = old.children;  // the new window's own references to the same child widgets
  w->pad_x = old.pad_x;
  w->cursor_y = old.cursor_y;
  w->content_h = old.content_h;
  return w;
}

// Ends the window's own drag and its scrollbar knob's.
void endDrags(Window& w) {
  w.dragging = false;
  if (w.scrollbar) w.scrollbar->knob->dragging = false;
}

// Touching edges do not count: a window at x 0 with width 100 does not overlap a child at x 100.
bool overlapsStrictly(const Window& w, int64_t x, int64_t y, int64_t width, int64_t height) {
  return w.x < x + width && w.y < y + height && x < w.x + w.width && y < w.y + w.height;
}

}  // namespace

std::shared_ptr<Window> newWindow(PointI64 position, PointI64 rel_position, SizeI64 size, Color colour,
                                  const std::string& title, int64_t border_style, int64_t left, int64_t top,
                                  int64_t right, int64_t bottom, bool bottom_on, bool top_on, bool left_on,
                                  bool right_on, Color border_colour, bool title_editable, bool with_close_control,
                                  bool drag_x, bool drag_y, bool show_title, bool scrollable) {
  auto w = std::make_shared<Window>();
  // The prev fields start equal to the current values, so the first updateWindow pushes neither
  // window_moved nor window_resized.
  w->x = w->prev_x = position.x;
  w->y = w->prev_y = position.y;
  w->rel_x = rel_position.x;
  w->rel_y = rel_position.y;
  w->width = w->prev_w = size.w;
  w->height = w->prev_h = size.h;
  w->colour = colour;
  w->scrollable = scrollable;
  w->has_close_control = with_close_control;
  w->show_title = show_title;
  w->drag_x = drag_x;
  w->drag_y = drag_y;
  w->active = true;
  w->visible = true;
  w->content_h = size.h;
  w->pad_x = 4;
  w->cursor_y = 4;
  w->texture = newSolidTexture(size.w, size.h, colour);
  // The first knob is as long as the window, because content_h still equals the height.
  if (scrollable) setWindowScrollbar(*w, size.h);
  if (!title.empty()) {
    w->title = newTextArea(position, PointI64{0, 0}, size, title, 1, 20, RAYWHITE, Color{30, 30, 30, 254},
                           title_editable, true, false);
    w->show_title = true;
  }
  w->border = newBorder(size, PointI64{0, 0}, border_style, border_colour, top_on, left_on, bottom_on, right_on, top,
                        left, bottom, right, 2, with_close_control);
  // The border stores its own absolute position, which the window_moved handling later shifts by
  // the same amount as the window.
  w->border->x = w->x + w->border->rel_x;
  w->border->y = w->y + w->border->rel_y;
  // Queued so that the first update lays out any scrolled children.
  if (scrollable) pushEvent(w->events, window_scroll);
  return w;
}

void setWindowScrollbar(Window& w, int64_t knob_length) {
  // A strip 20 wide inside the right edge, as tall as the window. Its relative x is width - 20.
  std::shared_ptr<Slider> bar = newSlider(PointI64{w.x + w.width - 20, w.y}, PointI64{w.width - 20, 0},
                                          SizeI64{20, w.height}, knob_length, 20, true, false, false);
  assignSlider(w.scrollbar, std::move(bar));
}

std::shared_ptr<Button> addButton(Window& w, SizeI64 min_size, const std::string& text, int64_t font_size,
                                  int64_t gap, int64_t border_width, int64_t id) {
  // The position (10, 10) is only a starting value, because placeChild overwrites x, y, rel_x and
  // rel_y.
  auto button = newButton(PointI64{10, 10}, min_size, PointI64{0, 0}, 1, text, Color{60, 60, 60, 255}, font_size,
                          Color{214, 214, 214, 254}, 0, border_width, true,
                          Closure<Button>{&defaultButtonClick, nullptr}, Closure<Button>{&defaultButtonHover, nullptr},
                          id);
  auto child = std::make_shared<Child>();
  child->kind = child_button;
  child->button = button;
  placeChild(w, std::move(child), button->x, button->y, button->rel_x, button->rel_y, button->width, button->height,
             gap, button->visible);
  return button;
}

std::shared_ptr<TextArea> addTextArea(Window& w, SizeI64 size, const std::string& text, bool editable, int64_t gap,
                                      int64_t font_size, Color bg_colour) {
  auto area = newTextArea(PointI64{0, 0}, PointI64{0, 0}, size, text, 1, font_size, RAYWHITE, bg_colour, editable,
                          true, false);
  auto child = std::make_shared<Child>();
  child->kind = child_textArea;
  child->text_area = area;
  placeChild(w, std::move(child), area->x, area->y, area->rel_x, area->rel_y, area->width, area->height, gap,
             area->visible);
  // The child has already been appended before this check runs.
  checkAssertion(w.scrollable == false, MODULE, 769, 14, "parent.scrollable == false",
                 "No Code to handle updateTexture for textArea for now.");
  return area;
}

std::shared_ptr<ImageView> addImageView(Window& w, SizeI64 size, int64_t gap, Color colour) {
  auto view = newImageView(PointI64{0, 0}, PointI64{0, 0}, size, colour, true);
  auto child = std::make_shared<Child>();
  child->kind = child_imageView;
  child->image_view = view;
  placeChild(w, std::move(child), view->x, view->y, view->rel_x, view->rel_y, view->width, view->height, gap,
             view->visible);
  return view;
}

void updateTexture(ImageView& view, PointI64 start, SizeI64 crop) {
  Image& img = view.image.image;
  if (img.format != FORMAT_RGBA || img.data == nullptr) {
    printLine("[WARNING]: Expected format must to be 7(RGBA), Could not able to load cropped texture.");
    return;
  }
  const int64_t iw = img.width, ih = img.height;
  const int64_t r0 = std::max<int64_t>(0, start.y);
  // The crop is at most the image size and the view size. For example, a start.y of 30 with a
  // crop.h of 50 makes rows 30 to 79 opaque.
  const int64_t r1 = r0 + std::min(ih, std::min(crop.h, view.height));
  const int64_t c0 = std::max<int64_t>(0, start.x);
  const int64_t c1 = c0 + std::min(iw, std::min(crop.w, view.width));
  uint8_t* px = static_cast<uint8_t*>(img.data);
  // The loop walks every pixel and writes only its alpha byte (offset 3 of 4), so the whole image
  // is uploaded each time, not just the crop.
  for (int64_t r = 0; r < ih; ++r) {
    const bool row_in = r0 <= r && r < r1;
    uint8_t* p = px + r * iw * 4 + 3;
    for (int64_t c = 0; c < iw; ++c, p += 4) *p = (row_in && c0 <= c && c < c1) ? 255 : 0;
  }
  updateTextureRect(view.texture.texture, 0, 0, iw, ih, px);
}

void layoutScrolledChild(Window& w, Child& child, int64_t oy, int64_t ox) {
  if (child.kind == child_button && child.button) {
    Button& b = *child.button;
    // The offsets are subtracted, so a larger scroll offset moves children up.
    b.x = b.rel_x + w.x - ox;
    b.y = b.rel_y + w.y - oy;
    bool show = false;
    if (overlapsStrictly(w, b.x, b.y, b.width, b.height)) {
      const int64_t overlap = (std::min(b.x + b.width, w.x + w.width) - std::max(b.x, w.x)) *
                              (std::min(b.y + b.height, w.y + w.height) - std::max(b.y, w.y));
      // A button is shown only when more than 80% of its area lies inside the window. A 100x20
      // button with 15 rows inside gives 1500 / 2000 = 0.75, so it is hidden. The tiny constant in
      // the divisor keeps a zero-area button from dividing by zero.
      const double share = static_cast<double>(overlap) / (static_cast<double>(b.width * b.height) + 1e-5);
      show = share > 0.8;
    }
    b.visible = show;
  } else if (child.kind == child_imageView && child.image_view) {
    ImageView& v = *child.image_view;
    v.x = v.rel_x + w.x - ox;
    v.y = v.rel_y + w.y - oy;
    // An image view is shown when any part of it overlaps, and the part outside is made
    // transparent. Text areas are not handled here.
    if (overlapsStrictly(w, v.x, v.y, v.width, v.height)) {
      v.visible = true;
      const PointI64 start{std::max<int64_t>(0, w.x - v.x), std::max<int64_t>(0, w.y - v.y)};
      const SizeI64 size{std::min(v.x + v.width, w.x + w.width) - std::max(v.x, w.x),
                         std::min(v.y + v.height, w.y + w.height) - std::max(v.y, w.y)};
      updateTexture(v, start, size);
    } else {
      v.visible = false;
    }
  }
}

void moveChild(Window& w, Child& child) {
  // This relies on prev_x and prev_y still holding the old position, so the window_moved handling
  // must call it before updating them.
  const int64_t dx = w.x - w.prev_x, dy = w.y - w.prev_y;
  switch (child.kind) {
    case child_button:
      if (child.button) {
        child.button->x += dx;
        child.button->y += dy;
      }
      break;
    case child_imageView:
      if (child.image_view) {
        child.image_view->x += dx;
        child.image_view->y += dy;
      }
      break;
    case child_textArea:
      if (child.text_area) {
        child.text_area->x += dx;
        child.text_area->y += dy;
      }
      break;
  }
}

void updateWindow(std::shared_ptr<Window>& slot) {
  // Our own reference: the window stays alive through a rebuild that replaces the one in the slot.
  std::shared_ptr<Window> w = slot;
  if (!w) return;
  if (!w->visible) {
    // A hidden window ends its drags, so it reopens where it was hidden rather than under the pointer.
    endDrags(*w);
    return;
  }

  // Input is polled only while fewer than 10 events are queued. Events already queued are still
  // handled below.
  if (w->events.count < 10) {
    // Only one of a click inside, a press outside and a close request is queued per frame, in that
    // order of priority.
    if (isClicked(w->x, w->y, w->width, w->height)) {
      pushEvent(w->events, window_activate);
    } else if (isPressedOutside(w->x, w->y, w->width, w->height)) {
      pushEvent(w->events, window_deactivate);
    } else if (takeCloseRequest(*w->border)) {
      pushEvent(w->events, window_close);
    }
    if (w->x != w->prev_x || w->y != w->prev_y) pushEvent(w->events, window_moved);
    if (w->scrollbar) {
      const double v = scrollValue(*w->scrollbar);
      // A NaN on either side counts as a change, so window_scroll is queued again on each frame
      // while it lasts.
      if (v != w->scroll_value || std::isnan(v) || std::isnan(w->scroll_value)) {
        pushEvent(w->events, window_scroll);
        w->scroll_value = v;
      }
    }
    if (w->width != w->prev_w || w->height != w->prev_h) pushEvent(w->events, window_resized);
    if (IsMouseButtonDown(0)) {
      // A drag starts only from the border's handle, not while already dragging, and not while the
      // scrollbar knob is being dragged.
      if (isOverDragHandle(*w->border) && !w->dragging && !(w->scrollbar && isKnobDragged(*w->scrollbar))) {
        pushEvent(w->events, window_dragStart);
        const Vector2 m = GetMousePosition();
        w->press_x = m.x;
        w->press_y = m.y;
      }
    } else {
      w->dragging = false;
    }
  }

  uint8_t code = 0;
  while (popEvent(w->events, code)) {
    switch (code) {
      case window_activate:
        w->active = true;
        break;
      case window_deactivate:
        w->active = false;
        break;
      case window_close:
        w->visible = false;
        endDrags(*w);
        break;
      case window_dragStart:
        // The grab offset is the pointer's distance from the window corner. renderWindow subtracts
        // it from the mouse position so the window does not jump to put its corner under the
        // pointer.
        w->grab_dx = truncToInt(w->press_x - static_cast<double>(w->x));
        w->grab_dy = truncToInt(w->press_y - static_cast<double>(w->y));
        w->dragging = true;
        break;
      case window_scroll: {
        const int64_t range = std::max<int64_t>(0, w->content_h - w->height);
        // With content_h 300, height 100 and scroll_value 0.5, the range is 200 and the offset is
        // 100, so each child is drawn 100 pixels above its stacked place.
        const int64_t offset = truncToInt(w->scroll_value * static_cast<double>(range));
        for (const std::shared_ptr<Child>& child : w->children) layoutScrolledChild(*w, *child, offset, 0);
        break;
      }
      case window_moved: {
        const int64_t dx = w->x - w->prev_x, dy = w->y - w->prev_y;
        w->border->x += dx;
        w->border->y += dy;
        if (w->scrollbar) {
          w->scrollbar->x += dx;
          w->scrollbar->y += dy;
        }
        // The children are moved before prev_x and prev_y are overwritten, because moveChild
        // measures the displacement against them.
        for (const std::shared_ptr<Child>& child : w->children) moveChild(*w, *child);
        w->prev_x = w->x;
        w->prev_y = w->y;
        break;
      }
      case window_resized: {
        // The old window's remaining events are dropped; popping goes on with the new window's queue.
        std::shared_ptr<Window> rebuilt = rebuildWindow(*w);
        // Writing the caller's slot first means the caller keeps the new window even if the rest
        // of this update returns early.
        slot = rebuilt;
        w = std::move(rebuilt);
        break;
      }
      default:
        break;
    }
  }

  // Children are updated through a copy of the list, so a handler that adds to this window cannot invalidate it.
  const std::vector<std::shared_ptr<Child>> children = w->children;
  for (const std::shared_ptr<Child>& child : children) {
    switch (child->kind) {
      case child_button:
        if (child->button) updateButton(*child->button);
        break;
      case child_imageView:
        if (child->image_view) updateImageView(*child->image_view);
        break;
      case child_textArea:
        if (child->text_area) updateTextArea(*child->text_area);
        break;
    }
  }
  // The scrollbar and the border are updated after the children, so they see positions already
  // changed by this frame's events.
  if (w->scrollbar) updateSlider(*w->scrollbar);
  updateBorder(*w->border);
}

void drawWindow(Window& w) {
  if (w.visible) renderWindow(w);
}

void renderWindow(Window& w) {
  DrawTexture(w.texture.texture, static_cast<int>(w.x), static_cast<int>(w.y),
              w.active ? WHITE : Color{240, 220, 220, 180});
  if (w.title && w.show_title) drawTextArea(*w.title);
  drawBorder(*w.border);
  if (w.scrollbar) drawSlider(*w.scrollbar);
  for (const std::shared_ptr<Child>& child : w.children) {
    switch (child->kind) {
      case child_imageView:
        if (child->image_view) drawImageView(*child->image_view);
        break;
      case child_button:
        if (child->button) drawButton(*child->button);
        break;
      case child_textArea:
        if (child->text_area) drawTextArea(*child->text_area);
        break;
    }
  }
  // The new position is applied after drawing, so the move is drawn in the next frame once
  // updateWindow has shifted the border and the children.
  if (w.dragging) {
    const PointI64 m = mousePixel();
    if (w.drag_x) w.x = m.x - w.grab_dx;
    if (w.drag_y) w.y = m.y - w.grab_dy;
  }
}

// The window is destroyed only when its last shared_ptr goes, which may be a reference held
// elsewhere.
void releaseWindow(std::shared_ptr<Window>& slot) { slot.reset(); }
