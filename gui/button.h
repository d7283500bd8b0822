// Button: a solid-colour rectangle with a one-line text, a frame, a click handler and a hover handler. Events are
// applied one update late: a click's handler runs in the frame after the click.
#pragma once

#include "gui/border.h"
#include "gui/utils_raylib.h"

#include <string>

// Event codes of a Button.
enum ButtonEvent : uint8_t {
  button_click = 0,
  button_hover = 1,
};

// A button (shared).
struct Button {
  int64_t id = 0;     // caller's number
  int64_t state = 0;  // free for the caller
  int64_t x = 0, y = 0, rel_x = 0, rel_y = 0;
  int64_t width = 0, height = 0;
  TextureRL texture;  // background, solid colour
  Color colour{};
  Color hover_colour{};  // lightenColour(colour, 30): tint while hovered
  std::string text;
  int64_t text_x = 0, text_y = 0;    // position + (text_dx, text_dy), set at every update
  int64_t text_dx = 0, text_dy = 0;  // (pad_left, pad_top)
  std::shared_ptr<FontRL> font;
  int64_t font_size = 0;
  int64_t spacing = 0;
  Color text_colour{};
  int64_t pad_top = 0, pad_bottom = 0, pad_left = 0, pad_right = 0;
  EventQueue events;
  Closure<Button> on_click, on_hover;
  std::shared_ptr<Border> border;
  bool visible = false;
  bool hovered = false;  // a hover was handled in this update
};

// A button at least `min_size` large and large enough for its text plus 3 pixels of padding on each side, with a
// black frame of `border_width` on every side (0: a frame that draws nothing).
std::shared_ptr<Button> newButton(PointI64 position, SizeI64 min_size, PointI64 rel_position, int64_t font_kind,
                                  const std::string& text, Color colour, int64_t font_size, Color text_colour,
                                  int64_t spacing, int64_t border_width, bool visible, Closure<Button> on_click,
                                  Closure<Button> on_hover, int64_t id);

// Moves a closure into a handler slot (on_click or on_hover), dropping the old environment.
void setOnClick(Closure<Button>& slot, Closure<Button> closure);

// A new opaque texture of the button's size in the colour's r, g, b replaces the background.
void setButtonColour(Button& button, Color colour);

// Places text and frame, runs the handlers of the codes queued earlier, then queues a click or a hover.
void updateButton(Button& button);

// Background (hover tint while hovered), text, frame.
void drawButton(const Button& button);

// Drops one reference.
void releaseButton(std::shared_ptr<Button>& slot);

// Default click handler of a window's buttons: prints "i am button".
void defaultButtonClick(Button& button, void* environment);

// Default hover handler: does nothing.
void defaultButtonHover(Button& button, void* environment);
