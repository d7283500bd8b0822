// Border: the frame drawn around a Window or a Button, with a drag handle along its top and an optional close
// control (raygui icon 128) whose click becomes a close request.
#pragma once

#include "gui/utils_raylib.h"

// Event codes of a Border.
enum BorderEvent : uint8_t {
  border_close = 1,
};

// A clickable raygui icon over a solid square shown while hovered (the close control).
struct IconButton {
  int64_t icon_id = 0;  // raygui icon number; 128 for the close control
  int64_t x = 0, y = 0, rel_x = 0, rel_y = 0;
  int64_t width = 0, height = 0;  // 16 x pixel_size
  int64_t pixel_size = 0;
  Color icon_colour{};
  TextureRL hover_texture;  // solid square drawn under the icon while the mouse is over it
};

// Frame texture, drag handle and close control of an owner (shared).
struct Border {
  int64_t x = 0, y = 0;          // top-left corner of the frame
  int64_t rel_x = 0, rel_y = 0;  // -left and -top for enabled sides, else 0
  int64_t handle_w = 0, handle_h = 0;  // drag handle: owner width - 1 (0 when not positive) by the top width
  int64_t style = 0;             // stored; passed on by a Window rebuild
  Color colour{};
  TextureRL texture;             // owner rectangle grown by the widths, transparent inside
  int64_t top = 0, bottom = 0, left = 0, right = 0;  // side widths as given
  std::shared_ptr<IconButton> close_control;          // null when there is none
  bool close_requested = false;
  EventQueue events;
};

// A border around an owner of size `owner`; the frame texture has the enabled widths on each side. With a close
// control (pixel size p) when 16 p < top and 16 p < owner width; otherwise a warning line and no control.
std::shared_ptr<Border> newBorder(SizeI64 owner, PointI64 position, int64_t style, Color colour, bool top_on,
                                  bool left_on, bool bottom_on, bool right_on, int64_t top, int64_t left,
                                  int64_t bottom, int64_t right, int64_t pixel_size, bool with_close_control);

// Close control: icon 128, 16 x pixel_size square, hover square in hover_colour.
std::shared_ptr<IconButton> newCloseControl(PointI64 position, PointI64 rel_position, int64_t pixel_size,
                                            Color icon_colour, Color hover_colour);

// Places the close control, clears the close request, applies queued codes, then queues a click of the control.
void updateBorder(Border& border);

// The frame texture, then the close control.
void drawBorder(const Border& border);

// Returns the close request and clears it.
bool takeCloseRequest(Border& border);

// The hover square while the mouse is over the control, then the icon.
void drawIconButton(const IconButton& icon_button);

// The mouse is over the drag handle (x, y, handle_w, handle_h), edges included.
bool isOverDragHandle(const Border& border);
