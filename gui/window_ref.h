// Window: a panel or dialog inside the application window with a solid background, a border (close control and
// drag handle), an optional vertical scrollbar and children (buttons, text areas, image views) stacked top to
// bottom. A plain window grows to fit what is added; a scrollable one keeps its size and scrolls its children.
//
//   std::shared_ptr<Window> menu = newWindow({0, 0}, {0, 0}, {200, 30}, DARKGRAY, "", 2, 2, 2, 2, 2, true, true,
//                                            true, true, BLACK, false, false, false, false, false, false);
//   std::shared_ptr<Button> play = addButton(*menu, {240, 10}, "Play/Pause", 20, 4, 0, 0);
//   // every frame, between BeginDrawing and EndDrawing:
//   updateWindow(menu);   // may replace the window held in `menu` (it grows by a rebuild)
//   drawWindow(*menu);
#pragma once

#include "gui/border.h"
#include "gui/button.h"
#include "gui/image_view.h"
#include "gui/slider.h"
#include "gui/text_area.h"
#include "gui/utils_raylib.h"

#include <string>
#include <vector>

// Event codes of a Window.
enum WindowEvent : uint8_t {
  window_activate = 0,
  window_deactivate = 1,
  window_close = 2,
  window_dragStart = 3,
  window_scroll = 4,
  window_moved = 5,
  window_resized = 6,
};

// Kind of a window child.
enum ChildKind : uint8_t {
  child_button = 1,
  child_imageView = 2,
  child_textArea = 3,
};

// One child of a window: its kind and a reference to its widget (the pointer of that kind is set).
struct Child {
  ChildKind kind = child_button;
  std::shared_ptr<Button> button;
  std::shared_ptr<ImageView> image_view;
  std::shared_ptr<TextArea> text_area;
};

// A panel or dialog (shared).
struct Window {
  int64_t x = 0, y = 0;
  int64_t rel_x = 0, rel_y = 0;  // stored only
  int64_t content_h = 0;         // height of the stacked children, for scrolling
  int64_t width = 0, height = 0;
  bool scrollable = false;
  Color colour{};
  TextureRL texture;  // solid colour, width x height
  bool has_close_control = false;
  bool active = false;   // last click inside (true) or outside (false); only the tint
  bool visible = false;
  bool show_title = false;
  std::shared_ptr<TextArea> title;
  std::shared_ptr<Border> border;
  std::shared_ptr<Slider> scrollbar;
  bool dragging = false;
  double press_x = 0, press_y = 0;  // mouse position when a drag started
  int64_t grab_dx = 0, grab_dy = 0;
  double scroll_value = 0;          // last scrollbar value seen
  int64_t prev_x = 0, prev_y = 0;   // position at the last move handling
  int64_t prev_w = 0, prev_h = 0;   // size when the window was built
  EventQueue events;
  std::vector<std::shared_ptr<Child>> children;  // in the order added
  bool drag_x = false, drag_y = false;
  int64_t pad_x = 0;     // left inset of children: 4
  int64_t cursor_y = 0;  // y of the next child relative to the window top: starts at 4
};

// A window. Border widths are left, top, right, bottom; a side is drawn only when its flag is on. A non-empty
// title gets a title text area the size of the window.
std::shared_ptr<Window> newWindow(PointI64 position, PointI64 rel_position, SizeI64 size, Color colour,
                                  const std::string& title, int64_t border_style, int64_t left, int64_t top,
                                  int64_t right, int64_t bottom, bool bottom_on, bool top_on, bool left_on,
                                  bool right_on, Color border_colour, bool title_editable, bool with_close_control,
                                  bool drag_x, bool drag_y, bool show_title, bool scrollable);

// Adds a button under the last child (gap pixels below it) and returns it; the window keeps its own reference.
std::shared_ptr<Button> addButton(Window& window, SizeI64 min_size, const std::string& text, int64_t font_size,
                                  int64_t gap, int64_t border_width, int64_t id);

// Adds a text area; a scrollable window cannot hold one (assertion failure after the child is appended).
std::shared_ptr<TextArea> addTextArea(Window& window, SizeI64 size, const std::string& text, bool editable,
                                      int64_t gap, int64_t font_size, Color bg_colour);

// Adds an image view of one colour.
std::shared_ptr<ImageView> addImageView(Window& window, SizeI64 size, int64_t gap, Color colour);

// Input and events, then children, scrollbar and border. May replace the window held in `slot` by a larger one
// (the old one is released; the update goes on with the new one).
void updateWindow(std::shared_ptr<Window>& slot);

// renderWindow when visible.
void drawWindow(Window& window);

// Background, title, border, scrollbar and children; then, while dragging, the new position from the mouse.
void renderWindow(Window& window);

// Drops one reference.
void releaseWindow(std::shared_ptr<Window>& slot);

// A new vertical scrollbar inside the right edge with a knob of the given length at the top.
void setWindowScrollbar(Window& window, int64_t knob_length);

// Places a child of a scrolled window at the scroll offsets and sets its visibility.
void layoutScrolledChild(Window& window, Child& child, int64_t y_offset, int64_t x_offset);

// Moves a child by the window's displacement since prev_x, prev_y.
void moveChild(Window& window, Child& child);

// Alpha 255 for the part of the view's CPU copy inside the crop, 0 elsewhere; then the whole copy is uploaded.
void updateTexture(ImageView& view, PointI64 crop_start, SizeI64 crop_size);
